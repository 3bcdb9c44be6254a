// What a listener hears in a recording made against a real PulseAudio daemon: true pitch and
// aligned channels with capture tools as slow to start as parec is on a busy machine, a system
// channel that keeps the output when a microphone is plugged in, and capture that comes back
// after the sound server was away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

#include <fmt/format.h>

#include "child_peers.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::Decoded;
using testing::eventually;
using testing::SoundPeer;
using testing::tone_level;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 48000;

// ---- Measurements on the decoded file

// Phase of one frequency over a Hann-windowed stretch.
std::complex<double> phasor(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
    const auto step = std::polar(1.0, -2 * std::numbers::pi * hz / kRate);
    const auto wstep = std::polar(1.0, 2 * std::numbers::pi / static_cast<double>(n - 1));
    auto rot = std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(from) / kRate);
    std::complex<double> w = 1.0, acc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc += 0.5 * (1 - w.real()) * static_cast<double>(x[from + i]) * rot;
        rot *= step;
        w *= wstep;
    }
    return acc;
}

// The frequency of a tone near `nominal` in [from, from + n): the loudest 1 Hz step within
// ±3 %, refined by the phase advance from one 100 ms piece of the stretch to the next (the
// median of those, so that one click from a stalled reader does not count as pitch).
double measure_pitch(const std::vector<float>& x, std::size_t from, std::size_t n,
                     double nominal) {
    double coarse = nominal, best = -1;
    for (double f = std::floor(nominal * 0.97); f <= nominal * 1.03; f += 1.0) {
        const double a = std::abs(phasor(x, from, n, f));
        if (a > best) best = a, coarse = f;
    }
    constexpr std::size_t kPiece = kRate / 10;
    std::vector<double> fine;
    for (std::size_t k = 0; (k + 2) * kPiece <= n; ++k) {
        const auto p1 = phasor(x, from + k * kPiece, kPiece, coarse);
        const auto p2 = phasor(x, from + (k + 1) * kPiece, kPiece, coarse);
        fine.push_back(coarse + std::arg(p2 / p1) / (2 * std::numbers::pi * 0.1));
    }
    std::sort(fine.begin(), fine.end());
    return fine[fine.size() / 2];
}

// Start times (s) of the gaps of a gated tone: where a loud stretch turns quiet.
std::vector<double> gap_onsets(const std::vector<float>& x) {
    constexpr std::size_t kWin = kRate / 1000;  // 1 ms
    std::vector<double> env(x.size() / kWin);
    for (std::size_t k = 0; k < env.size(); ++k) {
        double peak = 0;
        for (std::size_t i = 0; i < kWin; ++i)
            peak = std::max(peak, std::abs(static_cast<double>(x[k * kWin + i])));
        env[k] = peak;
    }
    std::vector<double> onsets;
    for (std::size_t k = 20; k + 20 < env.size(); ++k) {
        bool loud_before = true, quiet_after = true;
        for (std::size_t j = k - 20; j < k; ++j)
            loud_before = loud_before && env[j] > 0.2;
        for (std::size_t j = k; j < k + 20; ++j)
            quiet_after = quiet_after && env[j] < 0.08;
        if (loud_before && quiet_after) {
            onsets.push_back(static_cast<double>(k) / 1000.0);
            k += 500;
        }
    }
    return onsets;
}

// A 16-bit stereo WAV: the left channel 1000 Hz, the right 440 Hz, both silent for the last
// 50 ms of every second (the marks whose positions show the channels' alignment).
std::filesystem::path gated_stereo(const std::filesystem::path& path, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * kRate);
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + frames * 4);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double gate = std::fmod(t, 1.0) < 0.95 ? 1.0 : 0.0;
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
            16000 * gate * std::sin(2 * std::numbers::pi * 1000 * t))));
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
            16000 * gate * std::sin(2 * std::numbers::pi * 440 * t))));
    }
    return path;
}

// ---- Fixture

class PulseAudioFidelity : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_.emplace(SoundPeer::Kind::PulseAudio);
        ASSERT_TRUE(peer_->started()) << peer_->start_error();
    }
    void TearDown() override { peer_.reset(); }

    SoundPeer& peer() { return *peer_; }

    // parec behind half a second more of start-up: with parec's own start on a loaded machine
    // its first data comes a second or more after the start (the microphone's start-up check
    // waits 2.5 s at most).
    SoundTools slow_tools() {
        SoundTools t;
        t.parec = testing::write_script(peer().dir() / "slow" / "parec",
                                        "sleep 0.5\nexec /usr/bin/parec \"$@\"");
        t.pactl = "/usr/bin/pactl";
        return t;
    }

    std::unique_ptr<audio::OggOpusRecorder> recorder(const SoundTools& tools) {
        auto made = LinuxCapture::create(tools, pids_);
        EXPECT_TRUE(made);
        if (!made) return nullptr;
        return std::make_unique<audio::OggOpusRecorder>(std::move(*made),
                                                        std::make_shared<audio::OggOpusJoiner>());
    }

    std::filesystem::path segment() const { return peer_->dir() / "seg" / "seg-000.ogg"; }

    PipedChild play_file(const std::string& sink, const std::filesystem::path& wav) {
        auto child = spawn_piped("/usr/bin/paplay", {"--device=" + sink, wav.string()});
        EXPECT_TRUE(child) << (child ? "" : child.error().display());
        return child ? std::move(*child) : PipedChild{};
    }

    std::optional<SoundPeer> peer_;
    SharedCapturePids pids_ = std::make_shared<CapturePids>();
};

