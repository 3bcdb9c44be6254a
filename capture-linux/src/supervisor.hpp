// The supervisor of a capture run: its thread's body, and the reopening of one stream that
// the back end's follow-ups share.
#pragma once

#include "child.hpp"
#include "supervisor_context.hpp"

namespace kelvarin::capture {

// The thread body; returns once the stop flag is seen.
void supervise_streams(SupervisorContext ctx);
// Replaces one stream's child with a new one on the plan's device: the old one is stopped
// first. False when the plan has no device for it or the new child could not be started (the
// stream is then empty).
bool reopen_stream(SupervisorContext& ctx, StreamKind kind);

}  // namespace kelvarin::capture
