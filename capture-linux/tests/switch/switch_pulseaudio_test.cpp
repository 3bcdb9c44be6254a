// A switch of the default output while recording, on a real PulseAudio: a tone plays on the
// old and another on the new output, so any hole in the system channel is the switch's own.
// PulseAudio moves the streams of the old default output to the new one; the old output's
// tone comes through a loopback that may not move, so it goes on playing there, as the
// switch's starting point needs.
// With KELVARIN_SWITCH_GAP_OUT set, the longest hole in seconds is written to that file (the
// benchmark reads it).
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "events_peers.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::SoundPeer;

constexpr double kOldTone = 1000.0;
// Another pitch on the new output: two equal tones meeting in one sink could cancel out.
constexpr double kNewTone = 1500.0;
constexpr double kMaxHole = 0.1;

TEST(capture_linux_pulseaudio_switch, DefaultOutputSwitchLeavesNoHoleInTheSystemChannel) {
    SoundPeer peer(SoundPeer::Kind::PulseAudio);
    ASSERT_TRUE(peer.started()) << peer.start_error();
    auto events = ServerEvents::start(testing::kRealPactl);
    ASSERT_TRUE(testing::eventually([&] { return events->live(); }, 20s));
    auto pids = std::make_shared<CapturePids>();
    auto made =
        LinuxCapture::create(testing::peer_tools(SoundPeer::Kind::PulseAudio), pids, events);
    ASSERT_TRUE(made);
    LinuxCapture* backend = made->get();
    backend->set_supervisor_timing(testing::peer_timing());
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());

    peer.pactl({"load-module", "module-loopback", "source=micsink.monitor", "sink=speakers",
                "sink_dont_move=true", "latency_msec=20"});
    auto old_out = peer.play("micsink", kOldTone, 14);
    auto new_out = peer.play("headset", kNewTone, 14);
    const auto segment = peer.dir() / "seg" / "seg-000.ogg";
    auto started = rec.start_segment(segment);
    ASSERT_TRUE(started) << started.error().display();
    const auto before = pids->get();
    ASSERT_EQ(before.size(), 2u);

    std::this_thread::sleep_for(5s);
    peer.pactl({"set-default-sink", "headset"});
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto plan = backend->plan();
            auto now = pids->get();
            return plan && plan->default_sink == "headset" && now.size() == 2 &&
                   now[1] != before[1];
        },
        20s));
    std::this_thread::sleep_for(3s);
    auto closed = rec.close_segment();
    ASSERT_TRUE(closed) << closed.error().display();

    auto d = testing::decode_opus(segment);
    if (const char* keep = std::getenv("KELVARIN_KEEP_SWITCH_WAV"))
        std::filesystem::copy_file(std::filesystem::path(segment).replace_extension(".wav"), keep,
                                   std::filesystem::copy_options::overwrite_existing);
    const double seconds = static_cast<double>(d.right.size()) / 48000.0;
    ASSERT_GT(seconds, 6.0);
    // From the old output's first sound in the file (a fresh monitor delivers its first block
    // only at the sink's next render, up to a second or more after the start; the file keeps
    // that as silence, where it lies on the clock) to shortly before the end.
    double heard_from = 0;
    constexpr std::size_t kPiece = 48000 / 20;
    while (heard_from < 3.0) {
        const auto at = static_cast<std::size_t>(heard_from * 48000);
        const std::vector<float> piece(d.right.begin() + at, d.right.begin() + at + kPiece);
        if (testing::tone_level(piece, kOldTone) > 0.2) break;
        heard_from += 0.05;
    }
    double hole_end = 0;
    const double hole = testing::longest_hole(d.right, {kOldTone, kNewTone}, heard_from,
                                              seconds - 0.3, 0.05, 48000, &hole_end);
    testing::report_figures(fmt::format(
        "longest hole in the system channel {:.3f} s, ending at {:.2f} s of {:.0f} s (first "
        "heard at {:.2f} s)",
        hole, hole_end, seconds, heard_from));
    EXPECT_LE(hole, kMaxHole);
    // Before the switch the old output is heard, after it the new one.
    ASSERT_LT(heard_from, 3.0) << "the old output was never heard";
    std::vector<float> early(d.right.begin() + static_cast<std::ptrdiff_t>(heard_from * 48000),
                             d.right.begin() + 4 * 48000);
    std::vector<float> late(d.right.end() - 2 * 48000, d.right.end() - 48000 / 2);
    EXPECT_GT(testing::tone_level(early, kOldTone), 0.2);
    EXPECT_LT(testing::tone_level(early, kNewTone), 0.05);
    EXPECT_GT(testing::tone_level(late, kNewTone), 0.2);
    if (const char* out = std::getenv("KELVARIN_SWITCH_GAP_OUT"))
        std::ofstream(out) << hole << "\n";
}

}  // namespace
}  // namespace kelvarin::capture
