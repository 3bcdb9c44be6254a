#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"
#include "segment_writer.hpp"
#include "source_input.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A writer state on a simulated clock: steps are driven with explicit instants.
class WriterStep : public ::testing::Test {
  protected:
    void open(bool with_system = true) {
        sources = CaptureSources::make(
            *SourceState::create(),
            with_system ? std::optional(*SourceState::create()) : std::nullopt);
        auto c = OpusEncoder::create();
        ASSERT_TRUE(c.has_value());
        auto w = OggOpusWriter::create(path, 5, std::move(c->encoder), 2, c->pre_skip);
        ASSERT_TRUE(w.has_value());
        sources->start_clock(t0);
        state.emplace(std::move(*w), sources, levels);
    }
    void step_to(std::chrono::milliseconds at, Frames which = Frames::All) {
        auto r = writer_step(*state, t0 + at, which);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    // Samples straight into a source's buffer, past the drift corrector.
    void feed_mic(std::size_t n, float v) {
        std::vector<float> s(n, v);
        sources->with_input(Source::Mic, [&](SourceInput* st) { st->buffer.push(s); });
    }
    void feed_system(std::size_t n, float v) {
        std::vector<float> s(n, v);
        sources->with_input(Source::System, [&](SourceInput* st) { st->buffer.push(s); });
    }
    const std::vector<float>& pending() { return *state->writer.pending(); }

    TempDir dir;
    fs::path path = dir / "seg-000.ogg";
    Clock::time_point t0 = Clock::now();
    std::shared_ptr<CaptureSources> sources;
    std::shared_ptr<LevelSlot> levels = std::make_shared<LevelSlot>();
    std::optional<SegmentWriterState> state;
};

TEST_F(WriterStep, SilentSegmentOfOneSecondHoldsFiftyPackets) {
    open();
    step_to(1010ms);
    auto stats = finish_segment(*state);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->frames, 50u);
    EXPECT_EQ(stats->duration_ms, 1000u);
    EXPECT_EQ(stats->of(Source::Mic).padded, 50u * 960);
    EXPECT_EQ(stats->of(Source::System).padded, 50u * 960);
    EXPECT_EQ(stats->of(Source::Mic).pushed, 0u);
    EXPECT_TRUE(stats->encoder.has_value());
    state.reset();
    const auto pages = parse_pages(read_bytes(path));
    EXPECT_EQ(audio_packets(pages), 50u);
    EXPECT_EQ(pages.back().flags, 0x04);
    EXPECT_EQ(pages.back().granule, 50 * 960 + 312);
    expect_opusinfo_clean(path);
}

TEST_F(WriterStep, StopBeforeTheFirstFrameGivesOneSilentPacket) {
    open();
    step_to(10ms);
    auto stats = finish_segment(*state);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->frames, 0u);
    EXPECT_EQ(stats->duration_ms, 20u);
    state.reset();
    const auto pages = parse_pages(read_bytes(path));
    EXPECT_EQ(audio_packets(pages), 1u);
    EXPECT_EQ(pages.back().flags, 0x04);
}

TEST_F(WriterStep, LeftIsTheMicrophoneRightTheSystem) {
    open();
    feed_mic(2 * 960, 0.25f);
    feed_system(2 * 960, -0.5f);
    step_to(40ms);
    // The second frame is past the fade-in.
    const auto& f = pending();
    for (std::size_t i = 0; i < 960; ++i) {
        ASSERT_EQ(f[2 * i], 0.25f);
        ASSERT_EQ(f[2 * i + 1], -0.5f);
    }
}

TEST_F(WriterStep, FadeInWaitsForTheFirstSound) {
    open();
    feed_mic(10 * 960, 0.0f);
    feed_mic(2 * 960, 0.5f);
    step_to(220ms);  // ten silent frames, then a loud one
    EXPECT_TRUE(state->writer.faded_in());
    for (std::size_t k = 0; k < 960; ++k)
        ASSERT_FLOAT_EQ(pending()[2 * k], 0.5f * static_cast<float>(k) / 960.0f);
    step_to(240ms);  // the next one passes unchanged
    EXPECT_EQ(pending()[0], 0.5f);
    EXPECT_EQ(pending()[1918], 0.5f);
}

