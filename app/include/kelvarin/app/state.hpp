// The one application state: built once by the start-up sequence, registered in the
// application handle, reached from every thread, never destroyed (the process ends with
// _exit). Its fields change only through their own mutexes and atomic flags.
//
// Lock order: the recorder lock before the status cache, the store and token_lock, never the
// reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin/app/guarded.hpp"
#include "kelvarin/core/api.hpp"
#include "kelvarin/core/meeting.hpp"
#include "kelvarin/core/recorder.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/core/store.hpp"
#include "kelvarin/core/uploader.hpp"

namespace kelvarin::shell {
class Shell;
}

namespace kelvarin::app {

// What a detected meeting leads to. Stored as its text in the setting "auto_mode".
enum class AutoMode : std::uint8_t { Auto = 0, Ask = 1, Off = 2 };
std::string_view auto_mode_text(AutoMode mode);
// Trimmed and ASCII-lower-cased; only "auto", "ask" and "off" are accepted.
std::optional<AutoMode> parse_auto_mode(std::string_view text);

struct Account {
    std::string email;
    std::optional<std::string> name;
    bool operator==(const Account&) const = default;
};

// The last status that the tick thread and the core events left for the tray and the pages.
struct StatusCache {
    RecorderPhase state = RecorderPhase::Idle;
    std::optional<std::string> problem_text;
    std::optional<std::string> warning;
    std::optional<std::string> detection_problem;
    // The start-up problem about the data directory's modes: kept apart so that starting a
    // recording (which clears problem_text) does not hide it.
    std::optional<std::string> data_dir_problem;
    // The stored server address was refused at start-up: unpaired until a pairing stores a new
    // one.
    std::optional<std::string> server_problem;
    std::int64_t elapsed_ms = 0;
    bool uploading = false;
    bool problem = false;
    bool quitting = false;
    bool operator==(const StatusCache&) const = default;
};

// Which picture the tray icon shows: ready, recording, paused, busy (encoding or uploading),
// attention (not paired, or a problem).
enum class TrayIconKind : std::uint8_t {
    Idle = 0,
    Recording = 1,
    Paused = 2,
    Busy = 3,
    Attention = 4
};
inline constexpr TrayIconKind kAllTrayIconKinds[] = {TrayIconKind::Idle, TrayIconKind::Recording,
                                                     TrayIconKind::Paused, TrayIconKind::Busy,
                                                     TrayIconKind::Attention};
// "idle", "recording", "paused", "busy", "attention": names icon files apart.
std::string_view tray_icon_kind_name(TrayIconKind kind);

// The values that refresh_tray posted last.
struct TrayShown {
    std::string tooltip;
    std::string start_stop_text;
    std::string pause_resume_text;
    bool recording_active = false;
    bool autostart_checked = false;
    TrayIconKind icon = TrayIconKind::Idle;
    bool operator==(const TrayShown&) const = default;
};

// The tray as built at start-up; only touched on the GUI thread. The widgets are addressed
// through the shell by their item ids.
struct TrayItems {
    std::optional<TrayShown> applied;
};

struct PairingTiming;

struct AppState {
    std::filesystem::path data_dir;
    std::optional<std::string> capture_error;
    QueueDb db;
    ApiClient api;
    std::shared_ptr<ApiAuth> api_credentials;

    // Held for whole recorder operations (a stop joins under it); the tick thread and
    // get_state only try it.
    std::mutex recorder_lock;
    std::unique_ptr<Recorder> recorder;

    std::shared_ptr<MeetingSlot> capture_handle;
    std::shared_ptr<const SegmentJoiner> joiner;
    std::shared_ptr<std::atomic<bool>> recording_flag = std::make_shared<std::atomic<bool>>(false);
    Guarded<std::optional<UploaderHandle>> uploader;
    Guarded<std::optional<TrayItems>> tray_items;
    Guarded<std::optional<TrayShown>> tray_shown;
    Guarded<StatusCache> status;
    Guarded<std::optional<Account>> account;
    Guarded<std::string> server_url;
    Guarded<AutoMode> auto_mode{AutoMode::Auto};
    Guarded<std::shared_ptr<Signal>> pairing_cancel;
    Guarded<std::optional<std::string>> ask_title;
    Guarded<std::optional<std::string>> ask_mic_hint;
    std::mutex token_lock;

    std::atomic<bool> paired{false};
    std::atomic<bool> autostart{false};
    std::atomic<bool> auto_started{false};
    std::atomic<bool> silence_stop_armed{false};
    // Raised once by the first shutdown request; the tick thread waits on it.
    Signal shutting_down;
    // Wakes the tick thread from its sleep while idle: a recorder's change of state, a page
    // shown, the shutdown.
    Bell tick_bell;
    // Test recordings under way (a hidden main window keeps its page while one runs).
    std::atomic<int> test_recordings_running{0};

    AppState(std::filesystem::path data_dir, QueueDb db, ApiClient api)
        : data_dir(std::move(data_dir)),
          db(db),
          api(std::move(api)),
          api_credentials(this->api.auth()) {}

    // An owned copy of the server address (empty when none is set).
    std::string server_url_copy() const { return server_url.get(); }
};

class Autostart;

// Paces of the commands' own work, fixed when the handle is made; empty: the product's. Tests
// shorten the pairing polls (and see each attempt end) and give a real sound server on a busy
// machine longer for the test recording's first microphone samples.
struct Paces {
    std::shared_ptr<const PairingTiming> pairing;
    std::optional<std::chrono::milliseconds> test_mic_start_deadline;
};

// The application handle that every part of the program receives: the shell, the login
// autostart component and the slot of the registered state.
class App {
  public:
    App(shell::Shell& shell, Autostart& autostart, Paces paces = {})
        : shell_(shell), autostart_(autostart), paces_(std::move(paces)) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    shell::Shell& shell() const { return shell_; }
    Autostart& autostart() const { return autostart_; }
    const Paces& paces() const { return paces_; }

    // The registered state, or null before the start-up sequence registered it.
    std::shared_ptr<AppState> try_app_state() const { return state_.get(); }
    // Registers the state once; a second registration is ignored (returns false).
    bool manage(std::shared_ptr<AppState> state) {
        return state_.with([&](std::shared_ptr<AppState>& slot) {
            if (slot) return false;
            slot = std::move(state);
            return true;
        });
    }

  private:
    shell::Shell& shell_;
    Autostart& autostart_;
    const Paces paces_;
    // Behind a mutex rather than in an atomic shared pointer: the library's atomic one reads
    // the pointer under a lock it lets go without a release, which the thread sanitizer
    // rightly reports against the registration (a worker's event can come meanwhile).
    Guarded<std::shared_ptr<AppState>> state_;
};

}  // namespace kelvarin::app
