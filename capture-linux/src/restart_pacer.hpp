// The pacing of the restarts of a capture run's dead children: the steps they restart in and
// the give-up of a crash loop. Pure: the supervisor reads the clock and applies what it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "kelvarin/capture/stream_settings.hpp"

namespace kelvarin::capture {

class RestartPacer {
  public:
    using Clock = std::chrono::steady_clock;

    struct Restart {
        StreamKind kind;
        // Why its child ended.
        std::optional<std::string> why;
    };
    // What a due step does: restart some streams, or give up on them.
    struct Step {
        std::vector<Restart> restart;
        std::vector<StreamKind> given_up;
        // A stream that was not given up already is in `given_up`: the give-up is news.
        bool newly_given_up = false;
    };

    explicit RestartPacer(const SupervisorTiming& timing)
        : step_(timing.restart_step),
          window_(timing.restart_window),
          max_restarts_(timing.max_restarts) {}

    // A dead child was stopped: its stream waits for the next step.
    void died(StreamKind kind, std::optional<std::string> why);
    // The stream was filled meanwhile (a device change reopened it): nothing to restart.
    void filled(StreamKind kind);
    bool waiting(StreamKind kind) const { return of(kind).waiting; }

    // When the waiting streams may have their restart: a stream not restarted in the current
    // step joins it at once; the others wait for the next step.
    std::optional<Clock::time_point> next_step() const;
    // The step due at `now` (`next_step()` has come) for the streams still waiting.
    Step take(Clock::time_point now);

    // Whether the stream's running child has delivered samples, seen at `now`. Once it has
    // gone on delivering for a step, the stream has recovered: its earlier restarts no longer
    // count towards a give-up. A child that delivers a block and dies is a crash loop all the
    // same.
    void delivering(StreamKind kind, bool delivers, Clock::time_point now);
    // When a delivering stream's recovery is due to be confirmed by `delivering`.
    std::optional<Clock::time_point> next_recovery() const;

    // A give-up stands until every stream delivers again.
    bool gave_up() const { return gave_up_; }
    void recovered();

  private:
    struct Stream {
        bool waiting = false;
        bool given_up = false;
        std::optional<std::string> why;
        // When its current child was first seen delivering, while restarts still count.
        std::optional<Clock::time_point> delivering_since;
    };
    struct Done {
        Clock::time_point at;
        bool mic = false, system = false;
    };
    Stream& of(StreamKind kind) { return kind == StreamKind::Mic ? mic_ : system_; }
    const Stream& of(StreamKind kind) const { return kind == StreamKind::Mic ? mic_ : system_; }
    bool counted(StreamKind kind) const;
    void count(Clock::time_point at, bool mic, bool system);

    std::chrono::milliseconds step_, window_;
    std::size_t max_restarts_;
    Stream mic_, system_;
    // The latest step: the pace of the restarts.
    std::optional<Done> last_;
    // The steps of the last `window_` that restarted a stream that has not recovered since,
    // oldest first: the budget of a crash loop.
    std::vector<Done> steps_;
    bool gave_up_ = false;
};

}  // namespace kelvarin::capture
