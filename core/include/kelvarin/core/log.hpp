// The one logging facade of every module: a level, the target (the short name of the program's
// area that writes the line, one of `target` below) and the message. Backed by spdlog; the
// application adds the rotating log files, tests may add a capturing sink.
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

// The targets: one short name per area of the program, so that a log can be read (and
// grepped) by what the user did rather than by where the code lives.
namespace target {
inline constexpr const char* kApp =
    "app";  // start-up, shutdown, the tick, the token, actions, events
inline constexpr const char* kStore = "store";  // the recordings database
inline constexpr const char* kRecorder =
    "recorder";                                   // the recording controller, finalizing, recovery
inline constexpr const char* kUpload = "upload";  // the upload worker
inline constexpr const char* kCapture =
    "capture";  // capture back ends, their helper processes, the segment writer
inline constexpr const char* kAudio =
    "audio";  // mixing, drift correction, Ogg/Opus encoding and joining
inline constexpr const char* kDetect = "detect";  // meeting detection and the microphone's users
inline constexpr const char* kTitles = "titles";  // window titles (X11, Wayland)
inline constexpr const char* kPermissions =
    "permissions";                                  // the sound server and permission checks
inline constexpr const char* kPair = "pair";        // pairing with the server
inline constexpr const char* kVersion = "version";  // the update check
inline constexpr const char* kTray = "tray";
inline constexpr const char* kShell = "shell";  // the desktop shell: windows, pages, main loop
inline constexpr const char* kUi = "ui";        // the web UI's commands
}  // namespace target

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
