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

#include "kelvarin/audio/drift.hpp"

namespace kelvarin::audio {

using Clock = std::chrono::steady_clock;

// Samples per channel in one 20 ms frame at 48 kHz.
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::chrono::nanoseconds kFrameDuration = std::chrono::milliseconds(20);

// How far the writer may run behind the frame clock waiting for a late block: a frame is
// taken as soon as both sources hold it and padded only once its samples are older than
// this. Readers on a busy machine are held up for up to about 100 ms at a time.
inline constexpr std::chrono::nanoseconds kJitterAllowance = std::chrono::milliseconds(200);

// Where a source's samples land in the segment. Each block is taken to end at the instant it
// arrived; the source is placed so that the earliest arrivals land at their own instant of
// the writer's frame clock. What the arrivals show beyond that is settled by the writer
// (CaptureSources::align), for all sources at once where the cause is shared:
// - samples landing ahead of their instant in every arrival for a while (the source's frames
//   were padded while it had stopped, or its first block came late): when every source is
//   ahead, the frame clock moves earlier and nothing is lost; a source ahead on its own while
//   the others deliver on time drops the excess;
// - arrivals that stay later than they land for three windows in a row (a latency that grew,
//   or samples lost upstream): when every source is late, the frame clock moves later and
//   nothing is padded; a source late on its own gets that much silence, so that the channels
//   stay in step.
struct Placement {
    // The writer's frame clock origin; unset until the writer starts.
    std::optional<Clock::time_point> origin;
    // Whether the first block since the origin (or since a drift reset) placed the source.
    bool placed = false;
    // Segment positions (samples) the writer has advanced this source by: taken or padded.
    std::uint64_t consumed = 0;
    // Silence still to be written before the buffer's first sample.
    std::uint64_t lead = 0;
    // Lowest lag (samples the clock is ahead of the landing point) seen in the current window
    // of arrivals; how many windows in a row were late, and their lowest lag.
    Clock::time_point window_start{};
    std::int64_t window_min = INT64_MAX;
    int late_windows = 0;
    std::int64_t late_min = INT64_MAX;
    // How far ahead of their instants the arrivals of the current run landed, the least of
    // them: every arrival of the run was ahead by at least this much. One arrival that lands
    // on time ends the run, since a block that merely came quicker than the first one proves
    // no surplus.
    std::int64_t ahead = 0;
    // Since when it has been ahead by more than the tolerance.
    std::optional<Clock::time_point> ahead_since;
    // Lateness that three windows confirmed, not yet settled by the writer.
    std::int64_t late = 0;
    // The last arrival: when, and how late it landed.
    Clock::time_point last_arrival{};
    std::int64_t last_lag = 0;
    // A stall's burst reaches the reader block by block: from the first arrival after a
    // stall for as long as each arrival lands markedly less late than the one before, the
    // source is still catching up, and the quiet it is catching up on began at `stall_began`.
    bool catching_up = false;
    Clock::time_point stall_began{};
};

// Bounded buffer of one source. Overflow drops the oldest samples, a short buffer pads frames
// with silence; both are counted.
class SampleRing {
  public:
    static constexpr std::size_t kInitialCapacity = 7680;  // 160 ms
    static constexpr std::size_t kLimit = 96000;           // 2 s

    SampleRing();

    void push(std::span<const float> samples);
    // Drops everything buffered (counted in `dropped`).
    void clear();
    // Drops the `n` oldest samples (counted in `dropped`).
    void drop_front(std::size_t n);
    // Fills `frame` (960 samples) from the front, padding with zeros.
    void take_frame(std::span<float, kFrameSamples> frame);
    // The same for any length.
    void take(std::span<float> out);

    std::size_t size() const { return len_; }
    std::size_t limit() const { return kLimit; }

    std::uint64_t dropped = 0;
    std::uint64_t padded = 0;
    std::uint64_t pushed = 0;

  private:
    void grow(std::size_t needed);
    void pop_front(std::size_t n);

    std::vector<float> data_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

// Everything of one source; always used under that source's mutex.
struct SourceState {
    static std::expected<SourceState, std::string> create();

    // Replaces the drift corrector by a fresh one; the rate measurement starts again at the
    // next delivered sample. Buffer, scratch and counters stay. Used when the capture layer
    // reopens a stream.
    std::expected<void, std::string> reset_drift();

    DriftCorrector drift;
    SampleRing buffer;
    // Reused by every push for the mono reduction.
    std::vector<float> scratch;
    // Origin of the rate measurement: the arrival of the first samples after creation or a
    // drift reset. Until then (`delivering` false) the capture tool is still starting, and
    // that latency must not read as a slow clock.
    Clock::time_point start;
    bool delivering = false;
    // Samples of a channel frame that the last block ended in the middle of.
    std::vector<float> carry;
    std::size_t carry_channels = 0;
    Placement place;

