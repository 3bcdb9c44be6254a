#include <gtest/gtest.h>

#include <cmath>

#include "kelvarin/core/log.hpp"
#include "segment_writer.hpp"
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
        state.emplace(std::move(*w), sources, t0);
    }
    void step_to(std::chrono::milliseconds at) {
        auto r = writer_step(*state, t0 + at);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    // Samples straight into a source's buffer, past the drift corrector.
    void feed_mic(std::size_t n, float v) {
        std::vector<float> s(n, v);
        sources->with_mic([&](SourceState& st) { st.buffer.push(s); });
    }
    void feed_system(std::size_t n, float v) {
        std::vector<float> s(n, v);
        sources->with_system([&](SourceState* st) { st->buffer.push(s); });
    }
    const std::vector<float>& pending() { return *state->writer.pending; }

    TempDir dir;
    fs::path path = dir / "seg-000.ogg";
    Clock::time_point t0 = Clock::now();
    std::shared_ptr<CaptureSources> sources;
    std::optional<SegmentWriterState> state;
};

TEST_F(WriterStep, SilentSegmentOfOneSecondHoldsFiftyPackets) {
    open();
    step_to(1010ms);
    auto stats = finish_segment(*state);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->frames, 50u);
    EXPECT_EQ(stats->duration_ms, 1000u);
    EXPECT_EQ(stats->mic_padded, 50u * 960);
    EXPECT_EQ(stats->sys_padded, 50u * 960);
    EXPECT_EQ(stats->mic_samples, 0u);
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
    EXPECT_TRUE(state->writer.faded_in);
    for (std::size_t k = 0; k < 960; ++k)
        ASSERT_FLOAT_EQ(pending()[2 * k], 0.5f * static_cast<float>(k) / 960.0f);
    step_to(240ms);  // the next one passes unchanged
    EXPECT_EQ(pending()[0], 0.5f);
    EXPECT_EQ(pending()[1918], 0.5f);
}

TEST_F(WriterStep, FadeInWaitsAtMostTwentyFiveFrames) {
    open();
    step_to(500ms);  // frames 0..24, all silent
    EXPECT_FALSE(state->writer.faded_in);
    step_to(520ms);  // frame 25 is faded in whatever it holds
    EXPECT_TRUE(state->writer.faded_in);
    feed_mic(960, 0.5f);
    step_to(540ms);
    EXPECT_EQ(pending()[0], 0.5f);
    EXPECT_EQ(pending()[1918], 0.5f);
}

TEST_F(WriterStep, LagIsLoggedAndEveryFrameStillWritten) {
    open();
    log::Capture capture;
    step_to(600ms);
    EXPECT_TRUE(capture.contains("recorder_audio::capture: zapisovač zaostal o 30 rámců (600 ms)"));
    EXPECT_EQ(state->frames_done, 30u);
    EXPECT_EQ(state->writer.packets_written(), 29u);  // the 30th is pending
    step_to(620ms);
    EXPECT_EQ(capture.count("zaostal"), 1u);
}

TEST_F(WriterStep, LevelsFollowTheDecayingPeak) {
    open(/*with_system=*/false);
    feed_mic(960, 1.0f);
    step_to(20ms);
    auto l = sources->levels();
    ASSERT_TRUE(l.has_value());
    EXPECT_FLOAT_EQ(l->mic_db, 0.0f);
    EXPECT_FLOAT_EQ(l->system_db, -120.0f);
    step_to(40ms);
    EXPECT_NEAR(sources->levels()->mic_db, 20 * std::log10(0.85), 1e-3);
    step_to(60ms);
    EXPECT_NEAR(sources->levels()->mic_db, 40 * std::log10(0.85), 1e-3);
    step_to(4000ms);
    EXPECT_FLOAT_EQ(sources->levels()->mic_db, -120.0f);
    // Without a system source the right channel is silent and nothing is counted.
    for (std::size_t i = 0; i < 960; ++i)
        ASSERT_EQ(pending()[2 * i + 1], 0.0f);
    auto stats = finish_segment(*state);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->sys_samples, 0u);
    EXPECT_EQ(stats->sys_padded, 0u);
    EXPECT_EQ(stats->sys_dropped, 0u);
}

