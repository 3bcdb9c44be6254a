// The one UTF-8 decoder agrees with the lossy form on well-formed and broken input; the quoted
// form and ASCII case are byte-exact.
#include "kelvarin/core/utf8.hpp"

#include <gtest/gtest.h>

namespace kelvarin {
namespace {

TEST(Utf8, DecodesCodePointsAndMaximalInvalidSubparts) {
    struct Case {
        const char* name;
        std::string_view in;
        char32_t cp;
        std::size_t len;
    };
    const Case cases[] = {
        {"ascii", "a", U'a', 1},
        {"two bytes", "\xc5\xbe", U'ž', 2},
        {"three bytes", "\xe2\x80\x83", U'\u2003', 3},
        {"four bytes", "\xf0\x9f\x8e\xa4", U'\U0001F3A4', 4},
        {"stray continuation", "\x80", 0xFFFD, 1},
        {"overlong lead", "\xc0\xaf", 0xFFFD, 1},
        {"truncated at the end", "\xe2\x82", 0xFFFD, 2},
        {"surrogate", "\xed\xa0\x80", 0xFFFD, 1},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 1},
        {"broken after two bytes", "\xf0\x9f\x41", 0xFFFD, 2},
    };
    for (const auto& c : cases) {
        const auto got = utf8::decode_at(c.in, 0);
        EXPECT_EQ(got.value, c.cp) << c.name;
        EXPECT_EQ(got.length, c.len) << c.name;
    }
}

TEST(Utf8, DecodingAndReEncodingIsTheLossyForm) {
    const std::string_view inputs[] = {
        "Porada \xc5\xbe\xc3\xa1k\xc5\xaf",
        "a\xff"
        "b",
        "\xe2\x82"
        "c",
        "\xed\xa0\x80",
        "\xf0\x9f\x8e\xa4\xf0\x9f",
        "",
    };
    for (std::string_view in : inputs) {
        std::string out;
        for (std::size_t i = 0; i < in.size();) {
            const auto cp = utf8::decode_at(in, i);
            utf8::append(out, cp.value);
            i += cp.length;
        }
        EXPECT_EQ(out, utf8::lossy(in)) << utf8::lossy(in);
    }
}

// Broken text (a tool's output) splits as its lead bytes say: their continuation bytes are not
// checked, so an overlong space still separates and a cut sequence swallows what follows.
TEST(Utf8, SplitsBrokenTextByItsLeadBytes) {
    using Words = std::vector<std::string_view>;
    const struct {
        std::string_view in;
        Words words;
    } cases[] = {
        {"x\xC0\xA0y", Words{"x", "y"}},              // overlong space
        {"x\xE0\x80\xA0y", Words{"x", "y"}},          // overlong space in three bytes
        {"x\xE2\x80 y", Words{"x\xE2\x80 y"}},        // the space ends a cut sequence
        {"x\xFF y", Words{"x\xFF", "y"}},             // a byte that leads nothing
        {"\x80 y", Words{"\x80", "y"}},               // a stray continuation byte
        {"x \xE2\x80", Words{"x", "\xE2\x80"}},       // cut off at the end
        {"x\xED\xA0\x80y", Words{"x\xED\xA0\x80y"}},  // a surrogate is no space
        {"x\xE2\x80\x80\x80y", Words{"x", "\x80y"}},  // U+2000, then a stray byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::split_space(c.in), c.words) << utf8::quoted(c.in);
    // Characters are counted by their lead bytes; stray continuation bytes count for none.
    EXPECT_EQ(utf8::take_chars("\x80\x80xy", 1), "\x80\x80x");
    EXPECT_EQ(utf8::take_chars("x\xFF\xFF", 2), "x\xFF");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceFromEitherEnd) {
    EXPECT_EQ(utf8::trim_space("\u00a0\t x \u2003\u3000"), "x");
    EXPECT_EQ(utf8::trim_space_start("  a b "), "a b ");
    EXPECT_EQ(utf8::trim_space_end("  a b \n"), "  a b");
    EXPECT_EQ(utf8::trim_space_start("\u2028 \u205f"), "");
    // A cut sequence before a space is no space, and does not hide the space behind it.
    EXPECT_EQ(utf8::trim_space_end("a\xe2\x82\u2003"), "a\xe2\x82");
    EXPECT_EQ(utf8::trim_space_start("\xc2 a"), "\xc2 a");
}

TEST(Utf8, QuotedEscapesQuotesBackslashesAndControlsOnly) {
    EXPECT_EQ(utf8::quoted(""), R"("")");
    EXPECT_EQ(utf8::quoted("x\"y\\z\n\r\t\x01\x7f"), R"("x\"y\\z\n\r\t\u{1}\u{7f}")");
    EXPECT_EQ(utf8::quoted(std::string_view("a\0b", 3)), R"("a\0b")");
    EXPECT_EQ(utf8::quoted("čaj ' \xff"), "\"čaj ' \xff\"");
    // Kept: only the named ones are escaped, the log line takes care of the rest.
    EXPECT_EQ(utf8::quoted(std::string_view("a\x01\0\x7f\"\n", 6), utf8::Controls::Kept),
              std::string("\"a\x01\0\x7f\\\"\\n\"", 10));
}

TEST(Utf8, AsciiCaseLeavesEveryOtherByte) {
    EXPECT_EQ(utf8::ascii_lower("ŽLUŤOUČKÝ Kůň OFF"), "ŽluŤouČkÝ kůň off");
    EXPECT_TRUE(utf8::equals_ignore_ascii_case("Location", "LOCATION"));
    EXPECT_FALSE(utf8::equals_ignore_ascii_case("Ž", "ž"));
    EXPECT_FALSE(utf8::equals_ignore_ascii_case("ogg", "oggx"));
}

}  // namespace
}  // namespace kelvarin
