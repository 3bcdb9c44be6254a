#include "kelvarin/app/actions.hpp"

#include <mutex>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/user_text.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kApp;

// The actions are reachable only after start-up registered the state; before that they
// refuse like a recorder without a recording would.
std::shared_ptr<AppState> require_state(App& app) {
    return app.try_app_state();
}

// Written before the recorder lock is released, in the order the stop clears them.
void clear_recording_flags(AppState& state) {
    state.auto_started.store(false);
    state.silence_stop_armed.store(false);
    state.recording_flag->store(false);
}

std::expected<RecordingRow, std::string> stop_locked(AppState& state) {
    auto row = state.recorder->stop();
    clear_recording_flags(state);
    if (!row) return std::unexpected(user_error_text(std::move(row).error()));
    return std::move(*row);
}

}  // namespace

std::expected<std::string, std::string> start_recording_action(
    App& app, std::optional<std::string> title_hint, StartFlags flags) {
    auto state = require_state(app);
    if (!state) return std::unexpected(std::string(kNothingRecording));
    std::string id;
    {
        std::lock_guard lock(state->recorder_lock);
        if (state->shutting_down.raised())
            return std::unexpected(std::string(kShuttingDownRefusal));
        auto started = state->recorder->start(std::move(title_hint));
        if (!started) return std::unexpected(user_error_text(std::move(started).error()));
        id = std::move(*started);
        state->auto_started.store(flags.auto_started);
        state->silence_stop_armed.store(flags.silence_stop_armed);
        state->recording_flag->store(true);
    }
    log::info(kTarget, "nahrávání {} začalo", id);
    return id;
}

std::expected<RecordingRow, std::string> stop_recording_action(App& app) {
    auto state = require_state(app);
    if (!state) return std::unexpected(std::string(kNothingRecording));
    std::expected<RecordingRow, std::string> result;
    {
        std::lock_guard lock(state->recorder_lock);
        result = stop_locked(*state);
    }
    if (result) log::info(kTarget, "nahrávání {} zastaveno, ve frontě", result->id);
    return result;
}

std::expected<std::optional<RecordingRow>, std::string> stop_recording_if(App& app,
                                                                          std::string_view rec_id,
                                                                          StopCondition condition) {
    auto state = require_state(app);
    if (!state) return std::optional<RecordingRow>{};
    std::expected<RecordingRow, std::string> result;
    {
        std::lock_guard lock(state->recorder_lock);
        const auto status = state->recorder->status();
        const bool same = has_recording(status.state) && status.rec_id &&
                          *status.rec_id == rec_id &&
                          (condition == StopCondition::SameRecording || state->auto_started.load());
        if (!same) {
            log::debug(kTarget, "zastavení nahrávky {} přeskočeno, běží {}", rec_id,
                       status.rec_id.value_or("nic"));
            return std::optional<RecordingRow>{};
        }
        result = stop_locked(*state);
    }
    if (!result) return std::unexpected(std::move(result).error());
    log::info(kTarget, "nahrávání {} zastaveno, ve frontě", result->id);
    return std::optional<RecordingRow>(std::move(*result));
}

std::expected<void, std::string> pause_recording_action(App& app) {
    auto state = require_state(app);
    if (!state) return std::unexpected(std::string(kNothingRecording));
    std::lock_guard lock(state->recorder_lock);
    auto r = state->recorder->pause();
    if (!r) return std::unexpected(user_error_text(std::move(r).error()));
    return {};
}

std::expected<void, std::string> resume_recording_action(App& app) {
    auto state = require_state(app);
    if (!state) return std::unexpected(std::string(kNothingRecording));
    std::lock_guard lock(state->recorder_lock);
    auto r = state->recorder->resume();
    if (!r) return std::unexpected(user_error_text(std::move(r).error()));
    return {};
}

}  // namespace kelvarin::app
