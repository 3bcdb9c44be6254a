// Everything of one source behind a SourceState: the mono reduction, the drift corrector, the
// ring and the placement on the frame clock. Always used under that source's mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "alignment.hpp"
#include "drift.hpp"
#include "kelvarin/audio/frame_clock.hpp"
#include "mono.hpp"
#include "placement.hpp"
#include "sample_ring.hpp"

namespace kelvarin::audio {

struct SourceInput {
    static std::expected<SourceInput, std::string> create();

    // Replaces the drift corrector by a fresh one; the rate measurement starts again at the
    // next delivered sample. Buffer, scratch and counters stay.
    std::expected<void, std::string> reset_drift();

    // Reduces, corrects and buffers one block of interleaved samples that arrived at `now`,
    // and places the arrival on the frame clock when it runs. Failures are logged under
    // `label`.
    void push(std::span<const float> samples, std::size_t channels, Reduction how,
              const char* label, Clock::time_point now, const FrameClock& clock);

    // At the end of the stream: buffers what the drift corrector still holds back.
    void flush(const char* label);

    // Samples ready for the next frame: silence still to insert plus the buffer.
    std::uint64_t held() const { return place.silence + buffer.size(); }
    // The next frame of this source: inserted silence first, then the buffer, padded with
    // zeros when short. Returns whether it was short.
    bool take_placed_frame(std::span<float, kFrameSamples> frame);
    // Lag of the landing point at `now` (see placement.hpp).
    std::int64_t lag_at(Clock::time_point now, Clock::time_point origin) const;
    // Moves the landing point back by `n` samples: silence not yet written goes first.
    void move_back(std::uint64_t n);
    // What the alignment decision reads of this source.
    SourceView view(Clock::time_point now) const;
    // Applies this source's part of `a` (index `i`) after the clock moved to `clock`.
    void settle(const Alignment& a, std::size_t i, bool counts, Clock::time_point now,
                const FrameClock& clock);

    DriftCorrector drift;
    SampleRing buffer;
    // Reused by every push for the mono reduction.
    std::vector<float> scratch;
    // Origin of the rate measurement: the arrival of the first samples after creation or a
    // drift reset. Until then (`delivering` false) the capture tool is still starting, and
    // that latency must not read as a slow clock.
    Clock::time_point start;
    bool delivering = false;
    MonoCarry carry;
    Placement place;
    // Delivered samples taken into frames (the silence and padding around them not counted).
    std::uint64_t written = 0;

  private:
    explicit SourceInput(DriftCorrector d);
};

}  // namespace kelvarin::audio
