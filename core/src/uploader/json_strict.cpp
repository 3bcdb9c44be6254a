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

bool required_string(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool optional_string(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
    out.reset();
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool optional_int64(const nlohmann::json& obj, const char* key, std::optional<std::int64_t>& out) {
    out.reset();
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

}  // namespace kelvarin::json_strict
