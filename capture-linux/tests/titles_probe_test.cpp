/*
 * Checks, on invented window lists, how a window title becomes a recognised meeting, how the
 * answers of several sources merge into one scan, and what text results when titles cannot be
 * read. FakeSource takes the place of a display server: the tests hand ownership of such sources
 * to a TitleProbe and then look at the TitleScan it returns. The recognition test calls
 * meet_window_of directly, while the last test leaves out the probe and goes from a session
 * environment through a strategy to the text. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <memory>

#include "titles.hpp"

namespace kelvarin::capture {
namespace {

using Opt = std::optional<std::string>;

// A source that answers with a fixed list, or fails with a fixed text.
class FakeSource final : public TitleSource {
  public:
    // The answer is either a window list or a std::unexpected text; both convert to the expected
    // type, so one constructor serves working and failing sources.
    FakeSource(std::string name, std::expected<std::vector<WindowInfo>, std::string> answer)
        : name_(std::move(name)), answer_(std::move(answer)) {}
    // Returns a copy, so a repeated call gives the same answer again.
    std::expected<std::vector<WindowInfo>, std::string> windows() override { return answer_; }
    // The view points into name_, so it is valid only while this source lives.
    std::string_view name() const override { return name_; }

  private:
    std::string name_;
    std::expected<std::vector<WindowInfo>, std::string> answer_;
};

// The values go into WindowInfo by position, and the last two are both bool: swapping active and
// known would still compile. By default a window is inactive, and that state counts as known.
WindowInfo win(std::string title, std::string app_id = "google-chrome", bool active = false,
               bool known = true) {
    return {std::move(title), std::move(app_id), "fake", active, known};
}

TEST(capture_linux_titles, RecognisesMeetTitles) {
    struct Case {
        std::string title;
        std::string app_id;
        Opt meet_title;  // none: not a Meet window
        // None as well for a Meet window whose remaining title is not a code, such as "Weekly
        // sync". Rows without a meet_title never get as far as comparing it.
        Opt code;
    };
    // In the first row the counter "(3) " and the browser suffix go, leaving "Meet – abc-defg-hij"
    // and the code. A hyphen, long dash or colon after Meet becomes the same short dash. A counter
    // such as "(1+2)" is dropped, but "(a1)" and "()" make the title unrecognised. A code needs
    // lower-case letters in groups of 3, 4 and 3; otherwise the window is still Meet, only without
    // a code. Terminal app ids are refused whatever their case or outer spaces, while an empty app
    // id is accepted.
    const Case cases[] = {
        {"(3) Meet – abc-defg-hij - Google Chrome", "google-chrome", "Meet – abc-defg-hij",
         "abc-defg-hij"},
        {"Meet - abc-defg-hij — Mozilla Firefox", "firefox", "Meet – abc-defg-hij", "abc-defg-hij"},
        {"Meet: Weekly sync and 2 more pages - Microsoft Edge", "", "Meet – Weekly sync", {}},
        {"Meet – Google Meet - Google Chrome", "google-chrome", {}, {}},
        {"Meet – GOOGLE MEET", "", {}, {}},
        {"Meet – ABC-DEFG-HIJ", "", "Meet – ABC-DEFG-HIJ", {}},
        {"Meeting notes - Google Chrome", "", {}, {}},
        {"meet – abc-defg-hij", "", {}, {}},
        {"(1+2) Meet – abc-defg-hij", "", "Meet – abc-defg-hij", "abc-defg-hij"},
        {"(a1) Meet – abc-defg-hij", "", {}, {}},
        {"() Meet – abc-defg-hij", "", {}, {}},
        {"Meet – abc-defg-hij", "kitty", {}, {}},
        {"Meet – abc-defg-hij", " KITTY ", {}, {}},
        {" - Google Chrome", "", {}, {}},
        {"Meet", "", {}, {}},
        {"Meet –   ", "", {}, {}},
        {"  Meet —  Standup  - Chromium - Google Chrome ", "chromium", "Meet – Standup", {}},
        {"Meet – abc-defg-hij and more pages", "", "Meet – abc-defg-hij and more pages", {}},
        {"Meet – abc-defg-hijk", "", "Meet – abc-defg-hijk", {}},
        {"Meet – ab1-defg-hij", "", "Meet – ab1-defg-hij", {}},
        {"Meet – abc-defg-hij - Brave", "brave-browser", "Meet – abc-defg-hij", "abc-defg-hij"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.app_id);
        // Active is set to true here, unlike the default of win(), so the check below shows that
        // the flag is carried over.
        const auto meet = meet_window_of(win(c.title, c.app_id, true));
        // Must stop the test on a mismatch: past this line a found meeting implies that
        // c.meet_title holds a value, which is dereferenced below.
        ASSERT_EQ(meet.has_value(), c.meet_title.has_value());
        if (!meet) continue;
        EXPECT_EQ(meet->title, *c.meet_title);
        EXPECT_EQ(meet->code, c.code);
        EXPECT_TRUE(meet->active);
        EXPECT_TRUE(meet->active_known);
    }
}

TEST(capture_linux_titles, MergesSourcesAndSummarises) {
    std::vector<std::unique_ptr<TitleSource>> sources;
    sources.push_back(std::make_unique<FakeSource>(
        "wlr",
        std::vector<WindowInfo>{win("Meet – abc-defg-hij - Google Chrome", "google-chrome", false),
                                win("Inbox - Mozilla Firefox", "firefox", true)}));
    // The first window repeats one from the other source and differs only in being active. The
    // last has a Meet title but a terminal's app id, so it counts as a window and not as a
    // meeting.
    sources.push_back(std::make_unique<FakeSource>(
        "x11",
        std::vector<WindowInfo>{win("Meet – abc-defg-hij - Google Chrome", "google-chrome", true),
                                win("Meet – xyz-wxyz-xyz", "Google-Chrome", false),
                                win("Meet – abc-defg-hij", "foot", true)}));
    TitleProbe probe(std::move(sources), std::nullopt);
    const TitleScan scan = probe.scan();
    // Five windows go in and the repeated one is merged, which gives 4. Of those, the inbox and
    // the terminal are not Meet, which leaves 2. The source names appear in the order they were
    // added.
    EXPECT_EQ(scan.summary, "okna (wlr+x11): 4 celkem, 2 Meet");
    EXPECT_EQ(scan.obstacle, std::nullopt);
    EXPECT_FALSE(scan.blind);
    ASSERT_EQ(scan.meet_windows.size(), 2u);
    // The same title and app id from both sources is one window, active because one says so.
    EXPECT_EQ(scan.meet_windows[0],
              (MeetWindow{"Meet – abc-defg-hij", "abc-defg-hij", true, true}));
    EXPECT_EQ(scan.meet_windows[1],
              (MeetWindow{"Meet – xyz-wxyz-xyz", "xyz-wxyz-xyz", false, true}));
}

TEST(capture_linux_titles, MergeLetsAKnownStateReplaceAnUnknownOne) {
    std::vector<std::unique_ptr<TitleSource>> sources;
    // The first window claims to be active with its state unknown, the second with it known. The
    // other source calls both inactive with certainty, so only the first may change.
    sources.push_back(std::make_unique<FakeSource>(
        "a", std::vector<WindowInfo>{win("Meet – one", "x", true, false),
                                     win("Meet – two", "x", true, true)}));
    sources.push_back(std::make_unique<FakeSource>(
        "b", std::vector<WindowInfo>{win("Meet – one", "x", false, true),
                                     win("Meet – two", "x", false, true)}));
    // The probe and its sources are gone after this statement, so the scan has to own everything
    // the checks below read.
    const TitleScan scan = TitleProbe(std::move(sources), std::nullopt).scan();
    ASSERT_EQ(scan.meet_windows.size(), 2u);
    EXPECT_FALSE(scan.meet_windows[0].active);  // unknown gave way to known inactive
    EXPECT_TRUE(scan.meet_windows[0].active_known);
    EXPECT_TRUE(scan.meet_windows[1].active);  // a known active one is not overturned
}

TEST(capture_linux_titles, ReportsMissingAndFailingSources) {
    // An arbitrary text, so finding it as the obstacle shows that the probe passes the hint
    // through.
    const Opt hint = "titulky nejsou";
    {
        // With no source at all there is no error to report, so the hint itself becomes the
        // obstacle.
        const TitleScan scan = TitleProbe({}, hint).scan();
        EXPECT_EQ(scan.summary, "okna: žádné rozhraní pro titulky");
        EXPECT_EQ(scan.obstacle, hint);
        EXPECT_TRUE(scan.blind);
        EXPECT_TRUE(scan.meet_windows.empty());
    }
    {
        std::vector<std::unique_ptr<TitleSource>> sources;
        sources.push_back(
            std::make_unique<FakeSource>("wlr-foreign-toplevel", std::unexpected("konec")));
        sources.push_back(std::make_unique<FakeSource>("X11 EWMH", std::unexpected("nic")));
        const TitleScan scan = TitleProbe(std::move(sources), hint).scan();
        EXPECT_EQ(scan.summary,
                  "okna: žádné rozhraní neodpovědělo | chyby: wlr-foreign-toplevel: konec; X11 "
                  "EWMH: nic");
        // Once sources exist and all of them fail, their errors make up the obstacle and the hint
        // given to the probe does not appear in it.
        EXPECT_EQ(
            scan.obstacle,
            Opt("Nevidím okna, takže schůzku nepoznám: wlr-foreign-toplevel: konec; X11 EWMH: nic. "
                "Nahrávání spusť ručně, nebo zkus aplikaci restartovat."));
        EXPECT_TRUE(scan.blind);
    }
    {
        std::vector<std::unique_ptr<TitleSource>> sources;
        sources.push_back(
            std::make_unique<FakeSource>("wlr-foreign-toplevel", std::unexpected("konec")));
        // An empty list is an answer, not a failure: this one source is enough for the scan not to
        // be blind, and the other's error shows only in the summary.
        sources.push_back(std::make_unique<FakeSource>("X11 EWMH", std::vector<WindowInfo>{}));
        const TitleScan scan = TitleProbe(std::move(sources), std::nullopt).scan();
        EXPECT_EQ(scan.summary,
                  "okna (X11 EWMH): 0 celkem, 0 Meet | chyby: wlr-foreign-toplevel: konec");
        EXPECT_EQ(scan.obstacle, std::nullopt);
        EXPECT_FALSE(scan.blind);
    }
}

TEST(capture_linux_titles, LimitsTextAfterOpeningTheSources) {
    // A null desktop or display leaves that variable unset, which is how a session without it is
    // described. The type must not be null, since it is compared as a string view.
    auto strategy = [](const char* type, const char* desktop, const char* display, bool wlr) {
        SessionEnv env;
        env.xdg_session_type = type;
        if (desktop) env.xdg_current_desktop = desktop;
        if (std::string_view(type) == "wayland") env.wayland_display = "wayland-1";
        if (display) env.display = display;
        return choose_title_strategy(classify_session(env), wlr);
    };
    const std::vector<std::string> x11_failed = {"X11 EWMH: k X serveru se nelze připojit: x"};
    const TitleStrategy gnome = strategy("wayland", "GNOME", ":0", false);
    // The table below dereferences this hint while it is being built, so the test has to end here
    // if there is none.
    ASSERT_TRUE(gnome.hint);
    struct Case {
        const char* what;
        TitleStrategy strategy;
        bool opened;  // one source opened
        std::vector<std::string> errors;
        Opt expect;
    };
    // One opened source is enough for no text under X11 and sway, even beside an error. Under
    // GNOME the hint stays although X11 opened, and a failed X11 adds a second sentence to it. The
    // unreachable X11 row takes its expectation from titles_unreadable_text, while the row where
    // both fail spells the sentence out and so pins its wording.
    const Case cases[] = {
        {"X11 readable", strategy("x11", {}, ":0", false), true, {}, std::nullopt},
        {"X11 unreachable", strategy("x11", {}, ":0", false), false, x11_failed,
         titles_unreadable_text(x11_failed)},
        {"wlr failed, X11 opened",
         strategy("wayland", "sway", ":0", true),
         true,
         {"wlr-foreign-toplevel: kompozitor neodpověděl: x"},
         std::nullopt},
        {"wlr and X11 failed",
         strategy("wayland", "sway", ":0", true),
         false,
         {"wlr-foreign-toplevel: a", "X11 EWMH: b"},
         "Titulky oken nelze číst (wlr-foreign-toplevel: a; X11 EWMH: b), takže nepoznám, že jde "
         "právě o Google Meet. Nahrávání proto nespustím sám — když prohlížeč začne používat "
         "mikrofon, zeptám se v malém okně."},
        {"GNOME with XWayland", gnome, true, {}, gnome.hint},
        {"GNOME with XWayland unreachable", gnome, false, x11_failed,
         *gnome.hint +
             " Nelze číst ani titulky oken aplikací pro X11 (X11 EWMH: k X serveru se nelze "
             "připojit: x)."},
        {"GNOME without DISPLAY",
         strategy("wayland", "GNOME", nullptr, false),
         false,
         {},
         strategy("wayland", "GNOME", nullptr, false).hint},
        {"no graphics",
         strategy("tty", {}, nullptr, false),
         false,
         {},
         strategy("tty", {}, nullptr, false).hint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so no source or error carries over from the previous one.
        OpenedTitleSources opened;
        if (c.opened)
            opened.sources.push_back(
                std::make_unique<FakeSource>("X11 EWMH", std::vector<WindowInfo>{}));
        opened.errors = c.errors;
        EXPECT_EQ(title_limits_text(c.strategy, opened), c.expect);
    }
}

}  // namespace
}  // namespace kelvarin::capture
