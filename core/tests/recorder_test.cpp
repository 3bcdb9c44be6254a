/*
 * Drives a Recorder through start, pause, resume and stop against a real SQLite store in a
 * temporary directory. In most tests a fake segment recorder stands in for audio capture: its
 * journal, shared with the test, lists the segments started and joined, counts closes and injects
 * failures. The tests check up to four views of one step against each other: the returned result,
 * status(), the database row and the emitted events. The fixture's clock moves only by hand, so
 * elapsed times are exact. SQL triggers make chosen writes fail, which shows what the recorder
 * does when the store refuses it.
 */
#include "kelvarin/core/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "engine_fakes.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/uuid.hpp"
#include "kelvarin/core/wav.hpp"
#include "kelvarin/testing/support.hpp"
#include "store_sql.hpp"

namespace kelvarin {
namespace {

using testing::EventLog;
using testing::FakeJournal;
using testing::FakeSegmentRecorder;
using testing::TempDir;
using namespace std::chrono_literals;

// Both optional fields are empty, and the tests compare the whole event, so an idle event that
// still carried a recording id or an elapsed time would fail.
event::StateChanged idle_event() {
    return {RecorderPhase::Idle, std::nullopt, std::nullopt};
}

// An aggregate without GROUP BY yields one row even for an empty table, so the first step must
// return a row here; zero recordings read as 0, not as a missing row.
std::int64_t count_rows(const QueueDb& db) {
    return store_sql::with_conn(db, [](sqlite3* c) {
        auto st = store_sql::Statement::prepare(c, "SELECT count(*) FROM recordings").value();
        EXPECT_TRUE(st.step().value());
        return st.int64_at(0).value();
    });
}

// Member order matters: rec is declared last and so destroyed first, while the store, the event
// log, the clock and the directory it was given still exist.
class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.emplace(QueueDb::open(dir.path() / "queue.sqlite3").value());
        // The recorder takes ownership of the fake, so the test keeps its own hold on the shared
        // journal to inject failures and read back calls.
        rec.emplace(dir.path(), *db, std::make_unique<FakeSegmentRecorder>(journal), events.sink(),
                    [this] { return now_; });
    }
    // The recorder's monotonic clock: time passes only when a test says so.
    void advance(std::chrono::milliseconds d) { now_ += d; }
    // The first value() unwraps the query result, the second the optional row; a failed read or an
    // absent id throws and fails the test instead of yielding an empty row.
    RecordingRow row(const std::string& id) { return get_recording(*db, id).value().value(); }
    // A fatal assertion returns from this helper only: the calling test is marked failed but runs
    // on without its trigger.
    void add_trigger(std::string_view sql) {
        ASSERT_TRUE(store_sql::with_conn(*db, [&](sqlite3* c) { return store_sql::exec(c, sql); }));
    }

    TempDir dir;
    // Not the clock's epoch: a start time left at its default would add an hour to the elapsed
    // time instead of passing unnoticed.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
    std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();
    EventLog events;
    std::optional<QueueDb> db;
    std::optional<Recorder> rec;
};

TEST(RecorderIds, AreCanonicalVersion4Uuids) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(is_canonical_uuid(id)) << id;
    // Counting hyphens, character 14 is the version digit and character 19 carries the variant,
    // whose top two bits are 10, hence 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_NE(new_uuid_v4(), id);
    // The id names a directory and a file, so the check must be strict: a path, an empty text,
    // upper case, 35 characters, a slash in a hyphen's place and a non-hex digit are each refused.
    for (const char* bad :
         {"../..", "", "0B7C2F4E-8D1A-4C3B-9E5F-1A2B3C4D5E6F",
          "0b7c2f4e-8d1a-4c3b-9e5f-1a2b3c4d5e6", "0b7c2f4e/8d1a-4c3b-9e5f-1a2b3c4d5e6f",
          "0b7c2f4e-8d1a-4c3b-9e5f-1a2b3c4d5e6g"}) {
        EXPECT_FALSE(is_canonical_uuid(bad)) << bad;
    }
}

TEST_F(RecorderTest, SegmentPathsHaveAtLeastThreeDigits) {
    const auto seg = dir.path() / "segments" / "x";
    EXPECT_EQ(rec->segment_path("x", 0), seg / "seg-000.ogg");
    EXPECT_EQ(rec->segment_path("x", 7), seg / "seg-007.ogg");
    // Three digits are a minimum, not a fixed width. From 1000 on, names no longer sort in number
    // order: seg-1000 comes before seg-999 as text.
    EXPECT_EQ(rec->segment_path("x", 1000), seg / "seg-1000.ogg");
}

