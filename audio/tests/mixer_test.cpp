#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "alignment.hpp"
#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/core/log.hpp"
#include "mono.hpp"
#include "sample_ring.hpp"
#include "source_input.hpp"

namespace kelvarin::audio {
namespace {

SourceState fresh() {
    return *SourceState::create();
}

std::vector<float> reduce(MonoCarry& st, std::vector<float> in, std::size_t channels,
                          Reduction how) {
    std::vector<float> out;
    reduce_to_mono(st, in, channels, how, out);
    return out;
}

TEST(MonoReduction, TakesChannelZeroOrTheMeanOfWholeFrames) {
    const float a0 = 0.1f, b0 = 0.3f, a1 = -0.2f, b1 = 0.6f, a2 = 0.5f, b2 = 0.7f;
    struct Case {
        Reduction how;
        std::vector<float> first, second;
    } cases[] = {
        {Reduction::FirstChannel, {a0, a1}, {a2}},
        {Reduction::Mean, {(a0 + b0) / 2, (a1 + b1) / 2}, {(a2 + b2) / 2}},
    };
    for (const auto& c : cases) {
        MonoCarry st;
        // The block ends in the middle of a frame; its tail waits for the next block.
        EXPECT_EQ(reduce(st, {a0, b0, a1, b1, a2}, 2, c.how), c.first);
        EXPECT_EQ(reduce(st, {b2}, 2, c.how), c.second);
    }
}

TEST(MonoReduction, ZeroOrOneChannelPassesUnchanged) {
    for (std::size_t ch : {0u, 1u}) {
        MonoCarry st;
        EXPECT_EQ(reduce(st, {0.1f, 0.2f, 0.3f}, ch, Reduction::FirstChannel),
                  (std::vector<float>{0.1f, 0.2f, 0.3f}));
    }
}

TEST(MonoReduction, MisalignedBlocksNeverShiftTheMicrophoneChannel) {
    // Three channels, 1.0 on channel 0 only, read in blocks of 4096 samples (not a multiple
    // of 3): every mono sample must stay 1.0.
    MonoCarry st;
    std::vector<float> all(3 * 10000);
    for (std::size_t i = 0; i < all.size(); i += 3)
        all[i] = 1.0f;
    std::vector<float> mono;
    for (std::size_t off = 0; off < all.size(); off += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, all.size() - off);
        reduce_to_mono(st, std::span(all).subspan(off, n), 3, Reduction::FirstChannel, mono);
    }
    ASSERT_EQ(mono.size(), 10000u);
    for (float v : mono)
        ASSERT_EQ(v, 1.0f);
}

TEST(MonoReduction, NonFiniteSamplesBecomeSilence) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    MonoCarry st;
    EXPECT_EQ(reduce(st, {nan, 0.5f, inf, -inf}, 2, Reduction::Mean),
              (std::vector<float>{0.25f, 0.0f}));
    EXPECT_EQ(reduce(st, {nan, -inf, 0.5f}, 1, Reduction::FirstChannel),
              (std::vector<float>{0.0f, 0.0f, 0.5f}));
}

TEST(SampleRing, OverflowDropsTheOldest) {
    SampleRing r;
    std::vector<float> big(100000);
    std::iota(big.begin(), big.end(), 0.0f);
    r.push(big);
    EXPECT_EQ(r.size(), 96000u);
    EXPECT_EQ(r.dropped, 4000u);
    EXPECT_EQ(r.pushed, 100000u);
    std::array<float, kFrameSamples> f{};
    r.take_frame(f);
    EXPECT_EQ(f[0], 4000.0f);
    EXPECT_EQ(f[959], 4959.0f);

    // The same limit when the overflow comes from several pushes.
    SampleRing s;
    s.push(std::span(big).first(90000));
    s.push(std::span(big).subspan(90000, 10000));
    EXPECT_EQ(s.size(), 96000u);
    EXPECT_EQ(s.dropped, 4000u);
    s.take_frame(f);
    EXPECT_EQ(f[0], 4000.0f);
}

TEST(SampleRing, ShortBufferIsPaddedWithSilence) {
    SampleRing r;
    std::vector<float> hundred(100, 0.5f);
    r.push(hundred);
    std::array<float, kFrameSamples> f;
    f.fill(9.0f);
    r.take_frame(f);
    EXPECT_EQ(f[99], 0.5f);
    EXPECT_EQ(f[100], 0.0f);
    EXPECT_EQ(f[959], 0.0f);
    EXPECT_EQ(r.padded, 860u);
    f.fill(9.0f);
    r.take_frame(f);
    EXPECT_EQ(std::count(f.begin(), f.end(), 0.0f), 960);
    EXPECT_EQ(r.padded, 1820u);
}

