// Pairing commands and the version check.
#include <mutex>

#include "commands/table.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/pairing.hpp"
#include "kelvarin/app/version_check.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::app::commands {
Outcome pair_start(App& app, const Arg& arg) {
    (void)need_state(app);
    // The address as typed: start_pairing checks and normalises it.
    const auto& pace = app.paces().pairing;
    auto ticket = start_pairing(app, *arg.text, pace ? *pace : PairingTiming{});
    if (!ticket) return std::unexpected(std::move(ticket.error()));
    return pairing_ticket_json(*ticket);
}

Outcome pair_cancel(App& app, const Arg&) {
    cancel_pairing(app);
    return nullptr;
}

Outcome unpair(App& app, const Arg&) {
    const std::shared_ptr<AppState> st = need_state(app);
    cancel_pairing(app);
    mark_unpaired(*st);
    // mark_unpaired only logs a failed deletion of the token, and the next start would be
    // paired again: ask the store once more, unless a new pairing has been saved meanwhile.
    std::optional<std::string> not_deleted;
    {
        std::lock_guard lock(st->token_lock);
        if (!st->paired.load()) {
            if (auto r = delete_setting(st->db, "device_token"); !r)
                not_deleted = r.error().display();
        }
    }
    log::info(kTarget, "zařízení odpojeno na žádost uživatele");
    refresh_tray(app);
    if (not_deleted) return std::unexpected("token se nepodařilo smazat: " + *not_deleted);
    return nullptr;
}

Outcome check_app_version(App& app, const Arg&) {
    need_state(app);
    // Failures of the check are its own business: the stored answer stands in.
    return update_info_json(::kelvarin::app::check_app_version(app));
}

}  // namespace kelvarin::app::commands
