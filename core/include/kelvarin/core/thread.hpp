// Threads and how they wait. A `Signal` is a flag raised once that other threads can wait
// for: a stop, a cancel or a thread's end wakes its waiters at once, so no loop looks at a
// flag every few milliseconds. A wait costs one futex call: a thread that sleeps on it
// wakes as cheaply as a bare sleep. A `Bell` is a wake-up that can be rung again and again: a
// thread with nothing to do sleeps on it until another one has news for it. A
// `DeadlineThread` can be joined with a deadline and is otherwise let go. Its body runs inside
// a try/catch: an exception escaping it is the thread's unexpected failure, is logged and sets
// `threw()`; it never reaches std::terminate. A `SharedValue` is a value one thread leaves and
// others read a copy of.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kelvarin {

class Signal {
  public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Raises the flag (once is enough; later calls change nothing) and wakes every waiter; true
    // for the call that raised it.
    bool raise();
    bool raised() const { return raised_.load(std::memory_order_acquire) != 0; }
    // Wait until the flag is raised or the time is up; true when it is raised.
    bool wait_for(std::chrono::steady_clock::duration timeout) const;
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  private:
    // The futex word: 0 until raised, then 1.
    std::atomic<std::uint32_t> raised_{0};
};

class Bell {
  public:
    Bell() = default;
    Bell(const Bell&) = delete;
    Bell& operator=(const Bell&) = delete;

    // Wakes the waiter; rings while nobody waits are kept (as one) for the next wait.
    void ring();
    // Waits until the bell has rung since the last wait took a ring, or the time is up; true
    // when it rang (the ring is taken).
    bool wait_for(std::chrono::steady_clock::duration timeout);

  private:
    // The futex word: 1 while a ring waits to be taken.
    std::atomic<std::uint32_t> rung_{0};
};

template <class T>
class SharedValue {
  public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        if constexpr (std::equality_comparable<T>) {
            if (value_ == value) return;
        }
        value_ = std::move(value);
        version_.fetch_add(1, std::memory_order_release);
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Grows with every set that changed the value: a reader that saw this number before has
    // nothing new to read while it stays the same, and need not copy the value to know it.
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  private:
    mutable std::mutex mutex_;
    T value_{};
    std::atomic<std::uint64_t> version_{0};
};

class DeadlineThread {
  public:
    DeadlineThread() = default;
    // `name` is the OS thread name (at most 15 bytes are kept); `log_target` the log target used
    // when the body throws.
    static DeadlineThread spawn(std::string name, std::string log_target,
                                std::move_only_function<void()> body);

    DeadlineThread(DeadlineThread&&) noexcept = default;
    DeadlineThread& operator=(DeadlineThread&& o) noexcept;
    DeadlineThread(const DeadlineThread&) = delete;
    DeadlineThread& operator=(const DeadlineThread&) = delete;
    // Destroying a running thread lets it go (detached); its shared state stays alive.
    ~DeadlineThread();

    bool valid() const { return thread_.joinable(); }
    bool finished() const { return state_ && state_->finished.raised(); }
    bool threw() const { return state_ && state_->threw.load(std::memory_order_acquire); }
    // Waits up to `timeout` for the body to end; joins it and returns true, or detaches it and
    // returns false.
    bool join_for(std::chrono::milliseconds timeout);
    // Joins without a deadline.
    void join();
    void detach();

  private:
    struct State {
        Signal finished;
        std::atomic<bool> threw{false};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kelvarin
