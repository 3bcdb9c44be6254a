// The local SQLite store: the queue of recordings and the settings table.
//
// `QueueDb` is a cheap shared handle to one connection behind one mutex. Every function below
// takes the mutex for its one statement (or one query with all its rows) and releases it before
// returning. Callers that need their own statements use `with_conn` (one locked use of the raw
// connection) or `QueueDb::begin` (a transaction that holds the mutex until it ends).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvarin/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvarin {

// Applied at every open; changes nothing on an existing file.
inline constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS recordings (
    id              TEXT PRIMARY KEY,
    started_at_ms   INTEGER NOT NULL,
    duration_ms     INTEGER,
    title_hint      TEXT,
    file_path       TEXT,
    file_size       INTEGER,
    state           TEXT NOT NULL,
    server_id       TEXT,
    web_url         TEXT,
    upload_attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL DEFAULT 0,
    last_error      TEXT,
    uploaded_at     INTEGER,
    published_at    INTEGER,
    created_at      INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS recordings_queue_idx
    ON recordings(state, next_attempt_at);
CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)";

// Every statement that yields RecordingRows selects exactly these columns in this order.
inline constexpr std::string_view RECORDING_COLUMNS =
    "id, started_at_ms, duration_ms, title_hint, file_path, file_size, state, server_id, web_url, "
    "upload_attempts, next_attempt_at, last_error, uploaded_at, published_at, created_at";

inline constexpr std::string_view kDbFileName = "queue.sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;

namespace rec_state {
inline constexpr const char* kRecording = "recording";
inline constexpr const char* kEncoding = "encoding";
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kUploading = "uploading";
inline constexpr const char* kUploaded = "uploaded";
inline constexpr const char* kPublished = "published";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kDeleted = "deleted";
}  // namespace rec_state

// One row of `recordings`, fields in column order.
struct RecordingRow {
    std::string id;
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> title_hint;
    std::optional<std::string> file_path;
    std::optional<std::int64_t> file_size;
    std::string state;
    std::optional<std::string> server_id;
    std::optional<std::string> web_url;
    std::int64_t upload_attempts = 0;
    std::int64_t next_attempt_at = 0;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> uploaded_at;
    std::optional<std::int64_t> published_at;
    std::int64_t created_at = 0;
    bool operator==(const RecordingRow&) const = default;
};

// A bound statement parameter: NULL, a signed 64-bit integer or a text.
struct SqlValue {
    std::variant<std::monostate, std::int64_t, std::string> v;
    SqlValue() = default;
    SqlValue(std::nullopt_t) {}                          // NOLINT
    SqlValue(std::int64_t i) : v(i) {}                   // NOLINT
    SqlValue(int i) : v(std::int64_t{i}) {}              // NOLINT
    SqlValue(std::string s) : v(std::move(s)) {}         // NOLINT
    SqlValue(std::string_view s) : v(std::string(s)) {}  // NOLINT
    SqlValue(const char* s) : v(std::string(s)) {}       // NOLINT
    SqlValue(const std::optional<std::string>& s) {      // NOLINT
        if (s) v = *s;
    }
    SqlValue(const std::optional<std::int64_t>& i) {  // NOLINT
        if (i) v = *i;
    }
};

// The SQLite connection's current error as a DbError.
DbError db_error(sqlite3* conn);

