/*
 * Keeps one source's position against the frame clock and turns each arrival's lag into what is
 * still owed. arrive settles a first block at once; after that it updates owed per arrival and
 * confirms lateness window by window. pad and move_back shift the landing point and follow takes
 * in moves of the frame clock. All three go through clock_moved, so lags recorded earlier stay
 * comparable with those of later arrivals.
 */
#include "placement.hpp"

#include <algorithm>

namespace kelvarin::audio {

Phase Placement::phase() const {
    if (!placed) return Phase::Unplaced;
    if (leads()) return Phase::Leading;
    if (lags()) return Phase::Lagging;
    return Phase::InStep;
}

bool Placement::in_stall(Clock::time_point now) const {
    if (!placed) return false;
    const auto quiet = now - last_arrival;
    // Quiet between 100 ms and 1 s counts by itself; the burst after it counts until 1 s past
    // stall_began, the last arrival before the quiet.
    if (quiet > kStallEvidence && quiet <= kStopped) return true;
    return catching_up && now - stall_began <= kStopped;
}

bool Placement::leading_long(Clock::time_point now) const {
    return leads() && lead_since && now - *lead_since >= kAheadGrace;
}

std::int64_t Placement::lag_at(Clock::time_point now, Clock::time_point origin,
                               std::uint64_t waiting) const {
    const auto since = now > origin ? now - origin : Clock::duration::zero();
    const auto clock =
        static_cast<std::int64_t>(std::chrono::duration<double>(since).count() * kClockRate);
    // Example at 48 kHz: 10 ms after origin the clock stands at 480, so 960 samples consumed,
    // silent or waiting give a lag of -480.
    return clock - static_cast<std::int64_t>(consumed + silence + waiting);
}

std::uint64_t Placement::move_back(std::uint64_t n) {
    const std::uint64_t from_silence = std::min(n, silence);
    silence -= from_silence;
    // The lags move by the whole n, whatever supplies it: with silence at 300, n = 500 uses up the
    // silence, returns 200 and moves the lags by 500.
    clock_moved(static_cast<std::int64_t>(n));
    return n - from_silence;
}

void Placement::pad(std::uint64_t n) {
    silence += n;
    clock_moved(-static_cast<std::int64_t>(n));
}

void Placement::follow(std::int64_t clock_moves) {
    if (clock_moves != clock_seen) clock_moved(clock_moves - clock_seen);
    clock_seen = clock_moves;
}

void Placement::clock_moved(std::int64_t delta) {
    auto moved = [&](std::int64_t& lag) {
        // kNoLag marks an empty minimum; adding to INT64_MAX could overflow.
        if (lag != kNoLag) lag += delta;
    };
    moved(window_min);
    moved(late_min);
    last_lag += delta;
    // Only what is still to be settled moves; nothing becomes owed by the move itself.
    if (owed < 0) owed = std::min<std::int64_t>(owed + delta, 0);
    // An owed of 300 with a delta of -500 ends at 0, not at a lead of 200.
    if (owed > 0) owed = std::max<std::int64_t>(owed + delta, 0);
}

void Placement::restart_lead_run(Clock::time_point now) {
    if (!leads()) {
        lead_since.reset();
    } else if (!lead_since) {
        lead_since = now;
    }
}

std::uint64_t Placement::arrive(Clock::time_point now, std::int64_t lag) {
    const auto previous = last_arrival;
    last_arrival = now;
    std::uint64_t drop = 0;
    if (placed) {
        if (now - previous > kStallEvidence) {
            catching_up = lag > kArriveLateTolerance;
            stall_began = previous;
        } else if (catching_up) {
            catching_up = lag > kArriveLateTolerance && lag < last_lag - kBurstGain;
        }
        if (lag < -kLandLateTolerance) {
            // A new run starts unless one is going on; it ends a lateness too.
            if (!leads()) {
                owed = lag;
                lead_since = now;
            } else {
                // Arrivals at -600 and then -300 leave owed at -300, the lead both of them show.
                owed = std::max(owed, lag);
            }
        } else {
            // A lateness still to be settled is at most what this arrival shows.
            owed = owed > 0 ? std::clamp<std::int64_t>(lag, 0, owed) : 0;
            lead_since.reset();
        }
    } else {
        placed = true;
        window_start = now;
        // Set before move_back so that clock_moved leaves both alone; owed and last_lag, which it
        // may shift, are overwritten below.
        window_min = late_min = kNoLag;
        late_windows = 0;
        if (lag > 0) {
            silence += static_cast<std::uint64_t>(lag);
        } else {
            drop = move_back(static_cast<std::uint64_t>(-lag));
        }
        owed = 0;
        lead_since.reset();
        catching_up = false;
        lag = 0;
    }
    last_lag = lag;
    window_min = std::min(window_min, lag);
    if (now - window_start < kPlacementWindow) return drop;
    if (window_min > kArriveLateTolerance) {
        late_min = std::min(late_min, window_min);
        if (++late_windows >= kArriveLateWindows) {
            const auto late = std::clamp<std::int64_t>(lag, 0, late_min);
            if (late > 0 || owed > 0) owed = late;
            late_windows = 0;
            late_min = kNoLag;
        }
    } else {
        late_windows = 0;
        late_min = kNoLag;
    }
    window_min = kNoLag;
    window_start = now;
    return drop;
}

}  // namespace kelvarin::audio
