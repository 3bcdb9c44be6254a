/*
 * Decodes, encodes, validates, trims and quotes UTF-8 held in plain byte strings. Two decoders sit
 * underneath: sequence_at applies the strict rules and drives is_valid, lossy and the non-lenient
 * decode_at, while decode_lenient trusts the lead byte and serves split_space. The trimming
 * functions match the encoded bytes of white space directly instead of decoding. Functions
 * returning string_view point into the caller's bytes, so that storage must outlive the result.
 */
#include "kelvarin/core/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace kelvarin::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `i`, or the length of the maximal invalid subpart (>= 1)
// negated.
int sequence_at(std::string_view s, std::size_t i) {
    // The caller guarantees i < s.size(), because the lead byte is read unchecked.
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    int len = 0;
    // These bounds apply to the second byte only, where the lead byte can narrow the range. Later
    // bytes use the full 80..BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // E0 followed by less than A0 would be an overlong form of a code point below U+0800, and
        // ED followed by more than 9F would encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // F0 needs at least 90 to reach U+10000, and F4 may go no higher than 8F to stay within
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Bytes 80..C1 and F5..FF can never start a sequence, so each is a broken part of length
        // one.
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        // Only the k bytes accepted so far count as broken. The cut-off "E2 82" gives -2, and in
        // "E2 82 41" the 41 is left to be read as a character of its own.
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return -k;
    }
    return len;
}

// Takes the length from the lead byte alone and doesn't check that the following bytes are
// continuation bytes. The result always advances by at least one byte.
CodePoint decode_lenient(std::string_view s, std::size_t i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::size_t n = b < 0x80           ? 1
                          : (b >> 5) == 0x6  ? 2
                          : (b >> 4) == 0xE  ? 3
                          : (b >> 3) == 0x1E ? 4
                                             : 1;
    // A stray byte, or a sequence running past the end, becomes U+FFFD and consumes one byte, so
    // decoding resumes at the very next byte.
    if (n == 1 || i + n > s.size()) return {b < 0x80 ? b : char32_t{0xFFFD}, 1};
    char32_t cp = b & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
    return {cp, n};
}

}  // namespace

// Strict decoding yields U+FFFD for a whole broken part and reports its length, so a caller that
// steps by the returned length sees one replacement per part, as in lossy.
CodePoint decode_at(std::string_view s, std::size_t i, Decoding decoding) {
    if (decoding == Decoding::Lenient) return decode_lenient(s, i);
    const int n = sequence_at(s, i);
    if (n < 0) return {0xFFFD, static_cast<std::size_t>(-n)};
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (n == 1) return {b0, 1};
    // The lead byte keeps 7 - n bits, each continuation byte 6.
    char32_t cp = b0 & (0x7Fu >> n);
    for (int k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
    return {cp, static_cast<std::size_t>(n)};
}

// Picks the shortest form by range. U+20AC lies below 0x10000 and gives E2 82 AC. Surrogates and
// values above U+10FFFF aren't filtered, so the caller must pass a valid code point.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Counts code points by their non-continuation bytes. The cut falls just before the lead byte of
// the first character over the limit, so no sequence is split: "čaj" with a limit of 1 gives the
// two bytes of "č".
std::string take_chars(std::string_view s, std::size_t max_chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == max_chars) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> words;
    // npos means no word is open. Runs of white space therefore produce no empty words, and " a
    // b" gives "a" and "b".
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        const auto [cp, len] = decode_at(s, i, Decoding::Lenient);
        const bool space = is_space(cp);
        if (space && start != std::string_view::npos) {
            words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    // A word that reaches the end of the text has no space after it to close it.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

// Touches only bytes A to Z. Bytes of multi-byte characters are all 0x80 or above, so they pass
// unchanged and the length stays the same.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string quoted(std::string_view s, Controls controls) {
    // Escaped whatever `controls` says.
    static constexpr std::pair<char, std::string_view> kNamed[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
    };
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const auto* named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                         [ch](const auto& n) { return n.first == ch; });
        if (named != std::end(kNamed)) {
            out += named->second;
        } else if ((c >= 0x20 && c != 0x7F) || controls == Controls::Kept) {
            out += ch;
        } else if (c == 0) {
            out += "\\0";
        } else {
            out += fmt::format("\\u{{{:x}}}", c);
        }
    }
    out += '"';
    return out;
}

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
    // Enough for valid input. A replacement takes three bytes and may stand for a single one, so
    // the string can still grow.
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
    // Accepts the same code points as is_space, matched in encoded form: one byte for ASCII, two
    // for U+0085 and U+00A0, three for the rest.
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

std::string_view trim_space_start(std::string_view s) {
    while (std::size_t n = space_len_at(s))
        s.remove_prefix(n);
    return s;
}

std::string_view trim_space_end(std::string_view s) {
    for (;;) {
        bool cut = false;
        // White space takes one to three bytes, so each suffix of those lengths is tried. The
        // length must match exactly, or a space at the start of a longer tail would take the bytes
        // after it along.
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

std::string_view trim_space(std::string_view s) {
    return trim_space_end(trim_space_start(s));
}

}  // namespace kelvarin::utf8
