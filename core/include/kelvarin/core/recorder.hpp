// The recording controller: owns the segment recorder, keeps the recording's row in step,
// names the segment files and finalizes a stopped recording. It has no lock of its own: the
// application holds one around it, and the store lock is only ever taken inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvarin/core/error.hpp"
#include "kelvarin/core/events.hpp"
#include "kelvarin/core/segment.hpp"
#include "kelvarin/core/store.hpp"

namespace kelvarin {

struct RecorderStatus {
    RecorderPhase state = RecorderPhase::Idle;
    std::optional<std::string> rec_id;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const RecorderStatus&) const = default;
};

inline constexpr const char* kNothingRecording = "nic se nenahrává";
inline constexpr const char* kStillEncoding = "zpracovávám předchozí nahrávku, zkus to za chvíli";
inline constexpr const char* kAlreadyPaused = "nahrávání je už pozastavené";
inline constexpr const char* kNotPaused = "nahrávání není pozastavené";

// The monotonic clock that elapsed times are measured on; tests drive their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class Recorder {
  public:
    Recorder(std::filesystem::path data_dir, QueueDb db, std::unique_ptr<SegmentRecorder> recorder,
             EventSink sink, MonotonicClock clock = {});
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    RecorderStatus status() const;
    // data_dir/segments/<id>/seg-<index, at least 3 digits>.<ext>
    std::filesystem::path segment_path(std::string_view id, std::uint32_t index) const;

    // Inserts the row ("recording") and opens segment 0; returns the new recording id.
    CoreResult<std::string> start(std::optional<std::string> title_hint);
    // A failed close still counts as paused, so the next resume opens a fresh segment.
    CoreResult<void> pause();
    CoreResult<void> resume();
    // Closes the open segment, joins and queues; always ends idle. A failed close is logged
    // and the segments already written are finalized.
    CoreResult<RecordingRow> stop();

    SegmentRecorder& segment_recorder() { return *recorder_; }
    const std::shared_ptr<const SegmentJoiner>& joiner() const { return joiner_; }

  private:
    struct Idle {};
    struct Recording {
        std::string rec_id;
        std::chrono::steady_clock::time_point segment_started;
        std::uint64_t elapsed_before_ms = 0;
        std::uint32_t segment_index = 0;
        bool paused = false;
    };
    struct Encoding {
        std::string rec_id;
        std::uint64_t elapsed_ms = 0;
    };

    void emit_state() const;
    std::uint64_t ms_since(std::chrono::steady_clock::time_point t) const;

    MonotonicClock clock_;
    std::filesystem::path data_dir_;
    std::variant<Idle, Recording, Encoding> state_;
    QueueDb db_;
    std::unique_ptr<SegmentRecorder> recorder_;
    std::shared_ptr<const SegmentJoiner> joiner_;
    EventSink sink_;
};

}  // namespace kelvarin
