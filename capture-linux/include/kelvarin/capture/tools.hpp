// The sound server's command-line tools: where they are along PATH and what to tell the user
// when some are missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The same over a given PATH value; nullopt stands for an unset PATH.
SoundTools discover_tools_in(std::optional<std::string_view> path_value);

// PATH split on every ':', empty elements kept (they stand for the working directory).
std::vector<std::string> split_path(std::string_view path_value);

// First dir/name that is a regular file (links followed) with any execute bit set.
std::optional<std::filesystem::path> find_executable(const std::vector<std::string>& dirs,
                                                     std::string_view name);

// Empty when parec and pactl are both present; otherwise the Czech text naming what is missing.
std::string missing_tools_message(const SoundTools& tools);

}  // namespace kelvarin::capture
