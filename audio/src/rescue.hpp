// Measuring what a segment file whose writer failed still holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvarin::audio {

// Playable milliseconds in the readable part of a segment (audio samples minus the pre-skip
// of its headers); nullopt when the file cannot be opened or holds no OpusHead.
std::optional<std::uint64_t> readable_duration_ms(const std::filesystem::path& path);

}  // namespace kelvarin::audio
