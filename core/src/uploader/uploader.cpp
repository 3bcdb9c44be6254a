#include "kelvarin/core/uploader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/recording_file.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/uuid.hpp"
#include "worker.hpp"

namespace kelvarin {
namespace upload_worker {

namespace {

// Retry delays by the number of temporary failures so far (the last one repeats).
constexpr std::int64_t kRetryDelaysS[] = {30, 60, 300, 900, 1800};
constexpr std::int64_t kUnpairedRetryS = 60;

constexpr const char* kTextNoFile = "lokální soubor chybí";
constexpr const char* kTextUnpaired = "zařízení není spárováno";
constexpr const char* kTextDeleted = "smazáno v Kelvarin";
constexpr const char* kTextRekeyedAgain = "server odmítá client_id i po jeho výměně";
constexpr const char* kTextRekeyed = "nové client_id po konfliktu, odesílám znovu";

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

std::int64_t retry_delay_s(std::int64_t attempts, std::optional<std::uint64_t> retry_after) {
    const std::int64_t last = static_cast<std::int64_t>(std::size(kRetryDelaysS)) - 1;
    const std::int64_t index = attempts <= 1 ? 0 : std::min(attempts - 1, last);
    std::int64_t delay = kRetryDelaysS[index];
    if (retry_after) {
        // Already capped when the reply was read; the bound here only keeps the cast safe.
        auto server = static_cast<std::int64_t>(std::min<std::uint64_t>(*retry_after, 1u << 30));
        delay = std::max(delay, server);
    }
    return delay;
}

}  // namespace

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    }
    return r;
}

// Removes a row's local file; a file that is already gone is no news, and a path that is not
// the row's own file is left alone.
void remove_file(const std::filesystem::path& data_dir, std::string_view id,
                 const std::string& path) {
    auto removed = remove_recording_file(data_dir, id, path);
    if (!removed) log::warn(kTarget, "nelze smazat {}: {}", path, removed.error().display());
}

// A row that left the state a write expects (a retry by hand, a second run) keeps what it
// has; the worker only says so.
CoreResult<bool> moved(CoreResult<Moved> r, std::string_view id) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == Moved::Refused) {
        log::warn(kTarget, "uploader: nahrávka {} mezitím změnila stav, výsledek nezapisuji", id);
        return false;
    }
    return true;
}

void Uploader::run_loop() {
    finish_interrupted_rekey();
    std::optional<Clock::time_point> last_poll;
    std::optional<Clock::time_point> last_sweep;
    // Whether the last poll found nothing to ask about, and the store's generation then: until
    // a write, no row can have come into its window, and no poll is due.
    bool asked_nothing = false;
    std::uint64_t asked_nothing_at = 0;
    for (;;) {
        if (stopping()) return;
        const Found found = claim_and_upload();
        if (!last_poll || Clock::now() - *last_poll >= config.status_interval) {
            last_poll = Clock::now();
            asked_nothing = !status_poll();
            asked_nothing_at = db.generation();
        } else if (asked_nothing && asked_nothing_at != db.generation()) {
            // A write since the empty poll (a setting, most often): when it brought no row into
            // the poll's window, the poll still has nothing to ask and the worker sleeps on.
            const std::uint64_t seen = db.generation();
            if (!anything_to_poll()) asked_nothing_at = seen;
        }
        if (!last_sweep || Clock::now() - *last_sweep >= config.retention_interval) {
            last_sweep = Clock::now();
            retention_sweep();
        }
        const bool nothing_to_ask = asked_nothing && asked_nothing_at == db.generation();
        wait_after(
            found,
            nothing_to_ask ? std::nullopt : std::optional(*last_poll + config.status_interval),
            *last_sweep + config.retention_interval);
    }
}

