// The capture layer against a real PulseAudio daemon of its own: queries, the recording of both
// streams into an Ogg/Opus segment, restarts, device changes and the microphone-user watch.
#include <gtest/gtest.h>
#include <signal.h>

#include "child_fixtures.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/sound_peer.hpp"
#include "micwatch.hpp"
#include "server_streams.hpp"

namespace kelvarin::capture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kMicTone;
using testing::kSystemTone;
using testing::SoundPeer;
using testing::tone_level;

const std::filesystem::path kPactl = "/usr/bin/pactl";

// Each test gets a daemon of its own, so a default device changed or a stream left by one test
// cannot reach the next.
class PulseAudioPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        peer_.emplace(SoundPeer::Kind::PulseAudio);
        // A fatal failure here makes gtest skip the test body, so peer() is not used with a daemon
        // that did not start.
        ASSERT_TRUE(peer_->started()) << peer_->start_error();
    }
    // The recorders and back ends are locals of the test body, so they are destroyed before the
    // daemon they record from.
    void TearDown() override { peer_.reset(); }

    SoundPeer& peer() { return *peer_; }

    // Leaves pw_record unset, so the back end has only parec to capture with.
    SoundTools tools() const {
        SoundTools t;
        t.parec = "/usr/bin/parec";
        t.pactl = kPactl;
        return t;
    }

    // A segment recorder over a fresh back end; `backend` keeps a view of the back end.
    std::unique_ptr<audio::OggOpusRecorder> recorder(LinuxCapture*& backend) {
        auto made = LinuxCapture::create(tools(), pids_);
        // gtest's fatal assertions need a void function, so a failure is reported here and
        // returned as null, which the tests check before use.
        EXPECT_TRUE(made);
        if (!made) return nullptr;
        (*made)->set_supervisor_timing(testing::peer_timing());
        // Taken before the move below: the recorder then owns the back end, and this pointer is
        // valid only as long as the recorder lives.
        backend = made->get();
        return std::make_unique<audio::OggOpusRecorder>(std::move(*made),
                                                        std::make_shared<audio::OggOpusJoiner>());
    }

    std::filesystem::path segment() const { return peer_->dir() / "seg" / "seg-000.ogg"; }

    std::optional<SoundPeer> peer_;
    // Shared with the back end, which lists its running children here, the microphone's first and
    // the system stream's second; the tests index the list in that order.
    SharedCapturePids pids_ = std::make_shared<CapturePids>();
};

using capture_linux_pulseaudio = PulseAudioPeer;

TEST_F(capture_linux_pulseaudio, QueriesAndPlanOfTheRealServer) {
    auto info = pactl_info(kPactl);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->server_name, "pulseaudio");
    EXPECT_EQ(info->default_sink_name, "speakers");
    EXPECT_EQ(info->default_source_name, "mic");
    auto sinks = pactl_list_sinks(kPactl);
    auto sources = pactl_list_sources(kPactl);
    ASSERT_TRUE(sinks && sources);
    auto plan = resolve_devices(*info, *sinks, *sources);
    EXPECT_EQ(plan.mic_description, "Microphone");
    EXPECT_EQ(plan.system_description, "monitor „Speakers“");
    EXPECT_EQ(plan.system->source_name(), "speakers.monitor");
    // The monitor is listed as a source in its own right, and monitor_of ties it back to the sink
    // it listens to.
    auto monitor = std::find_if(sources->begin(), sources->end(),
                                [](const PactlSource& s) { return s.name == "speakers.monitor"; });
    ASSERT_NE(monitor, sources->end());
    EXPECT_TRUE(monitor->is_monitor);
    EXPECT_EQ(monitor->monitor_of, "speakers");
}

TEST_F(capture_linux_pulseaudio, RecordsMicrophoneLeftAndSystemAudioRight) {
    LinuxCapture* backend = nullptr;
    auto rec = recorder(backend);
    ASSERT_TRUE(rec);
    auto started = rec->start_segment(segment());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(pids_->get().size(), 2u);

    // What is played into micsink comes out of the mic source. Both tones sound together, so
    // swapped or mixed channels would show in the levels below.
    auto mic = peer().play("micsink", kMicTone, 3);
    auto sys = peer().play("speakers", kSystemTone, 3);
    // The tones are still sounding when play() returns; closing the segment before both are done
    // would cut them off.
    testing::wait_done(mic);
    testing::wait_done(sys);
    auto closed = rec->close_segment();
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_TRUE(pids_->get().empty());

    auto d = testing::decode_opus(segment());
    // More than 96000 samples a channel, which is two seconds at 48 kHz and one second less than
    // the tones last.
    ASSERT_GT(d.left.size(), 48000u * 2);
    double l_mic = tone_level(d.left, kMicTone), l_sys = tone_level(d.left, kSystemTone);
    double r_mic = tone_level(d.right, kMicTone), r_sys = tone_level(d.right, kSystemTone);
    EXPECT_GT(l_mic, 0.2) << l_mic;
    EXPECT_GT(r_sys, 0.2) << r_sys;
    // Leakage is judged against the wanted tone: with l_mic at 0.4, the system tone on the left
    // must stay below 0.1.
    EXPECT_LT(l_sys, l_mic / 4) << l_sys;
    EXPECT_LT(r_mic, r_sys / 4) << r_mic;
}

