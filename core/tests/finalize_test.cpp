/*
 * Exercises the path from a directory of segments to one joined file and a queued row, both for a
 * single recording and for the recovery run at start. Tests put rows into a temporary queue
 * database with any state they like, lay segment files beside it, call finalize_recording,
 * finalize_leftover or recover_orphans, and then compare the returned value, the stored row, the
 * files on disk and the log. The segment format must match the joiner's: real WAV segments are
 * joined, junk ones fail in the join, and other formats are left alone.
 */
#include "kelvarin/core/finalize.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "capture/wav_io.hpp"
#include "engine_fakes.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/wav.hpp"
#include "kelvarin/testing/support.hpp"
#include "store_sql.hpp"

namespace kelvarin {
namespace {

using testing::TempDir;

// The single byte is no valid audio, so a .wav made here is listed as a segment but fails when it
// is joined.
void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Drops the directories, which differ from run to run, and keeps the order, which is what the
// listing tests compare.
std::vector<std::string> names(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.filename().string());
    return out;
}

// A short, real WAV segment.
void wav_segment(const std::filesystem::path& p) {
    // Opening and closing at once still yields audio: two such segments join to 100 ms. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    WavTestRecorder r;
    ASSERT_TRUE(r.start_segment(p));
    ASSERT_TRUE(r.close_segment());
}

void insert(const QueueDb& db, std::string_view id, std::string_view state, std::int64_t created_at,
            std::optional<std::string> file_path = std::nullopt) {
    // Writes the row by plain SQL instead of the store's own calls, so that it can begin in any
    // state. The next_attempt_at of 500 is a marker: queueing sets it to 0, so a row that still
    // shows 500 was not touched.
    auto r = store_sql::with_conn(db, [&](sqlite3* c) {
        return store_sql::exec(
            c,
            "INSERT INTO recordings(id, started_at_ms, state, created_at, file_path, "
            "next_attempt_at) VALUES (?1, 1, ?2, ?3, ?4, 500)",
            {id, state, created_at, file_path});
    });
    ASSERT_TRUE(r) << r.error().display();
}

std::string uuid(int n) {
    // Pads the number to twelve digits, so 1 gives an id ending in 000000000001. The result has
    // the canonical lower-case form that the path building demands.
    return fmt::format("00000000-0000-4000-8000-{:012}", n);
}

TEST(FinalizeNames, ExtensionRule) {
    // A leading dot starts a name, not an extension, so ".ogg" has none while ".x.ogg" has one. A
    // trailing dot gives an empty extension, which differs from none, and letter case is kept.
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"seg-000.ogg", "ogg"},  {"a.b.WAV", "WAV"}, {".ogg", std::nullopt}, {"..", std::nullopt},
        {"noext", std::nullopt}, {"foo.", ""},       {".x.ogg", "ogg"},      {".", std::nullopt},
    };
    for (const auto& [name, want] : cases)
        EXPECT_EQ(name_extension(name), want) << name;
}

TEST(FinalizeNames, SegmentsInIndexOrder) {
    TempDir dir;
    for (const char* n : {"seg-101.ogg", "seg-1000.ogg", "seg-099.ogg", "seg-100.ogg", "zz.ogg",
                          "a.ogg", "SEG-000.OGG", "seg-002.wav", ".ogg", "seg-x.ogg"}) {
        touch(dir.path() / n);
    }
    std::filesystem::create_directories(dir.path() / "dir.ogg");  // the entry type is not looked at
    // Indexes compare as numbers, so seg-1000 follows seg-101, where plain text order would put it
    // before. Names without an index come last, in name order. The extension and the seg prefix
    // match in either case, and ".ogg" is left out because it has no extension.
    EXPECT_EQ(
        names(list_segments(dir.path(), "ogg")),
        (std::vector<std::string>{"SEG-000.OGG", "seg-099.ogg", "seg-100.ogg", "seg-101.ogg",
                                  "seg-1000.ogg", "a.ogg", "dir.ogg", "seg-x.ogg", "zz.ogg"}));
    EXPECT_EQ(names(list_segments(dir.path(), "WAV")), (std::vector<std::string>{"seg-002.wav"}));
    // A missing directory reads as an empty one, not as an error.
    EXPECT_TRUE(list_segments(dir.path() / "missing", "ogg").empty());
}

