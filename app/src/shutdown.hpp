// The graceful shutdown: stop the upload worker, show the quitting state, queue a running
// recording, then exit with status 0.
#pragma once

#include <optional>
#include <string>

#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

// Starts the shutdown once; false when no state is registered or it was started already.
bool begin_shutdown(App& app);
// A quit asked for by the user or the session: the graceful shutdown, or, when that is
// already under way (or nothing was set up), an exit at once.
void request_quit(App& app);
// The log line of a quit by `signal` (SIGTERM, SIGINT, SIGHUP).
std::string signal_quit_line(int signal);
// The shutdown thread's body.
void run_shutdown(App& app);
// The shell's exit-request hook: true prevents the exit.
bool on_exit_requested(App& app, std::optional<int> code);
// The main loop is ending.
void on_loop_exit(App& app);

}  // namespace kelvarin::app
