#include "detection.hpp"

#include <mutex>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/log.hpp"
#include "windows.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kDetect;

// Returns whether the meeting is handled.
bool act(App& app, const DetectionContext& ctx, const MeetingSignal& signal,
         std::uint8_t attempts) {
    log::info(kTarget, "detekce: schůzka {} ({})", signal.title.value_or("bez titulku"),
              detection_mode_name(signal.mode));
    auto state = app.try_app_state();
    if (!state) return true;
    if (!state->paired.load()) {
        log::info(kTarget, "detekce: zařízení není spárováno, nahrávání nezačíná");
        return true;
    }
    if (state->shutting_down.raised()) {
        log::info(kTarget, "detekce: aplikace se ukončuje, nahrávání nezačíná");
        return true;
    }
    {
        std::lock_guard lock(state->recorder_lock);
        if (state->recorder->status().rec_id) {
            log::debug(kTarget, "detekce: už se nahrává (nebo zpracovávám), signál ignorován");
            return true;
        }
    }
    const AutoMode mode = state->auto_mode.get();
    if (mode == AutoMode::Off) return true;
    bool ask = mode == AutoMode::Ask;
    if (mode == AutoMode::Auto && !signal.title && ctx.title_unavailable_reason) {
        log::info(kTarget, "detekce: bez titulků oken se nespouštím sám — ptám se ({})",
                  *ctx.title_unavailable_reason);
        ask = true;
    }
    if (ask) {
        state->ask_title.set(signal.title);
        state->ask_mic_hint.set(ctx.mic_holder_slot ? ctx.mic_holder_slot->get() : std::nullopt);
        auto& shell = app.shell();
        // The existence check and the creation happen together on the GUI thread.
        shell.post([&shell] {
            if (shell.has_window(kAskWindow)) return;
            if (auto err = shell.create_window(ask_window_spec(shell.primary_monitor()))) {
                log::warn(kTarget, "okno dotazu nelze otevřít: {}", *err);
            }
        });
        return true;
    }
    auto started = start_recording_action(app, signal.title,
                                          StartFlags{true, signal.mode == DetectionMode::MicOnly});
    if (started) {
        state->status.with([](StatusCache& s) { s.problem_text.reset(); });
        show_notification(app, "● Nahrávám schůzku",
                          "Zrušit můžeš v Kelvarin Recorder (tray menu).");
        return true;
    }
    log::warn(kTarget, "auto-start nahrávání selhal: {}", started.error());
    state->status.with([&](StatusCache& s) {
        s.problem_text = "Schůzku se nepodařilo začít nahrávat: " + started.error();
    });
    return attempts >= kMaxAutoStarts;
}

void meeting_end(App& app) {
    log::info(kTarget, "detekce: schůzka skončila");
    close_ask_window(app);
    auto state = app.try_app_state();
    if (!state) return;
    // The recording the meeting started, if it still runs; a manual one is never stopped.
    std::optional<std::string> armed;
    {
        std::lock_guard lock(state->recorder_lock);
        const auto status = state->recorder->status();
        if (state->auto_started.load() && has_recording(status.state)) {
            armed = status.rec_id;
        }
    }
    if (!armed) return;
    auto r = stop_recording_if(app, *armed, StopCondition::AutoStarted);
    if (!r) {
        log::warn(kTarget, "automatické zastavení selhalo: {}", r.error());
    } else if (*r) {
        log::info(kTarget, "nahrávka {} zařazena do fronty", (*r)->id);
    }
}

}  // namespace

DetectionMachine::Decision DetectionMachine::on_poll(const std::optional<MeetingSignal>& signal,
                                                     std::chrono::steady_clock::time_point now) {
    if (!signal) {
        switch (phase_) {
            case Phase::Idle:
                return Decision::None;
            case Phase::Present:
                phase_ = Phase::AbsentSince;
                absent_since_ = now;
                return Decision::None;
            case Phase::AbsentSince:
                if (std::chrono::duration_cast<std::chrono::seconds>(now - absent_since_).count() >=
                    kMeetingEndS) {
                    phase_ = Phase::Idle;
                    return Decision::MeetingEnd;
                }
                return Decision::None;
        }
        return Decision::None;
    }
    const bool title_only = signal->mode == DetectionMode::TitleOnly;
    if (phase_ == Phase::Idle) {
        phase_ = Phase::Present;
        if (title_only) {
            handled_ = false;
            attempts_ = 0;
            return Decision::None;
        }
        attempts_ = 1;
        return Decision::Act;
    }
    phase_ = Phase::Present;
    if (title_only || handled_) return Decision::None;
    ++attempts_;
    return Decision::Act;
}

void detection_loop(App& app, DetectionContext ctx, LoopTiming timing) {
    DetectionMachine machine;
    std::optional<std::string> last_obstacle;
    // The text is copied only after it changed: most polls leave it as it was.
    std::optional<std::uint64_t> obstacle_seen;
    for (;;) {
        if (!timing.wait(kDetectionInterval, *ctx.stop)) return;
        std::optional<MeetingSignal> signal;
        for (auto& source : ctx.sources) {
            if ((signal = source->poll())) break;
        }
        const auto version = ctx.obstacle_slot ? ctx.obstacle_slot->version() : 0;
        if (obstacle_seen != version) {
            obstacle_seen = version;
            auto obstacle = ctx.obstacle_slot ? ctx.obstacle_slot->get() : std::nullopt;
            if (obstacle != last_obstacle) {
                if (!obstacle) {
                    log::info(kTarget, "detekce schůzek: překážka zmizela, hlídám schůzky dál");
                } else {
                    log::warn(kTarget, "detekce schůzek nefunguje: {}", *obstacle);
                }
                if (auto state = app.try_app_state()) {
                    state->status.with([&](StatusCache& s) { s.detection_problem = obstacle; });
                }
                last_obstacle = std::move(obstacle);
            }
        }
        switch (machine.on_poll(signal, timing.now())) {
            case DetectionMachine::Decision::None:
                break;
            case DetectionMachine::Decision::Act:
                machine.set_handled(act(app, ctx, *signal, machine.attempts()));
                break;
            case DetectionMachine::Decision::MeetingEnd:
                meeting_end(app);
                break;
        }
    }
}

}  // namespace kelvarin::app
