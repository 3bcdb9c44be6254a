#include "kelvarin/core/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace kelvarin::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `i`, or the length of the maximal invalid subpart (>= 1)
// negated.
int sequence_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    int len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return -k;
    }
    return len;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

namespace {

// Length of the Unicode white-space code point starting at `s`, 0 if there is none.
std::size_t space_len_at(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        unsigned char d = b(1), e = b(2);
        if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
        if (c == 0xE2 && d == 0x80 &&
            ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) {
            return 3;  // U+2000..200A, U+2028, U+2029, U+202F
        }
        if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
    }
    return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
    while (std::size_t n = space_len_at(s))
        s.remove_prefix(n);
    for (;;) {
        bool cut = false;
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            std::string_view tail = s.substr(s.size() - n);
            if (space_len_at(tail) == n) {
                s.remove_suffix(n);
                cut = true;
                break;
            }
        }
        if (!cut) return s;
    }
}

}  // namespace kelvarin::utf8
