#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kelvarin/core/thread.hpp"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;

// Far longer than any test runs: a wait that returns was woken, it did not time out.
constexpr auto kForever = std::chrono::hours(1);

TEST(core_signal, RaisingWakesEveryWaiterAndStaysRaised) {
    Signal signal;
    EXPECT_FALSE(signal.raised());
    EXPECT_FALSE(signal.wait_for(1ms));
    std::atomic<int> woken{0};
    std::thread a([&] { woken += signal.wait_for(kForever); });
    std::thread b([&] { woken += signal.wait_until(std::chrono::steady_clock::now() + kForever); });
    signal.raise();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(signal.raised());
    signal.raise();  // once is enough; again changes nothing
    EXPECT_TRUE(signal.wait_for(0ms));
}

// A timed wait on an unraised flag ends at its deadline, not before: the loop around the
// kernel's wait outlasts early returns; deadlines already past end it at once.
TEST(core_signal, UnraisedWaitEndsAtItsDeadline) {
    Signal signal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(signal.wait_until(start + 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_FALSE(signal.wait_until(start - 1s));
    EXPECT_FALSE(signal.wait_until(std::chrono::steady_clock::time_point::min()));
    signal.raise();
    EXPECT_TRUE(signal.wait_until(std::chrono::steady_clock::time_point::min()));
}

// A ring wakes the sleeper and is taken by its wait; rings while nobody waits count once.
TEST(core_bell, ARingWakesTheWaiterOnceAndIsTaken) {
    Bell bell;
    EXPECT_FALSE(bell.wait_for(1ms));
    bell.ring();
    bell.ring();
    EXPECT_TRUE(bell.wait_for(0ms));
    EXPECT_FALSE(bell.wait_for(0ms));
    std::atomic<bool> woken{false};
    std::thread t([&] { woken = bell.wait_for(kForever); });
    bell.ring();
    t.join();
    EXPECT_TRUE(woken.load());
    EXPECT_FALSE(bell.wait_for(0ms));
}

// A reader polls the version and copies the value only when it moved: a set of the same value
// must not move it, and every different value must.
TEST(core_shared_value, TheVersionMovesOnlyWhenTheValueChanges) {
    SharedValue<std::optional<std::string>> slot;
    const auto v0 = slot.version();
    struct Step {
        std::optional<std::string> value;
        bool moves;
    };
    const Step steps[] = {
        {std::nullopt, false}, {"a", true}, {"a", false}, {"b", true}, {std::nullopt, true},
    };
    auto last = v0;
    for (const auto& step : steps) {
        slot.set(step.value);
        EXPECT_EQ(slot.version() != last, step.moves) << step.value.value_or("(none)");
        EXPECT_EQ(slot.get(), step.value);
        last = slot.version();
    }
}

TEST(core_deadline_thread, JoinReturnsWhenTheBodyEndsAndLetsAHungOneGo) {
    struct Case {
        std::string name;
        bool body_ends;
        bool joined;
    };
    for (const Case& c : {Case{"body ends", true, true}, Case{"body hangs", false, false}}) {
        SCOPED_TRACE(c.name);
        auto release = std::make_shared<Signal>();
        DeadlineThread t =
            DeadlineThread::spawn("test", "test", [release] { release->wait_for(kForever); });
        if (c.body_ends) release->raise();
        // Woken by the end of the body, not by the deadline; a hung body is let go at it.
        EXPECT_EQ(
            t.join_for(c.body_ends ? std::chrono::duration_cast<std::chrono::milliseconds>(kForever)
                                   : 50ms),
            c.joined);
        EXPECT_FALSE(t.valid());
        release->raise();
    }
}

}  // namespace
}  // namespace kelvarin
