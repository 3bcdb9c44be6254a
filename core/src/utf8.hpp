// UTF-8 checks shared by the store (strict column reads) and finalizing (lossy path text).
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view bytes);

}  // namespace kelvarin::utf8
