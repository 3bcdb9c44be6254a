// The two windows of the program and the shell hooks about windows and second starts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/app/shell.hpp"
#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kAskWindow = "ask";
// A main window hidden this long lets its page (and WebKit's processes) go.
inline constexpr std::chrono::seconds kHiddenPageRelease{60};
// Overrides that time in whole seconds (tests use a few seconds).
inline constexpr const char* kHiddenPageReleaseEnv = "KELVARIN_HIDDEN_PAGE_RELEASE_S";

// kHiddenPageRelease, or the environment's positive whole number of seconds.
std::chrono::seconds hidden_page_release(const char* env_value);

shell::WindowSpec main_window_spec();
// The ask window at the bottom-right corner of the primary monitor (logical geometry), or
// centred without one.
shell::WindowSpec ask_window_spec(const std::optional<shell::Monitor>& monitor);

// true: keep the window (the main window only hides).
bool on_close_requested(App& app, std::string_view label);
void on_second_instance(App& app);
// A window's page came on screen: it gets the current state at once.
void on_page_shown(App& app, std::string_view label);
// A hidden window keeps its page while a pairing attempt or a test recording runs: both
// answer that page later.
bool keep_hidden_page(App& app, std::string_view label);

}  // namespace kelvarin::app