TEST(SampleRing, KeepsOrderAcrossWrapAndGrowth) {
    SampleRing r;
    float next_in = 0, next_out = 0;
    std::array<float, kFrameSamples> f{};
    // Pushes of 1500 and takes of 960 wrap the storage and make it grow.
    for (int round = 0; round < 40; ++round) {
        std::vector<float> block(1500);
        for (auto& v : block)
            v = next_in++;
        r.push(block);
        r.take_frame(f);
        for (float v : f)
            ASSERT_EQ(v, next_out++);
    }
    EXPECT_EQ(r.dropped, 0u);
    EXPECT_EQ(r.padded, 0u);
}

TEST(CaptureSources, PushGoesThroughDriftCorrectionIntoTheBuffer) {
    auto sources = CaptureSources::make(fresh(), std::nullopt);
    std::vector<float> stereo(2 * 960);
    for (std::size_t i = 0; i < 960; ++i) {
        stereo[2 * i] = 0.5f;
        stereo[2 * i + 1] = -1.0f;
    }
    sources->push(Source::Mic, stereo, 2);
    sources->push(Source::System, stereo, 2);  // no system source: nothing happens
    EXPECT_FALSE(sources->counters(Source::System).has_value());
    const auto c = *sources->counters(Source::Mic);
    EXPECT_EQ(c.pushed, 960u);
    EXPECT_DOUBLE_EQ(c.ratio, 1.0);
    std::array<float, kFrameSamples> f{};
    sources->drain_frame(Source::Mic, f);
    // The resampler lags two samples behind.
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[2], 0.5f);
    EXPECT_EQ(f[959], 0.5f);
    EXPECT_FALSE(sources->drain_frame(Source::System, f));
}

TEST(CaptureSources, DriftResetKeepsBufferAndCounters) {
    auto sources = CaptureSources::make(fresh(), fresh());
    std::vector<float> block(1000, 0.25f);
    sources->push(Source::System, block, 1);
    sources->with_input(Source::System, [](SourceInput* s) {
        ASSERT_NE(s, nullptr);
        s->drift.ratio = 1.01;
    });
    ASSERT_TRUE(sources->reset_drift(Source::System).has_value());
    sources->with_input(Source::System, [](SourceInput* s) {
        EXPECT_DOUBLE_EQ(s->drift.ratio, 1.0);
        EXPECT_EQ(s->drift.total_in, 0u);
        EXPECT_EQ(s->buffer.pushed, 960u);
        EXPECT_EQ(s->buffer.size(), 960u);
    });
}

