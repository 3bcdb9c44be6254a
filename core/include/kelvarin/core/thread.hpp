// A thread that can be joined with a deadline and is otherwise let go. The body runs with an
// exception guard: an exception escaping it counts as the thread's unexpected failure
// ("panic"), is logged and sets `panicked()`; it never reaches std::terminate.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelvarin {

class DeadlineThread {
public:
    DeadlineThread() = default;
    // `name` is the OS thread name (at most 15 bytes are kept); `log_target` the module path used
    // when the body fails.
    static DeadlineThread spawn(std::string name, std::string log_target, std::function<void()> body);

    DeadlineThread(DeadlineThread&&) noexcept = default;
    DeadlineThread& operator=(DeadlineThread&& o) noexcept;
    DeadlineThread(const DeadlineThread&) = delete;
    DeadlineThread& operator=(const DeadlineThread&) = delete;
    // Destroying a running thread lets it go (detached); its shared state stays alive.
    ~DeadlineThread();

    bool valid() const { return thread_.joinable(); }
    bool finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }
    bool panicked() const { return state_ && state_->panicked.load(std::memory_order_acquire); }
    // Waits up to `timeout` for the body to end; joins it and returns true, or detaches it and
    // returns false.
    bool join_for(std::chrono::milliseconds timeout);
    // Joins without a deadline.
    void join();
    void detach();

private:
    struct State {
        std::atomic<bool> finished{false};
        std::atomic<bool> panicked{false};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace kelvarin
