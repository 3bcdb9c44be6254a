// The X11 title source against a private Xvfb, with openbox or with the test playing the
// window manager; windows come from a python3-xlib helper with real EWMH properties.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kelvarin/testing/support.hpp"
#include "x11.hpp"
#include "x11/x11_peer.hpp"

namespace kelvarin::capture {
namespace {

using kelvarin::testing::eventually;
using kelvarin::testing::hex;
using nlohmann::json;
using namespace std::chrono_literals;

// Longer than any test runs: only an event makes such a connection ask the server again.
constexpr std::chrono::hours kLongerThanTheTest{1};

class capture_linux_x11 : public kelvarin::testing::X11PeerTest {
  protected:
    // The answer of the first call that asks the X server. It holds every change the helper has
    // made, however late their events come to us, as a kept answer has a bounded life.
    template <class Call>
    auto asking(X11Titles& x11, Call call) {
        std::optional<decltype(call())> got;
        const bool asked = eventually(
            [&] {
                const auto before = x11.traffic().sent;
                got = call();
                return x11.traffic().sent != before;
            },
            2 * X11Titles::kKeptLife);
        EXPECT_TRUE(asked) << "no call asked the X server";
        return std::move(*got);
    }
    std::expected<std::vector<WindowInfo>, std::string> scanned(X11Titles& x11) {
        return asking(x11, [&] { return x11.windows(); });
    }
    std::vector<WindowInfo> list(X11Titles& x11) {
        auto w = scanned(x11);
        EXPECT_TRUE(w) << w.error();
        return w ? *w : std::vector<WindowInfo>{};
    }
    void list_clients(const std::vector<std::string>& ids) {
        ASSERT_NO_FATAL_FAILURE(cmd({{"op", "root"}, {"prop", "_NET_CLIENT_LIST"}, {"ids", ids}}));
    }
};

WindowInfo x(std::string title, std::string app_id, bool active) {
    return {std::move(title), std::move(app_id), "X11 EWMH", active, true};
}

using namespace std::string_view_literals;

TEST_F(capture_linux_x11, ReadsBrowserWindowsUnderOpenbox) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    auto x11 = connect_x11_titles();
    ASSERT_TRUE(x11) << x11.error();
    EXPECT_EQ(x11->name(), "X11 EWMH");

    ASSERT_NO_FATAL_FAILURE(
        window("call", "Meet – abc-defg-hij - Google Chrome", "google-chrome\0Google-chrome\0"sv));
    ASSERT_NO_FATAL_FAILURE(
        window("lobby", "Meet - kmn-opqr-stu — Mozilla Firefox", "Navigator\0firefox\0"sv));
    ASSERT_NO_FATAL_FAILURE(
        window("home", "Google Meet - Google Chrome", "google-chrome\0Google-chrome\0"sv));
    ASSERT_NO_FATAL_FAILURE(window("mail", "(2) Inbox - Gmail and 3 more pages - Google Chrome",
                                   "google-chrome\0Google-chrome\0"sv));
    ASSERT_NO_FATAL_FAILURE(window("term", "Meet – abc-defg-hij", "kitty\0kitty\0"sv));
    ASSERT_NO_FATAL_FAILURE(cmd({{"op", "activate"}, {"id", "mail"}}));

    auto windows = list(*x11);
    // Compared sorted: the stacking order is openbox's business.
    std::sort(windows.begin(), windows.end(), [](auto& a, auto& b) { return a.title < b.title; });
    const std::vector<WindowInfo> expected = {
        x("(2) Inbox - Gmail and 3 more pages - Google Chrome", "google-chrome", true),
        x("Google Meet - Google Chrome", "google-chrome", false),
        x("Meet - kmn-opqr-stu — Mozilla Firefox", "firefox", false),
        x("Meet – abc-defg-hij", "kitty", false),
        x("Meet – abc-defg-hij - Google Chrome", "google-chrome", false),
    };
    EXPECT_EQ(windows, expected);

