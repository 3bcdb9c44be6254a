// The assembled layer and the readiness report in an X11 session (Xvfb + openbox), with
// stand-in sound tools.
#include <gtest/gtest.h>

#include "kelvarin/capture/lib.hpp"
#include "kelvarin/capture/permissions.hpp"
#include "kelvarin/core/log.hpp"
#include "x11/fake_sound_tools.hpp"
#include "x11/x11_peer.hpp"

namespace kelvarin::capture {
namespace {

using kelvarin::testing::FakeSoundTools;
using namespace std::string_view_literals;
using namespace std::chrono_literals;

class capture_linux_x11_session : public kelvarin::testing::X11PeerTest {
  protected:
    void SetUp() override {
        for (const char* v :
             {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
            unsetenv(v);
        setenv("XDG_SESSION_TYPE", "x11", 1);
        ASSERT_NO_FATAL_FAILURE(start(true));
        // After the peers have started: the stand-in PATH holds nothing else.
        tools_ = std::make_unique<FakeSoundTools>();
        tools_->capture_tool("parec");
        tools_->answering_server();
    }
    std::unique_ptr<FakeSoundTools> tools_;
};

TEST_F(capture_linux_x11_session, DetectorSeesTheMeetWindow) {
    log::Capture logs;
    PlatformBundle b = init_platform();
    EXPECT_EQ(b.capture_error, std::nullopt);
    EXPECT_EQ(b.title_unavailable_reason, std::nullopt);
    EXPECT_FALSE(logs.contains("není k dispozici"));
    ASSERT_EQ(b.detectors.size(), 2u);
    MeetingDetector& detector = *b.detectors[0];

    ASSERT_NO_FATAL_FAILURE(
        window("mail", "Inbox - Gmail - Google Chrome", "google-chrome\0Google-chrome\0"sv));
    EXPECT_EQ(detector.poll(), std::nullopt);
    EXPECT_TRUE(logs.contains(
        "detekce: mikrofon nikdo nepoužívá nahrávám=ne | okna (X11 EWMH): 1 celkem, 0 Meet → "
        "nic (žádné okno s Google Meet)"));
    EXPECT_EQ(b.obstacle_slot->get(), std::nullopt);

    // A call window opens and Firefox takes the microphone; the busy microphone rescans every 2 s.
    ASSERT_NO_FATAL_FAILURE(
        window("call", "Meet – abc-defg-hij — Mozilla Firefox", "Navigator\0firefox\0"sv));
    ASSERT_NO_FATAL_FAILURE(cmd({{"op", "activate"}, {"id", "call"}}));
    tools_->firefox_on_mic();
    const auto signal = testing::poll_until_titled(detector, 30s);
    EXPECT_EQ(signal, (MeetingSignal{"Meet – abc-defg-hij", DetectionMode::TitleAndMic}));
    EXPECT_TRUE(logs.contains(
        "detekce: mikrofon: Firefox nahrávám=ne | okna (X11 EWMH): 2 celkem, 1 Meet | okno "
        "abc-defg-hij aktivní=ano → TitleAndMic"));
    EXPECT_EQ(b.mic_hint_slot->get(), std::nullopt);
}

TEST_F(capture_linux_x11_session, ReadinessReport) {
    EXPECT_EQ(
        to_json(permissions_report()),
        testing::granted_report_json("pulseaudio 17.0 — X11 EWMH (plné titulky)", std::nullopt));

    // Once the X server is gone the report no longer claims working detection.
    helper_.stop();
    server_.stop();
    // The freed display number may already serve another test, so aim at a socket that is not.
    setenv("DISPLAY", "/nonexistent/kelvarin-test:0", 1);
    const PermissionReport r = permissions_report();
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[2].key, "detection");
    EXPECT_EQ(r.items[2].state, "degraded");
    EXPECT_TRUE(r.items[2].detail->starts_with(
        "Titulky oken nelze číst (X11 EWMH: k X serveru se nelze připojit: "))
        << *r.items[2].detail;
    EXPECT_TRUE(r.ready);
}

}  // namespace
}  // namespace kelvarin::capture
