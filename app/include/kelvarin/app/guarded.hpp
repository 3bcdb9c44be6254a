// A value behind its own mutex, for the fields of the application state that are read or
// replaced as a whole. Held for one read or one replacement, never across a blocking call.
#pragma once

#include <mutex>
#include <utility>

namespace kelvarin::app {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs fn(T&) under the lock and returns what it returns.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace kelvarin::app