TEST_F(WriterStep, FadeInWaitsAtMostTwentyFiveFrames) {
    open();
    step_to(500ms);  // frames 0..24, all silent
    EXPECT_FALSE(state->writer.faded_in());
    step_to(520ms);  // frame 25 is faded in whatever it holds
    EXPECT_TRUE(state->writer.faded_in());
    feed_mic(960, 0.5f);
    step_to(540ms);
    EXPECT_EQ(pending()[0], 0.5f);
    EXPECT_EQ(pending()[1918], 0.5f);
}

TEST_F(WriterStep, LagIsLoggedAndEveryFrameStillWritten) {
    open();
    log::Capture capture;
    // With nothing arriving, the frames older than the allowance are late: 30 of them at
    // 200 ms + 600 ms.
    step_to(800ms, Frames::Due);
    EXPECT_TRUE(capture.contains("capture: zapisovač zaostal o 30 rámců (600 ms)"));
    EXPECT_EQ(state->frames_done, 30u);
    EXPECT_EQ(state->writer.packets_written(), 29u);  // the 30th is pending
    step_to(820ms, Frames::Due);
    EXPECT_EQ(capture.count("zaostal"), 1u);
}

TEST_F(WriterStep, LevelsFollowTheDecayingPeak) {
    open(/*with_system=*/false);
    feed_mic(960, 1.0f);
    step_to(20ms);
    auto l = levels->get();
    ASSERT_TRUE(l.has_value());
    EXPECT_FLOAT_EQ(l->mic_db, 0.0f);
    EXPECT_FLOAT_EQ(l->system_db, -120.0f);
    step_to(40ms);
    EXPECT_NEAR(levels->get()->mic_db, 20 * std::log10(0.85), 1e-3);
    step_to(60ms);
    EXPECT_NEAR(levels->get()->mic_db, 40 * std::log10(0.85), 1e-3);
    step_to(4000ms);
    EXPECT_FLOAT_EQ(levels->get()->mic_db, -120.0f);
    // Without a system source the right channel is silent and nothing is counted.
    for (std::size_t i = 0; i < 960; ++i)
        ASSERT_EQ(pending()[2 * i + 1], 0.0f);
    auto stats = finish_segment(*state);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->of(Source::System).pushed, 0u);
    EXPECT_EQ(stats->of(Source::System).padded, 0u);
    EXPECT_EQ(stats->of(Source::System).dropped, 0u);
}

// A frame is taken as soon as both sources hold it; a source that is late waits within the
// allowance and is padded (and counted) only beyond it.
TEST_F(WriterStep, WaitsForALateSourceWithinTheAllowance) {
    open();
    feed_mic(20 * 960, 0.1f);
    feed_system(5 * 960, 0.1f);
    step_to(400ms, Frames::Due);
    EXPECT_EQ(state->frames_done, 10u);  // 5 taken, then 5 padded once 200 ms old
    EXPECT_EQ(state->late_frames, 0u);   // the system source never placed: not late
    EXPECT_EQ(sources->counters(Source::System)->padded, 5u * 960);
    feed_system(15 * 960, 0.1f);
    step_to(420ms, Frames::Due);
    EXPECT_EQ(state->frames_done, 20u);  // both hold the rest: taken up to the clock
    EXPECT_EQ(sources->counters(Source::Mic)->padded, 0u);
    step_to(440ms, Frames::Due);
    EXPECT_EQ(state->frames_done, 20u);  // nothing held, nothing overdue
}

// A delivering source that is short beyond the allowance is late; the last frames of a
// segment hold what had come by the stop, and their padding is no lateness.
TEST_F(WriterStep, OnlyFramesPaddedBeyondTheAllowanceCountAsLate) {
    open();
    auto deliver = [&](SourceInput& st) {
        st.place.placed = true;
        st.place.last_arrival = t0 + 230ms;
    };
    for (const Source s : kSources)
        sources->with_input(s, [&](SourceInput* st) { deliver(*st); });
    feed_mic(3 * 960, 0.1f);
    feed_system(960 + 100, 0.1f);
    step_to(240ms, Frames::Due);  // frame 1 is 200 ms old, the system source short for it
    EXPECT_EQ(state->frames_done, 2u);
    EXPECT_EQ(state->late_frames, 1u);
    step_to(260ms, Frames::All);  // closing: up to the last sample held, from what both hold
    EXPECT_EQ(state->frames_done, 3u);
    EXPECT_EQ(state->late_frames, 1u);
    EXPECT_EQ(sources->counters(Source::System)->padded, 860u + 960u);
    EXPECT_EQ(sources->counters(Source::Mic)->padded, 0u);
}