TEST(FinalizeNames, AudioFiles) {
    struct Case {
        std::vector<const char*> files;
        bool want;
    };
    // Only the names count, since every file holds the same junk byte. ".wav" is a name without an
    // extension, so that directory has no audio.
    const Case cases[] = {
        {{}, false},
        {{"notes.txt", ".wav"}, false},
        {{"x.M4A"}, true},
        {{"a.txt", "b.flac"}, true},
        {{"seg-000.opus"}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (auto* f : c.files)
            touch(dir.path() / f);
        EXPECT_EQ(has_audio_files(dir.path()), c.want) << (c.files.empty() ? "" : c.files[0]);
    }
    EXPECT_FALSE(has_audio_files("/nonexistent/kelvarin"));
}

// Supplies an open queue database inside a temporary data directory, with a WAV joiner, and short
// ways to read a row or name a segment file. The directory is declared before the database because
// members are destroyed in reverse: the database closes first, and only then are its files
// removed.
class FinalizeTest : public ::testing::Test {
  protected:
    void SetUp() override { db.emplace(QueueDb::open(dir.path() / "queue.sqlite3").value()); }
    RecordingRow row(const std::string& id) { return get_recording(*db, id).value().value(); }
    std::filesystem::path seg(const std::string& id, const char* name) {
        return segment_dir(dir.path(), id) / name;
    }
    TempDir dir;
    std::optional<QueueDb> db;
    WavJoiner joiner;
};

TEST_F(FinalizeTest, QueuesTheJoinedFileAndRemovesSegments) {
    const auto id = uuid(1);
    insert(*db, id, "encoding", 10);
    wav_segment(seg(id, "seg-000.wav"));
    wav_segment(seg(id, "seg-001.wav"));
    auto r = finalize_recording(*db, dir.path(), id, joiner);
    ASSERT_TRUE(r) << r.error().display();
    const auto out = dir.path() / "recordings" / (id + ".wav");
    EXPECT_EQ(r->state, RowState::Queued);
    EXPECT_EQ(r->file_path, out.string());
    EXPECT_EQ(r->file_size, static_cast<std::int64_t>(std::filesystem::file_size(out)));
    // Two segments as wav_segment writes them, joined end to end.
    EXPECT_EQ(r->duration_ms, 100);
    // Replaces the 500 that insert stored, so the row is due at once.
    EXPECT_EQ(r->next_attempt_at, 0);
    EXPECT_FALSE(std::filesystem::exists(segment_dir(dir.path(), id)));
}

TEST_F(FinalizeTest, FailuresMarkTheRowAndKeepSegments) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // junk content
        std::string want;
    };
    // The three ways to fail: no segment at all, segments only in a format the joiner does not
    // read, and a segment of the right format whose content is junk and so breaks the join itself.
    const Case cases[] = {
        {"no data", {}, "přerušeno — žádná data"},
        {"other format",
         {"seg-000.ogg"},
         "přerušeno — segmenty jsou v jiném formátu, než umí aktuální nahrávací vrstva"},
        {"broken segment", {"seg-000.wav"}, "audio: no RIFF tag found"},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id for each case, from 11 on, keeps the rows and segment directories of the
        // cases apart in the one database.
        const auto id = uuid(++n);
        insert(*db, id, "encoding", n);
        for (auto* f : c.files)
            touch(seg(id, f));
        auto r = finalize_recording(*db, dir.path(), id, joiner);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.want);
        EXPECT_EQ(row(id).state, RowState::Failed);
        // The row stores the very text that the caller gets, so the reason can still be read after
        // the process has ended.
        EXPECT_EQ(row(id).last_error, c.want);
        EXPECT_EQ(row(id).file_path, std::nullopt);
        // The segments are the only copy of the audio after a failed join, and a later recovery
        // may try them again.
        for (auto* f : c.files)
            EXPECT_TRUE(std::filesystem::exists(seg(id, f)));
    }
}

// No row is inserted, but the segments are real, so the join succeeds and the failure shows only
// when the result is to be stored.
TEST_F(FinalizeTest, MissingRowIsReportedAfterTheJoin) {
    const auto id = uuid(2);
    wav_segment(seg(id, "seg-000.wav"));
    auto r = finalize_recording(*db, dir.path(), id, joiner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::state("nahrávka zmizela z fronty"));
}

