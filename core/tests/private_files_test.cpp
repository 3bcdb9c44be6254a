// The folders and files under the data directory are the program's own: planted links, hard
// links and other users' folders or files are refused before anything is read from or written
// into them, and nothing the program creates is opened wider by the umask.
#include "kelvarin/core/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/recorder.hpp"
#include "kelvarin/core/store.hpp"
#include "kelvarin/core/wav.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin {
namespace {

using testing::TempDir;
constexpr uid_t kOther = 65534;

bool is_root() {
    return ::geteuid() == 0;
}

// Rows of a table that need root are left out without it; the test then ends as skipped and
// names them, so the test command lists what was not run and why.
class RootRows {
  public:
    bool leave_out(bool needs_root, const char* name) {
        if (!needs_root || is_root()) return false;
        left_out_ += left_out_.empty() ? name : std::string(", ") + name;
        return true;
    }
    ~RootRows() {
        if (!left_out_.empty() && !::testing::Test::HasFailure())
            [this] { GTEST_SKIP() << "not root: rows left out: " << left_out_; }();
    }

  private:
    std::string left_out_;
};

std::string content_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Restores the umask a case changed.
struct UmaskScope {
    explicit UmaskScope(mode_t m) : old(::umask(m)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

// A folder the recording needs, planted by someone else: how it is planted and what the
// refusal says. `outside` is where a link points (another user's folder).
struct Plant {
    const char* name;
    bool needs_root;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)>
        plant;
    const char* text;  // a part of the refusal; empty: accepted (and repaired)
};

const Plant kPlants[] = {
    {"a link to another user's folder", false,
     [](const auto& at, const auto& outside) {
         std::filesystem::create_directories(outside);
         if (is_root()) {
             ASSERT_EQ(::chown(outside.c_str(), kOther, kOther), 0);
         }
         std::filesystem::create_directory_symlink(outside, at);
     },
     " je symbolický odkaz (vlastník "},
    {"another user's folder", true,
     [](const auto& at, const auto&) {
         std::filesystem::create_directories(at);
         ::chmod(at.c_str(), 0777);
         ASSERT_EQ(::chown(at.c_str(), kOther, kOther), 0);
     },
     " patří jinému uživateli (nobody, uid 65534)"},
    {"a file in its place", false,
     [](const auto& at, const auto&) { write_file(at, "not a folder"); }, "io: "},
    {"our folder open to all", false,
     [](const auto& at, const auto&) {
         std::filesystem::create_directories(at);
         ::chmod(at.c_str(), 0777);
     },
     ""},
};

TEST(PrivateFolders, APlantedSegmentsFolderStopsTheStartBeforeAnythingIsWritten) {
    RootRows rows;
    for (const auto& p : kPlants) {
        SCOPED_TRACE(p.name);
        if (rows.leave_out(p.needs_root, p.name)) continue;
        TempDir dir;
        auto db = QueueDb::open(dir / "queue.sqlite3").value();
        const auto segments = dir / "segments";
        const auto outside = dir / "outside";
        p.plant(segments, outside);
        Recorder rec(dir.path(), db, std::make_unique<WavTestRecorder>(), EventSink());
        auto id = rec.start("x");
        if (!*p.text) {
            ASSERT_TRUE(id) << id.error().display();
            EXPECT_EQ(mode_of(segments), 0700u);
            ASSERT_TRUE(rec.stop());
            continue;
        }
        ASSERT_FALSE(id);
        EXPECT_NE(id.error().display().find(p.text), std::string::npos) << id.error().display();
        EXPECT_EQ(rec.status().state, RecorderPhase::Idle);
        EXPECT_TRUE(!std::filesystem::is_directory(outside) || std::filesystem::is_empty(outside));
    }
}

TEST(PrivateFolders, APlantedRecordingsFolderFailsTheStopAndGetsNoFile) {
    RootRows rows;
    for (const auto& p : kPlants) {
        SCOPED_TRACE(p.name);
        if (rows.leave_out(p.needs_root, p.name)) continue;
        TempDir dir;
        auto db = QueueDb::open(dir / "queue.sqlite3").value();
        const auto outside = dir / "outside";
        Recorder rec(dir.path(), db, std::make_unique<WavTestRecorder>(), EventSink());
        auto id = rec.start("x");
        ASSERT_TRUE(id) << id.error().display();
        std::filesystem::remove_all(dir / "recordings");
        p.plant(dir / "recordings", outside);
        auto row = rec.stop();
        if (!*p.text) {
            ASSERT_TRUE(row) << row.error().display();
            EXPECT_EQ(mode_of(dir / "recordings"), 0700u);
            continue;
        }
        ASSERT_FALSE(row);
        const auto stored = get_recording(db, *id).value().value();
        EXPECT_EQ(stored.state, RowState::Failed);
        EXPECT_NE(stored.last_error.value_or("").find(p.text), std::string::npos)
            << stored.last_error.value_or("");
        // The segments stay for a retry once the folder is mended.
        EXPECT_FALSE(list_segments(segment_dir(dir.path(), *id), "wav").empty());
        EXPECT_TRUE(!std::filesystem::is_directory(outside) || std::filesystem::is_empty(outside));
    }
}

// A recording's own segment folder swapped for a link while it is paused: neither resumed into
// nor read at the stop, nor removed (its target stays as it was).
TEST(PrivateFolders, ASegmentFolderSwappedForALinkIsNeitherWrittenNorRead) {
    TempDir dir;
    auto db = QueueDb::open(dir / "queue.sqlite3").value();
    Recorder rec(dir.path(), db, std::make_unique<WavTestRecorder>(), EventSink());
    auto id = rec.start("x").value();
    ASSERT_TRUE(rec.pause());
    const auto seg_dir = segment_dir(dir.path(), id);
    const auto outside = dir / "outside";
    std::filesystem::rename(seg_dir, outside);
    std::filesystem::create_directory_symlink(outside, seg_dir);
    const auto before = list_segments(outside, "wav");
    ASSERT_EQ(before.size(), 1u);

    auto resumed = rec.resume();
    ASSERT_FALSE(resumed);
    EXPECT_NE(resumed.error().display().find(" je symbolický odkaz"), std::string::npos);
    EXPECT_FALSE(rec.stop());
    EXPECT_EQ(get_recording(db, id).value().value().state, RowState::Failed);
    EXPECT_EQ(list_segments(outside, "wav"), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "recordings" / (id + ".wav")));
    // The next start's recovery leaves it alone too.
    ASSERT_TRUE(recover_orphans(db, dir.path(), WavJoiner()));
    EXPECT_TRUE(std::filesystem::is_symlink(seg_dir));
    EXPECT_EQ(list_segments(outside, "wav"), before);
}

// A file the program writes is always a new one: what had its name (a hard link to a file
// outside, a symbolic link) is never truncated or written. A file it reads back is a regular
// file of ours with one link.
TEST(PrivateFiles, WrittenFilesAreNewAndReadFilesAreOurOwn) {
    TempDir dir;
    const auto victim = dir / "victim";
    write_file(victim, "keep me");

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& at)> plant;
    };
    const Case written[] = {
        {"a hard link to a file outside",
         [&](const auto& at) { std::filesystem::create_hard_link(victim, at); }},
        {"a symbolic link to a file outside",
         [&](const auto& at) { std::filesystem::create_symlink(victim, at); }},
        {"an old file of ours", [](const auto& at) { write_file(at, "old"); }},
    };
    for (const auto& c : written) {
        SCOPED_TRACE(c.name);
        const auto at = dir / "seg-000.ogg";
        std::filesystem::remove(at);
        c.plant(at);
        auto fd = create_private_file(at);
        ASSERT_TRUE(fd) << fd.error().display();
        ASSERT_EQ(::write(fd->get(), "new", 3), 3);
        EXPECT_EQ(content_of(victim), "keep me");
        EXPECT_EQ(content_of(at), "new");
        EXPECT_FALSE(std::filesystem::is_symlink(at));
        EXPECT_EQ(std::filesystem::hard_link_count(at), 1u);
        EXPECT_EQ(mode_of(at), 0600u);
    }

    struct Read {
        const char* name;
        bool needs_root;
        std::function<void(const std::filesystem::path& at)> plant;
        bool accepted;
    };
    const Read read[] = {
        {"our own file", false, [](const auto& at) { write_file(at, "ours"); }, true},
        {"a hard link", false,
         [&](const auto& at) { std::filesystem::create_hard_link(victim, at); }, false},
        {"a symbolic link", false,
         [&](const auto& at) { std::filesystem::create_symlink(victim, at); }, false},
        {"another user's file", true,
         [](const auto& at) {
             write_file(at, "theirs");
             ASSERT_EQ(::chown(at.c_str(), kOther, kOther), 0);
         },
         false},
        {"a FIFO (no hang)", false,
         [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
        {"a folder", false, [](const auto& at) { std::filesystem::create_directory(at); }, false},
    };
    RootRows rows;
    for (const auto& c : read) {
        SCOPED_TRACE(c.name);
        if (rows.leave_out(c.needs_root, c.name)) continue;
        const auto at = dir / "read-back";
        std::filesystem::remove_all(at);
        c.plant(at);
        EXPECT_EQ(open_own_file(at).has_value(), c.accepted);
    }
    // A joiner reads its segments through the same check: a hard-linked segment is skipped.
    const auto segs = dir / "segments" / "00000000-0000-4000-8000-000000000001";
    std::filesystem::create_directories(segs);
    WavTestRecorder wav;
    ASSERT_TRUE(wav.start_segment(dir / "real.wav"));
    ASSERT_TRUE(wav.close_segment());
    std::filesystem::create_hard_link(dir / "real.wav", segs / "seg-000.wav");
    EXPECT_FALSE(WavJoiner().join({segs / "seg-000.wav"}, dir / "joined.wav"));
}

// The store is opened first and then judged on its descriptors: a link, a hard link or another
// user's file at its path is refused, also while someone keeps swapping files under it.
TEST(PrivateFiles, TheStoreIsCheckedOnWhatWasOpened) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const std::filesystem::path& at, const std::filesystem::path& other)>
            plant;
        const char* text;
    };
    const Case cases[] = {
        {"a symbolic link", false,
         [](const auto& at, const auto& other) { std::filesystem::create_symlink(other, at); },
         " je symbolický odkaz (vlastník "},
        {"a hard link", false,
         [](const auto& at, const auto& other) { std::filesystem::create_hard_link(other, at); },
         " má 2 pevné odkazy (vlastník "},
        {"another user's store", true,
         [](const auto& at, const auto& other) {
             std::filesystem::copy_file(other, at);
             ASSERT_EQ(::chown(at.c_str(), kOther, kOther), 0);
         },
         " patří jinému uživateli (nobody, uid 65534)"},
    };
    RootRows rows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (rows.leave_out(c.needs_root, c.name)) continue;
        TempDir dir;
        const auto other = dir / "other.sqlite3";
        ASSERT_TRUE(set_setting(QueueDb::open(other).value(), "who", "other"));
        const auto before = content_of(other);
        const auto at = dir / "data" / "queue.sqlite3";
        std::filesystem::create_directories(at.parent_path());
        c.plant(at, other);
        auto db = QueueDb::open(at);
        ASSERT_FALSE(db);
        EXPECT_TRUE(db.error().display().starts_with(at.string())) << db.error().display();
        EXPECT_NE(db.error().display().find(c.text), std::string::npos) << db.error().display();
        EXPECT_EQ(content_of(other), before);
    }
}

