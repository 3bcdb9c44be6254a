#include <limits>

#include "kelvarin/core/log.hpp"
#include "worker.hpp"

namespace kelvarin::upload_worker {

namespace {

constexpr const char* kTextServerFailed = "zpracování na serveru selhalo";

}  // namespace

bool Uploader::status_poll() {
    auto rows = uploads_to_poll(db, sat_sub(now(), kStatusWindowS));
    if (!rows) {
        // Asked again at the interval: the store may answer then.
        log::warn(kTarget, "poller: {}", rows.error().display());
        return true;
    }
    ask_about(*rows);
    return !rows->empty();
}

bool Uploader::anything_to_poll() {
    // Without a lower bound on the upload time, so the clock is not read: rows older than the
    // window count too, and only then is the next poll kept.
    auto rows = uploads_to_poll(db, std::numeric_limits<std::int64_t>::min());
    return !rows || !rows->empty();
}

void Uploader::ask_about(const std::vector<RecordingRow>& rows) {
    for (const RecordingRow& row : rows) {
        if (stopping()) return;
        if (!row.server_id) continue;
        const std::uint64_t generation = api.generation();
        auto reply = api.recording_status(*row.server_id);
        if (reply) {
            CoreResult<bool> stored = false;
            if (reply->status == "done") {
                stored = moved(mark_published(db, row.id, reply->web_url, now()), row.id);
                if (stored && *stored)
                    events(event::Published{row.id, reply->title, reply->web_url});
            } else if (reply->status == "error") {
                const std::string text = reply->error.value_or(kTextServerFailed);
                stored = moved(note_server_error(db, row.id, text), row.id);
            }
            if (!stored) {
                log::warn(kTarget, "poller: {}", stored.error().display());
                return;
            }
            continue;
        }
        const ApiError& error = reply.error();
        if (error.is<ApiError::Unauthorized>()) {
            // A rejection of a token that was replaced meanwhile says nothing about the new one.
            if (api.is_current(generation)) events(event::Unpaired{generation});
            return;
        }
        if (const auto* server = error.get<ApiError::Server>(); server && server->status == 410) {
            if (auto dropped = mark_deleted_on_server(row.id, row.file_path); !dropped) {
                log::warn(kTarget, "poller: {}", dropped.error().display());
                return;
            }
            continue;
        }
        log::debug(kTarget, "stav {}: {}", *row.server_id, error.display());
    }
}

void Uploader::retention_sweep() {
    // The paths are cleared in one transaction first: if that fails, every file stays where
    // its row points; the files go only after the store let go.
    auto cleared = clear_expired_files(db, sat_sub(now(), config.retention_age.count()));
    if (!cleared) {
        log::warn(kTarget, "retence: {}", cleared.error().display());
        return;
    }
    for (const auto& f : *cleared)
        remove_file(config.data_dir, f.id, f.file_path);
}

}  // namespace kelvarin::upload_worker
