// What the program hands the capture back end besides the tools: the list of its children's
// pids, shared with the microphone-user watch, and the supervisor's pace. Kept apart from
// streams.hpp so that the back end's parts take these without the back end's own header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvarin/core/thread.hpp"

namespace kelvarin::capture {

// Process ids of the running capture children, read by the microphone-user watch to skip this
// program's own streams. Shared by reference counting; its version moves with every change of
// the list.
class CapturePids : public SharedValue<std::vector<std::uint32_t>> {};

using SharedCapturePids = std::shared_ptr<CapturePids>;

// The longest a cached answer of the sound server is used without any event.
inline constexpr std::chrono::seconds kSafetyQuery{30};
// How long a microphone may take for its first samples after its start.
inline constexpr std::chrono::milliseconds kMicStartDeadline{2500};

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

}  // namespace kelvarin::capture
