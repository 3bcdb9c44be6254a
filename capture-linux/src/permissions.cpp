/*
 * Reports whether this Linux machine can record a meeting, with Czech wording for the user, and
 * writes that report as JSON. `permissions_report` runs the probes and collects their answers in a
 * `ReadinessInputs`; `build_permissions_report` turns those into a `PermissionReport` without
 * probing anything; `to_json` serialises the result. The inputs keep one rule: `info` and `plan`
 * are filled together when the sound server answered, otherwise `server_unasked` holds the reason.
 * No state is kept between calls.
 */
#include "kelvarin/capture/permissions.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvarin/core/log.hpp"
#include "readiness.hpp"
#include "titles.hpp"
#include "wlr.hpp"

namespace kelvarin::capture {

namespace {

constexpr std::string_view kTarget = log::target::kPermissions;
constexpr std::string_view kGranted = "granted";
constexpr std::string_view kDegraded = "degraded";
// Nothing here measures sound, so both peaks of the report carry this value. It is finite, so the
// JSON shows it as -120.0 and not as null.
constexpr float kNoLevel = -120.0f;

constexpr std::string_view kServerSilent = "zvukový server neodpovídá";
constexpr std::string_view kServerUnnamed = "neznámý zvukový server";
constexpr std::string_view kPactlMissing = "chybí `pactl`";

// The texts with a `{}` pass through `fmt::runtime`, so the compiler does not match placeholders
// to arguments. A text that asks for more arguments than its call passes throws when it is
// formatted.
constexpr std::string_view kMicFrom =
    "Nahrává se z „{}“ — Linux na nahrávání zvuku nepotřebuje žádné oprávnění.";
constexpr std::string_view kMicNone =
    "Nevidím žádný vstupní přístroj — připoj mikrofon nebo headset, bez něj nahrávat nelze.";
constexpr std::string_view kMicUnasked =
    "Zvukového serveru se nelze zeptat na zařízení ({}), takže se nahrává z jeho výchozího "
    "mikrofonu — Linux na nahrávání zvuku nepotřebuje žádné oprávnění.";
constexpr std::string_view kSystemFrom =
    "Nahrává se z monitoru výchozího výstupu „{}“ — na Linuxu k tomu není potřeba žádné "
    "oprávnění ani portál.";
constexpr std::string_view kSystemNone =
    "Systém nemá výchozí výstup, takže ostatní účastníky nemám odkud nahrát.";
constexpr std::string_view kSystemUnasked =
    "Zvukového serveru se nelze zeptat na zařízení ({}), takže se nahrává z monitoru jeho "
    "výchozího výstupu — na Linuxu k tomu není potřeba žádné oprávnění ani portál.";

// Returns a complete JSON string, quotes and escapes included. Device names and error texts may
// hold invalid UTF-8; the `replace` handler substitutes those bytes where the default handler
// would throw.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? quoted(*text) : std::string("null");
}

const char* flag(bool b) {
    return b ? "true" : "false";
}

// The name is checked before the version, so a server that gives only a version still reads as
// unnamed.
std::string server_text(const ReadinessInputs& in) {
    // Without pactl the server is not asked at all; the summary reads as for a silent server,
    // the item details say why.
    if (!in.info) return std::string(kServerSilent);
    if (in.info->server_name.empty()) return std::string(kServerUnnamed);
    if (!in.info->server_version.empty())
        return fmt::format("{} {}", in.info->server_name, in.info->server_version);
    return in.info->server_name;
}

}  // namespace

