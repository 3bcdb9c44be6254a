/*
 * Checks meeting detection at two levels: DetectionMachine alone, fed with signals and made-up
 * times, and detection_loop with a whole test app behind it. In the loop tests a hook runs before
 * each poll and changes shared slots, which the loop then reads as the current signal, microphone
 * holder or obstacle. Time is simulated at 2 s a poll and everything runs on the test's thread, so
 * the outcome of each poll is fixed. The results are read from the recorder state, the shell's
 * windows and notifications, and the captured log.
 */
#include <gtest/gtest.h>

#include "detection.hpp"
#include "fake_timing.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/wav.hpp"
#include "test_app.hpp"
#include "windows.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using namespace std::chrono_literals;
using kelvarin::testing::FakeShell;
using kelvarin::testing::FakeTimingState;
using kelvarin::testing::TestApp;
using Decision = DetectionMachine::Decision;
using Phase = DetectionMachine::Phase;

namespace {

// A title together with the microphone. The other two signals each lack one half: kMicOnly has no
// title, and kTitleOnly is the one that must not lead to any action.
const MeetingSignal kMeet{std::string("Meet - Porada"), DetectionMode::TitleAndMic};
const MeetingSignal kMicOnly{std::nullopt, DetectionMode::MicOnly};
const MeetingSignal kTitleOnly{std::string("Meet - Porada"), DetectionMode::TitleOnly};
// Steps give offsets from this point, so the machine is tested without reading the real clock.
const std::chrono::steady_clock::time_point kT0{std::chrono::seconds(50)};

}  // namespace

TEST(DetectionMachine, FollowsOneMeetingAtATime) {
    struct Step {
        std::chrono::seconds at;
        std::optional<MeetingSignal> signal;
        Decision decision;
        Phase phase;
        // Empty means that set_handled is not called after this step, as on polls where there was
        // nothing to act on.
        std::optional<bool> handled_after;  // what the action reports
    };
    // The second case pins the limit from both sides. Absent from 2 s and back at 16 s is a gap of
    // 14 s, so the meeting goes on and is not acted on again. Absent from 18 s, it is still
    // waiting at 32 s (14 s) and ends at 33 s (exactly 15 s). The end is reported once, and the
    // next signal then counts as a new meeting.
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"a meeting window alone never acts, the microphone then does once",
         {{0s, kTitleOnly, Decision::None, Phase::Present, {}},
          {2s, kTitleOnly, Decision::None, Phase::Present, {}},
          {4s, kMeet, Decision::Act, Phase::Present, true},
          {6s, kMeet, Decision::None, Phase::Present, {}}}},
        {"a short gap continues the meeting, 15 s end it",
         {{0s, kMeet, Decision::Act, Phase::Present, true},
          {2s, std::nullopt, Decision::None, Phase::AbsentSince, {}},
          {16s, kMeet, Decision::None, Phase::Present, {}},
          {18s, std::nullopt, Decision::None, Phase::AbsentSince, {}},
          {32s, std::nullopt, Decision::None, Phase::AbsentSince, {}},
          {33s, std::nullopt, Decision::MeetingEnd, Phase::Idle, {}},
          {35s, std::nullopt, Decision::None, Phase::Idle, {}},
          {37s, kMicOnly, Decision::Act, Phase::Present, true}}},
        {"an unhandled meeting is tried again",
         {{0s, kMeet, Decision::Act, Phase::Present, false},
          {2s, kMeet, Decision::Act, Phase::Present, false},
          {4s, std::nullopt, Decision::None, Phase::AbsentSince, {}},
          {6s, kMeet, Decision::Act, Phase::Present, true},
          {8s, kMeet, Decision::None, Phase::Present, {}}}},
    };
    for (const auto& [name, steps] : cases) {
        DetectionMachine m;
        for (const auto& s : steps) {
            EXPECT_EQ(m.on_poll(s.signal, kT0 + s.at), s.decision)
                << name << " at " << s.at.count();
            EXPECT_EQ(m.phase(), s.phase) << name << " at " << s.at.count();
            // Called after the decision and phase were checked, as the action's result only
            // matters for later polls: false makes the next poll with a signal return Act again,
            // even across a short gap.
            if (s.handled_after) m.set_handled(*s.handled_after);
        }
    }
    // With no set_handled call in between, both polls belong to the same unhandled meeting, and
    // attempts goes from 1 to 2.
    DetectionMachine m;
    m.on_poll(kMeet, kT0);
    EXPECT_EQ(m.attempts(), 1);
    m.on_poll(kMeet, kT0 + 2s);
    EXPECT_EQ(m.attempts(), 2);
}