TEST_F(capture_linux_pulseaudio, KilledMicrophoneChildIsRestartedAndTheRecordingGoesOn) {
    log::Capture logs;
    LinuxCapture* backend = nullptr;
    auto rec = recorder(backend);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->start_segment(segment()));
    auto before = pids_->get();
    ASSERT_EQ(before.size(), 2u);
    ::kill(static_cast<pid_t>(before[0]), SIGKILL);
    // Both conditions are needed: while the killed child is off the list, the system child stands
    // at index 0 and already differs from before[0].
    ASSERT_TRUE(eventually([&] {
        auto now = pids_->get();
        return now.size() == 2 && now[0] != before[0];
    }));
    EXPECT_TRUE(logs.contains(
        "nahrávací proces mikrofonu skončil (byl ukončen signálem) — spouštím znovu"));

    // Only what the new child records can reach the file now.
    ASSERT_TRUE(testing::wait_capturing(pids_->get()[0]));
    auto mic = peer().play("micsink", kMicTone, 2);
    testing::wait_done(mic);
    ASSERT_TRUE(rec->close_segment());
    // A restart that worked leaves no warning behind; it shows only in the log.
    EXPECT_EQ(backend->warning(), std::nullopt);
    auto d = testing::decode_opus(segment());
    EXPECT_GT(tone_level(d.left, kMicTone), 0.2);
}

TEST_F(capture_linux_pulseaudio, FollowsASwitchOfTheDefaultOutput) {
    log::Capture logs;
    LinuxCapture* backend = nullptr;
    auto rec = recorder(backend);
    ASSERT_TRUE(rec);
    ASSERT_TRUE(rec->start_segment(segment()));
    auto before = pids_->get();
    ASSERT_EQ(before.size(), 2u);

    peer().pactl({"set-default-sink", "headset"});
    ASSERT_TRUE(eventually(
        [&] {
            // The plan may be empty, and the size test keeps now[1] in range while the old system
            // child is gone and the new one is not yet listed.
            auto plan = backend->plan();
            auto now = pids_->get();
            return plan && plan->default_sink == "headset" && now.size() == 2 &&
                   now[1] != before[1];
        },
        20s));
    // The flags tell which side changed: only the sink was switched, so the microphone's is false
    // and its device is named as before.
    EXPECT_TRUE(
        logs.contains("výchozí zvukové zařízení se změnilo (mikrofon false, výstup true) — "
                      "přepínám na „Microphone“ / „monitor "
                      "„Headset““"));
    // Only the system stream is reopened; the microphone child keeps its pid and records on
    // through the switch.
    EXPECT_EQ(pids_->get()[0], before[0]);

    // A listed pid does not yet mean a running stream on the server, and a tone played too early
    // would be missed.
    ASSERT_TRUE(testing::wait_capturing(pids_->get()[1]));
    // Played into the new sink alone, so a child still recording speakers.monitor would leave the
    // right channel without the tone.
    auto sys = peer().play("headset", kSystemTone, 2);
    testing::wait_done(sys);
    ASSERT_TRUE(rec->close_segment());
    auto d = testing::decode_opus(segment());
    EXPECT_GT(tone_level(d.right, kSystemTone), 0.2);
    // No microphone tone is played here to compare with, so this limit is absolute.
    EXPECT_LT(tone_level(d.left, kSystemTone), 0.1);
}

TEST_F(capture_linux_pulseaudio, MicrophoneWatchSeesTheBrowserButNotOurOwnStreams) {
    auto backend = LinuxCapture::create(tools(), pids_);
    ASSERT_TRUE(backend);
    (*backend)->set_supervisor_timing(testing::peer_timing());
    // The watch needs only running streams, so the back end is opened without a recorder or a
    // segment.
    ASSERT_TRUE((*backend)->open());
    // A real client of the mic source that passes for a browser through the properties set on its
    // stream.
    auto browser =
        spawn_piped("/usr/bin/parec", {"--device=mic", "--property=application.name=Firefox",
                                       "--property=application.process.binary=firefox"});
    ASSERT_TRUE(browser);
    // Records the output's monitor and no microphone, so it must count in monitor_streams and stay
    // out of names.
    auto screen = spawn_piped("/usr/bin/parec",
                              {"--device=speakers.monitor", "--property=application.name=OBS",
                               "--property=application.process.binary=obs"});
    ASSERT_TRUE(screen);

    PactlMicWatch watch(kPactl, pids_);
    MicUsers users;
    ASSERT_TRUE(eventually(
        [&] {
            users = watch.users();
            // The two monitor streams are the screen recorder's and our own system stream; once
            // both are counted, a single name proves that neither was taken for a microphone user.
            return users.names.size() == 1 && users.monitor_streams >= 2;
        },
        15s))
        << users.names.size();
    // The name comes from the process binary, the label from the application name.
    EXPECT_EQ(users.names, std::vector<std::string>{"firefox"});
    EXPECT_EQ(users.labels, std::vector<std::string>{"Firefox"});
    EXPECT_EQ(users.error, std::nullopt);

    // Our streams carry their own mark even where the pids are not known.
    PactlMicWatch blind(kPactl, std::make_shared<CapturePids>());
    // With an empty pid list only the mark can exclude our microphone stream. One query is enough,
    // as the wait above already saw the streams on the server.
    EXPECT_EQ(blind.users().names, std::vector<std::string>{"firefox"});
}

}  // namespace
}  // namespace kelvarin::capture
