#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "commands/table.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/thread.hpp"

namespace kelvarin::app {
namespace commands {
namespace {

constexpr std::array<Command, 24> kCommands{{
    {"get_state", "", ArgKind::None, Lane::Quick, get_state},
    {"start_recording", "", ArgKind::None, Lane::Blocking, start_recording},
    {"pause_recording", "", ArgKind::None, Lane::Blocking, pause_recording},
    {"resume_recording", "", ArgKind::None, Lane::Blocking, resume_recording},
    {"stop_recording", "", ArgKind::None, Lane::Blocking, stop_recording},
    {"list_recordings", "limit", ArgKind::OptInt64, Lane::Blocking, list_recordings},
    {"retry_recording", "recId", ArgKind::Text, Lane::Blocking, retry_recording},
    {"ask_accept", "", ArgKind::None, Lane::Blocking, ask_accept},
    {"ask_title", "", ArgKind::None, Lane::Gui, ask_title},
    {"ask_dismiss", "", ArgKind::None, Lane::Gui, ask_dismiss},
    {"set_auto_mode", "mode", ArgKind::Text, Lane::Blocking, set_auto_mode},
    {"set_autostart", "enabled", ArgKind::Bool, Lane::Blocking, set_autostart},
    {"get_autostart", "", ArgKind::None, Lane::Gui, get_autostart},
    {"finish_onboarding", "", ArgKind::None, Lane::Blocking, finish_onboarding},
    {"check_app_version", "", ArgKind::None, Lane::Blocking, check_app_version},
    {"permissions_status", "probe", ArgKind::OptBool, Lane::Blocking, permissions_status},
    {"request_permissions", "key", ArgKind::Text, Lane::Blocking, request_permissions},
    {"open_privacy_settings", "key", ArgKind::Text, Lane::Quick, open_privacy_settings},
    {"test_recording", "seconds", ArgKind::OptUint64, Lane::Blocking, test_recording},
    {"pair_start", "serverUrl", ArgKind::Text, Lane::Blocking, pair_start},
    {"pair_cancel", "", ArgKind::None, Lane::Gui, pair_cancel},
    {"unpair", "", ArgKind::None, Lane::Blocking, unpair},
    {"open_web", "url", ArgKind::Text, Lane::Blocking, open_web},
    {"open_logs", "", ArgKind::None, Lane::Blocking, open_logs},
}};

constexpr std::array<std::string_view, 24> kNames = [] {
    std::array<std::string_view, 24> names{};
    for (std::size_t i = 0; i < kCommands.size(); ++i)
        names[i] = kCommands[i].name;
    return names;
}();

// Answers one invocation exactly once. Whoever holds the last reference to an unanswered one
// (a task the pool dropped, a body that never reached send) answers it on the way out, so a
// page never waits for ever.
class Answer {
  public:
    explicit Answer(std::unique_ptr<shell::Reply> reply) : reply_(std::move(reply)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (reply_) send(std::unexpected(fmt::format(kNotFinished, "úloha skončila bez odpovědi")));
    }

    void send(Outcome outcome) noexcept {
        std::unique_ptr<shell::Reply> reply;
        {
            std::lock_guard lock(mutex_);
            reply = std::exchange(reply_, nullptr);
        }
        if (!reply) return;
        try {
            if (outcome) {
                std::string text;
                try {
                    text = write_json(*outcome);
                } catch (const std::exception& e) {
                    reply->err(e.what());
                    return;
                }
                reply->ok(std::move(text));
            } else {
                reply->err(std::move(outcome.error()));
            }
        } catch (const std::exception& e) {
            log::error(kTarget, "odpověď na příkaz nelze předat: {}", e.what());
        } catch (...) {
            log::error(kTarget, "odpověď na příkaz nelze předat");
        }
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<shell::Reply> reply_;
};

// Runs a body; an exception escaping it is the body's failure, answered with its description.
Outcome run_guarded(const Command& command, App& app, const Arg& arg) {
    try {
        return command.body(app, arg);
    } catch (const std::exception& e) {
        log::error(kTarget, "příkaz {} se nedokončil: {}", command.name, e.what());
        return std::unexpected(fmt::format(kNotFinished, e.what()));
    } catch (...) {
        log::error(kTarget, "příkaz {} se nedokončil", command.name);
        return std::unexpected(fmt::format(kNotFinished, "neznámá chyba"));
    }
}

// The lane of get_state and open_privacy_settings: two threads and a queue, for the whole
// process like the dispatcher itself. Only these two short commands use it, so no long body
// can hold its threads.
class QuickLane {
  public:
    static constexpr int kThreads = 2;

