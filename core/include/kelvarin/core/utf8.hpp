// UTF-8 checks shared by every module: strict checks (store columns, header values) and the
// lossy form (paths, titles, tool output shown as text).
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view bytes);
// Without Unicode white space at both ends.
std::string_view trim_space(std::string_view s);

}  // namespace kelvarin::utf8
