// The upload worker: one background thread that uploads due recordings of the queue, follows
// them on the server until published and deletes old local files. It reports through the
// store and the EventSink only.
//
// Each pass claims at most one due row, then polls and sweeps when those are due. After a pass
// that uploaded, the next one follows `pass_interval` later. After one that found nothing due
// the worker sleeps until the next queued row's attempt, the next poll or sweep, a write to
// the store or `idle_wait`, whichever comes first, but never less than `pass_interval`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvarin/core/api.hpp"
#include "kelvarin/core/error.hpp"
#include "kelvarin/core/events.hpp"
#include "kelvarin/core/queue.hpp"
#include "kelvarin/core/store.hpp"
#include "kelvarin/core/thread.hpp"
#include "kelvarin/core/version.hpp"

namespace kelvarin {

inline constexpr std::chrono::milliseconds kPassInterval{3'000};
// The longest idle sleep: covers wall-clock jumps (suspend and resume) and whatever changes
// without a write to the store.
inline constexpr std::chrono::milliseconds kIdleWait{60'000};
inline constexpr std::chrono::milliseconds kStatusInterval{60'000};
inline constexpr std::chrono::seconds kRetentionAge{604'800};
inline constexpr std::chrono::milliseconds kRetentionInterval{3'600'000};
// Uploads newer than this are asked about on the server.
inline constexpr std::int64_t kStatusWindowS = 86'400;
// How long releasing the handle waits for the worker before letting it go.
inline constexpr std::chrono::milliseconds kStopWait{2'000};

struct UploaderConfig {
    // The recordings' files are only ever those of <data_dir>/recordings (recording_file.hpp).
    std::filesystem::path data_dir;
    std::string platform = "linux";
    std::string app_version = kAppVersion;
    std::chrono::milliseconds pass_interval = kPassInterval;
    std::chrono::milliseconds idle_wait = kIdleWait;
    std::chrono::milliseconds status_interval = kStatusInterval;
    std::chrono::seconds retention_age = kRetentionAge;
    std::chrono::milliseconds retention_interval = kRetentionInterval;
};

// Unix seconds from the wall clock; 0 when the clock stands before the epoch.
std::int64_t unix_now_s();
using WallClock = std::function<std::int64_t()>;

// Keeps the worker's stop and finished flags and its thread. Releasing it stops the worker
// (`stop_uploader`).
class UploaderHandle {
  public:
    UploaderHandle() = default;
    UploaderHandle(UploaderHandle&&) noexcept = default;
    UploaderHandle& operator=(UploaderHandle&& o) noexcept;
    UploaderHandle(const UploaderHandle&) = delete;
    UploaderHandle& operator=(const UploaderHandle&) = delete;
    ~UploaderHandle();

    // Only raises the stop flag; nobody waits.
    void request_stop() const;
    bool finished() const;
    // The thread's finished flag, for callers that let the handle go and still want to know.
    std::shared_ptr<const Signal> finished_flag() const { return finished_; }
    bool valid() const { return thread_.valid(); }

  private:
    friend UploaderHandle start_uploader(QueueDb, ApiClient, EventSink, UploaderConfig, WallClock);
    friend void stop_uploader(UploaderHandle handle);
    void stop_and_release();

    std::shared_ptr<Signal> stop_;
    std::shared_ptr<Signal> finished_;
    // The worker's store, to wake it from its wait for a change when the stop is raised.
    std::optional<QueueDb> db_;
    DeadlineThread thread_;
};

// Starts the worker thread. The thread holds its own references to the store, the client and
// the sink, so it may outlive the handle (and everything else) safely.
UploaderHandle start_uploader(QueueDb db, ApiClient api, EventSink events,
                              UploaderConfig config = {}, WallClock clock = unix_now_s);

// Raises the stop flag, waits up to 2 s for the worker and joins it, or lets it go.
void stop_uploader(UploaderHandle handle);

}  // namespace kelvarin
