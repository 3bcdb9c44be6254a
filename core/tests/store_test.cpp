/*
 * Exercises the SQLite-backed store from the outside: schema, row mapping, settings, transactions,
 * locking between threads and the change counter. Most tests start from a fixture that opens a
 * fresh database in its own temporary directory, put rows in with raw SQL, call the store
 * functions and then read back through the store. Where the bytes on disk matter, a second reader
 * looks at the same file: the sqlite3 command line tool, a separate peer connection, or a store
 * reopened after the first handle is gone. Threaded tests share one connection through copies of
 * the handle and finish by joining their threads.
 */
#include "kelvarin/core/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/queue.hpp"
#include "kelvarin/testing/support.hpp"
#include "store_sql.hpp"

namespace kelvarin {
namespace {

using namespace store_sql;
using testing::run_tool;
using testing::TempDir;

constexpr const char* kId = "0b7c2f4e-8d1a-4c3b-9e5f-1a2b3c4d5e6f";

// Runs a select under the connection lock and maps each result row to a RecordingRow. Queries here
// that expect rows select RECORDING_COLUMNS, so the columns arrive in the order of the table.
CoreResult<std::vector<RecordingRow>> query_recordings(const QueueDb& db, std::string_view sql,
                                                       const std::vector<SqlValue>& params = {}) {
    return with_conn(db, [&](sqlite3* c) { return query_rows(c, sql, params); });
}

// No row is deleted in these tests, so rowid order is the order of insertion and results can be
// checked by index.
std::string all_rows_sql() {
    return fmt::format("SELECT {} FROM recordings ORDER BY rowid", RECORDING_COLUMNS);
}

// Goes around the store's own insert so that a test can begin in any state, even one normally
// reached by several moves. Columns not named here take their schema default or NULL. A failed
// ASSERT leaves only this helper: the test is marked failed, but the caller runs on.
void insert_row(const QueueDb& db, std::string_view id, std::string_view state) {
    auto r = with_conn(db, [&](sqlite3* c) {
        return exec(c,
                    "INSERT INTO recordings(id, started_at_ms, title_hint, state, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    {id, std::int64_t{1700000000123}, "Porada", state, std::int64_t{1700000000}});
    });
    ASSERT_TRUE(r) << r.error().display();
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Neither "data" nor "nested" exists yet, so opening has to create the parent directories
        // too. A fatal failure here makes gtest skip the test body, which is why tests dereference
        // store without checking it.
        auto db = QueueDb::open(dir.path() / "data" / "nested" / std::string(kDbFileName));
        ASSERT_TRUE(db) << db.error().display();
        store.emplace(std::move(*db));
    }
    // Must name the same file as SetUp, since the reopening and command line tests reach the
    // database through it.
    std::filesystem::path db_path() const {
        return dir.path() / "data" / "nested" / std::string(kDbFileName);
    }
    // Declared before store because members are destroyed in reverse order: the database handle
    // goes first, then the directory that holds its file.
    TempDir dir;
    // Optional so that a test can drop the handle with reset() and open the file anew.
    std::optional<QueueDb> store;
};

// The statements SQLite keeps for the opened store are the batch's and the list's index, as
// SQLite stores a CREATE (without "IF NOT EXISTS", white space aside).
TEST(Store, SchemaTextIsTheAppliedBatch) {
    // Pins the exact length in bytes. The comparison below ignores white space, so this is the
    // check that notices a change in spacing alone, and it has to be updated with any edit of the
    // batch that alters its length.
    EXPECT_EQ(kSchema.size(), 718u);
    // Turns each run of white space into one space and drops it at both ends. For "\n a\t\tb ",
    // the leading run is skipped while out is empty, the first tab becomes a space, the second is
    // skipped, and the last space is popped, giving "a b".
    auto squeeze = [](std::string_view text) {
        std::string out;
        for (char c : text) {
            const bool space = c == ' ' || c == '\n' || c == '\t';
            if (space && (out.empty() || out.back() == ' ')) continue;
            out += space ? ' ' : c;
        }
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out;
    };
    auto as_stored = [&](std::string_view text) {
        std::string statement = squeeze(text);
        // 14 is the length of "IF NOT EXISTS " with its trailing space, so "CREATE TABLE IF NOT
        // EXISTS t" becomes "CREATE TABLE t" with a single space left between the words.
        if (const auto at = statement.find("IF NOT EXISTS "); at != std::string::npos)
            statement.erase(at, 14);
        return statement;
    };
    std::vector<std::string> batch;
    std::string_view rest = kSchema;
    // Splits at every semicolon without parsing SQL, so the batch can't hold one inside a literal
    // or a comment.
    for (auto end = rest.find(';'); end != std::string_view::npos; end = rest.find(';')) {
        batch.push_back(as_stored(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    // Only white space may follow the last semicolon; a final statement without one would show up
    // here instead of being dropped.
    EXPECT_EQ(squeeze(rest), "");
    // The index that the recordings list is read by comes after the batch.
    batch.push_back(as_stored(kCreatedIndex));
    TempDir dir;
    // The opened store is a temporary that is gone when this statement ends, so the peer reads
    // what was left in the file.
    ASSERT_TRUE(QueueDb::open(dir / "queue.sqlite3"));
    testing::SqlPeer peer(dir / "queue.sqlite3");
    // SQLite lists the indexes it makes for itself, such as the one behind a text primary key,
    // with a NULL sql; they are filtered out since no CREATE was written for them. Rowid order is
    // the order of creation, which must equal the order of batch.
    const std::string stored_text =
        peer.text("SELECT sql FROM sqlite_master WHERE sql NOT NULL ORDER BY rowid");
    std::vector<std::string> stored;
    std::string_view lines = stored_text;
    // Each stored statement ends where the next begins with CREATE.
    for (auto at = lines.find("\nCREATE "); !lines.empty(); at = lines.find("\nCREATE ")) {
        stored.push_back(squeeze(lines.substr(0, at)));
        // The last statement has no successor, so at is npos and substr took all the rest. Without
        // the break, at + 1 would wrap to 0, nothing would be removed and the loop would not end.
        if (at == std::string_view::npos) break;
        lines.remove_prefix(at + 1);
    }
    EXPECT_EQ(stored, batch);
}

TEST_F(StoreTest, SqliteCliSeesTheSchemaAndRows) {
    if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "sqlite3 CLI missing";
    insert_row(*store, kId, "recording");
    ASSERT_TRUE(set_setting(*store, "server_url", "https://example.test"));

    // The command line tool is another process reading the file while the fixture's store is still
    // open, so it sees only what has been committed. The filter hides SQLite's internal objects,
    // whose names begin with "sqlite_".
    auto schema = run_tool(
        {"sqlite3", db_path().string(),
         "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name;"});
    ASSERT_EQ(schema.status, 0) << schema.out;
    EXPECT_EQ(schema.out,
              "table|recordings\nindex|recordings_created_idx\nindex|recordings_queue_idx\n"
              "table|settings\n");

    // Ties RECORDING_COLUMNS to the table: it must name every column, in declared order, separated
    // by a comma and one space. A column added to the schema alone fails here.
    auto cols = run_tool({"sqlite3", db_path().string(),
                          "SELECT group_concat(name, ', ') FROM pragma_table_info('recordings');"});
    ASSERT_EQ(cols.status, 0) << cols.out;
    EXPECT_EQ(cols.out, std::string(RECORDING_COLUMNS) + "\n");

    // The row was inserted without attempts, next attempt or duration, so the output shows the two
    // defaults as 0 and the NULL test as 1.
    auto row = run_tool({"sqlite3", db_path().string(),
                         "SELECT id, state, upload_attempts, next_attempt_at, duration_ms IS NULL "
                         "FROM recordings; SELECT key FROM settings;"});
    ASSERT_EQ(row.status, 0) << row.out;
    EXPECT_EQ(row.out, fmt::format("{}|recording|0|0|1\nserver_url\n", kId));
}

TEST_F(StoreTest, RowsWrittenByTheCliMapFieldByField) {
    if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "sqlite3 CLI missing";
    auto w =
        run_tool({"sqlite3", db_path().string(),
                  fmt::format("INSERT INTO recordings VALUES ('{}', 5, 6, 'titul', '/x/y.ogg', 7, "
                              "'uploaded', 'srv', 'https://w', 2, 9, 'chyba', 10, NULL, 11);",
                              kId)});
    ASSERT_EQ(w.status, 0) << w.out;
    auto got = get_recording(*store, kId);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->has_value());
    const RecordingRow want{kId,   5,           6, "titul", "/x/y.ogg", 7,  RowState::Uploaded,
                            "srv", "https://w", 2, 9,       "chyba",    10, std::nullopt,
                            11};
    EXPECT_EQ(**got, want);
}

TEST_F(StoreTest, ReopeningKeepsRows) {
    insert_row(*store, kId, "queued");
    // Drops the fixture's handle before the second open, so the rows found afterwards came from
    // the file. Opening applies the schema to a database that already has it, which must neither
    // fail nor clear the tables.
    store.reset();
    auto again = QueueDb::open(db_path());
    ASSERT_TRUE(again);
    auto rows = query_recordings(*again, all_rows_sql());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].state, RowState::Queued);
    EXPECT_EQ((*rows)[0].title_hint, "Porada");
    EXPECT_EQ((*rows)[0].duration_ms, std::nullopt);
}

TEST(Store, OpenFailsWithIoWhenTheParentCannotBeCreated) {
    TempDir dir;
    // A regular file where a directory is needed makes creating the parent fail whatever the
    // user's permissions are. The error must be an IoError, as SQLite has not been involved yet.
    const auto blocker = dir.path() / "file";
    { std::ofstream(blocker) << "x"; }
    auto db = QueueDb::open(blocker / "sub" / "queue.sqlite3");
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is<IoError>()) << db.error().debug();
}

TEST(Store, OpenFailsWithDbOnAFileThatIsNoDatabase) {
    TempDir dir;
    const auto path = dir.path() / "queue.sqlite3";
    { std::ofstream(path) << std::string(4096, 'x'); }
    // SQLite opens files lazily and notices a bad header only when a statement first reads the
    // file. The failure has to come out of open itself, not out of the first later query.
    auto db = QueueDb::open(path);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is<DbError>()) << db.error().debug();
    EXPECT_TRUE(db.error().display().starts_with("db: "));
}