    // Samples ready for the next frame: silence still to insert plus the buffer.
    std::uint64_t held() const { return place.lead + buffer.size(); }
    // The next frame of this source: inserted silence first, then the buffer, padded with
    // zeros when short. Returns whether it was short.
    bool take_placed_frame(std::span<float, kFrameSamples> frame);
    // Whether the source has delivered before but nothing for a while, or is still catching up
    // on such a quiet with its burst (and not so long that it counts as stopped).
    bool in_stall(Clock::time_point now) const;
    // Records where an arrival at `now` landed (see Placement).
    void place_arrival(Clock::time_point now);
    // Samples the frame clock is ahead of the landing point at `now` (positive: the source
    // owes samples).
    std::int64_t lag_at(Clock::time_point now) const;
    // Moves the landing point back by `n` samples: silence not yet written goes first.
    void move_back(std::uint64_t n);
    // The frame clock moved by `delta` samples (positive: later in the source's samples, as
    // when its origin moved earlier): every recorded lag moves with it.
    void clock_moved(std::int64_t delta);

  private:
    explicit SourceState(DriftCorrector d);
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
    double ratio = 1.0;
};

// Shared (std::shared_ptr) by the capture back end, the reader threads, the writer thread and
// the segment recorder. No code path holds two of its locks at once.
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

    // Drift reset of one source (see SourceState::reset_drift); an error text leaves the old
    // corrector in place. Resetting an absent system source succeeds and does nothing.
    std::expected<void, std::string> reset_mic_drift();
    std::expected<void, std::string> reset_system_drift();

    // Writer side: one frame from each source; without a system source the frame stays as it
    // is and nothing is counted. Returns whether a system source exists.
    void take_mic_frame(std::span<float, kFrameSamples> frame);
    bool take_system_frame(std::span<float, kFrameSamples> frame);

    // Empties both buffers (counted as dropped): what the streams captured before the
    // segment's frame clock started lies before the segment's first frame.
    void drop_buffered();
    // Starts the writer's frame clock at `origin`: both buffers are emptied (as above) and
    // every source is placed anew by its next block.
    void start_clock(Clock::time_point origin);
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
    // Settles what the arrivals showed since the last call (see Placement). Returns how far
    // the frame clock's origin moved earlier (negative: later); the writer moves its own.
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
    };
    Take take_frames(std::span<float, kFrameSamples> mic, std::span<float, kFrameSamples> sys,
                     bool overdue, Clock::time_point now, bool closing = false);
    // Samples waiting in each buffer; the system's is nullopt without a system source.
    std::size_t mic_buffered();
    std::optional<std::size_t> system_buffered();
    // Drops the oldest `n` samples of one buffer (counted as dropped).
    void drop_mic(std::size_t n);
    void drop_system(std::size_t n);

    SourceCounters mic_counters();
    std::optional<SourceCounters> system_counters();

    // Decays the stored peaks by one frame and raises them to the new frame peaks; returns
    // the result (microphone, system).
    std::pair<float, float> update_peaks(float mic_frame_peak, float system_frame_peak);

    std::optional<LevelReading> levels() const;
    void set_levels(std::optional<LevelReading> reading);

    // Runs `f` with the source locked; for callers that need more than the operations above.
    template <class F>
    auto with_mic(F&& f) {
        std::lock_guard lock(mic_mutex_);
        return f(mic_);
    }
    // `f` receives a SourceState* that is null without a system source.
    template <class F>
    auto with_system(F&& f) {
        std::lock_guard lock(system_mutex_);
        return f(system_ ? &*system_ : static_cast<SourceState*>(nullptr));
    }

  private:
    std::mutex mic_mutex_;
    SourceState mic_;
    std::mutex system_mutex_;
    std::optional<SourceState> system_;
    mutable std::mutex levels_mutex_;
    std::optional<LevelReading> levels_;
    std::mutex peaks_mutex_;
    std::pair<float, float> peaks_{0.0f, 0.0f};
};

// Mono reduction with whole channel frames: the tail of a block that ends mid-frame waits in
// the source's carry for the next block. The microphone takes channel 0, the system audio the
// mean of each frame. Non-finite samples count as 0. Appends to `out`.
enum class Reduction { FirstChannel, Mean };
void reduce_to_mono(SourceState& state, std::span<const float> samples, std::size_t channels,
                    Reduction how, std::vector<float>& out);

}  // namespace kelvarin::audio
