#include "tick.hpp"

#include <cmath>
#include <ctime>
#include <mutex>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/json.hpp"
#include "kelvarin/app/shell.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kApp;

bool silent_level(float db) {
    return !(db > kSilenceThresholdDb);
}

}  // namespace

std::string_view resume_reason_name(ResumeReason reason) {
    return reason == ResumeReason::Wake ? "Wake" : "CaptureLost";
}

TickPlan TickCore::step(std::int64_t now_wall_ms, std::chrono::steady_clock::time_point now,
                        const TickRead& read, bool silence_armed) {
    TickPlan plan;
    const std::int64_t gap = now_wall_ms - last_wall_ms_;
    if (read.rec_id) last_rec_id_ = read.rec_id;

    if (resume_pending_) {
        plan.continuation = TickPlan::Continuation::Retry;
        plan.reason = resume_reason_;
    } else if (gap >= kWakeGapMs) {
        if (read.state == RecorderPhase::Recording) {
            plan.continuation = TickPlan::Continuation::Restart;
            plan.reason = resume_reason_ = ResumeReason::Wake;
            plan.wake_gap_s = gap / 1000;
        }
    } else if (read.writer_failed) {
        plan.continuation = TickPlan::Continuation::Restart;
        plan.reason = resume_reason_ = ResumeReason::CaptureLost;
    }

    const bool silent = read.state == RecorderPhase::Recording && silence_armed &&
                        silent_level(read.levels.mic_db) && silent_level(read.levels.system_db);
    // A busy recorder reports no id: the silence belongs to the recording seen last.
    const auto rec_id = read.rec_id ? read.rec_id : last_rec_id_;
    if (!silent || (silence_since_ && silence_rec_id_ != rec_id)) silence_since_.reset();
    if (silent) {
        if (!silence_since_) {
            silence_since_ = now;
            silence_rec_id_ = rec_id;
        } else if (std::chrono::duration_cast<std::chrono::seconds>(now - *silence_since_).count() >
                       kSilenceLimitS &&
                   rec_id) {
            plan.silence_stop = rec_id;
            silence_since_.reset();
        }
    }

    if (read.rec_id) {
        idle_ticks_ = 0;
        plan.emit = true;
    } else {
        ++idle_ticks_;
        plan.emit = idle_ticks_ % kIdleEmitEvery == 0;
    }
    last_wall_ms_ = now_wall_ms;
    return plan;
}

std::string tick_json(const TickRead& read, const std::optional<std::string>& warning) {
    Json levels = Json::object();
    levels["mic_db"] = json_f32_wide(read.levels.mic_db);
    levels["system_db"] = json_f32_wide(read.levels.system_db);
    Json j = Json::object();
    j["elapsed_ms"] = read.elapsed_ms;
    j["levels"] = std::move(levels);
    j["rec_id"] = json_text(read.rec_id);
    j["state"] = recorder_phase_text(read.state);
    j["warning"] = json_text(warning);
    return write_json(j);
}

std::int64_t wall_clock_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

LoopTiming LoopTiming::real() {
    return LoopTiming{
        [](std::chrono::milliseconds d, const Signal& stop) { return !stop.wait_for(d); },
        [] { return std::chrono::steady_clock::now(); },
        [] { return wall_clock_ms(); },
        // The shutdown rings the bell after raising its flag.
        [](Bell& bell, const Signal& stop) {
            while (!stop.raised() && !bell.wait_for(std::chrono::hours(1))) {
            }
            return !stop.raised();
        },
    };
}

ResumeOutcome restart_segment(AppState& state) {
    std::lock_guard lock(state.recorder_lock);
    if (auto p = state.recorder->pause(); !p) {
        log::warn(kTarget, "segment po probuzení nelze uzavřít: {}", p.error().display());
    }
    if (auto r = state.recorder->resume(); !r)
        return {ResumeOutcomeKind::Failed, r.error().display()};
    return {ResumeOutcomeKind::Resumed, {}};
}

bool report_resume(App& app, const ResumeOutcome& outcome, ResumeReason reason,
                   bool had_problem_text) {
    auto state = app.try_app_state();
    bool settled = true;
    switch (outcome.kind) {
        case ResumeOutcomeKind::Resumed:
            log::info(kTarget, "nahrávání po probuzení pokračuje");
            if (state) {
                state->status.with([](StatusCache& s) {
                    s.problem = false;
                    s.problem_text.reset();
                });
            }
            if (had_problem_text)
                show_notification(app, "Nahrávání pokračuje", "Mikrofon je zpátky, nahrávám.");
            break;
        case ResumeOutcomeKind::Failed: {
            settled = false;
            log::warn(kTarget, "nelze pokračovat v nahrávání ({}): {}", resume_reason_name(reason),
                      outcome.error);
            const std::string text =
                reason == ResumeReason::CaptureLost
                    ? "Nahrávání se přerušilo a nepodařilo se pokračovat: " + outcome.error +
                          " Zkouším dál…"
                    : "Po probuzení nelze pokračovat v nahrávání: " + outcome.error +
                          " Zkouším dál…";
            if (state) {
                state->status.with([&](StatusCache& s) {
                    s.problem = true;
                    s.problem_text = text;
                });
            }
            if (!had_problem_text) {
                show_notification(app, "Nahrávání se přerušilo",
                                  reason == ResumeReason::CaptureLost
                                      ? "Nahrávání se přerušilo a nejde na něj navázat. Zkouším to "
                                        "dál — zkontroluj "
                                        "mikrofon a místo na disku."
                                      : "Po probuzení se nepodařilo pokračovat. Zkouším to dál — "
                                        "zkontroluj mikrofon.");
            }
            break;
        }
        case ResumeOutcomeKind::NotPaused:
            if (state) state->status.with([](StatusCache& s) { s.problem_text.reset(); });
            break;
    }
    refresh_tray(app);
    return settled;
}