TEST_F(StoreTest, SettingsRoundTrip) {
    auto none = get_setting(*store, "auto_mode");
    // Two layers: the outer result says the read worked, the inner optional says the key has no
    // value.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    ASSERT_TRUE(set_setting(*store, "auto_mode", "ask"));
    // A second write to the same key replaces the value instead of failing on the duplicate.
    ASSERT_TRUE(set_setting(*store, "auto_mode", "off"));
    EXPECT_EQ(get_setting(*store, "auto_mode").value(), "off");
    ASSERT_TRUE(delete_setting(*store, "auto_mode"));
    EXPECT_EQ(get_setting(*store, "auto_mode").value(), std::nullopt);
    EXPECT_TRUE(delete_setting(*store, "never_set"));
}

TEST_F(StoreTest, SettingValuesAreNeverLogged) {
    // Lowers the threshold so that the most detailed messages reach the capture as well; at Info a
    // leak at Trace level would go unnoticed.
    log::set_level(log::Level::Trace);
    log::Capture cap;
    ASSERT_TRUE(set_setting(*store, "device_token", "tajny-token-123"));
    ASSERT_TRUE(get_setting(*store, "device_token"));
    log::set_level(log::Level::Info);
    EXPECT_FALSE(cap.contains("tajny-token-123"));
}

