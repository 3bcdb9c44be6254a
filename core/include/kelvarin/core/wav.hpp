// The stand-in back end for machines without audio capture: a segment recorder that writes
// generated test tones as WAV files, its joiner, and a meeting source fed by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvarin/core/meeting.hpp"
#include "kelvarin/core/segment.hpp"

namespace kelvarin {

inline constexpr std::uint32_t kWavTestRate = 16000;
inline constexpr std::uint16_t kWavTestChannels = 2;
inline constexpr float kWavTestMicDb = -18.0f;
inline constexpr float kWavTestSystemDb = -24.0f;
// A segment closed at once still holds this much audio.
inline constexpr std::int64_t kWavMinSegmentMs = 50;

// 440 Hz left at half scale, 220 Hz right at quarter scale, frame `i` of a segment.
struct StereoSample {
    std::int16_t left = 0;
    std::int16_t right = 0;
    bool operator==(const StereoSample&) const = default;
};
StereoSample wav_test_tone(std::uint64_t frame);

// Writes nothing until close: the whole file is generated from the time the segment was open.
class WavTestRecorder final : public SegmentRecorder {
  public:
    WavTestRecorder() = default;
    WavTestRecorder(const WavTestRecorder&) = delete;
    WavTestRecorder& operator=(const WavTestRecorder&) = delete;
    ~WavTestRecorder() override;

    PlatformResult<void> start_segment(const std::filesystem::path& path) override;
    PlatformResult<void> close_segment() override;
    Levels levels() override;
    std::shared_ptr<const SegmentJoiner> joiner() const override;
    std::optional<std::string> warning() override { return std::nullopt; }
    bool writer_failed() override { return false; }

  private:
    struct Open {
        std::filesystem::path path;
        std::chrono::steady_clock::time_point started;
    };
    std::optional<Open> open_;
};

class WavJoiner final : public SegmentJoiner {
  public:
    std::string extension() const override { return "wav"; }
    PlatformResult<JoinResult> join(const std::vector<std::filesystem::path>& segments,
                                    const std::filesystem::path& out) const override;
};

class ManualDetector final : public MeetingDetector {
  public:
    explicit ManualDetector(std::shared_ptr<MeetingSlot> slot) : slot_(std::move(slot)) {}
    std::optional<MeetingSignal> poll() override { return slot_ ? slot_->get() : std::nullopt; }

  private:
    std::shared_ptr<MeetingSlot> slot_;
};

}  // namespace kelvarin
