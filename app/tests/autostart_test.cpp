/*
 * Covers starting at login at three levels: the quoting of the command line, the desktop entry
 * written to disk, and the app's autostart flag with its one-time default. The entry tests work in
 * temporary folders and look at the real file, its content and its mode. Throughout, the calls
 * return none on success and a text on failure, so comparing with nullopt means "it worked".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "autostart_default.hpp"
#include "kelvarin/core/log.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::testing::TestApp;

TEST(DesktopExec, ArgumentsQuotedForTheExecKey) {
    // Two layers of escaping add up. Quoting puts a backslash before $, `, \" and \\, then the
    // entry's string format doubles each backslash, so one backslash in a path becomes four in the
    // file. A percent sign is doubled without quotes, and an empty argument needs quotes to exist
    // at all.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/kelvarin-recorder", "/usr/bin/kelvarin-recorder"},
        {"--minimized", "--minimized"},
        {"/opt/Kelvarin Recorder/bin/app", "\"/opt/Kelvarin Recorder/bin/app\""},
        {"/home/a$b/app", "\"/home/a\\\\$b/app\""},
        {"/x/100%/app", "/x/100%%/app"},
        {"/x/it's", "\"/x/it's\""},
        {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
        {"/x/`cmd`", "\"/x/\\\\`cmd\\\\`\""},
        {"/x/tab\there", "\"/x/tab\\there\""},
        {"", "\"\""},
    };
    for (const auto& [arg, want] : cases)
        EXPECT_EQ(desktop_exec_quote(arg), want) << arg;
}

TEST(AutostartEntry, EnableWritesAPublicEntryDisableRemovesIt) {
    const kelvarin::testing::TempDir root_dir;
    const auto& root = root_dir.path();
    Autostart a(root / "cfg" / "autostart" / "kelvarin-recorder.desktop",
                "/opt/Kelvarin Recorder/app", {"--minimized"});
    // Neither the folder nor the entry exists yet: that reads as disabled, not as an error, and
    // enable then has to create both folder levels.
    EXPECT_EQ(a.is_enabled().value(), false);
    ASSERT_EQ(a.enable(), std::nullopt);
    EXPECT_EQ(a.is_enabled().value(), true);
    std::ifstream in(a.entry_file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "[Desktop Entry]\nType=Application\nName=Kelvarin Recorder\n"
              "Exec=\"/opt/Kelvarin Recorder/app\" "
              "--minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    struct stat st {};
    ASSERT_EQ(::stat(a.entry_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Enabling again replaces it whole; no temporary file is left behind.
    ASSERT_EQ(a.enable(), std::nullopt);
    // Counts the regular files beside the entry; a leftover temporary file would make it two.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(a.entry_file().parent_path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
    ASSERT_EQ(a.disable(), std::nullopt);
    EXPECT_EQ(a.is_enabled().value(), false);
    EXPECT_EQ(a.disable(), std::nullopt);  // already gone
}

// Under umask 000 the folders made for the entry still give nobody else write access, so no
// other user can add a login entry of their own; the entry itself stays 0644.
TEST(AutostartEntry, NoUmaskOpensItsFoldersToOthers) {
    const kelvarin::testing::TempDir root_dir;
    const auto& root = root_dir.path();
    Autostart a(root / "cfg" / "autostart" / "kelvarin-recorder.desktop", "/usr/bin/k", {});
    // The umask belongs to the whole process, so it is put back before the first ASSERT: a failed
    // ASSERT leaves the function at once and later tests would run with umask 0. The root folder
    // was made earlier and is not judged here.
    const mode_t old = ::umask(0);
    const auto enabled = a.enable();
    ::umask(old);
    ASSERT_EQ(enabled, std::nullopt);
    for (const auto& dir : {root / "cfg", root / "cfg" / "autostart"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        // 0022 is the write bit for group and others; whether they may read the folders is left
        // open.
        EXPECT_EQ(st.st_mode & 0022, 0u) << dir << " " << (st.st_mode & 0777);
    }
    struct stat st {};
    ASSERT_EQ(::stat(a.entry_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AutostartEntry, AFailedChangeIsReportedAndLeavesTheFlag) {
    TestApp t;
    // The autostart directory's place is taken by a file: nothing can be written there.
    std::filesystem::create_directories(t.autostart.entry_file().parent_path().parent_path());
    // The temporary stream closes at the end of this statement, so the blocking file is in place
    // before the call.
    std::ofstream(t.autostart.entry_file().parent_path()) << "x";
    auto err = apply_autostart(t.app, true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with("Spuštění po přihlášení se nepodařilo nastavit: ")) << *err;
    EXPECT_FALSE(t.state->autostart.load());
    EXPECT_FALSE(autostart_enabled(t.app));
}

namespace {

// Reports enabling as done but never writes: the read-back then says false.
class ForgetfulAutostart final : public Autostart {
  public:
    using Autostart::Autostart;
    // Claims success, so that the difference between what was asked for and what is on disk
    // becomes visible.
    std::optional<std::string> enable() override { return std::nullopt; }
};

}  // namespace

TEST(AutostartEntry, TheFlagHoldsWhatTheEntryReadsBack) {
    TestApp t;
    ForgetfulAutostart forgetful(t.root / "nowhere" / "x.desktop", "/bin/app", {});
    App app(t.shell, forgetful);
    app.manage(t.state);
    // Starts as true, the same value the call asks for. Ending as false therefore shows that the
    // flag was taken from the entry, not from the request and not left alone.
    t.state->autostart = true;
    EXPECT_EQ(apply_autostart(app, true), std::nullopt);
    EXPECT_FALSE(t.state->autostart.load());
}

TEST(AutostartDefault, OnceOnTheFirstStartOnly) {
    struct Case {
        const char* name;
        // The stored "autostart_defaulted" before the call; none means the default has not been
        // applied yet. Even "0" counts as applied, since its presence decides and not its value.
        std::optional<const char*> marker;
        bool entry_exists;
        bool broken_dir;
        bool entry_after;
        std::optional<std::string> marker_after;
        const char* log;
    };
    const Case cases[] = {
        {"first start", std::nullopt, false, false, true, "1",
         "spuštění po přihlášení zapnuto (výchozí nastavení)"},
        {"any marker counts", "0", false, false, false, "0", nullptr},
        {"the entry exists already", std::nullopt, true, false, true, "1", nullptr},
        {"a failure leaves no marker", std::nullopt, false, true, false, std::nullopt,
         "spuštění po přihlášení nelze zapnout: Spuštění po přihlášení se nepodařilo nastavit: "},
    };
    for (const auto& c : cases) {
        TestApp t;
        if (c.marker) (void)set_setting(t.state->db, "autostart_defaulted", *c.marker);
        if (c.entry_exists) {
            ASSERT_EQ(t.autostart.enable(), std::nullopt);
            // Set by hand to agree with the entry, because enabling it directly does not go
            // through the app's flag.
            t.state->autostart = true;
        }
        if (c.broken_dir) {
            std::filesystem::create_directories(
                t.autostart.entry_file().parent_path().parent_path());
            std::ofstream(t.autostart.entry_file().parent_path()) << "x";
        }
        // Capturing starts after the setup, so only lines logged by the call under test count.
        log::Capture logs;
        default_autostart_once(t.app);
        EXPECT_EQ(std::filesystem::is_regular_file(t.autostart.entry_file()), c.entry_after)
            << c.name;
        // After a failure the marker must still be absent, which leaves the default to be tried
        // again.
        EXPECT_EQ(get_setting(t.state->db, "autostart_defaulted").value(), c.marker_after)
            << c.name;
        EXPECT_EQ(t.state->autostart.load(), c.entry_after) << c.name;
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << c.name;
        } else {
            // Cases without an expected text must log nothing at all.
            EXPECT_TRUE(logs.lines().empty()) << c.name;
        }
    }
}