using capture_linux_pulseaudio_fidelity = PulseAudioFidelity;

// 100 s: the microphone is the left channel of the output (a remap of its monitor), so both
// channels carry the same marks at the same instants of the server's clock.
TEST_F(capture_linux_pulseaudio_fidelity, TruePitchAndAlignedChannelsOverAHundredSeconds) {
    peer().pactl({"load-module", "module-remap-source", "source_name=micl",
                  "master=speakers.monitor", "master_channel_map=front-left", "channel_map=mono",
                  "source_properties=device.description=MicL"});
    peer().pactl({"set-default-source", "micl"});
    auto stimulus = gated_stereo(peer().dir() / "gated.wav", 104);

    auto rec = recorder(slow_tools());
    ASSERT_TRUE(rec);
    auto started = rec->start_segment(segment());
    ASSERT_TRUE(started) << started.error().display();
    auto play = play_file("speakers", stimulus);
    std::this_thread::sleep_for(101s);
    auto closed = rec->close_segment();
    ASSERT_TRUE(closed) << closed.error().display();
    testing::wait_done(play, 10s);

    auto d = testing::decode_opus(segment());
    ASSERT_GT(d.left.size(), kRate * 95u);

    // Pitch in every second's tone from the fifth second on: the system stream's first data
    // comes more than a second after the segment's start, and its rate is measured from then.
    // A reader that the loaded machine stalls makes the corrector catch up for a moment, so
    // nine seconds in ten must be within 0.2 % and the median within 0.05 %; the fault this
    // guards against (start-up latency read as a slow clock) put every second 2 % low.
    std::vector<double> mic_dev, sys_dev;
    std::string trace;
    for (std::size_t s = 4; (s + 1) * kRate < d.left.size(); ++s) {
        const std::size_t from = s * kRate + kRate / 10, n = kRate * 7 / 10;
        if (tone_level(std::vector<float>(d.left.begin() + from, d.left.begin() + from + n),
                       1000) < 0.1)
            continue;  // a gap landed here
        const double pm = measure_pitch(d.left, from, n, 1000);
        const double ps = measure_pitch(d.right, from, n, 440);
        mic_dev.push_back(pm / 1000 - 1);
        sys_dev.push_back(ps / 440 - 1);
        trace += fmt::format(" {}s:{:.2f}/{:.2f}", s, pm, ps);
    }
    ASSERT_GT(mic_dev.size(), 50u);
    for (auto* dev : {&mic_dev, &sys_dev}) {
        std::vector<double> abs_dev;
        for (double v : *dev)
            abs_dev.push_back(std::abs(v));
        std::sort(abs_dev.begin(), abs_dev.end());
        std::sort(dev->begin(), dev->end());
        const char* name = dev == &mic_dev ? "microphone" : "system";
        EXPECT_LT(std::abs((*dev)[dev->size() / 2]), 0.0005) << name << ":" << trace;
        EXPECT_LT(abs_dev[abs_dev.size() * 9 / 10], 0.002) << name << ":" << trace;
    }

    // Alignment: each mark of one channel against the nearest of the other. How far apart the
    // channels are must not change by more than 20 ms over the recording (the 5th to the 95th
    // percentile, since a reader stalled by the loaded machine makes a single mark jump). The
    // microphone here is a remap source, whose own buffering puts it some 15 ms behind the
    // monitor in the server already; the backlog of a stream opened first would show as a
    // constant offset of hundreds of milliseconds.
    const auto left = gap_onsets(d.left);
    const auto right = gap_onsets(d.right);
    ASSERT_GT(left.size(), 70u);
    ASSERT_GT(right.size(), 70u);
    std::vector<double> offsets;
    for (double l : left) {
        auto it = std::min_element(right.begin(), right.end(), [&](double a, double b) {
            return std::abs(a - l) < std::abs(b - l);
        });
        if (std::abs(*it - l) < 0.5) offsets.push_back(*it - l);
    }
    ASSERT_GT(offsets.size(), 70u);
    std::sort(offsets.begin(), offsets.end());
    const double p5 = offsets[offsets.size() * 5 / 100];
    const double p95 = offsets[offsets.size() * 95 / 100];
    const double median = offsets[offsets.size() / 2];
    // Each mark is found to the millisecond (gap_onsets' window), and an offset is the
    // difference of two marks: a true 20 ms may read as up to 22.
    constexpr double kOffsetResolution = 0.002;
    EXPECT_LE(p95 - p5, 0.020 + kOffsetResolution) << "the offset between the channels moved from " << p5 * 1000
                               << " ms to " << p95 * 1000 << " ms";
    EXPECT_LT(std::abs(median), 0.050) << "channels " << median * 1000 << " ms apart";
}

