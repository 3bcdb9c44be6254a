#include "segment_writer.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::audio {
namespace {

constexpr std::uint64_t kLagWarnFrames = 24;
// A fade-in waits for the first frame with sound, but for at most this many frames.
constexpr std::uint64_t kFadeInWaitFrames = 25;
constexpr const char* kCaptureTarget = log::target::kCapture;
constexpr auto kFrameMs = static_cast<std::uint64_t>(kFrameDuration / std::chrono::milliseconds(1));
// The writer wakes every this many frame boundaries and writes what became due: a wake-up
// costs more than encoding a frame, 100 ms lie well within the jitter allowance, and a page
// holds 12 frames anyway.
constexpr std::int64_t kFramesPerWake = 5;

// Sleeps until `until` on the monotonic clock (the steady clock's own), again after a signal.
void sleep_until(Clock::time_point until) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
    timespec at{};
    at.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Frames of the clock started at `started` that have ended by `at`.
std::uint64_t clock_frames(Clock::time_point started, Clock::time_point at) {
    if (at <= started) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at - started) / kFrameDuration);
}

}  // namespace

// The mixed frame is the encoder's stereo frame as it is.
static_assert(kMixedFrameSamples == kStereoFrameSamples);

SegmentWriterState::SegmentWriterState(OggOpusWriter w, std::shared_ptr<CaptureSources> s,
                                       std::shared_ptr<LevelSlot> l)
    : writer(std::move(w)),
      frame_buf(kStereoFrameSamples, 0.0f),
      sources(std::move(s)),
      levels(std::move(l)) {
    spare.reserve(kStereoFrameSamples);
}

namespace {

// Shows the frame taken to the tap and to the meter.
void meter_frame(SegmentWriterState& st, const std::array<float, kSourceCount>& peaks) {
    if (st.tap) st.tap(st.frame_buf);
    st.meter.step(peaks);
    st.levels->set(st.meter.reading(Clock::now()));
}

// Hands the stereo frame to the writer, faded in once sound begins; the writer holds one frame
// back, so the one it gives up is encoded now.
PlatformResult<void> pass_frame_on(SegmentWriterState& st) {
    OggOpusWriter& w = st.writer;
    if (w.closed()) return std::unexpected(PlatformError::state("segment je už uzavřený"));
    if (st.frame_buf.size() != kStereoFrameSamples)
        return std::unexpected(PlatformError::state(
            fmt::format("rámec má {} vzorků, čekám {}", st.frame_buf.size(), kStereoFrameSamples)));

    std::vector<float> frame = std::move(st.spare);
    frame.assign(st.frame_buf.begin(), st.frame_buf.end());
    if (!w.faded_in()) {
        const bool silent =
            std::all_of(frame.begin(), frame.end(), [](float v) { return v == 0.0f; });
        if (!(w.frames_seen() < kFadeInWaitFrames && silent)) {
            for (std::size_t k = 0; k < kFrameSamples; ++k) {
                const float g = static_cast<float>(k) / static_cast<float>(kFrameSamples);
                frame[2 * k] *= g;
                frame[2 * k + 1] *= g;
            }
            w.mark_faded_in();
        }
    }

    std::optional<std::vector<float>> previous = w.hold(std::move(frame));
    if (!previous) return {};
    auto r = w.write_frame(*previous, w.packets_in_page() + 1 >= kPacketsPerPage, false);
    st.spare = std::move(*previous);
    return r;
}

}  // namespace

