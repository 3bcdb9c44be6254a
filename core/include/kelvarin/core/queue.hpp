// The queue of recordings: one row per recording, from its start until the server has
// published it or it is dropped. This header is the row's whole life:
//
//   recording ─encode→ encoding ─join→ queued ─claim→ uploading ─upload→ uploaded ─publish→
//   published
//        └───────────── fail ──────────→ failed ←─ upload_fail ─┘   └─ delete → deleted ←─┘
//
// Every write of a row is one of the named transitions below. Each is one statement (or one
// short transaction) that moves the row only from the states the table allows, and reports
// whether it did: a row that has moved on meanwhile is left as it is, and the caller decides
// what that means. The states are text only in the database and in JSON.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvarin/core/error.hpp"

namespace kelvarin {

class QueueDb;

enum class RowState : std::uint8_t {
    Recording,  // being recorded (also while paused)
    Encoding,   // stopped, segments being joined
    Queued,     // joined file ready, waiting for its upload
    Uploading,  // the upload worker has it
    Uploaded,   // the server has the file
    Published,  // the server published the notes
    Failed,     // given up; last_error says why
    Deleted,    // removed on the server
};
inline constexpr RowState kAllRowStates[] = {
    RowState::Recording, RowState::Encoding,  RowState::Queued, RowState::Uploading,
    RowState::Uploaded,  RowState::Published, RowState::Failed, RowState::Deleted,
};
// "recording", "encoding", "queued", "uploading", "uploaded", "published", "failed", "deleted".
std::string_view row_state_text(RowState state);
std::optional<RowState> parse_row_state(std::string_view text);
std::ostream& operator<<(std::ostream& os, RowState state);

// A set of row states.
class RowStates {
  public:
    constexpr RowStates(std::initializer_list<RowState> states) {
        for (RowState s : states)
            bits_ |= bit(s);
    }
    constexpr bool contains(RowState s) const { return (bits_ & bit(s)) != 0; }
    static constexpr RowStates all_but(RowState s) {
        RowStates r{};
        for (RowState each : kAllRowStates)
            if (each != s) r.bits_ |= bit(each);
        return r;
    }

  private:
    static constexpr std::uint16_t bit(RowState s) {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(s));
    }
    std::uint16_t bits_ = 0;
};

// What happens to a row; each has one named transition below.
enum class QueueEvent : std::uint8_t {
    Encode,           // mark_encoding: the recording was stopped
    Join,             // queue_joined: the segments became one file
    Fail,             // mark_failed: recording or joining gave up
    Claim,            // claim_next_due: the upload worker takes it
    Upload,           // mark_uploaded: the server accepted the file
    Reschedule,       // reschedule: a later attempt
    Rekey,            // rekey: a new client id after a conflict
    UploadFail,       // mark_upload_failed: the upload gave up
    Delete,           // mark_deleted: the server deleted it
    Publish,          // mark_published: the notes are ready
    NoteServerError,  // note_server_error: the server's processing failed (state kept)
    ClearFile,        // clear_expired_files: the local file went after retention (state kept)
    Requeue,          // requeue_interrupted: an upload cut off by the end of the last run
    RetryNow,         // retry_now: the user asked for another upload
};
inline constexpr QueueEvent kAllQueueEvents[] = {
    QueueEvent::Encode,
    QueueEvent::Join,
    QueueEvent::Fail,
    QueueEvent::Claim,
    QueueEvent::Upload,
    QueueEvent::Reschedule,
    QueueEvent::Rekey,
    QueueEvent::UploadFail,
    QueueEvent::Delete,
    QueueEvent::Publish,
    QueueEvent::NoteServerError,
    QueueEvent::ClearFile,
    QueueEvent::Requeue,
    QueueEvent::RetryNow,
};
std::string_view queue_event_name(QueueEvent event);

// (from-set, event) → to; `to` absent: the row keeps its state and only its columns change.
struct QueueTransition {
    RowStates from;
    QueueEvent event;
    std::optional<RowState> to;
};

// Joining works on whatever a row holds except while its upload runs; a retry by hand takes
// any row that is not being recorded, joined or uploaded.
inline constexpr RowStates kJoinable = RowStates::all_but(RowState::Uploading);
inline constexpr RowStates kRetryable = {RowState::Queued, RowState::Uploaded, RowState::Published,
                                         RowState::Failed, RowState::Deleted};

inline constexpr QueueTransition kQueueTransitions[] = {
    {{RowState::Recording}, QueueEvent::Encode, RowState::Encoding},
    {kJoinable, QueueEvent::Join, RowState::Queued},
    {kJoinable, QueueEvent::Fail, RowState::Failed},
    {{RowState::Queued}, QueueEvent::Claim, RowState::Uploading},
    {{RowState::Uploading}, QueueEvent::Upload, RowState::Uploaded},
    {{RowState::Uploading}, QueueEvent::Reschedule, RowState::Queued},
    {{RowState::Uploading}, QueueEvent::Rekey, RowState::Queued},
    {{RowState::Uploading}, QueueEvent::UploadFail, RowState::Failed},
    {{RowState::Uploading, RowState::Uploaded}, QueueEvent::Delete, RowState::Deleted},
    {{RowState::Uploaded}, QueueEvent::Publish, RowState::Published},
    {{RowState::Uploaded}, QueueEvent::NoteServerError, std::nullopt},
    {{RowState::Uploaded, RowState::Published}, QueueEvent::ClearFile, std::nullopt},
    {{RowState::Uploading}, QueueEvent::Requeue, RowState::Queued},
    {kRetryable, QueueEvent::RetryNow, RowState::Queued},
};

