// Turning a recording's segment directory into one queued file, and the start-up recovery of
// what a crash left unfinished.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/core/store.hpp"

namespace kelvarin {

inline constexpr const char* kOtherFormatText =
    "přerušeno — segmenty jsou v jiném formátu, než umí aktuální nahrávací vrstva";
inline constexpr const char* kNoDataText = "přerušeno — žádná data";
inline constexpr const char* kRowVanishedText = "nahrávka zmizela z fronty";

// data_dir/segments/<id>, data_dir/recordings and data_dir/recordings/<id>.<ext>. Callers
// check the id first (is_canonical_uuid): these only join.
std::filesystem::path segment_dir(const std::filesystem::path& data_dir, std::string_view id);
std::filesystem::path recordings_dir(const std::filesystem::path& data_dir);
std::filesystem::path joined_path(const std::filesystem::path& data_dir, std::string_view id,
                                  std::string_view extension);

// The text after a name's last dot; none for "..", or when the only dot is the first byte.
std::optional<std::string_view> name_extension(std::string_view name);

// Files of `dir` whose extension equals `extension` (ASCII case ignored), in segment order:
// "seg-<n>" names by their number, other names after them in byte order. An unreadable or
// missing directory gives an empty list.
std::vector<std::filesystem::path> list_segments(const std::filesystem::path& dir,
                                                 std::string_view extension);
// Whether any entry of `dir` has an audio extension (flac, opus, aac, caf, mp3, mp4, m4a, ogg,
// wav; ASCII case ignored).
bool has_audio_files(const std::filesystem::path& dir);

// Joins the segments into the recording's file and queues the row, or marks it failed.
CoreResult<RecordingRow> finalize_recording(const QueueDb& db,
                                            const std::filesystem::path& data_dir,
                                            std::string_view id, const SegmentJoiner& joiner);
// As finalize_recording, but absent (nothing touched) when there are no segments to join.
CoreResult<std::optional<RecordingRow>> finalize_leftover(const QueueDb& db,
                                                          const std::filesystem::path& data_dir,
                                                          std::string_view id,
                                                          const SegmentJoiner& joiner);
// Start-up recovery, before the upload worker runs: interrupted recordings are joined,
// failed ones without their own joined file (none, missing, or refused as not the row's own)
// are joined again from their segments, interrupted uploads go back to the queue. Returns
// the ids brought back, in the order handled.
CoreResult<std::vector<std::string>> recover_orphans(const QueueDb& db,
                                                     const std::filesystem::path& data_dir,
                                                     const SegmentJoiner& joiner);

}  // namespace kelvarin
