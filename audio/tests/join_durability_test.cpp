// The joined file is on the disk under its final name before anyone may remove the segments:
// failures of the data sync, the close, the rename and the directory sync, injected through
// the joiner's file operations, fail the join and leave every segment as it was. Also through
// the finalizing of a recording, which removes the segments only after a successful join.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "kelvarin/audio/oggopus.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/store.hpp"
#include "test_util.hpp"

namespace kelvarin::audio {
namespace {

using namespace test;

// The system's operations with one of them failing with `err`.
std::shared_ptr<const FileOps> failing(const std::string& which, int err, int* calls = nullptr) {
    auto ops = FileOps::system();
    auto fail1 = [err, calls](int) {
        if (calls) ++*calls;
        errno = err;
        return -1;
    };
    if (which == "fdatasync") ops.fdatasync = fail1;
    if (which == "fsync") ops.fsync = fail1;
    if (which == "close") {
        // The descriptor is closed as the kernel does even when close reports an error.
        ops.close = [err, calls](int fd) {
            if (calls) ++*calls;
            ::close(fd);
            errno = err;
            return -1;
        };
    }
    if (which == "rename") {
        ops.rename = [err, calls](const char*, const char*) {
            if (calls) ++*calls;
            errno = err;
            return -1;
        };
    }
    return std::make_shared<const FileOps>(std::move(ops));
}

struct Fault {
    const char* op;
    int err;
    std::string text;  // the join's error, {} for the output path, {d} for its directory
};

std::vector<Fault> faults() {
    return {
        {"fdatasync", EIO, "spojený soubor nelze uložit na disk: Input/output error"},
        {"close", EIO, "spojený soubor nelze zavřít: Input/output error"},
        {"close", ENOSPC, "spojený soubor nelze zavřít: No space left on device"},
        {"rename", EXDEV, "spojený soubor nelze přejmenovat na {}: Invalid cross-device link"},
        {"fsync", EIO, "složku {d} nelze uložit na disk: Input/output error"},
    };
}

TEST(JoinDurability, AnInjectedFailureFailsTheJoinAndKeepsEverySegment) {
    for (const auto& f : faults()) {
        SCOPED_TRACE(fmt::format("{} {}", f.op, f.err));
        TempDir dir;
        std::vector<fs::path> segs;
        std::vector<std::vector<unsigned char>> before;
        for (int i = 0; i < 3; ++i) {
            segs.push_back(dir / fmt::format("segments/seg-00{}.ogg", i));
            fs::create_directories(segs.back().parent_path());
            make_segment(segs.back(), 30, i == 0);
            before.push_back(read_bytes(segs.back()));
        }
        const fs::path out = dir / "recordings/r.ogg";
        int calls = 0;
        OggOpusJoiner joiner(failing(f.op, f.err, &calls));
        auto r = joiner.join(segs, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(calls, 1);
        std::string want = f.text;
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, out.string());
        if (auto at = want.find("{d}"); at != std::string::npos)
            want.replace(at, 3, out.parent_path().string());
        EXPECT_EQ(r.error().display(), want);
        for (std::size_t i = 0; i < segs.size(); ++i)
            EXPECT_EQ(read_bytes(segs[i]), before[i]) << segs[i];
        EXPECT_FALSE(fs::exists(join_temporary_path(out)));
        // Only a failed directory sync comes after the rename.
        EXPECT_EQ(fs::exists(out), std::string(f.op) == "fsync");
    }
}

TEST(JoinDurability, ASuccessfulJoinSyncsTheFileAndItsDirectoryAndIsPrivate) {
    TempDir dir;
    const fs::path seg = dir / "seg-000.ogg";
    make_segment(seg, 30, true);
    int datasyncs = 0, syncs = 0, renames = 0;
    auto ops = FileOps::system();
    ops.fdatasync = [&](int fd) { return ++datasyncs, ::fdatasync(fd); };
    ops.fsync = [&](int fd) { return ++syncs, ::fsync(fd); };
    ops.rename = [&](const char* a, const char* b) { return ++renames, ::rename(a, b); };
    const fs::path out = dir / "recordings/r.ogg";
    // A leftover temporary of an interrupted join is simply replaced.
    fs::create_directories(out.parent_path());
    write_bytes(join_temporary_path(out), {'o', 'l', 'd'});
    ::chmod(join_temporary_path(out).c_str(), 0644);
    OggOpusJoiner joiner(std::make_shared<const FileOps>(std::move(ops)));
    auto r = joiner.join({seg}, out);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(datasyncs, 1);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(renames, 1);
    EXPECT_FALSE(fs::exists(join_temporary_path(out)));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_real_tools_accept(out, 30 * 0.02);
}

TEST(JoinDurability, FinalizingKeepsTheSegmentsWhenTheJoinCannotBeMadeDurable) {
    TempDir dir;
    auto db = QueueDb::open(dir / "queue.sqlite3");
    ASSERT_TRUE(db.has_value());
    const std::string id = "00000000-0000-4000-8000-000000000042";
    auto inserted = insert_recording(*db, {id, 1, std::nullopt, 1});
    ASSERT_TRUE(inserted) << inserted.error().display();
    ASSERT_EQ(mark_encoding(*db, id), Moved::Yes);
    const fs::path seg = segment_dir(dir.path(), id) / "seg-000.ogg";
    fs::create_directories(seg.parent_path());
    make_segment(seg, 30, true);
    const auto before = read_bytes(seg);

    OggOpusJoiner joiner(failing("fdatasync", EIO));
    auto r = finalize_recording(*db, dir.path(), id, joiner);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(read_bytes(seg), before);
    auto row = get_recording(*db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, RowState::Failed);
    EXPECT_EQ((*row)->last_error, "spojený soubor nelze uložit na disk: Input/output error");

    // Once the disk works again the leftover finalizing joins and removes them.
    OggOpusJoiner healthy;
    auto again = finalize_leftover(*db, dir.path(), id, healthy);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_FALSE(fs::exists(seg));
}

}  // namespace
}  // namespace kelvarin::audio
