// The wlr-foreign-toplevel source and probe against a private headless sway (foot windows),
// against weston (no such global) and against no compositor at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"
#include "wayland/sway_peer.hpp"
#include "wlr.hpp"

namespace kelvarin::capture {
namespace {

using kelvarin::testing::Compositor;
using kelvarin::testing::Foot;
using kelvarin::testing::kWindowWait;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class capture_linux_wlr : public ::testing::Test {
  protected:
    // Windows go before the compositor they are connected to. NoCompositor never starts one, so
    // stop() has to cope with that too.
    void TearDown() override {
        feet_.clear();
        compositor_.stop();
    }
    Foot& foot(const std::string& title, const std::string& app_id) {
        feet_.emplace_back(std::make_unique<Foot>());
        feet_.back()->start(title, app_id, dir_);
        return *feet_.back();
    }

    // Polls the source until `pred` holds for its windows.
    template <class Pred>
    std::vector<WindowInfo> wait_windows(WlrTitles& src, Pred pred) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
        std::vector<WindowInfo> last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto w = src.windows();
            // A source error ends the wait at once with an empty list, since more polling would
            // only repeat the failure until the deadline.
            EXPECT_TRUE(w) << w.error();
            if (!w) return {};
            last = *w;
            if (pred(last)) return last;
            std::this_thread::sleep_for(100ms);
        }
        // On timeout the test is marked failed but goes on with the last list seen, so callers
        // check the size before indexing.
        ADD_FAILURE() << "windows did not reach the expected state; last seen " << last.size();
        return last;
    }

    kelvarin::testing::TempDir tmp_{"kelvarin-wlr-test"};
    fs::path dir_ = tmp_.path();
    Compositor compositor_;
    std::vector<std::unique_ptr<Foot>> feet_;
};

// Returns the first window with exactly this title, or null. The pointer leads into the caller's
// vector and is valid only until that vector is reassigned, as each new wait_windows result does.
const WindowInfo* find(const std::vector<WindowInfo>& ws, std::string_view title) {
    for (const auto& w : ws)
        if (w.title == title) return &w;
    return nullptr;
}

TEST_F(capture_linux_wlr, FollowsFootWindowsUnderSway) {
    ASSERT_NO_FATAL_FAILURE(compositor_.start(false));
    EXPECT_TRUE(probe_wlr_toplevel());
    auto src = connect_wlr_titles();
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->bound_version(), 3u);
    EXPECT_EQ(src->name(), "wlr-foreign-toplevel");

    const std::string call = "Meet – abc-defg-hij - Google Chrome";
    Foot& meet = foot(call, "Google-Chrome");
    // The first find guards the second against null. Waiting for active as well matters because
    // the window may be listed before it gets the focus.
    auto ws = wait_windows(*src, [&](auto& w) { return find(w, call) && find(w, call)->active; });
    ASSERT_EQ(ws.size(), 1u);
    // The app id was given as Google-Chrome and is reported in lower case.
    EXPECT_EQ(ws[0], (WindowInfo{call, "google-chrome", "wlr-foreign-toplevel", true, true}));

    // A second window takes the focus; a blank title is not reported until it gets a real one.
    Foot& mail = foot("   ", "Firefox");
    // The blank window can't be waited for directly because it isn't listed. The call losing its
    // focus proves that the window exists, so the count of one shows that it was held back.
    ws = wait_windows(*src, [&](auto& w) { return find(w, call) && !find(w, call)->active; });
    EXPECT_EQ(ws.size(), 1u);
    // The title travels through the FIFO, the shell, foot and the compositor before the source
    // sees it, hence another wait.
    mail.set_title("Inbox — Mozilla Firefox");
    ws = wait_windows(*src, [&](auto& w) { return find(w, "Inbox — Mozilla Firefox") != nullptr; });
    ASSERT_EQ(ws.size(), 2u);
    EXPECT_EQ(
        *find(ws, "Inbox — Mozilla Firefox"),
        (WindowInfo{"Inbox — Mozilla Firefox", "firefox", "wlr-foreign-toplevel", true, true}));

    // The probe sees the call through this source.
    meet.set_title("Meet – xyz-wxyz-xyz - Google Chrome");
    ws = wait_windows(
        *src, [&](auto& w) { return find(w, "Meet – xyz-wxyz-xyz - Google Chrome") != nullptr; });
    // The rename changed the existing entry; the old title must not linger beside the new one.
    EXPECT_EQ(find(ws, call), nullptr);
    std::vector<std::unique_ptr<TitleSource>> sources;
    // The source is moved into the probe, so src must not be used from here on.
    sources.push_back(std::make_unique<WlrTitles>(std::move(*src)));
    TitleProbe probe(std::move(sources), std::nullopt);
    const auto scan = probe.scan();
    // The total counts the mail window too, but only the window with a meeting title counts as
    // Meet.
    EXPECT_EQ(scan.summary, "okna (wlr-foreign-toplevel): 2 celkem, 1 Meet");
    ASSERT_EQ(scan.meet_windows.size(), 1u);
    EXPECT_EQ(scan.meet_windows[0],
              (MeetWindow{"Meet – xyz-wxyz-xyz", "xyz-wxyz-xyz", false, true}));
}