// A row id that is not ours must never become a path, let alone be deleted.
TEST_F(FinalizeTest, NonCanonicalIdsBuildNoPath) {
    // Sits where segments/../victim would lead, with a file that would be taken as a segment if
    // the id were used as a path.
    const auto victim = dir.path() / "victim";
    touch(victim / "seg-000.wav");
    // Must exist, or a path through segments/.. would not resolve and the test would pass for the
    // wrong reason.
    std::filesystem::create_directories(dir.path() / "segments");
    // The third id is a well-formed UUID in upper case: only the lower-case form is canonical, so
    // it is refused like the other two.
    for (const char* id : {"../victim", "..", "0B7C2F4E-8D1A-4C3B-9E5F-1A2B3C4D5E6F"}) {
        SCOPED_TRACE(id);
        insert(*db, id, "failed", 1);
        auto r = finalize_recording(*db, dir.path(), id, joiner);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<StateError>());
        EXPECT_FALSE(finalize_leftover(*db, dir.path(), id, joiner));
        // The refusal comes before any failure is recorded, so the row stays as it was inserted.
        EXPECT_EQ(row(id).last_error, std::nullopt);
    }
    EXPECT_TRUE(std::filesystem::exists(victim / "seg-000.wav"));
    // Not even the output directory was created, so the id was refused before the join began.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "recordings"));
}

TEST_F(FinalizeTest, LeftoverWithoutSegmentsTouchesNothing) {
    const auto id = uuid(3);
    insert(*db, id, "failed", 1);
    touch(seg(id, "seg-000.ogg"));
    auto r = finalize_leftover(*db, dir.path(), id, joiner);
    ASSERT_TRUE(r);
    // Success with an empty value means there was nothing to join, which differs from an error;
    // the state and the 500 below show that the row was not written either.
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(row(id).state, RowState::Failed);
    EXPECT_EQ(row(id).next_attempt_at, 500);
    EXPECT_TRUE(std::filesystem::exists(seg(id, "seg-000.ogg")));

    // One segment in the joiner's format is enough to queue the row, even with the .ogg file still
    // beside it.
    wav_segment(seg(id, "seg-000.wav"));
    auto again = finalize_leftover(*db, dir.path(), id, joiner);
    // The first test is for an error, the second for the empty value seen above.
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->state, RowState::Queued);
}

TEST(FinalizePath, LossyTextReplacesEachMaximalInvalidPart) {
    const std::string r = "\xEF\xBF\xBD";
    // The literal holding \xFF is split in two because a hex escape would take the following "b"
    // as another digit. The surrogate gives three replacements, not one: after the byte ED, A0
    // cannot continue a sequence, so each byte is an invalid part of its own.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/jan/nahrávky", "/home/jan/nahrávky"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},                           // truncated sequence: one replacement
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // valid four-byte sequence
        {"\xED\xA0\x80", r + r + r},               // surrogate
        {"\xC0\xAF", r + r},                       // overlong
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(utf8::lossy(in), want);
        // Text is valid exactly when the replacement leaves it unchanged, so the same table checks
        // both functions.
        EXPECT_EQ(utf8::is_valid(in), in == want);
    }
}

TEST(FinalizePath, InvalidUtf8IsReplacedInTheStoredPath) {
    TempDir tmp;
    // The byte FF occurs nowhere in valid UTF-8, though a Linux file name may hold it. The
    // directory does not exist yet; opening the database has to create it.
    const auto data = tmp.path() / "dat\xff";
    auto db = QueueDb::open(data / "queue.sqlite3").value();
    const auto id = uuid(4);
    insert(db, id, "encoding", 1);
    wav_segment(segment_dir(data, id) / "seg-000.wav");
    auto r = finalize_recording(db, data, id, WavJoiner());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->file_path,
              (tmp.path() / "dat\xEF\xBF\xBD").string() + "/recordings/" + id + ".wav");
    // The file itself lies under the real bytes of the directory; only the path text in the row
    // carries the replacement character.
    EXPECT_TRUE(std::filesystem::exists(data / "recordings" / (id + ".wav")));
}

