// Small services of the shell: unpairing, the ask window's closing, the main window,
// notifications and opening web addresses.
#include <mutex>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/log.hpp"
#include "windows.hpp"

namespace kelvarin::app {

void close_ask_window(App& app) {
    auto& shell = app.shell();
    shell.post([&shell] {
        if (shell.has_window(kAskWindow)) shell.destroy(kAskWindow);
    });
    if (auto state = app.try_app_state()) {
        state->ask_title.set(std::nullopt);
        state->ask_mic_hint.set(std::nullopt);
    }
}

void show_main_window(App& app) {
    auto& shell = app.shell();
    shell.post([&shell] {
        if (!shell.has_window(kMainWindow)) return;
        shell.show(kMainWindow);
        shell.unminimize(kMainWindow);
        shell.focus(kMainWindow);
    });
}

void show_notification(App& app, std::string_view title, std::string_view body,
                       std::string_view link) {
    app.shell().notify(title, body, link);
}

bool url_acceptable(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::optional<std::string> open_url(App& app, std::string_view url) {
    if (!url_acceptable(url)) return std::string("Neplatná adresa.");
    if (auto err = app.shell().open_uri(url)) return "Odkaz se nepodařilo otevřít: " + *err;
    return std::nullopt;
}

}  // namespace kelvarin::app