// Where `event` takes a row in `from`; none when the table refuses it.
std::optional<RowState> queue_target(RowState from, QueueEvent event);

// One row of `recordings`, fields in column order.
struct RecordingRow {
    std::string id;
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> title_hint;
    std::optional<std::string> file_path;
    std::optional<std::int64_t> file_size;
    RowState state = RowState::Recording;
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

// The outcome of a transition that ran: whether the row was in a state the table allows (and
// so was changed). A missing row counts as refused. Store failures are the CoreError.
enum class Moved : std::uint8_t { Refused, Yes };

// ---- reads ---------------------------------------------------------------------------------

CoreResult<std::optional<RecordingRow>> get_recording(const QueueDb& db, std::string_view id);
// The page's list: newest first (rows of the same second: the later insert first).
CoreResult<std::vector<RecordingRow>> list_recent(const QueueDb& db, std::int64_t limit);
// The start-up recovery's three lists, oldest first: rows left "recording" or "encoding",
// "failed" rows, rows left "uploading".
CoreResult<std::vector<RecordingRow>> interrupted_recordings(const QueueDb& db);
CoreResult<std::vector<RecordingRow>> failed_recordings(const QueueDb& db);
CoreResult<std::vector<RecordingRow>> interrupted_uploads(const QueueDb& db);
// "uploaded" rows not yet published whose upload is newer than `uploaded_after`, oldest first.
CoreResult<std::vector<RecordingRow>> uploads_to_poll(const QueueDb& db,
                                                      std::int64_t uploaded_after);
// The earliest next attempt (unix seconds) of the "queued" rows; none when no row is queued.
CoreResult<std::optional<std::int64_t>> next_due_at(const QueueDb& db);

// ---- transitions ---------------------------------------------------------------------------
// Texts from outside (titles, error texts) are stored as valid UTF-8: invalid bytes become
// U+FFFD here, where they enter.

struct NewRecording {
    std::string id;
    std::int64_t started_at_ms = 0;
    std::optional<std::string> title_hint;
    std::int64_t created_at = 0;
};
// The row's birth, "recording". An id that exists already is a Db error.
CoreResult<void> insert_recording(const QueueDb& db, const NewRecording& rec);
CoreResult<Moved> mark_encoding(const QueueDb& db, std::string_view id);
// "queued", due at once, with the joined file.
CoreResult<Moved> queue_joined(const QueueDb& db, std::string_view id, std::string_view file_path,
                               std::int64_t file_size, std::int64_t duration_ms);
CoreResult<Moved> mark_failed(const QueueDb& db, std::string_view id, std::string_view last_error);
// In one transaction: the oldest "queued" row due at `now` becomes "uploading"; none when
// nothing is due.
CoreResult<std::optional<RecordingRow>> claim_next_due(const QueueDb& db, std::int64_t now);
CoreResult<Moved> mark_uploaded(const QueueDb& db, std::string_view id, std::string_view server_id,
                                std::int64_t uploaded_at);
CoreResult<Moved> reschedule(const QueueDb& db, std::string_view id, std::int64_t attempts,
                             std::int64_t next_attempt_at, std::string_view last_error);
// The row gets `new_id` as its key, "queued" and due at once, with its file under the new
// id's name (`file_path`).
CoreResult<Moved> rekey(const QueueDb& db, std::string_view old_id, std::string_view new_id,
                        std::string_view last_error, std::string_view file_path);
CoreResult<Moved> mark_upload_failed(const QueueDb& db, std::string_view id,
                                     std::string_view last_error);
// "deleted", due 0; `clear_file` also forgets the local file's path.
CoreResult<Moved> mark_deleted(const QueueDb& db, std::string_view id, std::string_view last_error,
                               bool clear_file);
CoreResult<Moved> mark_published(const QueueDb& db, std::string_view id, std::string_view web_url,
                                 std::int64_t published_at);
CoreResult<Moved> note_server_error(const QueueDb& db, std::string_view id,
                                    std::string_view last_error);
CoreResult<Moved> requeue_interrupted(const QueueDb& db, std::string_view id);
// "queued" and due at once; nothing else changes. Only from `seen`, the state the caller read
// and decided on: a row that moved on since (claimed, uploaded meanwhile) is left alone.
CoreResult<Moved> retry_now(const QueueDb& db, std::string_view id, RowState seen);

// Retention: in one transaction, every "uploaded" or "published" row with a file whose upload
// is older than `uploaded_before` forgets its path. Returns the (id, path) pairs cleared, so
// the caller removes the files after the store let go.
struct ExpiredFile {
    std::string id;
    std::string file_path;
    bool operator==(const ExpiredFile&) const = default;
};
CoreResult<std::vector<ExpiredFile>> clear_expired_files(const QueueDb& db,
                                                         std::int64_t uploaded_before);

}  // namespace kelvarin
