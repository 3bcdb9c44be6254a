#include "pactl.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"

namespace kelvarin::capture {

namespace {

using nlohmann::json;

constexpr const char* kTarget = log::target::kCapture;
constexpr unsigned kAliasSystemChannels = 2;

// The server's own names for its defaults; PipeWire reports them when there is no device.
constexpr std::string_view kDefaultSinkAlias = "@DEFAULT_SINK@";

std::optional<std::string> text_value(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string_view t = utf8::trim_space(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return v;
}

std::optional<std::uint32_t> parse_u32_text(std::string_view t) {
    auto v = parse_unsigned(t);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> json_u32(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    if (it->is_string()) return parse_u32_text(utf8::trim_space(it->get_ref<const std::string&>()));
    return std::nullopt;
}

unsigned element_channels(const json& obj) {
    auto spec = text_value(obj, "sample_specification");
    auto map = text_value(obj, "channel_map");
    return parse_channels(spec ? std::optional<std::string_view>(*spec) : std::nullopt,
                          map ? std::optional<std::string_view>(*map) : std::nullopt);
}

std::optional<json> parse_json(std::string_view text, std::string* message) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        if (message) *message = e.what();
        return std::nullopt;
    }
}

// The array of a list answer, or nullopt after the warning.
std::optional<json> list_array(std::string_view text, const char* query) {
    auto value = parse_json(text, nullptr);
    if (!value || !value->is_array()) {
        log::warn(kTarget, "`pactl {}` nevrátil pole", query);
        return std::nullopt;
    }
    return value;
}

std::optional<PactlSink> read_sink(const json& el) {
    if (!el.is_object()) return std::nullopt;
    auto name = text_value(el, "name");
    if (!name) return std::nullopt;
    PactlSink s;
    s.name = *name;
    s.description = text_value(el, "description").value_or(*name);
    if (auto m = text_value(el, "monitor_source")) {
        s.monitor_source = *m;
    } else if (auto m2 = text_value(el, "monitor_source_name")) {
        s.monitor_source = *m2;
    } else {
        s.monitor_source = *name + ".monitor";
    }
    s.channels = element_channels(el);
    return s;
}

std::optional<PactlSource> read_source(const json& el) {
    if (!el.is_object()) return std::nullopt;
    auto name = text_value(el, "name");
    if (!name) return std::nullopt;
    PactlSource s;
    s.name = *name;
    s.description = text_value(el, "description").value_or(*name);
    for (const char* key :
         {"monitor_of", "monitor_of_sink", "monitor_of_sink_name", "monitor_source"}) {
        if (auto v = text_value(el, key)) {
            s.monitor_of = *v;
            break;
        }
    }
    s.channels = element_channels(el);
    s.index = json_u32(el, "index").value_or(kNoIndex);
    s.is_monitor = s.monitor_of.has_value() || s.name.ends_with(".monitor");
    return s;
}

std::optional<PactlSourceOutput> read_source_output(const json& el) {
    if (!el.is_object()) return std::nullopt;
    PactlSourceOutput o;
    if (auto it = el.find("properties"); it != el.end() && it->is_object()) {
        const json& props = *it;
        o.application_name = text_value(props, "application.name");
        o.process_binary = text_value(props, "application.process.binary");
        if (auto pid = text_value(props, "application.process.id"))
            o.process_id = parse_u32_text(*pid);
        o.own = props.contains("kelvarin.capture");
    }
    o.source = json_u32(el, "source");
    if (auto it = el.find("corked"); it != el.end()) {
        if (it->is_boolean()) {
            o.corked = it->get<bool>();
        } else if (it->is_string()) {
            std::string_view t = utf8::trim_space(it->get_ref<const std::string&>());
            o.corked = t == "1" || t == "true" || t == "yes";
        }
    }
    return o;
}

template <class T, class F>
std::vector<T> read_list(std::string_view text, const char* query, F read) {
    std::vector<T> out;
    auto arr = list_array(text, query);
    if (!arr) return out;
    for (const auto& el : *arr) {
        if (auto v = read(el)) out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace

unsigned clamp_channels(unsigned reported) {
    return std::clamp(reported, 1u, kMaxCaptureChannels);
}

unsigned parse_channels(std::optional<std::string_view> sample_spec,
                        std::optional<std::string_view> channel_map) {
    if (sample_spec) {
        for (std::string_view word : utf8::split_space(*sample_spec)) {
            if (word.size() <= 2 || !word.ends_with("ch")) continue;
            std::string_view num = word.substr(0, word.size() - 2);
            if (num.starts_with('+')) num.remove_prefix(1);
            if (num.empty() ||
                !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            // Saturate: anything huge is clamped by the plan anyway.
            unsigned v = 0;
            for (char c : num)
                v = std::min<unsigned>(v * 10 + static_cast<unsigned>(c - '0'), 1000000u);
            if (v > 0) return v;
        }
    }
    if (!channel_map) return 1;
    unsigned count = 0;
    std::string_view rest = *channel_map;
    while (true) {
        auto comma = rest.find(',');
        if (!utf8::trim_space(rest.substr(0, comma)).empty()) ++count;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return count == 0 ? 1 : count;
}

std::expected<PactlInfo, std::string> parse_pactl_info(std::string_view text) {
    std::string message;
    auto value = parse_json(text, &message);
    if (!value) return std::unexpected(fmt::format("`pactl info` nelze přečíst: {}", message));
    if (!value->is_object()) return std::unexpected(std::string("`pactl info` nevrátil objekt"));
    PactlInfo info;
    info.server_name = text_value(*value, "server_name").value_or("");
    info.server_version = text_value(*value, "server_version").value_or("");
    info.default_sink_name = text_value(*value, "default_sink_name");
    info.default_source_name = text_value(*value, "default_source_name");
    if (info.default_sink_name == kDefaultSinkAlias) info.default_sink_name.reset();
    if (info.default_source_name == kDefaultSourceAlias) info.default_source_name.reset();
    return info;
}

std::vector<PactlSink> parse_pactl_sinks(std::string_view json) {
    return read_list<PactlSink>(json, "list sinks", read_sink);
}

std::vector<PactlSource> parse_pactl_sources(std::string_view json) {
    return read_list<PactlSource>(json, "list sources", read_source);
}

std::vector<PactlSourceOutput> parse_pactl_source_outputs(std::string_view json) {
    return read_list<PactlSourceOutput>(json, "list source-outputs", read_source_output);
}

namespace {

// "`pactl info` neodpovědělo včas" and its siblings; output too large to read is a reading
// failure of that query.
std::string query_error(std::string_view query, const HelperCommandError& e) {
    if (e.is<HelperCommandError::TooLarge>())
        return fmt::format("`pactl {}` nelze přečíst: {}", query, e.display());
    return fmt::format("`pactl {}` {}", query, e.display());
}

}  // namespace

std::expected<PactlInfo, std::string> pactl_info(const std::filesystem::path& pactl,
                                                 std::chrono::milliseconds deadline) {
    auto out = run_pactl_json(pactl, {"info"}, deadline);
    if (!out) return std::unexpected(query_error("info", out.error()));
    return parse_pactl_info(*out);
}

std::expected<std::vector<PactlSink>, std::string> pactl_list_sinks(
    const std::filesystem::path& pactl, std::chrono::milliseconds deadline) {
    auto out = run_pactl_json(pactl, {"list", "sinks"}, deadline);
    if (!out) return std::unexpected(query_error("list sinks", out.error()));
    return parse_pactl_sinks(*out);
}

std::expected<std::vector<PactlSource>, std::string> pactl_list_sources(
    const std::filesystem::path& pactl, std::chrono::milliseconds deadline) {
    auto out = run_pactl_json(pactl, {"list", "sources"}, deadline);
    if (!out) return std::unexpected(query_error("list sources", out.error()));
    return parse_pactl_sources(*out);
}

std::expected<std::vector<PactlSourceOutput>, std::string> pactl_list_source_outputs(
    const std::filesystem::path& pactl, std::chrono::milliseconds deadline) {
    auto out = run_pactl_json(pactl, {"list", "source-outputs"}, deadline);
    if (!out) return std::unexpected(query_error("list source-outputs", out.error()));
    return parse_pactl_source_outputs(*out);
}

std::string CaptureDevice::source_name() const {
    if (const auto* s = std::get_if<DeviceTarget::Source>(&target.value)) return s->name;
    return std::get<DeviceTarget::Monitor>(target.value).monitor;
}

DevicePlan resolve_devices(const std::optional<PactlInfo>& info,
                           const std::vector<PactlSink>& sinks,
                           const std::vector<PactlSource>& sources) {
    DevicePlan plan;
    plan.mic = CaptureDevice{DeviceTarget{DeviceTarget::Source{kDefaultSourceAlias}}, "mic", 1};
    plan.mic_description = "výchozí mikrofon";
    if (!info) {
        plan.system = CaptureDevice{
            DeviceTarget{DeviceTarget::Monitor{kDefaultMonitorAlias, kDefaultMonitorAlias}},
            "system", kAliasSystemChannels};
        plan.system_description = "výchozí výstup";
        plan.server_aliases = true;
        return plan;
    }

    if (const auto& name = info->default_source_name) {
        auto it = std::find_if(sources.begin(), sources.end(),
                               [&](const PactlSource& s) { return s.name == *name; });
        if (it != sources.end()) {
            plan.mic = CaptureDevice{DeviceTarget{DeviceTarget::Source{*name}}, "mic",
                                     clamp_channels(it->channels)};
            plan.mic_description = it->description;
        } else {
            plan.mic = CaptureDevice{DeviceTarget{DeviceTarget::Source{*name}}, "mic", 1};
            plan.mic_description = *name;
        }
    }

    if (const auto& name = info->default_sink_name) {
        auto it = std::find_if(sinks.begin(), sinks.end(),
                               [&](const PactlSink& s) { return s.name == *name; });
        if (it != sinks.end()) {
            plan.system =
                CaptureDevice{DeviceTarget{DeviceTarget::Monitor{*name, it->monitor_source}},
                              "system", clamp_channels(it->channels)};
            plan.system_description = fmt::format("monitor „{}“", it->description);
        } else {
            plan.system =
                CaptureDevice{DeviceTarget{DeviceTarget::Monitor{*name, *name + ".monitor"}},
                              "system", kAliasSystemChannels};
            plan.system_description = fmt::format("monitor {}", *name);
        }
    } else {
        plan.warning = kNoDefaultSinkWarning;
    }
    plan.default_source = info->default_source_name;
    plan.default_sink = info->default_sink_name;
    plan.server_aliases = false;
    return plan;
}

}  // namespace kelvarin::capture
