/*
 * Checks the recording actions against a scripted recorder in TestApp: the returned value or
 * refusal text, the recorder's phase and the flags in the shared state. The flags matter as much
 * as the results, since they must stay right through failed stops, refused starts and stale
 * values.
 */
#include <gtest/gtest.h>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/log.hpp"
#include "shutdown.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::testing::TestApp;

TEST(RecordingActions, StartPauseResumeStopKeepTheFlags) {
    TestApp t;
    log::Capture logs;
    auto id = start_recording_action(t.app, std::string("Porada"));
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(t.state->recording_flag->load());
    EXPECT_FALSE(t.state->auto_started.load());
    EXPECT_TRUE(logs.contains("app: nahrávání " + *id + " začalo"));

    ASSERT_TRUE(pause_recording_action(t.app));
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Paused);
    // A stop while paused queues the recording.
    auto row = stop_recording_action(t.app);
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->id, *id);
    EXPECT_EQ(row->state, RowState::Queued);
    EXPECT_FALSE(t.state->recording_flag->load());
    EXPECT_TRUE(logs.contains("nahrávání " + *id + " zastaveno, ve frontě"));
}

TEST(RecordingActions, RefusalsPassTheRecorderTextsAndFlagsFollowTheRules) {
    TestApp t;
    // Nothing runs: stop, pause and resume refuse.
    EXPECT_EQ(stop_recording_action(t.app).error(), "nic se nenahrává");
    EXPECT_EQ(pause_recording_action(t.app).error(), "nic se nenahrává");
    EXPECT_EQ(resume_recording_action(t.app).error(), "nic se nenahrává");

    // A failed stop still clears every recording flag.
    t.state->auto_started = true;
    t.state->silence_stop_armed = true;
    t.state->recording_flag->store(true);
    // Nothing is recording and the flags above were set by hand, so only the failing path of the
    // stop can have cleared them.
    ASSERT_FALSE(stop_recording_action(t.app));
    EXPECT_FALSE(t.state->auto_started.load());
    EXPECT_FALSE(t.state->silence_stop_armed.load());
    EXPECT_FALSE(t.state->recording_flag->load());

    // A failed start leaves the flag as it was.
    t.script->fail_next_start = "mikrofon chybí";
    // The scripted failure is used up by this start; the next one succeeds.
    auto failed = start_recording_action(t.app, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "mikrofon chybí");
    EXPECT_FALSE(t.state->recording_flag->load());

    // Both automatic flags are asked for, so the refused start below, which carries the defaults,
    // would show up if it overwrote them.
    auto id = start_recording_action(t.app, std::nullopt, StartFlags{true, true});
    ASSERT_TRUE(id);
    EXPECT_TRUE(t.state->auto_started.load());
    EXPECT_TRUE(t.state->silence_stop_armed.load());
    auto second = start_recording_action(t.app, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "nahrávání už běží (" + *id + ")");
    // The refused start changed nothing of the running one.
    EXPECT_TRUE(t.state->auto_started.load());
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Recording);
}

TEST(RecordingActions, AManualStartNeverInheritsAutomaticFlags) {
    TestApp t;
    // Stale values, as a racing stop could once leave them.
    t.state->auto_started = true;
    t.state->silence_stop_armed = true;
    // A start without flags has to write false into both, not merely skip setting them.
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    EXPECT_FALSE(t.state->auto_started.load());
    EXPECT_FALSE(t.state->silence_stop_armed.load());
}

// stop_recording_if has three outcomes: an error, success with no row when another recording is
// running, and success with the stopped row. Hence the two checks, first on the result and then on
// the value inside it.
TEST(RecordingActions, StopIfStopsOnlyTheRecordingItWasArmedFor) {
    TestApp t;
    auto first = start_recording_action(t.app, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(stop_recording_action(t.app));
    auto second = start_recording_action(t.app, std::nullopt);
    ASSERT_TRUE(second);
    // The first recording is over and the second runs, so this id is stale: the call succeeds,
    // stops nothing and leaves the recorder recording.
    auto stale = stop_recording_if(t.app, *first);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->has_value());
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Recording);
    auto current = stop_recording_if(t.app, *second);
    ASSERT_TRUE(current);
    ASSERT_TRUE(current->has_value());
    EXPECT_EQ((*current)->id, *second);
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Idle);
}

TEST(RecordingActions, NoStartOnceTheShutdownBegan) {
    TestApp t;
    // Raised before the start, so the refusal has to come from the action itself; the recorder
    // stays idle.
    t.state->shutting_down.raise();
    auto r = start_recording_action(t.app, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Aplikace se ukončuje, nahrávání nezačne.");
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Idle);
}

// Without a registered state the actions return an error instead of reaching for it, and the tray
// refresh posts nothing to the shell's queue.
TEST(RecordingActions, BeforeRegistrationEveryActionRefuses) {
    TestApp t({.register_state = false});
    EXPECT_FALSE(start_recording_action(t.app, std::nullopt));
    EXPECT_FALSE(stop_recording_action(t.app));
    refresh_tray(t.app);  // does nothing
    EXPECT_EQ(t.shell.queued(), 0u);
}