TEST_F(StoreTest, UpdatesChangeOnlyTheirColumns) {
    insert_row(*store, kId, "recording");
    // 99 is a marker: the moves to Encoding and Failed must leave it alone, while the retry must
    // put it back to 0.
    ASSERT_TRUE(with_conn(
        *store, [](sqlite3* c) { return exec(c, "UPDATE recordings SET next_attempt_at=99"); }));
    ASSERT_EQ(mark_encoding(*store, kId), Moved::Yes);
    auto row = get_recording(*store, kId).value().value();
    EXPECT_EQ(row.state, RowState::Encoding);
    EXPECT_EQ(row.next_attempt_at, 99);
    ASSERT_EQ(mark_failed(*store, kId, "přerušeno — žádná data"), Moved::Yes);
    row = get_recording(*store, kId).value().value();
    EXPECT_EQ(row.state, RowState::Failed);
    EXPECT_EQ(row.next_attempt_at, 99);
    ASSERT_EQ(retry_now(*store, kId, RowState::Failed), Moved::Yes);
    row = get_recording(*store, kId).value().value();
    EXPECT_EQ(row.state, RowState::Queued);
    EXPECT_EQ(row.next_attempt_at, 0);
    // A retry resets the schedule but keeps the text of the last failure.
    EXPECT_EQ(row.last_error, "přerušeno — žádná data");
    EXPECT_EQ(row.title_hint, "Porada");
}

