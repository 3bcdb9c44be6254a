/*
 * Stores recordings as rows of one SQLite table and moves them from state to state. An event's row
 * in the transition table names the states it may leave and the one it leads to; move_row turns
 * that into a single UPDATE, so the state check and the write cannot come apart. A row that is
 * missing or in another state gives Moved::Refused, not an error. Claiming an upload and clearing
 * expired files need a read and a write together, so they run in a transaction and reach the same
 * UPDATE through its connection.
 */
#include "kelvarin/core/queue.hpp"

#include <ostream>

#include <fmt/format.h>

#include "kelvarin/core/store.hpp"
#include "kelvarin/core/utf8.hpp"
#include "store_sql.hpp"

namespace kelvarin {

using store_sql::SqlValue;

namespace {

// Indexed by the enum's numeric value, so the order must be that of RowState. The assert below
// compares sizes only: two swapped texts would still compile. The texts are also what the state
// column holds, so changing one cuts off rows already stored with it.
constexpr std::string_view kStateTexts[] = {
    "recording", "encoding", "queued", "uploading", "uploaded", "published", "failed", "deleted",
};
static_assert(std::size(kStateTexts) == std::size(kAllRowStates));

// Indexed by the numeric value of QueueEvent, in the same way as the state texts; a new event
// needs its name at the matching position.
constexpr std::string_view kEventNames[] = {
    "encode",
    "join",
    "fail",
    "claim",
    "upload",
    "reschedule",
    "rekey",
    "upload_fail",
    "delete",
    "publish",
    "note_server_error",
    "clear_file",
    "requeue",
    "retry_now",
};
static_assert(std::size(kEventNames) == std::size(kAllQueueEvents));

constexpr std::string_view kSqlInsert =
    "INSERT INTO recordings(id, started_at_ms, title_hint, state, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kSqlById = "SELECT {} FROM recordings WHERE id=?1";
// created_at is filled in whole seconds by the recorder, so two rows can share it; rowid then puts
// the later insert first.
constexpr std::string_view kSqlRecent =
    "SELECT {} FROM recordings ORDER BY created_at DESC, rowid DESC LIMIT ?1";
constexpr std::string_view kSqlInterrupted =
    "SELECT {} FROM recordings\n"
    "                  WHERE state IN (?1, ?2) ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kSqlInState =
    "SELECT {} FROM recordings\n"
    "                  WHERE state=?1 ORDER BY created_at ASC, rowid ASC";
// Among due rows the oldest recording wins, not the one that has been due longest. A
// next_attempt_at of 0 is due at once, which is how joins, requeues and manual retries skip the
// wait.
constexpr std::string_view kSqlDue =
    "SELECT {} FROM recordings\n"
    "    WHERE state=?1 AND next_attempt_at<=?2\n"
    "    ORDER BY created_at ASC, rowid ASC LIMIT 1";
constexpr std::string_view kSqlNextDue =
    "SELECT MIN(next_attempt_at) FROM recordings WHERE state=?1";
// Both bounds on time are strict here and in the expiry query: a row stamped exactly at the limit
// is neither polled nor expired.
constexpr std::string_view kSqlToPoll =
    "SELECT {} FROM recordings\n"
    "    WHERE state=?1 AND published_at IS NULL AND uploaded_at > ?2\n"
    "    ORDER BY uploaded_at ASC, rowid ASC";
constexpr std::string_view kSqlExpired =
    "SELECT id, file_path FROM recordings\n"
    "    WHERE state IN (?1, ?2) AND file_path IS NOT NULL\n"
    "    AND uploaded_at IS NOT NULL AND uploaded_at < ?3";

// Every event has exactly one row, and every row takes a row from some state: a table that
// breaks this does not compile.
constexpr bool each_event_once() {
    for (QueueEvent e : kAllQueueEvents) {
        int rows = 0;
        for (const auto& t : kQueueTransitions)
            rows += t.event == e ? 1 : 0;
        if (rows != 1) return false;
    }
    // Once each listed event has one row, equal sizes rule out extra rows: with 14 events, a 15th
    // row could only belong to a value missing from kAllQueueEvents.
    return std::size(kQueueTransitions) == std::size(kAllQueueEvents);
}
constexpr bool each_row_leaves_some_state() {
    for (const auto& t : kQueueTransitions) {
        bool any = false;
        for (RowState s : kAllRowStates)
            any = any || t.from.contains(s);
        // A row that no state may take would make an UPDATE that matches nothing, so its event
        // would be refused every time.
        if (!any) return false;
    }
    return true;
}
static_assert(each_event_once(), "an event without its one row in the transition table");
static_assert(each_row_leaves_some_state(), "a transition that no state may take");

const QueueTransition& transition_of(QueueEvent event) {
    for (const auto& t : kQueueTransitions)
        if (t.event == event) return t;
    // Not reached: every event has its row (checked above).
    return kQueueTransitions[0];
}

// "'recording', 'encoding'": the states an event may leave (narrowed to `only`, when given), as
// SQL literals of our own texts; "NULL" when none is left, which no row matches.
std::string from_list(QueueEvent event, std::optional<RowState> only) {
    const RowStates from = transition_of(event).from;
    std::string out;
    for (RowState s : kAllRowStates) {
        // A state outside the event's own list is skipped even when `only` names it: `only` can
        // narrow the table's rule but never widen it.
        if (!from.contains(s) || (only && s != *only)) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("'{}'", row_state_text(s));
    }
    return out.empty() ? "NULL" : out;
}

// "UPDATE recordings SET state=?1, <sets> WHERE id=?<n> AND state IN (<from>)": ?1 is the
// event's target state (NULL and unused when the state stays), `values` are ?2 onwards.
std::string update_sql(QueueEvent event, std::string_view sets, std::size_t values,
                       std::optional<RowState> only) {
    // An event that keeps its state needs a non-empty `sets`; otherwise nothing would follow SET
    // and the statement would not parse.
    const bool moves = transition_of(event).to.has_value();
    std::string assign = moves ? "state=?1" : "";
    if (!sets.empty()) {
        if (!assign.empty()) assign += ", ";
        assign += sets;
    }
    // The id comes after ?1 and the values: queue_joined passes three values, ?2 to ?4, so its id
    // is ?5; mark_encoding passes none, so its id is ?2. `sets` goes into the text as it is, so it
    // must be fixed SQL, with data passed only through `values`.
    return fmt::format("UPDATE recordings\n    SET {}\n    WHERE id=?{} AND state IN ({})", assign,
                       values + 2, from_list(event, only));
}

// Works on a connection the caller already holds, which lets the UPDATE join an open transaction.
// The placeholders in `sets` must start at ?2 and follow the order of `values`.
CoreResult<Moved> move_row(sqlite3* conn, QueueEvent event, std::string_view id,
                           std::string_view sets, std::vector<SqlValue> values,
                           std::optional<RowState> only = std::nullopt) {
    const auto to = transition_of(event).to;
    const std::string sql = update_sql(event, sets, values.size(), only);
    std::vector<SqlValue> params;
    params.reserve(values.size() + 2);
    // When the state stays, a NULL still fills the first place; without it every later value would
    // bind one number too low.
    params.emplace_back(to ? SqlValue(row_state_text(*to)) : SqlValue());
    for (auto& v : values)
        params.push_back(std::move(v));
    params.emplace_back(id);
    auto changed = store_sql::exec_changes(conn, sql, params);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Refused covers both an unknown id and a state the event may not leave. A caller that must
    // tell them apart has to read the row, as finalize_recording does.
    return *changed > 0 ? Moved::Yes : Moved::Refused;
}

// For a lone UPDATE outside a transaction. The lambda moves `values` away, so it can run only
// once.
CoreResult<Moved> move_row(const QueueDb& db, QueueEvent event, std::string_view id,
                           std::string_view sets, std::vector<SqlValue> values,
                           std::optional<RowState> only = std::nullopt) {
    return store_sql::with_conn(
        db, [&](sqlite3* c) { return move_row(c, event, id, sets, std::move(values), only); });
}

CoreResult<std::vector<RecordingRow>> rows(const QueueDb& db, std::string_view tmpl,
                                           const std::vector<SqlValue>& params) {
    // The template is chosen at run time, so fmt cannot check it while compiling: it must hold one
    // {} for the columns and no other braces.
    const std::string sql = fmt::format(fmt::runtime(tmpl), RECORDING_COLUMNS);
    return store_sql::with_conn(db,
                                [&](sqlite3* c) { return store_sql::query_rows(c, sql, params); });
}

std::string text(RowState s) {
    return std::string(row_state_text(s));
}

}  // namespace

std::string_view row_state_text(RowState state) {
    return kStateTexts[static_cast<std::size_t>(state)];
}

// Matches the exact text, case included: "queued" gives Queued, while "Queued" or an unknown text
// gives nullopt.
std::optional<RowState> parse_row_state(std::string_view t) {
    for (RowState s : kAllRowStates)
        if (row_state_text(s) == t) return s;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, RowState state) {
    return os << row_state_text(state);
}

std::string_view queue_event_name(QueueEvent event) {
    return kEventNames[static_cast<std::size_t>(event)];
}

// Answers from the table alone, without the database. Nullopt means the event is not allowed from
// this state; an allowed event without a target returns `from` itself.
std::optional<RowState> queue_target(RowState from, QueueEvent event) {
    const QueueTransition& t = transition_of(event);
    // The first test guards against the fallback row of transition_of, which belongs to some other
    // event.
    if (t.event != event || !t.from.contains(from)) return std::nullopt;
    return t.to.value_or(from);
}

// ---- reads ---------------------------------------------------------------------------------

CoreResult<std::optional<RecordingRow>> get_recording(const QueueDb& db, std::string_view id) {
    // A missing row is a successful, empty result; only a database failure comes back as an error.
    auto found = rows(db, kSqlById, {id});
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return std::optional<RecordingRow>{};
    return std::optional<RecordingRow>{std::move(found->front())};
}

std::string store_sql::recent_list_sql() {
    return fmt::format(fmt::runtime(kSqlRecent), RECORDING_COLUMNS);
}

// SQLite reads a negative LIMIT as no limit at all; 0 returns no rows.
CoreResult<std::vector<RecordingRow>> list_recent(const QueueDb& db, std::int64_t limit) {
    return rows(db, kSqlRecent, {limit});
}

CoreResult<std::vector<RecordingRow>> interrupted_recordings(const QueueDb& db) {
    return rows(db, kSqlInterrupted, {text(RowState::Recording), text(RowState::Encoding)});
}

CoreResult<std::vector<RecordingRow>> failed_recordings(const QueueDb& db) {
    return rows(db, kSqlInState, {text(RowState::Failed)});
}

CoreResult<std::vector<RecordingRow>> interrupted_uploads(const QueueDb& db) {
    return rows(db, kSqlInState, {text(RowState::Uploading)});
}

CoreResult<std::vector<RecordingRow>> uploads_to_poll(const QueueDb& db,
                                                      std::int64_t uploaded_after) {
    return rows(db, kSqlToPoll, {text(RowState::Uploaded), uploaded_after});
}

// The earliest time may already have passed, or be 0 for a row that is due at once, so a caller
// computing a wait must expect a value below the current time.
CoreResult<std::optional<std::int64_t>> next_due_at(const QueueDb& db) {
    return store_sql::with_conn(db, [&](sqlite3* c) -> CoreResult<std::optional<std::int64_t>> {
        auto st = store_sql::Statement::prepare(c, kSqlNextDue, {text(RowState::Queued)});
        if (!st) return std::unexpected(std::move(st.error()));
        auto r = st->step();
        if (!r) return std::unexpected(std::move(r.error()));
        // An aggregate always yields its one row: NULL when nothing is queued.
        return st->opt_int64_at(0);
    });
}

// ---- transitions ---------------------------------------------------------------------------

CoreResult<void> insert_recording(const QueueDb& db, const NewRecording& rec) {
    std::optional<std::string> title;
    if (rec.title_hint) title = utf8::lossy(*rec.title_hint);
    // The first state is written here directly, as no event leads into it from nothing. A missing
    // title is stored as NULL.
    return store_sql::with_conn(db, [&](sqlite3* c) {
        return store_sql::exec(
            c, kSqlInsert,
            {rec.id, rec.started_at_ms, title, text(RowState::Recording), rec.created_at});
    });
}

CoreResult<Moved> mark_encoding(const QueueDb& db, std::string_view id) {
    return move_row(db, QueueEvent::Encode, id, "", {});
}

// File, size, duration and state change in one UPDATE, so no reader can find the row moved on but
// still without its file.
CoreResult<Moved> queue_joined(const QueueDb& db, std::string_view id, std::string_view file_path,
                               std::int64_t file_size, std::int64_t duration_ms) {
    return move_row(db, QueueEvent::Join, id,
                    "file_path=?2, file_size=?3, duration_ms=?4, next_attempt_at=0",
                    {utf8::lossy(file_path), file_size, duration_ms});
}

CoreResult<Moved> mark_failed(const QueueDb& db, std::string_view id, std::string_view last_error) {
    // Failure texts may quote paths with bytes that are not UTF-8.
    return move_row(db, QueueEvent::Fail, id, "last_error=?2", {utf8::lossy(last_error)});
}

CoreResult<std::optional<RecordingRow>> claim_next_due(const QueueDb& db, std::int64_t now) {
    // The read and the claim share one transaction. The claim also checks the state again, so a
    // row that has left "queued" is refused rather than handed out.
    auto tx = store_sql::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // An uncommitted guard rolls back when it goes out of scope.
    const std::string sql = fmt::format(fmt::runtime(kSqlDue), RECORDING_COLUMNS);
    auto due = store_sql::query_rows(tx->raw(), sql, {text(RowState::Queued), now});
    if (!due) return std::unexpected(std::move(due.error()));
    if (due->empty()) return std::optional<RecordingRow>{};
    RecordingRow row = std::move(due->front());
    // Goes through the transaction's own connection; the overload taking `db` would not be tied to
    // this guard.
    auto moved = move_row(tx->raw(), QueueEvent::Claim, row.id, "", {});
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    // A refused claim looks to the caller just like an empty queue. The commit above then had
    // nothing to write.
    if (*moved == Moved::Refused) return std::optional<RecordingRow>{};
    // The row was read before the UPDATE, so its copy still says "queued". This must agree with
    // the target of Claim in the table.
    row.state = RowState::Uploading;
    return std::optional<RecordingRow>{std::move(row)};
}

// Clears last_error, so the text of an earlier failed attempt does not stay on a row that got
// through.
CoreResult<Moved> mark_uploaded(const QueueDb& db, std::string_view id, std::string_view server_id,
                                std::int64_t uploaded_at) {
    return move_row(db, QueueEvent::Upload, id, "server_id=?2, uploaded_at=?3, last_error=NULL",
                    {utf8::lossy(server_id), uploaded_at});
}

// `attempts` is the new total, not a step to add. `next_attempt_at` must use the same clock and
// unit as `now` in claim_next_due: a row set to 1000 is passed over at 999 and can be taken at
// 1000.
CoreResult<Moved> reschedule(const QueueDb& db, std::string_view id, std::int64_t attempts,
                             std::int64_t next_attempt_at, std::string_view last_error) {
    return move_row(db, QueueEvent::Reschedule, id,
                    "upload_attempts=?2, next_attempt_at=?3, last_error=?4",
                    {attempts, next_attempt_at, utf8::lossy(last_error)});
}

// The WHERE clause sees the old id although SET replaces it. Path and id change together because a
// recording's file is checked against its row's id. Afterwards `old_id` finds nothing, so callers
// must go on with `new_id`.
CoreResult<Moved> rekey(const QueueDb& db, std::string_view old_id, std::string_view new_id,
                        std::string_view last_error, std::string_view file_path) {
    return move_row(db, QueueEvent::Rekey, old_id,
                    "id=?2, next_attempt_at=0, last_error=?3, file_path=?4",
                    {new_id, utf8::lossy(last_error), utf8::lossy(file_path)});
}

CoreResult<Moved> mark_upload_failed(const QueueDb& db, std::string_view id,
                                     std::string_view last_error) {
    return move_row(db, QueueEvent::UploadFail, id, "last_error=?2", {utf8::lossy(last_error)});
}

// Changes the row only and removes nothing from disk. With `clear_file` false the path stays, so
// the file can still be found through the row.
CoreResult<Moved> mark_deleted(const QueueDb& db, std::string_view id, std::string_view last_error,
                               bool clear_file) {
    return move_row(db, QueueEvent::Delete, id,
                    clear_file ? "last_error=?2, file_path=NULL, next_attempt_at=0"
                               : "last_error=?2, next_attempt_at=0",
                    {utf8::lossy(last_error)});
}

// Setting published_at is also what takes the row out of uploads_to_poll.
CoreResult<Moved> mark_published(const QueueDb& db, std::string_view id, std::string_view web_url,
                                 std::int64_t published_at) {
    return move_row(db, QueueEvent::Publish, id, "web_url=?2, published_at=?3",
                    {utf8::lossy(web_url), published_at});
}

CoreResult<Moved> note_server_error(const QueueDb& db, std::string_view id,
                                    std::string_view last_error) {
    return move_row(db, QueueEvent::NoteServerError, id, "last_error=?2",
                    {utf8::lossy(last_error)});
}

// Leaves upload_attempts alone, so an upload cut off by a restart does not start its count afresh.
CoreResult<Moved> requeue_interrupted(const QueueDb& db, std::string_view id) {
    return move_row(db, QueueEvent::Requeue, id, "next_attempt_at=0", {});
}

// `seen` is the state the caller acted on. If it saw "failed" and the row has moved to "uploading"
// since, the UPDATE looks for 'failed' only, changes nothing and returns Refused.
CoreResult<Moved> retry_now(const QueueDb& db, std::string_view id, RowState seen) {
    return move_row(db, QueueEvent::RetryNow, id, "next_attempt_at=0", {}, seen);
}

// Forgets the paths in the database and hands them back; deleting the files is left to the caller.
// After the commit the returned list is the only record of them here.
CoreResult<std::vector<ExpiredFile>> clear_expired_files(const QueueDb& db,
                                                         std::int64_t uploaded_before) {
    auto tx = store_sql::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::vector<ExpiredFile> found;
    {
        // All matches are collected and the statement is closed before the first UPDATE: SQLite
        // does not define whether a running SELECT still sees rows that are changed under it.
        auto st = store_sql::Statement::prepare(
            tx->raw(), kSqlExpired,
            {text(RowState::Uploaded), text(RowState::Published), uploaded_before});
        if (!st) return std::unexpected(std::move(st.error()));
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto id = st->text_at(0);
            if (!id) return std::unexpected(std::move(id.error()));
            auto path = st->text_at(1);
            if (!path) return std::unexpected(std::move(path.error()));
            found.push_back({std::move(*id), std::move(*path)});
        }
    }
    std::vector<ExpiredFile> cleared;
    for (auto& f : found) {
        auto moved = move_row(tx->raw(), QueueEvent::ClearFile, f.id, "file_path=NULL", {});
        if (!moved) return std::unexpected(std::move(moved.error()));
        // Only rows really cleared are reported, so the caller never gets a file whose row still
        // points to it.
        if (*moved == Moved::Yes) cleared.push_back(std::move(f));
    }
    // Any failure up to here drops the whole list and rolls back, so the paths stay in their rows
    // for a later call.
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    return cleared;
}

}  // namespace kelvarin
