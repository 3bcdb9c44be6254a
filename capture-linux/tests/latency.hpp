// The first seconds of a segment at an output of high latency: a player that asks for no
// latency holds the sink at about 2 s, and a bare parec started at the same moment as the
// segment is the reference for what the server had to give in those seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bare_parec.hpp"
#include "child_fixtures.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/capture/streams.hpp"
#include "kelvarin/testing/sound_peer.hpp"

namespace kelvarin::capture::testing {

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Start and resume, at a sink held at about 2 s and at a low-latency sink: the system channel
// begins no later than what a bare parec started at the same moment captured, and so does the
// microphone beside it; the back end does not wait for either stream's first block.
inline void check_first_seconds(SoundPeer::Kind kind, bool high) {
    using Clock = std::chrono::steady_clock;
    SoundPeer peer(kind);
    const bool pulse = kind == SoundPeer::Kind::PulseAudio;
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
    // The click comes once the player's sound reaches the monitor: its latency has settled.
    {
        BareParec warm;
        ASSERT_TRUE(eventually([&] { return warm.tone_at().has_value(); }, 30s));
    }

    auto pids = std::make_shared<CapturePids>();
    SoundTools tools;
    (pulse ? tools.parec : tools.pw_record) = pulse ? "/usr/bin/parec" : "/usr/bin/pw-record";
    tools.pactl = "/usr/bin/pactl";
    auto made = LinuxCapture::create(tools, pids);
    ASSERT_TRUE(made);
    (*made)->set_supervisor_timing(peer_timing());
    audio::OggOpusRecorder rec(std::move(*made), std::make_shared<audio::OggOpusJoiner>());

    for (int segment = 0; segment < 2; ++segment) {
        SCOPED_TRACE(segment == 0 ? "start" : "resume");
        const auto path = peer.dir() / "seg" / fmt::format("seg-{:03}.ogg", segment);
        std::optional<BareParec> bare, bare_mic;
        bare.emplace();
        bare_mic.emplace("mic", kMicTone);
        const auto click = Clock::now();
        auto started = segment == 0 ? rec.start_segment(path) : rec.continue_segment(path);
        const double open_s = seconds(Clock::now() - click);
        ASSERT_TRUE(started) << started.error().display();
        ASSERT_TRUE(eventually([&] { return bare->tone_at() && bare_mic->tone_at(); }, 30s));
        std::this_thread::sleep_for(2s);  // a stretch of recording after the first sound
        ASSERT_TRUE(rec.close_segment());
        const double bare_lead = *bare->tone_at() - seconds(click - bare->started());
        const double bare_mic_lead = *bare_mic->tone_at() - seconds(click - bare_mic->started());
        bare.reset();
        bare_mic.reset();

        const auto d = decode_opus(path);
        // The file's time 0 is the streams' start, at the click.
        const double sys_lead = leading_silence(d.right, kSystemTone);
        const double mic_lead = leading_silence(d.left, kMicTone);
        report_figures(fmt::format(
            "{}, {} latency, {}: click to first frame {:.3f} s, leading silence system {:.3f} s, "
            "microphone {:.3f} s; bare parec system {:.3f} s, microphone {:.3f} s",
            pulse ? "PulseAudio" : "PipeWire", high ? "high" : "low",
            segment == 0 ? "start" : "resume", open_s, sys_lead, mic_lead, bare_lead,
            bare_mic_lead));
        // The click waits for the plan and the children's start, never for a first block.
        EXPECT_LE(open_s, 0.3);
        EXPECT_LE(sys_lead, bare_lead + 0.1);
        EXPECT_LE(mic_lead, bare_mic_lead + 0.1);
    }
}

}  // namespace kelvarin::capture::testing
