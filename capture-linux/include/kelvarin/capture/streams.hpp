// The Linux capture back end: per segment one capture child for the microphone and one for the
// system audio, fed into the segment's mixer input, and a supervisor thread that restarts dead
// children and follows a change of the server's default devices.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvarin/audio/capture.hpp"
#include "kelvarin/capture/stream_settings.hpp"
#include "kelvarin/capture/tools.hpp"
#include "kelvarin/core/error.hpp"

namespace kelvarin::capture {

// The layer's own parts, which the back end only passes on.
class ServerEvents;
class SupervisorClock;
struct CaptureTool;
struct DevicePlan;

class LinuxCapture final : public audio::CaptureBackend {
  public:
    // Fails only when neither parec nor pw-record was found. Starts nothing. With `events`
    // the supervisor follows the server's events instead of asking every 2 s.
    static PlatformResult<std::unique_ptr<LinuxCapture>> create(
        const SoundTools& tools, SharedCapturePids pids,
        std::shared_ptr<ServerEvents> events = nullptr);
    // The supervisor's pace and the microphone's start deadline for later opens (tests
    // shorten the one and lengthen the other).
    void set_supervisor_timing(SupervisorTiming timing);
    // The clock of later supervisors (tests drive it by hand).
    void set_supervisor_clock(std::shared_ptr<SupervisorClock> clock);
    ~LinuxCapture() override;
    LinuxCapture(const LinuxCapture&) = delete;
    LinuxCapture& operator=(const LinuxCapture&) = delete;

    // Asks the server for its devices in the background once the subscription is live, so that
    // the first open finds them known, as every later one does while no event changed them.
    // Does nothing without server events.
    void prepare();
    // Whether an open would start its children without asking the server first.
    bool devices_known() const;

    PlatformResult<audio::OpenedStreams> open() override;
    void stop() override;
    std::optional<std::string> warning() const override;

    const CaptureTool& tool() const;
    // The plan of the current (or last) capture run.
    std::optional<DevicePlan> plan() const;

  private:
    struct Impl;

    explicit LinuxCapture(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarin::capture
