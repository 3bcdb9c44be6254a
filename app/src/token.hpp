// The start-up check of a stored device token, and forgetting a pairing.
#pragma once

#include <cstdint>

#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

// As mark_unpaired, but only while the credentials are still those of `generation`: a
// rejection of a token that was replaced meanwhile changes nothing (returns false).
bool mark_unpaired_if_current(AppState& state, std::uint64_t generation);

// The body of the one-shot token check: asks the server for the account behind the token.
void check_token_at_startup(App& app);

}  // namespace kelvarin::app
