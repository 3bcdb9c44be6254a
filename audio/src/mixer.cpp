#include "kelvarin/audio/mixer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kelvarin/core/log.hpp"

namespace kelvarin::audio {
namespace {

constexpr std::size_t kScratchCapacity = 3840;
// Output room beyond the mono count when no chunk completes.
constexpr std::size_t kOutputSlack = 16;
constexpr float kPeakDecay = 0.85f;
constexpr const char* kMixerTarget = log::target::kAudio;
constexpr double kRate = 48000.0;
// Samples landing ahead of their instant by more than this (5 ms) in every arrival for a while
// are settled by the writer: they follow frames that were padded, or the first block came late.
constexpr std::int64_t kLandLateTolerance = 240;
// A source that has delivered nothing for longer than this (100 ms) is in a stall: the writer
// waits for its burst, even beyond the allowance, and others that are ahead wait for it before
// dropping anything.
constexpr auto kStallEvidence = std::chrono::milliseconds(100);
// A source that has delivered nothing for this long (1 s) has stopped: the others no longer
// wait for it, and it pads alone.
constexpr auto kStopped = std::chrono::seconds(1);
// How long a source must stay ahead on its own before its excess is settled: a stall's burst
// reaches the readers block by block, so the others' may still be on its way.
constexpr auto kAheadGrace = std::chrono::seconds(1);
// Arrivals that stay later than their landing point by more than this (50 ms) for three windows
// in a row mean a latency that grew or samples lost upstream. Below it lies the jitter of a
// sound server on a busy machine, which is neither.
constexpr std::int64_t kArriveLateTolerance = 2400;
constexpr int kArriveLateWindows = 3;
// An arrival after a stall that lands at least this much (5 ms) less late than the one before
// is more of the burst: the source is still catching up.
constexpr std::int64_t kBurstGain = 240;
constexpr auto kPlacementWindow = std::chrono::seconds(1);
constexpr std::int64_t kNoLag = INT64_MAX;

float finite_or_zero(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

std::chrono::nanoseconds since(Clock::time_point start, Clock::time_point now) {
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                       : std::chrono::nanoseconds(0);
}

}  // namespace

// --- SampleRing ---

SampleRing::SampleRing() {
    data_.resize(kInitialCapacity);
}

void SampleRing::grow(std::size_t needed) {
    if (needed <= data_.size()) return;
    std::size_t cap = std::max(needed, std::min(data_.size() * 2, kLimit));
    std::vector<float> next(cap);
    for (std::size_t i = 0; i < len_; ++i)
        next[i] = data_[(head_ + i) % data_.size()];
    data_ = std::move(next);
    head_ = 0;
}

void SampleRing::pop_front(std::size_t n) {
    n = std::min(n, len_);
    head_ = (head_ + n) % data_.size();
    len_ -= n;
}

void SampleRing::push(std::span<const float> samples) {
    pushed += samples.size();
    // Same result as appending everything and cutting the front back to the limit, without
    // ever holding more than the limit.
    if (samples.size() >= kLimit) {
        dropped += len_ + (samples.size() - kLimit);
        len_ = 0;
        head_ = 0;
        samples = samples.last(kLimit);
    } else if (len_ + samples.size() > kLimit) {
        const std::size_t over = len_ + samples.size() - kLimit;
        dropped += over;
        pop_front(over);
    }
    grow(len_ + samples.size());
    const std::size_t cap = data_.size();
    std::size_t tail = (head_ + len_) % cap;
    for (float s : samples) {
        data_[tail] = s;
        tail = tail + 1 == cap ? 0 : tail + 1;
    }
    len_ += samples.size();
}

void SampleRing::clear() {
    drop_front(len_);
}

void SampleRing::drop_front(std::size_t n) {
    n = std::min(n, len_);
    dropped += n;
    pop_front(n);
}

void SampleRing::take_frame(std::span<float, kFrameSamples> frame) {
    take(frame);
}

void SampleRing::take(std::span<float> out) {
    const std::size_t k = std::min(len_, out.size());
    const std::size_t cap = data_.size();
    for (std::size_t i = 0; i < k; ++i)
        out[i] = data_[(head_ + i) % cap];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), 0.0f);
    pop_front(k);
    padded += out.size() - k;
}