namespace {

struct Detection {
    TestApp t{{.blocking = FakeShell::Blocking::Inline}};
    // The fixture keeps its own reference to each slot and passes another to the loop, so a test
    // can change values while the loop is running.
    std::shared_ptr<MeetingSlot> slot = std::make_shared<MeetingSlot>();
    capture::SharedTextSlot obstacle = std::make_shared<capture::TextSlot>();
    capture::SharedTextSlot mic = std::make_shared<capture::TextSlot>();
    std::optional<std::string> title_unavailable;

    // Polls `rounds` times, 2 s apart, on this thread; the hook may change the signal.
    void run(int rounds, std::function<void(int)> hook = {}) {
        // A new context for each run, since it is moved into the loop. The app in t stays, so a
        // second run continues with the recorder and window state left by the first.
        DetectionContext ctx;
        ctx.sources.push_back(std::make_unique<ManualDetector>(slot));
        ctx.title_unavailable_reason = title_unavailable;
        ctx.mic_holder_slot = mic;
        ctx.obstacle_slot = obstacle;
        auto s = std::make_shared<FakeTimingState>();
        // Ends the loop after this many polls; detection_loop then returns to the caller instead
        // of running on.
        s->rounds_left = rounds;
        s->before_round = [hook](int round, FakeTimingState&) {
            if (hook) hook(round);
        };
        detection_loop(t.app, std::move(ctx), kelvarin::testing::fake_timing(s));
        // Carries out the work that the loop queued for the shell, so windows and notifications
        // are up to date when run returns.
        t.shell.pump();
    }
};

}  // namespace

TEST(DetectionLoop, AutoStartsNotifiesAndStopsAtTheMeetingEnd) {
    Detection d;
    log::Capture logs;
    RecorderPhase after_one{}, after_eight{};
    d.run(10, [&](int round) {
        // Poll n comes at 2n s: the signal is there for poll 1 only.
        if (round == 1) d.slot->set(kMicOnly);
        // The hook comes before its poll, so round 2 sees what poll 1 did, and clearing the slot
        // here makes poll 2 the first without a signal.
        if (round == 2) {
            after_one = d.t.recorder_state();
            EXPECT_TRUE(d.t.state->auto_started.load());
            // Armed because this meeting was found by the microphone alone. The test of a meeting
            // window further down expects it off for a signal that has a title too.
            EXPECT_TRUE(d.t.state->silence_stop_armed.load());
            d.slot->set(std::nullopt);
        }
        // Absent since poll 2 (4 s); poll 9 (18 s) is 14 s later, poll 10 (20 s) 16 s.
        if (round == 10) after_eight = d.t.recorder_state();
    });
    EXPECT_TRUE(logs.contains("detekce: schůzka bez titulku (MicOnly)"));
    EXPECT_EQ(after_one, RecorderPhase::Recording);
    EXPECT_EQ(after_eight, RecorderPhase::Recording);
    // One notification for the start; the end of the meeting adds none.
    ASSERT_EQ(d.t.shell.notifications().size(), 1u);
    EXPECT_EQ(d.t.shell.notifications()[0].title, "● Nahrávám schůzku");
    EXPECT_EQ(d.t.shell.notifications()[0].body, "Zrušit můžeš v Kelvarin Recorder (tray menu).");
    EXPECT_TRUE(logs.contains("detekce: schůzka skončila"));
    EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Idle);
    EXPECT_EQ(logs.count("zařazena do fronty"), 1u);
    EXPECT_FALSE(d.t.state->auto_started.load());
}

TEST(DetectionLoop, AManualRecordingSurvivesTheMeetingEnd) {
    Detection d;
    ASSERT_TRUE(start_recording_action(d.t.app, std::nullopt));
    log::Capture logs;
    // The signal is gone from poll 2 (4 s), so the end falls on poll 10 (20 s, 16 s later). Twelve
    // rounds leave room for it.
    d.run(12, [&](int round) { d.slot->set(round == 1 ? std::optional(kMeet) : std::nullopt); });
    EXPECT_TRUE(logs.contains("detekce: schůzka skončila"));
    // The end was noticed, as the log line shows, but it stops only a recording that detection
    // itself started.
    EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Recording);
}