// A machine without a microphone: the output's monitor is the default source. A microphone is
// plugged in and becomes the default source at 6 s; the server moves streams of the old
// default to it, but the right channel must keep the output.
TEST_F(capture_linux_pulseaudio_fidelity, SystemChannelKeepsTheOutputWhenAMicrophoneArrives) {
    peer().pactl({"unload-module", "module-remap-source"});
    peer().pactl({"set-default-source", "speakers.monitor"});
    log::Capture logs;
    SoundTools tools;
    tools.parec = "/usr/bin/parec";
    tools.pactl = "/usr/bin/pactl";
    auto rec = recorder(tools);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->start_segment(segment()));
    auto sys = peer().play("speakers", testing::kSystemTone, 16);
    std::this_thread::sleep_for(6s);
    peer().pactl({"load-module", "module-remap-source", "source_name=mic",
                  "master=micsink.monitor", "source_properties=device.description=Microphone"});
    peer().pactl({"set-default-source", "mic"});
    std::this_thread::sleep_for(4s);
    auto mic = peer().play("micsink", testing::kMicTone, 5);
    testing::wait_done(mic);
    ASSERT_TRUE(rec->close_segment());
    testing::wait_done(sys, 10s);
    EXPECT_TRUE(logs.contains("výchozí zvukové zařízení se změnilo (mikrofon true, výstup false)"));

    auto d = testing::decode_opus(segment());
    ASSERT_GT(d.left.size(), kRate * 14u);
    auto stretch = [&](const std::vector<float>& x) {
        return std::vector<float>(x.begin() + kRate * 11, x.begin() + kRate * 14);
    };
    const auto l = stretch(d.left), r = stretch(d.right);
    EXPECT_GT(tone_level(l, testing::kMicTone), 0.2);
    EXPECT_GT(tone_level(r, testing::kSystemTone), 0.2);
    EXPECT_LT(tone_level(r, testing::kMicTone), tone_level(r, testing::kSystemTone) / 4)
        << "the system channel records the microphone";
}

// The sound server goes away for 8 s and comes back: both channels carry their tones again
// within 12 s of its return, in the same segment.
TEST_F(capture_linux_pulseaudio_fidelity, CaptureComesBackWhenTheSoundServerDoes) {
    log::Capture logs;
    SoundTools tools;
    tools.parec = "/usr/bin/parec";
    tools.pactl = "/usr/bin/pactl";
    auto rec = recorder(tools);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->start_segment(segment()));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(2s);

    const auto script = std::filesystem::path(KELVARIN_SOURCE_DIR) / "tests/peers/pulseaudio.sh";
    testing::run_ok(script, {"stop", peer().dir().path().string()});
    std::this_thread::sleep_for(8s);
    testing::run_ok(script, {"start", peer().dir().path().string()}, 60s);
    const double back = std::chrono::duration<double>(Clock::now() - t0).count();
    auto mic = peer().play("micsink", testing::kMicTone, 16);
    auto sys = peer().play("speakers", testing::kSystemTone, 16);
    std::this_thread::sleep_for(15s);
    ASSERT_TRUE(rec->close_segment());
    testing::wait_done(mic, 10s);
    testing::wait_done(sys, 10s);
    EXPECT_TRUE(logs.contains("zkouším znovu spustit nahrávací proces"));

    auto d = testing::decode_opus(segment());
    // The first 100 ms after the return in which a channel holds its tone.
    auto back_at = [&](const std::vector<float>& x, double hz) -> std::optional<double> {
        const std::size_t w = kRate / 10;
        for (auto i = static_cast<std::size_t>(back * kRate); i + w <= x.size(); i += w) {
            if (tone_level(std::vector<float>(x.begin() + i, x.begin() + i + w), hz) > 0.2)
                return static_cast<double>(i) / kRate - back;
        }
        return std::nullopt;
    };
    const auto l = back_at(d.left, testing::kMicTone);
    const auto r = back_at(d.right, testing::kSystemTone);
    ASSERT_TRUE(l.has_value()) << "the microphone did not come back";
    ASSERT_TRUE(r.has_value()) << "the system audio did not come back";
    EXPECT_LT(*l, 12.0);
    EXPECT_LT(*r, 12.0);
}

}  // namespace
}  // namespace kelvarin::capture
