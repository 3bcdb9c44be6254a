// Settings commands: automatic mode, start after login, the end of the setup wizard.
#include "commands/table.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/user_text.hpp"

namespace kelvarin::app::commands {
namespace {

constexpr const char* kUnknownMode = "Neznámý režim automatického nahrávání.";

}  // namespace

Outcome set_auto_mode(App& app, const Arg& arg) {
    // Decided before anything is touched.
    const std::optional<AutoMode> mode = parse_auto_mode(*arg.text);
    if (!mode) return std::unexpected(std::string(kUnknownMode));

    const std::shared_ptr<AppState> st = need_state(app);
    const std::string_view text = auto_mode_text(*mode);
    if (auto stored = set_setting(st->db, "auto_mode", text); !stored)
        return std::unexpected(user_error_text(std::move(stored.error())));
    st->auto_mode.set(*mode);
    log::info(kTarget, "režim detekce: {}", text);
    return nullptr;
}

Outcome set_autostart(App& app, const Arg& arg) {
    const std::shared_ptr<AppState> st = need_state(app);
    if (auto failed = apply_autostart(app, *arg.flag)) return std::unexpected(std::move(*failed));
    refresh_tray(app);
    // The entry as queried after the change, which need not be what was asked for.
    return st->autostart.load();
}

Outcome get_autostart(App& app, const Arg&) {
    const std::shared_ptr<AppState> st = app.try_app_state();
    if (!st) return std::unexpected(std::string(kAppNotReady));
    return st->autostart.load();
}

Outcome finish_onboarding(App& app, const Arg&) {
    const std::shared_ptr<AppState> st = need_state(app);
    if (auto stored = set_setting(st->db, "onboarding_done", "1"); !stored)
        return std::unexpected(user_error_text(std::move(stored.error())));
    return nullptr;
}

}  // namespace kelvarin::app::commands
