// The local SQLite store: one database file holding the queue of recordings and the settings.
//
// `QueueDb` is a cheap shared handle to one connection behind one mutex. Every function takes
// the mutex for its one statement, its one query with all its rows, or its one short
// transaction, and releases it before returning. Every write it commits moves the handle's
// generation on and wakes the threads waiting for a change (`wait_for_change`). The rows of
// `recordings` are read and written only through the queue (queue.hpp); the store's SQL stays
// inside the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/queue.hpp"
#include "kelvarin/core/thread.hpp"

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
// Applied after the schema, also at every open: the page's newest-first list reads this index
// instead of sorting the whole table. Stores made before it gain it at their next start.
inline constexpr std::string_view kCreatedIndex =
    "CREATE INDEX IF NOT EXISTS recordings_created_idx ON recordings(created_at)";

// Every statement that yields RecordingRows selects exactly these columns in this order.
inline constexpr std::string_view RECORDING_COLUMNS =
    "id, started_at_ms, duration_ms, title_hint, file_path, file_size, state, server_id, web_url, "
    "upload_attempts, next_attempt_at, last_error, uploaded_at, published_at, created_at";

inline constexpr std::string_view kDbFileName = "queue.sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;

class QueueDb;
namespace store_sql {
class Lock;
Lock lock(const QueueDb& db);
}  // namespace store_sql

class QueueDb {
  public:
    // Creates missing parent directories (Io on failure), opens or creates the file, sets the
    // busy timeout and applies the schema (Db on failure). The file, its journal and its
    // folder are reached only through descriptors checked after opening: a symbolic link, a
    // folder, another user's file or a file with a second link at the store's or its
    // journal's name, a store swapped while it opens, or no way to put that check in place,
    // is a `State` error with the user's text naming the file and the cause.
    static CoreResult<QueueDb> open(const std::filesystem::path& path);

    // The database file this handle was opened on.
    std::filesystem::path path() const;

    // Counts the committed writes made through this handle and its copies (row transitions,
    // inserts, settings); reads, refused transitions and rollbacks leave it as it is.
    std::uint64_t generation() const;
    // Sleeps until the generation differs from `since`, `stop` is raised or `deadline` comes;
    // true when the generation moved. Whoever raises `stop` calls `wake_waiters` after it,
    // so the stop and a change end one and the same wait.
    bool wait_for_change(std::uint64_t since, std::chrono::steady_clock::time_point deadline,
                         const Signal& stop) const;
    // Wakes every `wait_for_change` to look at its stop again; the generation stays.
    void wake_waiters() const;

  private:
    friend store_sql::Lock store_sql::lock(const QueueDb& db);
    struct Inner;
    explicit QueueDb(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// Setting values are never logged: the device token is one of them.
CoreResult<std::optional<std::string>> get_setting(const QueueDb& db, std::string_view key);
CoreResult<void> set_setting(const QueueDb& db, std::string_view key, std::string_view value);
CoreResult<void> delete_setting(const QueueDb& db, std::string_view key);
// Sets several settings in one transaction: all of them or none.
CoreResult<void> set_settings(
    const QueueDb& db, const std::vector<std::pair<std::string_view, std::string_view>>& values);

}  // namespace kelvarin