// The clock runs 30 ms recording, 30 paused, 30 recording, then a pause of no length and 30
// recording: 120 ms in all, 90 of them counted. Each resume opens a new segment, so two pauses
// give three segments.
TEST_F(RecorderTest, FullRecordingWithPausesEndsQueued) {
    const auto t0 = now_;
    auto id = rec->start("Meet – Porada");
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_TRUE(is_canonical_uuid(*id));
    EXPECT_EQ(row(*id).state, RowState::Recording);
    EXPECT_EQ(row(*id).title_hint, "Meet – Porada");

    advance(30ms);
    ASSERT_TRUE(rec->pause());
    const auto paused = rec->status();
    EXPECT_EQ(paused.state, RecorderPhase::Paused);
    EXPECT_GE(paused.elapsed_ms, 30u);
    advance(30ms);  // paused time does not count
    EXPECT_EQ(rec->status().elapsed_ms, paused.elapsed_ms);
    ASSERT_TRUE(rec->resume());
    advance(30ms);
    ASSERT_TRUE(rec->pause());
    ASSERT_TRUE(rec->resume());
    EXPECT_EQ(rec->status().state, RecorderPhase::Recording);
    advance(30ms);

    auto done = rec->stop();
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - t0).count();
    ASSERT_TRUE(done) << done.error().display();

    // One join receives all segments in recording order; any other order would scramble the audio.
    ASSERT_EQ(journal->joins.size(), 1u);
    const auto seg = dir.path() / "segments" / *id;
    EXPECT_EQ(journal->joins[0],
              (std::vector<std::filesystem::path>{seg / "seg-000.ogg", seg / "seg-001.ogg",
                                                  seg / "seg-002.ogg"}));
    EXPECT_EQ(done->state, RowState::Queued);
    EXPECT_EQ(done->file_path, (dir.path() / "recordings" / (*id + ".ogg")).string());
    // The duration is that of the joined file as the fake reports it, not the 90 ms the clock
    // counted.
    EXPECT_EQ(done->duration_ms, 3000);
    // The expected text is 12 characters for each segment, so three segments make 36 bytes.
    EXPECT_EQ(done->file_size, static_cast<std::int64_t>(std::string("seg-000.ogg;").size() * 3));
    EXPECT_EQ(done->next_attempt_at, 0);
    // Segments go only once the joined file is queued; after a failed join they stay on disk, as
    // FailedFinalizeStillEndsIdle checks.
    EXPECT_FALSE(std::filesystem::exists(seg));
    EXPECT_EQ(rec->status(), (RecorderStatus{RecorderPhase::Idle, std::nullopt, 0}));

    auto ev = events.take();
    // Six state changes, then RecordingQueued, then idle: a listener hears that the recording is
    // queued before it hears that the recorder is free.
    ASSERT_EQ(ev.size(), 8u);
    const std::vector<RecorderPhase> states = {RecorderPhase::Recording, RecorderPhase::Paused,
                                               RecorderPhase::Recording, RecorderPhase::Paused,
                                               RecorderPhase::Recording, RecorderPhase::Encoding};
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto& sc = std::get<event::StateChanged>(ev[i]);
        EXPECT_EQ(sc.state, states[i]);
        EXPECT_EQ(sc.rec_id, *id);
        EXPECT_TRUE(sc.elapsed_ms.has_value());
    }
    const auto encoding_ms = *std::get<event::StateChanged>(ev[5]).elapsed_ms;
    EXPECT_GE(encoding_ms, 90);         // three running stretches of at least 30 ms
    // The manual clock makes wall exactly 120, so this bound and the one above meet at 90.
    EXPECT_LE(encoding_ms, wall - 30);  // the paused 30 ms are left out
    EXPECT_EQ(std::get<event::RecordingQueued>(ev[6]).rec_id, *id);
    EXPECT_EQ(std::get<event::StateChanged>(ev[7]), idle_event());
}