// --- SourceState ---

SourceState::SourceState(DriftCorrector d) : drift(std::move(d)), start(Clock::now()) {
    scratch.reserve(kScratchCapacity);
}

std::expected<SourceState, std::string> SourceState::create() {
    auto d = DriftCorrector::create();
    if (!d) return std::unexpected(d.error());
    return SourceState(std::move(*d));
}

std::expected<void, std::string> SourceState::reset_drift() {
    auto d = DriftCorrector::create();
    if (!d) return std::unexpected(d.error());
    drift = std::move(*d);
    start = Clock::now();
    delivering = false;
    // The new stream's first block places it again on the running frame clock.
    place.placed = false;
    // The reopened stream starts on a frame boundary; a partial frame of the old one would
    // shift its channels.
    carry.clear();
    carry_channels = 0;
    return {};
}

bool SourceState::in_stall(Clock::time_point now) const {
    if (!place.placed) return false;
    const auto quiet = now - place.last_arrival;
    if (quiet > kStallEvidence && quiet <= kStopped) return true;
    return place.catching_up && now - place.stall_began <= kStopped;
}

bool SourceState::take_placed_frame(std::span<float, kFrameSamples> frame) {
    const bool short_frame = held() < kFrameSamples;
    const auto silent =
        static_cast<std::size_t>(std::min<std::uint64_t>(place.lead, kFrameSamples));
    std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(silent), 0.0f);
    place.lead -= silent;
    buffer.padded += silent;
    buffer.take(std::span<float>(frame).subspan(silent));
    place.consumed += kFrameSamples;
    return short_frame;
}

std::int64_t SourceState::lag_at(Clock::time_point now) const {
    if (!place.origin) return 0;
    const auto since = now > *place.origin ? now - *place.origin : Clock::duration::zero();
    const auto clock =
        static_cast<std::int64_t>(std::chrono::duration<double>(since).count() * kRate);
    // Input still waiting in the corrector for a whole chunk arrived with its block.
    const auto landed = static_cast<std::int64_t>(place.consumed + held() + drift.pending.size());
    return clock - landed;
}

void SourceState::move_back(std::uint64_t n) {
    const std::uint64_t from_lead = std::min(n, place.lead);
    place.lead -= from_lead;
    buffer.drop_front(static_cast<std::size_t>(n - from_lead));
    clock_moved(static_cast<std::int64_t>(n));
}

void SourceState::clock_moved(std::int64_t delta) {
    auto moved = [&](std::int64_t& lag) {
        if (lag != kNoLag) lag += delta;
    };
    moved(place.window_min);
    moved(place.late_min);
    place.last_lag += delta;
    // Only what is still to be settled moves; nothing becomes owed by the move itself.
    if (place.ahead > 0) place.ahead = std::max<std::int64_t>(place.ahead - delta, 0);
    if (place.late > 0) place.late = std::max<std::int64_t>(place.late + delta, 0);
}