void stop_after_silence(App& app, const std::string& rec_id) {
    auto r = stop_recording_if(app, rec_id);
    if (!r) {
        log::warn(kTarget, "ukončení po tichu selhalo: {}", r.error());
    } else if (*r) {
        log::info(kTarget, "nahrávka {} zařazena do fronty po tichu", (*r)->id);
        show_notification(
            app, "Nahrávání ukončeno",
            "Půl minuty bylo ticho na mikrofonu i na zvuku systému, takže jsem nahrávku uzavřel a "
            "odesílám ji.");
    }
    refresh_tray(app);
}

namespace {

bool problem_text_set(AppState& state) {
    return state.status.with([](const StatusCache& s) { return s.problem_text.has_value(); });
}

TickRead read_recorder(AppState& state) {
    TickRead read;
    std::unique_lock lock(state.recorder_lock, std::try_to_lock);
    if (lock.owns_lock()) {
        const auto status = state.recorder->status();
        auto& seg = state.recorder->segment_recorder();
        read.state = status.state;
        read.rec_id = status.rec_id;
        read.elapsed_ms = static_cast<std::int64_t>(status.elapsed_ms);
        read.levels = seg.levels();
        read.warning = seg.warning();
        read.writer_failed = status.state == RecorderPhase::Recording && seg.writer_failed();
        return read;
    }
    const auto snap = status_snapshot(state);
    read.state = snap.state;
    read.elapsed_ms = snap.elapsed_ms;
    read.warning = snap.warning;
    read.levels = Levels{kSilenceDb, kSilenceDb};
    return read;
}

}  // namespace

void emit_tick_now(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    // The page on screen needs the ticks again.
    state->tick_bell.ring();
    const TickRead read = read_recorder(*state);
    app.shell().emit_shown(kTickEvent, tick_json(read, current_warning(*state)));
}

void tick_loop(App& app, LoopTiming timing) {
    std::optional<TickCore> core;
    core.emplace(timing.wall_ms());
    // Registered before this thread starts and kept for the whole run.
    const auto state = app.try_app_state();
    if (!state) return;
    bool idle = false;
    for (;;) {
        // A shutdown ends the wait at once, and with it the thread.
        if (idle) {
            if (!timing.wait_idle(state->tick_bell, state->shutting_down)) return;
            core->rebase(timing.wall_ms());
        } else if (!timing.wait(kTickInterval, state->shutting_down)) {
            return;
        }
        const std::int64_t now_wall = timing.wall_ms();

        const TickRead read = read_recorder(*state);
        const TickPlan plan =
            core->step(now_wall, timing.now(), read, state->silence_stop_armed.load());

        if (plan.continuation == TickPlan::Continuation::Retry) {
            const bool had = problem_text_set(*state);
            ResumeOutcome outcome;
            {
                std::lock_guard lock(state->recorder_lock);
                if (state->recorder->status().state == RecorderPhase::Paused) {
                    if (auto r = state->recorder->resume(); !r)
                        outcome = {ResumeOutcomeKind::Failed, r.error().display()};
                } else {
                    outcome = {ResumeOutcomeKind::NotPaused, {}};
                }
            }
            core->continuation_done(report_resume(app, outcome, plan.reason, had));
        } else if (plan.continuation == TickPlan::Continuation::Restart) {
            if (plan.reason == ResumeReason::Wake) {
                log::info(kTarget, "probuzení po {} s — nový segment", plan.wake_gap_s);
            } else {
                log::warn(kTarget, "nahrávací vrstva ztratila otevřený segment — pokračuji novým");
            }
            const bool had = problem_text_set(*state);
            const auto outcome = restart_segment(*state);
            core->continuation_done(report_resume(app, outcome, plan.reason, had));
        }

        if (plan.silence_stop && state->silence_stop_armed.exchange(false)) {
            log::info(kTarget, "{} s ticha na obou kanálech — ukončuji nahrávání",
                      kSilenceLimitS + 1);
            App* handle = &app;
            std::string id = *plan.silence_stop;
            app.shell().spawn_blocking([handle, id] { stop_after_silence(*handle, id); });
        }

        state->status.with([&](StatusCache& s) {
            s.state = read.state;
            s.elapsed_ms = read.elapsed_ms;
            s.warning = read.warning;
        });

        if (plan.emit) {
            // A hidden page is told nothing: it gets a tick at once when it is shown. With no
            // window on screen the payload is not even built.
            if (app.shell().any_shown())
                app.shell().emit_shown(kTickEvent, tick_json(read, current_warning(*state)));
            refresh_tray(app);
        }
        // Nothing recorded, nothing to retry and no page on screen: no tick has anything to do
        // until the bell rings. The tray and the status follow the recorder's own events.
        idle = timing.wait_idle && !read.rec_id && read.state == RecorderPhase::Idle &&
               !core->resume_pending() && !app.shell().any_shown();
    }
}

}  // namespace kelvarin::app
