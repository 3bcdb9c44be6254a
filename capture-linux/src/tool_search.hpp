// The search along PATH behind discover_tools, with the PATH value given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/capture/tools.hpp"

namespace kelvarin::capture {

// discover_tools over a given PATH value; nullopt stands for an unset PATH.
SoundTools discover_tools_in(std::optional<std::string_view> path_value);

// PATH split on every ':', empty elements kept (they stand for the working directory).
std::vector<std::string> split_path(std::string_view path_value);

// First dir/name that is a regular file (links followed) with any execute bit set.
std::optional<std::filesystem::path> find_executable(const std::vector<std::string>& dirs,
                                                     std::string_view name);

}  // namespace kelvarin::capture
