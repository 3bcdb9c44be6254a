// The command table and what its rows are made of: the argument each command takes, where its
// work runs and its body. Bodies are ordinary functions that return a JSON value or a Czech
// error text; they know nothing of lanes or replies.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvarin/app/json.hpp"
#include "kelvarin/app/state.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::app::commands {

inline constexpr std::string_view kTarget = log::target::kUi;

using Outcome = std::expected<Json, std::string>;

enum class Lane : std::uint8_t { Gui, Quick, Blocking };

// The one argument a command takes, if any. Optional kinds accept an absent key and null.
enum class ArgKind : std::uint8_t {
    None,
    Text,       // a JSON string
    Bool,       // true or false
    OptBool,    // true, false, null or absent
    OptInt64,   // a JSON integer in the signed 64-bit range, null or absent
    OptUint64,  // a JSON integer from 0 to 2^64-1, null or absent
};

struct Arg {
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<std::int64_t> int64;
    std::optional<std::uint64_t> uint64;
};

using Body = Outcome (*)(App& app, const Arg& arg);

struct Command {
    std::string_view name;
    std::string_view key;  // the argument's key as the page sends it; empty for None
    ArgKind kind = ArgKind::None;
    Lane lane = Lane::Blocking;
    Body body = nullptr;
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// Decodes the command's argument from the invocation's arguments object; keys the command does
// not take are ignored. The error is the text the page receives.
std::expected<Arg, std::string> decode_arg(const Command& command, std::string_view args_json);

// The registered state; a body that runs without it stops with an exception, which the lane
// answers as "Operace se nedokončila: Aplikace ještě není připravená.".
std::shared_ptr<AppState> need_state(const App& app);

// Bodies, grouped as in the table.
Outcome get_state(App& app, const Arg& arg);
Outcome start_recording(App& app, const Arg& arg);
Outcome pause_recording(App& app, const Arg& arg);
Outcome resume_recording(App& app, const Arg& arg);
Outcome stop_recording(App& app, const Arg& arg);
Outcome list_recordings(App& app, const Arg& arg);
Outcome retry_recording(App& app, const Arg& arg);
Outcome ask_accept(App& app, const Arg& arg);
Outcome ask_title(App& app, const Arg& arg);
Outcome ask_dismiss(App& app, const Arg& arg);
Outcome set_auto_mode(App& app, const Arg& arg);
Outcome set_autostart(App& app, const Arg& arg);
Outcome get_autostart(App& app, const Arg& arg);
Outcome finish_onboarding(App& app, const Arg& arg);
Outcome check_app_version(App& app, const Arg& arg);
Outcome permissions_status(App& app, const Arg& arg);
Outcome request_permissions(App& app, const Arg& arg);
Outcome open_privacy_settings(App& app, const Arg& arg);
Outcome test_recording(App& app, const Arg& arg);
Outcome pair_start(App& app, const Arg& arg);
Outcome pair_cancel(App& app, const Arg& arg);
Outcome unpair(App& app, const Arg& arg);
Outcome open_web(App& app, const Arg& arg);
Outcome open_logs(App& app, const Arg& arg);

}  // namespace kelvarin::app::commands
