// The one logging facade of every module: a level, the target (module path such as
// "recorder_core::recorder") and the message. Backed by spdlog; the application adds the
// rotating log files, tests may add a capturing sink.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace kelvarin::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// Level names off/error/warn/info/debug/trace in any letter case, surrounding white space
// ignored; anything else gives nullopt.
std::optional<Level> parse_level(std::string_view text);
void set_level(Level level);
Level level();
// Sends every line to this sink too (log files, test capture).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Writes out what every sink buffers; the program calls it before it ends with _exit.
void flush();

// Collects the lines logged while it lives ("target: message" with the level), for tests
// that check what was logged. Safe against threads that log meanwhile.
class Capture {
public:
    struct Line {
        Level level;
        std::string text;  // "target: message"
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Line> lines() const;
    // Number of lines that contain `needle`.
    std::size_t count(std::string_view needle) const;
    bool contains(std::string_view needle) const { return count(needle) > 0; }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace kelvarin::log
