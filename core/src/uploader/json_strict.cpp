#include "uploader/json_strict.hpp"

#include <limits>
#include <set>
#include <vector>

namespace kelvarin::json_strict {

namespace {
// Deeper nesting than any reply needs is refused.
constexpr int kMaxDepth = 128;
}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
    // The JSON reader would skip a byte order mark; it is not white space, so it is refused.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        std::vector<std::set<std::string>> keys;
        bool bad = false;
        auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using E = nlohmann::json::parse_event_t;
            if (depth > kMaxDepth) bad = true;
            switch (event) {
                case E::object_start:
                    keys.emplace_back();
                    break;
                case E::object_end:
                    if (!keys.empty()) keys.pop_back();
                    break;
                case E::key:
                    if (!keys.empty() && parsed.is_string() &&
                        !keys.back().insert(parsed.get<std::string>()).second) {
                        bad = true;
                    }
                    break;
                default:
                    break;
            }
            return !bad;
        };
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), cb, false);
        if (bad || value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

bool read_value(const nlohmann::json* value, std::string& out) {
    if (!value || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool read_value(const nlohmann::json* value, std::optional<std::string>& out) {
    out.reset();
    if (!value || value->is_null()) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool read_value(const nlohmann::json* value, std::optional<std::int64_t>& out) {
    out.reset();
    if (!value || value->is_null()) return true;
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!value->is_number_integer()) return false;
    out = value->get<std::int64_t>();
    return true;
}

bool read_value(const nlohmann::json* value, std::int64_t& out) {
    std::optional<std::int64_t> v;
    if (!value || value->is_null() || !read_value(value, v) || !v) return false;
    out = *v;
    return true;
}

}  // namespace kelvarin::json_strict