// A failure text that names a path under such a directory must still leave a row that reads
// back: otherwise every later query over the queue fails.
TEST(FinalizePath, FailureTextsWithInvalidUtf8StayReadable) {
    // Created first, so that it also catches what the recovery at the end logs.
    log::Capture cap;
    TempDir tmp;
    const auto data = tmp.path() / "dat\xff";
    auto db = QueueDb::open(data / "queue.sqlite3").value();
    const auto id = uuid(5);
    insert(db, id, "encoding", 1);
    wav_segment(segment_dir(data, id) / "seg-000.wav");
    {
        // A complete WAV file whose format differs from that of seg-000, so the join gets past the
        // header and fails on the comparison, with an error text that names the path.
        auto w = wav::Writer::create(segment_dir(data, id) / "seg-001.wav", 1, 16000);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->finish());
    }
    auto r = finalize_recording(db, data, id, WavJoiner());
    ASSERT_FALSE(r);
    // The path as the error must show it, with the invalid byte already replaced.
    const std::string shown =
        (tmp.path() / "dat\xEF\xBF\xBD").string() + "/segments/" + id + "/seg-001.wav";
    EXPECT_EQ(r.error().display(),
              fmt::format("segment {} má jiný formát než první segment", shown));
    auto row = get_recording(db, id);
    ASSERT_TRUE(row) << row.error().display();
    // What was stored and what was returned must be the same readable text.
    EXPECT_EQ(row->value().last_error, r.error().display());

    // Recovery reads the row again in its second pass and logs the same text.
    auto ids = recover_orphans(db, data, WavJoiner());
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_TRUE(ids->empty());
    EXPECT_TRUE(
        cap.contains(fmt::format("nahrávku {} nelze znovu zakódovat: segment {}", id, shown)));
}

TEST_F(FinalizeTest, RecoveryRunsItsThreePasses) {
    log::Capture cap;
    // One row for each path through recovery. The creation times follow neither the ids nor the
    // passes, so the expected order further down can only come from the passes themselves.
    const auto joined = uuid(1), broken = uuid(2), empty = uuid(3), other = uuid(4),
               retried = uuid(5), uploading = uuid(6), queued = uuid(7), paused = uuid(8),
               missing = uuid(9);
    insert(*db, broken, "encoding", 1);
    insert(*db, joined, "recording", 2);
    insert(*db, empty, "recording", 3);
    insert(*db, other, "recording", 4);
    insert(*db, retried, "failed", 5);
    // An upload cut off by the end of the process; it already has its file, so it needs no
    // segments, only a return to the queue.
    insert(*db, uploading, "uploading", 6, "/x.wav");
    insert(*db, queued, "queued", 7, "/y.wav");
    insert(*db, paused, "recording", 8);
    insert(*db, missing, "encoding", 9);  // no segment directory at all
    wav_segment(seg(joined, "seg-000.wav"));
    touch(seg(broken, "seg-000.wav"));
    std::filesystem::create_directories(segment_dir(dir.path(), empty));
    touch(seg(other, "seg-000.ogg"));
    // The index need not start at 0: a lone seg-003 is joined like any other segment.
    wav_segment(seg(retried, "seg-003.wav"));
    wav_segment(seg(paused, "seg-000.wav"));

    auto ids = recover_orphans(*db, dir.path(), joiner);
    ASSERT_TRUE(ids) << ids.error().display();
    // The result is ordered by pass, then by creation time: joined (2) and paused (8) from the
    // interrupted recordings, retried (5) from the failed ones, uploading (6) last. A single sort
    // by time would put retried before paused. The queued row is absent because nothing had to be
    // done for it.
    EXPECT_EQ(*ids, (std::vector<std::string>{joined, paused, retried, uploading}));

    EXPECT_EQ(row(joined).state, RowState::Queued);
    EXPECT_EQ(row(paused).state, RowState::Queued);
    EXPECT_EQ(row(retried).state, RowState::Queued);
    EXPECT_EQ(row(broken).state, RowState::Failed);
    EXPECT_EQ(row(broken).last_error, "audio: no RIFF tag found");
    // A failed join keeps its input, whereas the empty directory below goes, since it holds
    // nothing to retry.
    EXPECT_TRUE(std::filesystem::exists(seg(broken, "seg-000.wav")));
    EXPECT_EQ(row(empty).last_error, "přerušeno — žádná data");
    EXPECT_FALSE(std::filesystem::exists(segment_dir(dir.path(), empty)));
    EXPECT_EQ(row(missing).state, RowState::Failed);
    EXPECT_EQ(row(missing).last_error, "přerušeno — žádná data");
    EXPECT_EQ(row(other).state, RowState::Failed);
    EXPECT_EQ(row(other).last_error, kOtherFormatText);
    // Audio in another format is kept although the row failed, as a joiner for that format could
    // still read it.
    EXPECT_TRUE(std::filesystem::exists(seg(other, "seg-000.ogg")));
    EXPECT_EQ(row(uploading).state, RowState::Queued);
    EXPECT_EQ(row(uploading).next_attempt_at, 0);
    EXPECT_EQ(row(queued).state, RowState::Queued);
    // Still the marker from insert: a row already queued keeps its own retry time.
    EXPECT_EQ(row(queued).next_attempt_at, 500);

    // The broken one is tried twice: pass 1, then pass 2 as a failed row without a file.
    EXPECT_EQ(
        cap.count(fmt::format("obnova nahrávky {} selhala: audio: no RIFF tag found", broken)), 1u);
    EXPECT_EQ(cap.count(fmt::format("nahrávku {} nelze znovu zakódovat: audio: no RIFF tag found",
                                    broken)),
              1u);
    EXPECT_TRUE(
        cap.contains(fmt::format("nahrávka {} má segmenty v jiném formátu než .wav", other)));
    EXPECT_EQ(cap.count(fmt::format("nahrávka {} znovu zakódována ze segmentů", retried)), 1u);
    // Neither these rows nor their files can be joined, so the second pass must not report them as
    // failed retries.
    EXPECT_FALSE(cap.contains(fmt::format("nahrávku {} nelze", other)));
    EXPECT_FALSE(cap.contains(fmt::format("nahrávku {} nelze", empty)));
    EXPECT_FALSE(cap.contains(fmt::format("nahrávku {} nelze", missing)));

    // Nothing is left for a second run.
    auto again = recover_orphans(*db, dir.path(), joiner);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(FinalizeTest, RecoveryStopsOnAStoreFailure) {
    insert(*db, uuid(1), "uploading", 1);
    ASSERT_TRUE(store_sql::with_conn(*db, [](sqlite3* c) {
        // Puts text where a number is read, so the row can no longer be loaded. Recovery must hand
        // the database error back instead of skipping the row and reporting success.
        return store_sql::exec(c, "UPDATE recordings SET upload_attempts='viele'");
    }));
    auto r = recover_orphans(*db, dir.path(), joiner);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<DbError>());
}

