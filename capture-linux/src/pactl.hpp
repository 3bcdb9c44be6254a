// What the capture layer knows of the sound server: four pactl queries in JSON form, read
// leniently, and the plan of which two devices to record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "child.hpp"

namespace kelvarin::capture {

struct PactlInfo {
    std::string server_name;
    std::string server_version;
    // Absent when blank, or when the server reports only its own alias, "@DEFAULT_SINK@" or
    // "@DEFAULT_SOURCE@" (PipeWire does so when there is no such device).
    std::optional<std::string> default_sink_name;
    std::optional<std::string> default_source_name;
    bool operator==(const PactlInfo&) const = default;
};

struct PactlSink {
    std::string name;
    std::string description;
    std::string monitor_source;
    unsigned channels = 1;
    bool operator==(const PactlSink&) const = default;
};

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

struct PactlSource {
    std::string name;
    std::string description;
    std::optional<std::string> monitor_of;
    unsigned channels = 1;
    std::uint32_t index = kNoIndex;
    bool is_monitor = false;
    bool operator==(const PactlSource&) const = default;
};

// One recording stream of any program.
struct PactlSourceOutput {
    std::optional<std::string> application_name;
    std::optional<std::string> process_binary;
    std::optional<std::uint32_t> process_id;
    std::optional<std::uint32_t> source;
    bool corked = false;
    bool own = false;  // carries the "kelvarin.capture" property
    bool operator==(const PactlSourceOutput&) const = default;
};

// Each query runs pactl once, within `deadline`; errors are the Czech texts the user sees.
std::expected<PactlInfo, std::string> pactl_info(
    const std::filesystem::path& pactl, std::chrono::milliseconds deadline = kPactlDeadline);
std::expected<std::vector<PactlSink>, std::string> pactl_list_sinks(
    const std::filesystem::path& pactl, std::chrono::milliseconds deadline = kPactlDeadline);
std::expected<std::vector<PactlSource>, std::string> pactl_list_sources(
    const std::filesystem::path& pactl, std::chrono::milliseconds deadline = kPactlDeadline);
std::expected<std::vector<PactlSourceOutput>, std::string> pactl_list_source_outputs(
    const std::filesystem::path& pactl, std::chrono::milliseconds deadline = kPactlDeadline);

// The readers behind the queries, on pactl's standard output. The list readers log a warning
// and give an empty list when the text is not a JSON array.
std::expected<PactlInfo, std::string> parse_pactl_info(std::string_view json);
std::vector<PactlSink> parse_pactl_sinks(std::string_view json);
std::vector<PactlSource> parse_pactl_sources(std::string_view json);
std::vector<PactlSourceOutput> parse_pactl_source_outputs(std::string_view json);

// Channel count from a sample specification ("float32le 2ch 48000Hz") or else a channel map.
unsigned parse_channels(std::optional<std::string_view> sample_spec,
                        std::optional<std::string_view> channel_map);

// Where one capture stream records from.
struct DeviceTarget {
    struct Source {
        std::string name;
        bool operator==(const Source&) const = default;
    };
    // `sink` for tools that record a sink, `monitor` for tools that record sources.
    struct Monitor {
        std::string sink;
        std::string monitor;
        bool operator==(const Monitor&) const = default;
    };
    std::variant<Source, Monitor> value;
    bool operator==(const DeviceTarget&) const = default;
};

// The most channels a capture stream is opened with.
inline constexpr unsigned kMaxCaptureChannels = 8;
// A reported channel count as a capture stream takes it: 1..kMaxCaptureChannels, the nearest.
unsigned clamp_channels(unsigned reported);

struct CaptureDevice {
    DeviceTarget target;
    std::string role;       // "mic" or "system"
    unsigned channels = 1;  // 1..kMaxCaptureChannels
    // The source name a source-recording tool is given (for a monitor, the monitor source).
    std::string source_name() const;
    bool operator==(const CaptureDevice&) const = default;
};

struct DevicePlan {
    CaptureDevice mic;
    std::string mic_description;
    std::optional<CaptureDevice> system;
    std::optional<std::string> system_description;
    std::optional<std::string> default_source;
    std::optional<std::string> default_sink;
    std::optional<std::string> warning;
    bool server_aliases = false;
    bool operator==(const DevicePlan&) const = default;
};

inline constexpr const char* kDefaultSourceAlias = "@DEFAULT_SOURCE@";
inline constexpr const char* kDefaultMonitorAlias = "@DEFAULT_MONITOR@";
inline constexpr const char* kNoDefaultSinkWarning =
    "Systém nemá výchozí zvukový výstup, takže zvuk ostatních účastníků nemám odkud nahrát — v "
    "nahrávce bude jen mikrofon.";

// Pure; without `info` the plan uses the server's aliases.
DevicePlan resolve_devices(const std::optional<PactlInfo>& info,
                           const std::vector<PactlSink>& sinks,
                           const std::vector<PactlSource>& sources);

}  // namespace kelvarin::capture
