// The writer's alignment decision: from what the sources' placements show, whether the frame
// clock moves and which source settles its own lead or lag. A pure function; CaptureSources
// reads the views and applies the result.
#pragma once

#include <array>
#include <cstdint>

#include "kelvarin/audio/source.hpp"
#include "placement.hpp"

namespace kelvarin::audio {

// What one source's placement showed at the decision.
struct SourceView {
    bool counts = false;  // placed and still delivering
    bool stalled = false;
    bool leading_long = false;  // Leading for longer than the grace
    Phase phase = Phase::Unplaced;
    std::int64_t owed = 0;
    std::int64_t last_lag = 0;
    int late_windows = 0;
};

// Indexed by Source.
using SourceViews = std::array<SourceView, kSourceCount>;

struct Alignment {
    // Samples the frame clock moves by (positive: its origin moves earlier, every lag grows).
    std::int64_t shift = 0;
    // Per source: whether it drops a lead of its own that is left after the move, and whether
    // it pads a lag of its own.
    std::array<bool, kSourceCount> drop{};
    std::array<bool, kSourceCount> pad{};
};

Alignment decide_alignment(const SourceViews& seen);

}  // namespace kelvarin::audio
