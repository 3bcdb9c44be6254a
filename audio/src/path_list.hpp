// Paths written for log lines the way a debug list shows them: ["a", "b\"c"].
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvarin::audio {

std::string format_path_list(const std::vector<std::filesystem::path>& paths);

}  // namespace kelvarin::audio