TEST_F(capture_linux_wlr, ClosedWindowsLeaveTheTableAndTheirHandlesAreDestroyed) {
    ASSERT_NO_FATAL_FAILURE(compositor_.start(false));
    // libwayland's own trace of the requests this client sends, on stderr.
    const fs::path trace = dir_ / "wayland-debug.txt";
    // Keeps the real stderr so that it can be put back once the trace is written. Descriptor 2
    // stays open on the trace file after out closes its own descriptor.
    const int saved = ::dup(2);
    {
        UniqueFd out(::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        ::dup2(out.get(), 2);
    }
    // libwayland reads this variable when a client connects. Setting it just around the connection
    // traces this client, and the foot windows started later don't inherit it.
    setenv("WAYLAND_DEBUG", "client", 1);
    auto src = connect_wlr_titles();
    unsetenv("WAYLAND_DEBUG");
    ASSERT_TRUE(src) << src.error();

    Foot& a = foot("Meet – abc-defg-hij - Google Chrome", "google-chrome");
    Foot& b = foot("Notes", "org.gnome.texteditor");
    // Both windows must be in the table before one is closed, or the counts below would prove
    // nothing.
    wait_windows(*src, [](auto& w) { return w.size() == 2; });
    EXPECT_EQ(src->handle_count(), 2u);
    // Closing the FIFO's writer ends the shell's read loop, and with it the window. wait_gone()
    // covers the process; the next wait covers the compositor's event reaching the source.
    a.close();
    a.wait_gone();
    auto ws = wait_windows(*src, [](auto& w) { return w.size() == 1; });
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].title, "Notes");
    EXPECT_EQ(src->handle_count(), 1u);
    b.close();
    b.wait_gone();
    wait_windows(*src, [](auto& w) { return w.empty(); });
    EXPECT_EQ(src->handle_count(), 0u);
    ::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    // Read only after stderr has been flushed and restored, so that the buffered trace lines are
    // in the file.
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::size_t destroys = 0;
    // The arrow marks requests sent by the client, so events on the same handles are not counted.
    // Searching from at + 1 steps past the current match.
    for (auto at = log.find("-> zwlr_foreign_toplevel_handle_v1@"); at != std::string::npos;
         at = log.find("-> zwlr_foreign_toplevel_handle_v1@", at + 1)) {
        // The search for the request name stays within one line, so a destroy on a later line
        // isn't credited to this match. Without a final newline, substr simply stops at the end of
        // the text.
        const auto eol = log.find('\n', at);
        if (log.substr(at, eol - at).find(".destroy()") != std::string::npos) ++destroys;
    }
    // Two windows were closed, so two handles must have been given back.
    EXPECT_EQ(destroys, 2u) << log.substr(0, 4000);
}

TEST_F(capture_linux_wlr, ALostCompositorFailsEveryCall) {
    ASSERT_NO_FATAL_FAILURE(compositor_.start(false));
    auto src = connect_wlr_titles();
    ASSERT_TRUE(src) << src.error();
    // Shows the connection worked, so the failures below come from the stop.
    ASSERT_TRUE(src->windows());
    compositor_.stop();
    // The second round checks that the error persists instead of turning into an empty list. Only
    // the prefix is compared.
    for (int i = 0; i < 2; ++i) {
        auto w = src->windows();
        ASSERT_FALSE(w);
        EXPECT_TRUE(w.error().starts_with("Wayland: ")) << w.error();
    }
}

TEST_F(capture_linux_wlr, WestonHasNoToplevelManager) {
    ASSERT_NO_FATAL_FAILURE(compositor_.start(true));
    // The connection itself succeeds here; what is missing is the global, and the error names that
    // instead of a connection failure.
    EXPECT_FALSE(probe_wlr_toplevel());
    auto src = connect_wlr_titles();
    ASSERT_FALSE(src);
    EXPECT_EQ(
        src.error(),
        "kompozitor nenabízí wlr-foreign-toplevel-management (GNOME ani KDE ho neimplementují)");
}

TEST_F(capture_linux_wlr, NoCompositor) {
    // libwayland prefers an inherited socket in this variable over any display name, which would
    // bypass the cases below.
    unsetenv("WAYLAND_SOCKET");
    // The directory holds no socket, so wayland-7 can't exist in it and the first case fails with
    // ENOENT.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    struct Case {
        // Null means the variable is unset and "" means set but empty. Both must give the same
        // message.
        const char* wayland_display;
        std::string error;
    };
    const Case cases[] = {
        {"wayland-7", "ke kompozitoru se nelze připojit: No such file or directory"},
        {nullptr, "ke kompozitoru se nelze připojit: WAYLAND_DISPLAY není nastaveno"},
        {"", "ke kompozitoru se nelze připojit: WAYLAND_DISPLAY není nastaveno"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wayland_display ? c.wayland_display : "(unset)");
        if (c.wayland_display)
            setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
        else
            unsetenv("WAYLAND_DISPLAY");
        // A fresh capture for each case, so that a line logged by an earlier case can't satisfy
        // the check.
        log::Capture logs;
        EXPECT_FALSE(probe_wlr_toplevel());
        EXPECT_TRUE(logs.contains("titles: k Waylandu se nelze připojit: "));
        auto src = connect_wlr_titles();
        ASSERT_FALSE(src);
        EXPECT_EQ(src.error(), c.error);
    }
    // A relative display name needs the runtime directory.
    setenv("WAYLAND_DISPLAY", "wayland-7", 1);
    unsetenv("XDG_RUNTIME_DIR");
    auto src = connect_wlr_titles();
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error(), "ke kompozitoru se nelze připojit: XDG_RUNTIME_DIR není nastaveno");
}

}  // namespace
}  // namespace kelvarin::capture
