#include "kelvarin/audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include "alignment.hpp"
#include "source_input.hpp"

namespace kelvarin::audio {
namespace {

// How each source's blocks become mono, and its name in the log.
struct SourceKind {
    Reduction how;
    const char* label;
};
constexpr std::array<SourceKind, kSourceCount> kKinds{{
    {Reduction::FirstChannel, "mikrofon"},
    {Reduction::Mean, "zvuk systému"},
}};

// Puts one source's frame into its channel of the mixed frame; returns its largest magnitude.
float interleave(std::span<const float, kFrameSamples> frame, std::size_t channel,
                 std::span<float, kMixedFrameSamples> mixed) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        mixed[kSourceCount * i + channel] = frame[i];
        // std::max keeps the first argument when a comparison with NaN fails.
        peak = std::max(peak, std::abs(frame[i]));
    }
    return peak;
}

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

CaptureSources::CaptureSources(SourceState mic, std::optional<SourceState> system) {
    slots_[source_index(Source::Mic)].state.emplace(std::move(mic));
    slots_[source_index(Source::System)].state = std::move(system);
}

std::shared_ptr<CaptureSources> CaptureSources::make(SourceState mic,
                                                     std::optional<SourceState> system) {
    return std::make_shared<CaptureSources>(std::move(mic), std::move(system));
}

template <class F>
void CaptureSources::each_input(F&& f) {
    for (const Source source : kSources) {
        Slot& slot = slots_[source_index(source)];
        std::lock_guard lock(slot.mutex);
        if (slot.state) f(source, *slot.state->input_);
    }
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

void CaptureSources::push(Source source, std::span<const float> samples, std::size_t channels) {
    push_at(source, samples, channels, Clock::now());
}

void CaptureSources::push_at(Source source, std::span<const float> samples, std::size_t channels,
                             Clock::time_point now) {
    Slot& slot = slots_[source_index(source)];
    std::lock_guard lock(slot.mutex);
    if (!slot.state) return;
    const SourceKind& kind = kKinds[source_index(source)];
    slot.state->input_->push(
        samples, channels, kind.how, kind.label, now,
        clock_for_block(samples.size() / std::max<std::size_t>(channels, 1), now));
}

std::expected<void, std::string> CaptureSources::reset_drift(Source source) {
    Slot& slot = slots_[source_index(source)];
    std::lock_guard lock(slot.mutex);
    if (!slot.state) return {};
    return slot.state->input_->reset_drift();
}

bool CaptureSources::drain_frame(Source source, std::span<float, kFrameSamples> frame) {
    Slot& slot = slots_[source_index(source)];
    std::lock_guard lock(slot.mutex);
    if (!slot.state) return false;
    slot.state->input_->buffer.take_frame(frame);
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
    each_input(
        [](Source source, SourceInput& in) { in.flush(kKinds[source_index(source)].label); });
}

void CaptureSources::restart_clock(FrameClock started) {
    {
        std::lock_guard lock(clock_mutex_);
        clock_ = started;
    }
    each_input([](Source, SourceInput& in) {
        in.buffer.clear();
        in.place = Placement{};
    });
}

std::optional<Clock::time_point> CaptureSources::clock_origin() const {
    return clock().origin;
}

CaptureSources::Held CaptureSources::held_for_close() {
    Held h;
    each_input([&](Source, SourceInput& in) {
        h.delivered = h.delivered || in.place.placed;
        h.samples = h.samples || in.held() > 0;
    });
    return h;
}

std::optional<Clock::time_point> CaptureSources::align(Clock::time_point now) {
    const auto origin = clock().origin;
    if (!origin) return std::nullopt;
    // What each source showed, read under its own lock; the decision is made on all of them.
    SourceViews seen{};
    each_input([&](Source source, SourceInput& in) { seen[source_index(source)] = in.view(now); });
    const Alignment a = decide_alignment(seen);
    if (std::none_of(seen.begin(), seen.end(), [](const SourceView& v) { return v.counts; }))
        return origin;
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
    each_input([&](Source source, SourceInput& in) {
        const std::size_t i = source_index(source);
        in.settle(a, i, seen[i].counts, now, clock);
    });
    return clock.origin;
}

CaptureSources::Take CaptureSources::take_frame(std::span<float, kMixedFrameSamples> mixed,
                                                bool overdue, Clock::time_point now, bool closing) {
    // Only the writer takes, so a source that holds a frame when asked still holds it when
    // taken; no two source locks are ever held together.
    bool short_any = false, stalled = false;
    each_input([&](Source, SourceInput& in) {
        const bool short_frame = in.held() < kFrameSamples;
        short_any = short_any || short_frame;
        stalled = stalled || (!closing && short_frame && in.place.in_stall(now));
    });
    // A short source in a stall is waited for even beyond the allowance: its burst brings the
    // samples of these very frames, and every source keeps what it holds until then. Padding
    // now would put a pause into every channel, or a hole into one and its speech after it.
    if (stalled) return {};
    if (!overdue && short_any) return {};
    // A source that is short while it delivers lost samples upstream (or has stopped) and pads
    // alone. Each frame is mixed in with the source's lock released.
    Take t{.taken = true, .late = false};
    std::array<float, kFrameSamples> frame;
    for (const Source source : kSources) {
        frame.fill(0.0f);
        Slot& slot = slots_[source_index(source)];
        {
            std::lock_guard lock(slot.mutex);
            if (slot.state) {
                SourceInput& in = *slot.state->input_;
                t.filled = std::max(t.filled, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  in.held(), kFrameSamples)));
                if (in.take_placed_frame(frame) && in.place.placed && !closing) t.late = true;
            }
        }
        t.peaks[source_index(source)] = interleave(frame, source_index(source), mixed);
    }
    return t;
}

std::optional<SourceCounters> CaptureSources::counters(Source source) {
    Slot& slot = slots_[source_index(source)];
    std::lock_guard lock(slot.mutex);
    if (!slot.state) return std::nullopt;
    const auto& s = *slot.state->input_;
    return SourceCounters{s.buffer.pushed, s.buffer.padded, s.buffer.dropped, s.written,
                          s.drift.ratio};
}

}  // namespace kelvarin::audio
