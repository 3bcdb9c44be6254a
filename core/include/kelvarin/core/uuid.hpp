// Recording ids: random version 4 UUIDs in canonical lower-case hyphenated text.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin {

std::string new_uuid_v4();
// Exactly 8-4-4-4-12 lower-case hex digits. Ids name directories and files, so anything else
// (say "../..") must never reach a path.
bool is_canonical_uuid(std::string_view id);

}  // namespace kelvarin
