// The supervisor's time: what it reads as now and how it waits for its descriptors. Tests give
// it a clock of their own, so that its pace can be proved whatever the machine's schedule.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <span>

namespace kelvarin::capture {

class SupervisorClock {
  public:
    virtual ~SupervisorClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits until one of `fds` is readable (true) or `until` has come (false); `until` of
    // time_point::max() waits without a limit.
    virtual bool wait(std::span<pollfd> fds, std::chrono::steady_clock::time_point until) = 0;
};

// The monotonic clock and poll.
std::shared_ptr<SupervisorClock> steady_supervisor_clock();

}  // namespace kelvarin::capture
