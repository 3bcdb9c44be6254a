/*
 * Runs the SQLite store: it opens the database, serialises access to its one connection and reads
 * and writes rows and settings. An operation takes a Lock or a Transaction, prepares a Statement
 * on the raw connection and turns SQLite failures into CoreError values. When a Lock ends after
 * committed row changes, it moves the change counter on and wakes the threads in wait_for_change.
 * Because the mutex is not recursive, code holding a Lock or Transaction must use the
 * raw-connection helpers, not functions that lock again.
 */
#include "kelvarin/core/store.hpp"

#include <sqlite3.h>

#include "store_file.hpp"
#include "store_sql.hpp"
#include "store_vfs.hpp"

#include <system_error>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin {

namespace {

constexpr std::string_view kLogTarget = log::target::kStore;

constexpr std::string_view kSqlGetSetting = "SELECT value FROM settings WHERE key=?1";
// The upsert relies on a unique key column: a second write of the same key replaces the value and
// adds no row.
constexpr std::string_view kSqlSetSetting =
    "INSERT INTO settings(key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kSqlDeleteSetting = "DELETE FROM settings WHERE key=?1";

// The order is that of the column indexes in row_to_recording, for example "state" at 6 and
// "created_at" at 14. The length, 15, is the column count a query must deliver.
const char* const kColumnNames[] = {
    "id",          "started_at_ms",   "duration_ms",     "title_hint",
    "file_path",   "file_size",       "state",           "server_id",
    "web_url",     "upload_attempts", "next_attempt_at", "last_error",
    "uploaded_at", "published_at",    "created_at",
};

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

// A row-mapping failure: code 0, like the SQLite layer's column-type error.
DbError column_error(sqlite3_stmt* stmt, int col, int type) {
    // SQLite returns a null name when it runs out of memory, hence the "?" below.
    const char* name = sqlite3_column_name(stmt, col);
    return DbError{0, 0,
                   fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                               col, name ? name : "?")};
}

}  // namespace

using namespace store_sql;

struct QueueDb::Inner {
    sqlite3* conn = nullptr;
    // Guards the connection, which is opened with SQLITE_OPEN_NOMUTEX and so has no lock of its
    // own. The change feed has a separate mutex, so a thread waiting for news does not hold up
    // database work.
    std::mutex mu;
    Changes changes;
    ~Inner() {
        if (conn) sqlite3_close_v2(conn);
    }
};

DbError store_sql::db_error(sqlite3* conn) {
    // Read this before another call on the connection replaces the error. The low byte is the
    // primary code: 1032 (SQLITE_READONLY_DBMOVED) & 0xff gives 8 (SQLITE_READONLY).
    const int ext = sqlite3_extended_errcode(conn);
    return DbError{ext & 0xff, ext, sqlite3_errmsg(conn)};
}

void store_sql::Changes::bump() {
    {
        // Under the mutex, so a waiter between its check and its sleep cannot miss the wake.
        std::lock_guard l(mu);
        ++generation;
    }
    cv.notify_all();
}

// ---- Lock --------------------------------------------------------------------------------

store_sql::Lock::Lock(std::unique_lock<std::mutex> lock, sqlite3* conn, Changes* changes)
    : lock_(std::move(lock)),
      conn_(conn),
      changes_(changes),
      total_before_(sqlite3_total_changes64(conn)) {}

store_sql::Lock::~Lock() {
    // Rows changed inside a transaction still open are no news yet: the next holder rolls
    // them back.
    if (!conn_ || !changes_ || sqlite3_get_autocommit(conn_) == 0) return;
    // The total only grows, so a difference means rows were touched: 40 at the start and 41 now is
    // one bump, while an UPDATE matching no row gives none. The store mutex is still held here,
    // since members are destroyed after this body; the order is therefore store mutex first, feed
    // mutex second, and must not be reversed elsewhere.
    if (sqlite3_total_changes64(conn_) != total_before_) changes_->bump();
}

void store_sql::Lock::forget_changes() {
    // SQLite does not lower its total on a rollback. With 40 at the start and three inserts undone
    // it stays at 43, so 43 becomes the new base and the destructor sees no change.
    if (conn_) total_before_ = sqlite3_total_changes64(conn_);
}

// ---- Statement ---------------------------------------------------------------------------