// A ratio the resampler refuses (here forced by moving the centre of the clamp beyond its
// range) is logged with the source's name; the push's input then waits in the corrector, and
// the next push that can go on processes it in whole chunks.
TEST(CaptureSources, RefusedRatioKeepsTheInputForTheNextPush) {
    struct Case {
        Source source;
        const char* text;
    } cases[] = {
        {Source::Mic, "audio: mikrofon: převzorkování selhalo: poměr převzorkování: "},
        {Source::System, "audio: zvuk systému: převzorkování selhalo: poměr převzorkování: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto sources = CaptureSources::make(fresh(), fresh());
        auto with_source = [&](auto f) {
            sources->with_input(c.source, [&](SourceInput* s) { f(*s); });
        };
        auto push = [&](const std::vector<float>& block) { sources->push(c.source, block, 1); };
        // A ratio beyond the resampler's range, waiting to be applied.
        with_source([](SourceInput& s) {
            s.start = Clock::now() - std::chrono::seconds(2);
            s.delivering = true;
            s.drift.ratio = 1.1;
        });
        log::Capture capture;
        push(std::vector<float>(96000, 0.25f));
        EXPECT_EQ(capture.count(c.text), 1u);
        for (const auto& line : capture.lines()) {
            if (line.text.find(c.text) != std::string::npos) {
                EXPECT_EQ(line.level, log::Level::Warn);
            }
        }
        with_source([](SourceInput& s) {
            EXPECT_EQ(s.drift.total_in, 96000u);
            EXPECT_EQ(s.drift.pending.size(), 96000u);
            EXPECT_EQ(s.drift.total_out, 0u);
            EXPECT_DOUBLE_EQ(s.drift.last_applied, 1.0);
            EXPECT_EQ(s.buffer.pushed, 0u);
            s.drift.ratio = 1.0;
        });
        push(std::vector<float>(100, 0.25f));
        with_source([](SourceInput& s) {
            EXPECT_EQ(s.drift.pending.size(), (96000u + 100u) % 480u);
            EXPECT_GT(s.buffer.pushed, 0u);
            EXPECT_EQ(s.buffer.pushed, s.drift.total_out);
        });
        EXPECT_EQ(capture.count("převzorkování selhalo"), 1u);
    }
}

// A capture tool that needs 1.3 s to deliver its first block, then delivers exactly 48000
// samples per second in 20 ms blocks, on a simulated clock. The latency must not read as a
// slow clock: the ratio stays at 1.0 instead of stretching by the clamp, for both sources and
// again after a drift reset (a restarted tool has the same latency).
TEST(CaptureSources, StartUpLatencyIsNotReadAsClockDrift) {
    using std::chrono::milliseconds;
    auto sources = CaptureSources::make(fresh(), fresh());
    const auto created = Clock::now();
    const std::vector<float> block(2 * 960, 0.25f);  // stereo, 20 ms
    auto run = [&](Clock::time_point from, int blocks) {
        for (int k = 0; k < blocks; ++k) {
            const auto at = from + milliseconds(20 * k);
            sources->push_at(Source::Mic, block, 2, at);
            sources->push_at(Source::System, block, 2, at);
        }
    };
    run(created + milliseconds(1300), 300);  // 6 s of audio
    auto mic = *sources->counters(Source::Mic);
    auto sys = sources->counters(Source::System);
    ASSERT_TRUE(sys);
    EXPECT_NEAR(mic.ratio, 1.0, 1e-3);
    EXPECT_NEAR(sys->ratio, 1.0, 1e-3);

    ASSERT_TRUE(sources->reset_drift(Source::Mic).has_value());
    const auto reopened = created + milliseconds(1300 + 6000);
    run(reopened + milliseconds(1300), 300);
    EXPECT_NEAR(sources->counters(Source::Mic)->ratio, 1.0, 1e-3);
    // Output keeps pace with the input once measuring: no stretch or squeeze accumulated.
    sources->with_input(Source::Mic, [](SourceInput* s) {
        EXPECT_NEAR(static_cast<double>(s->drift.total_out), static_cast<double>(s->drift.total_in),
                    960.0);
    });
}

// What the writer decides from the two sources' placements (lags in samples, positive: late).
// A cause all counting sources show moves the clock; what is left a source settles alone, but
// drops a lead only once the others deliver on time, and pads only while no other is on the
// way to being late as well.
TEST(Alignment, DecisionTable) {
    const SourceView gone{};
    const SourceView on_time{.counts = true, .phase = Phase::InStep};
    const SourceView stalled{.counts = true, .stalled = true, .phase = Phase::InStep};
    const SourceView late_delivering{.counts = true, .phase = Phase::InStep, .last_lag = 4800};
    const SourceView late_window{.counts = true, .phase = Phase::InStep, .late_windows = 1};
    auto leads = [](std::int64_t lead, bool for_the_grace) {
        return SourceView{.counts = true,
                          .leading_long = for_the_grace,
                          .phase = Phase::Leading,
                          .owed = -lead,
                          .last_lag = -lead};
    };
    auto lags = [](std::int64_t lag) {
        return SourceView{.counts = true, .phase = Phase::Lagging, .owed = lag, .last_lag = lag};
    };
    // Which sources drop their lead, or pad their lag: the microphone, the system, both.
    const std::array<bool, 2> none{false, false}, mic{true, false}, sys{false, true},
        both{true, true};
    struct Case {
        const char* name;
        SourceViews seen;
        std::int64_t shift;
        std::array<bool, 2> drop, pad;
    } cases[] = {
        {"nothing counts", {gone, gone}, 0, none, none},
        {"both on time", {on_time, on_time}, 0, none, both},
        {"both lead: the smaller", {leads(4800, false), leads(2400, false)}, 2400, none, both},
        {"the only one counting leads", {leads(4800, false), gone}, 4800, none, mic},
        {"leads alone, not for the grace", {leads(4800, false), on_time}, 0, none, both},
        {"leads alone for the grace", {leads(4800, true), on_time}, 0, mic, both},
        {"leads, the other in a stall", {stalled, leads(4800, true)}, 0, none, both},
        {"leads, the other late: clock", {leads(4800, true), late_delivering}, 4800, none, both},
        {"leads not for the grace, late", {leads(4800, false), late_delivering}, 0, none, both},
        {"both lag: the smaller", {lags(5000), lags(3000)}, -3000, none, both},
        {"the only one counting lags", {gone, lags(3000)}, -3000, none, sys},
        {"lags alone", {lags(3000), on_time}, 0, none, both},
        {"lags, the other late soon", {lags(3000), late_window}, 0, none, none},
        {"one leads, one lags", {leads(4800, true), lags(3000)}, 4800, none, both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Alignment a = decide_alignment(c.seen);
        EXPECT_EQ(a.shift, c.shift);
        EXPECT_EQ(a.drop, c.drop);
        EXPECT_EQ(a.pad, c.pad);
    }
}

}  // namespace
}  // namespace kelvarin::audio

namespace kelvarin::audio {
namespace {

TEST(MonoReduction, DriftResetDropsAHalfFrameOfTheOldStream) {
    auto st = *SourceInput::create();
    std::vector<float> out;
    const std::vector<float> old_tail = {0.1f, 0.2f, 0.3f};  // one frame and a half
    reduce_to_mono(st.carry, old_tail, 2, Reduction::FirstChannel, out);
    ASSERT_TRUE(st.reset_drift().has_value());
    // The reopened stream starts on a frame boundary.
    reduce_to_mono(st.carry, std::vector<float>{0.7f, 0.8f}, 2, Reduction::FirstChannel, out);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.7f}));
}

}  // namespace
}  // namespace kelvarin::audio