TEST(DetectionLoop, AMeetingWindowAloneNeverActs) {
    Detection d;
    d.slot->set(kTitleOnly);
    d.run(5);
    EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Idle);
    EXPECT_TRUE(d.t.shell.notifications().empty());
    EXPECT_EQ(d.t.shell.windows_created(), 0);
    // The same title with the microphone added is enough to start, which shows that the missing
    // microphone was what held the first five polls back.
    d.slot->set(kMeet);
    d.run(3);
    EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Recording);
    EXPECT_FALSE(d.t.state->silence_stop_armed.load());
}

TEST(DetectionLoop, AskModeOpensTheAskWindowAndClosesItAtTheEnd) {
    Detection d;
    d.t.state->auto_mode.set(AutoMode::Ask);
    d.mic->set(std::string("Firefox"));
    d.slot->set(kMeet);
    d.run(1);
    auto w = d.t.shell.window("ask");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.page, "ask.html");
    EXPECT_EQ(w->spec.title, "Nahrát schůzku?");
    EXPECT_EQ(w->spec.width, 360);
    EXPECT_EQ(w->spec.height, 160);
    // With a 360 by 160 window this leaves 24 pixels to the right and bottom edges: 896 + 360 =
    // 1256 = 1280 - 24 and 616 + 160 = 776 = 800 - 24.
    EXPECT_EQ(w->spec.position, (std::pair{1280 - 384, 800 - 184}));
    EXPECT_TRUE(w->spec.visible);
    EXPECT_TRUE(w->spec.always_on_top);
    // The window appears above the others but must not take the keyboard from the meeting the user
    // is in.
    EXPECT_FALSE(w->spec.focus_on_show);
    EXPECT_FALSE(w->spec.decorated);
    EXPECT_FALSE(w->spec.resizable);
    EXPECT_TRUE(w->spec.skip_taskbar);
    EXPECT_EQ(d.t.state->ask_title.get(), "Meet - Porada");
    EXPECT_EQ(d.t.state->ask_mic_hint.get(), "Firefox");
    EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Idle);

    // A second app for the closing half: the meeting is there for one poll and its end comes at
    // poll 10.
    Detection e;
    e.t.state->auto_mode.set(AutoMode::Ask);
    bool open_mid = false;
    e.run(12, [&](int round) {
        e.slot->set(round == 1 ? std::optional(kMeet) : std::nullopt);
        // Window work is queued, so it is pumped in every round; otherwise the check in round 5
        // would not see the window yet.
        e.t.shell.pump();
        if (round == 5) open_mid = e.t.shell.window("ask").has_value();
    });
    EXPECT_TRUE(open_mid);
    EXPECT_FALSE(e.t.shell.window("ask"));
    // The texts go together with the window, so the next question cannot show the title of a past
    // meeting.
    EXPECT_EQ(e.t.state->ask_title.get(), std::nullopt);
    EXPECT_EQ(e.t.state->ask_mic_hint.get(), std::nullopt);
}

TEST(DetectionLoop, AnOpenAskWindowIsLeftAsItIsAndOnlyItsTextsChange) {
    Detection d;
    d.t.state->auto_mode.set(AutoMode::Ask);
    // create_window returns an error, so a false result means the window was opened. It is the one
    // window counted below.
    ASSERT_FALSE(d.t.shell.create_window(ask_window_spec(std::nullopt)));
    d.mic->set(std::string("Chromium"));
    d.slot->set(kMicOnly);
    d.run(2);
    EXPECT_EQ(d.t.shell.windows_created(), 1);
    // No further show call: the window is not brought up again while the user may be looking at
    // it.
    EXPECT_EQ(d.t.shell.window("ask")->shows, 0);
    // kMicOnly has no title, so only the microphone hint is filled in.
    EXPECT_EQ(d.t.state->ask_title.get(), std::nullopt);
    EXPECT_EQ(d.t.state->ask_mic_hint.get(), "Chromium");
}

TEST(DetectionLoop, AnAskWindowThatCannotOpenIsLoggedAndNotRetried) {
    Detection d;
    d.t.state->auto_mode.set(AutoMode::Ask);
    d.t.shell.fail_create_window = "žádný displej";
    // Without a monitor there is nothing to compute a position from, and the attempt has to get as
    // far as create_window all the same.
    d.t.shell.monitor = std::nullopt;
    log::Capture logs;
    d.slot->set(kMeet);
    d.run(3, [&](int) { d.t.shell.pump(); });
    // The signal was there at all three polls, so a single line means that a failed question still
    // counts as handled. A failed automatic start is treated differently and is tried again.
    EXPECT_EQ(logs.count("okno dotazu nelze otevřít: žádný displej"), 1u);
}