Statement& store_sql::Statement::operator=(Statement&& o) noexcept {
    // Without this test a self-move would finalize the very statement it is meant to keep.
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        conn_ = std::exchange(o.conn_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

store_sql::Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

CoreResult<Statement> store_sql::Statement::prepare(sqlite3* conn, std::string_view sql,
                                                    const std::vector<SqlValue>& params) {
    Statement st;
    st.conn_ = conn;
    // The length is passed because a string_view need not end in a NUL. Only the first statement
    // of the text is compiled; whatever follows it is ignored.
    if (sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &st.stmt_, nullptr) !=
        SQLITE_OK) {
        return std::unexpected(CoreError(db_error(conn)));
    }
    // Text holding only blanks or comments compiles without an error but yields no statement.
    if (!st.stmt_) {
        return std::unexpected(CoreError(DbError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"}));
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] is ?1. A value too many fails with
        // SQLITE_RANGE; a parameter left without a value stays NULL.
        const int idx = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        const auto& v = params[i].v;
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(st.stmt_, idx, *n);
        } else if (const auto* s = std::get_if<std::string>(&v)) {
            // SQLITE_TRANSIENT makes SQLite copy the text, because the caller's vector is often a
            // temporary that is gone before a later step.
            rc = sqlite3_bind_text64(st.stmt_, idx, s->data(), s->size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(st.stmt_, idx);
        }
        if (rc != SQLITE_OK) return std::unexpected(CoreError(db_error(conn)));
    }
    return st;
}

CoreResult<bool> store_sql::Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(CoreError(db_error(conn_)));
}

CoreResult<std::optional<std::int64_t>> store_sql::Statement::opt_int64_at(int col) const {
    // The type is read before the value, as sqlite3_column_int64 would quietly convert: the text
    // "12" would come back as 12 instead of an error.
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return std::unexpected(CoreError(column_error(stmt_, col, type)));
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, col)};
}

CoreResult<std::int64_t> store_sql::Statement::int64_at(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    // NULL fails here too, as "Invalid column type Null at index: 9, name: upload_attempts" for
    // instance.
    if (type != SQLITE_INTEGER) return std::unexpected(CoreError(column_error(stmt_, col, type)));
    return sqlite3_column_int64(stmt_, col);
}

CoreResult<std::optional<std::string>> store_sql::Statement::opt_text_at(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return std::unexpected(CoreError(column_error(stmt_, col, type)));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The byte count is asked for after the text, so it belongs to the UTF-8 form just fetched. It
    // also keeps text behind an embedded NUL.
    const int n = sqlite3_column_bytes(stmt_, col);
    const std::string_view s(p ? p : "", p ? static_cast<std::size_t>(n) : 0);
    // Written by an older version or by hand: read what can be read, never fail the list.
    if (!utf8::is_valid(s)) return std::optional<std::string>{utf8::lossy(s)};
    // Copied, since SQLite's buffer lasts only until the next step or the finalize.
    return std::optional<std::string>{std::string(s)};
}

CoreResult<std::string> store_sql::Statement::text_at(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_TEXT) return std::unexpected(CoreError(column_error(stmt_, col, type)));
    auto v = opt_text_at(col);
    if (!v) return std::unexpected(std::move(v.error()));
    // The inner optional is filled: NULL was already turned away by the type check.
    return std::move(**v);
}

// ---- free helpers on a raw connection ----------------------------------------------------

CoreResult<void> store_sql::exec(sqlite3* conn, std::string_view sql,
                                 const std::vector<SqlValue>& params) {
    auto st = Statement::prepare(conn, sql, params);
    if (!st) return std::unexpected(std::move(st.error()));
    // Stepped until done, because a statement that returns rows is not complete after its first
    // step.
    while (true) {
        auto r = st->step();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) return {};
    }
}

CoreResult<std::int64_t> store_sql::exec_changes(sqlite3* conn, std::string_view sql,
                                                 const std::vector<SqlValue>& params) {
    if (auto r = exec(conn, sql, params); !r) return std::unexpected(std::move(r.error()));
    // SQLite keeps this count from the last INSERT, UPDATE or DELETE; another kind of statement
    // would return an older number. The caller's Lock keeps other threads from writing in between.
    return static_cast<std::int64_t>(sqlite3_changes64(conn));
}

