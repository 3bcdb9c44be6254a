// The sound server's event subscription against the fake pactl: what makes it live, what a
// line counts for, how it comes back, and the microphone watch that asks only after events.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "child_fixtures.hpp"
#include "events.hpp"
#include "micwatch.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakePactl;
using testing::quick_subscription;
using testing::TempDir;

TEST(capture_linux_events, SubscribeLines) {
    struct Case {
        const char* line;
        std::optional<ServerEventLine> parsed;
    } cases[] = {
        {"Event 'new' on source-output #9", ServerEventLine{"new", "source-output", 9}},
        {"Event 'change' on server #4294967295", ServerEventLine{"change", "server", 4294967295u}},
        {"Event 'remove' on client #3\r", ServerEventLine{"remove", "client", 3}},
        {"Event 'change' on sink-input #12", ServerEventLine{"change", "sink-input", 12}},
        {"Got SIGINT, exiting.", std::nullopt},
        {"Event 'new' on source-output #", std::nullopt},
        {"Event 'new' on source-output #12a", std::nullopt},
        {"Event 'new' on source-output #99999999999", std::nullopt},
        {"Event '' on source #1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_subscribe_line(c.line), c.parsed);
    }
    EXPECT_EQ(facility_of("source-output"), ServerFacility::SourceOutput);
    EXPECT_EQ(facility_of("card"), ServerFacility::Card);
    EXPECT_EQ(facility_of("client"), std::nullopt);
    EXPECT_EQ(facility_of("sink-input"), std::nullopt);
}

struct EventsRig {
    TempDir t;
    FakePactl pactl{t / "pactl"};
    std::shared_ptr<ServerEvents> events = ServerEvents::start(pactl.path(), quick_subscription());
};

TEST(capture_linux_events, GoesLiveOnItsFirstEventAndCountsEachKind) {
    EventsRig rig;
    // The probe query's client event proves that the subscription listens.
    ASSERT_TRUE(eventually([&] { return rig.events->live(); }));
    EXPECT_GE(rig.pactl.calls("info"), 1);
    auto wake = rig.events->listen(mask_of(ServerFacility::Server));
    const auto server = rig.events->version(mask_of(ServerFacility::Server));
    const auto streams = rig.events->version(mask_of(ServerFacility::SourceOutput));
    EXPECT_TRUE(server.live());

    rig.pactl.event("Event 'new' on client #7");
    rig.pactl.event("Event 'change' on sink-input #7");
    rig.pactl.event("Event 'new' on source-output #8");
    ASSERT_TRUE(eventually(
        [&] { return rig.events->version(mask_of(ServerFacility::SourceOutput)) != streams; }));
    EXPECT_EQ(rig.events->version(mask_of(ServerFacility::Server)), server);
    const int fds[] = {wake->fd()};
    EXPECT_FALSE(wait_readable(fds, 0ms));

    rig.pactl.event("Event 'change' on server #4294967295");
    EXPECT_TRUE(wait_readable(fds, 10s));
    EXPECT_NE(rig.events->version(mask_of(ServerFacility::Server)), server);
    EXPECT_EQ(rig.events->version(mask_of(ServerFacility::Server)).epoch, server.epoch);
}

TEST(capture_linux_events, ASourcesChangeIsNoNewsForTheSetOfSources) {
    EventsRig rig;
    ASSERT_TRUE(eventually([&] { return rig.events->live(); }));
    auto set_wake = rig.events->listen(mask_of(ServerFacility::SourceSet));
    const auto set = rig.events->version(mask_of(ServerFacility::SourceSet));
    const auto any = rig.events->version(mask_of(ServerFacility::Source));
    for (int i = 0; i < 20; ++i)
        rig.pactl.event("Event 'change' on source #1");
    ASSERT_TRUE(eventually([&] {
        return rig.events->version(mask_of(ServerFacility::Source)).count == any.count + 20;
    }));
    EXPECT_EQ(rig.events->version(mask_of(ServerFacility::SourceSet)), set);
    const int fds[] = {set_wake->fd()};
    EXPECT_FALSE(wait_readable(fds, 0ms));

    rig.pactl.event("Event 'new' on source #2");
    rig.pactl.event("Event 'remove' on source #2");
    ASSERT_TRUE(eventually([&] {
        return rig.events->version(mask_of(ServerFacility::SourceSet)).count == set.count + 2;
    }));
    EXPECT_EQ(rig.events->version(mask_of(ServerFacility::Source)).count, any.count + 22);
    EXPECT_TRUE(wait_readable(fds, 0ms));
}

TEST(capture_linux_events, AKilledSubscriberIsStartedAgainAndGoesLiveAgain) {
    EventsRig rig;
    ASSERT_TRUE(eventually([&] { return rig.events->live(); }));
    auto wake = rig.events->listen(mask_of(ServerFacility::Source));
    const auto before = rig.events->version(mask_of(ServerFacility::Source));
    auto pid = rig.events->subscriber_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    // Its end is news for every listener: what it would have seen is unknown.
    const int fds[] = {wake->fd()};
    ASSERT_TRUE(wait_readable(fds, 10s));
    ASSERT_TRUE(eventually([&] { return rig.events->starts() == 2 && rig.events->live(); }));
    const auto after = rig.events->version(mask_of(ServerFacility::Source));
    EXPECT_TRUE(after.live());
    EXPECT_NE(after.epoch, before.epoch);
    EXPECT_NE(rig.events->subscriber_pid(), pid);
}

TEST(capture_linux_events, ASubscriberThatCannotRunLeavesItNotLiveAndIsRetried) {
    TempDir t;
    FakePactl pactl(t / "pactl");
    pactl.exit_code("subscribe", 1);
    auto events = ServerEvents::start(pactl.path(), quick_subscription());
    ASSERT_TRUE(eventually([&] { return pactl.calls("subscribe") >= 3; }));
    EXPECT_FALSE(events->live());
    EXPECT_FALSE(events->version(mask_of(ServerFacility::Server)).live());
    pactl.clear("subscribe");
    EXPECT_TRUE(eventually([&] { return events->live(); }));
}

// Subscribers that are no sound server's: each is read only so far, and started again ever
// later while its runs stay short.
TEST(capture_linux_events, ABrokenSubscriberIsReadBoundedAndStartedEverLater) {
    struct Case {
        const char* name;
        const char* body;
        bool goes_live;
    } cases[] = {
        {"endless junk", "exec yes 'no event line'", false},
        {"2 GiB without a line break", "exec head -c 2147483648 /dev/zero", false},
        {"ends after each event", "echo \"Event 'change' on source #1\"; exit 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        FakePactl pactl(t / "pactl");
        pactl.subscriber(c.body);
        const auto timing = quick_subscription();
        auto events = ServerEvents::start(pactl.path(), timing);
        // 50, 100, 200, 200 ms: the fourth start came after the longest pause.
        ASSERT_TRUE(eventually([&] { return events->starts() >= 5; }, 30s));
        EXPECT_EQ(events->last_pause(), timing.restart_max);
        const auto starts = events->starts();
        EXPECT_LE(events->bytes_read(), (starts + 1) * (timing.read_per_second + 4096));
        if (c.goes_live) {
            EXPECT_TRUE(eventually(
                [&] { return events->version(mask_of(ServerFacility::Source)).count >= starts; }));
        }
    }
}

TEST(capture_linux_events, PacingOfRestartsReadingAndQueries) {
    {
        SCOPED_TRACE("restarts");
        RestartBackoff backoff(1s, 10s, 60s);
        struct Step {
            std::chrono::milliseconds ran_for, pause;
        } steps[] = {{10ms, 1s}, {2s, 2s},  {0ms, 4s}, {59s, 8s}, {1ms, 10s},
                     {1ms, 10s}, {60s, 1s}, {1s, 2s},  {2h, 1s}};
        for (const auto& s : steps)
            EXPECT_EQ(backoff.after_run(s.ran_for), s.pause) << s.ran_for.count();
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
        SCOPED_TRACE("reading");
        ReadBudget budget(1000);
        EXPECT_TRUE(budget.take(600, t0));
        EXPECT_TRUE(budget.take(400, t0 + 999ms));
        EXPECT_FALSE(budget.take(1, t0 + 999ms));
        EXPECT_TRUE(budget.take(1000, t0 + 1s));  // a new second
        EXPECT_TRUE(budget.take(10, t0 - 1s));    // a clock that went back starts one too
    }
    {
        SCOPED_TRACE("a lone change");
        QueryPacer pace(50ms, 1s);
        EXPECT_FALSE(pace.due_at());
        pace.changed(t0);
        EXPECT_EQ(pace.due_at(), t0 + 50ms);
        EXPECT_FALSE(pace.due(t0 + 49ms));
        EXPECT_TRUE(pace.due(t0 + 50ms));
        pace.ran(t0 + 50ms);
        EXPECT_FALSE(pace.due_at());
        // The next change long after: only the burst's gathering again.
        pace.changed(t0 + 10s);
        EXPECT_EQ(pace.due_at(), t0 + 10s + 50ms);
        pace.drop();
        EXPECT_FALSE(pace.due_at());
    }
    {
        SCOPED_TRACE("20 changes a second for 20 s");
        QueryPacer pace(50ms, 1s);
        int runs = 0;
        std::optional<std::chrono::steady_clock::time_point> last_run;
        const auto last_change = t0 + 20s - 50ms;
        for (auto t = t0; t < t0 + 25s; t += 10ms) {
            const auto since = t - t0;
            if (t <= last_change && since % 50ms == 0ms) pace.changed(t);
            if (pace.due(t)) {
                pace.ran(t);
                if (last_run) {
                    EXPECT_GE(t - *last_run, 1s);
                }
                last_run = t;
                ++runs;
            }
        }
        EXPECT_LE(runs, 21);
        // The trailing run asks after the last change, within the floor of it.
        ASSERT_TRUE(last_run);
        EXPECT_GT(*last_run, last_change);
        EXPECT_LE(*last_run - last_change, 1s + 50ms);
    }
}

// A flood that never pauses, a change every millisecond: each run comes at most one floor
// after the first change it answers, so the runs go on at the floor's pace.
TEST(capture_linux_events, AContinuousFloodIsAskedAboutWithinOneFloorOfItsFirstChange) {
    struct Case {
        const char* name;
        std::chrono::milliseconds settle, floor;
    } cases[] = {
        {"the defaults' pace", 50ms, 400ms},
        {"the streams' pace", 50ms, 1000ms},
        {"a gathering longer than the floor", 2000ms, 400ms},
    };
    const auto t0 = std::chrono::steady_clock::now();
    constexpr auto kFlood = 20s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueryPacer pace(c.settle, c.floor);
        // The first change since the last run.
        auto first_unanswered = t0;
        bool pending = false;
        int runs = 0;
        for (auto t = t0; t < t0 + kFlood; t += 1ms) {
            if (pace.due(t)) {
                ASSERT_TRUE(pending);
                EXPECT_LE(t - first_unanswered, c.floor);
                pace.ran(t);
                pending = false;
                ++runs;
            }
            pace.changed(t);
            if (!pending) first_unanswered = t;
            pending = true;
            ASSERT_TRUE(pace.due_at());
            EXPECT_LE(*pace.due_at() - first_unanswered, c.floor);
        }
        EXPECT_GE(runs, static_cast<int>(kFlood / c.floor) - 1);
    }
}

TEST(capture_linux_events, AChildThatDiesWithItsStarterEndsWithTheStartingThread) {
    std::optional<PipedChild> child;
    std::thread([&] {
        auto c = spawn_piped("/bin/sleep", {"30"}, SpawnOptions{true});
        ASSERT_TRUE(c) << c.error().display();
        child.emplace(std::move(*c));
    }).join();
    ASSERT_TRUE(child);
    auto st = child->process.wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->exited);
    EXPECT_EQ(st->signal, SIGKILL);

    auto missing = spawn_piped("/nonexistent/pactl", {"subscribe"}, SpawnOptions{true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "nelze spustit: /nonexistent/pactl (No such file or directory)");
}

TEST(capture_linux_events, EndingTheSubscriptionEndsItsChildAtOnce) {
    EventsRig rig;
    ASSERT_TRUE(eventually([&] { return rig.events->subscriber_pid().has_value(); }));
    const pid_t pid = *rig.events->subscriber_pid();
    rig.events.reset();
    EXPECT_FALSE(testing::process_exists(pid));
}

constexpr const char* kSources =
    R"([{"name":"mic","index":1},{"name":"spk.monitor","index":2,"monitor_source":"spk"}])";

std::string firefox_on(int source) {
    return R"([{"source":)" + std::to_string(source) +
           R"(,"properties":{"application.name":"Firefox","application.process.binary":"firefox"}}])";
}

TEST(capture_linux_events, MicrophoneWatchAsksAgainOnlyAfterAnEventOfItsKind) {
    EventsRig rig;
    rig.pactl.answer("list_sources", kSources);
    rig.pactl.answer("list_source-outputs", "[]");
    ASSERT_TRUE(eventually([&] { return rig.events->live(); }));
    auto pids = std::make_shared<CapturePids>();
    PactlMicWatch watch(rig.pactl.path(), pids, rig.events);
    // `unchanged` tells, asking nobody, whether the next answer is the last one again.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    EXPECT_FALSE(watch.unchanged(now())) << "nothing answered yet";
    EXPECT_TRUE(watch.users().names.empty());
    EXPECT_TRUE(watch.unchanged(now()));
    EXPECT_EQ(rig.pactl.calls("list_source-outputs"), 1);
    // No stream to sort into microphones and monitors: the sources are not asked for.
    EXPECT_EQ(rig.pactl.calls("list_sources"), 0);

    // Nothing happened: the cached answers serve, also for events of other kinds.
    rig.pactl.answer("list_source-outputs", firefox_on(1));
    const auto sinks = rig.events->version(mask_of(ServerFacility::Sink));
    rig.pactl.event("Event 'change' on sink #3");
    rig.pactl.event("Event 'new' on client #30");
    ASSERT_TRUE(
        eventually([&] { return rig.events->version(mask_of(ServerFacility::Sink)) != sinks; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(watch.unchanged(now()));
        EXPECT_TRUE(watch.users().names.empty());
    }
    EXPECT_EQ(rig.pactl.calls("list_source-outputs"), 1);

    // Other capture pids filter the streams differently.
    pids->set({4242});
    EXPECT_FALSE(watch.unchanged(now()));
    EXPECT_TRUE(watch.users().names.empty());
    EXPECT_TRUE(watch.unchanged(now()));

    // A new stream: one query shows it.
    const auto streams = rig.events->version(mask_of(ServerFacility::SourceOutput));
    rig.pactl.event("Event 'new' on source-output #31");
    ASSERT_TRUE(eventually(
        [&] { return rig.events->version(mask_of(ServerFacility::SourceOutput)) != streams; }));
    EXPECT_FALSE(watch.unchanged(now()));
    EXPECT_EQ(watch.users().names, std::vector<std::string>{"firefox"});
    // The stream's source is known: still nothing to ask.
    EXPECT_TRUE(watch.unchanged(now()));
    EXPECT_EQ(watch.users().names, std::vector<std::string>{"firefox"});
    EXPECT_EQ(rig.pactl.calls("list_source-outputs"), 2);
    EXPECT_EQ(rig.pactl.calls("list_sources"), 1);  // once the stream needs them

    // The stream moves to a monitor that appeared: the source event refreshes the sources.
    rig.pactl.answer("list_source-outputs", firefox_on(5));
    rig.pactl.answer(
        "list_sources",
        R"([{"name":"mic","index":1},{"name":"hs.monitor","index":5,"monitor_source":"hs"}])");
    const auto both = rig.events->version(ServerFacility::SourceOutput | ServerFacility::Source);
    rig.pactl.event("Event 'new' on source #5");
    rig.pactl.event("Event 'change' on source-output #31");
    ASSERT_TRUE(eventually([&] {
        return rig.events->version(ServerFacility::SourceOutput | ServerFacility::Source).count >=
               both.count + 2;
    }));
    EXPECT_FALSE(watch.unchanged(now()));
    auto users = watch.users();
    EXPECT_TRUE(users.names.empty());
    EXPECT_EQ(users.monitor_streams, 1u);
    EXPECT_EQ(rig.pactl.calls("list_sources"), 2);
}

TEST(capture_linux_events, MicrophoneWatchSafetyQueryAsksTheStreamsAndOnlyUnknownSources) {
    EventsRig rig;
    rig.pactl.answer("list_sources", kSources);
    rig.pactl.answer("list_source-outputs", firefox_on(2));
    ASSERT_TRUE(eventually([&] { return rig.events->live(); }));
    constexpr auto kSafety = 30s;
    PactlMicWatch watch(rig.pactl.path(), std::make_shared<CapturePids>(), rig.events, kSafety);
    auto now = std::chrono::steady_clock::now();
    auto past_safety = [&] { now += kSafety; };
    EXPECT_EQ(watch.users_at(now).monitor_streams, 1u);
    EXPECT_EQ(rig.pactl.calls("list_source-outputs"), 1);
    EXPECT_EQ(rig.pactl.calls("list_sources"), 1);

    // The safety period asks the streams again; their sources are all known, nothing
    // happened to a source, so the list of sources serves.
    EXPECT_TRUE(watch.unchanged(now + kSafety - 1ms));
    EXPECT_EQ(watch.users_at(now + kSafety - 1ms).monitor_streams, 1u);
    EXPECT_EQ(rig.pactl.calls("list_source-outputs"), 1);
    past_safety();
    EXPECT_FALSE(watch.unchanged(now));
    EXPECT_EQ(watch.users_at(now).monitor_streams, 1u);
    EXPECT_EQ(rig.pactl.calls("list_source-outputs"), 2);
    EXPECT_EQ(rig.pactl.calls("list_sources"), 1);

    // A stream found on a source the list does not hold (its events missed): the sources
    // are asked at once, and the stream counts as a microphone user.
    rig.pactl.answer("list_source-outputs", firefox_on(7));
    rig.pactl.answer("list_sources", R"([{"name":"mic","index":1},{"name":"usb","index":7}])");
    past_safety();
    EXPECT_EQ(watch.users_at(now).names, std::vector<std::string>{"firefox"});
    EXPECT_EQ(rig.pactl.calls("list_source-outputs"), 3);
    EXPECT_EQ(rig.pactl.calls("list_sources"), 2);
}

TEST(capture_linux_events, MicrophoneWatchPollsWhileTheSubscriptionIsNotLive) {
    TempDir t;
    FakePactl pactl(t / "pactl");
    pactl.exit_code("subscribe", 1);
    pactl.answer("list_sources", kSources);
    pactl.answer("list_source-outputs", "[]");
    auto events = ServerEvents::start(pactl.path(), quick_subscription());
    PactlMicWatch watch(pactl.path(), std::make_shared<CapturePids>(), events);
    for (int i = 0; i < 3; ++i)
        watch.users();
    EXPECT_EQ(pactl.calls("list_source-outputs"), 3);
    EXPECT_EQ(pactl.calls("list_sources"), 0);  // no stream needs them
    // The sources by their age, as without a subscription.
    pactl.answer("list_source-outputs", firefox_on(1));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(watch.users().names, std::vector<std::string>{"firefox"});
    EXPECT_EQ(pactl.calls("list_sources"), 1);
    // An error is not kept: the next call asks again.
    pactl.exit_code("list_source-outputs", 1);
    EXPECT_TRUE(watch.users().error);
    pactl.clear("list_source-outputs");
    pactl.answer("list_source-outputs", firefox_on(1));
    EXPECT_EQ(watch.users().names, std::vector<std::string>{"firefox"});
}

TEST(capture_linux_events, AnAnswerOlderThanTheSafetyPeriodIsAskedAgain) {
    EventsRig rig;
    ASSERT_TRUE(eventually([&] { return rig.events->live(); }));
    AnswerAge age(rig.events, mask_of(ServerFacility::Server), 30s);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(age.fresh(t0));
    age.answered(age.before_query(), t0);
    EXPECT_TRUE(age.fresh(t0 + 29s));
    EXPECT_FALSE(age.fresh(t0 + 30s));
    EXPECT_FALSE(age.fresh(t0 - 1s));  // a clock that went back proves nothing
    AnswerAge none(nullptr, mask_of(ServerFacility::Server));
    none.answered(none.before_query(), t0);
    EXPECT_FALSE(none.fresh(t0));
}

// A subscriber that writes 1000 server changes a second and nothing about recording streams,
// while a browser takes the microphone: no event makes the stream list due, so the safety
// query finds the browser, by the watch's clock, whatever the flood. The watch is asked as the
// detection asks, every 2 s of its clock.
TEST(capture_linux_events, AFloodOfServerChangesLeavesTheSafetyQueryOnTime) {
    TempDir t;
    FakePactl pactl(t / "pactl");
    pactl.subscriber(R"(exec /usr/bin/python3 -c '
import sys, time
line = "Event %schange%s on server #4294967295\n" % (chr(39), chr(39))
t = time.monotonic()
while True:
    sys.stdout.write(line * 10)
    sys.stdout.flush()
    t += 0.01
    time.sleep(max(0, t - time.monotonic()))
')");
    pactl.answer("list_sources", kSources);
    pactl.answer("list_source-outputs", "[]");
    auto events = ServerEvents::start(pactl.path(), quick_subscription());
    ASSERT_TRUE(eventually([&] { return events->live(); }));
    // The flood runs: a second of it has been read.
    const auto read0 = events->bytes_read();
    ASSERT_TRUE(eventually([&] { return events->bytes_read() >= read0 + 30000; }));
    const auto starts = events->starts();
    PactlMicWatch watch(pactl.path(), std::make_shared<CapturePids>(), events);
    auto now = std::chrono::steady_clock::now();
    const auto taken = now + 3s;
    std::optional<std::chrono::steady_clock::duration> noticed;
    for (auto t0 = now; now < t0 + 2 * kMicSafetyQuery + 10s; now += 2s) {
        if (now >= taken) pactl.answer("list_source-outputs", firefox_on(1));
        const bool found = watch.users_at(now).names == std::vector<std::string>{"firefox"};
        if (found && !noticed) noticed = now - taken;
        EXPECT_EQ(found, noticed.has_value());
    }
    // The subscription stayed live through it: every query was the safety period's.
    EXPECT_EQ(events->starts(), starts);
    EXPECT_TRUE(events->live());
    ASSERT_TRUE(noticed);
    EXPECT_LE(*noticed, kMicSafetyQuery + 2s);
    // One query to begin with, then one each safety period of the watch's clock.
    EXPECT_EQ(pactl.calls("list_source-outputs"), 3);
}

}  // namespace
}  // namespace kelvarin::capture