TEST_F(RecorderTest, StopWhilePausedClosesNothing) {
    auto id = rec->start(std::nullopt).value();
    advance(20ms);
    ASSERT_TRUE(rec->pause());
    const auto at_pause = rec->status().elapsed_ms;
    advance(20ms);
    // Drops the events of start and pause, so that the three counted below all come from stop.
    events.take();
    ASSERT_TRUE(rec->stop());
    // The one close belongs to the pause. The Encoding event likewise carries the 20 ms reached at
    // the pause, not the 40 ms that have passed.
    EXPECT_EQ(journal->closes, 1);
    auto ev = events.take();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(
        std::get<event::StateChanged>(ev[0]),
        (event::StateChanged{RecorderPhase::Encoding, id, static_cast<std::int64_t>(at_pause)}));
    EXPECT_EQ(row(id).title_hint, std::nullopt);
}

TEST_F(RecorderTest, FailedFinalizeStillEndsIdle) {
    auto id = rec->start(std::nullopt).value();
    journal->fail_join = "spojení selhalo";
    events.take();
    auto r = rec->stop();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PlatformError>());
    EXPECT_EQ(r.error().display(), "spojení selhalo");
    auto ev = events.take();
    // Encoding and idle only: a failed join must not announce a queued recording.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<event::StateChanged>(ev[0]).state, RecorderPhase::Encoding);
    EXPECT_EQ(std::get<event::StateChanged>(ev[1]), idle_event());
    EXPECT_EQ(row(id).state, RowState::Failed);
    EXPECT_EQ(row(id).last_error, "spojení selhalo");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "segments" / id / "seg-000.ogg"));
    EXPECT_EQ(rec->status().state, RecorderPhase::Idle);
    // A failed finalize must not leave the recorder stuck in Encoding, so a new start is accepted
    // at once.
    EXPECT_TRUE(rec->start(std::nullopt));
}

TEST_F(RecorderTest, FailedFirstSegmentMarksTheRowFailed) {
    journal->fail_next_start = "mikrofon nelze otevřít";
    auto r = rec->start("t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError(PlatformError::state("mikrofon nelze otevřít")));
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(rec->status().state, RecorderPhase::Idle);
    // The failed start returned no id, so the test reads the whole table. The row is there because
    // it is inserted before the first segment is opened, and it must not stay in the recording
    // state.
    auto rows = store_sql::with_conn(*db, [](sqlite3* c) {
                    return store_sql::query_rows(
                        c, fmt::format("SELECT {} FROM recordings", RECORDING_COLUMNS));
                }).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, RowState::Failed);
    EXPECT_EQ(rows[0].last_error, "mikrofon nelze otevřít");
}

TEST_F(RecorderTest, StartFailuresBeforeTheSegment) {
    // The INSERT fails: a Db error, the empty segment directory stays, nothing started.
    add_trigger(
        "CREATE TRIGGER no_insert BEFORE INSERT ON recordings BEGIN SELECT RAISE(ABORT, "
        "'zakázáno'); "
        "END");
    auto r = rec->start(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<DbError>()) << r.error().debug();
    EXPECT_TRUE(journal->started.empty());
    EXPECT_EQ(rec->status().state, RecorderPhase::Idle);
    EXPECT_FALSE(std::filesystem::is_empty(dir.path() / "segments"));

    // The segments directory cannot be created: Io, before the store is touched.
    std::filesystem::remove_all(dir.path() / "segments");
    { std::ofstream(dir.path() / "segments") << "x"; }
    // The trigger that refuses inserts is still in place, so getting an Io error rather than a Db
    // error shows that the directory is made before the insert is tried.
    r = rec->start(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<IoError>()) << r.error().debug();
    EXPECT_TRUE(events.take().empty());
}

