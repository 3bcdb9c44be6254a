// Tests against a real sound server: a private PulseAudio (or PipeWire with pipewire-pulse)
// per test, started by the scripts in tests/peers/ and stopped by its own pids, tones played
// into it, and the measurement of tones in a decoded recording.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin/audio/sample_rate.hpp"
#include "kelvarin/capture/stream_settings.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin::capture::testing {

using kelvarin::testing::TempDir;
// The sound servers' tests count their waits in seconds.
using namespace std::chrono_literals;

inline constexpr double kMicTone = 440.0;
inline constexpr double kSystemTone = 1000.0;
inline constexpr std::chrono::seconds kToolDeadline{30};
inline constexpr std::chrono::seconds kPeerStartDeadline{60};
// A real server's microphone can take many seconds for its first samples on a busy machine (CI
// with other work beside it): tests that open a capture give it this long instead of the
// product's 2.5 s.
inline constexpr std::chrono::seconds kPeerMicStartDeadline{20};

// `timing` with the microphone's start deadline of a real server on a busy machine.
inline SupervisorTiming peer_timing(SupervisorTiming timing = {}) {
    timing.mic_start_deadline = kPeerMicStartDeadline;
    return timing;
}

// Runs a tool to its end; fails the test when it does not succeed.
std::string run_ok(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds deadline = kToolDeadline);

class Playback;
// Waits until the player has ended by itself, at most `timeout`.
void wait_done(Playback& playback, std::chrono::milliseconds timeout = kToolDeadline);

// A tone playing into a sink: it ends by itself, and what still plays when this goes is killed.
class Playback {
  public:
    // The player's process, kept out of this header with the capture layer's other parts.
    struct Player;
    explicit Playback(std::unique_ptr<Player> player);
    Playback(Playback&&) noexcept;
    Playback& operator=(Playback&&) noexcept;
    ~Playback();

  private:
    friend void wait_done(Playback& playback, std::chrono::milliseconds timeout);

    std::unique_ptr<Player> player_;
};

class SoundPeer {
  public:
    enum class Kind { PulseAudio, PipeWire };

    // Points XDG_RUNTIME_DIR and HOME at the server's directories while it lives.
    explicit SoundPeer(Kind kind);
    ~SoundPeer();
    SoundPeer(const SoundPeer&) = delete;
    SoundPeer& operator=(const SoundPeer&) = delete;

    // Stops the server and starts it again on the same directories (its devices come back).
    bool restart();

    bool started() const { return started_; }
    const std::string& start_error() const { return start_error_; }
    const TempDir& dir() const { return dir_; }

    // `pactl` with plain words (not JSON), for changing the server.
    void pactl(const std::vector<std::string>& args);
    // A stereo WAV tone of the given frequency made with sox.
    std::filesystem::path tone(double hz, double seconds);
    // Starts playing a tone into a sink.
    Playback play(const std::string& sink, double hz, double seconds);
    // Waits until the server shows each of these sinks running, that is a stream plays into
    // it; false when one is not within the timeout.
    bool wait_running(const std::vector<std::string>& sinks,
                      std::chrono::milliseconds timeout = kToolDeadline);

  private:
    Kind kind_;
    TempDir dir_;
    std::filesystem::path script_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    bool started_ = false;
    std::string start_error_;
};

// The stereo samples of a decoded file, as floats.
struct Decoded {
    std::vector<float> left;
    std::vector<float> right;
    unsigned rate = 0;
};

// Decodes an Ogg/Opus file with opusdec (to a WAV beside it).
Decoded decode_opus(const std::filesystem::path& ogg);

// Amplitude of one frequency in a stretch of signal (Goertzel over a Hann window, which keeps
// a strong tone nearby from leaking into the measured frequency).
double goertzel(const float* x, std::size_t n, double hz, unsigned rate);

// The loudest amplitude of one frequency over windows of 20 ms: how strongly a tone is there,
// whenever it played, also when a loaded sound server drops pieces of it.
double tone_level(const std::vector<float>& x, double hz, unsigned rate = audio::kSampleRate);

// The longest stretch in seconds, between `from` and `to` seconds, in which every one of the
// tones is missing: windows of 5 ms whose amplitude of each of `tones` is below `floor`.
double longest_hole(const std::vector<float>& x, std::initializer_list<double> tones, double from,
                    double to, double floor = 0.05, unsigned rate = audio::kSampleRate,
                    double* hole_end = nullptr);

}  // namespace kelvarin::capture::testing
