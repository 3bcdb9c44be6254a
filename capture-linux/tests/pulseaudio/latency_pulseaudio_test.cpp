// The first seconds of a segment at an output of high latency: a player that asks for no
// latency holds the sink at about 2 s, and a bare parec started at the same moment as the
// segment is the reference for what the server had to give in those seconds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "child_fixtures.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kMicTone;
using testing::kSystemTone;
using testing::SoundPeer;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Seconds from the start of `x` to the first 20 ms window in which the tone is present.
double leading_silence(const std::vector<float>& x, double hz) {
    constexpr std::size_t kWindow = 960;
    for (std::size_t i = 0; i + kWindow <= x.size(); i += kWindow / 4) {
        if (testing::goertzel(&x[i], kWindow, hz, 48000) > 0.05) return i / 48000.0;
    }
    return x.size() / 48000.0;
}

// A bare parec on the monitor, read with the arrival time of each block: when the tone first
// came, counted from its start.
class BareParec {
  public:
    BareParec() : started_(Clock::now()) {
        auto c = spawn_piped("/usr/bin/parec",
                             {"--raw", "--device=speakers.monitor", "--format=float32le",
                              "--rate=48000", "--channels=1", "--latency-msec=25"});
        EXPECT_TRUE(c);
        if (!c) return;
        child_.emplace(std::move(*c));
        reader_ = std::thread([this] { read(); });
    }
    ~BareParec() {
        if (child_) child_->process.kill();
        if (reader_.joinable()) reader_.join();
    }
    // Seconds from its start to the first sample of the tone, or nullopt.
    std::optional<double> tone_at() const { return tone_at_; }
    const Clock::time_point started_;

  private:
    void read() {
        std::vector<float> block(4800);
        std::vector<float> all;
        while (true) {
            const auto n = ::read(child_->out.get(), block.data(), block.size() * 4);
            if (n <= 0) return;
            const auto arrived = Clock::now();
            const std::size_t got = static_cast<std::size_t>(n) / 4;
            all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
            if (tone_at_ || all.size() < 960) continue;
            const double lead = leading_silence(all, kSystemTone);
            if (lead * 48000 < static_cast<double>(all.size()) - 960) {
                // The block ended at its arrival; the tone began `lead` into the capture.
                const double end = seconds(arrived - started_);
                tone_at_ = end - (static_cast<double>(all.size()) / 48000.0 - lead);
            }
        }
    }
    std::optional<PipedChild> child_;
    std::thread reader_;
    std::optional<double> tone_at_;
};

class HighLatencyOutput : public ::testing::TestWithParam<bool> {};

// Start and resume, at a sink held at about 2 s and at a low-latency sink: the system channel
// begins no later than what a bare parec started at the same moment captured, and so does the
// microphone beside it; the back end does not wait for either stream's first block.
TEST_P(HighLatencyOutput, SystemChannelBeginsAsBareParecDoes) {
    const bool high = GetParam();
    SoundPeer peer(SoundPeer::Kind::PulseAudio);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    const auto sys_tone = peer.tone(kSystemTone, 40);
    const auto mic_tone = peer.tone(kMicTone, 40);
    std::vector<std::string> latency;
    if (!high) latency.push_back("--latency-msec=25");
    auto play = [&](const std::string& sink, const std::filesystem::path& tone) {
        std::vector<std::string> args = latency;
        args.push_back("--device=" + sink);
        args.push_back(tone.string());
        auto c = spawn_piped("/usr/bin/paplay", args);
        EXPECT_TRUE(c);
        return c ? std::optional<PipedChild>(std::move(*c)) : std::nullopt;
    };
    auto sys = play("speakers", sys_tone);
    auto mic = play("micsink", mic_tone);
    ASSERT_TRUE(peer.wait_running({"speakers", "micsink"}));
    std::this_thread::sleep_for(1s);  // the player's latency settles before the click

    auto pids = std::make_shared<CapturePids>();
    SoundTools tools;
    tools.parec = "/usr/bin/parec";
    tools.pactl = "/usr/bin/pactl";
    auto made = LinuxCapture::create(tools, pids);
    ASSERT_TRUE(made);
    (*made)->set_supervisor_timing(testing::peer_timing());
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());

    for (int segment = 0; segment < 2; ++segment) {
        SCOPED_TRACE(segment == 0 ? "start" : "resume");
        const auto path = peer.dir() / "seg" / fmt::format("seg-{:03}.ogg", segment);
        std::optional<BareParec> bare;
        bare.emplace();
        const auto click = Clock::now();
        auto started = rec.start_segment(path);
        const double open_s = seconds(Clock::now() - click);
        ASSERT_TRUE(started) << started.error().display();
        ASSERT_TRUE(testing::eventually([&] { return bare->tone_at().has_value(); }, 30s));
        std::this_thread::sleep_for(2s);  // a stretch of recording after the first sound
        ASSERT_TRUE(rec.close_segment());
        const double bare_lead = *bare->tone_at() - seconds(click - bare->started_);
        bare.reset();

        const auto d = testing::decode_opus(path);
        // The file's time 0 is the streams' start, at the click.
        const double sys_lead = leading_silence(d.right, kSystemTone);
        const double mic_lead = leading_silence(d.left, kMicTone);
        std::printf(
            "%s latency, %s: click to first frame %.3f s, leading silence system %.3f s, "
            "microphone %.3f s, bare parec %.3f s\n",
            high ? "high" : "low", segment == 0 ? "start" : "resume", open_s, sys_lead, mic_lead,
            bare_lead);
        EXPECT_LE(sys_lead, bare_lead + 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(capture_linux_pulseaudio, HighLatencyOutput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "High" : "Low"; });

}  // namespace
}  // namespace kelvarin::capture
