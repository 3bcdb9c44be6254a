// UTF-8 checks and text helpers shared by every module: strict checks (store columns, header
// values), the lossy form (paths, titles, tool output shown as text), the one decoder, ASCII
// case and the quoted form of a text in a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::utf8 {

bool is_valid(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view bytes);
// Without Unicode white space at both ends, at the start or at the end.
std::string_view trim_space(std::string_view s);
std::string_view trim_space_start(std::string_view s);
std::string_view trim_space_end(std::string_view s);

// The code point at byte `i` (< s.size()) and its length in bytes. Strict: an invalid
// sequence is U+FFFD over its maximal invalid subpart, as `lossy` counts them. Lenient (for
// tool output that is only split): the lead byte alone gives the length and its continuation
// bytes are taken as they come; a byte that leads nothing, or a sequence the end cuts off, is
// one byte of U+FFFD.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
enum class Decoding { Strict, Lenient };
CodePoint decode_at(std::string_view s, std::size_t i, Decoding decoding = Decoding::Strict);
// Appends `cp` (a scalar value) in UTF-8.
void append(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_space(char32_t cp);
// The first `max_chars` characters of `s`, counted by their lead bytes (a stray continuation
// byte counts for none).
std::string take_chars(std::string_view s, std::size_t max_chars);
// The words of `s` between runs of Unicode white space, decoded leniently.
std::vector<std::string_view> split_space(std::string_view s);

// Only A-Z change; every other byte, UTF-8 or not, stays as it is (whatever the locale).
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// `s` as a quoted literal for a log line: quotes and backslashes escaped, \n \r \t as such.
// Other controls, when escaped: \0, and the rest of C0 and DEL as \u{..}. Every other byte
// stays as it is.
enum class Controls { Escaped, Kept };
std::string quoted(std::string_view s, Controls controls = Controls::Escaped);

}  // namespace kelvarin::utf8
