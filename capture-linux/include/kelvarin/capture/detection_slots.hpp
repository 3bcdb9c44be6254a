// What the meeting detector shares with the rest of the program: the texts it leaves for the
// page and the flag the shell sets while a recording runs. The detector itself is assembled by
// init_platform (lib.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kelvarin::capture {

// An optional text shared between threads (the detector writes, the detection worker reads).
class TextSlot {
  public:
    void set(std::optional<std::string> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

using SharedTextSlot = std::shared_ptr<TextSlot>;
// True while a recording runs; written by the shell's start and stop actions.
using RecordingFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace kelvarin::capture
