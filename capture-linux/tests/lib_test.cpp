/*
 * Checks which detectors, recorder, error texts and log lines a platform bundle carries in five
 * environments, from the plain default to a desktop whose window titles can't be read. The first
 * test takes default_platform(); the others shape the process environment and the sound tools,
 * begin capturing the log and only then call init_platform(), since both the choices and the log
 * lines checked are made during that call. Where a test goes on to poll, the bundle's flag and
 * slots are the state shared with the detector: the test writes or reads them around poll().
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_detector.hpp"
#include "kelvarin/audio/capture.hpp"
#include "kelvarin/capture/lib.hpp"
#include "kelvarin/core/log.hpp"
#include "x11/fake_sound_tools.hpp"

namespace kelvarin::capture {
namespace {

using kelvarin::testing::FakeSoundTools;
using Opt = std::optional<std::string>;

// Compared whole, unlike the other hints, which are matched by a prefix or a part: any change of
// its wording fails the test.
const std::string kNoGraphicsHint =
    "Neběží grafická session (X11 ani Wayland), takže okna nevidím a schůzku nepoznám. Nahrávání "
    "spusť ručně.";

// The environment outlives a test, so variables from an earlier one or from the developer's
// desktop would steer the choice of a title source. Call it before setenv(), or it wipes what the
// test has just set.
void clear_session() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE",
                          "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
        unsetenv(v);
}

TEST(capture_linux_lib, DefaultBundle) {
    PlatformBundle b = default_platform();
    ASSERT_EQ(b.detectors.size(), 1u);
    EXPECT_NE(dynamic_cast<ManualDetector*>(b.detectors[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<WavTestRecorder*>(b.recorder.get()), nullptr);
    // ASSERT, not EXPECT: the lines below dereference these pointers.
    ASSERT_TRUE(b.manual_signal && b.recording_flag && b.obstacle_slot && b.mic_hint_slot);
    EXPECT_FALSE(b.recording_flag->load());
    EXPECT_EQ(b.capture_error, std::nullopt);
    EXPECT_EQ(b.title_unavailable_reason, std::nullopt);
    // The manual source reports what the application puts into its slot.
    b.manual_signal->set(MeetingSignal{"Meet – x", DetectionMode::TitleOnly});
    EXPECT_EQ(b.detectors[0]->poll(), (MeetingSignal{"Meet – x", DetectionMode::TitleOnly}));
}

TEST(capture_linux_lib, WithoutSoundToolsOnlyTheManualSourceExists) {
    clear_session();
    setenv("XDG_SESSION_TYPE", "x11", 1);
    setenv("DISPLAY", ":4711", 1);  // would be a warning if it were tried
    // No tool is added to it, so the error names both parec and pactl; the next test adds parec
    // and the error names pactl alone.
    FakeSoundTools tools;
    log::Capture logs;
    PlatformBundle b = init_platform();
    ASSERT_TRUE(b.capture_error);
    EXPECT_NE(b.capture_error->find("Chybí nástroje parec a pactl"), std::string::npos)
        << *b.capture_error;
    // The logged line ends with the very text in capture_error, so log and bundle can't tell
    // different reasons.
    EXPECT_TRUE(
        logs.contains("capture: Linux capture vrstvu nelze inicializovat: " + *b.capture_error));
    ASSERT_EQ(b.detectors.size(), 1u);
    EXPECT_NE(dynamic_cast<ManualDetector*>(b.detectors[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<WavTestRecorder*>(b.recorder.get()), nullptr);
    EXPECT_EQ(b.title_unavailable_reason, std::nullopt);
    EXPECT_FALSE(logs.contains("není k dispozici"));  // no title source was tried
}

TEST(capture_linux_lib, WithoutPactlRecordingStillUsesOggOpus) {
    clear_session();
    FakeSoundTools tools;
    tools.capture_tool("parec");
    log::Capture logs;
    PlatformBundle b = init_platform();
    EXPECT_TRUE(
        logs.contains("capture: Linux: session neznámý / neznámé prostředí (wayland=false "
                      "x11=false), detekce: bez grafické session"));
    EXPECT_TRUE(
        logs.contains("capture: Linux capture vrstva připravena (Ogg/Opus, "
                      "monitor výchozího výstupu)"));
    EXPECT_NE(dynamic_cast<audio::OggOpusRecorder*>(b.recorder.get()), nullptr);
    // An error here doesn't mean that recording is impossible: the Ogg/Opus recorder is in place
    // beside it.
    ASSERT_TRUE(b.capture_error);
    EXPECT_NE(b.capture_error->find("Chybí nástroje pactl"), std::string::npos) << *b.capture_error;
    EXPECT_EQ(b.title_unavailable_reason, Opt(kNoGraphicsHint));
    // The order counts: the polls below take index 0 for the capturing detector, with the manual
    // one after it.
    ASSERT_EQ(b.detectors.size(), 2u);
    EXPECT_NE(dynamic_cast<CaptureDetector*>(b.detectors[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<ManualDetector*>(b.detectors[1].get()), nullptr);

    // The unavailable watch's text is the obstacle; the flag and slots are the detector's.
    EXPECT_EQ(b.detectors[0]->poll(), std::nullopt);
    // Two things are missing, window titles and the microphone watch; the slot shows the latter,
    // so that one takes precedence.
    const auto obstacle = b.obstacle_slot->get();
    ASSERT_TRUE(obstacle);
    EXPECT_TRUE(obstacle->starts_with("Nemohu zjistit, kdo používá mikrofon (Chybí nástroje pactl"))
        << *obstacle;
    // The detector sees the new value only when polled again, hence the second poll() before the
    // log is checked.
    b.recording_flag->store(true);
    b.detectors[0]->poll();
    EXPECT_TRUE(logs.contains("nahrávám=ano"));
}

TEST(capture_linux_lib, UnreachableXServerLeavesDetectionVisiblyDegraded) {
    clear_session();
    setenv("XDG_SESSION_TYPE", "x11", 1);
    setenv("XDG_CURRENT_DESKTOP", "openbox", 1);
    // A display that can't exist, so connecting fails even on a machine with a running X server.
    setenv("DISPLAY", "/nonexistent/kelvarin-test:0", 1);
    FakeSoundTools tools;
    tools.capture_tool("parec");
    tools.answering_server();
    tools.firefox_on_mic();
    log::Capture logs;
    PlatformBundle b = init_platform();
    EXPECT_TRUE(logs.contains(
        "Linux: session x11 / openbox (wayland=false x11=true), detekce: X11 EWMH (plné titulky)"));
    EXPECT_TRUE(
        logs.contains("titles: X11 EWMH není k dispozici: k X serveru se nelze připojit: "));
    // Unreadable titles are no capture error: the sound tools answer, so only
    // title_unavailable_reason is set.
    EXPECT_EQ(b.capture_error, std::nullopt);
    ASSERT_TRUE(b.title_unavailable_reason);
    EXPECT_TRUE(b.title_unavailable_reason->starts_with(
        "Titulky oken nelze číst (X11 EWMH: k X serveru se nelze připojit: "))
        << *b.title_unavailable_reason;
    ASSERT_EQ(b.detectors.size(), 2u);
    // A browser on the microphone gives a bare signal, and the obstacle tells why titles are
    // missing.
    EXPECT_EQ(b.detectors[0]->poll(), (MeetingSignal{std::nullopt, DetectionMode::MicOnly}));
    EXPECT_EQ(b.obstacle_slot->get(), b.title_unavailable_reason);
    EXPECT_EQ(b.mic_hint_slot->get(), Opt("Firefox používá mikrofon"));
}

TEST(capture_linux_lib, GnomeOnWaylandKeepsItsHintAndNamesAnUnreachableXWayland) {
    clear_session();
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    setenv("WAYLAND_DISPLAY", "wayland-kelvarin-none", 1);  // no compositor: the wlr probe says no
    setenv("DISPLAY", "/nonexistent/kelvarin-test:0", 1);
    FakeSoundTools tools;
    tools.capture_tool("parec");
    tools.answering_server();
    log::Capture logs;
    PlatformBundle b = init_platform();
    EXPECT_TRUE(logs.contains(
        "Linux: session wayland / ubuntu:GNOME (wayland=true x11=true), detekce: prompt (bez "
        "titulků oken)"));
    EXPECT_TRUE(logs.contains("X11 EWMH není k dispozici: "));
    // Both title sources fail here, yet only X11 is logged as unavailable; the wlr probe's refusal
    // stays out of the log.
    EXPECT_FALSE(logs.contains("wlr-foreign-toplevel není k dispozici"));
    ASSERT_TRUE(b.title_unavailable_reason);
    EXPECT_TRUE(b.title_unavailable_reason->starts_with("Na Waylandu GNOME (Mutter) neumožňuje"))
        << *b.title_unavailable_reason;
    // The X11 failure is appended to the GNOME hint, not put in its place; the leading bracket and
    // full stop check the seam between them.
    EXPECT_NE(b.title_unavailable_reason->find(
                  "). Nelze číst ani titulky oken aplikací pro X11 (X11 EWMH: k X serveru se "
                  "nelze připojit: "),
              std::string::npos)
        << *b.title_unavailable_reason;
    // No program was put on the microphone, so the returned signal isn't judged; the poll is made
    // for the obstacle slot, which must hold the whole joined text.
    b.detectors[0]->poll();
    EXPECT_EQ(b.obstacle_slot->get(), b.title_unavailable_reason);
}

}  // namespace
}  // namespace kelvarin::capture