// A segment closed at any offset after a frame boundary ends with the frame that holds its
// last delivered sample: only that partial frame is padded, never a whole frame after it.
// Blocks of 480 samples arrive every 10 ms, each placed to end at its arrival; the streams stop
// at the close, and the closing step may come up to a frame later.
TEST_F(WriterStep, ClosingPadsOnlyTheLastPartialFrame) {
    struct Case {
        double close_ms;  // the last block arrives at or before this
        double step_ms;   // when the closing step runs
    } cases[] = {{1000.6, 1000.6}, {1000.6, 1019.9}, {1005, 1020}, {1010, 1010},
                 {1015, 1035},     {1019.4, 1020},   {1020, 1020}, {1020.6, 1040}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("close at {} ms, closing step at {} ms", c.close_ms, c.step_ms));
        open();
        auto at = [&](double ms) {
            return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
        };
        std::uint64_t delivered = 0;
        for (double arrival = 10; arrival <= c.close_ms; arrival += 10) {
            const std::vector<float> block(480, 0.25f);
            sources->push_at(Source::Mic, block, 1, at(arrival));
            sources->push_at(Source::System, block, 1, at(arrival));
            delivered += 480;
            ASSERT_TRUE(writer_step(*state, at(arrival), Frames::Due).has_value());
        }
        ASSERT_TRUE(writer_step(*state, at(c.step_ms), Frames::All).has_value());
        const auto frames_for_all = (delivered + kFrameSamples - 1) / kFrameSamples;
        std::printf("close %7.1f ms, step %7.1f ms: %3llu frames for %llu samples\n", c.close_ms,
                    c.step_ms, static_cast<unsigned long long>(state->frames_done),
                    static_cast<unsigned long long>(delivered));
        EXPECT_EQ(state->frames_done, frames_for_all);
        EXPECT_LT(sources->counters(Source::Mic)->padded, kFrameSamples);
        EXPECT_LT(sources->counters(Source::System)->padded, kFrameSamples);
        EXPECT_EQ(sources->counters(Source::Mic)->dropped, 0u);
        state.reset();
    }
}

TEST(LevelReading, FreshForUnderOneAndAHalfSeconds) {
    const auto now = Clock::now();
    const Levels meter{-6.0f, -30.0f};
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> age;  // absent: no reading
        Levels expected;
    } cases[] = {
        {"no reading", std::nullopt, Levels{}}, {"just taken", 0ns, meter},
        {"one frame old", 20ms, meter},         {"just under 1.5 s", 1500ms - 1ns, meter},
        {"exactly 1.5 s", 1500ms, Levels{}},    {"two seconds", 2s, Levels{}},
        {"stamped later than now", -3s, meter},
    };
    for (const auto& c : cases) {
        std::optional<LevelReading> r;
        if (c.age) r = LevelReading{meter.mic_db, meter.system_db, now - *c.age};
        EXPECT_EQ(levels_at(r, now), c.expected) << c.name;
    }
}

TEST(PeakMeter, DecaysPerFrameAndIgnoresNaN) {
    PeakMeter meter;
    auto p = meter.step({1.0f, 0.0f});
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    p = meter.step({0.0f, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_FLOAT_EQ(p[0], 0.85f);
    EXPECT_FLOAT_EQ(p[1], 0.0f);
    p = meter.step({0.9f, 0.0f});
    EXPECT_FLOAT_EQ(p[0], 0.9f);
}

TEST(WriterThread, StopsOnTheFlagAndReturnsTheStatistics) {
    TempDir dir;
    auto sources = CaptureSources::make(*SourceState::create(), std::nullopt);
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value());
    auto w = OggOpusWriter::create(dir / "seg-000.ogg", 5, std::move(c->encoder), 2, c->pre_skip);
    ASSERT_TRUE(w.has_value());
    std::atomic<bool> stop{false};
    ErrorSlot slot;
    std::optional<PlatformResult<SegmentStats>> result;
    auto levels = std::make_shared<LevelSlot>();
    std::thread t([&, st = SegmentWriterState(std::move(*w), sources, levels)]() mutable {
        result = writer_thread_main(std::move(st), stop, slot);
    });
    // Wait until the clock has produced a few frames.
    const auto deadline = Clock::now() + 20s;
    while (!levels->get() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    stop = true;
    t.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().display();
    EXPECT_GE((*result)->frames, 1u);
    EXPECT_EQ((*result)->duration_ms, (*result)->frames * 20);
    EXPECT_FALSE(slot.get().has_value());
    EXPECT_EQ(audio_packets(parse_pages(read_bytes(dir / "seg-000.ogg"))), (*result)->frames);
}

}  // namespace
}  // namespace kelvarin::audio

