// The store's own SQL layer: prepared statements, the locked connection and transactions.
// Only the store and the queue use it; everybody else goes through their named functions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/queue.hpp"
#include "kelvarin/core/store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvarin::store_sql {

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

    // Column readers: NULL in a non-optional column or a wrong type is a Db error (code 0),
    // never a default value. Texts read as valid UTF-8: invalid bytes become U+FFFD, so one
    // damaged value cannot make a whole list unreadable.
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
// Runs one write statement; returns the number of rows it changed.
CoreResult<std::int64_t> exec_changes(sqlite3* conn, std::string_view sql,
                                      const std::vector<SqlValue>& params = {});
// Runs a SELECT of RECORDING_COLUMNS and maps every row; no partial list on failure.
CoreResult<std::vector<RecordingRow>> query_rows(sqlite3* conn, std::string_view sql,
                                                 const std::vector<SqlValue>& params = {});
// The page's list (list_recent) as SQL, with ?1 its limit: for reading its query plan.
std::string recent_list_sql();
// Maps the current row of a statement that selects RECORDING_COLUMNS in order.
CoreResult<RecordingRow> row_to_recording(const Statement& stmt);

// The store's change feed, one per connection: every committed write moves `generation` on
// and wakes whoever waits for it (QueueDb::wait_for_change).
struct Changes {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t generation = 0;
    void bump();
};

// The raw connection, held under the store's mutex for as long as this lives. The mutex is
// not recursive: while a Lock or Transaction lives, its thread calls no other store function.
// Its end tells the change feed when its holder changed rows and nothing is left uncommitted,
// so every write through the store is seen, whichever function made it.
class Lock {
  public:
    Lock(std::unique_lock<std::mutex> lock, sqlite3* conn, Changes* changes);
    Lock(Lock&& o) noexcept
        : lock_(std::move(o.lock_)),
          conn_(std::exchange(o.conn_, nullptr)),
          changes_(std::exchange(o.changes_, nullptr)),
          total_before_(o.total_before_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();
    sqlite3* raw() const { return conn_; }
    // After a rollback: the rows written so far are no change anybody needs to hear of.
    void forget_changes();

  private:
    std::unique_lock<std::mutex> lock_;
    sqlite3* conn_;
    Changes* changes_;
    std::int64_t total_before_;
};

// A transaction ("BEGIN DEFERRED") that holds the mutex until commit or destruction; it rolls
// back unless committed. Moved-from guards do nothing.
class Transaction {
  public:
    explicit Transaction(Lock lock) : lock_(std::move(lock)), open_(true) {}
    Transaction(Transaction&& o) noexcept
        : lock_(std::exchange(o.lock_, std::nullopt)), open_(std::exchange(o.open_, false)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    sqlite3* raw() const { return lock_ ? lock_->raw() : nullptr; }
    // Commits and releases the mutex; on failure the transaction is rolled back.
    CoreResult<void> commit();

  private:
    std::optional<Lock> lock_;
    bool open_ = false;
};

// Takes the store's mutex. A transaction left open by an earlier holder that failed midway is
// rolled back first, so later statements are not swallowed by it.
Lock lock(const QueueDb& db);
CoreResult<Transaction> begin(const QueueDb& db);

// Calls f(sqlite3*) under the mutex and returns its result.
template <class F>
auto with_conn(const QueueDb& db, F&& f) {
    Lock l = lock(db);
    return std::forward<F>(f)(l.raw());
}

}  // namespace kelvarin::store_sql
