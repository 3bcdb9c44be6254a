#include <gtest/gtest.h>

#include "setup.hpp"
#include "windows.hpp"

using namespace kelvarin::app;

TEST(RedactUrl, UserInfoIsHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://kelvarin.cz", "https://kelvarin.cz"},
        {"https://jana:tajne@kelvarin.cz/api", "https://***@kelvarin.cz/api"},
        {"http://token@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
        {"https://a@b@host/x?y=@z", "https://***@host/x?y=@z"},
        {"https://host/path@thing", "https://host/path@thing"},
        {"", ""},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

TEST(AskWindow, BottomRightOfThePrimaryMonitor) {
    EXPECT_EQ(ask_window_spec(kelvarin::shell::Monitor{1920, 0, 1280, 720, 2}).position,
              (std::pair{1920 + 1280 - 384, 720 - 184}));
    EXPECT_EQ(ask_window_spec(std::nullopt).position, std::nullopt);
}

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "datadir.hpp"
#include "test_app.hpp"

namespace {

// Runs the step before the toolkit in a child process (it installs the process's log files)
// with its own data home; returns the child's exit status: 0 other instance, 2 ready, 1 error.
int prepare_in_child(const std::filesystem::path& data_home) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        ::unsetenv("KELVARIN_LOG");
        Prepared prepared;
        auto outcome = prepare_startup(prepared, "cz.kelvarin.test", "Kelvarin Recorder");
        ::_exit(!outcome ? 1 : *outcome == PrepareOutcome::OtherInstance ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(PrepareStartup, PrivateFoldersAndLogFilesThenTheInstanceLock) {
    const auto root = kelvarin::testing::make_temp_dir();
    const auto dir = root / "cz.kelvarin.test";
    ASSERT_EQ(prepare_in_child(root), 2);
    struct stat st {};
    for (const char* sub : {"", "logs", "segments", "recordings", "test"}) {
        ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    for (const char* file : {"logs/Kelvarin Recorder.log", "logs/kelvarin-recorder.log", "queue.sqlite3"}) {
        ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    // Another process holds the data directory: the second one stops before the store.
    auto held = take_instance_lock(dir);
    ASSERT_EQ(held.outcome, InstanceLock::Outcome::Acquired);
    EXPECT_EQ(prepare_in_child(root), 0);
    std::filesystem::remove_all(root);
}