// The segments of rows whose join was committed are leftovers of a stop cut off before it
// removed them; rows that may still be joined keep theirs, and a directory without a row keeps
// anything in it. A failed row's join counts as committed only with its own file in place.
TEST(Recovery, RemovesSegmentsOfRowsPastTheirJoin) {
    testing::TempDir dir;
    auto db = QueueDb::open(dir.path() / "queue.sqlite3").value();
    // What the row's path points to: no path at all, the row's own joined file, a path with no
    // file behind it, or a file that has a second name elsewhere.
    enum class File { None, Own, PathOnly, HardLink };
    struct Case {
        const char* state;  // null: no row
        File file;
        bool kept;
    };
    // Past the join, the state alone decides, so a queued or published row loses its segments even
    // when its file is gone. For a failed row the file decides: only Own lets the segments go, and
    // the other three kinds keep them.
    const Case cases[] = {
        {"queued", File::PathOnly, false},   {"uploading", File::PathOnly, false},
        {"uploaded", File::PathOnly, false}, {"published", File::PathOnly, false},
        {"deleted", File::None, false},      {"failed", File::Own, false},
        {"failed", File::None, true},        {"failed", File::PathOnly, true},
        {"failed", File::HardLink, true},    {nullptr, File::None, true},
    };
    std::filesystem::create_directories(dir.path() / "recordings");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto id = uuid(static_cast<int>(i) + 1);
        std::filesystem::create_directories(segment_dir(dir.path(), id));
        // Another format than the joiner's, so that nothing here is joined again.
        { std::ofstream(segment_dir(dir.path(), id) / "seg-000.flac") << "audio"; }
        // The directory without a row is not empty, so it is kept.
        if (!cases[i].state) continue;
        std::optional<std::string> file;
        const auto path = dir.path() / "recordings" / (id + ".wav");
        if (cases[i].file != File::None) file = path.string();
        if (cases[i].file == File::Own || cases[i].file == File::HardLink) touch(path);
        // The second name raises the link count to 2, after which the file no longer counts as the
        // row's own.
        if (cases[i].file == File::HardLink)
            std::filesystem::create_hard_link(path, dir.path() / ("copy-" + id));
        insert(db, id, cases[i].state, static_cast<std::int64_t>(i), file);
    }
    auto done = recover_orphans(db, dir.path(), WavJoiner());
    ASSERT_TRUE(done) << done.error().display();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(fmt::format("{}, file {}", cases[i].state ? cases[i].state : "no row",
                                 static_cast<int>(cases[i].file)));
        EXPECT_EQ(std::filesystem::exists(segment_dir(dir.path(), uuid(static_cast<int>(i) + 1))),
                  cases[i].kept);
    }
}

