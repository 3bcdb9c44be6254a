// The store's files on disk: a journal, a database or a link planted next to the store or
// swapped in while it opens is never read or written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kelvarin/core/store.hpp"
#include "kelvarin/testing/support.hpp"
#include "store_file.hpp"
#include "store_sql.hpp"
#include "store_vfs.hpp"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a planted target looks like from outside: its bytes, mode, owner and times.
std::string snapshot(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("mode {:o} uid {} links {} mtime {} {}", st.st_mode, st.st_uid, st.st_nlink,
                       st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL,
                       S_ISREG(st.st_mode) ? read_all(p) : std::string());
}

// A store holding a device token, closed again.
void make_store(const fs::path& path, std::string_view who) {
    auto db = QueueDb::open(path);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(set_setting(*db, "device_token", "tajny-token"));
    ASSERT_TRUE(set_setting(*db, "who", who));
}

std::optional<std::string> who(const QueueDb& db) {
    auto v = get_setting(db, "who");
    return v ? *v : std::nullopt;
}

TEST(StoreFile, APlantedJournalEndsTheOpenNamingTheFileAndLeavesItsTargetAlone) {
    struct Case {
        const char* name;
        // Plants at `journal`; returns the planted thing's target (or the plant itself).
        std::function<fs::path(const fs::path& journal, const fs::path& outside)> plant;
        const char* cause;  // what the text says after "<journal> "
        bool needs_root;
    };
    const Case cases[] = {
        {"a hard link to a file outside",
         [](const auto& journal, const auto& outside) {
             std::ofstream(outside / "victim") << "keep me";
             fs::create_hard_link(outside / "victim", journal);
             return outside / "victim";
         },
         "má 2 pevné odkazy", false},
        {"a symbolic link to a file outside",
         [](const auto& journal, const auto& outside) {
             std::ofstream(outside / "victim") << "keep me";
             fs::create_symlink(outside / "victim", journal);
             return outside / "victim";
         },
         "je symbolický odkaz", false},
        {"a folder",
         [](const auto& journal, const auto&) {
             fs::create_directory(journal);
             std::ofstream(journal / "inside") << "keep me";
             return journal / "inside";
         },
         "je adresář", false},
        {"another user's file",
         [](const auto& journal, const auto&) {
             std::ofstream(journal) << "keep me";
             EXPECT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
             return journal;
         },
         "patří jinému uživateli", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir dir;
        const auto path = dir.path() / "data" / std::string(kDbFileName);
        make_store(path, "ours");
        const auto journal = fs::path(path.string() + "-journal");
        fs::create_directories(dir.path() / "outside");
        const auto target = c.plant(journal, dir.path() / "outside");
        const auto before = snapshot(target);

        auto db = QueueDb::open(path);
        ASSERT_FALSE(db);
        EXPECT_TRUE(db.error().display().starts_with(journal.string() + " " + c.cause))
            << db.error().display();
        EXPECT_EQ(snapshot(target), before);
        EXPECT_EQ(read_all(target).find("tajny-token"), std::string::npos);
    }
}

// A dangling link as the journal: nothing to roll back, so the store opens, but no write
// creates the link's target.
TEST(StoreFile, ADanglingJournalLinkIsNeverCreated) {
    TempDir dir;
    const auto path = dir.path() / std::string(kDbFileName);
    make_store(path, "ours");
    fs::create_symlink(dir.path() / "would-be-created", path.string() + "-journal");
    auto db = QueueDb::open(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_FALSE(set_setting(*db, "who", "changed"));
    EXPECT_FALSE(fs::exists(dir.path() / "would-be-created"));
    EXPECT_EQ(who(*db), "ours");
}

TEST(StoreFile, TheCheckingVfsIsInPlaceOrTheStoreStaysClosed) {
    TempDir dir;
    auto db = QueueDb::open(dir.path() / std::string(kDbFileName));
    ASSERT_TRUE(db) << db.error().display();
    auto lock = store_sql::lock(*db);
    sqlite3_vfs* vfs = nullptr;
    ASSERT_EQ(sqlite3_file_control(lock.raw(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
    ASSERT_NE(vfs, nullptr);
    EXPECT_STREQ(vfs->zName, *store_vfs::checked_vfs());
    char* names = nullptr;
    ASSERT_EQ(sqlite3_file_control(lock.raw(), "main", SQLITE_FCNTL_VFSNAME, &names), SQLITE_OK);
    EXPECT_STREQ(names, "kelvarin-store");
    sqlite3_free(names);

    // Without a layer to carry it there is no check, and then no store.
    sqlite3_vfs old{};
    old.iVersion = 1;
    old.zName = "old";
    const sqlite3_vfs* const bases[] = {nullptr, &old};
    for (const sqlite3_vfs* base : bases) {
        auto ok = store_vfs::check_base(base);
        ASSERT_FALSE(ok);
        EXPECT_TRUE(ok.error().display().starts_with("Kontrolu souborů úložiště nelze zapnout ("))
            << ok.error().display();
    }
}

// The checking VFS judges every descriptor itself: with the name check done (and passed)
// before the swap, or skipped, what is at the name by then is still refused.
TEST(StoreFile, TheVfsRefusesWhatIsSwappedInAfterTheNameCheck) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& path, const fs::path& other)> swap;
    };
    const Case cases[] = {
        {"a symbolic link to another store",
         [](const auto& path, const auto& other) {
             fs::remove(path);
             fs::create_symlink(other, path);
         }},
        {"another store renamed over it",
         [](const auto& path, const auto& other) { fs::rename(other, path); }},
        {"a second link to it",
         [](const auto& path, const auto& other) {
             fs::create_hard_link(path, other.string() + "2");
         }},
        {"its folder replaced by a link to another folder",
         [](const auto& path, const auto& other) {
             fs::rename(path.parent_path(), path.parent_path().string() + ".old");
             fs::create_directory_symlink(other.parent_path(), path.parent_path());
         }},
    };
    const char* vfs = *store_vfs::checked_vfs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "data" / std::string(kDbFileName);
        const auto other = dir.path() / "elsewhere" / std::string(kDbFileName);
        make_store(path, "ours");
        make_store(other, "theirs");
        auto checked = store_file::prepare(path);
        ASSERT_TRUE(checked) << checked.error().display();
        c.swap(path, other);
        // Without SQLITE_OPEN_NOFOLLOW: only the VFS stands in the way.
        sqlite3* conn = nullptr;
        const auto uri = store_vfs::uri(checked->path, checked->expected);
        const int rc =
            sqlite3_open_v2(uri.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, vfs);
        std::string seen;
        if (rc == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(conn, "SELECT value FROM settings WHERE key='who'", -1, &st,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                seen = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            EXPECT_EQ(sqlite3_errcode(conn), SQLITE_CANTOPEN) << sqlite3_errmsg(conn);
            sqlite3_finalize(st);
        }
        sqlite3_close_v2(conn);
        EXPECT_EQ(seen, "");
    }

    // A name that comes without what it must be is never opened through the VFS at all.
    TempDir dir;
    make_store(dir.path() / "plain.sqlite3", "ours");
    sqlite3* conn = nullptr;
    const int rc =
        sqlite3_open_v2((dir.path() / "plain.sqlite3").c_str(), &conn, SQLITE_OPEN_READWRITE, vfs);
    EXPECT_EQ(rc, SQLITE_CANTOPEN);
    sqlite3_close_v2(conn);
}

// A journal the store left itself (a crash in the middle of a transaction that had already
// changed the file) is the store's own: the next open rolls it back as SQLite always does.
TEST(StoreFile, AJournalLeftByACrashIsRolledBack) {
    TempDir dir;
    const auto path = dir.path() / std::string(kDbFileName);
    make_store(path, "ours");
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto db = QueueDb::open(path);
        if (!db) ::_exit(2);
        auto lock = store_sql::lock(*db);
        sqlite3* c = lock.raw();
        // A one-page cache spills the transaction into the file before its end.
        const char* sql =
            "PRAGMA cache_size=1; BEGIN; UPDATE settings SET value='half' WHERE key='who';"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO settings(key, value) SELECT 'k' || i, printf('%0500d', i) FROM n;";
        ::_exit(sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto journal = fs::path(path.string() + "-journal");
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_GT(fs::file_size(journal), 0u);

    auto db = QueueDb::open(path);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(who(*db), "ours");
    EXPECT_EQ(get_setting(*db, "k5").value(), std::nullopt);
    EXPECT_FALSE(fs::exists(journal));
}

// The checked files' locks meet those of every other SQLite user of the store: the unix
// layer's in another process and in this one (the command-line tool, a test's own peer).
TEST(StoreFile, ItsLocksMeetTheUnixLayersInThisAndOtherProcesses) {
    TempDir dir;
    const auto path = dir.path() / std::string(kDbFileName);
    make_store(path, "ours");
    auto checked = store_file::prepare(path);
    ASSERT_TRUE(checked) << checked.error().display();
    const std::string uri = store_vfs::uri(checked->path, checked->expected);
    const char* vfs = *store_vfs::checked_vfs();
    // Each side's connection: through the checking VFS or the plain unix one.
    auto connect = [&](bool checked_side) {
        sqlite3* c = nullptr;
        const int rc =
            checked_side
                ? sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, vfs)
                : sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr);
        EXPECT_EQ(rc, SQLITE_OK);
        return c;
    };
    auto run = [](sqlite3* c, const char* sql) {
        sqlite3_exec(c, sql, nullptr, nullptr, nullptr);
        return sqlite3_errcode(c) & 0xff;
    };
    struct Case {
        const char* holds;  // run by the holder, left open
        const char* tries;  // run by the other side meanwhile, without waiting
        int while_held;
    };
    const Case cases[] = {
        {"BEGIN IMMEDIATE", "BEGIN IMMEDIATE", SQLITE_BUSY},
        {"BEGIN IMMEDIATE", "SELECT count(*) FROM settings", SQLITE_OK},
        {"BEGIN EXCLUSIVE", "SELECT count(*) FROM settings", SQLITE_BUSY},
        {"BEGIN; SELECT count(*) FROM settings", "UPDATE settings SET value='x' WHERE key='who'",
         SQLITE_BUSY},
    };
    for (const auto& c : cases) {
        for (const bool holder_checked : {true, false}) {
            for (const bool other_process : {false, true}) {
                SCOPED_TRACE(fmt::format("{} / {}, holder {}, {}", c.holds, c.tries,
                                         holder_checked ? "checked" : "unix",
                                         other_process ? "other process" : "this process"));
                sqlite3* holder = connect(holder_checked);
                ASSERT_EQ(run(holder, c.holds), SQLITE_OK) << sqlite3_errmsg(holder);
                int seen = -1;
                if (other_process) {
                    const pid_t pid = ::fork();
                    if (pid == 0) {
                        sqlite3* other = connect(!holder_checked);
                        const int rc = run(other, c.tries);
                        sqlite3_close_v2(other);
                        ::_exit(rc);
                    }
                    int status = 0;
                    ::waitpid(pid, &status, 0);
                    seen = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                } else {
                    sqlite3* other = connect(!holder_checked);
                    seen = run(other, c.tries);
                    run(other, "ROLLBACK");
                    sqlite3_close_v2(other);
                }
                EXPECT_EQ(seen, c.while_held);
                run(holder, "ROLLBACK");
                sqlite3_close_v2(holder);
            }
        }
    }
}

// The attack as made: the store's name swapped for a link to another store again and again
// while the program opens it. Every open reads our store or is refused.
TEST(StoreFile, AStoreSwappedForALinkWhileItOpensIsNeverTheOtherOne) {
    TempDir dir;
    const auto path = dir.path() / "data" / std::string(kDbFileName);
    const auto other = dir.path() / "elsewhere" / std::string(kDbFileName);
    make_store(path, "ours");
    make_store(other, "theirs");
    const auto spare = dir.path() / "data" / "swap";
    fs::create_symlink(other, spare);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            // One atomic exchange each: the name is our file or the link, never missing.
            if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0)
                swaps.fetch_add(1);
        }
    });
    int ours = 0, refused = 0, theirs = 0;
    constexpr int kOpens = 300;
    for (int i = 0; i < kOpens; ++i) {
        auto db = QueueDb::open(path);
        if (!db) {
            ++refused;
            continue;
        }
        const auto seen = who(*db);
        if (seen == "theirs") {
            ++theirs;
        } else if (seen == "ours") {
            ++ours;
        } else {
            ++refused;  // opened, then its first read refused
        }
    }
    stop.store(true);
    swapper.join();
    std::printf("%d opens beside %d swaps: %d on our store, %d refused, %d on the other\n", kOpens,
                swaps.load(), ours, refused, theirs);
    EXPECT_EQ(theirs, 0);
}

}  // namespace
}  // namespace kelvarin
