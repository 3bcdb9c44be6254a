// The upload worker inside: its state and passes, shared by the two files that hold them.
// uploader.cpp runs the loop, the uploads and their outcomes; follow_up.cpp asks the server
// about uploaded recordings and sweeps the files retention lets go.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/queue.hpp"
#include "kelvarin/core/thread.hpp"
#include "kelvarin/core/uploader.hpp"

namespace kelvarin::upload_worker {

inline constexpr const char* kTarget = log::target::kUpload;

// a - b, held at the ends of the range.
std::int64_t sat_sub(std::int64_t a, std::int64_t b);
// Removes a row's local file; a file that is already gone is no news, and a path that is not
// the row's own file is left alone.
void remove_file(const std::filesystem::path& data_dir, std::string_view id,
                 const std::string& path);
// A row that left the state a write expects (a retry by hand, a second run) keeps what it
// has; the worker only says so.
CoreResult<bool> moved(CoreResult<Moved> r, std::string_view id);

// What a pass's claim found.
enum class Found : std::uint8_t { Row, Nothing, StoreFailed };

struct Uploader {
    using Clock = std::chrono::steady_clock;

    Uploader(UploaderConfig config_, QueueDb db_, ApiClient api_, EventSink events_,
             WallClock clock_, std::shared_ptr<const Signal> stop_)
        : config(std::move(config_)),
          db(std::move(db_)),
          api(std::move(api_)),
          events(std::move(events_)),
          clock(std::move(clock_)),
          stop(std::move(stop_)) {}

    UploaderConfig config;
    QueueDb db;
    ApiClient api;
    EventSink events;
    WallClock clock;
    std::shared_ptr<const Signal> stop;
    std::mutex rekeyed_mutex;
    std::set<std::string> rekeyed;

    bool stopping() const { return stop->raised(); }
    std::int64_t now() const { return clock(); }

    void run_loop();
    Found claim_and_upload();
    void upload(const RecordingRow& row);
    CoreResult<void> record_outcome(const RecordingRow& row, std::uint64_t generation,
                                    std::expected<UploadBody, ApiError> result);
    CoreResult<void> fail(const std::string& id, const std::string& error);
    CoreResult<void> mark_deleted_on_server(const std::string& id,
                                            const std::optional<std::string>& file_path);
    CoreResult<void> mark_deleted_before_upload(const std::string& id);
    CoreResult<void> rekey(const RecordingRow& row);
    void finish_interrupted_rekey();
    CoreResult<void> retry(const RecordingRow& row, const ApiError& error);
    // Whether any recording was there to ask about.
    bool status_poll();
    // Whether the poll would find one now (also when the store cannot tell); asks nobody.
    bool anything_to_poll();
    void ask_about(const std::vector<RecordingRow>& rows);
    void retention_sweep();
    void wait_after(Found found, std::optional<Clock::time_point> next_poll,
                    Clock::time_point next_sweep);
};

}  // namespace kelvarin::upload_worker
