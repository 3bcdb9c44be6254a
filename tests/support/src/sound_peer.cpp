#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <thread>

#include "kelvarin/testing/sound_peer.hpp"

#include "child.hpp"

namespace kelvarin::capture::testing {

using namespace std::chrono_literals;

namespace {
constexpr auto kExitPollStep = 20ms;
}

std::string run_ok(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds deadline) {
    auto out = run_helper(program, args, deadline);
    EXPECT_TRUE(out) << program << ": " << (out ? "" : out.error().display());
    return out ? *out : std::string();
}

SoundPeer::SoundPeer(Kind kind) : kind_(kind) {
    script_ = std::filesystem::path(KELVARIN_SOURCE_DIR) / "tests/peers" /
              (kind == Kind::PulseAudio ? "pulseaudio.sh" : "pipewire.sh");
    for (const char* var : {"XDG_RUNTIME_DIR", "HOME"}) {
        const char* v = std::getenv(var);
        saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    auto out = run_helper(script_, {"start", dir_.path().string()}, kPeerStartDeadline);
    started_ = out.has_value();
    if (!started_) start_error_ = out.error().display();
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
}

SoundPeer::~SoundPeer() {
    (void)run_helper(script_, {"stop", dir_.path().string()}, kToolDeadline);
    for (const auto& [var, value] : saved_) {
        if (value) {
            ::setenv(var.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(var.c_str());
        }
    }
}

bool SoundPeer::restart() {
    (void)run_helper(script_, {"stop", dir_.path().string()}, kToolDeadline);
    auto out = run_helper(script_, {"start", dir_.path().string()}, kPeerStartDeadline);
    if (!out) start_error_ = out.error().display();
    return out.has_value();
}

void SoundPeer::pactl(const std::vector<std::string>& args) {
    run_ok("/usr/bin/pactl", args);
}

std::filesystem::path SoundPeer::tone(double hz, double seconds) {
    auto path = dir_ / ("tone-" + std::to_string(static_cast<int>(hz)) + "-" +
                        std::to_string(static_cast<int>(seconds * 10)) + ".wav");
    if (!std::filesystem::exists(path)) {
        run_ok("/usr/bin/sox", {"-n", "-r", std::to_string(audio::kSampleRate), "-c", "2", "-b",
                                "16", path.string(), "synth", std::to_string(seconds), "sine",
                                std::to_string(hz), "vol", "0.5"});
    }
    return path;
}

struct Playback::Player {
    PipedChild child;
};

Playback::Playback(std::unique_ptr<Player> player) : player_(std::move(player)) {}
Playback::Playback(Playback&&) noexcept = default;
Playback& Playback::operator=(Playback&&) noexcept = default;
Playback::~Playback() = default;

Playback SoundPeer::play(const std::string& sink, double hz, double seconds) {
    auto child = spawn_piped("/usr/bin/paplay", {"--device=" + sink, tone(hz, seconds).string()});
    EXPECT_TRUE(child) << (child ? "" : child.error().display());
    return Playback(std::make_unique<Playback::Player>(child ? std::move(*child) : PipedChild{}));
}

bool SoundPeer::wait_running(const std::vector<std::string>& sinks,
                             std::chrono::milliseconds timeout) {
    // `pactl list sinks short`: index, name, driver, sample spec, state, one sink a line.
    return kelvarin::testing::eventually(
        [&] {
            const auto listed = kelvarin::testing::run_tool({"pactl", "list", "sinks", "short"});
            if (listed.status != 0) return false;
            return std::ranges::all_of(sinks, [&](const std::string& sink) {
                std::istringstream lines(listed.out);
                for (std::string line; std::getline(lines, line);) {
                    std::vector<std::string> fields;
                    std::istringstream cols(line);
                    for (std::string f; std::getline(cols, f, '\t');)
                        fields.push_back(f);
                    if (fields.size() >= 5 && fields[1] == sink) return fields[4] == "RUNNING";
                }
                return false;
            });
        },
        timeout);
}

void wait_done(Playback& playback, std::chrono::milliseconds timeout) {
    if (!playback.player_) return;
    PipedChild& child = playback.player_->child;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (child.process.valid() && std::chrono::steady_clock::now() < deadline) {
        auto st = child.process.try_wait();
        if (!st || *st) return;
        std::this_thread::sleep_for(kExitPollStep);
    }
}

Decoded decode_opus(const std::filesystem::path& ogg) {
    auto wav = ogg;
    wav.replace_extension(".wav");
    run_ok("/usr/bin/opusdec",
           {"--quiet", "--rate", std::to_string(audio::kSampleRate), ogg.string(), wav.string()});
    std::ifstream f(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Decoded d;
    std::size_t pos = 12;
    unsigned channels = 0;
    while (pos + 8 <= bytes.size()) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        std::string id(bytes.data() + pos, 4);
        if (id == "fmt ") {
            std::uint16_t ch;
            std::memcpy(&ch, bytes.data() + pos + 10, 2);
            std::memcpy(&d.rate, bytes.data() + pos + 12, 4);
            channels = ch;
        } else if (id == "data") {
            std::size_t end = std::min(bytes.size(), pos + 8 + static_cast<std::size_t>(size));
            for (std::size_t i = pos + 8; i + 4 <= end && channels == 2; i += 4) {
                std::int16_t l, r;
                std::memcpy(&l, bytes.data() + i, 2);
                std::memcpy(&r, bytes.data() + i + 2, 2);
                d.left.push_back(l / 32768.0f);
                d.right.push_back(r / 32768.0f);
            }
            break;
        }
        pos += 8 + size + (size & 1);
    }
    EXPECT_EQ(channels, 2u) << wav;
    return d;
}

double goertzel(const float* x, std::size_t n, double hz, unsigned rate) {
    if (n < 2) return 0.0;
    const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0, gain = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                         static_cast<double>(n - 1)));
        gain += w;
        double s = x[i] * w + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / gain;
}

double tone_level(const std::vector<float>& x, double hz, unsigned rate) {
    const std::size_t window = rate / 50;
    double best = 0.0;
    for (std::size_t i = 0; i + window <= x.size(); i += window) {
        best = std::max(best, goertzel(x.data() + i, window, hz, rate));
    }
    return best;
}

double longest_hole(const std::vector<float>& x, std::initializer_list<double> tones, double from,
                    double to, double floor, unsigned rate, double* hole_end) {
    const std::size_t window = rate / 200;
    const auto first = static_cast<std::size_t>(from * rate);
    const auto last = std::min(x.size(), static_cast<std::size_t>(to * rate));
    std::size_t run = 0, longest = 0;
    for (std::size_t i = first; i + window <= last; i += window) {
        // A few periods per window; Goertzel on a window this short still tells a tone from
        // silence by a wide margin.
        bool heard = false;
        for (double hz : tones)
            heard = heard || goertzel(x.data() + i, window, hz, rate) >= floor;
        if (!heard) {
            run += window;
            if (run > longest) {
                longest = run;
                if (hole_end) *hole_end = static_cast<double>(i + window) / rate;
            }
        } else {
            run = 0;
        }
    }
    return static_cast<double>(longest) / rate;
}

}  // namespace kelvarin::capture::testing
