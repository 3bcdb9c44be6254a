/*
 * Holds one peak per source across step() calls, converts the peaks to dB in reading(), and has
 * levels_at() replace a missing or stale reading with default levels.
 */
#include "meter.hpp"

#include <algorithm>
#include <cmath>

namespace kelvarin::audio {
namespace {

// One step lowers a held peak by about 1.4 dB, as 20 * log10(0.85) is -1.41.
constexpr float kPeakDecay = 0.85f;
// A level reading this old no longer describes what is being recorded.
constexpr auto kLevelsMaxAge = std::chrono::milliseconds(1500);

float to_db(float peak) {
    // The negated test also catches NaN, which `peak <= 0.0f` would let through to log10.
    if (!(peak > 0.0f)) return -120.0f;
    return std::max(20.0f * std::log10(peak), -120.0f);
}

}  // namespace

Levels levels_at(const std::optional<LevelReading>& reading, Clock::time_point now) {
    if (!reading) return Levels{};
    if (reading->at <= now && now - reading->at >= kLevelsMaxAge) return Levels{};
    return Levels{reading->mic_db, reading->system_db};
}

const std::array<float, kSourceCount>& PeakMeter::step(
    const std::array<float, kSourceCount>& frame) {
    for (std::size_t i = 0; i < kSourceCount; ++i) {
        const float decayed = peaks_[i] * kPeakDecay;
        // The decayed peak comes first because std::max returns its first argument when comparing
        // with NaN fails.
        const float m = std::max(decayed, frame[i]);
        peaks_[i] = std::isnan(m) ? decayed : m;
    }
    return peaks_;
}

LevelReading PeakMeter::reading(Clock::time_point at) const {
    return LevelReading{to_db(peaks_[source_index(Source::Mic)]),
                        to_db(peaks_[source_index(Source::System)]), at};
}

}  // namespace kelvarin::audio
