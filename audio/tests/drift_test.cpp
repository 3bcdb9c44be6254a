/*
 * Feeds generated samples to the resampler and the drift corrector and passes elapsed time in as a
 * number, so thirty seconds of audio need no waiting. The first tests drive the resampler directly
 * in 480-sample chunks and check values, output counts and ratio bounds. The later ones go through
 * the corrector, which gathers blocks of other lengths into such chunks, and read its ratio,
 * anchor flag, pending input and totals. Both append to the caller's vector, so output adds up
 * over calls until the vector is cleared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "drift.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::audio {
namespace {

using namespace std::chrono_literals;

// `from` lets consecutive chunks continue one ramp: chunk 2 starts at 960, so its first value is
// 0.96. A sample lost or repeated at a chunk border then shows as a wrong value.
std::vector<float> ramp_input(std::size_t n, std::size_t from = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(from + i) * 0.001f;
    return v;
}

TEST(Resampler, UnityRatioPassesSamplesThroughTwoLate) {
    auto r = Resampler::create(1.0, 1.04);
    ASSERT_TRUE(r.has_value());
    std::vector<float> out;
    for (std::size_t c = 0; c < 4; ++c) {
        auto n = r->process_chunk(ramp_input(480, c * 480), out);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 480u);
    }
    ASSERT_EQ(out.size(), 1920u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    // Exact equality holds because at ratio 1.0 the outputs fall on input samples: out[480], the
    // first of the second chunk, is still input 478.
    for (std::size_t i = 2; i < out.size(); ++i)
        ASSERT_EQ(out[i], static_cast<float>(i - 2) * 0.001f);
}

TEST(Resampler, CubicInterpolationFollowsASine) {
    // Starting at 1.02 there is no ramp, so output k lies at input position k/1.02 − 2.
    constexpr double kRatio = 1.02;
    auto r = Resampler::create(kRatio, 1.04);
    ASSERT_TRUE(r.has_value());
    const double w = 2 * std::numbers::pi * 300.0 / 48000.0;
    std::vector<float> out;
    for (std::size_t c = 0; c < 10; ++c) {
        std::vector<float> in(480);
        for (std::size_t i = 0; i < 480; ++i)
            in[i] = static_cast<float>(std::sin(w * static_cast<double>(c * 480 + i)));
        ASSERT_TRUE(r->process_chunk(in, out).has_value());
    }
    double worst = 0;
    // Output 4 lies at 4/1.02 − 2 ≈ 1.92, the first whose four neighbours (inputs 0 to 3) are all
    // delivered samples; earlier ones still blend in the leading silence.
    for (std::size_t k = 4; k < out.size(); ++k) {
        const double x = static_cast<double>(k) / kRatio - 2.0;
        worst = std::max(worst, std::abs(out[k] - std::sin(w * x)));
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_NEAR(static_cast<double>(out.size()), 4800 * kRatio, 2.0);
}

TEST(Resampler, NewRatioIsRampedAcrossOneChunkAndBounded) {
    auto r = Resampler::create(1.0, 1.04);
    ASSERT_TRUE(r.has_value());
    // The bound of 1.04 holds in both directions, and NaN is refused too. A refused call leaves
    // the ratio alone, so the ramp below still starts from 1.0.
    EXPECT_FALSE(r->set_ratio_ramped(1.041).has_value());
    EXPECT_FALSE(r->set_ratio_ramped(1.0 / 1.041).has_value());
    EXPECT_FALSE(r->set_ratio_ramped(std::nan("")).has_value());
    ASSERT_TRUE(r->set_ratio_ramped(1.04).has_value());
    std::vector<float> out;
    auto first = r->process_chunk(ramp_input(480), out);
    ASSERT_TRUE(first.has_value());
    // Ramping from 1.0 to 1.04 yields about the mean of the two.
    EXPECT_NEAR(static_cast<double>(*first), 480 * 1.02, 2.0);
    std::size_t total = 0;
    for (int c = 0; c < 50; ++c)
        total += *r->process_chunk(ramp_input(480), out);
    // One chunk at 1.04 yields 499.2 samples on average. Staying within 2 of 24960 over 50 chunks
    // requires the fraction to be carried from chunk to chunk.
    EXPECT_NEAR(static_cast<double>(total), 50 * 480 * 1.04, 2.0);
    EXPECT_LE(*r->process_chunk(ramp_input(480), out), r->max_output());
    EXPECT_FALSE(r->process_chunk(ramp_input(479), out).has_value());
}

// A source delivering `rate` samples per second of simulated monotonic time, in blocks of
// 100 ms, for `seconds`.
struct Simulated {
    DriftCorrector drift = *DriftCorrector::create();
    std::vector<float> out;
    // Kept across calls of run(), so a second run continues the same timeline: after 40 s the next
    // block arrives at 40.1 s.
    int step = 0;
    void run(double rate, double seconds) {
        const std::size_t block = static_cast<std::size_t>(rate / 10);
        const int steps = static_cast<int>(seconds * 10);
        for (int k = 1; k <= steps; ++k) {
            std::vector<float> in(block, 0.25f);
            // Holds the last block's output only; longer counts come from the corrector's own
            // totals.
            out.clear();
            ++step;
            ASSERT_TRUE(drift.process(in, std::chrono::milliseconds(100 * step), out).has_value());
        }
    }
};

TEST(DriftCorrector, FastSourceSettlesNearTheRateRatio) {
    Simulated s;
    s.run(48020, 40);  // about 400 ppm fast
    EXPECT_TRUE(s.drift.anchor_set);
    EXPECT_NEAR(s.drift.ratio, 48000.0 / 48020.0, 1e-5);
    // Once settled the output keeps pace with the monotonic clock.
    const std::uint64_t out_before = s.drift.total_out;
    s.run(48020, 30);
    EXPECT_NEAR(static_cast<double>(s.drift.total_out - out_before) / 30.0, 48000.0, 48.0);
}

// A source 1 % off is not a sound card's clock: the correction stops at 1000 ppm either way.
TEST(DriftCorrector, FarOffSourceIsClampedToWhatAClockNeeds) {
    Simulated fast;
    fast.run(48480, 30);
    EXPECT_DOUBLE_EQ(fast.drift.ratio, 1 / 1.001);
}

TEST(DriftCorrector, SlowSourceIsClampedToWhatAClockNeeds) {
    Simulated s;
    // Matching 40000 Hz would take a ratio of 1.2. The rate still counts as plausible, so it is
    // clamped, not skipped as 20000 Hz is below.
    s.run(40000, 30);
    EXPECT_DOUBLE_EQ(s.drift.ratio, 1.001);
}

TEST(DriftCorrector, ImplausibleRateIsSkippedWithADebugLine) {
    const auto previous = log::level();
    log::set_level(log::Level::Debug);
    log::Capture capture;
    Simulated s;
    // Three seconds is past the 1.5 s warm-up, so an unchanged ratio here comes from the
    // plausibility check.
    s.run(20000, 3);
    log::set_level(previous);
    EXPECT_DOUBLE_EQ(s.drift.ratio, 1.0);
    EXPECT_FALSE(s.drift.anchor_set);
    EXPECT_TRUE(
        capture.contains("audio: nevěrohodná vzorkovací frekvence 20000 Hz (nominálně 48000 Hz) — "
                         "korekci driftu přeskakuji"));
}

TEST(DriftCorrector, WarmUpKeepsUnityRatioAndWholeChunks) {
    auto d = DriftCorrector::create();
    ASSERT_TRUE(d.has_value());
    std::vector<float> out;
    // Far too many samples for the time, but still within the first 1.5 s.
    ASSERT_TRUE(d->process(std::vector<float>(480 * 20, 0.1f), 1499ms, out).has_value());
    EXPECT_DOUBLE_EQ(d->ratio, 1.0);
    EXPECT_FALSE(d->anchor_set);
    EXPECT_EQ(out.size(), 480u * 20);
    EXPECT_EQ(d->total_in, 9600u);
    EXPECT_EQ(d->total_out, 9600u);
}

TEST(DriftCorrector, ShortInputWaitsForAWholeChunk) {
    auto d = DriftCorrector::create();
    ASSERT_TRUE(d.has_value());
    std::vector<float> out;
    ASSERT_TRUE(d->process(std::vector<float>(300, 0.1f), 10ms, out).has_value());
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(d->process(std::vector<float>(179, 0.1f), 20ms, out).has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d->pending.size(), 479u);
    // 479 + 11 = 490: one chunk goes out and 10 samples wait.
    ASSERT_TRUE(d->process(std::vector<float>(11, 0.1f), 30ms, out).has_value());
    EXPECT_EQ(out.size(), 480u);
    EXPECT_EQ(d->pending.size(), 10u);
}

// The end of a stream: every delivered sample comes out, the partial chunk and the two the
// interpolator holds back included, and nothing of the silence that completes the chunk.
TEST(DriftCorrector, FlushGivesEveryDeliveredSampleAndNoMore) {
    // Lengths around chunk borders. With 479 the output is 481 samples, more than the one chunk
    // that a single sample of silence would complete.
    for (const std::size_t n : {1u, 441u, 479u, 480u, 961u, 1439u}) {
        SCOPED_TRACE(n);
        auto d = DriftCorrector::create();
        ASSERT_TRUE(d.has_value());
        // Starting at 1 makes the first delivered sample 0.001, distinct from the two leading
        // zeros.
        const auto in = ramp_input(n, 1);
        std::vector<float> out;
        ASSERT_TRUE(d->process(in, 10ms, out).has_value());
        ASSERT_TRUE(d->flush(out).has_value());
        ASSERT_EQ(out.size(), n + 2);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 0.0f);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(out[i + 2], in[i]) << i;
        EXPECT_EQ(d->total_out, n + 2);
    }
}

}  // namespace
}  // namespace kelvarin::audio
