/*
 * Blocks threads on a one-word atomic through Linux futexes, and builds on that a thread that can
 * be joined with a time limit. Signal is a latch that stays set once raised, while Bell is cleared
 * by the wait that sees it. Both change the word first and then wake, and a waiter checks the word
 * again after each sleep, so an early wake does no harm. DeadlineThread shares a State with its
 * thread, whose last step is to raise the state's `finished` signal; join_for waits on that signal
 * because std::thread has no timed join.
 */
#include "kelvarin/core/thread.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>

#include "kelvarin/core/log.hpp"

namespace kelvarin {

namespace {

// The kernel works on a plain 32-bit word, so the atomic must be exactly that, with no lock beside
// it.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Const is cast away so that const waits can use it; the futex calls here do not write to the
// word.
std::uint32_t* futex_word(const std::atomic<std::uint32_t>& a) {
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&a));
}

}  // namespace

bool Signal::raise() {
    // The first raise alone finds 0, wakes all waiters and returns true. Later ones return false
    // without a system call.
    if (raised_.exchange(1, std::memory_order_acq_rel) != 0) return false;
    ::syscall(SYS_futex, futex_word(raised_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    return true;
}

bool Signal::wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait_until(std::chrono::steady_clock::now() + timeout);
}

namespace {

// The steady clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
timespec futex_deadline(std::chrono::steady_clock::time_point deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    timespec at{};
    // The kernel rejects a negative timespec with EINVAL, which sleep_while_zero would not count
    // as a timeout. Zero is long past and ends the wait at once.
    if (ns.count() < 0) return at;
    // 2,500,000,000 ns gives 2 s and 500,000,000 ns; tv_nsec has to stay below one second.
    at.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    return at;
}

// Sleeps while the word is 0; false once the deadline has passed. The kernel compares the word
// before it sleeps, so a change in between is never missed.
bool sleep_while_zero(const std::atomic<std::uint32_t>& word, const timespec& at) {
    // EINTR and EAGAIN (the word was no longer 0) also give true, so true means "look again", not
    // "it was set".
    return ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_BITSET_PRIVATE, 0u, &at, nullptr,
                     FUTEX_BITSET_MATCH_ANY) == 0 ||
           errno != ETIMEDOUT;
}

}  // namespace

bool Signal::wait_until(std::chrono::steady_clock::time_point deadline) const {
    if (deadline.time_since_epoch().count() < 0) return raised();
    const timespec at = futex_deadline(deadline);
    while (!raised()) {
        // One last look, for a raise that came in just as the deadline passed.
        if (!sleep_while_zero(raised_, at)) return raised();
    }
    return true;
}

void Bell::ring() {
    // Rings before the next wait merge into one; with the word already at 1 there is nobody left
    // to wake.
    if (rung_.exchange(1, std::memory_order_acq_rel) == 0)
        ::syscall(SYS_futex, futex_word(rung_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool Bell::wait_for(std::chrono::steady_clock::duration timeout) {
    const timespec at = futex_deadline(std::chrono::steady_clock::now() + timeout);
    for (;;) {
        // Reading and clearing are one step, so a ring goes to a single waiter, and one that comes
        // after the exchange is kept for the next wait.
        if (rung_.exchange(0, std::memory_order_acq_rel) != 0) return true;
        if (!sleep_while_zero(rung_, at)) return rung_.exchange(0, std::memory_order_acq_rel) != 0;
    }
}

DeadlineThread DeadlineThread::spawn(std::string name, std::string log_target,
                                     std::move_only_function<void()> body) {
    DeadlineThread t;
    t.state_ = std::make_shared<State>();
    t.thread_ = std::thread([state = t.state_, name = std::move(name),
                             target = std::move(log_target), body = std::move(body)]() mutable {
        // Linux allows 16 bytes with the terminating zero; a longer name would be refused, not
        // shortened.
        if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // An exception that left the thread function would end the whole process.
        try {
            body();
        } catch (const std::exception& e) {
            // Set before `finished` is raised, so whoever sees the signal also sees this flag.
            state->threw.store(true, std::memory_order_release);
            log::error(target, "vlákno {} spadlo: {}", name, e.what());
        } catch (...) {
            state->threw.store(true, std::memory_order_release);
            log::error(target, "vlákno {} spadlo", name);
        }
        // The body and its captures are released before the thread reports itself finished.
        body = nullptr;
        // The state is shared, so this stays valid when the DeadlineThread was detached or
        // destroyed before the body ended.
        state->finished.raise();
    });
    return t;
}

DeadlineThread& DeadlineThread::operator=(DeadlineThread&& o) noexcept {
    if (this != &o) {
        // Assigning over a joinable std::thread would terminate the process, so the old thread is
        // let go to run on by itself.
        if (thread_.joinable()) thread_.detach();
        state_ = std::move(o.state_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

// Does not wait: a body still running outlives this object, so what it uses must live that long
// too.
DeadlineThread::~DeadlineThread() {
    if (thread_.joinable()) thread_.detach();
}

bool DeadlineThread::join_for(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return true;
    // On a timeout the thread is detached, so a later join_for returns true at once, although the
    // body may still be running.
    if (!state_->finished.wait_for(timeout)) {
        thread_.detach();
        return false;
    }
    // `finished` is raised as the thread's last step, so this join waits just for the thread to
    // wind down.
    thread_.join();
    return true;
}

void DeadlineThread::join() {
    if (thread_.joinable()) thread_.join();
}

void DeadlineThread::detach() {
    if (thread_.joinable()) thread_.detach();
}

}  // namespace kelvarin