namespace kelvarin::audio {
namespace {

// What the streams delivered before the frame clock started is dropped: the microphone opens
// first, and its backlog would otherwise delay it against the system audio.
TEST(WriterThread, StartsWithEmptyBuffers) {
    TempDir dir;
    auto sources = CaptureSources::make(*SourceState::create(), *SourceState::create());
    sources->with_input(Source::Mic,
                        [](SourceInput* s) { s->buffer.push(std::vector<float>(24000, 0.5f)); });
    sources->with_input(Source::System,
                        [](SourceInput* s) { s->buffer.push(std::vector<float>(960, 0.5f)); });
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value());
    auto w = OggOpusWriter::create(dir / "seg-000.ogg", 5, std::move(c->encoder), 2, c->pre_skip);
    ASSERT_TRUE(w.has_value());
    std::atomic<bool> stop{true};  // one step, then finish
    ErrorSlot slot;
    auto result = writer_thread_main(SegmentWriterState(std::move(*w), sources), stop, slot);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(sources->counters(Source::Mic)->dropped, 24000u);
    EXPECT_EQ(sources->counters(Source::System)->dropped, 960u);
    EXPECT_EQ(sources->counters(Source::Mic)->pushed, 24000u);
}

}  // namespace
}  // namespace kelvarin::audio

namespace kelvarin::audio {
namespace {

using namespace std::chrono_literals;

// One simulated capture source: samples captured at `rate` per second of the monotonic clock
// from `start` on, carrying a 1 ms mark every half second of that clock, delivered in blocks
// that arrive `latency` after their last sample, except as the pattern says.
struct SimSource {
    double rate = 48000.0;
    double start = 0.3;
    std::size_t block = 1200;
    double latency = 0.004;
    double stall_from = -1, stall_to = -1;    // arrivals in between wait for the end
    double burst_spread = 0;                  // ... and then arrive this far apart, block by block
    double lost_from = -1, lost_to = -1;      // blocks captured in between never arrive
    double stop = 1e9;                        // no block arrives after this
    double slower_from = 1e9, slower_by = 0;  // from then on blocks arrive this much later
    double quick_from = -1, quick_to = -1;    // blocks captured in between arrive 4 ms after

    std::uint64_t next = 0;
    std::size_t held_back = 0;  // blocks the stall has delayed so far
    double last_at = 0;

    double captured_at(std::uint64_t n) const { return start + static_cast<double>(n) / rate; }
    // The blocks that have arrived by `now` (seconds), with their arrival times.
    std::vector<std::pair<double, std::vector<float>>> arrivals(double now) {
        std::vector<std::pair<double, std::vector<float>>> out;
        for (;;) {
            const double last = captured_at(next + block - 1);
            double at = last + latency + (last >= slower_from ? slower_by : 0.0);
            if (last >= quick_from && last < quick_to) at = last + 0.004;
            const bool held = at >= stall_from && at < stall_to;
            if (held) at = stall_to + static_cast<double>(held_back) * burst_spread;
            at = std::max(at, last_at);  // a reader hands its blocks on in order
            if (at > now || at > stop) break;
            if (held) held_back += 1;
            last_at = at;
            std::vector<float> b(block);
            for (std::size_t i = 0; i < block; ++i)
                b[i] = std::fmod(captured_at(next + i), 0.5) < 0.001 ? 0.8f : 0.0f;
            const bool lost = last >= lost_from && last < lost_to;
            next += block;
            if (!lost) out.emplace_back(at, std::move(b));
        }
        return out;
    }
};

// Rising edges of the marks in one channel (sample positions).
std::vector<double> marks(const std::vector<float>& x) {
    std::vector<double> at;
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i] > 0.4f && x[i - 1] <= 0.4f) at.push_back(static_cast<double>(i));
    return at;
}

