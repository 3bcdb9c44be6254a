// What a listener hears in a recording made against a real PulseAudio daemon: true pitch,
// every mark and aligned channels with capture tools as slow to start as parec is on a busy
// machine and under a load of the test's own, each beside bare parec recording the same
// seconds; a system channel that keeps the output when a microphone is plugged in, and
// capture that comes back after the sound server was away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

#include <fmt/format.h>

#include "child_fixtures.hpp"
#include "fidelity.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::Decoded;
using testing::eventually;
using testing::SoundPeer;
using testing::tone_level;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = testing::kFidelityRate;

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
        (*made)->set_supervisor_timing(testing::peer_timing());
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

// 30 s on a quiet machine, with parec half a second slower to start than it is already.
TEST_F(capture_linux_pulseaudio_fidelity, TruePitchAndAlignedChannelsOnAQuietMachine) {
    const double busy = testing::cpu_busy_share();
    const auto [product, parec] =
        testing::record_product_and_parec(peer(), 30, "quiet, 30 s", slow_tools());
    std::printf("  machine %.0f %% busy before\n", busy * 100);
    testing::judge_against_parec(product, parec, 20);
}

// 60 s while busy threads, twice as many as cores, compete with the readers and the writer.
TEST_F(capture_linux_pulseaudio_fidelity, TruePitchAndAlignedChannelsUnderLoad) {
    testing::expect_faithful_under_load(peer(), "PulseAudio");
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
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec->start_segment(segment()));
    // The file begins with the streams' first sample: a loaded machine's start-up of the
    // streams is not in it, and every instant below lies that much earlier in the file.
    std::optional<std::chrono::steady_clock::time_point> origin;
    ASSERT_TRUE(
        testing::eventually([&] { return (origin = rec->segment_start()).has_value(); }, 30s));
    const auto late = static_cast<std::size_t>(
        std::max(std::chrono::duration<double>(*origin - opened).count(), 0.0) * kRate);
    auto sys = peer().play("speakers", testing::kSystemTone, 16);
    std::this_thread::sleep_for(6s);
    peer().pactl({"load-module", "module-remap-source", "source_name=mic", "master=micsink.monitor",
                  "source_properties=device.description=Microphone"});
    peer().pactl({"set-default-source", "mic"});
    std::this_thread::sleep_for(4s);
    auto mic = peer().play("micsink", testing::kMicTone, 5);
    testing::wait_done(mic);
    ASSERT_TRUE(rec->close_segment());
    testing::wait_done(sys, 10s);
    EXPECT_TRUE(logs.contains("výchozí zvukové zařízení se změnilo (mikrofon true, výstup false)"));

    auto d = testing::decode_opus(segment());
    ASSERT_GT(d.left.size() + late, kRate * 14u);
    auto stretch = [&](const std::vector<float>& x) {
        return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(kRate * 11 - late),
                                  x.begin() + static_cast<std::ptrdiff_t>(kRate * 14 - late));
    };
    const auto l = stretch(d.left), r = stretch(d.right);
    testing::report_figures(
        fmt::format("11-14 s: microphone tone {:.2f} on the left; system tone {:.2f}, "
                    "microphone tone {:.2f} on the right",
                    tone_level(l, testing::kMicTone), tone_level(r, testing::kSystemTone),
                    tone_level(r, testing::kMicTone)));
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
    testing::report_figures(
        fmt::format("server back after {:.1f} s; microphone heard again {}, system {}", back,
                    l ? fmt::format("{:.1f} s later", *l) : std::string("never"),
                    r ? fmt::format("{:.1f} s later", *r) : std::string("never")));
    ASSERT_TRUE(l.has_value()) << "the microphone did not come back";
    ASSERT_TRUE(r.has_value()) << "the system audio did not come back";
    EXPECT_LT(*l, 12.0);
    EXPECT_LT(*r, 12.0);
}

}  // namespace
}  // namespace kelvarin::capture
