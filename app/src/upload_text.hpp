// The Czech text of an upload failure that the queue keeps in its technical form.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::app {

// The upload worker stores a failed request's ApiError as its English display text (for the
// log and the store); the user reads the error's Czech text, the one every other server error
// gets. Texts of any other kind (already Czech) come back unchanged.
std::string stored_error_user_text(std::string_view stored);

}  // namespace kelvarin::app
