#include "token.hpp"

#include <mutex>

#include "events.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/user_text.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kApp;

bool unpair_locked(AppState& state) {
    const bool was_paired = state.paired.exchange(false);
    if (auto r = delete_setting(state.db, "device_token"); !r) {
        log::warn(kTarget, "token se nepodařilo smazat: {}", r.error().display());
    }
    state.api.set_token(std::nullopt);
    state.account.set(std::nullopt);
    return was_paired;
}

}  // namespace

bool mark_unpaired(AppState& state) {
    std::lock_guard lock(state.token_lock);
    return unpair_locked(state);
}

bool mark_unpaired_if_current(AppState& state, std::uint64_t generation) {
    std::lock_guard lock(state.token_lock);
    if (!state.api.is_current(generation)) {
        log::debug(kTarget, "odmítnutí starého tokenu ignorováno");
        return false;
    }
    // No token went out (none is in use, as when the stored one is held back): nothing was
    // rejected, and a stored token is not ours to forget.
    if (!state.api.has_token()) return false;
    return unpair_locked(state);
}

void check_token_at_startup(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    const std::uint64_t generation = state->api.generation();
    auto me = state->api.me();
    if (!me) {
        if (me.error().is<ApiError::Unauthorized>()) {
            forward_recorder_event(app, event::Unpaired{generation});
        } else {
            log::info(kTarget, "token nelze teď ověřit: {}", api_error_text(std::move(me).error()));
        }
        return;
    }
    {
        std::lock_guard lock(state->token_lock);
        if (!state->api.is_current(generation) || !state->api.has_token()) return;
        std::optional<std::string> name;
        if (me->name && !me->name->empty()) name = me->name;
        state->account.set(Account{me->email, std::move(name)});
        state->paired.store(true);
    }
    log::info(kTarget, "token je platný, zařízení {}", me->device_name);
    refresh_tray(app);
}

}  // namespace kelvarin::app
