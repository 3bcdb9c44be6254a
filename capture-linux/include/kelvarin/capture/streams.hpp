// The Linux capture back end: per segment one capture child for the microphone and one for the
// system audio, fed into the segment's mixer input, and a supervisor thread that restarts dead
// children and follows a change of the server's default devices.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/mixer.hpp"
#include "kelvarin/capture/child.hpp"
#include "kelvarin/capture/events.hpp"
#include "kelvarin/capture/pactl.hpp"
#include "kelvarin/capture/tools.hpp"
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/thread.hpp"

namespace kelvarin::capture {

// Shared state of a capture run, private to the back end.
struct PlanSlot;
struct KnownSlot;
class ProblemSlot;
struct SharedStreams;
struct StopFlag;

// The supervisor's pace. A death is seen at once, but restarts go in steps at least
// `restart_step` apart: a stream is restarted at most once per step, and the deaths of both
// streams within one step count once. A step is refused when `max_restarts` steps already
// happened within the last `restart_window` (a crash loop: the capture is given up); a given-up
// or empty stream is tried again every `retry_every` while the segment records. Deaths, events of
// the sound server and a stop wake it at once; without server events the default devices are
// asked for every `device_check_every`, with them after an event (a burst of them gathered for
// `event_settle`, paced by the floors) and every `safety_check`.
struct SupervisorTiming {
    std::chrono::milliseconds tick{500};
    std::chrono::milliseconds restart_step{500};
    std::chrono::milliseconds device_check_every{2000};
    std::chrono::milliseconds restart_window{60000};
    std::size_t max_restarts = 12;
    std::chrono::milliseconds retry_every{10000};
    std::chrono::milliseconds event_settle{50};
    // The least time between two runs of one query that events make due: the default devices
    // are still followed within half a second of their last change, where the streams' places
    // may wait a second.
    std::chrono::milliseconds defaults_floor{400};
    std::chrono::milliseconds streams_floor{1000};
    std::chrono::milliseconds safety_check{kSafetyQuery};
    // A new device's child that has delivered nothing by then takes over all the same.
    std::chrono::milliseconds switch_deadline{2500};
    // A microphone that has delivered nothing by then since its start is reported (tests of a
    // real sound server on a busy machine give it longer).
    std::chrono::milliseconds mic_start_deadline{kMicStartDeadline};
};

// The supervisor's time: what it reads as now and how it waits for its descriptors. Tests give
// it a clock of their own, so that its pace can be proved whatever the machine's schedule.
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

class LinuxCapture final : public audio::CaptureBackend {
  public:
    // Fails only when neither parec nor pw-record was found. Starts nothing. With `events`
    // the supervisor follows the server's events instead of asking every 2 s.
    static PlatformResult<std::unique_ptr<LinuxCapture>> create(
        const SoundTools& tools, SharedCapturePids pids, SharedServerEvents events = nullptr);
    // The supervisor's pace and the microphone's start deadline for later opens (tests
    // shorten the one and lengthen the other).
    void set_supervisor_timing(SupervisorTiming timing) { timing_ = timing; }
    // The clock of later supervisors (tests drive it by hand).
    void set_supervisor_clock(std::shared_ptr<SupervisorClock> clock) { clock_ = std::move(clock); }
    ~LinuxCapture() override;
    LinuxCapture(const LinuxCapture&) = delete;
    LinuxCapture& operator=(const LinuxCapture&) = delete;

    // Asks the server for its devices in the background once the subscription is live, so that
    // the first open finds them known, as every later one does while no event changed them.
    // Does nothing without server events.
    void prepare();
    // Whether an open would start its children without asking the server first.
    bool devices_known() const;

    // The server's answers a plan was made from, and what the subscription had seen when they
    // were asked for.
    struct KnownDevices {
        PactlInfo info;
        std::vector<PactlSink> sinks;
        std::vector<PactlSource> sources;
        ServerEvents::Version seen;
    };

    PlatformResult<audio::OpenedStreams> open() override;
    void stop() override;
    std::optional<std::string> warning() const override;

    const CaptureTool& tool() const { return tool_; }
    // The plan of the current (or last) capture run.
    std::optional<DevicePlan> plan() const;

  private:
    struct Supervisor {
        std::shared_ptr<StopFlag> stop_flag;
        std::shared_ptr<SharedStreams> streams;
        DeadlineThread thread;
    };

    LinuxCapture(CaptureTool tool, SharedCapturePids pids,
                 std::optional<std::filesystem::path> pactl, SharedServerEvents events);
    DevicePlan make_plan(std::vector<PactlSink>& sinks, std::vector<PactlSource>& sources);

    CaptureTool tool_;
    SharedCapturePids pids_;
    std::optional<std::filesystem::path> pactl_;
    SharedServerEvents events_;
    std::shared_ptr<ProblemSlot> problem_;
    std::shared_ptr<PlanSlot> plan_;
    SupervisorTiming timing_{};
    std::shared_ptr<SupervisorClock> clock_ = steady_supervisor_clock();
    std::optional<Supervisor> supervisor_;
    std::shared_ptr<KnownSlot> known_;
    DeadlineThread preparer_;
};

}  // namespace kelvarin::capture
