// The thread that turns the two source buffers of an open segment into its Ogg/Opus file on a
// 20 ms frame clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/segment.hpp"

namespace kelvarin::audio {

inline constexpr std::chrono::nanoseconds kFrameDuration = std::chrono::milliseconds(20);

// Where the writer thread leaves its failure text for the recorder.
class ErrorSlot {
  public:
    void set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

struct SegmentWriterState {
    SegmentWriterState(OggOpusWriter w, std::shared_ptr<CaptureSources> s, Clock::time_point t0);

    OggOpusWriter writer;
    std::vector<float> frame_buf;
    Clock::time_point started;
    std::shared_ptr<CaptureSources> sources;
    std::uint64_t frames_done = 0;
    // Reused storage for the frame that becomes the writer's pending one.
    std::vector<float> spare;
    // Channel alignment: the fewest samples each buffer held before a take over the current
    // window of frames, and whether either ran short (padded) in it.
    std::size_t mic_floor = SIZE_MAX;
    std::size_t sys_floor = SIZE_MAX;
    bool window_padded = false;
    std::uint64_t window_frames = 0;
};

// Frames over which the buffers' lowest levels are compared.
inline constexpr std::uint64_t kAlignWindowFrames = 50;
// A difference of the lowest levels above this (10 ms) is dropped from the fuller buffer.
inline constexpr std::size_t kAlignTolerance = 480;

// Keeps the two channels in step: a buffer's lowest level over a second is how long its
// samples wait before they are written. A stalled reader that catches up leaves its buffer
// fuller (the silence padded meanwhile stays in the file), which would delay that channel
// against the other for the rest of the segment; the difference is dropped from the fuller
// buffer. Windows in which a buffer ran short are not judged. Called before each take.
void align_channels(SegmentWriterState& state);

struct SegmentStats {
    std::uint64_t mic_samples = 0;
    std::uint64_t sys_samples = 0;
    std::uint64_t mic_padded = 0;
    std::uint64_t sys_padded = 0;
    std::uint64_t mic_dropped = 0;
    std::uint64_t sys_dropped = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t frames = 0;
    std::optional<OpusEncoder> encoder;
};

// The levels a reading stands for at `now`: silence when there is none or when it was taken
// 1.5 s ago or more (a reading stamped later than `now` counts as fresh).
Levels levels_at(const std::optional<LevelReading>& reading, Clock::time_point now);

// Produces every frame due at `now`.
PlatformResult<void> writer_step(SegmentWriterState& state, Clock::time_point now);

// Finishes the file and collects the statistics, taking the encoder out of the writer.
PlatformResult<SegmentStats> finish_segment(SegmentWriterState& state);

// The thread body: steps every 5 ms until `stop`, then one last step, finish and statistics.
PlatformResult<SegmentStats> writer_thread_main(SegmentWriterState state,
                                                const std::atomic<bool>& stop,
                                                ErrorSlot& error_slot);

}  // namespace kelvarin::audio