std::string float_json(float value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "null";
    std::string text(buf, end);
    // `to_chars` writes a whole number without a fraction: -120.0f comes out as "-120" and becomes
    // "-120.0" here, while "1e+20" already has its exponent and stays as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Built by hand, so the key order is fixed. Doubled braces in the format strings are literal ones,
// and the last call closes the `items` array and the outer object.
std::string to_json(const PermissionReport& r) {
    std::string out = "{";
    out += fmt::format("\"os_supported\":{},\"os_version\":{},\"items\":[", flag(r.os_supported),
                       quoted(r.os_version));
    for (std::size_t i = 0; i < r.items.size(); ++i) {
        const auto& it = r.items[i];
        if (i > 0) out += ',';
        out += fmt::format(
            "{{\"key\":{},\"label\":{},\"state\":{},\"detail\":{},\"can_request\":{},"
            "\"can_open_settings\":{},\"optional\":{}}}",
            quoted(it.key), quoted(it.label), quoted(it.state), optional_text(it.detail),
            flag(it.can_request), flag(it.can_open_settings), flag(it.optional));
    }
    out += fmt::format("],\"message\":{},\"ready\":{},\"mic_peak_db\":{},\"sys_peak_db\":{}}}",
                       optional_text(r.message), flag(r.ready), float_json(r.mic_peak_db),
                       float_json(r.sys_peak_db));
    return out;
}

PermissionReport build_permissions_report(const ReadinessInputs& in) {
    PermissionReport report;
    report.mic_peak_db = kNoLevel;
    report.sys_peak_db = kNoLevel;
    const std::string server = server_text(in);
    // One of the two recorders is enough. With neither, the report ends here with no items, and
    // `message` is set only on this path.
    if (!in.tools.parec && !in.tools.pw_record) {
        report.os_supported = false;
        report.os_version = server;
        report.message = missing_tools_message(in.tools);
        report.ready = false;
        return report;
    }

    // Without an answer the capture runs on the server's default aliases; say so rather than
    // claim that no device exists.
    std::string mic_detail, system_detail;
    // Both are needed below: `info` tells whether a default microphone exists, `plan` supplies the
    // descriptions.
    if (!in.info || !in.plan) {
        const std::string why = in.server_unasked.value_or(std::string(kServerSilent));
        mic_detail = fmt::format(fmt::runtime(kMicUnasked), why);
        system_detail = fmt::format(fmt::runtime(kSystemUnasked), why);
    } else {
        mic_detail = in.info->default_source_name
                         ? fmt::format(fmt::runtime(kMicFrom), in.plan->mic_description)
                         : std::string(kMicNone);
        system_detail = in.plan->system_description
                            ? fmt::format(fmt::runtime(kSystemFrom), *in.plan->system_description)
                            : std::string(kSystemNone);
    }
    report.items.push_back({"microphone", "Mikrofon", std::string(kGranted), std::move(mic_detail),
                            false, false, false});
    report.items.push_back({"system_audio", "Zvuk systému (ostatní účastníci)",
                            std::string(kGranted), std::move(system_detail), false, false, true});
    // A title source that failed to open outranks the strategy's general hint. With neither text
    // there is no detection item at all.
    const std::optional<std::string> detection =
        in.titles_unreadable ? in.titles_unreadable : in.strategy.hint;
    if (detection)
        report.items.push_back({"detection", "Detekce schůzky", std::string(kDegraded), detection,
                                false, false, true});
    report.os_supported = true;
    report.os_version = fmt::format("{} — {}", server, in.strategy.label);
    // Readiness rests on the recorder tool alone; a missing device or degraded detection changes
    // the item texts but not this flag.
    report.ready = true;
    return report;
}

PermissionReport permissions_report() {
    ReadinessInputs in;
    in.tools = discover_tools();
    const SessionInfo session = classify_session(read_session_env());
    // The probe runs only in a Wayland session, since `&&` stops at the first false operand.
    const bool wlr = session.kind == SessionKind::Wayland && probe_wlr_toplevel();
    in.strategy = choose_title_strategy(session, wlr);
    if (in.strategy.use_x11 || in.strategy.use_wlr) {
        // Check that a wanted source really opens.
        auto opened = open_title_sources(in.strategy);
        if (opened.sources.empty()) in.titles_unreadable = title_limits_text(in.strategy, opened);
    }
    if (in.tools.pactl) {
        auto info = pactl_info(*in.tools.pactl);
        if (!info) {
            log::warn(kTarget, "{}", info.error());
            in.server_unasked = info.error();
        } else {
            // A failed listing does not fail the report: it becomes an empty list below, and the
            // plan is still made from `info`.
            auto sinks = pactl_list_sinks(*in.tools.pactl);
            auto sources = pactl_list_sources(*in.tools.pactl);
            // `info` has to be stored first, because `resolve_devices` reads it from `in` on the
            // next line.
            in.info = std::move(*info);
            in.plan = resolve_devices(in.info, sinks ? *sinks : std::vector<PactlSink>{},
                                      sources ? *sources : std::vector<PactlSource>{});
        }
    } else {
        in.server_unasked = std::string(kPactlMissing);
    }
    return build_permissions_report(in);
}

}  // namespace kelvarin::capture
