/*
 * Decides whether a newer program version exists, asking the server only when the last stored
 * answer is old enough. The settings table carries the state between calls: the time of the last
 * answered check, the version and its link. check_for_update refreshes those when due and then
 * always judges from the stored values, so a result found once is reported again without a
 * request. The two App-level functions wrap it and do nothing before the state is registered.
 */
#include <limits>

#include "kelvarin/app/shell.hpp"
#include "kelvarin/app/version_check.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"
#include "kelvarin/core/version.hpp"

namespace kelvarin::app {

namespace {

constexpr const char* kTarget = log::target::kVersion;
constexpr const char* kStartupTarget = log::target::kApp;
constexpr const char* kKeyLastCheck = "last_version_check_s";
constexpr const char* kKeyLatest = "latest_version";
constexpr const char* kKeyLatestUrl = "latest_version_url";

// A signed 64-bit decimal: an optional sign, then digits only; none for anything else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
    // The negative side reaches one further: 2^63 is allowed after '-', while a positive number
    // stops at 2^63 - 1.
    const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n never passes limit. With n = 922337203685477580 and a
        // positive sign, digit 7 still fits, while digit 8 lowers the bound to ...579 and is
        // refused.
        if (n > (limit - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(n);
    // -n, also for n = 2^63, without overflowing.
    return n == 0 ? 0 : -static_cast<std::int64_t>(n - 1) - 1;
}

// A failed read and an absent key both come back as none, so a database error here makes the check
// due instead of stopping it.
std::optional<std::string> read_setting(const QueueDb& db, const char* key) {
    auto v = get_setting(db, key);
    if (!v) return std::nullopt;
    return *v;
}

bool is_blank(std::string_view s) {
    return utf8::trim_space(s).empty();
}

// The stored version and link mirror the latest answer: what the answer lacks is deleted, not left
// from an earlier one. The time is written even when the answer names no version, so an empty
// answer also counts as a check.
void store_answer(const QueueDb& db, const VersionBody& body, std::int64_t now) {
    std::optional<std::string> version;
    if (body.version) {
        std::string_view v = utf8::trim_space(*body.version);
        if (!v.empty()) version = std::string(v);
    }
    std::optional<std::string> url;
    // A link is kept only beside a version. Trimming serves the blank test alone; the link is
    // stored as received.
    if (version && body.url && !is_blank(*body.url)) url = body.url;
    // Each write stands alone: a failed one does not keep the next from being tried.
    (void)set_setting(db, kKeyLastCheck, std::to_string(now));
    (void)(version ? set_setting(db, kKeyLatest, *version) : delete_setting(db, kKeyLatest));
    (void)(url ? set_setting(db, kKeyLatestUrl, *url) : delete_setting(db, kKeyLatestUrl));
}

}  // namespace

Json update_info_json(const UpdateInfo& info) {
    Json j;
    j["version"] = info.version;
    j["url"] = json_text(info.url);
    return j;
}

Json update_info_json(const std::optional<UpdateInfo>& info) {
    return info ? update_info_json(*info) : Json(nullptr);
}

// The result has at least one part: "" gives {0}, "v1.10.0-rc1" gives {1, 10, 0} and "1..2" gives
// {1, 0, 2}.
std::vector<std::uint64_t> parse_version(std::string_view text) {
    std::string_view s = utf8::trim_space(text);
    while (!s.empty() && s.front() == 'v')
        s.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') break;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                n = 0;  // a run beyond 64 bits counts as no number
                break;
            }
            n = n * 10 + digit;
        }
        parts.push_back(n);
        // This return must come before the cut: npos + 1 wraps to 0, nothing would be removed and
        // the loop would not end.
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

bool is_newer_version(std::string_view latest, std::string_view current) {
    const auto a = parse_version(latest);
    const auto b = parse_version(current);
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0". Parts compare as numbers,
    // which puts 1.10 above 1.9.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

bool version_check_due(const std::optional<std::string>& last_check_s, std::int64_t now) {
    if (!last_check_s) return true;
    const auto last = parse_i64(*last_check_s);
    // An unreadable time, or one ahead of the clock, makes the check due; otherwise a clock once
    // set wrong could hold checks back for long.
    if (!last || *last > now) return true;
    // last <= now: the difference fits in 64 unsigned bits whatever the values.
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*last);
    return elapsed >= static_cast<std::uint64_t>(kVersionCheckIntervalS);
}

std::optional<UpdateInfo> check_for_update(const QueueDb& db, std::string_view server_url,
                                           const VersionCheckOptions& options) {
    const auto now_s = [&] {
        const std::int64_t t = options.clock ? options.clock() : unix_now_s();
        return t > 0 ? t : 0;
    };
    if (version_check_due(read_setting(db, kKeyLastCheck), now_s())) {
        auto answer = fetch_app_version(server_url, options.timeout);
        if (answer) {
            // The clock is read again, so the interval counts from the answer and not from the
            // request. A failed request stores nothing, which leaves the next call due as well.
            store_answer(db, *answer, now_s());
        } else {
            log::debug(kTarget, "kontrola verze selhala: {}", answer.error());
        }
    }
    auto latest = read_setting(db, kKeyLatest);
    // Compared with the running version on each call, so a stored version stops being reported
    // once the program has caught up with it.
    if (!latest || !is_newer_version(*latest, kAppVersion)) return std::nullopt;
    return UpdateInfo{*latest, read_setting(db, kKeyLatestUrl)};
}

void startup_update_check(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    auto info = check_for_update(state->db, state->server_url_copy());
    if (!info) return;
    log::info(kStartupTarget, "je dostupná novější verze {}", info->version);
    app.shell().emit(kUpdateAvailableEvent, write_json(update_info_json(*info)));
}

std::optional<UpdateInfo> check_app_version(App& app) {
    auto state = app.try_app_state();
    if (!state) return std::nullopt;
    return check_for_update(state->db, state->server_url_copy());
}

}  // namespace kelvarin::app