    QuickLane() {
        for (int i = 0; i < kThreads; ++i) {
            DeadlineThread::spawn("", std::string(kTarget), [this] { run(); }).detach();
        }
    }

    void push(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

QuickLane& quick_lane() {
    // Never destroyed: its detached threads may still be waiting when the process ends.
    static QuickLane* lane = new QuickLane();
    return *lane;
}

// Also true for unsigned numbers; a fraction or an exponent makes a float.
bool is_integer(const Json& v) {
    return v.is_number_integer();
}

}  // namespace

std::span<const Command> command_table() {
    return kCommands;
}

const Command* find_command(std::string_view name) {
    for (const Command& c : kCommands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::shared_ptr<AppState> need_state(const App& app) {
    std::shared_ptr<AppState> state = app.try_app_state();
    if (!state) throw std::runtime_error(kAppNotReady);
    return state;
}

std::expected<Arg, std::string> decode_arg(const Command& command, std::string_view args_json) {
    Json args = Json::object();
    if (!args_json.empty()) {
        args = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
        if (args.is_null()) args = Json::object();  // "null", as a page may send for none
        if (args.is_discarded() || !args.is_object())
            return std::unexpected(std::string(kInvalidArguments));
    }
    Arg arg;
    if (command.kind == ArgKind::None) return arg;

    const std::string key(command.key);
    const auto it = args.find(key);
    const bool absent = it == args.end() || it->is_null();
    const bool optional = command.kind == ArgKind::OptBool || command.kind == ArgKind::OptInt64 ||
                          command.kind == ArgKind::OptUint64;
    if (it == args.end() && !optional) return std::unexpected(fmt::format(kMissingArgument, key));
    if (absent && optional) return arg;
    const auto invalid = [&] { return std::unexpected(fmt::format(kInvalidArgument, key)); };
    if (absent) return invalid();  // null for a required argument

    const Json& v = *it;
    switch (command.kind) {
        case ArgKind::None:
            break;
        case ArgKind::Text:
            if (!v.is_string()) return invalid();
            arg.text = v.get<std::string>();
            break;
        case ArgKind::Bool:
        case ArgKind::OptBool:
            if (!v.is_boolean()) return invalid();
            arg.flag = v.get<bool>();
            break;
        case ArgKind::OptInt64:
            if (!is_integer(v)) return invalid();
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return invalid();
            arg.int64 = v.get<std::int64_t>();
            break;
        case ArgKind::OptUint64:
            if (!is_integer(v)) return invalid();
            if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return invalid();
            arg.uint64 = v.get<std::uint64_t>();
            break;
    }
    return arg;
}

}  // namespace commands

std::span<const std::string_view> command_names() {
    return commands::kNames;
}

bool dispatch(App& app, shell::Invocation& inv) {
    using namespace commands;
    const Command* command = find_command(inv.command);
    if (!command) return false;

    auto answer = std::make_shared<Answer>(std::move(inv.reply));
    std::expected<Arg, std::string> arg = decode_arg(*command, inv.args_json);
    if (!arg) {
        answer->send(std::unexpected(std::move(arg.error())));
        return true;
    }

    switch (command->lane) {
        case Lane::Gui:
            answer->send(run_guarded(*command, app, *arg));
            break;
        case Lane::Quick:
            try {
                quick_lane().push([command, &app, arg = std::move(*arg), answer] {
                    answer->send(run_guarded(*command, app, arg));
                });
            } catch (const std::exception& e) {
                answer->send(std::unexpected(fmt::format(kNotFinished, e.what())));
            }
            break;
        case Lane::Blocking:
            try {
                app.shell().spawn_blocking([command, &app, arg = std::move(*arg), answer] {
                    answer->send(run_guarded(*command, app, arg));
                });
            } catch (const std::exception& e) {
                // No thread for the body: answered here, the body never ran.
                answer->send(std::unexpected(fmt::format(kNotFinished, e.what())));
            }
            break;
    }
    return true;
}

}  // namespace kelvarin::app
