#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "kelvarin/core/log.hpp"
#include "shutdown.hpp"
#include "test_app.hpp"
#include "tray.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::testing::FakeShell;
using kelvarin::testing::TestApp;

TEST(TrayElapsed, MinutesBelowAnHourHoursFromThere) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "00:00"},           {59'999, "00:59"},        {3'599'999, "59:59"},
        {3'600'000, "1:00:00"}, {36'000'000, "10:00:00"}, {-5'000, "00:00"},
        {61'500, "01:01"},      {3'661'000, "1:01:01"},
    };
    for (auto [ms, text] : cases)
        EXPECT_EQ(tray_elapsed(ms), text) << ms;
}

TEST(TrayShown, TooltipTextsIconAndItemsFollowTheirPriorities) {
    struct Case {
        RecorderPhase state;
        bool paired, problem, uploading, quitting;
        const char* tooltip;
        TrayIconKind icon;
        const char* start_stop;
        const char* pause_resume;
        bool active;
    };
    const Case cases[] = {
        {RecorderPhase::Idle, true, false, false, false, "Připraveno", TrayIconKind::Idle,
         "Nahrát teď", "Pauza", false},
        {RecorderPhase::Recording, true, false, false, false, "Nahrávám 01:05",
         TrayIconKind::Recording, "Zastavit nahrávání", "Pauza", true},
        {RecorderPhase::Paused, true, false, false, false, "Pozastaveno 01:05",
         TrayIconKind::Paused, "Zastavit nahrávání", "Pokračovat", true},
        {RecorderPhase::Encoding, true, false, false, false, "Zpracovávám nahrávku…",
         TrayIconKind::Busy, "Nahrát teď", "Pauza", false},
        // Recording while not paired: the tooltip says so, the picture still records.
        {RecorderPhase::Recording, false, false, false, false, "Nespárováno — připoj k Kelvarin",
         TrayIconKind::Recording, "Zastavit nahrávání", "Pauza", true},
        {RecorderPhase::Idle, false, false, false, false, "Nespárováno — připoj k Kelvarin",
         TrayIconKind::Attention, "Nahrát teď", "Pauza", false},
        {RecorderPhase::Idle, true, true, true, false, "Chyba — otevři okno aplikace",
         TrayIconKind::Attention, "Nahrát teď", "Pauza", false},
        {RecorderPhase::Idle, true, false, true, false, "Nahrávám na server…", TrayIconKind::Busy,
         "Nahrát teď", "Pauza", false},
        {RecorderPhase::Recording, true, true, false, false, "Nahrávám 01:05",
         TrayIconKind::Recording, "Zastavit nahrávání", "Pauza", true},
        {RecorderPhase::Recording, false, false, false, true, "Ukončuji — dokončuji nahrávku…",
         TrayIconKind::Recording, "Zastavit nahrávání", "Pauza", true},
        {RecorderPhase::Idle, true, false, false, true, "Ukončuji — dokončuji nahrávku…",
         TrayIconKind::Idle, "Nahrát teď", "Pauza", false},
    };
    for (const auto& c : cases) {
        StatusSnapshot s;
        s.state = c.state;
        s.elapsed_ms = 65'000;
        s.problem = c.problem;
        s.uploading = c.uploading;
        s.quitting = c.quitting;
        const auto shown = derive_shown(s, c.paired, true);
        SCOPED_TRACE(c.tooltip);
        EXPECT_EQ(shown.tooltip, c.tooltip);
        EXPECT_EQ(shown.icon, c.icon);
        EXPECT_EQ(shown.start_stop_text, c.start_stop);
        EXPECT_EQ(shown.pause_resume_text, c.pause_resume);
        EXPECT_EQ(shown.recording_active, c.active);
        EXPECT_TRUE(shown.autostart_checked);
    }
}

namespace {

std::vector<int> alphas_row(const shell::RgbaImage& img, int row) {
    std::vector<int> out;
    for (int c = 0; c < 32; ++c)
        out.push_back(img.rgba[static_cast<std::size_t>((row * 32 + c) * 4 + 3)]);
    return out;
}
std::vector<int> alphas_col(const shell::RgbaImage& img, int col) {
    std::vector<int> out;
    for (int r = 0; r < 32; ++r)
        out.push_back(img.rgba[static_cast<std::size_t>((r * 32 + col) * 4 + 3)]);
    return out;
}
std::vector<int> run(std::initializer_list<std::pair<int, int>> parts) {
    std::vector<int> out;
    for (auto [value, count] : parts)
        out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
}

}  // namespace

TEST(TrayIcon, EachPictureHasItsShapeColourAndCoverage) {
    const auto idle_row =
        run({{0, 3}, {85, 1}, {255, 3}, {85, 1}, {0, 16}, {85, 1}, {255, 3}, {85, 1}, {0, 3}});
    const auto busy_row = run({{0, 13}, {85, 1}, {255, 4}, {85, 1}, {0, 13}});
    struct Case {
        TrayIconKind kind;
        std::array<int, 3> rgb;
        int alpha_sum, full, any;
        std::vector<int> row16, col16;
    };
    const Case cases[] = {
        {TrayIconKind::Idle, {208, 212, 217}, 64596, 200, 324, idle_row, idle_row},
        {TrayIconKind::Recording,
         {229, 72, 77},
         95312,
         340,
         400,
         run({{0, 5}, {255, 22}, {0, 5}}),
         run({{0, 5}, {255, 22}, {0, 5}})},
        {TrayIconKind::Paused,
         {208, 212, 217},
         28672,
         84,
         128,
         run({{0, 10}, {255, 3}, {170, 1}, {0, 4}, {170, 1}, {255, 3}, {0, 10}}),
         run({{0, 32}})},
        {TrayIconKind::Busy,
         {208, 212, 217},
         31904,
         98,
         156,
         busy_row,
         run({{0, 6}, {28, 1}, {227, 1}, {255, 17}, {170, 1}, {0, 6}})},
        {TrayIconKind::Attention,
         {245, 165, 36},
         20572,
         60,
         108,
         busy_row,
         run({{0, 6}, {170, 1}, {255, 11}, {170, 1}, {0, 1}, {85, 1}, {255, 5}, {0, 6}})},
    };
    const std::set<int> steps = {0, 28, 57, 85, 113, 142, 170, 198, 227, 255};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(tray_icon_kind_name(c.kind)));
        const auto img = render_tray_icon(c.kind);
        ASSERT_EQ(img.rgba.size(), 4096u);
        EXPECT_EQ(img.width, 32u);
        EXPECT_EQ(img.height, 32u);
        int sum = 0, full = 0, any = 0;
        for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
            // Every pixel carries the colour, the transparent ones too.
            EXPECT_EQ(img.rgba[i], c.rgb[0]);
            EXPECT_EQ(img.rgba[i + 1], c.rgb[1]);
            EXPECT_EQ(img.rgba[i + 2], c.rgb[2]);
            const int a = img.rgba[i + 3];
            EXPECT_TRUE(steps.contains(a)) << a;
            sum += a;
            full += a == 255;
            any += a > 0;
        }
        EXPECT_EQ(sum, c.alpha_sum);
        EXPECT_EQ(full, c.full);
        EXPECT_EQ(any, c.any);
        EXPECT_EQ(alphas_row(img, 16), c.row16);
        EXPECT_EQ(alphas_col(img, 16), c.col16);
        for (int corner : {0, 31}) {
            EXPECT_EQ(alphas_row(img, corner).front(), 0);
            EXPECT_EQ(alphas_row(img, corner).back(), 0);
        }
    }
}