void SourceState::place_arrival(Clock::time_point now) {
    if (!place.origin) return;
    std::int64_t lag = lag_at(now);
    const auto previous = place.last_arrival;
    place.last_arrival = now;
    if (place.placed) {
        if (now - previous > kStallEvidence) {
            place.catching_up = lag > kArriveLateTolerance;
            place.stall_began = previous;
        } else if (place.catching_up) {
            place.catching_up = lag > kArriveLateTolerance && lag < place.last_lag - kBurstGain;
        }
    }
    if (!place.placed) {
        place.placed = true;
        place.window_start = now;
        place.window_min = place.late_min = kNoLag;
        place.late_windows = 0;
        if (lag > 0) {
            place.lead += static_cast<std::uint64_t>(lag);
        } else {
            move_back(static_cast<std::uint64_t>(-lag));
        }
        place.ahead = place.late = 0;
        place.ahead_since.reset();
        place.catching_up = false;
        lag = 0;
    } else if (lag < -kLandLateTolerance) {
        if (place.ahead <= kLandLateTolerance) {
            place.ahead = -lag;
            place.ahead_since = now;
        } else {
            place.ahead = std::min(place.ahead, -lag);
        }
    } else {
        place.ahead = 0;
        place.ahead_since.reset();
    }
    // A lateness still to be settled is at most what this arrival shows.
    if (place.late > 0) place.late = std::clamp<std::int64_t>(lag, 0, place.late);
    place.last_lag = lag;
    place.window_min = std::min(place.window_min, lag);
    if (now - place.window_start < kPlacementWindow) return;
    if (place.window_min > kArriveLateTolerance) {
        place.late_min = std::min(place.late_min, place.window_min);
        if (++place.late_windows >= kArriveLateWindows) {
            place.late = std::clamp<std::int64_t>(lag, 0, place.late_min);
            place.late_windows = 0;
            place.late_min = kNoLag;
        }
    } else {
        place.late_windows = 0;
        place.late_min = kNoLag;
    }
    place.window_min = kNoLag;
    place.window_start = now;
}

void reduce_to_mono(SourceState& st, std::span<const float> samples, std::size_t channels,
                    Reduction how, std::vector<float>& out) {
    if (channels <= 1) {
        for (float s : samples)
            out.push_back(finite_or_zero(s));
        st.carry.clear();
        return;
    }
    if (st.carry_channels != channels) st.carry.clear();
    st.carry_channels = channels;

    auto emit = [&](std::span<const float> frame) {
        if (how == Reduction::FirstChannel) {
            out.push_back(finite_or_zero(frame[0]));
        } else {
            float sum = 0.0f;
            for (float s : frame)
                sum += finite_or_zero(s);
            out.push_back(sum / static_cast<float>(channels));
        }
    };

    if (!st.carry.empty()) {
        const std::size_t need = channels - st.carry.size();
        if (samples.size() < need) {
            st.carry.insert(st.carry.end(), samples.begin(), samples.end());
            return;
        }
        st.carry.insert(st.carry.end(), samples.begin(),
                        samples.begin() + static_cast<std::ptrdiff_t>(need));
        emit(st.carry);
        st.carry.clear();
        samples = samples.subspan(need);
    }
    const std::size_t whole = samples.size() / channels * channels;
    for (std::size_t i = 0; i < whole; i += channels)
        emit(samples.subspan(i, channels));
    st.carry.insert(st.carry.end(), samples.begin() + static_cast<std::ptrdiff_t>(whole),
                    samples.end());
}

// --- CaptureSources ---

CaptureSources::CaptureSources(SourceState mic, std::optional<SourceState> system)
    : mic_(std::move(mic)), system_(std::move(system)) {}

std::shared_ptr<CaptureSources> CaptureSources::make(SourceState mic,
                                                     std::optional<SourceState> system) {
    return std::make_shared<CaptureSources>(std::move(mic), std::move(system));
}

