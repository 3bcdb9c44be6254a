// The capture back end against a private PipeWire with pipewire-pulse, recording with pw-record.
#include <gtest/gtest.h>

#include "child_fixtures.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/testing/sound_peer.hpp"
#include "server_streams.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::kMicTone;
using testing::kSystemTone;
using testing::SoundPeer;
using testing::tone_level;

// Two tones of different pitch go to two sinks at once, and each decoded channel is measured for
// both, so swapped or mixed channels fail as surely as silent ones.
TEST(capture_linux_pipewire, PwRecordRecordsMicrophoneLeftAndSystemAudioRight) {
    SoundPeer peer(SoundPeer::Kind::PipeWire);
    ASSERT_TRUE(peer.started()) << peer.start_error();

    SoundTools tools;
    tools.pw_record = "/usr/bin/pw-record";
    tools.pactl = "/usr/bin/pactl";
    auto pids = std::make_shared<CapturePids>();
    auto made = LinuxCapture::create(tools, pids);
    ASSERT_TRUE(made);
    (*made)->set_supervisor_timing(testing::peer_timing());
    EXPECT_TRUE((*made)->tool().use_pw_record);
    // The recorder takes the back end over by move, so anything asked of it through made, such as
    // the tool choice, has to come before this.
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());

    auto segment = peer.dir() / "seg" / "seg-000.ogg";
    auto started = rec.start_segment(segment);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(pids->get().size(), 2u);
    EXPECT_EQ(rec.warning(), std::nullopt);

    // Both capture streams must be running before the tones start, or the start-up time would be
    // cut from the tones in the file.
    ASSERT_TRUE(testing::wait_own_streams_running(2));
    auto mic = peer.play("micsink", kMicTone, 3);
    auto sys = peer.play("speakers", kSystemTone, 3);
    testing::wait_done(mic);
    testing::wait_done(sys);
    auto closed = rec.close_segment();
    ASSERT_TRUE(closed) << closed.error().display();

    auto d = testing::decode_opus(segment);
    // At 48 kHz this is more than 2 s of the 3 s played; the assertion stops the test before
    // levels are taken from too little sound.
    ASSERT_GT(d.left.size(), 48000u * 2);
    double l_mic = tone_level(d.left, kMicTone), l_sys = tone_level(d.left, kSystemTone);
    double r_mic = tone_level(d.right, kMicTone), r_sys = tone_level(d.right, kSystemTone);
    EXPECT_GT(l_mic, 0.2) << l_mic;
    EXPECT_GT(r_sys, 0.2) << r_sys;
    // The limit is relative: with the microphone tone at 0.4, the system tone must stay below 0.1
    // here.
    EXPECT_LT(l_sys, l_mic / 4) << l_sys;
    EXPECT_LT(r_mic, r_sys / 4) << r_mic;
}

}  // namespace
}  // namespace kelvarin::capture