TEST_F(RecorderTest, Refusals) {
    struct Case {
        const char* name;
        std::function<CoreResult<void>(Recorder&)> op;
        std::string want;
    };
    // stop returns a row where pause and resume return nothing; dropping the value and keeping the
    // error lets one table hold all three.
    auto as_void = [](auto r) -> CoreResult<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const std::vector<Case> idle_cases = {
        {"pause idle", [](Recorder& r) { return r.pause(); }, "nic se nenahrává"},
        {"resume idle", [](Recorder& r) { return r.resume(); }, "nic se nenahrává"},
        {"stop idle", [&](Recorder& r) { return as_void(r.stop()); }, "nic se nenahrává"},
    };
    for (const auto& c : idle_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(*rec).error(), CoreError::state(c.want));
    }
    auto id = rec->start(std::nullopt).value();
    EXPECT_EQ(rec->start(std::nullopt).error(),
              CoreError::state(fmt::format("nahrávání už běží ({})", id)));
    EXPECT_EQ(count_rows(*db), 1);  // the refused start did not touch the store
    EXPECT_EQ(rec->resume().error(), CoreError::state("nahrávání není pozastavené"));
    ASSERT_TRUE(rec->pause());
    EXPECT_EQ(rec->pause().error(), CoreError::state("nahrávání je už pozastavené"));
    EXPECT_EQ(rec->start(std::nullopt).error(),
              CoreError::state(fmt::format("nahrávání už běží ({})", id)));
    // None of the refused calls changed the state: the recorder is still paused, as the one
    // accepted pause left it.
    EXPECT_EQ(rec->status().state, RecorderPhase::Paused);
}

// While stop finalizes, the controller is Encoding: the sink sees that state.
TEST_F(RecorderTest, RefusalsWhileEncoding) {
    std::vector<CoreError> seen;
    std::optional<RecorderStatus> status_seen;
    // The sink is built before the recorder it calls, so it goes through a pointer that must be
    // set before start emits the first event.
    Recorder* self = nullptr;
    Recorder r2(dir.path(), *db, std::make_unique<FakeSegmentRecorder>(journal),
                EventSink([&](Event e) {
                    auto* sc = std::get_if<event::StateChanged>(&e);
                    if (!sc || sc->state != RecorderPhase::Encoding) return;
                    // These calls re-enter the recorder from inside its own stop, so the event
                    // must be emitted with no non-recursive lock held, or the test would hang.
                    // None of them may disturb the finalize under way, which still ends with the
                    // row queued.
                    status_seen = self->status();
                    seen.push_back(self->start(std::nullopt).error());
                    seen.push_back(self->pause().error());
                    seen.push_back(self->stop().error());
                }));
    self = &r2;
    auto id = r2.start(std::nullopt).value();
    ASSERT_TRUE(r2.stop());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], CoreError::state("zpracovávám předchozí nahrávku, zkus to za chvíli"));
    EXPECT_EQ(seen[1], CoreError::state("nic se nenahrává"));
    EXPECT_EQ(seen[2], CoreError::state("nic se nenahrává"));
    ASSERT_TRUE(status_seen);
    EXPECT_EQ(status_seen->state, RecorderPhase::Encoding);
    EXPECT_EQ(status_seen->rec_id, id);
    EXPECT_EQ(row(id).state, RowState::Queued);
}

// pause reports the failed close but changes state all the same, so the caller gets an error and a
// paused recorder together, and resume works from there.
TEST_F(RecorderTest, FailedCloseInPauseStillPauses) {
    auto id = rec->start(std::nullopt).value();
    advance(20ms);
    journal->fail_next_close = "zápis selhal";
    auto p = rec->pause();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "zápis selhal");
    const auto st = rec->status();
    EXPECT_EQ(st.state, RecorderPhase::Paused);
    EXPECT_GE(st.elapsed_ms, 20u);
    EXPECT_EQ(std::get<event::StateChanged>(events.take().back()).state, RecorderPhase::Paused);
    EXPECT_EQ(row(id).state, RowState::Recording);  // pause never writes the row

    ASSERT_TRUE(rec->resume());
    // The number of the lost segment is not used again: the next one is seg-001 even though
    // seg-000 left no file to join.
    EXPECT_EQ(journal->started.back().filename(), "seg-001.ogg");
    auto done = rec->stop();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(journal->joins.back().size(), 1u);  // seg-000 was lost with its close
}

TEST_F(RecorderTest, FailedCloseInStopFinalizesWhatExists) {
    log::Capture cap;
    auto id = rec->start(std::nullopt).value();
    ASSERT_TRUE(rec->pause());
    ASSERT_TRUE(rec->resume());
    // Set after the resume, so it hits the close of seg-001 inside stop; seg-000 was already
    // closed by the pause.
    journal->fail_next_close = "zápis selhal";
    auto done = rec->stop();
    // Unlike pause, stop does not return the close error when something is left to join: it logs
    // it with the recording's id and queues the rest.
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->state, RowState::Queued);
    ASSERT_EQ(journal->joins.back().size(), 1u);
    EXPECT_EQ(journal->joins.back()[0].filename(), "seg-000.ogg");
    EXPECT_EQ(rec->status().state, RecorderPhase::Idle);
    EXPECT_TRUE(cap.contains("zápis selhal"));
    EXPECT_TRUE(cap.contains(id));
}

