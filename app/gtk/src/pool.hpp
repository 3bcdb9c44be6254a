// The blocking pool of command bodies: a thread per body when no idle thread is waiting, so a
// long body (a stop that joins, a test recording of a minute) never holds up a short one.
// Idle threads end after a while. The pool lives for the whole process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kelvarin::gtk {

class BlockingPool {
  public:
    explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30))
        : idle_timeout_(idle_timeout) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs fn on a pool thread; an exception escaping fn is logged there.
    void spawn(std::function<void()> fn);

    std::size_t threads() const;

  private:
    void worker();

    const std::chrono::milliseconds idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

}  // namespace kelvarin::gtk
