// The level meter of an open segment: each source's peak decaying frame by frame, read in dB,
// and the slot where the writer thread leaves the reading for the recorder.
#pragma once

#include <array>
#include <optional>

#include "kelvarin/audio/frame_clock.hpp"
#include "kelvarin/audio/source.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/core/thread.hpp"

namespace kelvarin::audio {

struct LevelReading {
    float mic_db = -120.0f;
    float system_db = -120.0f;
    Clock::time_point at{};
};

// The levels a reading stands for at `now`: silence when there is none or when it was taken
// 1.5 s ago or more (a reading stamped later than `now` counts as fresh).
Levels levels_at(const std::optional<LevelReading>& reading, Clock::time_point now);

// The writer's peaks, one per source.
class PeakMeter {
  public:
    // Decays the peaks by one frame and raises them to the frame's own (a NaN is ignored);
    // returns the result.
    const std::array<float, kSourceCount>& step(const std::array<float, kSourceCount>& frame);
    // The peaks as a reading taken at `at`.
    LevelReading reading(Clock::time_point at) const;

  private:
    std::array<float, kSourceCount> peaks_{};
};

// Written by the writer thread, read by the recorder for the UI.
using LevelSlot = SharedValue<std::optional<LevelReading>>;

}  // namespace kelvarin::audio
