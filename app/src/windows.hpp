// The two windows of the program and the shell hooks about windows and second starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/app/shell.hpp"
#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kAskWindow = "ask";

shell::WindowSpec main_window_spec();
// The ask window at the bottom-right corner of the primary monitor (logical geometry), or
// centred without one.
shell::WindowSpec ask_window_spec(const std::optional<shell::Monitor>& monitor);

// http:// or https:// exactly, and no control characters or white space anywhere.
bool url_acceptable(std::string_view url);

// true: keep the window (the main window only hides).
bool on_close_requested(App& app, std::string_view label);
void on_second_instance(App& app);

}  // namespace kelvarin::app
