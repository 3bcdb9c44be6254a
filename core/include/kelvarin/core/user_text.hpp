// The one Czech sentence the user sees for an error.
#pragma once

#include <string>

#include "kelvarin/core/error.hpp"

namespace kelvarin {

std::string user_error_text(CoreError error);
std::string api_error_text(ApiError error);

}  // namespace kelvarin