// A pass that uploaded, or that could not read the store (which may recover without a write
// through this handle), is followed by the next one `pass_interval` later. After a pass that
// found nothing due the worker sleeps until a row can be due, the poll or the sweep is due, a
// write to the store wakes it, or `idle_wait` is over. With nothing due and nothing to poll
// (`next_poll` empty) only the sweep or a write wakes it: a wall-clock jump matters to due rows
// alone, and the poll's window only gains rows by a write. Even a write keeps the next pass
// `pass_interval` after this one, so a store that changes fast costs one pass per interval.
// A stop ends every one of these sleeps at once.
void Uploader::wait_after(Found found, std::optional<Clock::time_point> next_poll,
                          Clock::time_point next_sweep) {
    const Clock::time_point pass_end = Clock::now();
    const Clock::time_point earliest = pass_end + config.pass_interval;
    if (found != Found::Nothing) {
        stop->wait_until(earliest);
        return;
    }
    // Read before the queue is asked: a write after that answer still ends the wait.
    const std::uint64_t seen = db.generation();
    Clock::time_point deadline =
        next_poll ? std::min({*next_poll, next_sweep, pass_end + config.idle_wait}) : next_sweep;
    if (auto due = next_due_at(db); !due) {
        log::warn(kTarget, "uploader: {}", due.error().display());
        deadline = earliest;
    } else if (*due) {
        // Bounded by the idle sleep before it becomes a duration: a due time far off (or a
        // clock far back) cannot overflow the deadline.
        const auto cap_s = std::chrono::duration_cast<std::chrono::seconds>(config.idle_wait);
        const std::int64_t in_s = std::clamp<std::int64_t>(sat_sub(**due, now()), 0, cap_s.count());
        deadline = std::min(deadline, pass_end + std::chrono::seconds(in_s));
    }
    deadline = std::max(deadline, earliest);
    if (db.wait_for_change(seen, deadline, *stop)) stop->wait_until(earliest);
}

Found Uploader::claim_and_upload() {
    auto claimed = claim_next_due(db, now());
    if (!claimed) {
        log::warn(kTarget, "uploader: {}", claimed.error().display());
        return Found::StoreFailed;
    }
    if (!*claimed) return Found::Nothing;
    upload(**claimed);
    return Found::Row;
}

void Uploader::upload(const RecordingRow& row) {
    CoreResult<void> outcome;
    // Only the row's own joined file goes out, read from the descriptor that was judged.
    auto file = row.file_path ? open_recording_file(config.data_dir, row.id, *row.file_path)
                              : CoreResult<UniqueFd>(std::unexpected(IoError::from_errno(ENOENT)));
    if (!file) {
        // A missing file (or a folder in its place) says all; any other refusal says why.
        const bool named = file.error().is<StateError>();
        if (named) log::warn(kTarget, "nahrávku {} neodesílám: {}", row.id, file.error().display());
        outcome = fail(row.id, named ? file.error().display() : kTextNoFile);
    } else {
        events(event::UploadStarted{row.id});
        const UploadMeta meta{row.id,         row.started_at_ms, row.duration_ms.value_or(0),
                              row.title_hint, config.platform,   config.app_version};
        const std::uint64_t generation = api.generation();
        UploadFile upload{std::move(*file),
                          std::filesystem::path(*row.file_path).filename().native()};
        outcome = record_outcome(row, generation, api.upload(meta, std::move(upload)));
    }
    if (!outcome) log::warn(kTarget, "uploader: {}", outcome.error().display());
}

CoreResult<void> Uploader::record_outcome(const RecordingRow& row, std::uint64_t generation,
                                          std::expected<UploadBody, ApiError> result) {
    if (result) {
        auto updated = moved(mark_uploaded(db, row.id, result->id, now()), row.id);
        if (!updated) return std::unexpected(std::move(updated.error()));
        if (*updated) events(event::Uploaded{row.id, result->id});
        return {};
    }
    const ApiError& error = result.error();
    if (error.is<ApiError::Unauthorized>()) {
        if (!api.is_current(generation)) {
            // The token was replaced while the request ran: the rejection was for the old one,
            // so the row is due again at once, under the new token.
            log::debug(kTarget, "uploader: odmítnutý starý token, nahrávka {} jde znovu", row.id);
            auto again =
                moved(reschedule(db, row.id, row.upload_attempts, now(), kTextUnpaired), row.id);
            if (!again) return std::unexpected(std::move(again.error()));
            return {};
        }
        auto updated = moved(reschedule(db, row.id, row.upload_attempts,
                                        sat_add(now(), kUnpairedRetryS), kTextUnpaired),
                             row.id);
        if (!updated) return std::unexpected(std::move(updated.error()));
        if (*updated) events(event::Unpaired{generation});
        return {};
    }
    if (const auto* server = error.get<ApiError::Server>()) {
        if (server->status == 410) return mark_deleted_before_upload(row.id);
        if (server->status == 409 && server->code == "client_id_conflict") return rekey(row);
        if (server->permanent) return fail(row.id, error.display());
    }
    return retry(row, error);
}

