/*
 * Checks how environment variables become a session description and how that description decides
 * the way window titles are read. Most tests build a SessionEnv by hand with env(), pass it to
 * classify_session and, for the title tests, hand the result to choose_title_strategy together
 * with a flag for wlr support. One test goes through read_session_env instead, so it changes the
 * variables of the test process and must put them back. The last test covers the text helpers for
 * blanks, lower case and broken UTF-8.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "kelvarin/core/utf8.hpp"
#include "session.hpp"

namespace kelvarin::capture {
namespace {

using Opt = std::optional<std::string>;

// An argument of {} stands for an absent variable. All five have the same type, so a swapped pair
// would compile and quietly test something else.
SessionEnv env(Opt type, Opt desktop, Opt wayland, Opt display, Opt session) {
    return {std::move(type), std::move(desktop), std::move(wayland), std::move(display),
            std::move(session)};
}

TEST(capture_linux_session, ClassifiesTheEnvironment) {
    struct Case {
        const char* what;
        SessionEnv env;
        std::string session_type;
        // The desktop text is reported as it was given, neither split nor trimmed: "foo: KDE "
        // keeps its last space although its KDE piece decides the family.
        std::string desktop;
        // These tell whether DISPLAY and WAYLAND_DISPLAY are present, apart from the kind: a
        // declared X11 without DISPLAY has x11 false and still SessionKind::X11.
        bool x11, wayland;
        SessionKind kind;
        DesktopFamily family;
    };
    // A declared type of x11 decides the kind in either case of letters. Types that name neither
    // system, such as "tty" or the untrimmed " x11", leave the choice to the display variables.
    const Case cases[] = {
        {"nothing set", env({}, {}, {}, {}, {}), "neznámý", "", false, false,
         SessionKind::NoGraphics, DesktopFamily::Other},
        {"X11 in capitals only", env("X11", {}, {}, {}, {}), "x11", "", false, false,
         SessionKind::X11, DesktopFamily::Other},
        {"tty with DISPLAY", env("tty", {}, {}, ":0", {}), "tty", "", true, false, SessionKind::X11,
         DesktopFamily::Other},
        {"declared x11 wins over WAYLAND_DISPLAY", env("x11", {}, "wayland-0", {}, {}), "x11", "",
         false, true, SessionKind::X11, DesktopFamily::Other},
        {"untrimmed type falls back", env(" x11", {}, "wayland-1", {}, {}), " x11", "", false, true,
         SessionKind::Wayland, DesktopFamily::Other},
        {"wayland with both displays", env("wayland", "GNOME", "wayland-0", ":0", {}), "wayland",
         "GNOME", true, true, SessionKind::Wayland, DesktopFamily::Gnome},
        {"ubuntu:GNOME", env("wayland", "ubuntu:GNOME", "w", {}, {}), "wayland", "ubuntu:GNOME",
         false, true, SessionKind::Wayland, DesktopFamily::Gnome},
        {"KDE piece with spaces", env("wayland", "foo: KDE ", "w", {}, {}), "wayland", "foo: KDE ",
         false, true, SessionKind::Wayland, DesktopFamily::Kde},
        {"GNOME-Flashback:GNOME", env("x11", "GNOME-Flashback:GNOME", {}, ":1", {}), "x11",
         "GNOME-Flashback:GNOME", true, false, SessionKind::X11, DesktopFamily::Gnome},
        {"sway", env("wayland", "sway", "wayland-1", {}, {}), "wayland", "sway", false, true,
         SessionKind::Wayland, DesktopFamily::Other},
        {"DESKTOP_SESSION plasma", env("wayland", {}, "w", {}, "plasma"), "wayland", "plasma",
         false, true, SessionKind::Wayland, DesktopFamily::Kde},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SessionInfo info = classify_session(c.env);
        EXPECT_EQ(info.session_type, c.session_type);
        EXPECT_EQ(info.desktop, c.desktop);
        EXPECT_EQ(info.x11, c.x11);
        EXPECT_EQ(info.wayland, c.wayland);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.family, c.family);
    }
}

TEST(capture_linux_session, ReadsBlankAndInvalidVariablesAsAbsent) {
    const char* names[] = {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "WAYLAND_DISPLAY", "DISPLAY",
                           "DESKTOP_SESSION"};
    // An empty optional records that the variable was not set, which the restoring loop tells
    // apart from a variable set to an empty text.
    std::array<Opt, 5> saved;
    for (int i = 0; i < 5; ++i)
        if (const char* v = std::getenv(names[i])) saved[i] = v;

    setenv("XDG_SESSION_TYPE", "   ", 1);
    // Bytes that can never occur in UTF-8, so the whole variable is read as absent rather than
    // repaired.
    setenv("XDG_CURRENT_DESKTOP", "\xff\xfe", 1);
    // Only a wholly blank value counts as absent; one with other text keeps its surrounding
    // spaces.
    setenv("WAYLAND_DISPLAY", " wayland-1 ", 1);
    unsetenv("DISPLAY");
    setenv("DESKTOP_SESSION", "\u3000", 1);  // ideographic space: blank too
    const SessionEnv e = read_session_env();
    EXPECT_EQ(e.xdg_session_type, std::nullopt);
    EXPECT_EQ(e.xdg_current_desktop, std::nullopt);
    EXPECT_EQ(e.wayland_display, Opt(" wayland-1 "));
    EXPECT_EQ(e.display, std::nullopt);
    EXPECT_EQ(e.desktop_session, std::nullopt);
    EXPECT_EQ(classify_session(e).session_type, "neznámý");
    // With the type unreadable, WAYLAND_DISPLAY alone makes this a Wayland session.
    EXPECT_EQ(classify_session(e).kind, SessionKind::Wayland);

    // The checks above are non-fatal, so this loop is reached even when one fails and later tests
    // see the original environment.
    for (int i = 0; i < 5; ++i) {
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST(capture_linux_session, DesktopMatchesWholeTrimmedPieces) {
    constexpr std::string_view gnome[] = {"gnome", "ubuntu"};
    EXPECT_TRUE(desktop_matches("Unity:GNOME", gnome));
    // Pieces are split at colons, trimmed and compared without regard to case; the empty piece
    // between the two colons matches nothing.
    EXPECT_TRUE(desktop_matches("x::\tGnome\t", gnome));
    // One piece that merely begins with a wanted name is no match.
    EXPECT_FALSE(desktop_matches("GNOME-Flashback", gnome));
    EXPECT_FALSE(desktop_matches("", gnome));
    EXPECT_FALSE(desktop_matches(":", gnome));
}

TEST(capture_linux_session, ChoosesTheTitleStrategy) {
    const std::string wayland_hint_head =
        "Na Waylandu {} neumožňuje přečíst titulky cizích oken, takže nepoznám, že jde právě o "
        "Google Meet. Nahrávání proto **nespustím sám** — když prohlížeč začne používat mikrofon, "
        "zeptám se v malém okně.";
    auto wayland_hint = [&](std::string_view who) {
        std::string h = wayland_hint_head;
        // The {} must stay in the text above: without it find returns npos and replace throws.
        h.replace(h.find("{}"), 2, who);
        return h;
    };
    struct Case {
        const char* what;
        SessionEnv env;
        // Support for wlr cannot be told from the environment, so it is a separate input of each
        // case.
        bool wlr;
        std::string label;
        Opt hint;
        // An X11 connection does not imply full titles: the compositor without wlr but with
        // DISPLAY uses X11 and still gets the prompt and a hint.
        bool use_x11, use_wlr, full;
    };
    const Case cases[] = {
        {"X11 without DISPLAY",
         env("X11", {}, {}, {}, {}),
         false,
         "X11 EWMH (plné titulky)",
         {},
         true,
         false,
         true},
        {"sway with wlr and XWayland",
         env("wayland", "sway", "w", ":0", {}),
         true,
         "wlr-foreign-toplevel (plné titulky)",
         {},
         true,
         true,
         true},
        {"sway with wlr only",
         env("wayland", "sway", "w", {}, {}),
         true,
         "wlr-foreign-toplevel (plné titulky)",
         {},
         false,
         true,
         true},
        {"other compositor without wlr", env("wayland", {}, "w", ":0", {}), false,
         "prompt (bez titulků oken)", wayland_hint("tento kompozitor"), true, false, false},
        {"KDE without wlr", env("wayland", "KDE", "w", {}, {}), false, "prompt (bez titulků oken)",
         wayland_hint("KDE (KWin)") +
             " Plný automatický režim odemkne KWin skript, který hlásí aktivní okno (vzor: kdotool "
             "/ awatcher).",
         false, false, false},
        {"no graphics", env({}, {}, {}, {}, {}), false, "bez grafické session",
         "Neběží grafická session (X11 ani Wayland), takže okna nevidím a schůzku nepoznám. "
         "Nahrávání spusť ručně.",
         false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TitleStrategy s = choose_title_strategy(classify_session(c.env), c.wlr);
        EXPECT_EQ(s.label, c.label);
        EXPECT_EQ(s.hint, c.hint);
        EXPECT_EQ(s.use_x11, c.use_x11);
        EXPECT_EQ(s.use_wlr, c.use_wlr);
        EXPECT_EQ(s.full_titles, c.full);
    }
}

TEST(capture_linux_session, GnomeHintAdvisesWindowCalls) {
    const auto s =
        choose_title_strategy(classify_session(env("wayland", "GNOME", "w", ":0", {})), false);
    // Fatal, because the hint is dereferenced below.
    ASSERT_TRUE(s.hint);
    EXPECT_TRUE(s.hint->starts_with("Na Waylandu GNOME (Mutter) neumožňuje"));
    EXPECT_NE(s.hint->find("v malém okně. Plný automatický režim odemkne rozšíření GNOME „Window "
                           "Calls“ (https://"),
              std::string::npos);
    EXPECT_TRUE(s.hint->ends_with(")."));
}

TEST(capture_linux_session_text, FindsBlanksAndDecodesLossily) {
    namespace t = session_text;
    // Line separator and medium mathematical space count as blank, not just ASCII spaces.
    EXPECT_TRUE(t::is_blank("\u2028 \u205f"));
    EXPECT_FALSE(t::is_blank(" \u00a0x"));
    // Only ASCII letters are lowered; accented capitals such as Ž and Ť stay as they are.
    EXPECT_EQ(utf8::ascii_lower("ŽLUŤOUČKÝ Kůň"), "ŽluŤouČkÝ kůň");
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(utf8::lossy("a\xff"
                          "b"),
              "a\uFFFDb");
    EXPECT_EQ(utf8::lossy("\xe2\x82"
                          "c"),
              "\uFFFDc");  // truncated sequence: one replacement
    // Unlike the truncated sequence, each of the three bytes gets its own replacement, as \xa0
    // cannot follow \xed in valid UTF-8.
    EXPECT_EQ(utf8::lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
    // A Latin-1 byte equals its code point, so \xe9 becomes U+00E9, two bytes in UTF-8.
    EXPECT_EQ(t::latin1_to_utf8("caf\xe9"), "café");
    // A replacement character already in the text is valid and no sign of a decoding error.
    EXPECT_TRUE(utf8::is_valid("\uFFFD ok"));
    // An overlong form of the zero character, which UTF-8 forbids.
    EXPECT_FALSE(utf8::is_valid("\xc0\x80"));
}

}  // namespace
}  // namespace kelvarin::capture
