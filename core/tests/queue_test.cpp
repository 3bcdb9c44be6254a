// The queue's transitions against a real store: the table as a whole, the race between a retry
// by hand and the upload worker's claim, the texts that enter from outside, and the plan of
// the page's list on a large table.
#include "kelvarin/core/queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "kelvarin/core/store.hpp"
#include "kelvarin/testing/support.hpp"
#include "store_sql.hpp"

namespace kelvarin {
namespace {

using testing::TempDir;

constexpr const char* kId = "0b7c2f4e-8d1a-4c3b-9e5f-1a2b3c4d5e6f";
constexpr const char* kNewId = "9f1c2b3a-4d5e-4f60-8a7b-8c9d0e1f2a3b";
constexpr std::int64_t kNow = 1'700'100'000;
constexpr std::int64_t kOld = kNow - 700'000;  // uploaded long before the retention cut-off

// A row in `state` with every column set, so that a transition's column changes show.
void plant(const QueueDb& db, std::string_view id, RowState state, std::int64_t created_at = 5,
           std::int64_t next_attempt_at = 0) {
    auto r = store_sql::with_conn(db, [&](sqlite3* c) {
        return store_sql::exec(
            c,
            "INSERT INTO recordings VALUES (?1, 1000, 2000, 'Porada', '/data/r.ogg', 3000, ?2, "
            "'srv-1', 'https://w/1', 2, ?3, 'dřívější chyba', ?4, NULL, ?5)",
            {id, row_state_text(state), next_attempt_at, kOld, created_at});
    });
    ASSERT_TRUE(r) << r.error().display();
}

// These tests are about which rows move, not about durability: a test store skips the syncs
// so that hundreds of rounds stay quick on a busy disk.
void without_syncs(const QueueDb& db) {
    ASSERT_TRUE(store_sql::with_conn(
        db, [](sqlite3* c) { return store_sql::exec(c, "PRAGMA synchronous=OFF"); }));
}

RecordingRow row(const QueueDb& db, std::string_view id) {
    auto r = get_recording(db, id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : RecordingRow{};
}

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db.emplace(QueueDb::open(dir.path() / "queue.sqlite3").value());
        without_syncs(*db);
    }
    TempDir dir;
    std::optional<QueueDb> db;
};

TEST(QueueStates, TextsRoundTrip) {
    for (RowState s : kAllRowStates)
        EXPECT_EQ(parse_row_state(row_state_text(s)), s);
    EXPECT_EQ(parse_row_state("Queued"), std::nullopt);
    EXPECT_EQ(parse_row_state(""), std::nullopt);
}

TEST(QueueStates, EveryEventHasExactlyOneRowInTheTable) {
    for (QueueEvent e : kAllQueueEvents) {
        int rows = 0;
        for (const auto& t : kQueueTransitions)
            rows += t.event == e ? 1 : 0;
        EXPECT_EQ(rows, 1) << queue_event_name(e);
    }
}

// Where each event takes a row, written out here rather than read from the code's table.
// Columns: recording, encoding, queued, uploading, uploaded, published, failed, deleted;
// "-" refused, "=" the row keeps its state (only its columns change).
struct ExpectedRow {
    QueueEvent event;
    std::array<std::string_view, 8> to;
};
constexpr ExpectedRow kExpected[] = {
    // clang-format off
    {QueueEvent::Encode,          {"encoding", "-", "-", "-", "-", "-", "-", "-"}},
    {QueueEvent::Join,            {"queued", "queued", "queued", "-", "queued", "queued", "queued", "queued"}},
    {QueueEvent::Fail,            {"failed", "failed", "failed", "-", "failed", "failed", "failed", "failed"}},
    {QueueEvent::Claim,           {"-", "-", "uploading", "-", "-", "-", "-", "-"}},
    {QueueEvent::Upload,          {"-", "-", "-", "uploaded", "-", "-", "-", "-"}},
    {QueueEvent::Reschedule,      {"-", "-", "-", "queued", "-", "-", "-", "-"}},
    {QueueEvent::Rekey,           {"-", "-", "-", "queued", "-", "-", "-", "-"}},
    {QueueEvent::UploadFail,      {"-", "-", "-", "failed", "-", "-", "-", "-"}},
    {QueueEvent::Delete,          {"-", "-", "-", "deleted", "deleted", "-", "-", "-"}},
    {QueueEvent::Publish,         {"-", "-", "-", "-", "published", "-", "-", "-"}},
    {QueueEvent::NoteServerError, {"-", "-", "-", "-", "=", "-", "-", "-"}},
    {QueueEvent::ClearFile,       {"-", "-", "-", "-", "=", "=", "-", "-"}},
    {QueueEvent::Requeue,         {"-", "-", "-", "queued", "-", "-", "-", "-"}},
    {QueueEvent::RetryNow,        {"-", "-", "queued", "-", "queued", "queued", "queued", "queued"}},
    // clang-format on
};

std::optional<RowState> expected_target(RowState from, QueueEvent event) {
    for (const auto& e : kExpected) {
        if (e.event != event) continue;
        const std::string_view to = e.to.at(static_cast<std::size_t>(from));
        if (to == "-") return std::nullopt;
        if (to == "=") return from;
        return parse_row_state(to).value();
    }
    ADD_FAILURE() << "no expected row for " << queue_event_name(event);
    return std::nullopt;
}

TEST(QueueStates, TheTableIsTheOneWrittenOut) {
    ASSERT_EQ(std::size(kExpected), std::size(kAllQueueEvents));
    for (QueueEvent event : kAllQueueEvents)
        for (RowState from : kAllRowStates)
            EXPECT_EQ(queue_target(from, event), expected_target(from, event))
                << queue_event_name(event) << " from " << row_state_text(from);
}

// Every (state, event) pair through its named transition: an allowed one moves the row (or
// keeps its state and changes its columns), a refused one says so and leaves the row as it was.
TEST_F(QueueTest, TransitionTable) {
    struct Run {
        std::function<CoreResult<Moved>(const QueueDb&)> apply;
        // The row after an allowed run, made from the row before.
        std::function<void(RecordingRow&)> change;
    };
    const std::map<QueueEvent, Run> runs = {
        {QueueEvent::Encode, {[](const QueueDb& d) { return mark_encoding(d, kId); }, {}}},
        {QueueEvent::Join,
         {[](const QueueDb& d) { return queue_joined(d, kId, "/data/new.ogg", 77, 88); },
          [](RecordingRow& r) {
              r.file_path = "/data/new.ogg";
              r.file_size = 77;
              r.duration_ms = 88;
              r.next_attempt_at = 0;
          }}},
        {QueueEvent::Fail,
         {[](const QueueDb& d) { return mark_failed(d, kId, "spojení selhalo"); },
          [](RecordingRow& r) { r.last_error = "spojení selhalo"; }}},
        {QueueEvent::Claim,
         {[](const QueueDb& d) -> CoreResult<Moved> {
              auto c = claim_next_due(d, kNow);
              if (!c) return std::unexpected(c.error());
              return *c ? Moved::Yes : Moved::Refused;
          },
          {}}},
        {QueueEvent::Upload,
         {[](const QueueDb& d) { return mark_uploaded(d, kId, "srv-2", kNow); },
          [](RecordingRow& r) {
              r.server_id = "srv-2";
              r.uploaded_at = kNow;
              r.last_error = std::nullopt;
          }}},
        {QueueEvent::Reschedule,
         {[](const QueueDb& d) { return reschedule(d, kId, 3, kNow + 30, "síť"); },
          [](RecordingRow& r) {
              r.upload_attempts = 3;
              r.next_attempt_at = kNow + 30;
              r.last_error = "síť";
          }}},
        {QueueEvent::Rekey,
         {[](const QueueDb& d) { return rekey(d, kId, kNewId, "nové id", "/data/new.ogg"); },
          [](RecordingRow& r) {
              r.id = kNewId;
              r.file_path = "/data/new.ogg";
              r.next_attempt_at = 0;
              r.last_error = "nové id";
          }}},
        {QueueEvent::UploadFail,
         {[](const QueueDb& d) { return mark_upload_failed(d, kId, "server error 400 (bad)"); },
          [](RecordingRow& r) { r.last_error = "server error 400 (bad)"; }}},
        {QueueEvent::Delete,
         {[](const QueueDb& d) { return mark_deleted(d, kId, "smazáno v Kelvarin", true); },
          [](RecordingRow& r) {
              r.last_error = "smazáno v Kelvarin";
              r.file_path = std::nullopt;
              r.next_attempt_at = 0;
          }}},
        {QueueEvent::Publish,
         {[](const QueueDb& d) { return mark_published(d, kId, "https://w/2", kNow); },
          [](RecordingRow& r) {
              r.web_url = "https://w/2";
              r.published_at = kNow;
          }}},
        {QueueEvent::NoteServerError,
         {[](const QueueDb& d) { return note_server_error(d, kId, "zpracování selhalo"); },
          [](RecordingRow& r) { r.last_error = "zpracování selhalo"; }}},
        {QueueEvent::ClearFile,
         {[](const QueueDb& d) -> CoreResult<Moved> {
              auto c = clear_expired_files(d, kNow - 604'800);
              if (!c) return std::unexpected(c.error());
              return c->empty() ? Moved::Refused : Moved::Yes;
          },
          [](RecordingRow& r) { r.file_path = std::nullopt; }}},
        {QueueEvent::Requeue,
         {[](const QueueDb& d) { return requeue_interrupted(d, kId); },
          [](RecordingRow& r) { r.next_attempt_at = 0; }}},
        {QueueEvent::RetryNow,
         {[](const QueueDb& d) -> CoreResult<Moved> {
              // The caller decides on the state it read.
              auto seen = get_recording(d, kId);
              if (!seen) return std::unexpected(seen.error());
              return retry_now(d, kId, (*seen)->state);
          },
          [](RecordingRow& r) { r.next_attempt_at = 0; }}},
    };
    ASSERT_EQ(runs.size(), std::size(kAllQueueEvents));

    for (QueueEvent event : kAllQueueEvents) {
        for (RowState from : kAllRowStates) {
            SCOPED_TRACE(fmt::format("{} from {}", queue_event_name(event), row_state_text(from)));
            const QueueDb& store = *db;
            ASSERT_TRUE(store_sql::with_conn(
                store, [](sqlite3* c) { return store_sql::exec(c, "DELETE FROM recordings"); }));
            plant(store, kId, from);
            const RecordingRow before = row(store, kId);
            const Run& run = runs.at(event);

            const std::uint64_t generation = store.generation();
            auto moved = run.apply(store);
            ASSERT_TRUE(moved) << moved.error().display();
            const auto to = expected_target(from, event);
            // The upload worker sleeps until a row moves: each move is heard, a refusal is not.
            EXPECT_EQ(store.generation() != generation, to.has_value());
            if (!to) {
                EXPECT_EQ(*moved, Moved::Refused);
                EXPECT_EQ(row(store, kId), before);
                continue;
            }
            EXPECT_EQ(*moved, Moved::Yes);
            RecordingRow want = before;
            want.state = *to;
            if (run.change) run.change(want);
            EXPECT_EQ(row(store, want.id), want);
            if (want.id != kId) {
                EXPECT_EQ(get_recording(store, kId).value(), std::nullopt);
            }
        }
    }
}

TEST_F(QueueTest, AMissingRowIsRefusedNotAnError) {
    EXPECT_EQ(mark_failed(*db, "nope", "x"), Moved::Refused);
    EXPECT_EQ(mark_uploaded(*db, "nope", "s", kNow), Moved::Refused);
    EXPECT_EQ(retry_now(*db, "nope", RowState::Failed), Moved::Refused);
    EXPECT_EQ(claim_next_due(*db, kNow).value(), std::nullopt);
}

// A retry compares with the state it read: one that read "failed" does not re-queue the row
// after somebody else queued and claimed it.
TEST_F(QueueTest, RetryOnlyFromTheStateItRead) {
    plant(*db, kId, RowState::Failed);
    ASSERT_EQ(retry_now(*db, kId, RowState::Queued), Moved::Refused);
    EXPECT_EQ(row(*db, kId).state, RowState::Failed);
    // A state the table refuses stays refused, whatever the caller read.
    plant(*db, kNewId, RowState::Uploading);
    EXPECT_EQ(retry_now(*db, kNewId, RowState::Uploading), Moved::Refused);
}

TEST_F(QueueTest, ClaimTakesTheOldestDueRowOnce) {
    plant(*db, "later", RowState::Queued, 7);
    plant(*db, "not-due", RowState::Queued, 1, kNow + 1);
    plant(*db, "first", RowState::Queued, 6);
    plant(*db, "second", RowState::Queued, 6);
    std::vector<std::string> order;
    while (auto c = claim_next_due(*db, kNow).value()) {
        EXPECT_EQ(c->state, RowState::Uploading);
        EXPECT_EQ(row(*db, c->id).state, RowState::Uploading);
        order.push_back(c->id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "later"}));
    EXPECT_EQ(row(*db, "not-due").state, RowState::Queued);
}

TEST_F(QueueTest, NextDueIsTheEarliestAttemptOfAQueuedRow) {
    EXPECT_EQ(next_due_at(*db).value(), std::nullopt);
    plant(*db, "uploading", RowState::Uploading, 1, kNow - 50);
    plant(*db, "failed", RowState::Failed, 1, kNow - 40);
    EXPECT_EQ(next_due_at(*db).value(), std::nullopt);
    plant(*db, "later", RowState::Queued, 1, kNow + 30);
    plant(*db, "sooner", RowState::Queued, 9, kNow + 10);
    EXPECT_EQ(next_due_at(*db).value(), kNow + 10);
    plant(*db, "overdue", RowState::Queued, 5, kNow - 5);
    EXPECT_EQ(next_due_at(*db).value(), kNow - 5);
}

// The retry command against the upload worker, from two threads on one row, many times: the
// row ends in one consistent state and is never claimed twice for one retry.
TEST_F(QueueTest, RetryAgainstClaimRace) {
    constexpr int kRounds = 300;
    int refused = 0, before_claim = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = fmt::format("race-{:04}", round);
        plant(*db, id, RowState::Queued);
        std::atomic<bool> go{false};
        std::optional<RowState> seen;
        Moved retried = Moved::Refused;
        std::optional<RecordingRow> claimed;
        Moved uploaded = Moved::Refused;

        std::thread command([&] {
            while (!go.load())
                std::this_thread::yield();
            // What retry_recording does: read, decide, write once.
            auto found = get_recording(*db, id).value();
            ASSERT_TRUE(found);
            seen = found->state;
            if (seen == RowState::Uploading) return;  // the command refuses a live row
            retried = retry_now(*db, id, *seen).value();
        });
        std::thread worker([&] {
            while (!go.load())
                std::this_thread::yield();
            claimed = claim_next_due(*db, kNow).value();
            if (claimed) uploaded = mark_uploaded(*db, claimed->id, "srv", kNow).value();
        });
        go = true;
        command.join();
        worker.join();

        SCOPED_TRACE(fmt::format("round {}, read {}", round, row_state_text(seen.value())));
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed->id, id);
        EXPECT_EQ(uploaded, Moved::Yes);  // nobody moved the row while it was uploading
        const RecordingRow after = row(*db, id);
        if (seen == RowState::Uploaded && retried == Moved::Yes) {
            // The user asked again after the upload had finished: queued once more, as asked.
            EXPECT_EQ(after.state, RowState::Queued);
            ASSERT_TRUE(claim_next_due(*db, kNow).value());  // its second, asked-for upload
            ASSERT_EQ(mark_uploaded(*db, id, "srv", kNow), Moved::Yes);
        } else {
            EXPECT_EQ(after.state, RowState::Uploaded);
            if (retried == Moved::Refused) ++refused;
            if (seen == RowState::Queued && retried == Moved::Yes) ++before_claim;
        }
        // Nothing is due any more: the one retry led to one upload at most.
        EXPECT_EQ(claim_next_due(*db, kNow).value(), std::nullopt);
    }
    RecordProperty("refused", refused);
    RecordProperty("retried_before_claim", before_claim);
}