// A failed row whose path is set but whose joined file is gone, or is not the row's own, still
// has its audio in the segments: they are joined again and queued, never removed unjoined.
TEST_F(FinalizeTest, FailedRowWithoutItsOwnFileIsJoinedAgain) {
    log::Capture cap;
    // Holds the single byte "x" and stands for a file that does not belong to the queue. Three of
    // the cases lead to it, and it must come through unchanged.
    const auto outside = dir.path() / "elsewhere.wav";
    touch(outside);
    struct Case {
        std::string name;
        // Run just before the row is inserted: it sets up the file or link on disk and returns the
        // path text for the row.
        std::function<std::string(const std::string& id)> arrange;  // the row's path
        std::string logged;  // the refusal's text, when the file is there but not ours
    };
    const auto own = [this](const std::string& id) {
        return (dir.path() / "recordings" / (id + ".wav")).string();
    };
    const std::vector<Case> cases = {
        {"joined file missing", own, ""},
        {"joined file with a second hard link",
         [&](const std::string& id) {
             std::filesystem::create_hard_link(outside, own(id));
             return own(id);
         },
         "pevné odkazy"},
        {"joined file is a link",
         [&](const std::string& id) {
             std::filesystem::create_symlink(outside, own(id));
             return own(id);
         },
         "symbolický odkaz"},
        {"path outside the data directory", [&](const std::string&) { return outside.string(); },
         "není soubor nahrávky"},
    };
    // The links below are created inside this directory, before any join could make it.
    std::filesystem::create_directories(dir.path() / "recordings");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = uuid(static_cast<int>(i) + 1);
        ids.push_back(id);
        wav_segment(seg(id, "seg-000.wav"));
        wav_segment(seg(id, "seg-001.wav"));
        // The creation time follows the loop, so recovery takes the rows in the order of ids and
        // the lists can be compared directly.
        insert(*db, id, "failed", static_cast<std::int64_t>(i), cases[i].arrange(id));
    }
    auto done = recover_orphans(*db, dir.path(), joiner);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, ids);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RecordingRow r = row(ids[i]);
        EXPECT_EQ(r.state, RowState::Queued);
        // The row is pointed at its own place under recordings whatever path it held before, the
        // outside one included.
        EXPECT_EQ(r.file_path, own(ids[i]));
        EXPECT_EQ(r.duration_ms, 100);  // as any join of these two segments
        // symlink_status does not follow links; plain status would report the target, and a link
        // left in place would pass as a regular file.
        const auto st = std::filesystem::symlink_status(own(ids[i]));
        EXPECT_TRUE(std::filesystem::is_regular_file(st));
        // A count of 1 shows that the join put a new file under the name. Writing into the old one
        // would have left the count at 2 and changed the outside file.
        EXPECT_EQ(std::filesystem::hard_link_count(own(ids[i])), 1u);
        EXPECT_FALSE(std::filesystem::exists(segment_dir(dir.path(), ids[i])));
        // The missing file has no refusal text to look for; the other three log why the file was
        // not accepted.
        if (!cases[i].logged.empty()) {
            EXPECT_TRUE(cap.contains(fmt::format("nahrávka {}: ", ids[i])));
            EXPECT_TRUE(cap.contains(cases[i].logged));
        }
    }
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");  // never written
}

}  // namespace
}  // namespace kelvarin
