// What a capture run's threads share: its running children, its plan, its standing problem
// and the stop of its supervisor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "kelvarin/capture/stream_settings.hpp"
#include "pactl.hpp"

namespace kelvarin::capture {

// The running children of one capture run. Children still in it when it goes are stopped.
struct CaptureStreams {
    std::optional<CaptureChild> mic;
    std::optional<CaptureChild> system;
};

struct SharedStreams {
    std::mutex mutex;
    CaptureStreams streams;
};

// The standing problem of a capture run, one text per cause, so that a stream that recovers
// clears only its own text.
class ProblemSlot {
  public:
    // A problem of the whole capture; replaces every text the streams have set.
    void set_general(std::string text);
    void clear_general();
    void set(StreamKind kind, std::string text);
    void clear(StreamKind kind);
    void clear_all();
    // The present texts, general first, joined by a space; nullopt when there is none.
    std::optional<std::string> text() const;

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> general_;
    std::optional<std::string> mic_;
    std::optional<std::string> system_;
};

struct PlanSlot {
    std::mutex mutex;
    std::optional<DevicePlan> plan;
};

// Microphone child's pid first, then the system child's; only running children.
std::vector<std::uint32_t> capture_pids_of(const CaptureStreams& streams);
void set_capture_pids(CapturePids& pids, std::vector<std::uint32_t> ids);

inline std::optional<CaptureChild>& slot_of(CaptureStreams& s, StreamKind kind) {
    return kind == StreamKind::Mic ? s.mic : s.system;
}

// Set once to end the supervisor; its wake-up ends a wait at once.
struct StopFlag {
    std::atomic<bool> set{false};
    Wakeup wake;
    void request() {
        set.store(true, std::memory_order_release);
        wake.notify();
    }
    bool requested() const { return set.load(std::memory_order_acquire); }
};

}  // namespace kelvarin::capture
