// The readiness report of the setup wizard and the settings page: microphone, system audio and
// meeting detection, each with a state and a Czech explanation. On Linux nothing has to be
// granted, so this is a diagnosis, computed afresh on every request.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvarin::capture {

struct PermissionItem {
    std::string key;  // "microphone", "system_audio", "detection"
    std::string label;
    std::string state;  // "granted" or "degraded"
    std::optional<std::string> detail;
    bool can_request = false;
    bool can_open_settings = false;
    bool optional = false;
    bool operator==(const PermissionItem&) const = default;
};

struct PermissionReport {
    bool os_supported = false;
    std::string os_version;
    std::vector<PermissionItem> items;
    std::optional<std::string> message;
    bool ready = false;
    float mic_peak_db = -120.0f;
    float sys_peak_db = -120.0f;
    bool operator==(const PermissionReport&) const = default;
};

// Compact JSON, keys in declaration order, UTF-8 unescaped; a finite level is the shortest
// text that reads back as the same float, always with a fraction or exponent; others are null.
std::string to_json(const PermissionReport& report);

// Never fails; blocks for the tool search, the title-source checks and up to three pactl runs.
PermissionReport permissions_report();

}  // namespace kelvarin::capture