    std::vector<std::unique_ptr<TitleSource>> sources;
    auto owned = std::make_unique<X11Titles>(std::move(*x11));
    X11Titles& titles = *owned;
    sources.push_back(std::move(owned));
    TitleProbe probe(std::move(sources), std::nullopt);
    auto scan = probe.scan();
    EXPECT_EQ(scan.summary, "okna (X11 EWMH): 5 celkem, 2 Meet");
    std::vector<std::string> meet;
    for (const auto& m : scan.meet_windows) {
        meet.push_back(m.title);
        EXPECT_FALSE(m.active);
    }
    std::sort(meet.begin(), meet.end());
    EXPECT_EQ(meet, (std::vector<std::string>{"Meet – abc-defg-hij", "Meet – kmn-opqr-stu"}));

    // The call gets the focus, the lobby becomes a call with another code, the mail closes.
    ASSERT_NO_FATAL_FAILURE(cmd({{"op", "activate"}, {"id", "call"}}));
    ASSERT_NO_FATAL_FAILURE(cmd({{"op", "title"},
                                 {"id", "lobby"},
                                 {"net_wm_name", "Meet – vwx-yzab-cde — Mozilla Firefox"}}));
    ASSERT_NO_FATAL_FAILURE(cmd({{"op", "close"}, {"id", "mail"}}));
    scan = asking(titles, [&] { return probe.scan(); });
    EXPECT_EQ(scan.summary, "okna (X11 EWMH): 4 celkem, 2 Meet");
    ASSERT_EQ(scan.meet_windows.size(), 2u);
    for (const auto& m : scan.meet_windows) {
        EXPECT_EQ(m.active, m.code == "abc-defg-hij") << m.title;
        EXPECT_TRUE(m.code == "abc-defg-hij" || m.code == "vwx-yzab-cde") << m.title;
    }
}

TEST_F(capture_linux_x11, FollowsTheClientListsOfTheWindowManager) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    auto x11 = connect_x11_titles();
    ASSERT_TRUE(x11) << x11.error();
    for (const char* id : {"a", "b"})
        ASSERT_NO_FATAL_FAILURE(window(id, id, "", false));

    struct Case {
        const char* what;
        json stacking, client, active;
        std::vector<WindowInfo> expect;  // empty: the EWMH error
    };
    const Case cases[] = {
        {"only _NET_CLIENT_LIST",
         "none",
         {"b", "a"},
         "none",
         {x("b", "", false), x("a", "", false)}},
        {"empty stacking list",
         json::array(),
         {"a", "b"},
         {"0"},
         {x("a", "", false), x("b", "", false)}},
        {"stacking order wins",
         {"b", "a"},
         {"a", "b"},
         {"a"},
         {x("b", "", false), x("a", "", true)}},
        {"no lists", "none", "none", {"b"}, {}},
        {"both empty", json::array(), json::array(), "none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(
            cmd({{"op", "root"}, {"prop", "_NET_CLIENT_LIST_STACKING"}, {"ids", c.stacking}}));
        ASSERT_NO_FATAL_FAILURE(
            cmd({{"op", "root"}, {"prop", "_NET_CLIENT_LIST"}, {"ids", c.client}}));
        ASSERT_NO_FATAL_FAILURE(
            cmd({{"op", "root"}, {"prop", "_NET_ACTIVE_WINDOW"}, {"ids", c.active}}));
        auto got = scanned(*x11);
        if (c.expect.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "správce oken nehlásí _NET_CLIENT_LIST (nepodporuje EWMH)");
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.expect);
        }
    }
}

