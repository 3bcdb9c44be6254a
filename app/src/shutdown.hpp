// The graceful shutdown: stop the upload worker, show the quitting state, queue a running
// recording, then exit with status 0.
#pragma once

#include <optional>

#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

// Starts the shutdown once; false when no state is registered or it was started already.
bool begin_shutdown(App& app);
// The shutdown thread's body.
void run_shutdown(App& app);
// The shell's exit-request hook: true prevents the exit.
bool on_exit_requested(App& app, std::optional<int> code);
// The main loop is ending.
void on_loop_exit(App& app);

}  // namespace kelvarin::app
