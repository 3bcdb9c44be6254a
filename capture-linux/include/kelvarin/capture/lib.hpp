// Assembly of the Linux capture layer at start-up: the segment recorder and the detection
// sources, with the shared objects that tie the detector to the rest of the program. Whatever
// cannot be built is logged and left out; the step itself never fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/capture/detection_slots.hpp"
#include "kelvarin/core/meeting.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/core/wav.hpp"

namespace kelvarin::capture {

struct PlatformBundle {
    // Polled in order by the detection worker.
    std::vector<std::unique_ptr<MeetingDetector>> detectors;
    // For the user: why the capture layer did not start, or which sound tool is missing.
    std::optional<std::string> capture_error;
    // Why full window titles are not available, when they are not.
    std::optional<std::string> title_unavailable_reason;
    std::unique_ptr<SegmentRecorder> recorder;
    std::shared_ptr<MeetingSlot> manual_signal;
    RecordingFlag recording_flag;
    SharedTextSlot obstacle_slot;
    SharedTextSlot mic_hint_slot;
};

// The WAV test recorder and the manual detection source only: works everywhere.
PlatformBundle default_platform();

// Blocks for the probes: the tool search, one Wayland connection for the probe and one for the
// wlr source, one X11 connection, and the construction of the capture back end.
PlatformBundle init_platform();

}  // namespace kelvarin::capture
