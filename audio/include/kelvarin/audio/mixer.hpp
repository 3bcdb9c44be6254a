// The mixer input of one segment: per-source sample buffers filled by the capture reader
// threads, drained 960 samples at a time by the segment writer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin/audio/frame_clock.hpp"
#include "kelvarin/audio/sample_rate.hpp"

namespace kelvarin::audio {

// The input chain of one source: mono reduction, drift correction, a bounded buffer and the
// placement on the frame clock (src/source_input.hpp). Made here, handed to CaptureSources.
struct SourceInput;
class SourceState {
  public:
    static std::expected<SourceState, std::string> create();

    SourceState(SourceState&&) noexcept;
    SourceState& operator=(SourceState&&) noexcept;
    ~SourceState();

  private:
    explicit SourceState(std::unique_ptr<SourceInput> input);
    friend class CaptureSources;
    std::unique_ptr<SourceInput> input_;
};

struct LevelReading {
    float mic_db = -120.0f;
    float system_db = -120.0f;
    Clock::time_point at{};
};

// Counters of one source read at segment close.
struct SourceCounters {
    std::uint64_t pushed = 0;
    std::uint64_t padded = 0;
    std::uint64_t dropped = 0;
    // Delivered samples taken into frames.
    std::uint64_t written = 0;
    double ratio = 1.0;
};

// Shared (std::shared_ptr) by the capture back end, the reader threads, the writer thread and
// the segment recorder. The only owner of the frame clock. No code path holds two source locks
// at once.
class CaptureSources {
  public:
    CaptureSources(SourceState mic, std::optional<SourceState> system);
    static std::shared_ptr<CaptureSources> make(SourceState mic, std::optional<SourceState> system);

    CaptureSources(const CaptureSources&) = delete;
    CaptureSources& operator=(const CaptureSources&) = delete;

    // Called by the reader threads for every block of interleaved samples. Failures are logged.
    void push_mic(std::span<const float> samples, std::size_t channels);
    // Does nothing when the segment has no system source.
    void push_system(std::span<const float> samples, std::size_t channels);
    // The same with the arrival time given, for simulated clocks.
    void push_mic_at(std::span<const float> samples, std::size_t channels, Clock::time_point now);
    void push_system_at(std::span<const float> samples, std::size_t channels,
                        Clock::time_point now);

    bool has_system() const { return system_.has_value(); }

    // Drift reset of one source: the rate measurement starts again at its next delivered
    // sample and that block places it anew; buffer and counters stay. Used when the capture
    // layer reopens a stream. An error text leaves the old corrector in place. Resetting an absent
    // system source succeeds and does nothing.
    std::expected<void, std::string> reset_mic_drift();
    std::expected<void, std::string> reset_system_drift();

    // Writer side: one frame from each source; without a system source the frame stays as it
    // is and nothing is counted. Returns whether a system source exists.
    void take_mic_frame(std::span<float, kFrameSamples> frame);
    bool take_system_frame(std::span<float, kFrameSamples> frame);

    // Starts the writer's frame clock at `origin`: both buffers are emptied (as above) and
    // every source is placed anew by its next block.
    void start_clock(Clock::time_point origin);
    // The same, but the origin is the instant the first delivered block of any source began
    // (it is taken to end at its arrival): the streams' own start-up is not part of the
    // segment, and the first sample heard is its first.
    void start_clock_at_first_block();
    // Whether the frame clock waits for the first block to set its origin.
    bool clock_waits_for_block() const;
    // Once no source delivers any more: buffers what each source's drift corrector still holds
    // back, so that the closing step writes every delivered sample.
    void flush_inputs();
    // The frame clock's origin when one was started (the capture back end starts it with its
    // streams, so that what they deliver before the writer runs lands in place).
    std::optional<Clock::time_point> clock_origin();
    // What a segment's closing step has left to write: whether a source holds samples, and
    // whether any source has delivered since the clock started. Frames after the last
    // delivered sample would hold only what was still on its way when the streams stopped.
    struct Held {
        bool samples = false;
        bool delivered = false;
    };
    Held held_for_close();
    // Settles what the arrivals showed since the last call (src/placement.hpp): where all
    // sources lead, or lag by a shared cause, the frame clock moves; what is left is each
    // source's own. Returns how far the frame clock's origin moved earlier (negative: later);
    // the writer moves its frame count's origin by as much.
    Clock::duration align(Clock::time_point now);

    // The next frame of both sources, taken when both hold it, or with `overdue` set, padding
    // a source that is short; while a short source is in a stall nothing is taken, overdue or
    // not (unless `closing`: then what each holds is written). Without a system source its
    // frame stays as it is.
    struct Take {
        bool taken = false;
        // A source that had delivered was short: its block came later than the allowance. Not
        // while closing, where the last frames hold what had come by the stop.
        bool late = false;
        // Samples of the frame that the fullest source held (its placed silence included).
        std::size_t filled = 0;
    };
    Take take_frames(std::span<float, kFrameSamples> mic, std::span<float, kFrameSamples> sys,
                     bool overdue, Clock::time_point now, bool closing = false);

    SourceCounters mic_counters();
    std::optional<SourceCounters> system_counters();

    // Decays the stored peaks by one frame and raises them to the new frame peaks; returns
    // the result (microphone, system).
    std::pair<float, float> update_peaks(float mic_frame_peak, float system_frame_peak);

    std::optional<LevelReading> levels() const;
    void set_levels(std::optional<LevelReading> reading);

    // Runs `f` with the source's SourceInput locked; for tests and the bench, which include
    // src/source_input.hpp.
    template <class F>
    auto with_mic(F&& f) {
        std::lock_guard lock(mic_mutex_);
        return f(*mic_.input_);
    }
    // `f` receives a SourceInput* that is null without a system source.
    template <class F>
    auto with_system(F&& f) {
        std::lock_guard lock(system_mutex_);
        return f(system_ ? system_->input_.get() : static_cast<SourceInput*>(nullptr));
    }

  private:
    FrameClock clock() const;
    // The clock for a block of `frames` that arrived at `now`, started by it when it waits for
    // one.
    FrameClock clock_for_block(std::size_t frames, Clock::time_point now);
    // Sets the clock; both buffers are emptied and every source is placed anew.
    void restart_clock(FrameClock started);

    std::mutex mic_mutex_;
    SourceState mic_;
    std::mutex system_mutex_;
    std::optional<SourceState> system_;
    // Taken last and only to copy or move the clock: never held while another lock is taken.
    mutable std::mutex clock_mutex_;
    FrameClock clock_;
    mutable std::mutex levels_mutex_;
    std::optional<LevelReading> levels_;
    std::mutex peaks_mutex_;
    std::pair<float, float> peaks_{0.0f, 0.0f};
};

}  // namespace kelvarin::audio