// Texts from outside enter as valid UTF-8; texts that an older version stored with invalid
// bytes read back with U+FFFD instead of failing the whole list.
TEST_F(QueueTest, OutsideTextsAreValidUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    ASSERT_TRUE(insert_recording(*db, {kId, 1, "Porada \xff konec", 10}));
    EXPECT_EQ(row(*db, kId).title_hint, "Porada " + r + " konec");
    ASSERT_EQ(mark_failed(*db, kId, "chyba \xc3"), Moved::Yes);
    EXPECT_EQ(row(*db, kId).last_error, "chyba " + r);

    plant(*db, "old", RowState::Uploaded, 20);
    ASSERT_TRUE(store_sql::with_conn(*db, [](sqlite3* c) {
        return store_sql::exec(c,
                               "UPDATE recordings SET title_hint=CAST(X'4D6565749F' AS TEXT), "
                               "web_url=CAST(X'C328' AS TEXT) WHERE id='old'");
    }));
    auto list = list_recent(*db, 20);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "old");
    EXPECT_EQ((*list)[0].title_hint, "Meet" + r);
    EXPECT_EQ((*list)[0].web_url, r + "(");
    EXPECT_EQ((*list)[1].id, kId);
}

TEST_F(QueueTest, RetentionClearsInOneTransactionAndReportsWhatItCleared) {
    plant(*db, "a", RowState::Uploaded);
    plant(*db, "b", RowState::Published);
    plant(*db, "c", RowState::Failed);
    auto cleared = clear_expired_files(*db, kNow - 604'800).value();
    ASSERT_EQ(cleared.size(), 2u);
    for (const auto& f : cleared) {
        EXPECT_EQ(f.file_path, "/data/r.ogg");
        EXPECT_EQ(row(*db, f.id).file_path, std::nullopt);
    }
    EXPECT_EQ(row(*db, "c").file_path, "/data/r.ogg");
    EXPECT_TRUE(clear_expired_files(*db, kNow - 604'800).value().empty());

    // One refused update undoes the others: no path is cleared, so no file may go.
    plant(*db, "d", RowState::Uploaded);
    plant(*db, "e", RowState::Uploaded);
    ASSERT_TRUE(store_sql::with_conn(*db, [](sqlite3* c) {
        return store_sql::exec(c,
                               "CREATE TRIGGER refuse BEFORE UPDATE ON recordings WHEN OLD.id='e' "
                               "BEGIN SELECT RAISE(ABORT, 'disk je plný'); END");
    }));
    auto failed = clear_expired_files(*db, kNow - 604'800);
    ASSERT_FALSE(failed);
    EXPECT_EQ(row(*db, "d").file_path, "/data/r.ogg");
    EXPECT_EQ(row(*db, "e").file_path, "/data/r.ogg");
}

// The page's list reads the creation-time index at any size instead of sorting the table.
TEST_F(QueueTest, ListOfAHundredThousandRowsUsesTheIndex) {
    constexpr int kRows = 100'000;
    ASSERT_TRUE(store_sql::with_conn(*db, [&](sqlite3* c) {
        return store_sql::exec(
            c, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < {}) INSERT INTO recordings(id, started_at_ms, state, "
                           "created_at) SELECT printf('r%06d', i), 0, 'published', "
                           "1600000000 + i / 3 FROM n",
                           kRows - 1));
    }));
    auto plan = store_sql::with_conn(*db, [](sqlite3* c) -> CoreResult<std::string> {
        auto st = store_sql::Statement::prepare(
            c, "EXPLAIN QUERY PLAN " + store_sql::recent_list_sql(), {20});
        if (!st) return std::unexpected(st.error());
        std::string details;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return details;
            details += st->text_at(3).value() + "\n";
        }
    });
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_NE(plan->find("recordings_created_idx"), std::string::npos) << *plan;
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << *plan;

    auto list = list_recent(*db, 20).value();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().id, fmt::format("r{:06}", kRows - 1));
    EXPECT_EQ(list.back().id, fmt::format("r{:06}", kRows - 20));
}

// A store made before the creation-time index gains it at its next open, its rows untouched.
TEST(QueueIndex, AnOlderStoreGainsTheIndexAtOpen) {
    if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "sqlite3 CLI missing";
    TempDir dir;
    const auto path = dir.path() / "queue.sqlite3";
    const std::string old_schema(kSchema);
    auto made = testing::run_tool(
        {"sqlite3", path.string(),
         old_schema + "INSERT INTO recordings(id, started_at_ms, state, created_at) VALUES "
                      "('a', 1, 'queued', 5);"});
    ASSERT_EQ(made.status, 0) << made.out;
    {
        auto db = QueueDb::open(path);
        ASSERT_TRUE(db) << db.error().display();
        EXPECT_EQ(row(*db, "a").state, RowState::Queued);
    }
    auto names =
        testing::run_tool({"sqlite3", path.string(),
                           "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name;"});
    ASSERT_EQ(names.status, 0) << names.out;
    EXPECT_NE(names.out.find("recordings_created_idx\n"), std::string::npos) << names.out;
}

}  // namespace
}  // namespace kelvarin
