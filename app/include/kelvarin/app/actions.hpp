// What the rest of the program asks of the shell logic: the four recording actions, the
// status readers, the tray refresh, unpairing, the ask window, login autostart, the main
// window, notifications and opening web addresses. Everything here is callable from any
// thread unless it says otherwise; the actions block on the recorder and never run on the
// GUI thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin/app/autostart.hpp"
#include "kelvarin/app/state.hpp"
#include "kelvarin/core/store.hpp"

namespace kelvarin::app {

// Refusal of a start once the graceful shutdown has begun.
inline constexpr const char* kShuttingDownRefusal = "Aplikace se ukončuje, nahrávání nezačne.";

// The flags a successful start writes together with the recording flag, inside the same
// recorder critical section: a stop that races the start can then never leave them stale.
struct StartFlags {
    bool auto_started = false;        // detection (or the ask window) started it
    bool silence_stop_armed = false;  // the tick may end it after half a minute of silence
};

// Ok: the new recording id. Err: the user's text (the recorder's refusal passes unchanged).
std::expected<std::string, std::string> start_recording_action(
    App& app, std::optional<std::string> title_hint, StartFlags flags = {});
// Ok: the queued row. Whatever the outcome the three recording flags end cleared.
std::expected<RecordingRow, std::string> stop_recording_action(App& app);
std::expected<void, std::string> pause_recording_action(App& app);
std::expected<void, std::string> resume_recording_action(App& app);
// Stops only while the running (or paused) recording is `rec_id` (and, for AutoStarted, was
// started by detection or the ask window); checked under the lock that stops it. Anything
// else: Ok(nullopt), nothing touched. For stops that were decided a moment earlier.
enum class StopCondition { SameRecording, AutoStarted };
std::expected<std::optional<RecordingRow>, std::string> stop_recording_if(
    App& app, std::string_view rec_id, StopCondition condition = StopCondition::SameRecording);

// A copy of the whole status cache.
using StatusSnapshot = StatusCache;
StatusSnapshot status_snapshot(const AppState& state);
// The one warning shown to the user: problem_text, then the data directory's problem, then
// the segment recorder's warning, the detection problem and the capture error.
std::optional<std::string> current_warning(const AppState& state);

// Brings the tray up to date; posts to the GUI thread only when a shown value changed.
void refresh_tray(App& app);

// Forgets the pairing (setting, client token, account); true when the device was paired.
bool mark_unpaired(AppState& state);

// Destroys the ask window if it exists and clears the ask title and microphone hint.
void close_ask_window(App& app);

// Whether the login entry exists (an error counts as false).
bool autostart_enabled(App& app);
// Enables or disables the login entry; on success AppState.autostart is read back fresh.
// Error: "Spuštění po přihlášení se nepodařilo nastavit: {}". Does not refresh the tray.
std::optional<std::string> apply_autostart(App& app, bool enabled);

// The one check of every address the program hands to the desktop's handler: http:// or
// https:// exactly, valid UTF-8, and no control character or white space anywhere.
bool url_acceptable(std::string_view url);
// Opens an http(s) address with the desktop's handler. Errors: "Neplatná adresa." (another
// scheme, control characters or white space) or "Odkaz se nepodařilo otevřít: {}".
std::optional<std::string> open_url(App& app, std::string_view url);

// Shows, unminimizes and focuses the main window (the requests go to the GUI thread).
void show_main_window(App& app);

// One desktop notification; never waits. A link is opened by the notification's default action;
// one that url_acceptable refuses is logged and left out (the text stays).
void show_notification(App& app, std::string_view title, std::string_view body,
                       std::string_view link = {});

}  // namespace kelvarin::app
