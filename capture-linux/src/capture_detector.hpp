// The Linux meeting detector: a Google Meet window from the title probe and a browser on the
// microphone from the microphone-user watch, combined into one MeetingSignal per poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin/capture/detection_slots.hpp"
#include "kelvarin/core/meeting.hpp"
#include "micwatch.hpp"
#include "titles.hpp"

namespace kelvarin::capture {

// The program names of browsers, as the sound server reports them (trimmed, ASCII case ignored).
bool is_browser_binary(std::string_view name);

class CaptureDetector final : public MeetingDetector {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    CaptureDetector(std::unique_ptr<MicWatch> mic_watch, std::unique_ptr<TitleScanner> titles,
                    RecordingFlag recording, SharedTextSlot obstacle_slot,
                    SharedTextSlot mic_hint_slot, Clock clock = &std::chrono::steady_clock::now);

    std::optional<MeetingSignal> poll() override;

  private:
    // Whether this look can find nothing the last one did not (see the .cpp).
    bool quiet_repeat(std::chrono::steady_clock::time_point now);
    bool scan_due(std::chrono::steady_clock::time_point now, const MicUsers& users, bool rec) const;

    std::unique_ptr<MicWatch> mic_watch_;
    std::unique_ptr<TitleScanner> titles_;
    RecordingFlag recording_;
    SharedTextSlot obstacle_slot_;
    SharedTextSlot mic_hint_slot_;
    Clock clock_;

    TitleScan scan_;
    std::optional<std::string> active_key_;
    std::chrono::steady_clock::time_point active_since_{};
    std::optional<std::string> last_line_;
    std::optional<std::chrono::steady_clock::time_point> last_scan_;
    // What the last decision line was made of: a look that saw the same is not formatted again.
    struct LineKey {
        MicUsers users;
        bool rec = false;
        std::uint64_t scan = 0;      // which window scan
        std::ptrdiff_t window = -1;  // the chosen window's place in it
        std::optional<DetectionMode> mode;
        bool operator==(const LineKey&) const = default;
    };
    std::uint64_t scans_ = 0;
    std::optional<LineKey> last_key_;
    // The last look's answer, given again by a quiet repeat.
    bool looked_ = false;
    std::optional<MeetingSignal> last_result_;
};

}  // namespace kelvarin::capture
