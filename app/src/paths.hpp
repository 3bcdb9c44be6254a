// Where the program keeps its files: the data directory and the user's configuration home.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::app {

// $HOME when set and not empty, else the user database's home; none when neither gives one.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else ~/.config (relative "./.config" without a home).
std::filesystem::path config_home();
// $XDG_DATA_HOME when absolute, else ~/.local/share, joined with the application id.
std::expected<std::filesystem::path, std::string> resolve_data_dir(std::string_view app_id);

}  // namespace kelvarin::app
