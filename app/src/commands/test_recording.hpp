// The test recording of the setup wizard: a few seconds through a capture stack of its own,
// the peaks seen meanwhile, and the file handed back inline as a data: URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/table.hpp"
#include "kelvarin/core/events.hpp"
#include "kelvarin/core/segment.hpp"

namespace kelvarin::app::commands {

inline constexpr std::uint64_t kTestDefaultSeconds = 10;
inline constexpr std::uint64_t kTestMaxSeconds = 60;
inline constexpr std::chrono::milliseconds kTestSampleInterval{100};
inline constexpr std::uintmax_t kTestMaxUrlBytes = 32u * 1024 * 1024;
inline constexpr float kTestSilentDb = -60.0f;

inline constexpr const char* kTestStopRecordingFirst = "Nejdřív zastav probíhající nahrávání.";
inline constexpr const char* kTestAlreadyRunning = "Zkušební nahrávka už běží.";
inline constexpr const char* kTestBothSilent =
    "Ze zkušební nahrávky nic neslyším — zkontroluj oprávnění mikrofonu.";
inline constexpr const char* kTestMicSilent =
    "Z mikrofonu nic nepřišlo — zkontroluj, že není vypnutý.";
inline constexpr const char* kTestSystemSilent =
    "Zvuk systému je ticho — pusť si při zkoušce něco nahlas, nebo zkontroluj oprávnění „Pouze "
    "nahrávání "
    "zvuku systému“.";

// Absent: 10 s; 0 gives 1; above 60 gives 60.
std::uint64_t clamp_test_seconds(std::optional<std::uint64_t> seconds);

// The first rule that applies: the recorder's warning; both channels at -60 dB or below; the
// microphone; the system audio. A peak that is not a number counts as heard.
std::optional<std::string> test_warning(const std::optional<std::string>& recorder_warning,
                                        float mic_peak, float system_peak);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);
// By the extension after the last dot, ASCII case ignored; "audio/wav" for anything unknown.
std::string_view audio_mime_type(const std::filesystem::path& path);
// "data:{mime};base64,{bytes}"; an error text for an unreadable, empty or too large file.
std::expected<std::string, std::string> test_audio_url(const std::filesystem::path& path);

// The segment recorder the test records with, and the reason when it is the WAV stand-in.
struct TestStack {
    std::unique_ptr<SegmentRecorder> recorder;
    std::optional<std::string> fallback_reason;
};
using TestStackFactory = std::function<TestStack()>;

// As the capture layer's start-up builds it: the Linux back end under an Ogg/Opus recorder, or
// the WAV stand-in (logged) when the back end cannot be built. `mic_start_deadline` replaces
// the capture layer's own.
TestStack build_test_stack(
    std::optional<std::chrono::milliseconds> mic_start_deadline = std::nullopt);

struct TestRequest {
    std::filesystem::path data_dir;
    std::uint64_t seconds = kTestDefaultSeconds;       // clamped
    RecorderPhase cached_state = RecorderPhase::Idle;  // as the tick thread last saw it
};

// The whole body; refuses while another test runs on the same data directory.
Outcome run_test_recording(const TestRequest& request, const TestStackFactory& make_stack);

}  // namespace kelvarin::app::commands