TEST(DetectionLoop, WithoutTitlesAutomaticModeAsksInstead) {
    Detection d;
    // The mode is left as TestApp sets it, which starts recordings by itself in the other tests.
    // This reason alone turns the start into a question.
    d.title_unavailable = "GNOME neukazuje titulky oken";
    log::Capture logs;
    d.slot->set(kMicOnly);
    d.run(1);
    EXPECT_TRUE(logs.contains(
        "detekce: bez titulků oken se nespouštím sám — ptám se (GNOME neukazuje titulky oken)"));
    EXPECT_TRUE(d.t.shell.window("ask"));
    EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Idle);
}

TEST(DetectionLoop, AFailingAutoStartIsTriedThreeTimes) {
    Detection d;
    // More failures than there are polls, so no start can succeed and the three log lines come
    // from the limit on attempts.
    d.t.script->fail_starts = 10;
    log::Capture logs;
    d.slot->set(kMeet);
    d.run(5);
    EXPECT_EQ(logs.count("auto-start nahrávání selhal: disk plný"), 3u);
    EXPECT_EQ(d.t.state->status.get().problem_text,
              "Schůzku se nepodařilo začít nahrávat: disk plný");
    // The text is set without the problem flag, so the two fields have to be read separately.
    EXPECT_FALSE(d.t.state->status.get().problem);
}

TEST(DetectionLoop, RefusesWhenUnpairedOffOrShuttingDown) {
    struct Case {
        const char* name;
        std::function<void(Detection&)> setup;
        const char* log;
    };
    const Case cases[] = {
        {"unpaired", [](Detection& d) { d.t.state->paired = false; },
         "detekce: zařízení není spárováno, nahrávání nezačíná"},
        {"shutting down", [](Detection& d) { d.t.state->shutting_down.raise(); },
         "detekce: aplikace se ukončuje, nahrávání nezačíná"},
        {"off", [](Detection& d) { d.t.state->auto_mode.set(AutoMode::Off); },
         "detekce: schůzka Meet - Porada"},
    };
    for (const auto& c : cases) {
        Detection d;
        // The setup comes before the log capture and the run, so the first poll already meets the
        // refusing state.
        c.setup(d);
        log::Capture logs;
        d.slot->set(kMeet);
        d.run(3);
        EXPECT_TRUE(logs.contains(c.log)) << c.name;
        // Three polls with the signal but one line: a refusal counts as handled and is not
        // repeated for the same meeting.
        EXPECT_EQ(logs.count("detekce: schůzka Meet - Porada"), 1u)
            << c.name;  // handled: once only
        EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Idle) << c.name;
        EXPECT_EQ(d.t.shell.windows_created(), 0) << c.name;
    }
}

TEST(DetectionLoop, ObstacleChangesAreLoggedOnceAndKeptForTheWarning) {
    Detection d;
    log::Capture logs;
    std::optional<std::string> warning_mid;
    d.run(6, [&](int round) {
        if (round == 1) d.obstacle->set(std::string("pactl chybí"));
        if (round == 4) {
            // Read before poll 4, when the obstacle has been seen by polls 1 to 3. It was logged
            // once but is still kept as the current warning.
            warning_mid = current_warning(*d.t.state);
            d.obstacle->set(std::nullopt);
        }
    });
    EXPECT_EQ(logs.count("detekce schůzek nefunguje: pactl chybí"), 1u);
    EXPECT_EQ(warning_mid, "pactl chybí");
    EXPECT_EQ(logs.count("detekce schůzek: překážka zmizela, hlídám schůzky dál"), 1u);
    EXPECT_EQ(d.t.state->status.get().detection_problem, std::nullopt);
}

TEST(DetectionLoop, TheMeetingEndLeavesARecordingStartedByHandMeanwhile) {
    Detection d;
    d.run(12, [&](int round) {
        d.slot->set(round == 1 ? std::optional(kMeet) : std::nullopt);
        if (round == 3) {
            // The user stops the automatic recording and starts one by hand.
            EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Recording);
            EXPECT_TRUE(stop_recording_action(d.t.app));
            // The meeting end at poll 10 has to go by how the current recording began, not by
            // whether one was started automatically during this meeting.
            EXPECT_TRUE(start_recording_action(d.t.app, std::nullopt));
        }
    });
    EXPECT_EQ(d.t.recorder_state(), RecorderPhase::Recording);
}
