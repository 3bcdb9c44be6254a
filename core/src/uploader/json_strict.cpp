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

std::string lossy_utf8(std::string_view bytes) {
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Takes the longest valid prefix; a broken sequence becomes one replacement.
        std::size_t j = 1;
        bool valid = true;
        for (; j <= need; ++j) {
            if (i + j >= n) {
                valid = false;
                break;
            }
            unsigned char d = s[i + j];
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (d < l || d > h) {
                valid = false;
                break;
            }
        }
        if (valid) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            i += j;
        }
    }
    return out;
}

}  // namespace kelvarin::json_strict
