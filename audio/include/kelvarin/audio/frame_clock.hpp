// The writer's frame clock and the clock it reads: what the mixer's parts (placement, rings,
// a source's input chain) need of it without the mixer itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kelvarin/audio/sample_rate.hpp"

namespace kelvarin::audio {

using Clock = std::chrono::steady_clock;

// How far the writer may run behind the frame clock waiting for a late block: a frame is
// taken as soon as both sources hold it and padded only once its samples are older than
// this. Readers on a busy machine are held up for up to about 100 ms at a time.
inline constexpr std::chrono::nanoseconds kJitterAllowance = std::chrono::milliseconds(200);

// The writer's frame clock: its origin once started, and how many samples it has moved in all
// (see CaptureSources::align).
struct FrameClock {
    std::optional<Clock::time_point> origin;
    std::int64_t moves = 0;
    // Without an origin: the first delivered block sets it, at the instant its first sample
    // was captured.
    bool at_first_block = false;
};

}  // namespace kelvarin::audio
