// The tray: the values it shows derived from the status, the pictures, the menu, the update
// on the GUI thread and the menu's clicks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

inline constexpr const char* kTrayId = "kelvarin-recorder";
inline constexpr const char* kTrayTitle = "Kelvarin Recorder";
inline constexpr std::uint32_t kTrayIconSize = 32;

namespace tray_item {
inline constexpr const char* kStatus = "status";
inline constexpr const char* kStartStop = "start_stop";
inline constexpr const char* kPauseResume = "pause_resume";
inline constexpr const char* kOpenWindow = "open_window";
inline constexpr const char* kOpenWeb = "open_web";
inline constexpr const char* kAutostart = "autostart";
inline constexpr const char* kQuit = "quit";
}  // namespace tray_item

// "{:02}:{:02}" below one hour, "{}:{:02}:{:02}" from one hour; negative counts as 0.
std::string tray_elapsed(std::int64_t elapsed_ms);
// The tooltip text without the "Kelvarin Recorder — " prefix.
std::string tray_tooltip(const StatusSnapshot& snapshot, bool paired);
TrayShown derive_shown(const StatusSnapshot& snapshot, bool paired, bool autostart);
// 32 x 32 straight RGBA, drawn by 3 x 3 supersampling.
shell::RgbaImage render_tray_icon(TrayIconKind kind);
// The program's own icon, for its windows and notifications.
shell::RgbaImage render_app_icon();
// The ten entries in menu order, as created at start-up.
std::vector<shell::MenuEntry> tray_menu(bool autostart_checked);

// Creates the tray icon with its menu, registers the item table and refreshes. GUI thread.
std::optional<std::string> build_tray(App& app);
// The body of the closure refresh_tray posts. GUI thread.
void apply_tray_update(App& app);
// A click on a menu item. GUI thread.
void on_tray_menu_event(App& app, std::string_view item_id);

}  // namespace kelvarin::app