PlatformResult<void> writer_step(SegmentWriterState& st, Clock::time_point now, Frames which) {
    // Where all sources are ahead of the clock or late by the same cause, the clock moves.
    const auto origin = st.sources->align(now);
    if (!origin) return {};
    const std::uint64_t reached = clock_frames(*origin, now);
    // Closing writes every delivered sample, the partial frame the close lies in too, and pads
    // only that last frame: never a whole frame after the last sample. Without any delivery
    // the clock's frames are silence all the same.
    const std::uint64_t last =
        which == Frames::All ? clock_frames(*origin, now + kFrameDuration - Clock::duration(1))
                             : reached;
    // Frames whose samples are older than the allowance are written whatever the buffers
    // hold; the lag is counted from there, since waiting within the allowance is no lag.
    const std::uint64_t overdue_until =
        which == Frames::All ? last : clock_frames(*origin + kJitterAllowance, now);
    const std::uint64_t due = overdue_until > st.frames_done ? overdue_until - st.frames_done : 0;
    // Once per stretch behind: while the writer waits out a stall, every step finds it so.
    if (due > kLagWarnFrames && !st.lag_warned)
        log::warn(kCaptureTarget, "zapisovač zaostal o {} rámců ({} ms)", due, due * kFrameMs);
    st.lag_warned = due > kLagWarnFrames;

    const std::span<float, kMixedFrameSamples> mixed(st.frame_buf.data(), kMixedFrameSamples);
    while (st.frames_done < last) {
        if (which == Frames::All) {
            const auto held = st.sources->held_for_close();
            if (!held.samples && (held.delivered || st.frames_done >= reached)) break;
        }
        const auto take = st.sources->take_frame(mixed, st.frames_done < overdue_until, now,
                                                 which == Frames::All);
        if (!take.taken) break;  // within the allowance: wait for the late block
        if (take.late) st.late_frames += 1;
        // Without any delivery the frames are the segment's silence, written whole.
        st.last_filled = take.filled > 0 ? take.filled : kFrameSamples;

        meter_frame(st, take.peaks);
        if (auto r = pass_frame_on(st); !r) return r;
        st.frames_done += 1;
    }
    return {};
}

PlatformResult<SegmentStats> finish_segment(SegmentWriterState& st) {
    if (auto r = st.writer.finish(st.last_filled); !r) return std::unexpected(std::move(r.error()));

    SegmentStats s;
    for (const Source source : kSources) {
        if (auto c = st.sources->counters(source)) s.per_source[source_index(source)] = *c;
    }
    s.duration_ms = st.writer.frames_seen() * kFrameMs;
    s.frames = st.frames_done;
    s.late_frames = st.late_frames;
    s.encoder = st.writer.take_encoder();
    return s;
}

PlatformResult<SegmentStats> writer_thread_main(SegmentWriterState st,
                                                const std::atomic<bool>& stop,
                                                ErrorSlot& error_slot) {
    auto fail = [&](PlatformError e) -> PlatformResult<SegmentStats> {
        st.levels->set(std::nullopt);
        error_slot.set(e.display());
        (void)st.writer.finish();
        return std::unexpected(std::move(e));
    };
    // The frame clock runs from the streams' start when the back end started it: what they
    // delivered since is already in place; when it waits for their first block, frames are
    // counted from that block. Otherwise it starts now, with empty buffers: a backlog from
    // before it would put one source behind the other for the whole segment.
    const auto entered = Clock::now();
    if (!st.sources->clock_origin() && !st.sources->clock_waits_for_block())
        st.sources->start_clock(entered);
    while (!stop.load()) {
        const auto now = Clock::now();
        if (!st.sources->clock_origin()) {
            sleep_until(now + kFrameDuration);
            continue;
        }
        if (auto r = writer_step(st, now); !r) return fail(std::move(r.error()));
        // A later frame boundary of the clock as the step left it; a late wake-up catches up by
        // the clock, not by counting.
        const auto origin = st.sources->clock_origin().value_or(now);
        sleep_until(origin +
                    (static_cast<std::int64_t>(clock_frames(origin, now)) + kFramesPerWake) *
                        kFrameDuration);
    }
    // Nothing was ever delivered: the segment is the silence of its time, as with a clock of
    // its own. No source delivers any more, so starting the clock now empties nothing.
    if (!st.sources->clock_origin()) st.sources->start_clock(entered);
    st.sources->flush_inputs();
    if (auto r = writer_step(st, Clock::now(), Frames::All); !r) return fail(std::move(r.error()));
    return finish_segment(st);
}

}  // namespace kelvarin::audio
