// The commands of the pages: one dispatcher behind the shell's invoke hook and one table of the
// 24 commands (name, argument, where the work runs, body). Every invocation is answered exactly
// once: a success value as JSON (null for none), a failure as its bare Czech text.
//
// Where the work runs:
// - get_autostart, ask_title, ask_dismiss, pair_cancel: inside dispatch, on the GUI thread
//   (they only read a flag, copy a text or raise a flag);
// - get_state, open_privacy_settings: on a small lane of two threads of their own, so that
//   a stop joining a long recording or a ten-second test cannot delay the pages' state;
// - the other 18: on the shell's blocking pool (Shell::spawn_blocking), which grows on demand.
#pragma once

#include <span>
#include <string_view>

#include "kelvarin/app/shell.hpp"
#include "kelvarin/app/state.hpp"

namespace kelvarin::app {

// Takes the invocation when its name is one of the 24 commands (exact, case-sensitive) and
// answers it now or later; false leaves it to the shell ("Neznámý příkaz: {name}"). Called on
// the GUI thread; never waits for the store, the recorder, a child process or the network.
bool dispatch(App& app, shell::Invocation& inv);

// The 24 names in table order.
std::span<const std::string_view> command_names();

// Texts the dispatcher answers by itself. {} takes the argument's key as the page sends it
// (camelCase), or the description of what stopped a body.
inline constexpr const char* kMissingArgument = "Chybí argument {}.";
inline constexpr const char* kInvalidArgument = "Neplatný argument {}.";
inline constexpr const char* kInvalidArguments = "Neplatné argumenty.";
inline constexpr const char* kAppNotReady = "Aplikace ještě není připravená.";
inline constexpr const char* kNotFinished = "Operace se nedokončila: {}";

}  // namespace kelvarin::app