CoreResult<void> Uploader::retry(const RecordingRow& row, const ApiError& error) {
    const std::string text = error.display();
    const std::int64_t attempts = sat_add(row.upload_attempts, 1);
    std::optional<std::uint64_t> retry_after;
    if (const auto* server = error.get<ApiError::Server>()) retry_after = server->retry_after_s;
    const std::int64_t next = sat_add(now(), retry_delay_s(attempts, retry_after));
    auto updated = moved(reschedule(db, row.id, attempts, next, text), row.id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (*updated) events(event::UploadRetry{row.id, attempts, text});
    return {};
}

CoreResult<void> Uploader::fail(const std::string& id, const std::string& error) {
    auto updated = moved(mark_upload_failed(db, id, error), id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (*updated) events(event::UploadFailed{id, error});
    return {};
}

CoreResult<void> Uploader::mark_deleted_on_server(const std::string& id,
                                                  const std::optional<std::string>& file_path) {
    // The store first: a failed update must not leave the row pointing at a removed file, and
    // a row that moved on meanwhile keeps its file.
    auto updated = moved(mark_deleted(db, id, kTextDeleted, true), id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (!*updated) return {};
    if (file_path) remove_file(config.data_dir, id, *file_path);
    log::info(kTarget, "nahrávka {} byla smazána ve webu — zahazuji z fronty", id);
    events(event::RecordingDropped{id, kTextDeleted});
    return {};
}

CoreResult<void> Uploader::mark_deleted_before_upload(const std::string& id) {
    // The server never received this file, so the local copy is the only one: it stays, and
    // so does its path, for a retry by hand.
    auto updated = moved(mark_deleted(db, id, kTextDeleted, false), id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (!*updated) return {};
    log::info(kTarget, "nahrávka {} byla smazána ve webu — zahazuji z fronty", id);
    events(event::RecordingDropped{id, kTextDeleted});
    return {};
}

namespace {

// A rekey renames the file and then moves the row to the new id; this setting ("old new") lives
// from before the rename until after the row moved, so that a start after a crash in between
// finds the file under a name no row has.
constexpr std::string_view kRekeySetting = "rekey_in_progress";

}  // namespace

CoreResult<void> Uploader::rekey(const RecordingRow& row) {
    bool again;
    {
        std::lock_guard lock(rekeyed_mutex);
        again = rekeyed.contains(row.id);
    }
    if (again) return fail(row.id, kTextRekeyedAgain);
    const std::string new_id = new_uuid_v4();
    // The file is named after the row's id, and only that name is ever used: it takes the new
    // id with the row, and gets its old name back when the store keeps the old id.
    const std::string old_path = row.file_path.value_or("");
    if (auto noted = set_setting(db, kRekeySetting, row.id + " " + new_id); !noted)
        return fail(row.id, noted.error().display());
    auto renamed = rename_recording_file(config.data_dir, row.id, new_id, old_path);
    if (!renamed) {
        (void)delete_setting(db, kRekeySetting);
        return fail(row.id, renamed.error().display());
    }
    auto updated = moved(kelvarin::rekey(db, row.id, new_id, kTextRekeyed, *renamed), row.id);
    if (!updated || !*updated) {
        if (auto back = rename_recording_file(config.data_dir, new_id, row.id, *renamed); !back)
            log::warn(kTarget, "nelze vrátit jméno {}: {}", *renamed, back.error().display());
    }
    if (auto done = delete_setting(db, kRekeySetting); !done)
        log::warn(kTarget, "uploader: {}", done.error().display());
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (!*updated) return {};
    {
        std::lock_guard lock(rekeyed_mutex);
        rekeyed.insert(new_id);
    }
    log::info(kTarget, "konflikt client_id: {} → {}", row.id, new_id);
    events(event::RecordingRekeyed{row.id, new_id});
    return {};
}

// A rekey that a crash cut short between the rename and the row's move: the row still has the
// old id, its file the new name. The name goes back, and the next upload meets the conflict again.
void Uploader::finish_interrupted_rekey() {
    auto pending = get_setting(db, kRekeySetting);
    if (!pending || !*pending) return;
    const std::string& text = **pending;
    const auto space = text.find(' ');
    const std::string old_id = text.substr(0, space);
    const std::string new_id = space == std::string::npos ? "" : text.substr(space + 1);
    auto old_row = get_recording(db, old_id);
    // The extension is a view into this name: it lives as long as the name does.
    const std::string name = old_row && *old_row && (*old_row)->file_path
                                 ? std::filesystem::path(*(*old_row)->file_path).filename().string()
                                 : std::string();
    const auto ext = name_extension(name);
    if (ext && is_canonical_uuid(old_id) && is_canonical_uuid(new_id)) {
        const auto renamed = utf8::lossy(joined_path(config.data_dir, new_id, *ext).native());
        if (auto back = rename_recording_file(config.data_dir, new_id, old_id, renamed)) {
            log::info(kTarget, "přerušená výměna client_id: {} má zpět své jméno", old_id);
        } else if (!recording_file_missing(back.error())) {
            log::warn(kTarget, "nelze vrátit jméno {}: {}", renamed, back.error().display());
        }
    }
    if (auto done = delete_setting(db, kRekeySetting); !done)
        log::warn(kTarget, "uploader: {}", done.error().display());
}

}  // namespace upload_worker

using upload_worker::kTarget;

std::int64_t unix_now_s() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s > 0 ? s : 0;
}

UploaderHandle start_uploader(QueueDb db, ApiClient api, EventSink events, UploaderConfig config,
                              WallClock clock) {
    UploaderHandle handle;
    handle.stop_ = std::make_shared<Signal>();
    handle.finished_ = std::make_shared<Signal>();
    handle.db_ = db;
    auto worker = std::make_shared<upload_worker::Uploader>(
        std::move(config), std::move(db), std::move(api), std::move(events),
        clock ? std::move(clock) : WallClock(unix_now_s), handle.stop_);
    try {
        handle.thread_ = DeadlineThread::spawn(
            "upload", kTarget, [worker = std::move(worker), finished = handle.finished_]() mutable {
                try {
                    worker->run_loop();
                } catch (const std::exception& e) {
                    log::error(kTarget, "uploader spadl: {}", e.what());
                } catch (...) {
                    log::error(kTarget, "uploader spadl");
                }
                finished->raise();
                worker.reset();
            });
    } catch (const std::exception& e) {
        // Without its worker the queue would silently stand still.
        log::error(kTarget, "uploader nelze spustit: {}", e.what());
        std::abort();
    }
    return handle;
}

void UploaderHandle::request_stop() const {
    if (!stop_) return;
    stop_->raise();
    // The idle worker sleeps on the store's change feed, which learns of the stop here.
    if (db_) db_->wake_waiters();
}

bool UploaderHandle::finished() const {
    return finished_ && finished_->raised();
}

void UploaderHandle::stop_and_release() {
    if (!thread_.valid()) return;
    request_stop();
    if (finished_->wait_for(kStopWait)) {
        thread_.join();
    } else {
        log::info(kTarget, "uploader ještě pracuje, odpojuji ho a nečekám");
        thread_.detach();
    }
}

UploaderHandle& UploaderHandle::operator=(UploaderHandle&& o) noexcept {
    if (this != &o) {
        stop_and_release();
        stop_ = std::move(o.stop_);
        finished_ = std::move(o.finished_);
        db_ = std::move(o.db_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

UploaderHandle::~UploaderHandle() {
    stop_and_release();
}

void stop_uploader(UploaderHandle handle) {
    handle.stop_and_release();
}

}  // namespace kelvarin
