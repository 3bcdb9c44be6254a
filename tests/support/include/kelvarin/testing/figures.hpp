// What a real-time test measured, said where the test command can show it: a passing test's
// output is not kept by CTest, so the figures behind a verdict would only be seen on a failure.
#pragma once

#include <string_view>

namespace kelvarin::testing {

// The environment variable naming the file that figures are appended to, one line each:
// the running test's full name, a tab, the text.
inline constexpr const char* kFiguresEnv = "KELVARIN_FIDELITY_FIGURES";
// Set to 1, a judged test takes its skip path whatever it measured: the test command's own
// check that a skip fails the fidelity stage.
inline constexpr const char* kForceSkipEnv = "KELVARIN_FIDELITY_FORCE_SKIP";

// Prints `text` and appends it, under the running test's name, to the figures file (if set).
void report_figures(std::string_view text);

// Whether the skip path is forced.
bool skip_forced();

}  // namespace kelvarin::testing
