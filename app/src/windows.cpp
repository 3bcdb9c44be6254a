/*
 * Describes the program's two windows to the shell and answers its questions about closing,
 * showing and releasing their pages. The specs are plain values; the hooks reach the state through
 * App and must cope with a state not registered yet.
 */
#include "windows.hpp"

#include <charconv>
#include <cstdlib>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/log.hpp"
#include "tick.hpp"

namespace kelvarin::app {

std::chrono::seconds hidden_page_release(const char* env_value) {
    if (!env_value) return kHiddenPageRelease;
    const std::string_view text(env_value);
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text has to be a number above zero: "5" is taken, while "", "5s", "0" and "-5"
    // fall back to the default.
    if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0)
        return kHiddenPageRelease;
    return std::chrono::seconds(seconds);
}

shell::WindowSpec main_window_spec() {
    shell::WindowSpec spec;
    spec.label = kMainWindow;
    spec.page = "index.html";
    spec.title = "Kelvarin Recorder";
    spec.width = 420;
    spec.height = 620;
    spec.min_size = std::pair{380, 480};
    spec.visible = false;
    spec.release_page_when_hidden = hidden_page_release(std::getenv(kHiddenPageReleaseEnv));
    return spec;
}

shell::WindowSpec ask_window_spec(const std::optional<shell::Monitor>& monitor) {
    constexpr int kWidth = 360;
    constexpr int kHeight = 160;
    constexpr int kMargin = 24;
    shell::WindowSpec spec;
    spec.label = kAskWindow;
    spec.page = "ask.html";
    spec.title = "Nahrát schůzku?";
    spec.width = kWidth;
    spec.height = kHeight;
    if (monitor) {
        // The monitor's own origin is added because it need not be 0, 0. On a 1920 x 1080 monitor
        // at the origin the window lands at 1536, 896.
        spec.position = std::pair{monitor->x + monitor->width - kWidth - kMargin,
                                  monitor->y + monitor->height - kHeight - kMargin};
    }
    spec.visible = true;
    spec.resizable = false;
    spec.decorated = false;
    spec.always_on_top = true;
    spec.focus_on_show = false;
    spec.skip_taskbar = true;
    return spec;
}

bool on_close_requested(App& app, std::string_view label) {
    // Other windows get false and are left to close.
    if (label != kMainWindow) return false;
    app.shell().hide(kMainWindow);
    return true;
}

void on_page_shown(App& app, std::string_view) {
    emit_tick_now(app);
}

bool keep_hidden_page(App& app, std::string_view) {
    auto state = app.try_app_state();
    if (!state) return false;
    // Either condition alone is enough to keep the page.
    if (state->pairing_cancel.get()) return true;
    return state->test_recordings_running.load() > 0;
}

void on_second_instance(App& app) {
    log::info(log::target::kApp, "druhé spuštění — fokusuji existující okno");
    show_main_window(app);
}

}  // namespace kelvarin::app