namespace {

void push_source(SourceState& st, std::span<const float> samples, std::size_t channels,
                 Reduction how, const char* label, Clock::time_point now) {
    st.scratch.clear();
    reduce_to_mono(st, samples, channels, how, st.scratch);
    if (!st.delivering && !st.scratch.empty()) {
        // The clock starts with the first block; the block itself was captured before it
        // and stays out of the measured rate.
        st.delivering = true;
        st.start = now;
        st.drift.origin_in = st.drift.total_in + st.scratch.size();
    }
    const auto elapsed = st.delivering ? since(st.start, now) : std::chrono::nanoseconds(0);
    // Room for every chunk this push can complete at the largest ratio, so that the output
    // is the push's only allocation.
    const std::size_t chunks = (st.drift.pending.size() + st.scratch.size()) / kResampleChunk;
    std::vector<float> out;
    out.reserve(
        std::max(st.scratch.size() + kOutputSlack, chunks * st.drift.resampler.max_output()));
    if (auto r = st.drift.process(st.scratch, elapsed, out); !r)
        log::warn(kMixerTarget, "{}: převzorkování selhalo: {}", label, r.error());
    st.buffer.push(out);
    if (!st.scratch.empty()) st.place_arrival(now);
}

}  // namespace

void CaptureSources::push_mic(std::span<const float> samples, std::size_t channels) {
    push_mic_at(samples, channels, Clock::now());
}

void CaptureSources::push_system(std::span<const float> samples, std::size_t channels) {
    push_system_at(samples, channels, Clock::now());
}

void CaptureSources::push_mic_at(std::span<const float> samples, std::size_t channels,
                                 Clock::time_point now) {
    std::lock_guard lock(mic_mutex_);
    push_source(mic_, samples, channels, Reduction::FirstChannel, "mikrofon", now);
}

void CaptureSources::push_system_at(std::span<const float> samples, std::size_t channels,
                                    Clock::time_point now) {
    std::lock_guard lock(system_mutex_);
    if (!system_) return;
    push_source(*system_, samples, channels, Reduction::Mean, "zvuk systému", now);
}

std::expected<void, std::string> CaptureSources::reset_mic_drift() {
    std::lock_guard lock(mic_mutex_);
    return mic_.reset_drift();
}

std::expected<void, std::string> CaptureSources::reset_system_drift() {
    std::lock_guard lock(system_mutex_);
    if (!system_) return {};
    return system_->reset_drift();
}

void CaptureSources::take_mic_frame(std::span<float, kFrameSamples> frame) {
    std::lock_guard lock(mic_mutex_);
    mic_.buffer.take_frame(frame);
}

bool CaptureSources::take_system_frame(std::span<float, kFrameSamples> frame) {
    std::lock_guard lock(system_mutex_);
    if (!system_) return false;
    system_->buffer.take_frame(frame);
    return true;
}

void CaptureSources::drop_buffered() {
    {
        std::lock_guard lock(mic_mutex_);
        mic_.buffer.clear();
    }
    std::lock_guard lock(system_mutex_);
    if (system_) system_->buffer.clear();
}

void CaptureSources::start_clock(Clock::time_point origin) {
    auto restart = [&](SourceState& st) {
        st.buffer.clear();
        st.place = Placement{};
        st.place.origin = origin;
    };
    {
        std::lock_guard lock(mic_mutex_);
        restart(mic_);
    }
    std::lock_guard lock(system_mutex_);
    if (system_) restart(*system_);
}

std::optional<Clock::time_point> CaptureSources::clock_origin() {
    std::lock_guard lock(mic_mutex_);
    return mic_.place.origin;
}

CaptureSources::Held CaptureSources::held_for_close() {
    Held h;
    {
        std::lock_guard lock(mic_mutex_);
        h.delivered = mic_.place.placed;
        h.samples = mic_.held() > 0;
    }
    std::lock_guard lock(system_mutex_);
    if (system_) {
        h.delivered = h.delivered || system_->place.placed;
        h.samples = h.samples || system_->held() > 0;
    }
    return h;
}

