// Whether the server offers a newer program: at most one question a day to
// /api/app-version (without the device token), the answer kept in the settings, and the
// stored latest version compared with our own on every check, so that a newer version stays
// announced while the server cannot be reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/app/json.hpp"
#include "kelvarin/app/state.hpp"
#include "kelvarin/core/api.hpp"
#include "kelvarin/core/uploader.hpp"

namespace kelvarin::app {

inline constexpr const char* kUpdateAvailableEvent = "update-available";
// Seconds after a successful check before the next request.
inline constexpr std::int64_t kVersionCheckIntervalS = 86'400;

// A newer version found in the settings.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> url;
    bool operator==(const UpdateInfo&) const = default;
};
// {"version","url"} with url null when absent; the whole value null for none.
Json update_info_json(const UpdateInfo& info);
Json update_info_json(const std::optional<UpdateInfo>& info);

// The numbers of a version text: trimmed, leading "v"s dropped, split at ".", each part the
// value of its leading digits (0 without digits or beyond 64 bits). Never empty.
std::vector<std::uint64_t> parse_version(std::string_view text);
// Whether `latest` is newer than `current`, position by position, missing positions as 0.
bool is_newer_version(std::string_view latest, std::string_view current);
// Whether the stored time of the last successful check asks for a request at `now`: no value,
// no number, a time in the future or one a day or more ago.
bool version_check_due(const std::optional<std::string>& last_check_s, std::int64_t now);

struct VersionCheckOptions {
    std::chrono::milliseconds timeout = kVersionCheckTimeout;
    WallClock clock = unix_now_s;
};

// Asks the server when due, stores a successful answer, then compares the stored latest
// version with ours. Blocks for at most one request; never fails.
std::optional<UpdateInfo> check_for_update(const QueueDb& db, std::string_view server_url,
                                           const VersionCheckOptions& options = {});

// The start-up's one-shot check: logs a newer version and announces it to the pages.
void startup_update_check(App& app);
// The body of the command check_app_version: the same check, its result for the page.
std::optional<UpdateInfo> check_app_version(App& app);

}  // namespace kelvarin::app
