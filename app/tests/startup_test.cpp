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
    for (auto [url, shown] : cases)
        EXPECT_EQ(redact_url(url), shown) << url;
}

TEST(AskWindow, BottomRightOfThePrimaryMonitor) {
    EXPECT_EQ(ask_window_spec(kelvarin::shell::Monitor{1920, 0, 1280, 720, 2}).position,
              (std::pair{1920 + 1280 - 384, 720 - 184}));
    EXPECT_EQ(ask_window_spec(std::nullopt).position, std::nullopt);
}

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "datadir.hpp"
#include "logging.hpp"
#include "test_app.hpp"

namespace {

struct ChildOutcome {
    int status = -1;    // 0 other instance, 2 ready, 1 error
    std::string error;  // the error text
};

// Runs the step before the toolkit in a child process (it installs the process's log files)
// with its own data home.
ChildOutcome prepare_in_child_with_text(const std::filesystem::path& data_home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        ::unsetenv("KELVARIN_LOG");
        Prepared prepared;
        auto outcome = prepare_startup(prepared, "cz.kelvarin.test", "Kelvarin Recorder");
        if (!outcome) (void)!::write(fds[1], outcome.error().data(), outcome.error().size());
        ::_exit(!outcome ? 1 : *outcome == PrepareOutcome::OtherInstance ? 0 : 2);
    }
    ::close(fds[1]);
    ChildOutcome out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.error.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int prepare_in_child(const std::filesystem::path& data_home) {
    return prepare_in_child_with_text(data_home).status;
}

// Everything under `root` as seen without following links: type, mode, owner, size, content
// of files, targets of links.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto& p = it->path();
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::string what =
            fmt::format("mode {:o} uid {} size {}", st.st_mode, st.st_uid, st.st_size);
        if (S_ISLNK(st.st_mode)) what += " -> " + std::filesystem::read_symlink(p).string();
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(p, std::ios::binary);
            what += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        out[std::filesystem::relative(p, root).string()] = what;
    }
    return out;
}

void plant_file(const std::filesystem::path& p, const std::string& content, mode_t mode,
                uid_t uid) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
}

}  // namespace

