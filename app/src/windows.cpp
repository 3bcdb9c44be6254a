#include "windows.hpp"

#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::app {

shell::WindowSpec main_window_spec() {
    shell::WindowSpec spec;
    spec.label = kMainWindow;
    spec.page = "index.html";
    spec.title = "Kelvarin Recorder";
    spec.width = 420;
    spec.height = 620;
    spec.min_size = std::pair{380, 480};
    spec.visible = false;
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
    if (label != kMainWindow) return false;
    app.shell().hide(kMainWindow);
    return true;
}

void on_second_instance(App& app) {
    log::info("kelvarin_recorder_lib", "druhé spuštění — fokusuji existující okno");
    show_main_window(app);
}

}  // namespace kelvarin::app