CoreResult<RecordingRow> store_sql::row_to_recording(const Statement& st) {
    // Checked first because reading a column index outside the result is undefined in SQLite.
    if (sqlite3_column_count(st.raw()) != static_cast<int>(std::size(kColumnNames))) {
        return std::unexpected(
            CoreError(DbError{0, 0,
                              fmt::format("expected {} columns, got {}", std::size(kColumnNames),
                                          sqlite3_column_count(st.raw()))}));
    }
    RecordingRow row;
    CoreError err{DbError{}};
    bool ok = true;
    // Keeps the first error: once ok is false, later reads still run but their results are
    // dropped, so the message names the leftmost bad column.
    auto take = [&](auto&& result, auto& field) {
        if (!ok) return;
        if (!result) {
            err = std::move(result.error());
            ok = false;
            return;
        }
        field = std::move(*result);
    };
    take(st.text_at(0), row.id);
    take(st.int64_at(1), row.started_at_ms);
    take(st.opt_int64_at(2), row.duration_ms);
    take(st.opt_text_at(3), row.title_hint);
    take(st.opt_text_at(4), row.file_path);
    take(st.opt_int64_at(5), row.file_size);
    if (ok) {
        auto state = st.text_at(6);
        if (!state) {
            err = std::move(state.error());
            ok = false;
        } else if (auto parsed = parse_row_state(*state)) {
            row.state = *parsed;
        } else {
            // A state the parser does not know fails the row, and through query_rows the whole
            // list, rather than being replaced by some default.
            err = CoreError(
                DbError{0, 0, fmt::format("Unknown state {} at index: 6, name: state", *state)});
            ok = false;
        }
    }
    take(st.opt_text_at(7), row.server_id);
    take(st.opt_text_at(8), row.web_url);
    take(st.int64_at(9), row.upload_attempts);
    take(st.int64_at(10), row.next_attempt_at);
    take(st.opt_text_at(11), row.last_error);
    take(st.opt_int64_at(12), row.uploaded_at);
    take(st.opt_int64_at(13), row.published_at);
    take(st.int64_at(14), row.created_at);
    if (!ok) return std::unexpected(std::move(err));
    return row;
}

