// The answer of a detection source and the one-operation interface every source offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin {

enum class DetectionMode : std::uint8_t { TitleAndMic = 0, MicOnly = 1, TitleOnly = 2 };

// "TitleAndMic", "MicOnly", "TitleOnly": the names the log and the shell print.
std::string_view detection_mode_name(DetectionMode mode);

struct MeetingSignal {
    std::optional<std::string> title;  // absent for MicOnly
    DetectionMode mode = DetectionMode::TitleAndMic;
    bool operator==(const MeetingSignal&) const = default;
};

// Polled by the detection worker only, on its own thread, every 2 s. Never fails; an absent
// answer means no meeting is seen. May block as long as the source needs to look.
class MeetingDetector {
public:
    virtual ~MeetingDetector() = default;
    virtual std::optional<MeetingSignal> poll() = 0;
};

}  // namespace kelvarin
