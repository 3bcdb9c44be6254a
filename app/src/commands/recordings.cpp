// list_recordings and retry_recording: the queue of recordings in the store.
#include <algorithm>
#include <mutex>

#include "commands/forms.hpp"
#include "commands/table.hpp"
#include "kelvarin/app/actions.hpp"
#include "kelvarin/core/finalize.hpp"
#include "kelvarin/core/recording_file.hpp"
#include "kelvarin/core/user_text.hpp"
#include "kelvarin/core/uuid.hpp"

namespace kelvarin::app::commands {
namespace {

constexpr std::int64_t kDefaultListLimit = 20;
constexpr std::int64_t kMaxListLimit = 200;

constexpr const char* kNoSuchRecording = "Nahrávka už neexistuje.";
constexpr const char* kNoLocalFile = "Lokální soubor už není k dispozici.";
constexpr const char* kRecordingBusy = "Nahrávka se právě zpracovává, zkus to za chvíli.";

bool is_live_state(RowState state) {
    return state == RowState::Recording || state == RowState::Encoding ||
           state == RowState::Uploading;
}

}  // namespace

std::int64_t list_limit(std::optional<std::int64_t> requested) {
    return requested ? std::clamp<std::int64_t>(*requested, 1, kMaxListLimit) : kDefaultListLimit;
}

Outcome list_recordings(App& app, const Arg& arg) {
    const std::shared_ptr<AppState> st = need_state(app);
    auto rows = list_recent(st->db, list_limit(arg.int64));
    if (!rows) return std::unexpected(user_error_text(std::move(rows.error())));
    return recordings_json(*rows);
}

Outcome retry_recording(App& app, const Arg& arg) {
    const std::shared_ptr<AppState> st = need_state(app);
    const std::string& id = *arg.text;

    auto found = get_recording(st->db, id);
    if (!found) return std::unexpected(user_error_text(std::move(found.error())));
    if (!*found) return std::unexpected(std::string(kNoSuchRecording));
    const RecordingRow& row = **found;

    // A row whose recording is still being written, joined or uploaded is left alone: joining
    // its segments now would delete the directory the writer is filling, and re-queuing an
    // upload in flight would send it twice.
    if (is_live_state(row.state)) return std::unexpected(std::string(kRecordingBusy));
    {
        std::lock_guard lock(st->recorder_lock);
        if (st->recorder && st->recorder->status().rec_id == id)
            return std::unexpected(std::string(kRecordingBusy));
    }

    // A path whose file is missing or not the row's own is as good as none while the segments
    // are still there to join again; without them the upload says what is wrong with it.
    const bool own_file =
        row.file_path && open_recording_file(st->data_dir, id, *row.file_path).has_value();
    bool joined_again = false;
    if (!own_file) {
        // Ids name the segment directory; one that is not ours can have no segments there.
        if (st->joiner && is_canonical_uuid(id)) {
            auto joined = finalize_leftover(st->db, st->data_dir, id, *st->joiner);
            if (!joined) return std::unexpected(user_error_text(std::move(joined.error())));
            joined_again = joined->has_value();
        }
        if (!joined_again && !row.file_path) return std::unexpected(std::string(kNoLocalFile));
    }
    if (!joined_again) {
        // One statement that compares with the state read above: a row that the upload worker
        // claimed or even finished since then is refused, never queued a second time.
        auto r = retry_now(st->db, id, row.state);
        if (!r) return std::unexpected(user_error_text(std::move(r.error())));
        if (*r == Moved::Refused) {
            auto now = get_recording(st->db, id);
            if (now && !*now) return std::unexpected(std::string(kNoSuchRecording));
            return std::unexpected(std::string(kRecordingBusy));
        }
    }

    st->status.with([](StatusCache& cache) { cache.problem = false; });
    refresh_tray(app);
    return nullptr;
}

}  // namespace kelvarin::app::commands
