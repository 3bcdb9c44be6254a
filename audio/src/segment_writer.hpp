// The thread that turns the two source buffers of an open segment into its Ogg/Opus file on a
// 20 ms frame clock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/core/thread.hpp"
#include "meter.hpp"

namespace kelvarin::audio {

// Where the writer thread leaves its failure text for the recorder.
using ErrorSlot = SharedValue<std::optional<std::string>>;

struct SegmentWriterState {
    // `levels` is where the meter's reading is left for the recorder.
    SegmentWriterState(OggOpusWriter w, std::shared_ptr<CaptureSources> s,
                       std::shared_ptr<LevelSlot> levels = std::make_shared<LevelSlot>());

    OggOpusWriter writer;
    // The mixed frame as CaptureSources gives it.
    std::vector<float> frame_buf;
    // The segment's sources: the writer counts its frames from their frame clock's origin.
    std::shared_ptr<CaptureSources> sources;
    std::shared_ptr<LevelSlot> levels;
    PeakMeter meter;
    std::uint64_t frames_done = 0;
    // Reused storage for the frame that becomes the writer's pending one.
    std::vector<float> spare;
    // Frames in which a source that had delivered was padded because its samples came later
    // than the jitter allowance.
    std::uint64_t late_frames = 0;
    // Samples of the last frame taken that hold sound: the closing step's last frame may be
    // partly padded, and only its filled part is coded.
    std::size_t last_filled = kFrameSamples;
    // Whether the writer's lag has been logged since it was last within bounds.
    bool lag_warned = false;
    // When set, sees every stereo frame as it is handed to the writer (before the fade-in):
    // for measurements of what the file holds.
    std::function<void(std::span<const float>)> tap;
};

struct SegmentStats {
    // Each source's counters at the close, by Source; an absent system source's are zero.
    std::array<SourceCounters, kSourceCount> per_source{};
    const SourceCounters& of(Source source) const { return per_source[source_index(source)]; }
    std::uint64_t duration_ms = 0;
    std::uint64_t frames = 0;
    std::uint64_t late_frames = 0;
    std::optional<OpusEncoder> encoder;
};

// Which frames a step produces: those the clock has reached once both sources hold them, and
// those older than the jitter allowance in any case (Due); or every frame the clock has
// reached up to the last sample the sources hold (All), when the segment ends and no more
// samples will come: its last frame is padded, no frame after it is written.
enum class Frames { Due, All };

// Produces the frames of `which` at `now`; none while the frame clock waits for its first
// block.
PlatformResult<void> writer_step(SegmentWriterState& state, Clock::time_point now,
                                 Frames which = Frames::Due);

// Finishes the file and collects the statistics, taking the encoder out of the writer.
PlatformResult<SegmentStats> finish_segment(SegmentWriterState& state);

// The thread body: starts the frame clock (or waits for the first block to start it), steps at
// every frame boundary of it until `stop`, then, once the sources deliver no more, one last step of
// all frames with what the drift correctors held back, finish and statistics.
PlatformResult<SegmentStats> writer_thread_main(SegmentWriterState state,
                                                const std::atomic<bool>& stop,
                                                ErrorSlot& error_slot);

}  // namespace kelvarin::audio