// The schema itself refuses rows the mapping could not read back.
TEST_F(StoreTest, SchemaConstraints) {
    struct Case {
        const char* name;
        const char* insert;
        int extended_code;
    };
    // Each of the first three inserts leaves out one required column and is otherwise complete, so
    // the constraint reported can only come from that column.
    const Case cases[] = {
        {"no state", "INSERT INTO recordings(id, started_at_ms, created_at) VALUES (?1, 1, 1)",
         SQLITE_CONSTRAINT_NOTNULL},
        {"no start", "INSERT INTO recordings(id, state, created_at) VALUES (?1, 'queued', 1)",
         SQLITE_CONSTRAINT_NOTNULL},
        {"no creation time",
         "INSERT INTO recordings(id, started_at_ms, state) VALUES (?1, 1, 'queued')",
         SQLITE_CONSTRAINT_NOTNULL},
        {"same id twice",
         "INSERT INTO recordings(id, started_at_ms, state, created_at) VALUES (?1, 1, 'x', 1)",
         SQLITE_CONSTRAINT_PRIMARYKEY},
    };
    insert_row(*store, kId, "recording");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the duplicate reuses the stored id.
        const bool dup = c.extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
        auto r = with_conn(
            *store, [&](sqlite3* conn) { return exec(conn, c.insert, {dup ? kId : "other"}); });
        ASSERT_FALSE(r);
        const auto* db = r.error().get<DbError>();
        // get returns null when the error is of another kind, so this must stay a fatal check
        // ahead of the dereferences below.
        ASSERT_NE(db, nullptr) << r.error().debug();
        EXPECT_EQ(db->extended_code, c.extended_code) << db->message;
        // An extended code carries the primary code in its low byte: SQLITE_CONSTRAINT_NOTNULL is
        // 1299, and 1299 & 0xFF is 19, which is SQLITE_CONSTRAINT.
        EXPECT_EQ(db->code, SQLITE_CONSTRAINT);
    }
    auto settings = with_conn(*store, [](sqlite3* conn) {
        return exec(conn, "INSERT INTO settings(key, value) VALUES ('k', NULL)");
    });
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().get<DbError>()->extended_code, SQLITE_CONSTRAINT_NOTNULL);
    // Defaults of the columns the start leaves out.
    const auto row = get_recording(*store, kId).value().value();
    EXPECT_EQ(row.upload_attempts, 0);
    EXPECT_EQ(row.next_attempt_at, 0);
    EXPECT_EQ(row.duration_ms, std::nullopt);
}

TEST_F(StoreTest, FailureTextIsStoredAsValidUtf8) {
    insert_row(*store, kId, "recording");
    // The byte FF cannot occur in UTF-8. The slash after it also ends the hex escape, which would
    // otherwise swallow any hex digits that followed.
    ASSERT_EQ(mark_failed(*store, kId, "segment /data/\xff/seg-000.ogg nelze otevřít"), Moved::Yes);
    auto got = get_recording(*store, kId);
    ASSERT_TRUE(got) << got.error().display();
    // The single bad byte becomes U+FFFD, three bytes long in UTF-8, and the valid text around it,
    // accents included, stays as it was.
    EXPECT_EQ(got->value().last_error, "segment /data/\xEF\xBF\xBD/seg-000.ogg nelze otevřít");
}

