// Small services of the shell: unpairing, the ask window's closing, the main window,
// notifications and opening web addresses.
#include <cstddef>
#include <mutex>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"
#include "windows.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kApp;

}  // namespace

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
    // A link comes from the server; the desktop's handler opens any scheme it knows (files,
    // shares), so only what the page's own links may open becomes the click.
    if (!link.empty() && !url_acceptable(link)) {
        log::warn(kTarget, "oznámení bez odkazu: adresu {} neotevírám, není to adresa http(s)",
                  utf8::quoted(link));
        link = {};
    }
    app.shell().notify(title, body, link);
}

bool url_acceptable(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    if (!utf8::is_valid(url)) return false;
    for (std::size_t i = 0; i < url.size();) {
        const auto cp = utf8::decode_at(url, i);
        // C0, DEL and C1 controls; Unicode white space (a space, a no-break space, a line
        // separator) would end or split the address for whoever reads it next.
        if (cp.value <= 0x20 || (cp.value >= 0x7f && cp.value <= 0x9f) || utf8::is_space(cp.value))
            return false;
        i += cp.length;
    }
    return true;
}

std::optional<std::string> open_url(App& app, std::string_view url) {
    if (!url_acceptable(url)) return std::string("Neplatná adresa.");
    if (auto err = app.shell().open_uri(url)) return "Odkaz se nepodařilo otevřít: " + *err;
    return std::nullopt;
}

}  // namespace kelvarin::app
