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

// Which child of a stream feeds the mixer. During a device switch the new child reads while
// the old one still delivers; the new one takes over with its first block (and the source's
// drift state is reset then), so the switch leaves no hole.
class FeedGate {
  public:
    // A child that feeds at once: the first of a capture run, or a replacement after the old
    // one was stopped (the source's drift state is reset then).
    std::uint64_t admit_now();
    std::uint64_t admit_restart(audio::CaptureSources& sources, StreamKind kind);
    // A child that takes over with its first block; until then the current one feeds.
    std::uint64_t admit_next();
    // Makes `id` the feeding child now (a switch whose new child is slow to deliver); false
    // when it already feeds.
    bool take_over(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind);
    bool feeding(std::uint64_t id) const;
    // Called by a child's reader for every block.
    void deliver(std::uint64_t id, audio::CaptureSources& sources, StreamKind kind,
                 std::span<const float> samples, unsigned channels);
    // Notified when a waiting child has taken over.
    const Wakeup& switched() const { return switched_; }

  private:
    void reset_drift(audio::CaptureSources& sources, StreamKind kind);

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::uint64_t active_ = 0;
    std::uint64_t waiting_ = 0;
    Wakeup switched_;
};

// Where the child `id` of this kind delivers its samples.
SampleSink gated_sink(std::shared_ptr<FeedGate> gate,
                      std::shared_ptr<audio::CaptureSources> sources, StreamKind kind,
                      std::uint64_t id);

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

// Owned by the supervisor thread.
struct SupervisorContext {
    CaptureTool tool;
    SharedCapturePids pids;
    std::shared_ptr<audio::CaptureSources> sources;
    std::shared_ptr<SharedStreams> streams;
    std::shared_ptr<PlanSlot> plan;
    std::shared_ptr<ProblemSlot> problem;
    std::shared_ptr<StopFlag> stop;
    std::optional<std::filesystem::path> pactl;
    SupervisorTiming timing{};
    std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock();
    // When the children of the capture run were started (the microphone's start deadline
    // runs from then).
    std::optional<std::chrono::steady_clock::time_point> started;
    std::shared_ptr<FeedGate> mic_gate = std::make_shared<FeedGate>();
    std::shared_ptr<FeedGate> system_gate = std::make_shared<FeedGate>();
    SharedServerEvents events;
    // What the subscription had seen when the plan was made; events after it are news.
    std::optional<ServerEvents::Version> defaults_seen;
    std::optional<ServerEvents::Version> streams_seen;
    // The device lists the plan was made from: a new default that they know needs no listing.
    std::vector<PactlSink> known_sinks;
    std::vector<PactlSource> known_sources;
    // What the subscription had seen of sources when `known_sources` was listed: while nothing
    // happened to a source since, its indices still name the same sources.
    std::optional<ServerEvents::Version> known_sources_seen;
};

// The thread body; returns once the stop flag is seen.
void supervise_streams(SupervisorContext ctx);
// Replaces one stream's child with a new one on the plan's device: the old one is stopped
// first. False when the plan has no device for it or the new child could not be started (the
// stream is then empty).
bool reopen_stream(SupervisorContext& ctx, StreamKind kind);

// Which of our streams the sound server holds on another source than planned, from its list
// of source-outputs and sources. A planned device given only as a server alias, or one the
// server no longer lists, is never counted as moved.
struct MovedStreams {
    bool mic = false;
    bool system = false;
};
MovedStreams find_moved_streams(const DevicePlan& plan, std::optional<std::uint32_t> mic_pid,
                                std::optional<std::uint32_t> system_pid,
                                const std::vector<PactlSourceOutput>& outputs,
                                const std::vector<PactlSource>& sources);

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
    DevicePlan make_plan(std::vector<PactlSink>& sinks, std::vector<PactlSource>& sources) const;

    CaptureTool tool_;
    SharedCapturePids pids_;
    std::optional<std::filesystem::path> pactl_;
    SharedServerEvents events_;
    std::shared_ptr<ProblemSlot> problem_;
    std::shared_ptr<PlanSlot> plan_;
    SupervisorTiming timing_{};
    std::shared_ptr<SupervisorClock> clock_ = steady_supervisor_clock();
    std::optional<Supervisor> supervisor_;
};

}  // namespace kelvarin::capture
