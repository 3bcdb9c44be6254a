#include "kelvarin/core/finalize.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/core/recording_file.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/uuid.hpp"

namespace kelvarin {

namespace {

constexpr std::string_view kLogTarget = log::target::kRecorder;
constexpr std::string_view kSegmentsDir = "segments";
constexpr std::string_view kRecordingsDir = "recordings";
constexpr std::string_view kSegmentPrefix = "seg-";
constexpr std::size_t kMaxIndexDigits = 18;
constexpr std::string_view kAudioExtensions[] = {"flac", "opus", "aac", "caf", "mp3",
                                                 "mp4",  "m4a",  "ogg", "wav"};

// Names of the readable entries of `dir`; empty when it cannot be read.
std::vector<std::string> entry_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().native());
    }
    return names;
}

// The number of a "seg-<digits>.<ext>" name, compared case-insensitively on the prefix like
// the extension.
std::optional<std::uint64_t> segment_index(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    if (stem.size() <= kSegmentPrefix.size() ||
        !utf8::equals_ignore_ascii_case(stem.substr(0, kSegmentPrefix.size()), kSegmentPrefix)) {
        return std::nullopt;
    }
    const std::string_view digits = stem.substr(kSegmentPrefix.size());
    if (digits.size() > kMaxIndexDigits) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::string invalid_id_text(std::string_view id) {
    return fmt::format("neplatné id nahrávky: {}", id);
}

// A row under upload keeps its state: its failure is still returned, only not recorded.
CoreError fail_row(const QueueDb& db, std::string_view id, CoreError err) {
    if (auto m = mark_failed(db, id, err.display()); !m) return std::move(m.error());
    return err;
}

std::string row_elsewhere_text(std::string_view id) {
    return fmt::format("nahrávka {} se právě odesílá, nespojuji ji", id);
}

void remove_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // removes a symlink itself, never its target
}

// Only the files that were joined, then the directory if nothing else is left in it.
void remove_segments(const std::filesystem::path& dir,
                     const std::vector<std::filesystem::path>& segs) {
    std::error_code ec;
    for (const auto& seg : segs)
        std::filesystem::remove(seg, ec);
    std::filesystem::remove(dir, ec);
}

}  // namespace

std::filesystem::path segment_dir(const std::filesystem::path& data_dir, std::string_view id) {
    return data_dir / kSegmentsDir / std::string(id);
}

std::filesystem::path recordings_dir(const std::filesystem::path& data_dir) {
    return data_dir / kRecordingsDir;
}

std::filesystem::path joined_path(const std::filesystem::path& data_dir, std::string_view id,
                                  std::string_view extension) {
    return recordings_dir(data_dir) / fmt::format("{}.{}", id, extension);
}

std::optional<std::string_view> name_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::vector<std::filesystem::path> list_segments(const std::filesystem::path& dir,
                                                 std::string_view extension) {
    struct Entry {
        std::optional<std::uint64_t> index;
        std::string name;
    };
    std::vector<Entry> found;
    for (auto& name : entry_names(dir)) {
        const auto ext = name_extension(name);
        if (!ext || !utf8::equals_ignore_ascii_case(*ext, extension)) continue;
        found.push_back({segment_index(name), std::move(name)});
    }
    // By number, so that seg-1000 follows seg-999; byte order keeps the rest stable.
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        if (a.index.has_value() != b.index.has_value()) return a.index.has_value();
        if (a.index && *a.index != *b.index) return *a.index < *b.index;
        return a.name < b.name;
    });
    std::vector<std::filesystem::path> out;
    out.reserve(found.size());
    for (const auto& e : found)
        out.push_back(dir / e.name);
    return out;
}

bool has_audio_files(const std::filesystem::path& dir) {
    for (const auto& name : entry_names(dir)) {
        const auto ext = name_extension(name);
        if (!ext) continue;
        for (auto a : kAudioExtensions) {
            if (utf8::equals_ignore_ascii_case(*ext, a)) return true;
        }
    }
    return false;
}

