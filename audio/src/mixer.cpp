#include "kelvarin/audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "alignment.hpp"
#include "source_input.hpp"

namespace kelvarin::audio {
namespace {

constexpr float kPeakDecay = 0.85f;

}  // namespace

// --- SourceState ---

SourceState::SourceState(std::unique_ptr<SourceInput> input) : input_(std::move(input)) {}
SourceState::SourceState(SourceState&&) noexcept = default;
SourceState& SourceState::operator=(SourceState&&) noexcept = default;
SourceState::~SourceState() = default;

std::expected<SourceState, std::string> SourceState::create() {
    auto in = SourceInput::create();
    if (!in) return std::unexpected(in.error());
    return SourceState(std::make_unique<SourceInput>(std::move(*in)));
}

// --- CaptureSources ---

CaptureSources::CaptureSources(SourceState mic, std::optional<SourceState> system)
    : mic_(std::move(mic)), system_(std::move(system)) {}

std::shared_ptr<CaptureSources> CaptureSources::make(SourceState mic,
                                                     std::optional<SourceState> system) {
    return std::make_shared<CaptureSources>(std::move(mic), std::move(system));
}

FrameClock CaptureSources::clock() const {
    std::lock_guard lock(clock_mutex_);
    return clock_;
}

FrameClock CaptureSources::clock_for_block(std::size_t frames, Clock::time_point now) {
    std::lock_guard lock(clock_mutex_);
    if (!clock_.origin && clock_.at_first_block && frames > 0) {
        // A microsecond more than the block lasts, so that rounding cannot make it lead its
        // own origin and lose a sample.
        const auto lasts = std::chrono::nanoseconds(
            static_cast<std::int64_t>(std::ceil(static_cast<double>(frames) * 1e9 / kClockRate)));
        clock_.origin = now - lasts - std::chrono::microseconds(1);
        clock_.at_first_block = false;
    }
    return clock_;
}

void CaptureSources::push_mic(std::span<const float> samples, std::size_t channels) {
    push_mic_at(samples, channels, Clock::now());
}

void CaptureSources::push_system(std::span<const float> samples, std::size_t channels) {
    push_system_at(samples, channels, Clock::now());
}

void CaptureSources::push_mic_at(std::span<const float> samples, std::size_t channels,
                                 Clock::time_point now) {
    std::lock_guard lock(mic_mutex_);
    mic_.input_->push(samples, channels, Reduction::FirstChannel, "mikrofon", now,
                      clock_for_block(samples.size() / std::max<std::size_t>(channels, 1), now));
}

void CaptureSources::push_system_at(std::span<const float> samples, std::size_t channels,
                                    Clock::time_point now) {
    std::lock_guard lock(system_mutex_);
    if (!system_) return;
    system_->input_->push(
        samples, channels, Reduction::Mean, "zvuk systému", now,
        clock_for_block(samples.size() / std::max<std::size_t>(channels, 1), now));
}

std::expected<void, std::string> CaptureSources::reset_mic_drift() {
    std::lock_guard lock(mic_mutex_);
    return mic_.input_->reset_drift();
}

std::expected<void, std::string> CaptureSources::reset_system_drift() {
    std::lock_guard lock(system_mutex_);
    if (!system_) return {};
    return system_->input_->reset_drift();
}

void CaptureSources::take_mic_frame(std::span<float, kFrameSamples> frame) {
    std::lock_guard lock(mic_mutex_);
    mic_.input_->buffer.take_frame(frame);
}

bool CaptureSources::take_system_frame(std::span<float, kFrameSamples> frame) {
    std::lock_guard lock(system_mutex_);
    if (!system_) return false;
    system_->input_->buffer.take_frame(frame);
    return true;
}

void CaptureSources::start_clock(Clock::time_point origin) {
    restart_clock(FrameClock{.origin = origin, .moves = 0});
}

void CaptureSources::start_clock_at_first_block() {
    restart_clock(FrameClock{.origin = std::nullopt, .moves = 0, .at_first_block = true});
}

bool CaptureSources::clock_waits_for_block() const {
    const FrameClock c = clock();
    return !c.origin && c.at_first_block;
}

void CaptureSources::flush_inputs() {
    {
        std::lock_guard lock(mic_mutex_);
        mic_.input_->flush("mikrofon");
    }
    std::lock_guard lock(system_mutex_);
    if (system_) system_->input_->flush("zvuk systému");
}

void CaptureSources::restart_clock(FrameClock started) {
    {
        std::lock_guard lock(clock_mutex_);
        clock_ = started;
    }
    auto restart = [&](SourceInput& st) {
        st.buffer.clear();
        st.place = Placement{};
    };
    {
        std::lock_guard lock(mic_mutex_);
        restart(*mic_.input_);
    }
    std::lock_guard lock(system_mutex_);
    if (system_) restart(*system_->input_);
}

std::optional<Clock::time_point> CaptureSources::clock_origin() {
    return clock().origin;
}

CaptureSources::Held CaptureSources::held_for_close() {
    Held h;
    {
        std::lock_guard lock(mic_mutex_);
        h.delivered = mic_.input_->place.placed;
        h.samples = mic_.input_->held() > 0;
    }
    std::lock_guard lock(system_mutex_);
    if (system_) {
        h.delivered = h.delivered || system_->input_->place.placed;
        h.samples = h.samples || system_->input_->held() > 0;
    }
    return h;
}

Clock::duration CaptureSources::align(Clock::time_point now) {
    if (!clock().origin) return Clock::duration::zero();
    // What each source showed, read under its own lock; the decision is made on all of them.
    SourceViews seen{};
    {
        std::lock_guard lock(mic_mutex_);
        seen[0] = mic_.input_->view(now);
    }
    {
        std::lock_guard lock(system_mutex_);
        if (system_) seen[1] = system_->input_->view(now);
    }
    const Alignment a = decide_alignment(seen);
    if (!seen[0].counts && !seen[1].counts) return Clock::duration::zero();
    const auto moved = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(a.shift) / kClockRate));
    FrameClock clock;
    {
        std::lock_guard lock(clock_mutex_);
        if (a.shift != 0 && clock_.origin) {
            *clock_.origin -= moved;
            clock_.moves += a.shift;
        }
        clock = clock_;
    }
    // Safe with the locks released since the views were read: only this thread moves the clock
    // or settles a placement, and each source is settled on its state as it is now.
    {
        std::lock_guard lock(mic_mutex_);
        mic_.input_->settle(a, 0, seen[0].counts, now, clock);
    }
    std::lock_guard lock(system_mutex_);
    if (system_) system_->input_->settle(a, 1, seen[1].counts, now, clock);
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
        mic_short = mic_.input_->held() < kFrameSamples;
        stalled = !closing && mic_short && mic_.input_->place.in_stall(now);
    }
    {
        std::lock_guard lock(system_mutex_);
        sys_short = system_ && system_->input_->held() < kFrameSamples;
        stalled = stalled || (!closing && sys_short && system_->input_->place.in_stall(now));
    }
    // A short source in a stall is waited for even beyond the allowance: its burst brings the
    // samples of these very frames, and every source keeps what it holds until then. Padding
    // now would put a pause into every channel, or a hole into one and its speech after it.
    if (stalled) return {};
    if (!overdue && (mic_short || sys_short)) return {};
    // A source that is short while it delivers lost samples upstream (or has stopped) and pads
    // alone.
    Take t{.taken = true, .late = false};
    auto take = [&](SourceInput& st, std::span<float, kFrameSamples> frame) {
        t.filled = std::max(
            t.filled, static_cast<std::size_t>(std::min<std::uint64_t>(st.held(), kFrameSamples)));
        if (st.take_placed_frame(frame) && st.place.placed && !closing) t.late = true;
    };
    {
        std::lock_guard lock(mic_mutex_);
        take(*mic_.input_, mic);
    }
    std::lock_guard lock(system_mutex_);
    if (system_) take(*system_->input_, sys);
    return t;
}

SourceCounters CaptureSources::mic_counters() {
    std::lock_guard lock(mic_mutex_);
    const auto& s = *mic_.input_;
    return {s.buffer.pushed, s.buffer.padded, s.buffer.dropped, s.written, s.drift.ratio};
}

std::optional<SourceCounters> CaptureSources::system_counters() {
    std::lock_guard lock(system_mutex_);
    if (!system_) return std::nullopt;
    const auto& s = *system_->input_;
    return SourceCounters{s.buffer.pushed, s.buffer.padded, s.buffer.dropped, s.written,
                          s.drift.ratio};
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
