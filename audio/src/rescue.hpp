// Salvaging a segment file whose writer failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvarin/core/error.hpp"

namespace kelvarin::audio {

// Playable milliseconds in the readable part of a segment (audio samples minus the pre-skip
// of its headers); nullopt when the file cannot be opened or holds no OpusHead.
std::optional<std::uint64_t> readable_duration_ms(const std::filesystem::path& path);

// Logs the failure and measures what the file still holds. Returns the warning for the user
// ("… Zachráněno {} s.") or, when nothing playable is left, the failure of the segment. The
// file stays as it is either way.
PlatformResult<std::string> rescue_segment(const std::filesystem::path& path,
                                           const std::string& reason);

}  // namespace kelvarin::audio