CoreResult<RecordingRow> finalize_recording(const QueueDb& db,
                                            const std::filesystem::path& data_dir,
                                            std::string_view id, const SegmentJoiner& joiner) {
    if (!is_canonical_uuid(id)) return std::unexpected(CoreError::state(invalid_id_text(id)));
    const auto dir = segment_dir(data_dir, id);
    // Segments are read, and the joined file written, only in real folders of ours.
    if (auto d = check_private_dir(data_dir, dir); !d) {
        return std::unexpected(fail_row(db, id, std::move(d.error())));
    }
    if (auto d = ensure_private_dir(data_dir, data_dir / kRecordingsDir); !d) {
        return std::unexpected(fail_row(db, id, std::move(d.error())));
    }
    const std::string ext = joiner.extension();
    const auto segs = list_segments(dir, ext);
    if (segs.empty()) {
        const char* text = has_audio_files(dir) ? kOtherFormatText : kNoDataText;
        return std::unexpected(fail_row(db, id, CoreError::state(text)));
    }

    const auto out = joined_path(data_dir, id, ext);
    auto joined = joiner.join(segs, out);
    if (!joined) {
        // Segments without a single frame of audio stay useless however often they are
        // joined: the row records why once, and the segments go, so no later start or retry
        // joins them again.
        const bool no_audio = joined.error().display() == kNoAudioJoinText;
        CoreError err = fail_row(db, id, CoreError(std::move(joined.error())));
        if (no_audio && err.is<PlatformError>()) remove_segments(dir, segs);
        return std::unexpected(std::move(err));
    }

    auto q = queue_joined(db, id, utf8::lossy(out.native()),
                          static_cast<std::int64_t>(joined->size_bytes),
                          static_cast<std::int64_t>(joined->duration_ms));
    if (!q) return std::unexpected(std::move(q.error()));
    if (*q == Moved::Refused) {
        // A row under upload refuses the join and keeps its segments; a row that is gone
        // has nobody to keep them for.
        auto row = get_recording(db, id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) {
            remove_dir(dir);
            return std::unexpected(CoreError::state(kRowVanishedText));
        }
        return std::unexpected(CoreError::state(row_elsewhere_text(id)));
    }
    remove_dir(dir);

    auto row = get_recording(db, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(CoreError::state(kRowVanishedText));
    return std::move(**row);
}

CoreResult<std::optional<RecordingRow>> finalize_leftover(const QueueDb& db,
                                                          const std::filesystem::path& data_dir,
                                                          std::string_view id,
                                                          const SegmentJoiner& joiner) {
    if (!is_canonical_uuid(id)) return std::unexpected(CoreError::state(invalid_id_text(id)));
    if (auto d = check_private_dir(data_dir, segment_dir(data_dir, id)); !d) {
        return std::unexpected(std::move(d.error()));
    }
    if (list_segments(segment_dir(data_dir, id), joiner.extension()).empty()) {
        return std::optional<RecordingRow>{};
    }
    auto row = finalize_recording(db, data_dir, id, joiner);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<RecordingRow>{std::move(*row)};
}

namespace {

// Whether a failed row's join is done: its file is there, checked as the row's own. A path
// alone proves nothing: the file may be gone, or be something else under that name.
bool has_own_file(const std::filesystem::path& data_dir, const RecordingRow& row) {
    return row.file_path && open_recording_file(data_dir, row.id, *row.file_path).has_value();
}

// Whether a row still needs its segments: while it is recorded or joined, and while it failed
// without its joined file (a retry or the next start joins them again). Every other row's
// join was committed, so its segments are leftovers of a stop cut off before it removed them.
bool needs_segments(const std::filesystem::path& data_dir, const RecordingRow& row) {
    switch (row.state) {
        case RowState::Recording:
        case RowState::Encoding:
            return true;
        case RowState::Failed:
            return !has_own_file(data_dir, row);
        default:
            return false;
    }
}

// Segment directories nothing will ever join again: those of rows whose join was committed,
// and empty ones without a row (a start killed between creating its directory and inserting
// its row).
void remove_leftover_dirs(const QueueDb& db, const std::filesystem::path& data_dir) {
    const auto segments = data_dir / kSegmentsDir;
    if (!check_private_dir(data_dir, segments)) return;
    for (const auto& name : entry_names(segments)) {
        const auto dir = segments / name;
        std::error_code ec;
        // Only a real directory: a link is not ours to follow.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)) || ec)
            continue;
        auto row = get_recording(db, name);
        if (!row) continue;  // we cannot tell
        if (*row) {
            if (needs_segments(data_dir, **row)) continue;
        } else if (!std::filesystem::is_empty(dir, ec) || ec) {
            continue;  // anything in it may be audio worth keeping
        }
        remove_dir(dir);
        if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
            log::debug(kLogTarget, "zbytek složky segmentů {} smazán", utf8::lossy(dir.native()));
        }
    }
}

}  // namespace

