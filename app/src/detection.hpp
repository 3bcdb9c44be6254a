// The detection worker: polls the detection sources every 2 s, follows one meeting at a time
// and turns a new meeting into a recording, a question or nothing, per the automatic mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/app/state.hpp"
#include "kelvarin/capture/detection_slots.hpp"
#include "kelvarin/core/meeting.hpp"
#include "tick.hpp"

namespace kelvarin::app {

inline constexpr std::chrono::milliseconds kDetectionInterval{2'000};
inline constexpr std::int64_t kMeetingEndS = 15;
inline constexpr std::uint8_t kMaxAutoStarts = 3;

// The meeting's life as the polls see it.
class DetectionMachine {
  public:
    enum class Phase { Idle, Present, AbsentSince };
    enum class Decision { None, Act, MeetingEnd };

    Decision on_poll(const std::optional<MeetingSignal>& signal,
                     std::chrono::steady_clock::time_point now);
    // After an action: whether the meeting needs nothing more.
    void set_handled(bool handled) { handled_ = handled; }
    std::uint8_t attempts() const { return attempts_; }
    Phase phase() const { return phase_; }
    bool handled() const { return handled_; }

  private:
    Phase phase_ = Phase::Idle;
    std::chrono::steady_clock::time_point absent_since_{};
    bool handled_ = false;
    std::uint8_t attempts_ = 0;
};

struct DetectionContext {
    std::vector<std::unique_ptr<MeetingDetector>> sources;
    std::optional<std::string> title_unavailable_reason;
    capture::SharedTextSlot mic_holder_slot;
    capture::SharedTextSlot obstacle_slot;
    // Ends the worker. Nothing in the program raises it: the worker lives as long as the
    // process and, during a shutdown, goes on refusing to start recordings.
    std::shared_ptr<const Signal> stop = std::make_shared<Signal>();
};

// The thread body; in production it never returns.
void detection_loop(App& app, DetectionContext context, LoopTiming timing = LoopTiming::real());

}  // namespace kelvarin::app
