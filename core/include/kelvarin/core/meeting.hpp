// The answer of a detection source, the one-operation interface every source offers, and the
// slot through which the program hands a signal to the manual source.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A meeting signal set by the program and read by a detection source (the manual one); the
// program keeps a handle to set it.
class MeetingSlot {
  public:
    void set(std::optional<MeetingSignal> value) {
        std::lock_guard<std::mutex> l(mu_);
        value_ = std::move(value);
    }
    std::optional<MeetingSignal> get() const {
        std::lock_guard<std::mutex> l(mu_);
        return value_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<MeetingSignal> value_;
};

}  // namespace kelvarin