TEST_F(RecorderTest, FailedCloseOfTheOnlySegmentEndsFailedAndIdle) {
    auto id = rec->start(std::nullopt).value();
    journal->fail_next_close = "zápis selhal";
    auto done = rec->stop();
    ASSERT_FALSE(done);
    // With no segment left, the caller gets the finalize error about missing data, not the close
    // error that led to it.
    EXPECT_EQ(done.error(), CoreError::state("přerušeno — žádná data"));
    EXPECT_EQ(row(id).state, RowState::Failed);
    EXPECT_EQ(rec->status().state, RecorderPhase::Idle);
}

TEST_F(RecorderTest, FailedEncodingMarkStillFinalizes) {
    log::Capture cap;
    // The trigger refuses only the change to encoding, so the later update to queued goes through.
    // The row then moves straight from recording to queued, and the refused mark shows up only in
    // the log.
    add_trigger(
        "CREATE TRIGGER no_encoding BEFORE UPDATE OF state ON recordings WHEN NEW.state='encoding' "
        "BEGIN SELECT RAISE(ABORT, 'zakázáno'); END");
    auto id = rec->start(std::nullopt).value();
    auto done = rec->stop();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(row(id).state, RowState::Queued);
    EXPECT_EQ(rec->status().state, RecorderPhase::Idle);
    EXPECT_TRUE(cap.contains("zakázáno"));
    EXPECT_TRUE(rec->start(std::nullopt));
}

// A title is stored as text that reads back, whatever bytes the window offered.
TEST_F(RecorderTest, TitleHintIsStoredAsValidUtf8) {
    // Neither byte can occur in UTF-8, and each becomes its own U+FFFD, so two bad bytes give two
    // replacements. The space after the second escape also ends it; a hex digit there would be
    // read as part of it.
    auto id = rec->start("Porada \xff\xfe konec").value();
    auto got = get_recording(*db, id);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->value().title_hint, "Porada \xEF\xBF\xBD\xEF\xBF\xBD konec");
}

TEST_F(RecorderTest, IdleAndPausedEventsCarryTheRightFields) {
    auto id = rec->start(std::nullopt).value();
    ASSERT_TRUE(rec->pause());
    ASSERT_TRUE(rec->stop());
    auto ev = events.take();
    // The first event is the Recording one from start, so the pause is at index 1.
    const auto& paused = std::get<event::StateChanged>(ev[1]);
    EXPECT_EQ(paused.state, RecorderPhase::Paused);
    EXPECT_EQ(paused.rec_id, id);
    EXPECT_TRUE(paused.elapsed_ms.has_value());
    EXPECT_EQ(std::get<event::StateChanged>(ev.back()), idle_event());
}

// Runs the recorder with a segment recorder that writes real WAV files, and with no clock passed
// in. The joined file then takes the extension .wav, and its size and duration can be checked
// against the disk.
TEST(RecorderWav, RecordsAndQueuesAWavFile) {
    TempDir dir;
    auto db = QueueDb::open(dir.path() / "queue.sqlite3").value();
    Recorder rec(dir.path(), db, std::make_unique<WavTestRecorder>(), EventSink());
    auto id = rec.start(std::nullopt).value();
    EXPECT_EQ(rec.segment_recorder().levels(), (Levels{-18.0f, -24.0f}));
    ASSERT_TRUE(rec.pause());
    // While paused no segment is open, and both channels drop from their recording levels to -120.
    EXPECT_EQ(rec.segment_recorder().levels(), (Levels{-120.0f, -120.0f}));
    ASSERT_TRUE(rec.resume());
    auto done = rec.stop();
    ASSERT_TRUE(done) << done.error().display();
    const auto file = dir.path() / "recordings" / (id + ".wav");
    EXPECT_EQ(done->file_path, file.string());
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(static_cast<std::uint64_t>(*done->file_size), std::filesystem::file_size(file));
    // The test itself never waits between start and stop, so this lower bound rests on the audio
    // written, not on time spent here.
    EXPECT_GE(*done->duration_ms, 100);
}

}  // namespace
}  // namespace kelvarin
