#include "kelvarin/core/thread.hpp"

#include <pthread.h>

#include <exception>

#include "kelvarin/core/log.hpp"

namespace kelvarin {

bool Signal::raise() {
    bool was_raised = false;
    {
        // Under the mutex, so a waiter between its check and its sleep cannot miss the wake.
        std::lock_guard lock(mutex_);
        was_raised = raised_.exchange(true, std::memory_order_acq_rel);
    }
    cv_.notify_all();
    return !was_raised;
}

bool Signal::wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool Signal::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline,
                          [this] { return raised_.load(std::memory_order_acquire); });
}

DeadlineThread DeadlineThread::spawn(std::string name, std::string log_target,
                                     std::move_only_function<void()> body) {
    DeadlineThread t;
    t.state_ = std::make_shared<State>();
    t.thread_ = std::thread([state = t.state_, name = std::move(name),
                             target = std::move(log_target), body = std::move(body)]() mutable {
        if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (const std::exception& e) {
            state->threw.store(true, std::memory_order_release);
            log::error(target, "vlákno {} spadlo: {}", name, e.what());
        } catch (...) {
            state->threw.store(true, std::memory_order_release);
            log::error(target, "vlákno {} spadlo", name);
        }
        // The body and its captures are released before the thread reports itself finished.
        body = nullptr;
        state->finished.raise();
    });
    return t;
}

DeadlineThread& DeadlineThread::operator=(DeadlineThread&& o) noexcept {
    if (this != &o) {
        if (thread_.joinable()) thread_.detach();
        state_ = std::move(o.state_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

DeadlineThread::~DeadlineThread() {
    if (thread_.joinable()) thread_.detach();
}

bool DeadlineThread::join_for(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return true;
    if (!state_->finished.wait_for(timeout)) {
        thread_.detach();
        return false;
    }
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
