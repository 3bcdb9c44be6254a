// The tick thread: every 500 ms the recorder's state and levels for the pages and the tray,
// the continuation after a sleep or a lost capture, and the silence stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin/app/state.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/core/thread.hpp"

namespace kelvarin::app {

inline constexpr std::chrono::milliseconds kTickInterval{500};
inline constexpr std::int64_t kWakeGapMs = 20'000;
inline constexpr float kSilenceThresholdDb = -60.0f;
// The silence stop fires once more than this many whole seconds have passed.
inline constexpr std::int64_t kSilenceLimitS = 29;
inline constexpr std::uint32_t kIdleEmitEvery = 4;
inline constexpr const char* kTickEvent = "recorder-tick";

enum class ResumeReason { Wake, CaptureLost };
std::string_view resume_reason_name(ResumeReason reason);

// What one tick read of the recorder (or of the cache when the recorder was busy).
struct TickRead {
    RecorderPhase state = RecorderPhase::Idle;
    std::optional<std::string> rec_id;
    std::int64_t elapsed_ms = 0;
    Levels levels;
    std::optional<std::string> warning;
    bool writer_failed = false;
};

// What the tick does after its read.
struct TickPlan {
    enum class Continuation { None, Retry, Restart };
    Continuation continuation = Continuation::None;
    ResumeReason reason = ResumeReason::Wake;  // of the retry or the restart
    std::int64_t wake_gap_s = 0;               // for the wake's log line
    // Fire the silence stop for this recording (the loop disarms first).
    std::optional<std::string> silence_stop;
    bool emit = false;
};

// The tick thread's own state and decisions, without any clock or lock of its own.
class TickCore {
  public:
    explicit TickCore(std::int64_t start_wall_ms) : last_wall_ms_(start_wall_ms) {}
    TickPlan step(std::int64_t now_wall_ms, std::chrono::steady_clock::time_point now,
                  const TickRead& read, bool silence_armed);
    // After a sleep on the bell: the time asleep is no wake from a system sleep.
    void rebase(std::int64_t now_wall_ms) { last_wall_ms_ = now_wall_ms; }
    // The continuation's report: true when nothing is left to retry.
    void continuation_done(bool settled) { resume_pending_ = !settled; }
    bool resume_pending() const { return resume_pending_; }

  private:
    std::int64_t last_wall_ms_;
    std::optional<std::chrono::steady_clock::time_point> silence_since_;
    std::optional<std::string> silence_rec_id_;
    std::optional<std::string> last_rec_id_;
    bool resume_pending_ = false;
    ResumeReason resume_reason_ = ResumeReason::Wake;
    std::uint32_t idle_ticks_ = 0;
};

// {"elapsed_ms":…,"levels":{"mic_db":…,"system_db":…},"rec_id":…,"state":…,"warning":…}
std::string tick_json(const TickRead& read, const std::optional<std::string>& warning);

// Milliseconds since the epoch from the wall clock; 0 before it.
std::int64_t wall_clock_ms();

// The clocks and the pause of a tick loop; tests drive them.
struct LoopTiming {
    // Waits one interval, or less once `stop` is raised; false ends the loop: the stop was
    // raised (tests also end it after their rounds).
    std::function<bool(std::chrono::milliseconds, const Signal& stop)> wait;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::int64_t()> wall_ms;
    // With nothing to show or watch: waits until the bell rings (a recording starts, a page
    // comes on screen, the shutdown begins); false ends the loop. Without it the loop keeps
    // to `wait`.
    std::function<bool(Bell& bell, const Signal& stop)> wait_idle;
    static LoopTiming real();
};

enum class ResumeOutcomeKind { Resumed, Failed, NotPaused };
struct ResumeOutcome {
    ResumeOutcomeKind kind = ResumeOutcomeKind::Resumed;
    std::string error;  // for Failed
};
// Closes the open segment and opens the next one of the same recording.
ResumeOutcome restart_segment(AppState& state);
// Applies an outcome to the status, the log, notifications and the tray; true when nothing is
// left to retry.
bool report_resume(App& app, const ResumeOutcome& outcome, ResumeReason reason,
                   bool had_problem_text);
// The silence stop's thread body: stops `rec_id` if it still runs, and tells the user.
void stop_after_silence(App& app, const std::string& rec_id);

// One "recorder-tick" with what the recorder shows now (read without waiting for it), to the
// windows on screen: a page that comes on screen shows the current state at once.
void emit_tick_now(App& app);

// The thread body; returns when the state is gone or the shutdown began.
void tick_loop(App& app, LoopTiming timing = LoopTiming::real());

}  // namespace kelvarin::app
