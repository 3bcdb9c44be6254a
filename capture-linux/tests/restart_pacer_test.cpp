// The restart pace on a clock of the test's own: steps, the give-up of a crash loop, and the
// fresh budget of a stream that recovered between its deaths.
#include "restart_pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using Clock = RestartPacer::Clock;

// One outage: both streams die and stay dead for `steps` steps (every restart ends at once),
// then the server is back and the children deliver for `delivers`. Returns whether a step of
// the outage gave up.
struct Outages {
    RestartPacer pacer{SupervisorTiming{}};
    Clock::time_point now = Clock::time_point{} + 1h;

    bool outage(int steps, std::chrono::milliseconds delivers) {
        bool gave_up = false;
        for (int i = 0; i < steps; ++i) {
            pacer.died(StreamKind::Mic, "server away");
            pacer.died(StreamKind::System, "server away");
            const auto due = pacer.next_step();
            EXPECT_TRUE(due);
            if (!due) return gave_up;
            now = std::max(now, *due);
            const auto step = pacer.take(now);
            gave_up = gave_up || !step.given_up.empty();
            if (!step.given_up.empty()) return true;
            EXPECT_EQ(step.restart.size(), 2u);
        }
        // The children of the last step deliver, looked at by the supervisor as it wakes.
        const auto until = now + delivers;
        while (true) {
            pacer.delivering(StreamKind::Mic, true, now);
            pacer.delivering(StreamKind::System, true, now);
            const auto next = pacer.next_recovery();
            if (!next || *next > until) break;
            now = *next;
        }
        now = until;
        return gave_up;
    }
};

TEST(capture_linux_restart_pacer, ARecoveryBetweenDeathsGivesAFreshBudget) {
    struct Case {
        const char* name;
        int first, second;                   // steps of two outages
        std::chrono::milliseconds delivers;  // how long the children delivered between them
        bool gives_up;
    } cases[] = {
        // 12 steps are the budget of one run of deaths within the window.
        {"twelve steps without a recovery", 12, 0, 0ms, false},
        {"thirteen steps without a recovery", 13, 0, 0ms, true},
        // Two outages of 6 and 7 steps 6 s apart: each starts afresh.
        {"a second outage after a recovery", 6, 7, 6s, false},
        {"a long outage, then a single death", 12, 1, 14s, false},
        {"two full budgets, a recovery between", 12, 12, 1s, false},
        // Children that deliver a block and die are a crash loop: no recovery between.
        {"a delivery shorter than a step", 6, 7, 100ms, true},
        {"no delivery at all", 6, 7, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outages run;
        bool gave_up = run.outage(c.first, c.delivers);
        if (c.second > 0) gave_up = run.outage(c.second, 0ms) || gave_up;
        EXPECT_EQ(gave_up, c.gives_up);
    }
}

// The pace itself stands whatever the recovery: a child that dies again in the step that
// restarted it waits for the next step.
TEST(capture_linux_restart_pacer, ARecoveredStreamStillWaitsForTheNextStep) {
    RestartPacer pacer{SupervisorTiming{}};
    const auto t0 = Clock::time_point{} + 1h;
    pacer.died(StreamKind::Mic, "killed");
    EXPECT_EQ(pacer.next_step(), Clock::time_point::min());
    ASSERT_EQ(pacer.take(t0).restart.size(), 1u);
    pacer.delivering(StreamKind::Mic, true, t0 + 100ms);
    EXPECT_EQ(pacer.next_recovery(), t0 + 600ms);
    pacer.died(StreamKind::Mic, "killed");
    EXPECT_EQ(pacer.next_recovery(), std::nullopt);
    EXPECT_EQ(pacer.next_step(), t0 + 500ms);
    // The system stream joins the running step at once.
    pacer.died(StreamKind::System, "killed");
    EXPECT_EQ(pacer.next_step(), Clock::time_point::min());
    const auto joined = pacer.take(t0 + 200ms);
    ASSERT_EQ(joined.restart.size(), 1u);
    EXPECT_EQ(joined.restart[0].kind, StreamKind::System);
    EXPECT_EQ(pacer.next_step(), t0 + 500ms);
}

// A recovery of one stream leaves the other's deaths counted.
TEST(capture_linux_restart_pacer, OneStreamsRecoveryLeavesTheOthersCount) {
    RestartPacer pacer{SupervisorTiming{}};
    auto now = Clock::time_point{} + 1h;
    for (int i = 0; i < 12; ++i) {
        pacer.died(StreamKind::System, "dies");
        if (i == 0) pacer.died(StreamKind::Mic, "dies");
        now = std::max(now, *pacer.next_step());
        ASSERT_TRUE(pacer.take(now).given_up.empty()) << i;
        pacer.delivering(StreamKind::Mic, true, now);
        pacer.delivering(StreamKind::System, false, now);
        now += 500ms;
    }
    pacer.delivering(StreamKind::Mic, true, now);
    pacer.died(StreamKind::System, "dies");
    const auto step = pacer.take(std::max(now, *pacer.next_step()));
    EXPECT_EQ(step.given_up, std::vector<StreamKind>{StreamKind::System});
    EXPECT_TRUE(step.newly_given_up);
}

}  // namespace
}  // namespace kelvarin::capture
