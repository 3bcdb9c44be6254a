// Where one source's samples land on the writer's frame clock.
//
// One sign convention throughout: a lag is the frame clock's position minus the position where
// the source's samples land, in samples. Positive: the source lags and owes samples; negative:
// it leads, holding samples beyond their instant. When the frame clock moves by `delta` samples
// (positive: its origin moved earlier) every lag grows by `delta`.
//
// Each block is taken to end at the instant it arrived. The phases of a source:
//
//   Unplaced --first block--> InStep       the lag is settled at once: silence for a lag,
//                                          a lead is dropped
//   InStep  --an arrival leads by > 5 ms--> Leading
//   Leading --an arrival within 5 ms--> InStep
//   InStep  --three 1 s windows in a row of arrivals > 50 ms late--> Lagging
//   Lagging --an arrival less late--> Lagging with the smaller lag, InStep at none
//   Lagging --an arrival that leads by > 5 ms--> Leading
//   Leading, Lagging --the writer settles it (clock move, drop, silence)--> InStep
//   any     --clock start, drift reset--> Unplaced
//
// Apart from its phase a placed source is in a stall while it has delivered nothing for 100 ms
// to 1 s, or while the burst after such a quiet still catches up; after 1 s of quiet it has
// stopped and no longer counts. The writer settles the phases of all sources at once
// (alignment.hpp).
#pragma once

#include <climits>
#include <cstdint>
#include <optional>

#include "kelvarin/audio/frame_clock.hpp"
#include "kelvarin/audio/sample_rate.hpp"

namespace kelvarin::audio {

inline constexpr double kClockRate = kSampleRate;
// Samples landing ahead of their instant by more than this (5 ms) in every arrival for a while
// are settled by the writer: they follow frames that were padded, or the first block came late.
inline constexpr std::int64_t kLandLateTolerance = 240;
// A source that has delivered nothing for longer than this (100 ms) is in a stall: the writer
// waits for its burst, even beyond the allowance, and others that are ahead wait for it before
// dropping anything.
inline constexpr auto kStallEvidence = std::chrono::milliseconds(100);
// A source that has delivered nothing for this long (1 s) has stopped: the others no longer
// wait for it, and it pads alone.
inline constexpr auto kStopped = std::chrono::seconds(1);
// How long a source must stay ahead on its own before its excess is settled: a stall's burst
// reaches the readers block by block, so the others' may still be on its way.
inline constexpr auto kAheadGrace = std::chrono::seconds(1);
// Arrivals that stay later than their landing point by more than this (50 ms) for three windows
// in a row mean a latency that grew or samples lost upstream. Below it lies the jitter of a
// sound server on a busy machine, which is neither.
inline constexpr std::int64_t kArriveLateTolerance = 2400;
inline constexpr int kArriveLateWindows = 3;
// An arrival after a stall that lands at least this much (5 ms) less late than the one before
// is more of the burst: the source is still catching up.
inline constexpr std::int64_t kBurstGain = 240;
inline constexpr auto kPlacementWindow = std::chrono::seconds(1);

enum class Phase { Unplaced, InStep, Leading, Lagging };

struct Placement {
    Phase phase() const;
    // Leading, and Lagging, by what is owed alone.
    bool leads() const { return owed < -kLandLateTolerance; }
    bool lags() const { return owed > 0; }
    // Whether the source has delivered before but nothing for a while, or is still catching up
    // on such a quiet with its burst (and not so long that it counts as stopped).
    bool in_stall(Clock::time_point now) const;
    // Leading for longer than the grace.
    bool leading_long(Clock::time_point now) const;
    // Records an arrival at `now` that landed with `lag`. Returns how many of the oldest
    // buffered samples to drop (the lead of a first block).
    std::uint64_t arrive(Clock::time_point now, std::int64_t lag);
    // Moves the landing point back by `n` samples: silence not yet written goes first; returns
    // how many buffered samples to drop for the rest.
    std::uint64_t move_back(std::uint64_t n);
    // Settles a lag by `n` samples of silence before the buffer.
    void pad(std::uint64_t n);
    // Brings the recorded lags to the frame clock after it moved `clock_moves` samples in all.
    void follow(std::int64_t clock_moves);
    // Where a source stays ahead after the writer's settling, its run of arrivals starts now.
    void restart_lead_run(Clock::time_point now);
    // Lag of the landing point at `now`, with `waiting` samples landed but not yet taken.
    std::int64_t lag_at(Clock::time_point now, Clock::time_point origin,
                        std::uint64_t waiting) const;

    static constexpr std::int64_t kNoLag = INT64_MAX;

    // Whether the first block since the clock started (or since a drift reset) placed it.
    bool placed = false;
    // Segment positions (samples) the writer has advanced this source by: taken or padded.
    std::uint64_t consumed = 0;
    // Silence still to be written before the buffer's first sample.
    std::uint64_t silence = 0;
    // The lag still to be settled by the writer: while Leading the largest lag of the current
    // run of arrivals (every one of them led by at least this much; one on time ends the run,
    // since a block that merely came quicker than the first one proves no surplus), while
    // Lagging the lateness that three windows confirmed. A lead within the tolerance that a
    // clock move left over stays, and counts again when a later move makes it larger.
    std::int64_t owed = 0;
    // Since when it has been Leading.
    std::optional<Clock::time_point> lead_since;
    // Lowest lag seen in the current window of arrivals; how many windows in a row were late,
    // and their lowest lag.
    Clock::time_point window_start{};
    std::int64_t window_min = kNoLag;
    int late_windows = 0;
    std::int64_t late_min = kNoLag;
    // The last arrival: when, and its lag.
    Clock::time_point last_arrival{};
    std::int64_t last_lag = 0;
    // A stall's burst reaches the reader block by block: from the first arrival after a
    // stall for as long as each arrival lands markedly less late than the one before, the
    // source is still catching up, and the quiet it is catching up on began at `stall_began`.
    bool catching_up = false;
    Clock::time_point stall_began{};
    // The frame clock's moves in all that the recorded lags follow.
    std::int64_t clock_seen = 0;

  private:
    void clock_moved(std::int64_t delta);
};

}  // namespace kelvarin::audio