struct SimResult {
    std::uint64_t mic_dropped = 0, sys_dropped = 0, late_frames = 0;
    std::size_t mic_marks = 0, sys_marks = 0;
    double offset_spread_ms = 0;  // of the system-minus-microphone mark offsets
    double offset_change_ms = 0;  // the last mark's offset against the first's
    // Intervals between consecutive marks of one channel that are not half a second (within
    // 1 ms): a pause or a hole a listener would hear as a jump in time.
    std::size_t bad_intervals = 0;
    double sys_ratio = 1.0;
};

SimResult simulate(SimSource mic, SimSource sys, double seconds) {
    TempDir dir;
    auto sources = CaptureSources::make(*SourceState::create(), *SourceState::create());
    auto c = OpusEncoder::create();
    auto w = OggOpusWriter::create(dir / "seg-000.ogg", 5, std::move(c->encoder), 2, c->pre_skip);
    const auto t0 = Clock::now();
    SegmentWriterState st(std::move(*w), sources);
    std::vector<float> left, right;
    st.tap = [&](std::span<const float> f) {
        for (std::size_t i = 0; i < f.size(); i += 2) {
            left.push_back(f[i]);
            right.push_back(f[i + 1]);
        }
    };
    sources->start_clock(t0);
    auto at = [&](double s) { return t0 + std::chrono::nanoseconds(static_cast<long>(s * 1e9)); };
    for (double now = 0.005; now < seconds; now += 0.005) {
        for (auto& [when, block] : mic.arrivals(now))
            sources->push_at(Source::Mic, block, 1, at(when));
        for (auto& [when, block] : sys.arrivals(now))
            sources->push_at(Source::System, block, 1, at(when));
        EXPECT_TRUE(writer_step(st, at(now)).has_value());
    }
    SimResult r;
    r.late_frames = st.late_frames;
    r.mic_dropped = sources->counters(Source::Mic)->dropped;
    r.sys_dropped = sources->counters(Source::System)->dropped;
    r.sys_ratio = sources->counters(Source::System)->ratio;
    const auto lm = marks(left), rm = marks(right);
    r.mic_marks = lm.size();
    r.sys_marks = rm.size();
    for (const auto* m : {&lm, &rm}) {
        for (std::size_t i = 1; i < m->size(); ++i)
            if (std::abs((*m)[i] - (*m)[i - 1] - 24000.0) > 48.0) r.bad_intervals += 1;
    }
    std::vector<double> offsets;
    for (double l : lm) {
        for (double x : rm)
            if (std::abs(x - l) < 12000) offsets.push_back(x - l);
    }
    if (offsets.empty()) return r;
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    r.offset_spread_ms = (*hi - *lo) / 48.0;
    r.offset_change_ms = std::abs(offsets.back() - offsets.front()) / 48.0;
    return r;
}