Clock::duration CaptureSources::align(Clock::time_point now) {
    // What each source showed, read under its own lock; the decision is made on all of them.
    struct Seen {
        bool counts = false;  // placed and still delivering
        bool stalled = false;
        bool ahead_long = false;  // ahead for longer than the grace
        std::int64_t ahead = 0, late = 0, last_lag = 0;
        int late_windows = 0;
    };
    auto see = [&](const SourceState& st) {
        Seen v;
        if (!st.place.origin || !st.place.placed) return v;
        v.last_lag = st.place.last_lag;
        v.counts = now - st.place.last_arrival <= kStopped;
        v.stalled = st.in_stall(now);
        v.ahead = st.place.ahead;
        v.ahead_long = v.ahead > kLandLateTolerance && st.place.ahead_since &&
                       now - *st.place.ahead_since >= kAheadGrace;
        v.late = st.place.late;
        v.late_windows = st.place.late_windows;
        return v;
    };
    std::array<Seen, 2> seen{};
    {
        std::lock_guard lock(mic_mutex_);
        seen[0] = see(mic_);
    }
    {
        std::lock_guard lock(system_mutex_);
        if (system_) seen[1] = see(*system_);
    }
    auto with_source = [&](std::size_t i, auto&& f) {
        if (i == 0) {
            std::lock_guard lock(mic_mutex_);
            f(mic_);
        } else {
            std::lock_guard lock(system_mutex_);
            if (system_) f(*system_);
        }
    };
    // Ahead sources prove the clock behind them. When every source is ahead (a stall all of
    // them sat out, or a clock that started late) the clock moves at once. Otherwise the rest
    // are in a stall (their burst may yet come: wait), late while delivering (they lost samples
    // upstream: once that has held for the grace the clock follows the ahead ones and the late
    // ones' own lateness settles the rest), or on time (then the ahead ones hold samples of
    // their own too many and drop them, again after the grace).
    bool any = false, all_ahead = true, ahead_long = false;
    bool others_stalled = false, others_on_time = false;
    bool all_late = true, others_late = false;
    std::int64_t ahead = INT64_MAX, late = INT64_MAX;
    for (const auto& v : seen) {
        if (!v.counts) continue;
        any = true;
        if (v.ahead > kLandLateTolerance) {
            ahead = std::min(ahead, v.ahead);
            ahead_long = ahead_long || v.ahead_long;
        } else {
            all_ahead = false;
            if (v.stalled) {
                others_stalled = true;
            } else if (v.last_lag <= kArriveLateTolerance) {
                others_on_time = true;
            }
        }
        if (v.late > 0) {
            late = std::min(late, v.late);
        } else {
            all_late = false;
            if (v.late_windows > 0) others_late = true;
        }
    }
    if (!any) return Clock::duration::zero();
    const bool ahead_found = ahead != INT64_MAX;

    // A shared cause moves the frame clock for every source: nothing is dropped or padded.
    std::int64_t shift = 0;
    if (ahead_found && (all_ahead || (ahead_long && !others_stalled && !others_on_time))) {
        shift = ahead;
    } else if (all_late) {
        shift = -late;
    }
    const auto moved = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(shift) / kRate));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const bool counts = seen[i].counts;
        with_source(i, [&](SourceState& st) {
            if (!st.place.origin) return;
            if (shift != 0) {
                *st.place.origin -= moved;
                st.clock_moved(shift);
            }
            if (!counts) return;
            // What is left is this source's own: it drops what it holds ahead of the others
            // once none of them is in the middle of a stall (whose burst may yet come), and
            // pads what it owes once none of them is on the way to being late as well.
            if (st.place.ahead > kLandLateTolerance && seen[i].ahead_long && others_on_time &&
                !others_stalled) {
                log::debug(kMixerTarget, "zdroj předběhl ostatní o {} vzorků, zahazuji je",
                           st.place.ahead);
                st.move_back(static_cast<std::uint64_t>(st.place.ahead));
            }
            if (st.place.late > 0 && !others_late) {
                log::debug(kMixerTarget, "zdroj trvale zaostává o {} vzorků, doplňuji ticho",
                           st.place.late);
                const auto n = st.place.late;
                st.place.lead += static_cast<std::uint64_t>(n);
                st.clock_moved(-n);
            }
            if (st.place.ahead <= kLandLateTolerance) {
                st.place.ahead_since.reset();
            } else if (!st.place.ahead_since) {
                st.place.ahead_since = now;
            }
        });
    }
    return moved;
}