// A channel whose buffer stays fuller than the other's over a whole second is behind it by
// that much; the difference is dropped so that both are written in step. A second in which a
// buffer ran short (a stream that is starting or gone) is not judged.
TEST_F(WriterStep, ChannelsAreKeptInStep) {
    struct Case {
        const char* name;
        std::size_t mic_extra, sys_extra;
        std::uint64_t mic_dropped, sys_dropped;
    } cases[] = {
        {"microphone behind", 4800, 0, 4800, 0},
        {"system behind", 0, 2400, 0, 2400},
        {"within 10 ms", 400, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // A second's worth each, the last take leaving exactly one frame.
        feed_mic(51 * 960 + c.mic_extra, 0.1f);
        feed_system(51 * 960 + c.sys_extra, 0.1f);
        step_to(1000ms);
        EXPECT_EQ(sources->mic_counters().dropped, c.mic_dropped);
        EXPECT_EQ(sources->system_counters()->dropped, c.sys_dropped);
        EXPECT_EQ(sources->mic_counters().padded, 0u);
        state.reset();
    }
    // The system buffer runs short in the window: nothing is judged.
    open();
    feed_mic(60 * 960, 0.1f);
    feed_system(10 * 960, 0.1f);
    step_to(1000ms);
    EXPECT_EQ(sources->mic_counters().dropped, 0u);
}

TEST(LevelReading, FreshForUnderOneAndAHalfSeconds) {
    const auto now = Clock::now();
    const Levels meter{-6.0f, -30.0f};
    struct Case {
        const char* name;
        std::optional<std::chrono::nanoseconds> age;  // absent: no reading
        Levels expected;
    } cases[] = {
        {"no reading", std::nullopt, Levels{}},
        {"just taken", 0ns, meter},
        {"one frame old", 20ms, meter},
        {"just under 1.5 s", 1500ms - 1ns, meter},
        {"exactly 1.5 s", 1500ms, Levels{}},
        {"two seconds", 2s, Levels{}},
        {"stamped later than now", -3s, meter},
    };
    for (const auto& c : cases) {
        std::optional<LevelReading> r;
        if (c.age) r = LevelReading{meter.mic_db, meter.system_db, now - *c.age};
        EXPECT_EQ(levels_at(r, now), c.expected) << c.name;
    }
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
    std::thread t([&, st = SegmentWriterState(std::move(*w), sources, Clock::now())]() mutable {
        result = writer_thread_main(std::move(st), stop, slot);
    });
    // Wait until the clock has produced a few frames.
    const auto deadline = Clock::now() + 20s;
    while (!sources->levels() && Clock::now() < deadline)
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
    sources->with_mic([](SourceState& s) { s.buffer.push(std::vector<float>(24000, 0.5f)); });
    sources->with_system([](SourceState* s) { s->buffer.push(std::vector<float>(960, 0.5f)); });
    auto c = OpusEncoder::create();
    ASSERT_TRUE(c.has_value());
    auto w = OggOpusWriter::create(dir / "seg-000.ogg", 5, std::move(c->encoder), 2, c->pre_skip);
    ASSERT_TRUE(w.has_value());
    std::atomic<bool> stop{true};  // one step, then finish
    ErrorSlot slot;
    auto result = writer_thread_main(SegmentWriterState(std::move(*w), sources, Clock::now()),
                                     stop, slot);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(sources->mic_counters().dropped, 24000u);
    EXPECT_EQ(sources->system_counters()->dropped, 960u);
    EXPECT_EQ(sources->mic_counters().pushed, 24000u);
}

}  // namespace
}  // namespace kelvarin::audio
