// Pairing this device with an account on the user's server: the typed address becomes a base
// address, the server issues a code, a poll thread waits for the user's approval in the
// browser, and the approval stores the device token, the account and the server address in
// one step. Until then the program keeps its old server and token: a device token only ever
// goes to the server that issued it, and a cancelled attempt leaves everything as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin/app/json.hpp"
#include "kelvarin/app/state.hpp"
#include "kelvarin/core/api.hpp"

namespace kelvarin::app {

inline constexpr const char* kPairingEvent = "pairing-event";
inline constexpr std::chrono::milliseconds kPairingPollWait{2'000};
inline constexpr std::int64_t kPairingMaxLifetimeS = 600;
inline constexpr const char* kPairingPlatform = "linux";

// What the page gets from a pairing start: the code to type, the server's pairing page and
// the code's lifetime exactly as the server gave it.
struct PairingTicket {
    std::string code;
    std::string verify_url;
    std::int64_t expires_in = 0;
    bool operator==(const PairingTicket&) const = default;
};
// {"code","verify_url","expires_in"} in this order.
Json pairing_ticket_json(const PairingTicket& ticket);

// The server base address ("scheme://host") of a typed address, or the Czech error text; an
// address with user information ("user:password@host") is refused.
std::expected<std::string, std::string> pairing_base_url(std::string_view typed);
// The name the server lists this device under, from a host name.
std::string device_name_for_host(std::string_view host_name);
// The same for this machine's node name.
std::string device_name();

// Tunables of one attempt; the defaults are the product's.
struct PairingTiming {
    std::chrono::milliseconds wait =
        kPairingPollWait;  // between two polls; a cancel ends it at once
    // Monotonic clock of the attempt's deadline; empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    ApiClientOptions client;
    // Called last on the poll thread, whichever way the attempt ended.
    std::function<void()> on_end;
};

// Raised to cancel one attempt; the poll thread waits on it between polls.
using CancelFlag = std::shared_ptr<Signal>;

// What the poll thread owns.
struct PairingPoll {
    App* app = nullptr;
    std::string poll_secret;
    std::chrono::milliseconds lifetime{0};
    ApiClient api;         // the attempt's private client, no token until approval
    std::string base_url;  // becomes the program's server address on approval
    CancelFlag cancel;
    PairingTiming timing;
};

// Validates the address, asks that server for a code through a private client, stops any
// attempt still polling and starts the poll thread. Error: the final Czech text; a failure
// changes nothing.
std::expected<PairingTicket, std::string> start_pairing(App& app, std::string_view address,
                                                        PairingTiming timing = {});
// The poll thread's body.
void poll_pairing(PairingPoll poll);
// Stops the attempt started last, if any; it ends without an event.
void cancel_pairing(App& app);
// Empties the cancel slot when it still holds exactly `flag`.
void clear_pairing_slot(AppState& state, const CancelFlag& flag);
// Installs a new pairing in one step under the token lock: the settings "device_token" and
// "server_url" (together or not at all), the shared client's address and token, the server
// address, the account and the paired flag. Error: "token se nepodařilo uložit: {}", and
// nothing has changed.
std::optional<std::string> save_pairing(AppState& state, std::string_view base_url,
                                        const std::string& token, const Account& account);
// Makes `address` the program's server address (AppState.server_url and the shared client)
// under the token lock; the token and the stored setting stay as they are.
void set_server_url(AppState& state, std::string_view address);

// The payload of "pairing-event": {"account","detail","status"}.
Json pairing_event_json(std::string_view status, const std::optional<Account>& account,
                        const std::optional<std::string>& detail);
void emit_pairing_event(App& app, std::string_view status, const std::optional<Account>& account,
                        const std::optional<std::string>& detail);

}  // namespace kelvarin::app
