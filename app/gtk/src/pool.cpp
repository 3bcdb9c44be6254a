#include "pool.hpp"

#include <exception>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/thread.hpp"

namespace kelvarin::gtk {

namespace {
constexpr const char* kTarget = log::target::kShell;
}

void BlockingPool::spawn(std::function<void()> fn) {
    bool start_thread = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        // Every queued body needs a thread of its own unless enough are waiting.
        if (queue_.size() > idle_) {
            ++threads_;
            start_thread = true;
        }
    }
    if (start_thread) {
        try {
            DeadlineThread::spawn("shell-pool", kTarget, [this] { worker(); }).detach();
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex_);
            --threads_;
            log::error(kTarget, "vlákno pro příkaz nelze spustit: {}", e.what());
        }
    } else {
        wake_.notify_one();
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            ++idle_;
            bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
        }
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            fn();
        } catch (const std::exception& e) {
            log::error(kTarget, "příkaz skončil výjimkou: {}", e.what());
        } catch (...) {
            log::error(kTarget, "příkaz skončil neznámou výjimkou");
        }
        fn = nullptr;
        lock.lock();
    }
}

}  // namespace kelvarin::gtk
