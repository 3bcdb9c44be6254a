// The GTK implementation of the desktop shell: GApplication for single instance, GTK windows
// with WebKitGTK views for our pages, the tray through appindicator, notifications and the
// colour scheme over the session bus. The pages come from the GResource bundle linked into the
// program (kelvarin_add_pages in CMake), served at kelvarin://app/<file>.
#pragma once

#include "kelvarin/app/shell.hpp"

namespace kelvarin::gtk {

// The shell's name in its fatal start-up message.
inline constexpr const char* kShellName = "GTK";
// Setting this environment variable to 1 enables the web inspector of the windows.
inline constexpr const char* kDevtoolsEnv = "KELVARIN_DEVTOOLS";

// Matches shell::Runner; never returns (every way out flushes the logs and _exit()s).
[[noreturn]] void run(const shell::AppConfig& config, shell::Prepare prepare,
                      shell::MakeHooks make_hooks, int argc, char** argv);

}  // namespace kelvarin::gtk