CoreResult<std::vector<std::string>> recover_orphans(const QueueDb& db,
                                                     const std::filesystem::path& data_dir,
                                                     const SegmentJoiner& joiner) {
    std::vector<std::string> recovered;
    const std::string ext = joiner.extension();

    auto interrupted = interrupted_recordings(db);
    if (!interrupted) return std::unexpected(std::move(interrupted.error()));
    for (const auto& row : *interrupted) {
        if (!is_canonical_uuid(row.id)) {
            log::warn(kLogTarget, "obnova nahrávky {} selhala: {}", row.id,
                      invalid_id_text(row.id));
            continue;
        }
        const auto dir = segment_dir(data_dir, row.id);
        if (auto d = check_private_dir(data_dir, dir); !d) {
            // Neither read nor removed: the row says why, and a later start tries again.
            log::warn(kLogTarget, "obnova nahrávky {} selhala: {}", row.id, d.error().display());
            if (auto m = mark_failed(db, row.id, d.error().display()); !m) {
                return std::unexpected(std::move(m.error()));
            }
            continue;
        }
        if (!list_segments(dir, ext).empty()) {
            auto done = finalize_recording(db, data_dir, row.id, joiner);
            if (done) {
                recovered.push_back(row.id);
            } else {
                log::warn(kLogTarget, "obnova nahrávky {} selhala: {}", row.id,
                          done.error().display());
            }
        } else if (has_audio_files(dir)) {
            log::warn(kLogTarget,
                      "nahrávka {} má segmenty v jiném formátu než .{} — nechávám je na disku ({})",
                      row.id, ext, utf8::lossy(dir.native()));
            if (auto m = mark_failed(db, row.id, kOtherFormatText); !m) {
                return std::unexpected(std::move(m.error()));
            }
        } else {
            if (auto m = mark_failed(db, row.id, kNoDataText); !m) {
                return std::unexpected(std::move(m.error()));
            }
            remove_dir(dir);
        }
    }

    auto failed = failed_recordings(db);
    if (!failed) return std::unexpected(std::move(failed.error()));
    for (const auto& row : *failed) {
        if (row.file_path) {
            auto own = open_recording_file(data_dir, row.id, *row.file_path);
            if (own) continue;
            if (own.error().is<StateError>())
                log::warn(kLogTarget, "nahrávka {}: {}", row.id, own.error().display());
        }
        auto done = finalize_leftover(db, data_dir, row.id, joiner);
        if (!done) {
            log::warn(kLogTarget, "nahrávku {} nelze znovu zakódovat: {}", row.id,
                      done.error().display());
        } else if (*done) {
            log::info(kLogTarget, "nahrávka {} znovu zakódována ze segmentů", row.id);
            recovered.push_back(row.id);
        }
    }

    auto uploading = interrupted_uploads(db);
    if (!uploading) return std::unexpected(std::move(uploading.error()));
    for (const auto& row : *uploading) {
        // Nothing else runs yet, so the row is still where the query found it.
        auto r = requeue_interrupted(db, row.id);
        if (!r) return std::unexpected(std::move(r.error()));
        if (*r == Moved::Yes) recovered.push_back(row.id);
    }

    remove_leftover_dirs(db, data_dir);
    return recovered;
}

}  // namespace kelvarin
