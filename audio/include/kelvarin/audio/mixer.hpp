// The mixer input of one segment: per-source sample buffers filled by the capture reader
// threads, drained 960 samples at a time by the segment writer thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kelvarin/audio/frame_clock.hpp"
#include "kelvarin/audio/sample_rate.hpp"
#include "kelvarin/audio/source.hpp"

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
// the segment recorder. The only owner of the frame clock; the writer reads it. No code path
// holds two source locks at once.
class CaptureSources {
  public:
    CaptureSources(SourceState mic, std::optional<SourceState> system);
    static std::shared_ptr<CaptureSources> make(SourceState mic, std::optional<SourceState> system);

    CaptureSources(const CaptureSources&) = delete;
    CaptureSources& operator=(const CaptureSources&) = delete;

    // Called by the reader threads for every block of interleaved samples. Failures are logged.
    // Pushing to an absent system source does nothing.
    void push(Source source, std::span<const float> samples, std::size_t channels);
    // The same with the arrival time given, for simulated clocks.
    void push_at(Source source, std::span<const float> samples, std::size_t channels,
                 Clock::time_point now);

    bool has_system() const { return slots_[source_index(Source::System)].state.has_value(); }

    // Drift reset of one source: the rate measurement starts again at its next delivered
    // sample and that block places it anew; buffer and counters stay. Used when the capture
    // layer reopens a stream. An error text leaves the old corrector in place. Resetting an absent
    // system source succeeds and does nothing.
    std::expected<void, std::string> reset_drift(Source source);

    // One frame straight from a source's buffer, past its placement: for tests and the bench.
    // Returns false, leaving the frame as it is, for an absent system source.
    bool drain_frame(Source source, std::span<float, kFrameSamples> frame);

    // Starts the frame clock at `origin`: both buffers are emptied (counted as dropped) and every
    // source is placed anew by its next block.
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
    std::optional<Clock::time_point> clock_origin() const;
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
    // source's own. Returns the frame clock's origin after it, from which the writer counts
    // its frames; none while the clock waits for its first block.
    std::optional<Clock::time_point> align(Clock::time_point now);

    // The next mixed frame, each source's samples in its channel, taken when every source
    // holds its part, or with `overdue` set, padding a source that is short; while a short
    // source is in a stall nothing is taken, overdue or not (unless `closing`: then what each
    // holds is written). An absent system source's channel is silence.
    struct Take {
        bool taken = false;
        // A source that had delivered was short: its block came later than the allowance. Not
        // while closing, where the last frames hold what had come by the stop.
        bool late = false;
        // Samples of the frame that the fullest source held (its placed silence included).
        std::size_t filled = 0;
        // The largest magnitude of each source's samples in the frame, for the meter.
        std::array<float, kSourceCount> peaks{};
    };
    Take take_frame(std::span<float, kMixedFrameSamples> mixed, bool overdue, Clock::time_point now,
                    bool closing = false);

    // Counters of a source; none for an absent system source.
    std::optional<SourceCounters> counters(Source source);

    // Runs `f` with the source's SourceInput locked, a null pointer for an absent system
    // source; for tests and the bench, which include src/source_input.hpp.
    template <class F>
    auto with_input(Source source, F&& f) {
        Slot& slot = slots_[source_index(source)];
        std::lock_guard lock(slot.mutex);
        return f(slot.state ? slot.state->input_.get() : static_cast<SourceInput*>(nullptr));
    }

  private:
    // One source: its lock and its input chain, absent for a segment without system audio.
    struct Slot {
        std::mutex mutex;
        std::optional<SourceState> state;
    };

    FrameClock clock() const;
    // The clock for a block of `frames` that arrived at `now`, started by it when it waits for
    // one.
    FrameClock clock_for_block(std::size_t frames, Clock::time_point now);
    // Sets the clock; both buffers are emptied and every source is placed anew.
    void restart_clock(FrameClock started);
    // Runs `f(source, input)` for every present source in turn, each under its own lock.
    template <class F>
    void each_input(F&& f);

    std::array<Slot, kSourceCount> slots_;
    // Taken last and only to copy or move the clock: never held while another lock is taken.
    mutable std::mutex clock_mutex_;
    FrameClock clock_;
};

}  // namespace kelvarin::audio