CoreResult<std::vector<RecordingRow>> store_sql::query_rows(sqlite3* conn, std::string_view sql,
                                                            const std::vector<SqlValue>& params) {
    auto st = Statement::prepare(conn, sql, params);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<RecordingRow> rows;
    while (true) {
        auto r = st->step();
        if (!r) return std::unexpected(std::move(r.error()));
        // The only successful way out; no matching rows gives an empty vector, not an error.
        if (!*r) return rows;
        auto row = row_to_recording(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
}

// ---- QueueDb -----------------------------------------------------------------------------

CoreResult<QueueDb> QueueDb::open(const std::filesystem::path& path) {
    auto vfs = store_vfs::checked_vfs();
    if (!vfs) return std::unexpected(std::move(vfs.error()));
    // Must come before SQLite opens anything: it creates the file and records the identities that
    // go into the URI below.
    auto file = store_file::prepare(path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto inner = std::make_shared<Inner>();
    // Every file is opened by the checking VFS, so no symbolic link and no file other than
    // the one just checked is ever used, whatever is swapped in after this point.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    const std::string uri = store_vfs::uri(file->path, file->expected);
    // Looks for a reason the user can act on before falling back to SQLite's error. The primary
    // code covers variants such as 526 (526 & 0xff is 14, SQLITE_CANTOPEN), while DBMOVED is
    // compared whole because plain SQLITE_READONLY has other causes. The connection is null when
    // SQLite could not even allocate it.
    auto failed = [&](int rc) -> CoreError {
        if ((rc & 0xff) == SQLITE_CANTOPEN || rc == SQLITE_READONLY_DBMOVED) {
            if (auto text = store_file::refusal_text(*file)) return CoreError::state(*text);
        }
        return CoreError(inner->conn ? db_error(inner->conn) : DbError{rc, rc, sqlite3_errstr(rc)});
    };
    const int rc = sqlite3_open_v2(uri.c_str(), &inner->conn, flags, *vfs);
    if (rc != SQLITE_OK) return std::unexpected(failed(rc));  // Inner closes the connection
    sqlite3_extended_result_codes(inner->conn, 1);
    // With a timeout set, a lock held by another connection is retried for a while instead of
    // failing at once with SQLITE_BUSY.
    if (sqlite3_busy_timeout(inner->conn, kBusyTimeoutMs) != SQLITE_OK) {
        return std::unexpected(CoreError(db_error(inner->conn)));
    }
    const std::string schema(kSchema);
    // The first statement reads the file and looks at its journal: a refused one ends here.
    if (sqlite3_exec(inner->conn, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The extended code is needed here, or failed could not recognise SQLITE_READONLY_DBMOVED.
        return std::unexpected(failed(sqlite3_extended_errcode(inner->conn)));
    }
    if (auto r = exec(inner->conn, kCreatedIndex); !r) return std::unexpected(std::move(r.error()));
    return QueueDb(std::move(inner));
}

std::filesystem::path QueueDb::path() const {
    // This is the name SQLite opened, with links in the folder resolved, so it can differ from the
    // path given to open.
    const char* name = sqlite3_db_filename(inner_->conn, "main");
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

std::uint64_t QueueDb::generation() const {
    std::lock_guard l(inner_->changes.mu);
    return inner_->changes.generation;
}

// Take generation() first, then read the data, then wait with that number: a write in between
// makes the wait return at once. With since at 7, a counter of 8 gives true, even if stop is
// raised as well; a deadline or a stop without a change gives false.
bool QueueDb::wait_for_change(std::uint64_t since, std::chrono::steady_clock::time_point deadline,
                              const Signal& stop) const {
    Changes& c = inner_->changes;
    std::unique_lock l(c.mu);
    c.cv.wait_until(l, deadline, [&] { return c.generation != since || stop.raised(); });
    return c.generation != since;
}

// Raise the stop signal before calling this. The generation does not move, so a waiter whose stop
// is not raised goes back to sleep.
void QueueDb::wake_waiters() const {
    Changes& c = inner_->changes;
    {
        // Taken and let go, so a waiter that has checked its stop is asleep before the wake.
        std::lock_guard l(c.mu);
    }
    c.cv.notify_all();
}

Lock store_sql::lock(const QueueDb& db) {
    auto& inner = *db.inner_;
    std::unique_lock<std::mutex> l(inner.mu);
    // Autocommit is off only while a transaction is open, and nobody else can own one now that the
    // mutex is held.
    if (sqlite3_get_autocommit(inner.conn) == 0) {
        // An earlier holder failed between BEGIN and its end; without this every later write
        // would join that transaction and never be committed.
        log::warn(kLogTarget, "nedokončená transakce předchozího držitele, vracím ji zpět");
        sqlite3_exec(inner.conn, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Built after the rollback, so its starting total already includes the undone rows and they
    // are not announced.
    return Lock(std::move(l), inner.conn, &inner.changes);
}

CoreResult<Transaction> store_sql::begin(const QueueDb& db) {
    Lock l = lock(db);
    // DEFERRED takes no database lock yet, so SQLITE_BUSY can still come from the first read or
    // write inside the transaction.
    if (sqlite3_exec(l.raw(), "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(CoreError(db_error(l.raw())));
    }
    return Transaction(std::move(l));
}

store_sql::Transaction::~Transaction() {
    if (open_ && lock_) {
        sqlite3_exec(lock_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
        // Has to run before lock_ is destroyed, which happens right after this body and would
        // otherwise announce the undone rows.
        lock_->forget_changes();
    }
}

CoreResult<void> store_sql::Transaction::commit() {
    if (!open_ || !lock_) {
        return std::unexpected(
            CoreError(DbError{SQLITE_MISUSE, SQLITE_MISUSE, "transaction already ended"}));
    }
    // Cleared before COMMIT, so the destructor does not roll back a second time and another commit
    // gets the error above.
    open_ = false;
    sqlite3* conn = lock_->raw();
    if (sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Saved before the ROLLBACK below overwrites the connection's error.
        DbError e = db_error(conn);
        // A COMMIT refused with SQLITE_BUSY leaves the transaction open; after some other errors
        // SQLite has already rolled back and there is nothing left to end.
        if (sqlite3_get_autocommit(conn) == 0) {
            sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        lock_->forget_changes();
        lock_.reset();
        return std::unexpected(CoreError(std::move(e)));
    }
    // Ending the Lock announces the changes and frees the mutex, so the caller may use the store
    // again at once. raw() is null from here on.
    lock_.reset();
    return {};
}

// ---- store operations --------------------------------------------------------------------

CoreResult<std::optional<std::string>> get_setting(const QueueDb& db, std::string_view key) {
    return with_conn(db, [&](sqlite3* c) -> CoreResult<std::optional<std::string>> {
        // The statement lives inside the callback and is finalized while the mutex is still held.
        auto st = Statement::prepare(c, kSqlGetSetting, {key});
        if (!st) return std::unexpected(std::move(st.error()));
        auto r = st->step();
        if (!r) return std::unexpected(std::move(r.error()));
        // An absent key is an empty optional, not an error; a stored NULL would fail in text_at.
        if (!*r) return std::optional<std::string>{};
        auto v = st->text_at(0);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<std::string>{std::move(*v)};
    });
}

CoreResult<void> set_setting(const QueueDb& db, std::string_view key, std::string_view value) {
    return with_conn(db, [&](sqlite3* c) { return exec(c, kSqlSetSetting, {key, value}); });
}

// Writes all pairs or none: an early return destroys tx, which rolls back. If a key is listed
// twice, the later value stays. It runs exec on the transaction's connection because set_setting
// would try to take the held mutex again.
CoreResult<void> set_settings(
    const QueueDb& db, const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    auto tx = begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const auto& [key, value] : values) {
        if (auto r = exec(tx->raw(), kSqlSetSetting, {key, value}); !r) return r;
    }
    return tx->commit();
}

// Deleting an absent key succeeds, and as no row changes, no waiter is woken.
CoreResult<void> delete_setting(const QueueDb& db, std::string_view key) {
    return with_conn(db, [&](sqlite3* c) { return exec(c, kSqlDeleteSetting, {key}); });
}

}  // namespace kelvarin
