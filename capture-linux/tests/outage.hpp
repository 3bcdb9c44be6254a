// A sound server stopped for a while during a recording: what the decoded file lost beside the
// outage itself. The players die with the server and are started again once it is back.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// One outage of a series: the server is away for `away`, and the next outage's stop comes
// `then` after this one's.
struct Outage {
    std::chrono::milliseconds away;
    std::chrono::milliseconds then{0};
};

// PulseAudio is recorded with parec, PipeWire with pw-record. Each outage's hole is looked for
// in the decoded file from 1 s before its stop to 1 s before the next one's.
inline std::vector<OutageResult> record_through_outages(SoundPeer::Kind kind,
                                                        const std::vector<Outage>& outages) {
    using Clock = std::chrono::steady_clock;
    std::vector<OutageResult> results;
    SoundPeer peer(kind);
    EXPECT_TRUE(peer.started()) << peer.start_error();
    if (!peer.started()) return results;
    const bool pulse = kind == SoundPeer::Kind::PulseAudio;
    const auto script = std::filesystem::path(KELVARIN_SOURCE_DIR) / "tests/peers" /
                        (pulse ? "pulseaudio.sh" : "pipewire.sh");
    SoundTools tools;
    (pulse ? tools.parec : tools.pw_record) = pulse ? "/usr/bin/parec" : "/usr/bin/pw-record";
    tools.pactl = "/usr/bin/pactl";
    auto pids = std::make_shared<CapturePids>();
    auto made = LinuxCapture::create(tools, pids);
    EXPECT_TRUE(made);
    if (!made) return results;
    (*made)->set_supervisor_timing(peer_timing());
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());
    const auto path = peer.dir() / "seg" / "seg-000.ogg";
    EXPECT_TRUE(rec.start_segment(path));
    const auto segment_start = Clock::now();
    auto mic = play_low_latency(peer, "micsink", kMicTone);
    auto sys = play_low_latency(peer, "speakers", kSystemTone);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // recording before the outage
    const auto dir = peer.dir().path().string();
    std::vector<double> stops;  // seconds into the segment
    auto next_stop = Clock::now();
    for (const auto& outage : outages) {
        std::this_thread::sleep_until(next_stop);
        OutageResult r;
        const auto stopped = Clock::now();
        next_stop = stopped + outage.then;
        stops.push_back(std::chrono::duration<double>(stopped - segment_start).count());
        (void)run_helper(script, {"stop", dir}, kToolDeadline);
        std::this_thread::sleep_for(outage.away);
        EXPECT_TRUE(run_helper(script, {"start", dir}, kPeerStartDeadline));
        BareParec bare_mic("mic", kMicTone), bare_sys("speakers.monitor", kSystemTone);
        mic = play_low_latency(peer, "micsink", kMicTone);
        sys = play_low_latency(peer, "speakers", kSystemTone);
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
        results.push_back(r);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // recording after the last
    EXPECT_TRUE(rec.close_segment());
    const auto d = decode_opus(path);
    const double end = static_cast<double>(d.left.size()) / 48000.0 - 0.5;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        const double from = i == 0 ? 1.0 : stops[i] - 1.0;
        const double to = i + 1 < stops.size() ? stops[i + 1] - 1.0 : end;
        r.mic_hole_s = longest_hole(d.left, {kMicTone}, from, to);
        r.sys_hole_s = longest_hole(d.right, {kSystemTone}, from, to);
        report_figures(fmt::format(
            "outage {}: server away {:.2f} s (stop to players back {:.2f} s): hole microphone "
            "{:.2f} s (bare parec {:.2f} s), system {:.2f} s (bare parec {:.2f} s)",
            i + 1, std::chrono::duration<double>(outages[i].away).count(), r.outage_s, r.mic_hole_s,
            r.bare_mic_hole_s, r.sys_hole_s, r.bare_sys_hole_s));
    }
    return results;
}

inline OutageResult record_through_outage(SoundPeer::Kind kind, std::chrono::milliseconds away) {
    auto results = record_through_outages(kind, {Outage{away}});
    return results.empty() ? OutageResult{} : results.front();
}

// Each hole costs what a bare parec loses through the same outage, and at most one restart
// step (500 ms) more.
inline void expect_holes_like_bare_parec(const std::vector<OutageResult>& results) {
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(fmt::format("outage {}", i + 1));
        EXPECT_LT(results[i].mic_hole_s, results[i].bare_mic_hole_s + 0.6);
        EXPECT_LT(results[i].sys_hole_s, results[i].bare_sys_hole_s + 0.6);
    }
}

// Two outages of 2.5 s, 8 s apart: the restarts of the first do not count against the second,
// since the capture recovered between them.
inline void expect_second_outage_costs_its_own_length(SoundPeer::Kind kind) {
    using namespace std::chrono_literals;
    const auto results = record_through_outages(kind, {{2500ms, 8s}, {2500ms}});
    ASSERT_EQ(results.size(), 2u);
    expect_holes_like_bare_parec(results);
}

}  // namespace kelvarin::capture::testing
