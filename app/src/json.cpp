#include "kelvarin/app/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin::app {
namespace {

void write_string(std::string& out, std::string_view raw) {
    const std::string text = utf8::is_valid(raw) ? std::string(raw) : utf8::lossy(raw);
    out.push_back('"');
    for (const unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Shortest round-trip digits laid out as the usual "pretty" float form: plain decimal for
// decimal exponents from -5 to 16, scientific beyond, and never without a fraction.
void write_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;   // position of the decimal point after the first digit
    const int k = kk - length;  // exponent of the last digit
    if (negative) out.push_back('-');
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out.push_back('e');
        out += std::to_string(kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            write_double(out, v.get<double>());
            break;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::binary:
            out += "null";
            break;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, item);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, key);
                out.push_back(':');
                write_value(out, item);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

std::string write_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

Json json_f32(float value) {
    if (!std::isfinite(value)) return nullptr;
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    double shortest = 0;
    std::from_chars(buf, res.ptr, shortest);
    return shortest;
}

Json json_f32_wide(float value) {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

Json json_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace kelvarin::app
