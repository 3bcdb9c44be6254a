// The start-up: what runs before the toolkit (data directory, logging, instance lock) and
// the setup step on the GUI thread that builds the application state, the tray and the
// worker threads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/app/state.hpp"
#include "kelvarin/app/version_check.hpp"
#include "kelvarin/capture/lib.hpp"
#include "kelvarin/core/fd.hpp"
#include "tick.hpp"

namespace kelvarin::app {

// What the step before the toolkit found, for the setup step.
struct Prepared {
    std::filesystem::path data_dir;
    std::optional<std::string> data_dir_problem;
    UniqueFd instance_lock;  // both held for the life of the process
    UniqueFd instance_dir_lock;
};

enum class PrepareOutcome { Ready, OtherInstance };
// Resolves and prepares the data directory, starts logging, takes the instance lock. Error:
// the text for "Failed to setup app: {}".
std::expected<PrepareOutcome, std::string> prepare_startup(Prepared& out, std::string_view app_id,
                                                           std::string_view product);

// How the setup step builds what it needs; tests replace the platform, the threads and the
// loops' clocks.
struct SetupEnv {
    std::function<capture::PlatformBundle()> platform = &capture::init_platform;
    // Starts a detached worker thread of that name (a failure throws, which ends the start-up).
    std::function<void(std::string name, std::function<void()>)> spawn;
    LoopTiming tick_timing = LoopTiming::real();
    LoopTiming detection_timing = LoopTiming::real();
    std::string default_server_url;
    // The one-shot version check.
    std::function<void(App&)> version_check = &startup_update_check;
};

// The setup step; an error text ends the process with "Failed to setup app: {}".
std::optional<std::string> setup_app(App& app, const Prepared& prepared,
                                     const std::vector<std::string>& argv, SetupEnv env);

// The server address with its user-info part hidden ("https://***@host").
std::string redact_url(std::string_view url);

}  // namespace kelvarin::app
