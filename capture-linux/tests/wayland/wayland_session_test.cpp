// The assembled layer and the readiness report in Wayland sessions: headless sway (with the
// wlr global) and weston (without it), with stand-in sound tools.
#include <gtest/gtest.h>

#include "kelvarin/capture/lib.hpp"
#include "kelvarin/capture/permissions.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"
#include "wayland/sway_peer.hpp"
#include "x11/fake_sound_tools.hpp"

namespace kelvarin::capture {
namespace {

using kelvarin::testing::Compositor;
using kelvarin::testing::FakeSoundTools;
using kelvarin::testing::Foot;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Expected both as the reason for missing titles and as the obstacle shown after a poll.
const std::string kOtherCompositorHint =
    "Na Waylandu tento kompozitor neumožňuje přečíst titulky cizích oken, takže nepoznám, že jde "
    "právě o Google Meet. Nahrávání proto **nespustím sám** — když prohlížeč začne používat "
    "mikrofon, zeptám se v malém okně.";

class capture_linux_wayland_session : public ::testing::Test {
  protected:
    // The compositor comes first because its start() sets the Wayland variables and clears
    // DISPLAY; a test that wants DISPLAY must set it after this call. A fatal failure only leaves
    // the function it happens in, hence the wrapper here and again in each test.
    void start(bool weston, const char* desktop) {
        ASSERT_NO_FATAL_FAILURE(compositor_.start(weston));
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("XDG_CURRENT_DESKTOP", desktop, 1);
        unsetenv("DESKTOP_SESSION");
        tools_ = std::make_unique<FakeSoundTools>();
        tools_->capture_tool("parec");
        tools_->answering_server();
    }
    // Windows are clients of the compositor, so they are dropped before it is stopped. This also
    // runs when a test body ends early on a fatal failure.
    void TearDown() override {
        feet_.clear();
        tools_.reset();
        compositor_.stop();
    }
    // The vector holds pointers, so a returned reference stays valid when later windows make the
    // vector grow.
    Foot& foot(const std::string& title, const std::string& app_id) {
        feet_.emplace_back(std::make_unique<Foot>());
        feet_.back()->start(title, app_id, dir_);
        return *feet_.back();
    }

    kelvarin::testing::TempDir tmp_{"kelvarin-wl-session"};
    // Initialised from tmp_, which therefore has to be declared first.
    fs::path dir_ = tmp_.path();
    Compositor compositor_;
    std::unique_ptr<FakeSoundTools> tools_;
    std::vector<std::unique_ptr<Foot>> feet_;
};

TEST_F(capture_linux_wayland_session, SwayWithABrokenDisplayStillDetectsThroughWlr) {
    ASSERT_NO_FATAL_FAILURE(start(false, "sway"));
    // The variable is set but nothing listens there. The session line therefore reports x11=true,
    // while the attempt to connect fails and is logged.
    setenv("DISPLAY", "/nonexistent/kelvarin-test:0", 1);
    log::Capture logs;
    PlatformBundle b = init_platform();
    EXPECT_TRUE(logs.contains(
        "Linux: session wayland / sway (wayland=true x11=true), detekce: wlr-foreign-toplevel "
        "(plné titulky)"));
    EXPECT_TRUE(
        logs.contains("titles: X11 EWMH není k dispozici: k X serveru se nelze připojit: "));
    EXPECT_FALSE(logs.contains("wlr-foreign-toplevel není k dispozici"));
    // One failed title source is no reason to report titles as unavailable while the wlr source
    // works.
    EXPECT_EQ(b.title_unavailable_reason, std::nullopt);
    EXPECT_EQ(b.capture_error, std::nullopt);
    ASSERT_EQ(b.detectors.size(), 2u);
    MeetingDetector& detector = *b.detectors[0];

    foot("Meet – abc-defg-hij - Google Chrome", "google-chrome");
    // The microphone user is Firefox although the window's app id is google-chrome; the signal
    // expected below is still TitleAndMic.
    tools_->firefox_on_mic();
    // The window appears some time after foot is started, so one poll could come too early. The
    // title in the signal has lost the browser suffix.
    const auto signal = testing::poll_until_titled(detector, 40s);
    EXPECT_EQ(signal, (MeetingSignal{"Meet – abc-defg-hij", DetectionMode::TitleAndMic}));
    EXPECT_TRUE(logs.contains(
        "| okna (wlr-foreign-toplevel): 1 celkem, 1 Meet | okno abc-defg-hij aktivní=ano → "
        "TitleAndMic"));
    EXPECT_EQ(b.obstacle_slot->get(), std::nullopt);
}

TEST_F(capture_linux_wayland_session, SwayReadinessReport) {
    ASSERT_NO_FATAL_FAILURE(start(false, "sway"));
    unsetenv("DISPLAY");
    const PermissionReport r = permissions_report();
    EXPECT_EQ(r.os_version, "pulseaudio 17.0 — wlr-foreign-toplevel (plné titulky)");
    EXPECT_TRUE(r.ready);
    // Just the two sound items are listed; readable titles add no item of their own.
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].key, "microphone");
    EXPECT_EQ(r.items[1].key, "system_audio");
}

TEST_F(capture_linux_wayland_session, WestonAsksInsteadOfReadingTitles) {
    ASSERT_NO_FATAL_FAILURE(start(true, "weston"));
    unsetenv("DISPLAY");
    log::Capture logs;
    PlatformBundle b = init_platform();
    EXPECT_TRUE(logs.contains(
        "Linux: session wayland / weston (wayland=true x11=false), detekce: prompt (bez "
        "titulků oken)"));
    EXPECT_FALSE(logs.contains("není k dispozici"));  // no title source is wanted
    EXPECT_EQ(b.title_unavailable_reason, kOtherCompositorHint);
    tools_->firefox_on_mic();
    // No window is opened, so the signal carries no title, and microphone use alone is enough for
    // MicOnly.
    EXPECT_EQ(b.detectors[0]->poll(), (MeetingSignal{std::nullopt, DetectionMode::MicOnly}));
    // Both slots are read after the poll: one explains why recording won't start by itself, the
    // other names the program using the microphone.
    EXPECT_EQ(b.obstacle_slot->get(), kOtherCompositorHint);
    EXPECT_EQ(b.mic_hint_slot->get(), "Firefox používá mikrofon");

    // Comparing the whole JSON also pins the hint text and the detection name inside the report.
    EXPECT_EQ(to_json(permissions_report()),
              testing::granted_report_json("pulseaudio 17.0 — prompt (bez titulků oken)",
                                           kOtherCompositorHint));
}

}  // namespace
}  // namespace kelvarin::capture
