#include "segment_writer.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::audio {
namespace {

constexpr std::uint64_t kLagWarnFrames = 24;
// A fade-in waits for the first frame with sound, but for at most this many frames.
constexpr std::uint64_t kFadeInWaitFrames = 25;
constexpr const char* kCaptureTarget = log::target::kCapture;
// A level reading this old no longer describes what is being recorded.
constexpr auto kLevelsMaxAge = std::chrono::milliseconds(1500);
constexpr auto kFrameMs = static_cast<std::uint64_t>(kFrameDuration / std::chrono::milliseconds(1));
// The writer wakes every this many frame boundaries and writes what became due: a wake-up
// costs more than encoding a frame, 100 ms lie well within the jitter allowance, and a page
// holds 12 frames anyway.
constexpr std::int64_t kFramesPerWake = 5;

float to_db(float peak) {
    if (!(peak > 0.0f)) return -120.0f;
    return std::max(20.0f * std::log10(peak), -120.0f);
}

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

SegmentWriterState::SegmentWriterState(OggOpusWriter w, std::shared_ptr<CaptureSources> s,
                                       Clock::time_point t0)
    : writer(std::move(w)),
      frame_buf(kStereoFrameSamples, 0.0f),
      started(t0),
      sources(std::move(s)) {
    spare.reserve(kStereoFrameSamples);
}

Levels levels_at(const std::optional<LevelReading>& reading, Clock::time_point now) {
    if (!reading) return Levels{};
    if (reading->at <= now && now - reading->at >= kLevelsMaxAge) return Levels{};
    return Levels{reading->mic_db, reading->system_db};
}

namespace {

// Puts the two sources' frame side by side in the stereo frame and updates the meter.
void interleave_and_meter(SegmentWriterState& st, std::span<const float, kFrameSamples> mic,
                          std::span<const float, kFrameSamples> sys) {
    float mic_peak = 0.0f;
    float sys_peak = 0.0f;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        st.frame_buf[2 * i] = mic[i];
        st.frame_buf[2 * i + 1] = sys[i];
        // std::max keeps the first argument when a comparison with NaN fails.
        mic_peak = std::max(mic_peak, std::abs(mic[i]));
        sys_peak = std::max(sys_peak, std::abs(sys[i]));
    }
    if (st.tap) st.tap(st.frame_buf);
    const auto [mp, sp] = st.sources->update_peaks(mic_peak, sys_peak);
    st.sources->set_levels(LevelReading{to_db(mp), to_db(sp), Clock::now()});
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
    st.started -= st.sources->align(now);
    const std::uint64_t reached = clock_frames(st.started, now);
    // Closing writes every delivered sample, the partial frame the close lies in too, and pads
    // only that last frame: never a whole frame after the last sample. Without any delivery
    // the clock's frames are silence all the same.
    const std::uint64_t last =
        which == Frames::All ? clock_frames(st.started, now + kFrameDuration - Clock::duration(1))
                             : reached;
    // Frames whose samples are older than the allowance are written whatever the buffers
    // hold; the lag is counted from there, since waiting within the allowance is no lag.
    const std::uint64_t overdue_until =
        which == Frames::All ? last : clock_frames(st.started + kJitterAllowance, now);
    const std::uint64_t due = overdue_until > st.frames_done ? overdue_until - st.frames_done : 0;
    // Once per stretch behind: while the writer waits out a stall, every step finds it so.
    if (due > kLagWarnFrames && !st.lag_warned)
        log::warn(kCaptureTarget, "zapisovač zaostal o {} rámců ({} ms)", due, due * kFrameMs);
    st.lag_warned = due > kLagWarnFrames;

    std::array<float, kFrameSamples> mic{};
    std::array<float, kFrameSamples> sys{};
    while (st.frames_done < last) {
        if (which == Frames::All) {
            const auto held = st.sources->held_for_close();
            if (!held.samples && (held.delivered || st.frames_done >= reached)) break;
        }
        std::fill(st.frame_buf.begin(), st.frame_buf.end(), 0.0f);
        mic.fill(0.0f);
        sys.fill(0.0f);
        const auto take = st.sources->take_frames(mic, sys, st.frames_done < overdue_until, now,
                                                  which == Frames::All);
        if (!take.taken) break;  // within the allowance: wait for the late block
        if (take.late) st.late_frames += 1;
        // Without any delivery the frames are the segment's silence, written whole.
        st.last_filled = take.filled > 0 ? take.filled : kFrameSamples;

        interleave_and_meter(st, mic, sys);
        if (auto r = pass_frame_on(st); !r) return r;
        st.frames_done += 1;
    }
    return {};
}

PlatformResult<SegmentStats> finish_segment(SegmentWriterState& st) {
    if (auto r = st.writer.finish(st.last_filled); !r) return std::unexpected(std::move(r.error()));

    SegmentStats s;
    const auto m = st.sources->mic_counters();
    s.mic_samples = m.pushed;
    s.mic_padded = m.padded;
    s.mic_dropped = m.dropped;
    s.mic_written = m.written;
    if (auto y = st.sources->system_counters()) {
        s.sys_samples = y->pushed;
        s.sys_padded = y->padded;
        s.sys_dropped = y->dropped;
        s.sys_written = y->written;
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
        st.sources->set_levels(std::nullopt);
        error_slot.set(e.display());
        (void)st.writer.finish();
        return std::unexpected(std::move(e));
    };
    // The frame clock runs from the streams' start when the back end started it: what they
    // delivered since is already in place; when it waits for their first block, frames are
    // counted from that block. Otherwise it starts now, with empty buffers: a backlog from
    // before it would put one source behind the other for the whole segment.
    const auto entered = Clock::now();
    bool running = true;
    if (auto origin = st.sources->clock_origin()) {
        st.started = *origin;
    } else if (st.sources->clock_waits_for_block()) {
        running = false;
    } else {
        st.started = entered;
        st.sources->start_clock(st.started);
    }
    while (!stop.load()) {
        const auto now = Clock::now();
        if (!running) {
            if (auto origin = st.sources->clock_origin()) {
                st.started = *origin;
                running = true;
            } else {
                sleep_until(now + kFrameDuration);
                continue;
            }
        }
        if (auto r = writer_step(st, now); !r) return fail(std::move(r.error()));
        // A later frame boundary; a late wake-up catches up by the clock, not by counting.
        sleep_until(st.started +
                    (static_cast<std::int64_t>(clock_frames(st.started, now)) + kFramesPerWake) *
                        kFrameDuration);
    }
    // Nothing was ever delivered: the segment is the silence of its time, as with a clock of
    // its own.
    if (!running) st.started = st.sources->clock_origin().value_or(entered);
    st.sources->flush_inputs();
    if (auto r = writer_step(st, Clock::now(), Frames::All); !r) return fail(std::move(r.error()));
    return finish_segment(st);
}

}  // namespace kelvarin::audio