TEST(PrivateFiles, AStoreSwappedUnderTheOpenIsNeverUsed) {
    if (!is_root()) GTEST_SKIP() << "another user's store needs root";
    TempDir dir;
    const auto at = dir / "queue.sqlite3";
    const auto theirs = dir / "theirs.sqlite3";
    ASSERT_TRUE(set_setting(QueueDb::open(at).value(), "who", "ours"));
    ASSERT_TRUE(set_setting(QueueDb::open(theirs).value(), "who", "theirs"));
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    int opened = 0, refused = 0;
    for (int i = 0; i < 100000 && (i < 200 || swaps < 2); ++i) {
        auto db = QueueDb::open(at);
        if (!db) {
            ++refused;
            continue;
        }
        ++opened;
        // A store that opened is read, and it is ours.
        auto who = get_setting(*db, "who");
        EXPECT_TRUE(who) << who.error().display();
        EXPECT_EQ(who.value_or(std::nullopt), std::optional<std::string>("ours"));
    }
    stop = true;
    swapper.join();
    RecordProperty("opened", opened);
    RecordProperty("refused", refused);
    // Whichever file the name ends on, ours is used and theirs refused.
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(QueueDb::open(at).has_value(), st.st_uid == ::geteuid());
}

// Under umask 000 every folder the program creates is still 0700 and every file 0600.
TEST(PrivateFiles, NoUmaskWidensWhatIsCreated) {
    TempDir dir;
    UmaskScope open_umask(0);
    const auto data = dir / "data";
    auto db = QueueDb::open(data / "queue.sqlite3").value();
    Recorder rec(data, db, std::make_unique<WavTestRecorder>(), EventSink());
    auto id = rec.start("x").value();
    auto row = rec.stop();
    ASSERT_TRUE(row) << row.error().display();
    const std::pair<std::filesystem::path, mode_t> expected[] = {
        {data, 0700},
        {data / "queue.sqlite3", 0600},
        {data / "segments", 0700},
        {data / "recordings", 0700},
        {*row->file_path, 0600},
    };
    for (const auto& [path, mode] : expected)
        EXPECT_EQ(mode_of(path), mode) << path;
    EXPECT_TRUE(ensure_private_dir(data, data / "test"));
    EXPECT_EQ(mode_of(data / "test"), 0700u);
}

}  // namespace
}  // namespace kelvarin
