#include "source_input.hpp"

#include <algorithm>

#include "kelvarin/core/log.hpp"

namespace kelvarin::audio {
namespace {

constexpr std::size_t kScratchCapacity = 3840;
// Output room beyond the mono count when no chunk completes.
constexpr std::size_t kOutputSlack = 16;

std::chrono::nanoseconds since(Clock::time_point start, Clock::time_point now) {
    return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start)
                       : std::chrono::nanoseconds(0);
}

}  // namespace

SourceInput::SourceInput(DriftCorrector d) : drift(std::move(d)), start(Clock::now()) {
    scratch.reserve(kScratchCapacity);
}

std::expected<SourceInput, std::string> SourceInput::create() {
    auto d = DriftCorrector::create();
    if (!d) return std::unexpected(d.error());
    return SourceInput(std::move(*d));
}

std::expected<void, std::string> SourceInput::reset_drift() {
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
    return {};
}

void SourceInput::push(std::span<const float> samples, std::size_t channels, Reduction how,
                       const char* label, Clock::time_point now, const FrameClock& clock) {
    scratch.clear();
    reduce_to_mono(carry, samples, channels, how, scratch);
    if (!delivering && !scratch.empty()) {
        // The clock starts with the first block; the block itself was captured before it
        // and stays out of the measured rate.
        delivering = true;
        start = now;
        drift.origin_in = drift.total_in + scratch.size();
    }
    const auto elapsed = delivering ? since(start, now) : std::chrono::nanoseconds(0);
    // Room for every chunk this push can complete at the largest ratio, so that the output
    // is the push's only allocation.
    const std::size_t chunks = (drift.pending.size() + scratch.size()) / kResampleChunk;
    std::vector<float> out;
    out.reserve(std::max(scratch.size() + kOutputSlack, chunks * drift.resampler.max_output()));
    if (auto r = drift.process(scratch, elapsed, out); !r)
        log::warn(log::target::kAudio, "{}: převzorkování selhalo: {}", label, r.error());
    buffer.push(out);
    if (scratch.empty() || !clock.origin) return;
    place.follow(clock.moves);
    buffer.drop_front(static_cast<std::size_t>(place.arrive(now, lag_at(now, *clock.origin))));
}

void SourceInput::flush(const char* label) {
    std::vector<float> out;
    if (auto r = drift.flush(out); !r)
        log::warn(log::target::kAudio, "{}: převzorkování selhalo: {}", label, r.error());
    buffer.push(out);
}

bool SourceInput::take_placed_frame(std::span<float, kFrameSamples> frame) {
    const bool short_frame = held() < kFrameSamples;
    const auto silent =
        static_cast<std::size_t>(std::min<std::uint64_t>(place.silence, kFrameSamples));
    written += std::min<std::uint64_t>(buffer.size(), kFrameSamples - silent);
    std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(silent), 0.0f);
    place.silence -= silent;
    buffer.padded += silent;
    buffer.take(std::span<float>(frame).subspan(silent));
    place.consumed += kFrameSamples;
    return short_frame;
}

std::int64_t SourceInput::lag_at(Clock::time_point now, Clock::time_point origin) const {
    // Input still waiting in the corrector for a whole chunk arrived with its block.
    return place.lag_at(now, origin, buffer.size() + drift.pending.size());
}

void SourceInput::move_back(std::uint64_t n) {
    buffer.drop_front(static_cast<std::size_t>(place.move_back(n)));
}

SourceView SourceInput::view(Clock::time_point now) const {
    SourceView v;
    if (!place.placed) return v;
    v.last_lag = place.last_lag;
    v.counts = now - place.last_arrival <= kStopped;
    v.stalled = place.in_stall(now);
    v.phase = place.phase();
    v.owed = place.owed;
    v.leading_long = place.leading_long(now);
    v.late_windows = place.late_windows;
    return v;
}

void SourceInput::settle(const Alignment& a, std::size_t i, bool counts, Clock::time_point now,
                         const FrameClock& clock) {
    if (!clock.origin) return;
    place.follow(clock.moves);
    if (!counts) return;
    if (a.drop[i] && place.leads()) {
        log::debug(log::target::kAudio, "zdroj předběhl ostatní o {} vzorků, zahazuji je",
                   -place.owed);
        move_back(static_cast<std::uint64_t>(-place.owed));
    }
    if (a.pad[i] && place.lags()) {
        log::debug(log::target::kAudio, "zdroj trvale zaostává o {} vzorků, doplňuji ticho",
                   place.owed);
        place.pad(static_cast<std::uint64_t>(place.owed));
    }
    place.restart_lead_run(now);
}

}  // namespace kelvarin::audio