TEST(PrepareStartup, PrivateFoldersAndLogFilesThenTheInstanceLock) {
    const kelvarin::testing::TempDir root_dir;
    const auto& root = root_dir.path();
    const auto dir = root / "cz.kelvarin.test";
    ASSERT_EQ(prepare_in_child(root), 2);
    struct stat st {};
    for (const char* sub : {"", "logs", "segments", "recordings", "test"}) {
        ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    for (const char* file :
         {"logs/Kelvarin Recorder.log", "logs/kelvarin-recorder.log", "queue.sqlite3"}) {
        ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    // Another process holds the data directory: the second one stops before the store.
    auto held = take_instance_lock(dir);
    ASSERT_EQ(held.outcome, InstanceLock::Outcome::Acquired);
    EXPECT_EQ(prepare_in_child(root), 0);
}

// Another user's data directory, store or log file, or a link in its place, ends the start-up
// with a text naming the path and its owner; nothing there (nor at a link's target) changes.
TEST(PrepareStartup, ForeignOrLinkedFilesEndItAndStayUntouched) {
    constexpr uid_t kOther = 65534;
    const bool root_user = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool needs_root;  // chown to another user
        // Plants into the data directory (or in its place) and returns the refused path.
        std::function<std::filesystem::path(const std::filesystem::path& dir,
                                            const std::filesystem::path& outside)>
            plant;
        const char* kind;  // "patří jinému uživateli" or "je symbolický odkaz"
    };
    const Case cases[] = {
        {"another user's directory and store, open to all", true,
         [](const auto& dir, const auto&) {
             std::filesystem::create_directories(dir);
             ::chmod(dir.c_str(), 0777);
             plant_file(dir / "queue.sqlite3", "their store with server_url", 0666, kOther);
             EXPECT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
             return dir;
         },
         "patří jinému uživateli"},
        {"another user's store in our directory", true,
         [](const auto& dir, const auto&) {
             std::filesystem::create_directories(dir);
             plant_file(dir / "queue.sqlite3", "their store", 0666, kOther);
             return dir / "queue.sqlite3";
         },
         "patří jinému uživateli"},
        {"another user's log file", true,
         [](const auto& dir, const auto&) {
             std::filesystem::create_directories(dir / "logs");
             plant_file(dir / "logs" / "Kelvarin Recorder.log", "their log\n", 0666, kOther);
             return dir / "logs" / "Kelvarin Recorder.log";
         },
         "patří jinému uživateli"},
        {"another user's log folder", true,
         [](const auto& dir, const auto&) {
             std::filesystem::create_directories(dir / "logs");
             ::chmod((dir / "logs").c_str(), 0777);
             EXPECT_EQ(::chown((dir / "logs").c_str(), kOther, kOther), 0);
             return dir / "logs";
         },
         "patří jinému uživateli"},
        {"the data directory is a link", false,
         [](const auto& dir, const auto& outside) {
             std::filesystem::create_directories(outside / "elsewhere");
             std::filesystem::create_directories(dir.parent_path());
             std::filesystem::create_directory_symlink(outside / "elsewhere", dir);
             return dir;
         },
         "je symbolický odkaz"},
        {"the store is a link", false,
         [](const auto& dir, const auto& outside) {
             std::filesystem::create_directories(dir);
             plant_file(outside / "victim.sqlite3", "someone's file", 0644, ::geteuid());
             std::filesystem::create_symlink(outside / "victim.sqlite3", dir / "queue.sqlite3");
             return dir / "queue.sqlite3";
         },
         "je symbolický odkaz"},
        {"the store is a dangling link", false,
         [](const auto& dir, const auto& outside) {
             std::filesystem::create_directories(dir);
             std::filesystem::create_symlink(outside / "would-be-created", dir / "queue.sqlite3");
             return dir / "queue.sqlite3";
         },
         "je symbolický odkaz"},
        {"the store is a hard link to a file outside", false,
         [](const auto& dir, const auto& outside) {
             std::filesystem::create_directories(dir);
             plant_file(outside / "victim.sqlite3", "someone's file", 0644, ::geteuid());
             std::filesystem::create_hard_link(outside / "victim.sqlite3", dir / "queue.sqlite3");
             return dir / "queue.sqlite3";
         },
         "má 2 pevné odkazy"},
        {"a log file is a hard link to a file outside", false,
         [](const auto& dir, const auto& outside) {
             std::filesystem::create_directories(dir / "logs");
             plant_file(outside / "victim.txt", "keep me\n", 0644, ::geteuid());
             std::filesystem::create_hard_link(outside / "victim.txt",
                                               dir / "logs" / "kelvarin-recorder.log");
             return dir / "logs" / "kelvarin-recorder.log";
         },
         "má 2 pevné odkazy"},
        {"a log file is a link", false,
         [](const auto& dir, const auto& outside) {
             std::filesystem::create_directories(dir / "logs");
             plant_file(outside / "victim.txt", "keep me\n", 0644, ::geteuid());
             std::filesystem::create_symlink(outside / "victim.txt",
                                             dir / "logs" / "kelvarin-recorder.log");
             return dir / "logs" / "kelvarin-recorder.log";
         },
         "je symbolický odkaz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root_user) continue;
        const kelvarin::testing::TempDir root_dir;
        const auto& root = root_dir.path();
        const auto home = root / "home";
        const auto refused = c.plant(home / "cz.kelvarin.test", root / "outside");
        const auto before = tree_of(root);

        const auto outcome = prepare_in_child_with_text(home);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(outcome.error.starts_with(refused.string() + " " + c.kind + " ("))
            << outcome.error;
        struct stat st {};
        ASSERT_EQ(::lstat(refused.c_str(), &st), 0);
        EXPECT_NE(outcome.error.find(fmt::format("uid {}),", st.st_uid)), std::string::npos)
            << outcome.error;
        EXPECT_EQ(tree_of(root), before);
    }
    if (!root_user) GTEST_SKIP() << "the cases of another user's files need root";
}

// The files the program creates are never opened through a link, and only ours are.
TEST(PrivateFiles, NoLinkIsFollowedAndOnlyOurRegularFilesAreUsed) {
    const kelvarin::testing::TempDir root_dir;
    const auto& root = root_dir.path();
    plant_file(root / "target", "keep\n", 0644, ::geteuid());
    std::filesystem::create_symlink(root / "target", root / "link");
    std::filesystem::create_symlink(root / "missing", root / "dangling");

    auto linked = open_private_file(root / "link", O_WRONLY | O_APPEND, 0600);
    EXPECT_FALSE(linked.fd);
    ASSERT_TRUE(linked.refusal);
    EXPECT_TRUE(linked.refusal->starts_with((root / "link").string() + " je symbolický odkaz"))
        << *linked.refusal;
    EXPECT_TRUE(open_private_file(root / "dangling", O_WRONLY | O_APPEND, 0600).refusal);
    EXPECT_FALSE(std::filesystem::exists(root / "missing"));
    std::filesystem::create_directory(root / "dir");
    EXPECT_EQ(open_private_file(root / "dir", O_RDONLY, 0600).error, EISDIR);
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(open_private_file(root / "fifo", O_WRONLY | O_APPEND, 0600).fd);  // no hang either

    // The store's touch and mode repair leave a link and its target alone.
    EXPECT_EQ(prepare_data_dir(root, root / "link"),
              "Databázi " + (root / "link").string() + " nelze vytvořit: " +
                  std::error_code(EPERM, std::generic_category()).message() + ".");
    EXPECT_NE(real_fs().set_mode(root / "link", 0600), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 5);

    // A log file planted as a link is never opened, so its target gets no line and keeps its mode.
    RotatingFileSink sink(root / "link");
    EXPECT_FALSE(sink.is_open());
    EXPECT_TRUE(sink.refusal());
    ASSERT_EQ(::stat((root / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    if (::geteuid() == 0) {
        plant_file(root / "theirs", "x", 0666, 65534);
        auto theirs = open_private_file(root / "theirs", O_WRONLY | O_APPEND, 0600);
        EXPECT_FALSE(theirs.fd);
        ASSERT_TRUE(theirs.refusal);
        EXPECT_TRUE(
            theirs.refusal->starts_with((root / "theirs").string() + " patří jinému uživateli ("))
            << *theirs.refusal;
        EXPECT_NE(real_fs().set_mode(root / "theirs", 0600), 0);
        ASSERT_EQ(::stat((root / "theirs").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
}

// The instance lock: held by another instance, the start ends quietly as a second start; a
// lock that cannot be taken for any other reason ends it with a text naming the file, and
// nothing planted in its place (nor a link's target) changes.
TEST(PrepareStartup, ALockThatCannotBeTakenEndsTheStartNamingIt) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& lock, const std::filesystem::path& outside)>
            plant;
        int status;         // 0 another instance, 1 refused
        const char* start;  // how the refusal's text starts, {} the lock's path
    };
    const Case cases[] = {
        {"held by another instance",
         [](const auto& lock, const auto&) { std::ofstream(lock) << ""; }, 0, ""},
        {"a symbolic link to a file outside",
         [](const auto& lock, const auto& outside) {
             plant_file(outside / "victim", "keep me\n", 0644, ::geteuid());
             std::filesystem::create_symlink(outside / "victim", lock);
         },
         1, "{} je symbolický odkaz ("},
        {"a dangling symbolic link",
         [](const auto& lock, const auto& outside) {
             std::filesystem::create_symlink(outside / "would-be-created", lock);
         },
         1, "{} je symbolický odkaz ("},
        {"a hard link to a file outside",
         [](const auto& lock, const auto& outside) {
             plant_file(outside / "victim", "keep me\n", 0644, ::geteuid());
             std::filesystem::create_hard_link(outside / "victim", lock);
         },
         1, "{} má 2 pevné odkazy ("},
        {"a folder",
         [](const auto& lock, const auto&) {
             std::filesystem::create_directories(lock / "inside");
         },
         1, "Zámek {} nelze vzít ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kelvarin::testing::TempDir root_dir;
        const auto& root = root_dir.path();
        const auto dir = root / "home" / "cz.kelvarin.test";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(root / "outside");
        const auto lock = dir / kInstanceLockFile;
        c.plant(lock, root / "outside");
        std::optional<InstanceLock> held;
        if (c.status == 0) {
            held = take_instance_lock(dir);
            ASSERT_EQ(held->outcome, InstanceLock::Outcome::Acquired);
        }
        const auto outside_before = tree_of(root / "outside");
        struct stat before {};
        ASSERT_EQ(::lstat(lock.c_str(), &before), 0);

        const auto outcome = prepare_in_child_with_text(root / "home");
        EXPECT_EQ(outcome.status, c.status) << outcome.error;
        if (c.status == 1) {
            EXPECT_TRUE(
                outcome.error.starts_with(fmt::format(fmt::runtime(c.start), lock.string())))
                << outcome.error;
        }
        EXPECT_EQ(tree_of(root / "outside"), outside_before);
        struct stat after {};
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}
