// The program's entry: builds the configuration, the prepare step (data directory, logging,
// instance lock) and the hooks, and hands them to a shell implementation's runner.
#pragma once

#include <optional>
#include <string>

#include "kelvarin/app/shell.hpp"

namespace kelvarin::app {

inline constexpr const char* kAppId = "cz.kelvarin.recorder";
inline constexpr const char* kProductName = "Kelvarin Recorder";

// Never returns in practice: the runner ends the process with _exit. The int is for main().
// The default server is the built-in one; only a test build of the program names another.
int program_main(int argc, char** argv, shell::Runner runner,
                 std::optional<std::string> default_server_url = std::nullopt);

}  // namespace kelvarin::app
