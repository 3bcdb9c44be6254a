// The program's logging: the level from KELVARIN_LOG and the two rotating log files beside
// standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "kelvarin/core/fd.hpp"
#include "kelvarin/core/log.hpp"

namespace kelvarin::app {

inline constexpr const char* kLogEnv = "KELVARIN_LOG";
inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;
// Rotated files kept per log, besides the active one.
inline constexpr std::size_t kLogKeepRotated = 3;
inline constexpr const char* kLogFileSecond = "kelvarin-recorder";
inline constexpr const char* kLogDirName = "logs";
inline constexpr mode_t kLogFileMode = 0600;

struct EnvLevel {
    log::Level level = log::Level::Info;
    // The line for standard error (with its line break) when the value is not understood.
    std::optional<std::string> complaint;
    bool operator==(const EnvLevel&) const = default;
};
// `raw` is the variable's value, nullptr when unset.
EnvLevel parse_log_env(const char* raw);

// A log file that is renamed to "<stem>_YYYY-MM-DD_HH-MM-SS.log" (local time of the rotation,
// "_<n>" added when that name is taken) before a write would take it to the size limit; the
// active file and the newest `keep` rotated files stay, older ones are deleted. Files 0600.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes = kLogRotateBytes,
                     std::size_t keep = kLogKeepRotated,
                     Clock clock = &std::chrono::system_clock::now);
    // Whether the active file could be opened.
    bool is_open() const { return static_cast<bool>(fd_); }
    // Set when the file is a symbolic link or another user's: it is never opened then.
    const std::optional<std::string>& refusal() const { return refusal_; }
    // errno of the last failed open.
    int open_error() const { return open_error_; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void open();
    void rotate();
    void prune();

    std::filesystem::path file_;
    std::uint64_t max_bytes_;
    std::size_t keep_;
    Clock clock_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::optional<std::string> refusal_;
    int open_error_ = 0;
};

// The two log files in `log_dir`: the one named after the product, then the program's own.
std::vector<std::filesystem::path> log_files(const std::filesystem::path& log_dir,
                                             std::string_view product);

struct LogStart {
    // A file could not be opened; standard output keeps working.
    std::optional<std::string> problem;
    // A log file is a symbolic link or another user's: no file was added, start-up ends.
    std::optional<std::string> refusal;
};
// Adds the two log files in `log_dir` (created 0700) to the log facade and sets the level.
LogStart init_logging(const std::filesystem::path& log_dir, std::string_view product,
                      log::Level level);

}  // namespace kelvarin::app