TEST_F(capture_linux_x11, DecodesTitlesAndClasses) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    auto x11 = connect_x11_titles();
    ASSERT_TRUE(x11) << x11.error();
    struct Case {
        json window;                       // the helper's "new" command without op and id
        std::optional<WindowInfo> expect;  // none: not reported
    };
    const std::string big(5000, 'x');  // more than the 4096 bytes read of a property
    const Case cases[] = {
        {{{"net_wm_name", ""}, {"wm_name_hex", hex("caf\xe9 Meet")}}, x("café Meet", "", false)},
        {{{"net_wm_name_hex", hex("Meet \xff\xfe")},
          {"wm_class_hex", hex("Navigator\0firefox\0"sv)}},
         x("Meet \uFFFD\uFFFD", "firefox", false)},
        {{{"net_wm_name", "Chrome"}, {"wm_class_hex", hex("google-chrome\0Google-chrome\0"sv)}},
         x("Chrome", "google-chrome", false)},
        {{{"net_wm_name", "Terminal"}, {"wm_class_hex", hex("xterm\0"sv)}},
         x("Terminal", "xterm", false)},
        {{{"net_wm_name", "Ž "}, {"wm_class_hex", hex("\0\0XTerm"sv)}}, x("Ž ", "xterm", false)},
        {{{"net_wm_name", "   "}}, std::nullopt},
        {{{"wm_class_hex", hex("x\0x\0"sv)}}, std::nullopt},
        {{{"net_wm_name", big}}, x(big.substr(0, 4096), "", false)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.dump().substr(0, 200));
        const std::string id = "w" + std::to_string(n++);
        json cmd_new = c.window;
        cmd_new["op"] = "new";
        cmd_new["id"] = id;
        cmd_new["managed"] = false;
        ASSERT_NO_FATAL_FAILURE(cmd(cmd_new));
        ASSERT_NO_FATAL_FAILURE(cmd({{"op", "root"}, {"prop", "_NET_CLIENT_LIST"}, {"ids", {id}}}));
        const auto got = list(*x11);
        if (c.expect) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], *c.expect);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST_F(capture_linux_x11, ConnectionFailuresAreTexts) {
    unsetenv("DISPLAY");
    auto none = connect_x11_titles();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("k X serveru se nelze připojit: ")) << none.error();

    ASSERT_NO_FATAL_FAILURE(start(false));
    auto x11 = connect_x11_titles();
    ASSERT_TRUE(x11) << x11.error();
    ASSERT_NO_FATAL_FAILURE(window("a", "a", "", false));
    ASSERT_NO_FATAL_FAILURE(cmd({{"op", "root"}, {"prop", "_NET_CLIENT_LIST"}, {"ids", {"a"}}}));
    EXPECT_EQ(list(*x11).size(), 1u);

    helper_.stop();
    server_.stop();
    // A lost server reads like a window manager without lists, on every call; no reconnection.
    for (int i = 0; i < 2; ++i) {
        auto lost = x11->windows();
        ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error(), "správce oken nehlásí _NET_CLIENT_LIST (nepodporuje EWMH)");
    }
    // The freed display number may already serve another test, so aim at a socket that is not.
    setenv("DISPLAY", "/nonexistent/kelvarin-test:0", 1);
    auto gone = connect_x11_titles();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().rfind("k X serveru se nelze připojit: spojení selhalo", 0), 0u)
        << gone.error();
}

