// The program's entry: builds the configuration, the prepare step (data directory, logging,
// instance lock) and the hooks, and hands them to a shell implementation's runner.
#pragma once

#include "kelvarin/app/shell.hpp"

namespace kelvarin::app {

inline constexpr const char* kAppId = "cz.kelvarin.recorder";
inline constexpr const char* kProductName = "Kelvarin Recorder";

// Never returns in practice: the runner ends the process with _exit. The int is for main().
int program_main(int argc, char** argv, shell::Runner runner);

}  // namespace kelvarin::app