// Arrival patterns through the source buffers, the drift correction and the writer: what is
// lost, how far the channels move against each other, and the system source's ratio.
TEST(ArrivalPatterns, LossOffsetAndRatio) {
    constexpr double kSeconds = 30;
    struct Case {
        const char* name;
        SimSource mic, sys;
        std::uint64_t max_dropped;      // samples of either source thrown away
        std::uint64_t max_late;         // frames padded beyond the allowance
        std::size_t min_sys_marks;      // of the 59 marks within the run
        std::size_t max_bad_intervals;  // mark intervals off in either channel
        double max_offset_spread_ms, max_offset_change_ms;
        double ratio, ratio_tolerance;
    };
    SimSource steady;
    SimSource stalled = steady;
    stalled.stall_from = 12.0, stalled.stall_to = 12.15;
    SimSource long_stall = steady;
    long_stall.stall_from = 12.0, long_stall.stall_to = 12.4;
    SimSource longer_stall = steady;
    longer_stall.stall_from = 12.0, longer_stall.stall_to = 12.9;
    // The burst after a stall reaches the reader block by block, the writer stepping between.
    SimSource spread_stall = long_stall;
    spread_stall.burst_spread = 0.002;
    SimSource bursty = steady;
    bursty.block = 4096;
    SimSource fast = steady;
    fast.rate = 48000 * 1.0005;
    SimSource lossy = steady;
    lossy.lost_from = 12.0, lossy.lost_to = 12.3;
    SimSource stops = steady;
    stops.stop = 15.0;
    SimSource late_start = steady;
    late_start.start = 1.1;
    SimSource slower = steady;
    slower.slower_from = 8.0, slower.slower_by = 0.08;
    SimSource one_quick = steady;
    one_quick.latency = 0.07;
    one_quick.quick_from = 20.0, one_quick.quick_to = 20.03;
    const Case cases[] = {
        {"steady", steady, steady, 0, 0, 59, 0, 1.0, 1.0, 1.0, 1e-4},
        {"one 150 ms stall of the system source", steady, stalled, 0, 0, 59, 0, 1.0, 1.0, 1.0,
         1e-4},
        {"one 150 ms stall of both", stalled, stalled, 0, 0, 59, 0, 1.0, 1.0, 1.0, 1e-4},
        // 200 ms beyond the allowance: the writer waits for the burst, so that no channel gets
        // a pause or a hole and every mark keeps its time.
        {"one 400 ms stall of both", long_stall, long_stall, 0, 0, 59, 0, 1.0, 1.0, 1.0, 1e-4},
        {"one 400 ms stall of the system source", steady, long_stall, 0, 0, 59, 0, 1.0, 1.0, 1.0,
         1e-4},
        {"one 900 ms stall of the system source", steady, longer_stall, 0, 0, 59, 0, 1.0, 1.0, 1.0,
         1e-4},
        {"one 400 ms stall of the microphone, its burst spread over 32 ms", spread_stall, steady, 0,
         0, 59, 0, 1.0, 1.0, 1.0, 1e-4},
        {"one 400 ms stall of both, their bursts spread over 32 ms", spread_stall, spread_stall, 0,
         0, 59, 0, 1.0, 1.0, 1.0, 1e-4},
        {"bursts of 4096 samples", bursty, bursty, 0, 0, 59, 0, 1.0, 1.0, 1.0, 1e-4},
        {"system source 0.05 % fast", steady, fast, 2400, 0, 59, 0, 8.0, 8.0, 1 / 1.0005, 1e-4},
        // 300 ms never arrive: the writer waits while the system source is silent, then the
        // channels are apart by the loss until three windows confirm it; silence takes its
        // place and they are back in step. The microphone keeps every mark in its time.
        {"300 ms lost upstream", steady, lossy, 0, 16, 58, 2, 400.0, 1.0, 1.0, 1e-4},
        // A latency that grew for both is no loss: the frame clock follows, nothing is padded.
        {"both arrive 80 ms later from 8 s on", slower, slower, 0, 0, 59, 0, 1.0, 1.0, 1.0, 1e-4},
        // A block that came quicker than the others proves no surplus: nothing is dropped.
        {"one system block 66 ms quicker than the rest", steady, one_quick, 0, 0, 59, 0, 1.0, 1.0,
         1.0, 1e-4},
        // The microphone waits until the system source has been silent for a second, then goes
        // on alone.
        {"system source stops", steady, stops, 0, 751 + 40, 29, 0, 1.0, 1.0, 1.0, 1e-4},
        {"system source starts 0.8 s later", steady, late_start, 0, 0, 57, 0, 1.0, 1.0, 1.0, 1e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = simulate(c.mic, c.sys, kSeconds);
        std::printf(
            "%-40s dropped %llu/%llu, late frames %llu, marks %zu/%zu, %zu intervals "
            "off, offset spread %.2f ms, change %.2f ms, system ratio %.6f\n",
            c.name, static_cast<unsigned long long>(r.mic_dropped),
            static_cast<unsigned long long>(r.sys_dropped),
            static_cast<unsigned long long>(r.late_frames), r.mic_marks, r.sys_marks,
            r.bad_intervals, r.offset_spread_ms, r.offset_change_ms, r.sys_ratio);
        EXPECT_LE(r.mic_dropped, c.max_dropped);
        EXPECT_LE(r.sys_dropped, c.max_dropped);
        EXPECT_LE(r.late_frames, c.max_late);
        EXPECT_GE(r.mic_marks, 59u);
        EXPECT_GE(r.sys_marks, c.min_sys_marks);
        EXPECT_LE(r.bad_intervals, c.max_bad_intervals);
        EXPECT_LE(r.offset_spread_ms, c.max_offset_spread_ms);
        EXPECT_LE(r.offset_change_ms, c.max_offset_change_ms);
        EXPECT_NEAR(r.sys_ratio, c.ratio, c.ratio_tolerance);
    }
}

}  // namespace
}  // namespace kelvarin::audio
