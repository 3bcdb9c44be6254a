// Pairing and the version check, until their server-side functions are in place.
#include "commands/table.hpp"

namespace kelvarin::app::commands {
namespace {

constexpr const char* kPairingUnavailable = "Párování zatím v této verzi nejde spustit.";
constexpr const char* kVersionUnavailable = "Kontrola verze zatím v této verzi nejde spustit.";

}  // namespace

Outcome pair_start(App& app, const Arg&) {
    need_state(app);
    return std::unexpected(std::string(kPairingUnavailable));
}

Outcome pair_cancel(App&, const Arg&) { return nullptr; }

Outcome unpair(App& app, const Arg&) {
    need_state(app);
    return std::unexpected(std::string(kPairingUnavailable));
}

Outcome check_app_version(App& app, const Arg&) {
    need_state(app);
    return std::unexpected(std::string(kVersionUnavailable));
}

}  // namespace kelvarin::app::commands
