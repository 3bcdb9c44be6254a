// Clocks and pauses for the worker loops, driven by the test: every wait advances both
// clocks by the interval at once, runs the test's hook for that round and ends the loop after
// the given number of rounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tick.hpp"

namespace kelvarin::testing {

struct FakeTimingState {
    int rounds_left = 0;
    int round = 0;
    std::chrono::steady_clock::time_point mono{std::chrono::seconds(1000)};
    std::int64_t wall_ms = 1'700'000'000'000;
    std::function<void(int round, FakeTimingState&)> before_round;
    // Set: the loop may sleep on its bell, and this runs for each such sleep in place of it.
    std::function<bool(FakeTimingState&)> on_idle;
    int idle_waits = 0;
};

inline app::LoopTiming fake_timing(std::shared_ptr<FakeTimingState> s) {
    std::function<bool(Bell&, const Signal&)> wait_idle;
    if (s->on_idle) {
        wait_idle = [s](Bell&, const Signal& stop) {
            ++s->idle_waits;
            return s->on_idle(*s) && !stop.raised();
        };
    }
    return app::LoopTiming{
        [s](std::chrono::milliseconds d, const Signal& stop) {
            if (s->rounds_left <= 0) return false;
            --s->rounds_left;
            ++s->round;
            s->mono += d;
            s->wall_ms += d.count();
            if (s->before_round) s->before_round(s->round, *s);
            // A raised stop ends the wait, as it would the real one.
            return !stop.raised();
        },
        [s] { return s->mono; },
        [s] { return s->wall_ms; },
        std::move(wait_idle),
    };
}

}  // namespace kelvarin::testing
