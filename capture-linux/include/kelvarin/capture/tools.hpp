// The sound server's command-line tools: where they are along PATH and what to tell the user
// when some are missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvarin::capture {

// One discovery; each path is the first matching file along PATH (raw file-system bytes).
struct SoundTools {
    std::optional<std::filesystem::path> parec;
    std::optional<std::filesystem::path> pactl;
    std::optional<std::filesystem::path> pw_record;
    std::optional<std::filesystem::path> pw_dump;
    bool operator==(const SoundTools&) const = default;
};

// Reads PATH now; keeps no cache. Never fails.
SoundTools discover_tools();
// Empty when parec and pactl are both present; otherwise the Czech text naming what is missing.
std::string missing_tools_message(const SoundTools& tools);

}  // namespace kelvarin::capture
