#include "kelvarin/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin::log {

struct Capture::Impl {
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

namespace {

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%e [%l] %v";

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

struct Taps {
    std::mutex mutex;
    std::vector<std::shared_ptr<Capture::Impl>> captures;
};

// Both live for the whole process and are never destroyed, so that threads that outlive
// main (a detached uploader, say) can still log.
Taps& taps() {
    static auto* t = new Taps;
    return *t;
}

std::shared_ptr<spdlog::logger>& logger() {
    static auto* l = [] {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto lg = std::make_shared<spdlog::logger>("kelvarin", out);
        lg->set_pattern(kPattern);
        lg->set_level(spdlog::level::info);
        lg->flush_on(spdlog::level::warn);
        return new std::shared_ptr<spdlog::logger>(lg);
    }();
    return *l;
}

// Control characters of a message (tab excepted) written as escapes: text from outside (a
// window title, a tool's error output) can then neither split a line nor forge one, nor send
// terminal escapes to whoever reads the log. C1 controls count too (U+0080..U+009F).
std::string escape_controls(std::string_view message) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(message[i]); };
    // Length of the control character at i (0 when there is none).
    auto control = [&](std::size_t i) -> std::size_t {
        const unsigned char c = byte(i);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return 1;
        if (c == 0xC2 && i + 1 < message.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F)
            return 2;
        return 0;
    };
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size();) {
        const std::size_t n = control(i);
        if (n == 0) {
            out += message[i++];
        } else if (n == 2) {
            out += fmt::format("\\u{{{:x}}}", byte(i + 1));
        } else if (byte(i) == '\n') {
            out += "\\n";
        } else if (byte(i) == '\r') {
            out += "\\r";
        } else {
            out += fmt::format("\\x{:02x}", byte(i));
        }
        i += n;
    }
    return out;
}

// Whether a level is written anywhere, kept apart from the logger and the taps: an idle
// thread asks this on every wake-up, and one load of a word costs it no cold memory. Trace
// while a capture taps the lines, else the logger's own level.
std::atomic<Level>& lowest_written() {
    static std::atomic<Level> level{Level::Info};
    return level;
}

// Under the taps' mutex, or once the logger's level changed.
void note_levels(const Taps& t) {
    lowest_written().store(t.captures.empty() ? level() : Level::Trace, std::memory_order_relaxed);
}

void tap(Level level, std::string_view target, std::string_view message) {
    auto& t = taps();
    std::lock_guard lock(t.mutex);
    if (t.captures.empty()) return;
    std::string text = fmt::format("{}: {}", target, message);
    for (auto& c : t.captures) {
        std::lock_guard inner(c->mutex);
        c->lines.push_back({level, text});
    }
}

}  // namespace

Capture::Capture() : impl_(std::make_shared<Impl>()) {
    auto& t = taps();
    std::lock_guard lock(t.mutex);
    t.captures.push_back(impl_);
    note_levels(t);
}

Capture::~Capture() {
    auto& t = taps();
    std::lock_guard lock(t.mutex);
    std::erase(t.captures, impl_);
    note_levels(t);
}

std::vector<Capture::Line> Capture::lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

std::size_t Capture::count(std::string_view needle) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->lines.begin(), impl_->lines.end(),
                      [&](const Line& l) { return l.text.find(needle) != std::string::npos; }));
}

bool enabled(Level level) {
    return level != Level::Off && level >= lowest_written().load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    const std::string line = escape_controls(message);
    tap(level, target, line);
    if (logger()->should_log(to_spd(level))) logger()->log(to_spd(level), "{}: {}", target, line);
}

std::optional<Level> parse_level(std::string_view text) {
    auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return std::nullopt;
    auto e = text.find_last_not_of(" \t\r\n\f\v");
    const std::string s = utf8::ascii_lower(text.substr(b, e - b + 1));
    if (s == "off") return Level::Off;
    if (s == "error") return Level::Error;
    if (s == "warn") return Level::Warn;
    if (s == "info") return Level::Info;
    if (s == "debug") return Level::Debug;
    if (s == "trace") return Level::Trace;
    return std::nullopt;
}

void set_level(Level level) {
    auto& t = taps();
    std::lock_guard lock(t.mutex);
    logger()->set_level(to_spd(level));
    note_levels(t);
}

Level level() {
    switch (logger()->level()) {
        case spdlog::level::trace:
            return Level::Trace;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::err:
            return Level::Error;
        default:
            return Level::Off;
    }
}

// Called at start-up, before other threads log.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_pattern(kPattern);
    logger()->sinks().push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    auto& s = logger()->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink), s.end());
}

void flush() {
    try {
        logger()->flush();
    } catch (...) {
        // Nothing left to report it to.
    }
}

}  // namespace kelvarin::log
