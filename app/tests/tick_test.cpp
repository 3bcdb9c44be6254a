#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_timing.hpp"
#include "kelvarin/core/log.hpp"
#include "test_app.hpp"
#include "tick.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using namespace std::chrono_literals;
using kelvarin::testing::FakeShell;
using kelvarin::testing::FakeTimingState;
using kelvarin::testing::TestApp;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kT0{std::chrono::seconds(100)};

TickRead rec(RecorderPhase state = RecorderPhase::Recording, float mic = -6.0f, float sys = -12.0f,
             bool writer_failed = false) {
    TickRead r;
    r.state = state;
    r.rec_id = std::string("r1");
    r.levels = Levels{mic, sys};
    r.writer_failed = writer_failed;
    return r;
}
TickRead idle() {
    return TickRead{};
}

}  // namespace

TEST(TickCore, ContinuationChoices) {
    struct Case {
        const char* name;
        std::int64_t gap_ms;
        TickRead read;
        TickPlan::Continuation continuation;
        ResumeReason reason;
    };
    const Case cases[] = {
        {"normal tick", 500, rec(), TickPlan::Continuation::None, ResumeReason::Wake},
        {"wake while recording", 20'000, rec(), TickPlan::Continuation::Restart,
         ResumeReason::Wake},
        {"just below a wake", 19'999, rec(), TickPlan::Continuation::None, ResumeReason::Wake},
        {"clock stepped back", -60'000, rec(), TickPlan::Continuation::None, ResumeReason::Wake},
        {"gap while paused", 60'000, rec(RecorderPhase::Paused), TickPlan::Continuation::None,
         ResumeReason::Wake},
        {"gap while idle", 60'000, idle(), TickPlan::Continuation::None, ResumeReason::Wake},
        {"lost capture", 500, rec(RecorderPhase::Recording, -6, -6, true),
         TickPlan::Continuation::Restart, ResumeReason::CaptureLost},
        // Both at once: only the wake path.
        {"wake and lost capture", 30'000, rec(RecorderPhase::Recording, -6, -6, true),
         TickPlan::Continuation::Restart, ResumeReason::Wake},
    };
    for (const auto& c : cases) {
        TickCore core(1'000'000);
        const auto plan = core.step(1'000'000 + c.gap_ms, kT0, c.read, false);
        EXPECT_EQ(plan.continuation, c.continuation) << c.name;
        if (plan.continuation != TickPlan::Continuation::None) {
            EXPECT_EQ(plan.reason, c.reason) << c.name;
        }
    }
    TickCore core(0);
    EXPECT_EQ(core.step(45'700, kT0, rec(), false).wake_gap_s, 45);
}

TEST(TickCore, AFailedContinuationIsRetriedWithItsReasonUntilSettled) {
    TickCore core(0);
    auto plan = core.step(500, kT0, rec(RecorderPhase::Recording, -6, -6, true), false);
    ASSERT_EQ(plan.continuation, TickPlan::Continuation::Restart);
    core.continuation_done(false);
    // Retries skip the wake and lost-capture checks.
    plan = core.step(60'000, kT0 + 1s, rec(RecorderPhase::Paused, -6, -6, true), false);
    EXPECT_EQ(plan.continuation, TickPlan::Continuation::Retry);
    EXPECT_EQ(plan.reason, ResumeReason::CaptureLost);
    core.continuation_done(true);
    plan = core.step(60'500, kT0 + 2s, rec(), false);
    EXPECT_EQ(plan.continuation, TickPlan::Continuation::None);
}

TEST(TickCore, SilenceStopTimer) {
    struct Step {
        Clock::duration at;
        TickRead read;
        bool armed;
        bool fires;
    };
    auto quiet = rec(RecorderPhase::Recording, -70, -61);
    auto loud = rec(RecorderPhase::Recording, -70, -59.9f);
    auto nan = rec(RecorderPhase::Recording, std::numeric_limits<float>::quiet_NaN(), -120);
    TickRead busy;  // a busy recorder: cached state, no id, levels -120
    busy.state = RecorderPhase::Recording;
    busy.levels = Levels{kSilenceDb, kSilenceDb};
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"fires after 30 s",
         {{0s, quiet, true, false}, {29'999ms, quiet, true, false}, {30s, quiet, true, true}}},
        {"a loud tick resets",
         {{0s, quiet, true, false},
          {20s, loud, true, false},
          {30s, quiet, true, false},
          {59'999ms, quiet, true, false},
          {60s, quiet, true, true}}},
        {"a pause resets",
         {{0s, quiet, true, false},
          {10s, rec(RecorderPhase::Paused, -90, -90), true, false},
          {11s, quiet, true, false},
          {40s, quiet, true, false},
          {41s, quiet, true, true}}},
        {"disarming resets",
         {{0s, quiet, true, false},
          {10s, quiet, false, false},
          {11s, quiet, true, false},
          {41s, quiet, true, true}}},
        {"NaN and a busy recorder count as silent",
         {{0s, nan, true, false}, {15s, busy, true, false}, {30s, busy, true, true}}},
        {"never armed", {{0s, quiet, false, false}, {40s, quiet, false, false}}},
    };
    for (const auto& [name, steps] : cases) {
        TickCore core(0);
        for (const auto& s : steps) {
            const auto plan = core.step(1000, kT0 + s.at, s.read, s.armed);
            EXPECT_EQ(plan.silence_stop.has_value(), s.fires) << name;
            if (plan.silence_stop) {
                EXPECT_EQ(*plan.silence_stop, "r1") << name;
            }
        }
    }
}

TEST(TickCore, IdleTicksEmitEveryFourthRecordingTicksAlways) {
    TickCore core(0);
    std::vector<bool> emits;
    for (int i = 0; i < 5; ++i)
        emits.push_back(core.step(0, kT0, idle(), false).emit);
    emits.push_back(core.step(0, kT0, rec(), false).emit);
    for (int i = 0; i < 4; ++i)
        emits.push_back(core.step(0, kT0, idle(), false).emit);
    EXPECT_EQ(emits, (std::vector<bool>{false, false, false, true, false, true, false, false, false,
                                        true}));
}

TEST(TickJson, KeysInByteOrderAndLevelsWidened) {
    TickRead r = rec(RecorderPhase::Recording, -18.3f, -120.0f);
    r.elapsed_ms = 1234;
    EXPECT_EQ(
        tick_json(r, std::string("pozor")),
        R"({"elapsed_ms":1234,"levels":{"mic_db":-18.299999237060547,"system_db":-120.0},"rec_id":"r1","state":"recording","warning":"pozor"})");
    TickRead i;
    i.levels =
        Levels{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(
        tick_json(i, std::nullopt),
        R"({"elapsed_ms":0,"levels":{"mic_db":null,"system_db":null},"rec_id":null,"state":"idle","warning":null})");
}

namespace {

// Runs the tick loop on this thread for `rounds` ticks with blocking bodies inline.
void run_ticks(TestApp& t, int rounds, std::function<void(int, FakeTimingState&)> hook = {}) {
    auto s = std::make_shared<FakeTimingState>();
    s->rounds_left = rounds;
    s->before_round = std::move(hook);
    tick_loop(t.app, kelvarin::testing::fake_timing(s));
    t.shell.drain();
    t.shell.pump();
}

}  // namespace

TEST(TickLoop, EmitsTicksAndKeepsTheCache) {
    TestApp t;
    t.script->warning = "mikrofon tichý";
    run_ticks(t, 8);
    // Idle: the 4th and the 8th tick.
    EXPECT_EQ(t.shell.emits_of("recorder-tick").size(), 2u);
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    t.shell.pump();
    run_ticks(t, 3);
    const auto ticks = t.shell.emits_of("recorder-tick");
    ASSERT_EQ(ticks.size(), 5u);
    EXPECT_NE(ticks.back().payload.find(R"("levels":{"mic_db":-6.0,"system_db":-12.0})"),
              std::string::npos);
    EXPECT_NE(ticks.back().payload.find(R"("warning":"mikrofon tichý")"), std::string::npos);
    EXPECT_EQ(t.state->status.get().warning, "mikrofon tichý");
    EXPECT_EQ(t.state->status.get().state, RecorderPhase::Recording);
    EXPECT_EQ(t.shell.tray_item("status"), std::nullopt);  // no tray was built; nothing breaks
    // Ticks go only to windows on screen: a hidden page is never woken by them.
    for (const auto& tick : ticks)
        EXPECT_TRUE(tick.shown_only);
}

TEST(TickLoop, APageThatComesOnScreenGetsTheStateAtOnce) {
    TestApp t;
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    t.shell.pump();
    emit_tick_now(t.app);
    const auto ticks = t.shell.emits_of("recorder-tick");
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_TRUE(ticks[0].shown_only);
    EXPECT_NE(ticks[0].payload.find(R"("state":"recording")"), std::string::npos);
    EXPECT_NE(ticks[0].payload.find(R"("levels":{"mic_db":-6.0,"system_db":-12.0})"),
              std::string::npos);
}

// The real pause of the loops: an interval passes when nothing stops it, and a stop raised
// meanwhile ends it at once, however long it was meant to last.
TEST(TickLoop, TheRealWaitEndsWithTheStop) {
    const LoopTiming real = LoopTiming::real();
    Signal stop;
    EXPECT_TRUE(real.wait(1ms, stop));
    std::thread raiser([&] { stop.raise(); });
    EXPECT_FALSE(real.wait(24h, stop));
    raiser.join();
    EXPECT_FALSE(real.wait(24h, stop));  // raised before the wait: no wait at all
}

// Idle with no page on screen the loop sleeps on its bell rather than ticking; a recording
// started meanwhile wakes it, and the hour it slept is no wake from a system sleep. A page on
// screen, or a recording, keeps the ticks going.
TEST(TickLoop, IdleWithNoPageItSleepsUntilTheBellRings) {
    struct Case {
        const char* name;
        bool shown;
        bool recording;
        int idle_waits;
    };
    const Case cases[] = {
        {"idle, no page", false, false, 1},
        {"idle, a page on screen", true, false, 0},
        {"recording, no page", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp t;
        t.shell.shown = c.shown;
        if (c.recording) {
            ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
        }
        t.shell.pump();
        log::Capture logs;
        auto s = std::make_shared<FakeTimingState>();
        s->rounds_left = 4;
        s->on_idle = [&](FakeTimingState& f) {
            f.wall_ms += 3'600'000;
            f.mono += 1h;
            EXPECT_TRUE(start_recording_action(t.app, std::nullopt));
            t.shell.pump();
            return true;
        };
        tick_loop(t.app, kelvarin::testing::fake_timing(s));
        EXPECT_EQ(s->idle_waits, c.idle_waits);
        EXPECT_FALSE(logs.contains("nový segment"));
        EXPECT_EQ(t.script->started.size(), c.idle_waits > 0 || c.recording ? 1u : 0u);
    }
}

TEST(TickLoop, EndsOnceTheShutdownBegan) {
    TestApp t;
    t.state->shutting_down.raise();
    auto s = std::make_shared<FakeTimingState>();
    s->rounds_left = 100;
    tick_loop(t.app, kelvarin::testing::fake_timing(s));
    EXPECT_EQ(s->round, 1);
}

TEST(TickLoop, ALostCaptureContinuesInANewSegment) {
    TestApp t;
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    log::Capture logs;
    run_ticks(t, 3, [&](int round, FakeTimingState&) {
        if (round == 2) t.script->writer_failed = true;
    });
    EXPECT_TRUE(logs.contains("nahrávací vrstva ztratila otevřený segment — pokračuji novým"));
    EXPECT_TRUE(logs.contains("nahrávání po probuzení pokračuje"));
    ASSERT_EQ(t.script->started.size(), 2u);
    EXPECT_EQ(t.script->started[1].filename(), "seg-001.ogg");
    EXPECT_TRUE(t.shell.notifications().empty());  // it went on at the first attempt
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Recording);
}

TEST(TickLoop, AFailingContinuationTellsOnceRetriesAndTellsWhenItGoesOn) {
    TestApp t;
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    log::Capture logs;
    run_ticks(t, 6, [&](int round, FakeTimingState& s) {
        if (round == 2) {
            s.wall_ms += 40'000;  // the machine slept
            t.script->fail_starts = 3;
        }
    });
    EXPECT_TRUE(logs.contains("probuzení po 40 s — nový segment"));
    EXPECT_EQ(logs.count("nelze pokračovat v nahrávání (Wake): disk plný"), 3u);
    const auto n = t.shell.notifications();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].title, "Nahrávání se přerušilo");
    EXPECT_EQ(n[0].body,
              "Po probuzení se nepodařilo pokračovat. Zkouším to dál — zkontroluj mikrofon.");
    EXPECT_EQ(n[1].title, "Nahrávání pokračuje");
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Recording);
    const auto s = t.state->status.get();
    EXPECT_FALSE(s.problem);
    EXPECT_EQ(s.problem_text, std::nullopt);
}

TEST(TickLoop, TheFailureTextStaysWhileRetrying) {
    TestApp t;
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    run_ticks(t, 3, [&](int round, FakeTimingState&) {
        if (round == 2) {
            t.script->writer_failed = true;
            t.script->fail_starts = 100;
        }
    });
    const auto s = t.state->status.get();
    EXPECT_TRUE(s.problem);
    EXPECT_EQ(s.problem_text,
              "Nahrávání se přerušilo a nepodařilo se pokračovat: disk plný Zkouším dál…");
    EXPECT_EQ(current_warning(*t.state), s.problem_text);
    ASSERT_EQ(t.shell.notifications().size(), 1u);
    EXPECT_EQ(t.shell.notifications()[0].body,
              "Nahrávání se přerušilo a nejde na něj navázat. Zkouším to dál — zkontroluj mikrofon "
              "a místo na disku.");
    // The user stops it: the next retry finds nothing paused and clears the text.
    t.script->fail_starts = 0;
    ASSERT_TRUE(stop_recording_action(t.app));
    run_ticks(t, 1);
    EXPECT_EQ(t.state->status.get().problem_text, std::nullopt);
}

TEST(TickLoop, HalfAMinuteOfSilenceStopsTheArmedRecordingOnce) {
    TestApp t({.blocking = FakeShell::Blocking::Inline});
    t.script->levels = Levels{-80.0f, -90.0f};
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt, StartFlags{true, true}));
    log::Capture logs;
    run_ticks(t, 62);
    // The whole line: nothing may follow the sentence.
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const log::Capture::Line& l) {
                                return l.text ==
                                       "app: 30 s ticha na obou kanálech — ukončuji nahrávání";
                            }),
              1);
    EXPECT_EQ(logs.count("zařazena do fronty po tichu"), 1u);
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Idle);
    ASSERT_EQ(t.shell.notifications().size(), 1u);
    EXPECT_EQ(t.shell.notifications()[0].title, "Nahrávání ukončeno");
    EXPECT_FALSE(t.state->silence_stop_armed.load());
}

TEST(SilenceStop, ARecordingStartedSinceIsLeftAlone) {
    TestApp t;
    auto first = start_recording_action(t.app, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(stop_recording_action(t.app));
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    stop_after_silence(t.app, *first);
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Recording);
    EXPECT_TRUE(t.shell.notifications().empty());
}