TEST_F(StoreTest, MissingIdsAreNoError) {
    EXPECT_EQ(mark_failed(*store, "nope", "x"), Moved::Refused);
    EXPECT_EQ(retry_now(*store, "nope", RowState::Failed), Moved::Refused);
    auto got = get_recording(*store, "nope");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_TRUE(query_recordings(*store, all_rows_sql()).value().empty());
}

// A value of the wrong type is an error, never a default; and no partial list comes back.
TEST_F(StoreTest, StrictRowMapping) {
    struct Case {
        const char* name;
        const char* update;
    };
    // SQLite's column types are only affinities: 'lang' and 1.5 can't be turned into integers
    // without loss and are stored as they are, as is the blob. The updates therefore succeed, and
    // it is the reading side that has to refuse the row.
    const Case cases[] = {
        {"text in an integer column", "UPDATE recordings SET duration_ms='lang' WHERE id=?1"},
        {"real in an integer column", "UPDATE recordings SET upload_attempts=1.5 WHERE id=?1"},
        {"unknown state", "UPDATE recordings SET state='verloren' WHERE id=?1"},
        {"blob in a text column", "UPDATE recordings SET server_id=X'00' WHERE id=?1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // A new database for each case keeps the damage of one from failing the next.
        auto db = QueueDb::open(d.path() / "q.sqlite3").value();
        insert_row(db, "a", "queued");
        insert_row(db, "b", "queued");
        // Only "b", the second row, is damaged. The list has thus already read a good row when it
        // fails, and "a" can still be fetched alone.
        ASSERT_TRUE(with_conn(db, [&](sqlite3* conn) { return exec(conn, c.update, {"b"}); }));
        auto rows = query_recordings(db, all_rows_sql());
        ASSERT_FALSE(rows);
        EXPECT_TRUE(rows.error().is<DbError>()) << rows.error().debug();
        EXPECT_TRUE(get_recording(db, "a").value().has_value());
        EXPECT_FALSE(get_recording(db, "b"));
    }
}

TEST_F(StoreTest, QueryBindsParametersInOrder) {
    insert_row(*store, "a", "queued");
    insert_row(*store, "b", "failed");
    insert_row(*store, "c", "queued");
    // Row "a" is excluded by its id and "b" by its state, leaving "c". With the parameters
    // swapped, state='a' would match nothing.
    auto rows = query_recordings(
        *store,
        fmt::format("SELECT {} FROM recordings WHERE state=?1 AND id<>?2 ORDER BY rowid",
                    RECORDING_COLUMNS),
        {"queued", "a"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].id, "c");
    auto bad = query_recordings(*store, "SELECT nonsense FROM nowhere");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("db: ")) << bad.error().display();
}

TEST_F(StoreTest, TransactionRollsBackUnlessCommitted) {
    {
        // The block ends the transaction without a commit, and its destructor rolls the insert
        // back. Statements inside run on raw(), the connection the transaction already holds.
        auto tx = begin(*store);
        ASSERT_TRUE(tx) << tx.error().display();
        ASSERT_TRUE(exec(tx->raw(), "INSERT INTO settings(key, value) VALUES ('k', 'v')"));
    }
    EXPECT_EQ(get_setting(*store, "k").value(), std::nullopt);
    {
        auto tx = begin(*store).value();
        ASSERT_TRUE(exec(tx.raw(), "INSERT INTO settings(key, value) VALUES ('k', 'v')"));
        ASSERT_TRUE(tx.commit());
        // A commit works once; a second one reports failure, and the first one's write stands.
        EXPECT_FALSE(tx.commit());
    }
    EXPECT_EQ(get_setting(*store, "k").value(), "v");
}