TEST_F(capture_linux_x11, SeesAnotherClientsChangeOnceItsEventHasCome) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    auto x11 = connect_x11_titles(kLongerThanTheTest);
    ASSERT_TRUE(x11) << x11.error();
    ASSERT_NO_FATAL_FAILURE(window("a", "a", "", false));
    ASSERT_NO_FATAL_FAILURE(window("b", "b", "", false));
    ASSERT_NO_FATAL_FAILURE(list_clients({"a", "b"}));
    std::vector<WindowInfo> before = list(*x11);
    ASSERT_EQ(before, (std::vector{x("a", "", false), x("b", "", false)}));

    // Every change alters the answer, and each answer differs from the one before.
    struct Case {
        const char* what;
        std::vector<json> changes;
        std::vector<WindowInfo> expect;
    };
    const std::string meet = "Meet – abc-defg-hij";
    const Case cases[] = {
        {"a title",
         {{{"op", "title"}, {"id", "a"}, {"net_wm_name", meet}}},
         {x(meet, "", false), x("b", "", false)}},
        {"a title that falls back to WM_NAME",
         {{{"op", "title"}, {"id", "b"}, {"net_wm_name", ""}, {"wm_name_hex", hex("caf\xe9")}}},
         {x(meet, "", false), x("café", "", false)}},
        {"WM_NAME alone",
         {{{"op", "title"}, {"id", "b"}, {"wm_name_hex", hex("Inbox")}}},
         {x(meet, "", false), x("Inbox", "", false)}},
        {"a class",
         {{{"op", "title"}, {"id", "a"}, {"wm_class_hex", hex("Navigator\0firefox\0"sv)}}},
         {x(meet, "firefox", false), x("Inbox", "", false)}},
        {"the active window",
         {{{"op", "root"}, {"prop", "_NET_ACTIVE_WINDOW"}, {"ids", {"b"}}}},
         {x(meet, "firefox", false), x("Inbox", "", true)}},
        {"the stacking order",
         {{{"op", "root"}, {"prop", "_NET_CLIENT_LIST_STACKING"}, {"ids", {"b", "a"}}}},
         {x("Inbox", "", true), x(meet, "firefox", false)}},
        {"a new window",
         {{{"op", "new"}, {"id", "c"}, {"net_wm_name", "c"}, {"managed", false}},
          {{"op", "root"}, {"prop", "_NET_CLIENT_LIST_STACKING"}, {"ids", {"b", "a", "c"}}}},
         {x("Inbox", "", true), x(meet, "firefox", false), x("c", "", false)}},
        {"the title of the new window",
         {{{"op", "title"}, {"id", "c"}, {"net_wm_name", "c2"}}},
         {x("Inbox", "", true), x(meet, "firefox", false), x("c2", "", false)}},
        {"the stacking list gone",
         {{{"op", "root"}, {"prop", "_NET_CLIENT_LIST_STACKING"}, {"ids", "none"}}},
         {x(meet, "firefox", false), x("Inbox", "", true)}},
        {"the client list shortened",
         {{{"op", "root"}, {"prop", "_NET_CLIENT_LIST"}, {"ids", {"b"}}}},
         {x("Inbox", "", true)}},
    };
    // Every other change is first heard by `unchanged()`, which then sends the next
    // `windows()` to the server; the rest by `windows()` itself.
    bool by_unchanged = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.expect, before);
        for (const auto& change : c.changes)
            ASSERT_NO_FATAL_FAILURE(cmd(change));
        // Nothing else changes and the answer is kept for longer than the test runs, so the
        // first call that reads anything from the server has read the change's event.
        std::expected<std::vector<WindowInfo>, std::string> got;
        by_unchanged = !by_unchanged;
        const bool heard = eventually(
            [&] {
                const auto received = x11->traffic().received;
                if (by_unchanged) {
                    if (x11->unchanged()) return false;
                    EXPECT_FALSE(x11->unchanged()) << "the change is forgotten once told";
                }
                got = x11->windows();
                return x11->traffic().received != received;
            },
            20s);
        ASSERT_TRUE(heard) << "no event came";
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expect);
        before = c.expect;
    }
}

