#include "logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "datadir.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::app {

EnvLevel parse_log_env(const char* raw) {
    if (!raw) return {};
    const std::string_view value(raw);
    if (!utf8::is_valid(value)) return {};
    if (auto level = log::parse_level(utf8::trim_space(value))) return {*level, std::nullopt};
    return {log::Level::Info,
            fmt::format("{}={} nerozumím, používám výchozí úroveň\n", kLogEnv, value)};
}

namespace {

std::string rotation_stamp(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

// "<stem>_<stamp>[_<n>].log" → (stamp, n); none for other names.
std::optional<std::pair<std::string, long>> rotated_key(std::string_view name,
                                                        std::string_view stem) {
    constexpr std::size_t kStamp = 19;
    if (!name.starts_with(stem) || !name.ends_with(".log")) return std::nullopt;
    name.remove_prefix(stem.size());
    name.remove_suffix(4);
    if (name.size() < kStamp + 1 || name[0] != '_') return std::nullopt;
    std::string stamp(name.substr(1, kStamp));
    name.remove_prefix(kStamp + 1);
    long n = 0;
    if (!name.empty()) {
        if (name[0] != '_' || name.size() < 2) return std::nullopt;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
    }
    return std::pair{stamp, n};
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes,
                                   std::size_t keep, Clock clock)
    : file_(std::move(file)), max_bytes_(max_bytes), keep_(keep), clock_(std::move(clock)) {
    open();
}

void RotatingFileSink::open() {
    auto file = open_private_file(file_, O_WRONLY | O_APPEND, kLogFileMode);
    fd_ = std::move(file.fd);
    refusal_ = std::move(file.refusal);
    open_error_ = file.error;
    size_ = 0;
    if (!fd_) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) {
        size_ = static_cast<std::uint64_t>(st.st_size);
        if ((st.st_mode & 07777) != kLogFileMode) ::fchmod(fd_.get(), kLogFileMode);
    }
}

void RotatingFileSink::rotate() {
    fd_.reset();
    const std::string stem = file_.stem().string();
    const std::string stamp = rotation_stamp(clock_());
    auto target = file_.parent_path() / fmt::format("{}_{}.log", stem, stamp);
    for (int n = 1; std::filesystem::exists(target); ++n) {
        target = file_.parent_path() / fmt::format("{}_{}_{}.log", stem, stamp, n);
    }
    std::error_code ec;
    std::filesystem::rename(file_, target, ec);
    prune();
    open();
}

void RotatingFileSink::prune() {
    const std::string stem = file_.stem().string();
    std::vector<std::pair<std::pair<std::string, long>, std::filesystem::path>> rotated;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
        if (auto key = rotated_key(entry.path().filename().string(), stem))
            rotated.emplace_back(*key, entry.path());
    }
    if (rotated.size() <= keep_) return;
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + keep_ < rotated.size(); ++i)
        std::filesystem::remove(rotated[i].second, ec);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (size_ > 0 && size_ + buf.size() > max_bytes_) rotate();
    if (!fd_) {
        open();
        if (!fd_) return;
    }
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
}

void RotatingFileSink::flush_() {}

std::vector<std::filesystem::path> log_files(const std::filesystem::path& log_dir,
                                             std::string_view product) {
    return {log_dir / (std::string(product) + ".log"),
            log_dir / (std::string(kLogFileSecond) + ".log")};
}

LogStart init_logging(const std::filesystem::path& log_dir, std::string_view product,
                      log::Level level) {
    log::set_level(level);
    LogStart out;
    std::vector<std::shared_ptr<RotatingFileSink>> sinks;
    for (const auto& path : log_files(log_dir, product)) {
        auto sink = std::make_shared<RotatingFileSink>(path);
        if (sink->refusal()) {
            out.refusal = sink->refusal();
            return out;
        }
        if (!sink->is_open()) {
            if (!out.problem) {
                out.problem = fmt::format(
                    "{}: {}", path.string(),
                    std::error_code(sink->open_error(), std::generic_category()).message());
            }
            continue;
        }
        sinks.push_back(std::move(sink));
    }
    for (auto& sink : sinks)
        log::add_sink(std::move(sink));
    return out;
}

}  // namespace kelvarin::app