TEST_F(StoreTest, TransactionHoldsTheLockUntilItEnds) {
    std::atomic<bool> written{false};
    // Declared outside the block so that it can be joined after the transaction has ended. A join
    // inside would wait for a writer that is itself waiting for the lock.
    std::thread other;
    {
        auto tx = begin(*store).value();
        other = std::thread([&] {
            ASSERT_TRUE(set_setting(*store, "later", "1"));
            written = true;
        });
        // The writer must wait for the transaction; give it every chance to cut in.
        for (int i = 0; i < 20; ++i)
            std::this_thread::yield();
        // Can't fail by bad timing: if the other thread has not even started, written is still
        // false. A slow machine only makes the check weaker.
        EXPECT_FALSE(written.load());
        ASSERT_TRUE(exec(tx.raw(), "INSERT INTO settings(key, value) VALUES ('first', '1')"));
        ASSERT_TRUE(tx.commit());
    }
    other.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(get_setting(*store, "first").value(), "1");
}

// A holder that dies between BEGIN and its end must not swallow the writes that follow.
TEST_F(StoreTest, TransactionLeftOpenByAFailedHolderIsRolledBack) {
    log::Capture cap;
    try {
        // The exception passes through with_conn, which must give up the lock on the way out, or
        // the set_setting below would wait forever.
        with_conn(*store, [](sqlite3* c) {
            (void)exec(c, "BEGIN");
            (void)exec(c, "INSERT INTO settings(key, value) VALUES ('lost', '1')");
            throw std::runtime_error("holder failed");
            return 0;
        });
    } catch (const std::runtime_error&) {
    }
    // The next holder finds the transaction still open, rolls it back with a log message and then
    // writes. Without the rollback, "kept" would join the abandoned transaction and be lost with
    // it when the connection closes.
    ASSERT_TRUE(set_setting(*store, "kept", "1"));
    EXPECT_TRUE(cap.contains("nedokončená transakce"));
    // The same connection would also see its own uncommitted rows, so only a reopened file proves
    // which write landed.
    store.reset();
    auto again = QueueDb::open(db_path()).value();
    EXPECT_EQ(get_setting(again, "kept").value(), "1");
    EXPECT_EQ(get_setting(again, "lost").value(), std::nullopt);
}