TEST(TrayRefresh, PostsOnlyChangesAndTouchesOnlyChangedWidgets) {
    TestApp t;
    ASSERT_FALSE(build_tray(t.app));
    t.shell.pump();
    auto tray = t.shell.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Kelvarin Recorder — Připraveno");
    const auto menu = t.shell.menu();
    ASSERT_EQ(menu.size(), 10u);
    EXPECT_EQ(menu[0].entry.id, "status");
    EXPECT_FALSE(menu[0].entry.enabled);
    EXPECT_EQ(menu[8].entry.kind, shell::MenuKind::Check);
    EXPECT_EQ(menu[9].entry.text, "Ukončit");

    // Nothing changed: nothing posted.
    refresh_tray(t.app);
    EXPECT_EQ(t.shell.queued(), 0u);

    t.state->status.with([](StatusCache& s) {
        s.state = RecorderPhase::Recording;
        s.elapsed_ms = 1000;
    });
    refresh_tray(t.app);
    t.shell.pump();
    const int icon_sets = t.shell.tray()->icon_sets;
    const int start_sets = t.shell.tray_item("start_stop")->text_sets;
    EXPECT_EQ(t.shell.tray_item("start_stop")->entry.text, "Zastavit nahrávání");
    EXPECT_TRUE(t.shell.tray_item("pause_resume")->entry.enabled);
    EXPECT_EQ(t.shell.tray()->icon, render_tray_icon(TrayIconKind::Recording));

    // The elapsed time alone: only the status text and the tooltip.
    t.state->status.with([](StatusCache& s) { s.elapsed_ms = 2000; });
    refresh_tray(t.app);
    refresh_tray(t.app);
    EXPECT_EQ(t.shell.queued(), 1u);
    t.shell.pump();
    EXPECT_EQ(t.shell.tray()->tooltip, "Kelvarin Recorder — Nahrávám 00:02");
    EXPECT_EQ(t.shell.tray_item("status")->entry.text, "Nahrávám 00:02");
    EXPECT_EQ(t.shell.tray()->icon_sets, icon_sets);
    EXPECT_EQ(t.shell.tray_item("start_stop")->text_sets, start_sets);

    // After the loop ended a refresh only logs.
    t.shell.end_loop();
    log::Capture logs;
    log::set_level(log::Level::Debug);
    t.state->status.with([](StatusCache& s) { s.elapsed_ms = 5000; });
    refresh_tray(t.app);
    log::set_level(log::Level::Info);
    EXPECT_TRUE(logs.contains("tray nelze aktualizovat, smyčka událostí neběží"));
}