CaptureSources::Take CaptureSources::take_frames(std::span<float, kFrameSamples> mic,
                                                 std::span<float, kFrameSamples> sys, bool overdue,
                                                 Clock::time_point now, bool closing) {
    // Only the writer takes, so a source that holds a frame when asked still holds it when
    // taken; the two locks are never held together.
    bool mic_short = false, sys_short = false, stalled = false;
    {
        std::lock_guard lock(mic_mutex_);
        mic_short = mic_.held() < kFrameSamples;
        stalled = !closing && mic_short && mic_.in_stall(now);
    }
    {
        std::lock_guard lock(system_mutex_);
        sys_short = system_ && system_->held() < kFrameSamples;
        stalled = stalled || (!closing && sys_short && system_->in_stall(now));
    }
    // A short source in a stall is waited for even beyond the allowance: its burst brings the
    // samples of these very frames, and every source keeps what it holds until then. Padding
    // now would put a pause into every channel, or a hole into one and its speech after it.
    if (stalled) return {};
    if (!overdue && (mic_short || sys_short)) return {};
    // A source that is short while it delivers lost samples upstream (or has stopped) and pads
    // alone.
    Take t{.taken = true, .late = false};
    auto take = [&](SourceState& st, std::span<float, kFrameSamples> frame) {
        if (st.take_placed_frame(frame) && st.place.placed && !closing) t.late = true;
    };
    {
        std::lock_guard lock(mic_mutex_);
        take(mic_, mic);
    }
    std::lock_guard lock(system_mutex_);
    if (system_) take(*system_, sys);
    return t;
}

std::size_t CaptureSources::mic_buffered() {
    std::lock_guard lock(mic_mutex_);
    return mic_.buffer.size();
}

std::optional<std::size_t> CaptureSources::system_buffered() {
    std::lock_guard lock(system_mutex_);
    if (!system_) return std::nullopt;
    return system_->buffer.size();
}

void CaptureSources::drop_mic(std::size_t n) {
    std::lock_guard lock(mic_mutex_);
    mic_.buffer.drop_front(n);
}

void CaptureSources::drop_system(std::size_t n) {
    std::lock_guard lock(system_mutex_);
    if (system_) system_->buffer.drop_front(n);
}

SourceCounters CaptureSources::mic_counters() {
    std::lock_guard lock(mic_mutex_);
    return {mic_.buffer.pushed, mic_.buffer.padded, mic_.buffer.dropped, mic_.drift.ratio};
}

std::optional<SourceCounters> CaptureSources::system_counters() {
    std::lock_guard lock(system_mutex_);
    if (!system_) return std::nullopt;
    const auto& s = *system_;
    return SourceCounters{s.buffer.pushed, s.buffer.padded, s.buffer.dropped, s.drift.ratio};
}

std::pair<float, float> CaptureSources::update_peaks(float mic_frame_peak,
                                                     float system_frame_peak) {
    std::lock_guard lock(peaks_mutex_);
    auto step = [](float prev, float frame) {
        const float decayed = prev * kPeakDecay;
        const float m = std::max(decayed, frame);
        return std::isnan(m) ? decayed : m;
    };
    peaks_.first = step(peaks_.first, mic_frame_peak);
    peaks_.second = step(peaks_.second, system_frame_peak);
    return peaks_;
}

std::optional<LevelReading> CaptureSources::levels() const {
    std::lock_guard lock(levels_mutex_);
    return levels_;
}

void CaptureSources::set_levels(std::optional<LevelReading> reading) {
    std::lock_guard lock(levels_mutex_);
    levels_ = reading;
}

}  // namespace kelvarin::audio