TEST_F(StoreTest, CopiesShareOneConnectionAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns a copy of the handle, and its keys carry the thread number, so 4
        // threads with 25 writes each must leave exactly 100 rows.
        threads.emplace_back([copy = *store, t] {
            for (int i = 0; i < 25; ++i) {
                ASSERT_TRUE(set_setting(copy, fmt::format("k{}-{}", t, i), "v"));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto n = with_conn(*store, [](sqlite3* c) {
        auto st = Statement::prepare(c, "SELECT count(*) FROM settings").value();
        EXPECT_TRUE(st.step().value());
        return st.int64_at(0).value();
    });
    EXPECT_EQ(n, 100);
}

// The change feed hears every write that lands, whichever store function made it, and nothing
// that leaves the file as it was: a waiter that wakes for nothing would only burn a pass.
TEST_F(StoreTest, GenerationMovesWithEachCommittedWriteOnly) {
    insert_row(*store, kId, "queued");
    ASSERT_TRUE(set_setting(*store, "kept", "1"));
    static const NewRecording second{"second", 1, std::nullopt, 2};
    struct Case {
        std::string name;
        std::function<void(const QueueDb&)> run;
        bool moves;
    };
    // Cases run in this order on one store and build on each other: the refused move needs the row
    // already failed, and the duplicate insert needs "second" already stored. Rewriting an equal
    // value still counts as a write, since the row is updated all the same.
    const Case cases[] = {
        {"setting written", [](const QueueDb& d) { ASSERT_TRUE(set_setting(d, "k", "v")); }, true},
        {"same value again", [](const QueueDb& d) { ASSERT_TRUE(set_setting(d, "k", "v")); }, true},
        {"settings in one transaction",
         [](const QueueDb& d) {
             ASSERT_TRUE(set_settings(d, {{"a", "1"}, {"b", "2"}}));
         },
         true},
        {"setting deleted", [](const QueueDb& d) { ASSERT_TRUE(delete_setting(d, "kept")); }, true},
        {"missing setting deleted",
         [](const QueueDb& d) { ASSERT_TRUE(delete_setting(d, "never")); }, false},
        {"recording inserted", [](const QueueDb& d) { ASSERT_TRUE(insert_recording(d, second)); },
         true},
        {"row moved", [](const QueueDb& d) { ASSERT_EQ(mark_failed(d, kId, "x"), Moved::Yes); },
         true},
        {"transition refused",
         [](const QueueDb& d) { ASSERT_EQ(mark_encoding(d, kId), Moved::Refused); }, false},
        {"duplicate insert fails",
         [](const QueueDb& d) { ASSERT_FALSE(insert_recording(d, second)); }, false},
        {"reads",
         [](const QueueDb& d) {
             ASSERT_TRUE(get_setting(d, "k"));
             ASSERT_TRUE(list_recent(d, 10));
             ASSERT_EQ(claim_next_due(d, 0).value(), std::nullopt);
         },
         false},
        {"transaction rolled back",
         [](const QueueDb& d) {
             auto tx = begin(d).value();
             ASSERT_TRUE(exec(tx.raw(), "INSERT INTO settings(key, value) VALUES ('r', '1')"));
         },
         false},
        {"transaction committed",
         [](const QueueDb& d) {
             auto tx = begin(d).value();
             ASSERT_TRUE(exec(tx.raw(), "INSERT INTO settings(key, value) VALUES ('c', '1')"));
             ASSERT_TRUE(tx.commit());
         },
         true},
        {"transaction left open, then rolled back by the next holder",
         [](const QueueDb& d) {
             with_conn(d, [](sqlite3* c) {
                 (void)exec(c, "BEGIN");
                 (void)exec(c, "INSERT INTO settings(key, value) VALUES ('lost', '1')");
             });
             // A plain read is enough to be the next holder: it clears the abandoned transaction,
             // and since nothing was committed the counter stays put.
             ASSERT_TRUE(get_setting(d, "k"));
         },
         false},
        {"write through a copy", [](QueueDb copy) { ASSERT_TRUE(set_setting(copy, "k", "w")); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = store->generation();
        c.run(*store);
        // Only inequality is checked, so a case may move the counter by more than one. It is read
        // through the fixture's handle, which shows that a write through a copy counts here too.
        EXPECT_EQ(store->generation() != before, c.moves);
    }
}

// A waiter sleeps until a write from another thread, through another copy, or until its stop;
// either must end a wait whose deadline is an hour away.
TEST_F(StoreTest, AWriteOrAStopEndsTheWaitForAChange) {
    struct Case {
        std::string name;
        bool write;  // else: the stop
    };
    for (const Case& c : {Case{"write", true}, Case{"stop", false}}) {
        SCOPED_TRACE(c.name);
        Signal stop;
        Signal done;
        std::atomic<bool> changed{false};
        // Taken before the thread starts, so a write that lands before the waiter falls asleep
        // already differs from since and ends the wait at once.
        const std::uint64_t since = store->generation();
        std::thread waiter([&, copy = *store] {
            const auto in_an_hour = std::chrono::steady_clock::now() + std::chrono::hours(1);
            changed = copy.wait_for_change(since, in_an_hour, stop);
            done.raise();
        });
        // Most likely asleep by now; a wake that comes earlier must not be lost either.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.write) {
            ASSERT_TRUE(set_setting(*store, "k", "v"));
        } else {
            // The waiter sleeps on the store, not on the signal, so raising alone would not wake
            // it. The flag goes up first so that the woken waiter finds it set.
            stop.raise();
            store->wake_waiters();
        }
        EXPECT_TRUE(done.wait_for(std::chrono::seconds(30)));
        // If the wake was lost, the expectation above has failed after 30 seconds; stopping the
        // waiter here keeps the join from blocking for the rest of the hour.
        if (!done.raised()) {
            stop.raise();
            store->wake_waiters();
        }
        waiter.join();
        // The result tells the two endings apart: true for a change, false for a stop. It is read
        // after the join, when the waiter has finished.
        EXPECT_EQ(changed.load(), c.write);
    }
}

}  // namespace
}  // namespace kelvarin
