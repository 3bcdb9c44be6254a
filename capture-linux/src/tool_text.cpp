// Texts of outside tools: white space and characters counted as Unicode.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/capture/child.hpp"
#include "kelvarin/capture/session.hpp"

namespace kelvarin::capture {

namespace {

// Decodes one scalar value of valid UTF-8 at `i`; a stray byte decodes as itself (never space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
    if (n == 1 || i + n > s.size()) {
        len = 1;
        return b < 0x80 ? b : 0xFFFFFFFF;
    }
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return c;
}

}  // namespace

// ---- Texts

std::string_view trim_ws(std::string_view s) {
    return session_text::trim(s);
}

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

std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t len;
        bool space = session_text::is_unicode_ws(decode_at(s, i, len));
        if (space && start != std::string_view::npos) {
            words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

}  // namespace kelvarin::capture