TEST_F(capture_linux_x11, AnUnchangedDesktopCostsNoRequest) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    auto x11 = connect_x11_titles(kLongerThanTheTest);
    ASSERT_TRUE(x11) << x11.error();
    for (const char* id : {"a", "b", "off"})
        ASSERT_NO_FATAL_FAILURE(window(id, id, "", false));
    ASSERT_NO_FATAL_FAILURE(list_clients({"a", "b", "off"}));
    EXPECT_EQ(list(*x11).size(), 3u);
    ASSERT_NO_FATAL_FAILURE(list_clients({"a", "b"}));
    const std::vector<WindowInfo> kept = list(*x11);
    ASSERT_EQ(kept, (std::vector{x("a", "", false), x("b", "", false)}));

    const auto sent = x11->traffic().sent;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(x11->unchanged());
        ASSERT_EQ(x11->windows(), kept);
    }
    EXPECT_EQ(x11->traffic().sent, sent) << "an unchanged desktop asked the X server";

    // Changes that cannot alter the answer. Each case ends with one whose event comes to us:
    // once something has been read, the calls have judged it, without asking the server.
    struct Case {
        const char* what;
        std::vector<json> changes;
    };
    const json user_time = {
        {"op", "prop"}, {"id", "a"}, {"prop", "_NET_WM_USER_TIME"}, {"cardinal", 1234}};
    const Case cases[] = {
        {"a key press in a listed window", {user_time}},
        {"another text property of a listed window",
         {{{"op", "prop"}, {"id", "b"}, {"prop", "WM_ICON_NAME"}, {"text", "b"}}}},
        {"another property of the root",
         {{{"op", "prop"}, {"id", "root"}, {"prop", "_NET_CURRENT_DESKTOP"}, {"cardinal", 1}}}},
        {"the title of a window that has left the list",
         {{{"op", "title"}, {"id", "off"}, {"net_wm_name", "Meet – abc-defg-hij"}}, user_time}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = x11->traffic();
        for (const auto& change : c.changes)
            ASSERT_NO_FATAL_FAILURE(cmd(change));
        EXPECT_TRUE(eventually(
            [&] {
                EXPECT_EQ(x11->windows(), kept);
                return x11->traffic().received != before.received;
            },
            20s))
            << "no event came";
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(x11->unchanged());
            ASSERT_EQ(x11->windows(), kept);
        }
        EXPECT_EQ(x11->traffic().sent, before.sent) << "the X server was asked";
    }

    // A kept answer is given for its life at most, even if no event ever comes.
    auto short_lived = connect_x11_titles(1s);
    ASSERT_TRUE(short_lived) << short_lived.error();
    EXPECT_EQ(list(*short_lived), kept);
    const auto first = short_lived->traffic().sent;
    EXPECT_TRUE(eventually([&] { return !short_lived->unchanged(); }, 30s))
        << "the kept answer is unchanged beyond its life";
    EXPECT_TRUE(eventually(
        [&] {
            EXPECT_EQ(short_lived->windows(), kept);
            return short_lived->traffic().sent != first;
        },
        30s))
        << "the kept answer outlived its life";
}

TEST_F(capture_linux_x11, ADestroyedWindowLeavesNoErrorBehind) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    auto x11 = connect_x11_titles(kLongerThanTheTest);
    ASSERT_TRUE(x11) << x11.error();
    ASSERT_NO_FATAL_FAILURE(window("a", "a", "", false));

    // What the window manager lists once the window is gone: a destroyed window's selection
    // and property requests all fail with BadWindow.
    struct Case {
        const char* what;
        bool still_listed;
    };
    const Case cases[] = {{"taken off the list", false},
                          {"still listed by a sloppy manager", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string gone = "gone" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(window(gone, gone, "", false));
        ASSERT_NO_FATAL_FAILURE(list_clients({"a", gone}));
        EXPECT_EQ(list(*x11), (std::vector{x("a", "", false), x(gone, "", false)}));

        ASSERT_NO_FATAL_FAILURE(cmd({{"op", "close"}, {"id", gone}, {"managed", false}}));
        if (c.still_listed)
            ASSERT_NO_FATAL_FAILURE(list_clients({"a", gone}));
        else
            ASSERT_NO_FATAL_FAILURE(list_clients({"a"}));
        const std::vector<WindowInfo> only_a = {x("a", "", false)};
        std::expected<std::vector<WindowInfo>, std::string> got;
        eventually(
            [&] {
                got = x11->windows();
                return got == only_a;
            },
            20s);
        EXPECT_EQ(got, only_a);

        // An error left queued would outdate the answer and the next calls would ask again.
        const auto sent = x11->traffic().sent;
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(x11->windows(), only_a);
        EXPECT_EQ(x11->traffic().sent, sent);
    }
}

}  // namespace
}  // namespace kelvarin::capture
