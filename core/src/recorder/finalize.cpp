#include "kelvarin/core/finalize.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/uuid.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin {

namespace {

constexpr std::string_view kLogTarget = "recorder_core::recorder";
constexpr std::string_view kSegmentsDir = "segments";
constexpr std::string_view kRecordingsDir = "recordings";
constexpr std::string_view kSegmentPrefix = "seg-";
constexpr std::size_t kMaxIndexDigits = 18;
constexpr std::string_view kAudioExtensions[] = {"flac", "opus", "aac", "caf", "mp3",
                                                 "mp4",  "m4a",  "ogg", "wav"};

constexpr std::string_view kSqlQueue =
    "UPDATE recordings\n"
    "                SET state=?1, file_path=?2, file_size=?3, duration_ms=?4, next_attempt_at=0\n"
    "              WHERE id=?5";
constexpr std::string_view kSqlInterrupted =
    "SELECT {} FROM recordings\n"
    "                  WHERE state IN (?1, ?2) ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kSqlFailedWithoutFile =
    "SELECT {} FROM recordings\n"
    "                  WHERE state=?1 AND file_path IS NULL\n"
    "                  ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kSqlUploading =
    "SELECT {} FROM recordings\n"
    "                  WHERE state=?1 ORDER BY created_at ASC, rowid ASC";

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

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
        !iequals_ascii(stem.substr(0, kSegmentPrefix.size()), kSegmentPrefix)) {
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

CoreError fail_row(const QueueDb& db, std::string_view id, CoreError err) {
    if (auto m = mark_failed(db, id, err.display()); !m) return std::move(m.error());
    return err;
}

void remove_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // removes a symlink itself, never its target
}

}  // namespace

std::filesystem::path segment_dir(const std::filesystem::path& data_dir, std::string_view id) {
    return data_dir / kSegmentsDir / std::string(id);
}

std::filesystem::path joined_path(const std::filesystem::path& data_dir, std::string_view id,
                                  std::string_view extension) {
    return data_dir / kRecordingsDir / fmt::format("{}.{}", id, extension);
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
        if (!ext || !iequals_ascii(*ext, extension)) continue;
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
            if (iequals_ascii(*ext, a)) return true;
        }
    }
    return false;
}

CoreResult<RecordingRow> finalize_recording(const QueueDb& db,
                                            const std::filesystem::path& data_dir,
                                            std::string_view id, const SegmentJoiner& joiner) {
    if (!is_canonical_uuid(id)) return std::unexpected(CoreError::state(invalid_id_text(id)));
    const auto dir = segment_dir(data_dir, id);
    const std::string ext = joiner.extension();
    const auto segs = list_segments(dir, ext);
    if (segs.empty()) {
        const char* text = has_audio_files(dir) ? kOtherFormatText : kNoDataText;
        return std::unexpected(fail_row(db, id, CoreError::state(text)));
    }

    const auto out = joined_path(data_dir, id, ext);
    auto joined = joiner.join(segs, out);
    if (!joined) return std::unexpected(fail_row(db, id, CoreError(std::move(joined.error()))));

    const std::string file_path = utf8::lossy(out.native());
    auto q = db.with_conn([&](sqlite3* c) {
        return exec(c, kSqlQueue,
                    {rec_state::kQueued, file_path, static_cast<std::int64_t>(joined->size_bytes),
                     static_cast<std::int64_t>(joined->duration_ms), id});
    });
    if (!q) return std::unexpected(std::move(q.error()));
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
    if (list_segments(segment_dir(data_dir, id), joiner.extension()).empty()) {
        return std::optional<RecordingRow>{};
    }
    auto row = finalize_recording(db, data_dir, id, joiner);
    if (!row) return std::unexpected(std::move(row.error()));
    return std::optional<RecordingRow>{std::move(*row)};
}

CoreResult<std::vector<std::string>> recover_orphans(const QueueDb& db,
                                                     const std::filesystem::path& data_dir,
                                                     const SegmentJoiner& joiner) {
    std::vector<std::string> recovered;
    const std::string ext = joiner.extension();

    auto interrupted =
        query_recordings(db, fmt::format(fmt::runtime(kSqlInterrupted), RECORDING_COLUMNS),
                         {rec_state::kRecording, rec_state::kEncoding});
    if (!interrupted) return std::unexpected(std::move(interrupted.error()));
    for (const auto& row : *interrupted) {
        if (!is_canonical_uuid(row.id)) {
            log::warn(kLogTarget, "obnova nahrávky {} selhala: {}", row.id,
                      invalid_id_text(row.id));
            continue;
        }
        const auto dir = segment_dir(data_dir, row.id);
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

    auto failed =
        query_recordings(db, fmt::format(fmt::runtime(kSqlFailedWithoutFile), RECORDING_COLUMNS),
                         {rec_state::kFailed});
    if (!failed) return std::unexpected(std::move(failed.error()));
    for (const auto& row : *failed) {
        auto done = finalize_leftover(db, data_dir, row.id, joiner);
        if (!done) {
            log::warn(kLogTarget, "nahrávku {} nelze znovu zakódovat: {}", row.id,
                      done.error().display());
        } else if (*done) {
            log::info(kLogTarget, "nahrávka {} znovu zakódována ze segmentů", row.id);
            recovered.push_back(row.id);
        }
    }

    auto uploading = query_recordings(
        db, fmt::format(fmt::runtime(kSqlUploading), RECORDING_COLUMNS), {rec_state::kUploading});
    if (!uploading) return std::unexpected(std::move(uploading.error()));
    for (const auto& row : *uploading) {
        if (auto r = set_state(db, row.id, rec_state::kQueued); !r) {
            return std::unexpected(std::move(r.error()));
        }
        if (auto r = schedule_now(db, row.id); !r) return std::unexpected(std::move(r.error()));
        recovered.push_back(row.id);
    }
    return recovered;
}

}  // namespace kelvarin
