#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/pairing.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/thread.hpp"
#include "kelvarin/core/user_text.hpp"
#include "kelvarin/core/version.hpp"

namespace kelvarin::app {

namespace {

constexpr const char* kTarget = log::target::kPair;
constexpr const char* kTextExpired = "Párovací kód vypršel.";
constexpr const char* kTextRefused = "Párovací kód vypršel nebo byl zamítnut.";

using Clock = std::chrono::steady_clock;

bool raised(const CancelFlag& flag) {
    return flag->raised();
}

Account account_from_me(const Me& me) {
    std::optional<std::string> name;
    if (me.name && !me.name->empty()) name = me.name;
    return Account{me.email, std::move(name)};
}

Account account_from_poll(const std::optional<PollUser>& user) {
    Account a;
    if (!user) return a;
    a.email = user->email.value_or("");
    if (user->name && !user->name->empty()) a.name = user->name;
    return a;
}

enum class Saved { Stored, Cancelled, Failed };

void set_server_url_locked(AppState& state, std::string_view address) {
    state.server_url.set(std::string(address));
    state.api.set_base_url(address);
}

// The commit of a pairing. The cancel flag is tested once more under the token lock, so a
// cancel or unpair that got there first is never undone by a completion under way.
Saved save_locked(AppState& state, std::string_view base_url, const std::string& token,
                  const Account& account, const CancelFlag& cancel, std::string& error) {
    std::lock_guard lock(state.token_lock);
    if (cancel && raised(cancel)) return Saved::Cancelled;
    if (auto r = set_settings(state.db, {{"device_token", token}, {"server_url", base_url}}); !r) {
        error = fmt::format("token se nepodařilo uložit: {}", r.error().display());
        return Saved::Failed;
    }
    // Address and token change in one step (and raise the credentials' generation), so no
    // request ever pairs the old server with the new token or the other way round.
    state.api.set_credentials(base_url, token);
    state.server_url.set(std::string(base_url));
    state.account.set(account);
    state.paired.store(true);
    state.status.with([](StatusCache& s) { s.server_problem.reset(); });
    return Saved::Stored;
}

void end_attempt(PairingPoll& poll) {
    if (poll.timing.on_end) poll.timing.on_end();
}

void clear_slot_of(App& app, const CancelFlag& flag) {
    if (auto state = app.try_app_state()) clear_pairing_slot(*state, flag);
}

}  // namespace

Json pairing_ticket_json(const PairingTicket& ticket) {
    Json j;
    j["code"] = ticket.code;
    j["verify_url"] = ticket.verify_url;
    j["expires_in"] = ticket.expires_in;
    return j;
}

Json pairing_event_json(std::string_view status, const std::optional<Account>& account,
                        const std::optional<std::string>& detail) {
    // Keys in byte order.
    Json j;
    if (account) {
        Json a;
        a["email"] = account->email;
        a["name"] = json_text(account->name);
        j["account"] = std::move(a);
    } else {
        j["account"] = nullptr;
    }
    j["detail"] = json_text(detail);
    j["status"] = std::string(status);
    return j;
}

void emit_pairing_event(App& app, std::string_view status, const std::optional<Account>& account,
                        const std::optional<std::string>& detail) {
    app.shell().emit(kPairingEvent, write_json(pairing_event_json(status, account, detail)));
}

void set_server_url(AppState& state, std::string_view address) {
    std::lock_guard lock(state.token_lock);
    set_server_url_locked(state, address);
}

std::optional<std::string> save_pairing(AppState& state, std::string_view base_url,
                                        const std::string& token, const Account& account) {
    std::string error;
    if (save_locked(state, base_url, token, account, nullptr, error) == Saved::Failed) return error;
    return std::nullopt;
}

void cancel_pairing(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    CancelFlag flag =
        state->pairing_cancel.with([](CancelFlag& slot) { return std::exchange(slot, nullptr); });
    if (flag) flag->raise();
}

void clear_pairing_slot(AppState& state, const CancelFlag& flag) {
    state.pairing_cancel.with([&](CancelFlag& slot) {
        if (slot && slot == flag) slot.reset();
    });
}

std::expected<PairingTicket, std::string> start_pairing(App& app, std::string_view address,
                                                        PairingTiming timing) {
    auto base = pairing_base_url(address);
    if (!base) return std::unexpected(std::move(base.error()));
    // The attempt talks to the new server through a client of its own: the shared one keeps
    // its address and token until the pairing completes.
    auto api = ApiClient::create(*base, timing.client);
    if (!api) return std::unexpected(api_error_text(std::move(api.error())));
    auto reply = api->pair_start(device_name(), kAppVersion, kPairingPlatform);
    if (!reply) return std::unexpected(api_error_text(std::move(reply.error())));

    cancel_pairing(app);
    auto flag = std::make_shared<Signal>();
    if (auto state = app.try_app_state()) state->pairing_cancel.set(flag);

    const std::int64_t lifetime_s =
        std::clamp<std::int64_t>(reply->expires_in, 0, kPairingMaxLifetimeS);
    PairingTicket ticket{reply->code, reply->verify_url, reply->expires_in};
    PairingPoll poll{&app,
                     std::move(reply->poll_secret),
                     std::chrono::seconds(lifetime_s),
                     std::move(*api),
                     std::move(*base),
                     flag,
                     std::move(timing)};
    try {
        DeadlineThread::spawn("pairing", kTarget, [poll = std::move(poll)]() mutable {
            poll_pairing(std::move(poll));
        }).detach();
    } catch (const std::system_error& e) {
        if (auto state = app.try_app_state()) clear_pairing_slot(*state, flag);
        return std::unexpected(fmt::format("Operace se nedokončila: {}", e.what()));
    }
    log::info(kTarget, "párování začalo, kód se zobrazuje jen v okně aplikace");
    return ticket;
}

void poll_pairing(PairingPoll poll) {
    App& app = *poll.app;
    const auto now = [&] { return poll.timing.clock ? poll.timing.clock() : Clock::now(); };
    const auto deadline = now() + poll.lifetime;

    auto cancelled = [&] {
        log::info(kTarget, "párování zrušeno uživatelem");
        clear_slot_of(app, poll.cancel);
        end_attempt(poll);
    };
    auto ended = [&](const char* detail) {
        clear_slot_of(app, poll.cancel);
        emit_pairing_event(app, "expired", std::nullopt, std::string(detail));
        end_attempt(poll);
    };

    if (raised(poll.cancel)) return cancelled();
    std::optional<PairApproved> approved;
    for (;;) {
        if (now() >= deadline) return ended(kTextExpired);
        if (poll.cancel->wait_for(poll.timing.wait)) return cancelled();
        auto outcome = poll.api.pair_poll(poll.poll_secret);
        if (outcome && *outcome) {
            approved = std::move(**outcome);
            break;
        }
        if (!outcome) {
            if (outcome.error().is<ApiError::PairingGone>()) return ended(kTextRefused);
            log::debug(kTarget, "párovací poll: {}", outcome.error().display());
        }
        if (raised(poll.cancel)) return cancelled();
    }

    if (raised(poll.cancel)) return cancelled();
    poll.api.set_token(approved->device_token);
    Account account;
    if (auto me = poll.api.me()) {
        account = account_from_me(*me);
    } else {
        log::warn(kTarget, "/api/me po spárování selhalo: {}",
                  api_error_text(std::move(me.error())));
        account = account_from_poll(approved->user);
    }
    auto abandoned = [&] {
        log::info(kTarget, "párování zrušeno těsně před dokončením — token se nepoužije");
        clear_slot_of(app, poll.cancel);
        end_attempt(poll);
    };
    if (raised(poll.cancel)) return abandoned();

    auto state = app.try_app_state();
    if (!state) {
        // Nothing to pair before the state exists; the attempt cannot have started then.
        end_attempt(poll);
        return;
    }
    std::string error;
    switch (
        save_locked(*state, poll.base_url, approved->device_token, account, poll.cancel, error)) {
        case Saved::Cancelled:
            return abandoned();
        case Saved::Failed:
            emit_pairing_event(app, "error", std::nullopt, error);
            end_attempt(poll);
            return;
        case Saved::Stored:
            break;
    }
    clear_pairing_slot(*state, poll.cancel);
    log::info(kTarget, "zařízení spárováno s účtem {}", account.email);
    emit_pairing_event(app, "approved", account, std::nullopt);
    refresh_tray(app);
    end_attempt(poll);
}

}  // namespace kelvarin::app