TEST(TrayMenu, ClicksDriveTheActionsFromTheStateAtTheClick) {
    TestApp t;
    ASSERT_FALSE(build_tray(t.app));
    t.shell.pump();
    t.shell.click("start_stop");
    ASSERT_TRUE(t.shell.wait_for([&] { return t.recorder_state() == RecorderPhase::Recording; }));
    // The event refreshed the tray.
    t.shell.drain();
    t.shell.pump();
    EXPECT_EQ(t.shell.tray_item("start_stop")->entry.text, "Zastavit nahrávání");

    t.shell.click("pause_resume");
    ASSERT_TRUE(t.shell.wait_for([&] { return t.recorder_state() == RecorderPhase::Paused; }));
    t.shell.drain();
    t.shell.pump();
    EXPECT_EQ(t.shell.tray_item("pause_resume")->entry.text, "Pokračovat");
    t.shell.click("pause_resume");
    ASSERT_TRUE(t.shell.wait_for([&] { return t.recorder_state() == RecorderPhase::Recording; }));
    t.shell.drain();
    t.shell.click("start_stop");
    ASSERT_TRUE(t.shell.wait_for([&] { return t.recorder_state() == RecorderPhase::Idle; }));
    t.shell.drain();

    log::Capture logs;
    t.state->server_url.set("");
    t.shell.click("open_web");
    EXPECT_TRUE(logs.contains("tray: tray otevřít web: Neplatná adresa."));
    t.state->server_url.set("https://example.invalid/app");
    t.shell.click("open_web");
    EXPECT_EQ(t.shell.opened(), std::vector<std::string>{"https://example.invalid/app"});

    // A refused pause reaches only the log.
    t.shell.click("pause_resume");
    t.shell.drain();
    EXPECT_TRUE(logs.contains("tray pauza/pokračovat: nic se nenahrává"));
}

TEST(TrayMenu, AutostartToggleStoresTheReadBackValue) {
    TestApp t;
    ASSERT_FALSE(build_tray(t.app));
    t.shell.pump();
    t.shell.click("autostart");
    t.shell.drain();
    t.shell.pump();
    EXPECT_TRUE(t.state->autostart.load());
    EXPECT_TRUE(t.shell.tray_item("autostart")->entry.checked);
    EXPECT_TRUE(std::filesystem::exists(t.autostart.entry_file()));

    // Removing fails when the entry is a non-empty directory: the value stays, the log says why.
    std::filesystem::remove(t.autostart.entry_file());
    std::filesystem::create_directories(t.autostart.entry_file() / "x");
    t.state->autostart =
        false;  // so the click asks to enable: the write cannot replace a directory
    log::Capture logs;
    t.shell.click("autostart");
    t.shell.drain();
    EXPECT_TRUE(logs.contains("tray autostart: Spuštění po přihlášení se nepodařilo nastavit: "));
    EXPECT_FALSE(t.state->autostart.load());
}

TEST(TrayMenu, QuitTwiceEndsAtOnce) {
    TestApp t;
    ASSERT_FALSE(build_tray(t.app));
    t.shell.hooks.on_exit_requested = [&](std::optional<int> code) {
        return on_exit_requested(t.app, code);
    };
    ASSERT_TRUE(start_recording_action(t.app, std::nullopt));
    t.shell.click("quit");
    EXPECT_TRUE(t.state->shutting_down.raised());
    t.shell.click("quit");
    // The second quit asked to exit before the shutdown thread is done.
    EXPECT_GE(t.shell.exit_requests().size(), 1u);
    t.shell.drain();
    t.shell.pump();
    EXPECT_EQ(t.shell.exited(), 0);
}
