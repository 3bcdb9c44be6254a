/*
 * Checks how the data directory is located, created, kept private and locked to one running
 * instance. A table of cases drives prepare_data_dir against an in-memory FakeFs whose failures
 * are set up beforehand, and a second test repeats the repair on real files. The location test
 * changes environment variables of the whole process, so it saves HOME and XDG_DATA_HOME before
 * the first change. The lock test takes the lock several times within one process and depends on
 * the descriptors of the first result staying open until they are reset.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "datadir.hpp"
#include "paths.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;

namespace {

// A file tree in memory: paths with their modes, and the failures to inject.
class FakeFs final : public FsOps {
  public:
    // Holds the file type and the permission bits together, as st_mode does. A path without an
    // entry does not exist.
    std::map<std::filesystem::path, mode_t> modes;
    // Errno values to return, 0 for success. They apply to every path, unlike fail_stat, which
    // picks out single ones.
    int fail_mkdir = 0, fail_touch = 0, fail_chmod = 0;
    std::map<std::filesystem::path, int> fail_stat;  // errno for a path's stat
    int stat_calls_for_db = 0;
    // A verb and the last path component in call order, such as "chmod queue.sqlite3", so a test
    // can prove that a call was not made.
    std::vector<std::string> calls;

    std::expected<mode_t, int> mode(const std::filesystem::path& p) override {
        calls.push_back("stat " + p.filename().string());
        // The injected error comes before the lookup, so a path can be present in modes and still
        // refuse to be read.
        if (auto it = fail_stat.find(p); it != fail_stat.end()) return std::unexpected(it->second);
        auto it = modes.find(p);
        if (it == modes.end()) return std::unexpected(ENOENT);
        return it->second;
    }
    int make_dirs(const std::filesystem::path& p, mode_t m) override {
        calls.push_back("mkdir " + p.filename().string());
        if (fail_mkdir) return fail_mkdir;
        // emplace leaves an existing entry alone, so making a directory that is already there does
        // not change its mode.
        modes.emplace(p, S_IFDIR | m);
        return 0;
    }
    int touch(const std::filesystem::path& p, mode_t m) override {
        calls.push_back("touch " + p.filename().string());
        if (fail_touch) return fail_touch;
        modes.emplace(p, S_IFREG | m);
        return 0;
    }
    int set_mode(const std::filesystem::path& p, mode_t m) override {
        calls.push_back("chmod " + p.filename().string());
        if (fail_chmod) return fail_chmod;
        // Replaces the permission bits only: S_IFREG | 0644 set to 0600 becomes S_IFREG | 0600 and
        // stays a regular file.
        modes[p] = (modes[p] & ~07777) | m;
        return 0;
    }
};

const std::filesystem::path kDir = "/home/u/.local/share/app";
const std::filesystem::path kDb = kDir / "queue.sqlite3";

}  // namespace

TEST(DataDir, OneProblemAtMostTheFirstOneFound) {
    struct Case {
        const char* name;
        std::function<void(FakeFs&)> setup;
        std::optional<std::string> problem;
    };
    // Built from the errno at run time, so the expected texts follow the C library's own wording.
    const std::string eacces = std::error_code(EACCES, std::generic_category()).message();
    const Case cases[] = {
        {"fresh: created private", [](FakeFs&) {}, std::nullopt},
        {"repaired silently",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0755;
             fs.modes[kDb] = S_IFREG | 0644;
         },
         std::nullopt},
        {"a read-only store file is fine",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0700;
             // 0400 has no bit outside 0600, so it passes even with chmod failing. The last case
             // of the table is the counterpart: 0700 adds the owner's execute bit and is reported.
             fs.modes[kDb] = S_IFREG | 0400;
             fs.fail_chmod = EPERM;
         },
         std::nullopt},
        {"directory not creatable", [](FakeFs& fs) { fs.fail_mkdir = EACCES; },
         "Adresář " + kDir.string() + " nelze vytvořit: " + eacces +
             ". Nahrávky ani token nelze uložit."},
        {"database not creatable",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0700;
             fs.fail_touch = EACCES;
         },
         "Databázi " + kDb.string() + " nelze vytvořit: " + eacces + "."},
        {"directory mode not readable",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0700;
             fs.fail_stat[kDir] = EACCES;
             // The expected text carries the EEXIST message, not EACCES: after the unreadable mode
             // the directory is still to be created, and the error of that step is the one shown.
             fs.fail_mkdir = EEXIST;
         },
         "Adresář " + kDir.string() +
             " nelze vytvořit: " + std::error_code(EEXIST, std::generic_category()).message() +
             ". Nahrávky ani token nelze uložit."},
        {"directory whose mode cannot be changed",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0755;
             // The file is too open as well, yet the expected text names the directory alone,
             // since the first problem ends the check.
             fs.modes[kDb] = S_IFREG | 0666;
             fs.fail_chmod = EPERM;
         },
         kDir.string() + " je čitelný i pro ostatní uživatele (práva 755). Device token v něm není "
                         "v bezpečí — oprav práva ručně."},
        {"store file whose mode cannot be changed",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0700;
             fs.modes[kDb] = S_IFREG | 0640;
             fs.fail_chmod = EPERM;
         },
         kDb.string() + " je čitelný i pro ostatní uživatele (práva 640). Device token v něm není "
                        "v bezpečí — oprav práva ručně."},
        {"store file mode not readable",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0700;
             fs.modes[kDb] = S_IFREG | 0600;
             fs.fail_stat[kDb] = EIO;
         },
         "Práva k " + kDb.string() +
             " nelze přečíst: " + std::error_code(EIO, std::generic_category()).message()},
        {"an owner-executable store file",
         [](FakeFs& fs) {
             fs.modes[kDir] = S_IFDIR | 0700;
             fs.modes[kDb] = S_IFREG | 0700;
             fs.fail_chmod = EPERM;
         },
         kDb.string() + " je čitelný i pro ostatní uživatele (práva 700). Device token v něm není "
                        "v bezpečí — oprav práva ručně."},
    };
    for (const auto& c : cases) {
        // A new tree for each case, so modes and injected failures do not leak into the next one.
        FakeFs fs;
        c.setup(fs);
        EXPECT_EQ(prepare_data_dir(kDir, kDb, fs), c.problem) << c.name;
    }
    // A directory left open: the store file is not looked at.
    FakeFs fs;
    fs.modes[kDir] = S_IFDIR | 0750;
    fs.modes[kDb] = S_IFREG | 0644;
    fs.fail_chmod = EPERM;
    ASSERT_TRUE(prepare_data_dir(kDir, kDb, fs));
    EXPECT_EQ(fs.modes[kDb] & 0777, 0644u);
    // The unchanged 0644 alone would prove little, because the injected EPERM keeps the mode as it
    // was even if chmod is tried. The call list shows that it was not.
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "chmod queue.sqlite3"), 0);
}

TEST(DataDir, OnDiskModesAreRepairedAndTheStoreIsNeverTruncated) {
    const kelvarin::testing::TempDir root_dir;
    const auto& root = root_dir.path();
    const auto dir = root / "a" / "b";
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    // The temporary stream is closed at the end of the statement, so the four bytes are in the
    // file before its mode and size are examined.
    std::ofstream(dir / "queue.sqlite3") << "data";
    ::chmod((dir / "queue.sqlite3").c_str(), 0644);
    EXPECT_EQ(prepare_data_dir(dir, dir / "queue.sqlite3"), std::nullopt);
    struct stat st {};
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat((dir / "queue.sqlite3").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Still the four bytes of "data": making sure that the store exists must not empty it.
    EXPECT_EQ(st.st_size, 4);

    // Fresh: every folder private from the start.
    const auto fresh = root / "new" / "app";
    create_data_dirs(fresh);
    // The empty name yields the data directory itself, so the root is checked together with its
    // subfolders.
    for (const char* sub : {"", "logs", "segments", "recordings", "test"}) {
        ASSERT_EQ(::stat((fresh / sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
}

TEST(DataDir, LocationFromTheEnvironment) {
    const char* home = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // setenv calls below.
    const std::string saved_home = home ? home : "";
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Optional, to tell an unset variable from an empty one when it is restored at the end.
    const std::optional<std::string> saved_xdg =
        xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::setenv("HOME", "/home/jana", 1);
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    EXPECT_EQ(resolve_data_dir("cz.kelvarin.recorder").value(), "/xdg/data/cz.kelvarin.recorder");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative XDG_DATA_HOME is ignored and the path under HOME is used; an empty one, tried
    // next, gives the same result.
    EXPECT_EQ(resolve_data_dir("cz.kelvarin.recorder").value(),
              "/home/jana/.local/share/cz.kelvarin.recorder");
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(resolve_data_dir("x").value(), "/home/jana/.local/share/x");
    ::setenv("XDG_CONFIG_HOME", "cfg", 1);
    // The configuration folder follows the same rule: the relative "cfg" is passed over for
    // .config under HOME.
    EXPECT_EQ(config_home(), "/home/jana/.config");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", saved_home.c_str(), 1);
    if (saved_xdg) {
        ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

TEST(InstanceLock, OneHolderPerDataDirectory) {
    const kelvarin::testing::TempDir dir_dir;
    const auto& dir = dir_dir.path();
    auto first = take_instance_lock(dir);
    ASSERT_EQ(first.outcome, InstanceLock::Outcome::Acquired);
    // Without close-on-exec, a child program started by the app would inherit the descriptor and
    // could keep the lock held after the app has exited.
    EXPECT_NE(::fcntl(first.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(first.dir_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    // The refusal has to work inside a single process too, which classic fcntl record locks would
    // not give, as they never conflict with their own process.
    auto second = take_instance_lock(dir);
    EXPECT_EQ(second.outcome, InstanceLock::Outcome::HeldElsewhere);
    // A lock file deleted under the holder: the folder's lock still keeps a second one off.
    ASSERT_TRUE(std::filesystem::remove(dir / kInstanceLockFile));
    EXPECT_EQ(take_instance_lock(dir).outcome, InstanceLock::Outcome::HeldElsewhere);
    // Both descriptors have to go: each one alone is enough to keep the next holder out.
    first.fd.reset();
    first.dir_fd.reset();
    EXPECT_EQ(take_instance_lock(dir).outcome, InstanceLock::Outcome::Acquired);
    // A missing directory is Failed and not HeldElsewhere, so a caller can tell an error from a
    // second running instance.
    EXPECT_EQ(take_instance_lock(dir / "missing").outcome, InstanceLock::Outcome::Failed);
}