// Owns one prepared statement; finalizes it on destruction.
class Statement {
  public:
    Statement() = default;
    // Prepares `sql` and binds `params` as ?1, ?2, ….
    static CoreResult<Statement> prepare(sqlite3* conn, std::string_view sql,
                                         const std::vector<SqlValue>& params = {});
    Statement(Statement&& o) noexcept
        : conn_(std::exchange(o.conn_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // true: a row is ready; false: done.
    CoreResult<bool> step();
    sqlite3_stmt* raw() const { return stmt_; }

    // Strict column readers: NULL in a non-optional column, a wrong type or invalid UTF-8 is a
    // Db error (code 0), never a default value.
    CoreResult<std::int64_t> int64_at(int col) const;
    CoreResult<std::optional<std::int64_t>> opt_int64_at(int col) const;
    CoreResult<std::string> text_at(int col) const;
    CoreResult<std::optional<std::string>> opt_text_at(int col) const;

  private:
    sqlite3* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs one statement to completion, ignoring any rows.
CoreResult<void> exec(sqlite3* conn, std::string_view sql,
                      const std::vector<SqlValue>& params = {});
// Runs a SELECT of RECORDING_COLUMNS and maps every row; no partial list on failure.
CoreResult<std::vector<RecordingRow>> query_rows(sqlite3* conn, std::string_view sql,
                                                 const std::vector<SqlValue>& params = {});
// Maps the current row of a statement that selects RECORDING_COLUMNS in order.
CoreResult<RecordingRow> row_to_recording(const Statement& stmt);

class QueueDb {
  public:
    // Creates missing parent directories (Io on failure), opens or creates the file, sets the
    // busy timeout and applies the schema (Db on failure).
    static CoreResult<QueueDb> open(const std::filesystem::path& path);

    // The raw connection, held under the store's mutex for as long as this lives. The mutex is
    // not recursive: while a Lock or Transaction lives, its thread calls no other store function.
    class Lock {
      public:
        Lock(Lock&& o) noexcept
            : lock_(std::move(o.lock_)), conn_(std::exchange(o.conn_, nullptr)) {}
        Lock& operator=(Lock&&) = delete;
        sqlite3* raw() const { return conn_; }

      private:
        friend class QueueDb;
        Lock(std::unique_lock<std::mutex> lock, sqlite3* conn)
            : lock_(std::move(lock)), conn_(conn) {}
        std::unique_lock<std::mutex> lock_;
        sqlite3* conn_;
    };

    // A transaction ("BEGIN DEFERRED") that holds the mutex until commit or destruction; it
    // rolls back unless committed. Moved-from guards do nothing.
    class Transaction {
      public:
        Transaction(Transaction&& o) noexcept
            : lock_(std::exchange(o.lock_, std::nullopt)), open_(std::exchange(o.open_, false)) {}
        Transaction& operator=(Transaction&&) = delete;
        Transaction(const Transaction&) = delete;
        ~Transaction();
        sqlite3* raw() const { return lock_ ? lock_->raw() : nullptr; }
        // Commits and releases the mutex; on failure the transaction is rolled back.
        CoreResult<void> commit();

      private:
        friend class QueueDb;
        explicit Transaction(Lock lock) : lock_(std::move(lock)), open_(true) {}
        std::optional<Lock> lock_;
        bool open_ = false;
    };

    // Takes the mutex. A transaction left open by an earlier holder that failed midway is
    // rolled back first, so later statements are not swallowed by it.
    Lock lock() const;
    CoreResult<Transaction> begin() const;

    // Calls f(sqlite3*) under the mutex and returns its result.
    template <class F>
    auto with_conn(F&& f) const {
        Lock l = lock();
        return std::forward<F>(f)(l.raw());
    }

  private:
    struct Inner;
    explicit QueueDb(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

CoreResult<void> mark_failed(const QueueDb& db, std::string_view id, std::string_view last_error);
CoreResult<void> set_state(const QueueDb& db, std::string_view id, std::string_view state);
CoreResult<void> schedule_now(const QueueDb& db, std::string_view id);
CoreResult<std::optional<RecordingRow>> get_recording(const QueueDb& db, std::string_view id);
// `sql` is a SELECT of RECORDING_COLUMNS built from constants; never from outside input.
CoreResult<std::vector<RecordingRow>> query_recordings(const QueueDb& db, std::string_view sql,
                                                       const std::vector<SqlValue>& params = {});

// Setting values are never logged: the device token is one of them.
CoreResult<std::optional<std::string>> get_setting(const QueueDb& db, std::string_view key);
CoreResult<void> set_setting(const QueueDb& db, std::string_view key, std::string_view value);
CoreResult<void> delete_setting(const QueueDb& db, std::string_view key);
// Sets several settings in one transaction: all of them or none.
CoreResult<void> set_settings(const QueueDb& db,
                              const std::vector<std::pair<std::string_view, std::string_view>>& values);

}  // namespace kelvarin
