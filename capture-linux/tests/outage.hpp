// A sound server stopped for a while during a recording: what the decoded file lost beside the
// outage itself. The players die with the server and are started again once it is back.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "bare_parec.hpp"
#include "child_fixtures.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture::testing {

struct OutageResult {
    double outage_s = 0;  // from the stop to the players' start on the server that came back
    double mic_hole_s = 0, sys_hole_s = 0;
    // From the stop to the tones' first samples at a bare parec started as the server was back:
    // what the server that came back had to give.
    double bare_mic_hole_s = 0, bare_sys_hole_s = 0;
};

// A player at a low latency: one that asks for none holds the sink at about 2 s, and its first
// seconds reach a monitor only after that (as they would reach a bare parec).
inline std::optional<PipedChild> play_low_latency(SoundPeer& peer, const std::string& sink,
                                                  double hz) {
    auto c = spawn_piped("/usr/bin/paplay",
                         {"--latency-msec=25", "--device=" + sink, peer.tone(hz, 30).string()});
    EXPECT_TRUE(c);
    return c ? std::optional<PipedChild>(std::move(*c)) : std::nullopt;
}

// PulseAudio is recorded with parec, PipeWire with pw-record.
inline OutageResult record_through_outage(SoundPeer::Kind kind, std::chrono::milliseconds away) {
    using Clock = std::chrono::steady_clock;
    OutageResult r;
    SoundPeer peer(kind);
    EXPECT_TRUE(peer.started()) << peer.start_error();
    if (!peer.started()) return r;
    const bool pulse = kind == SoundPeer::Kind::PulseAudio;
    const auto script = std::filesystem::path(KELVARIN_SOURCE_DIR) / "tests/peers" /
                        (pulse ? "pulseaudio.sh" : "pipewire.sh");
    SoundTools tools;
    (pulse ? tools.parec : tools.pw_record) = pulse ? "/usr/bin/parec" : "/usr/bin/pw-record";
    tools.pactl = "/usr/bin/pactl";
    auto pids = std::make_shared<CapturePids>();
    auto made = LinuxCapture::create(tools, pids);
    EXPECT_TRUE(made);
    if (!made) return r;
    (*made)->set_supervisor_timing(peer_timing());
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());
    const auto path = peer.dir() / "seg" / "seg-000.ogg";
    EXPECT_TRUE(rec.start_segment(path));
    auto mic = play_low_latency(peer, "micsink", kMicTone);
    auto sys = play_low_latency(peer, "speakers", kSystemTone);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // recording before the outage
    const auto dir = peer.dir().path().string();
    const auto stopped = Clock::now();
    (void)run_helper(script, {"stop", dir}, kToolDeadline);
    std::this_thread::sleep_for(away);
    EXPECT_TRUE(run_helper(script, {"start", dir}, kPeerStartDeadline));
    BareParec bare_mic("mic", kMicTone), bare_sys("speakers.monitor", kSystemTone);
    auto mic2 = play_low_latency(peer, "micsink", kMicTone);
    auto sys2 = play_low_latency(peer, "speakers", kSystemTone);
    r.outage_s = std::chrono::duration<double>(Clock::now() - stopped).count();
    // Recording again: both streams run and deliver, and nothing stands in the warning.
    EXPECT_TRUE(eventually([&] { return pids->get().size() == 2 && !rec.warning(); }, 30s))
        << rec.warning().value_or("");
    EXPECT_TRUE(eventually(
        [&] { return bare_mic.tone_at().has_value() && bare_sys.tone_at().has_value(); }, 30s));
    auto bare_hole = [&](const BareParec& b) {
        return std::chrono::duration<double>(b.started() - stopped).count() +
               b.tone_at().value_or(0.0);
    };
    r.bare_mic_hole_s = bare_hole(bare_mic);
    r.bare_sys_hole_s = bare_hole(bare_sys);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // recording after it
    EXPECT_TRUE(rec.close_segment());
    const auto d = decode_opus(path);
    const double end = static_cast<double>(d.left.size()) / 48000.0 - 0.5;
    r.mic_hole_s = longest_hole(d.left, {kMicTone}, 1.0, end);
    r.sys_hole_s = longest_hole(d.right, {kSystemTone}, 1.0, end);
    report_figures(fmt::format(
        "server away {:.2f} s (stop to players back {:.2f} s): hole microphone {:.2f} s (bare "
        "parec {:.2f} s), system {:.2f} s (bare parec {:.2f} s)",
        std::chrono::duration<double>(away).count(), r.outage_s, r.mic_hole_s, r.bare_mic_hole_s,
        r.sys_hole_s, r.bare_sys_hole_s));
    return r;
}

}  // namespace kelvarin::capture::testing
