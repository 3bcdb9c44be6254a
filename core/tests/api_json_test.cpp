/*
 * Pins down how strictly server replies are parsed and how broken UTF-8 is repaired. The first two
 * tests cover json_strict, first whether a text parses at all and then whether a parsed field fits
 * the requested C++ type. The last one checks that utf8::lossy puts in one U+FFFD per broken part.
 */
#include <gtest/gtest.h>

#include "kelvarin/core/utf8.hpp"
#include "uploader/json_strict.hpp"

namespace kelvarin {
namespace {

TEST(core_strict_json, RejectsWhatTheReplyRuleForbids) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Beyond ordinary syntax, a key may not repeat within one object, invalid UTF-8 is refused
    // even inside a string, and 200 nested arrays are too deep.
    const Case cases[] = {
        {R"({"a":1,"b":{"c":[1,2]}})", true},
        {" \n{\"a\":1}\t\r\n", true},
        {"[]", true},  // a value; the record decoders refuse non-objects
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"b":1,"b":1}})", false},
        {R"({"a":{"b":1},"c":{"b":1}})", true},  // same key in two objects
        {R"([{"k":1},{"k":1}])", true},
        {R"({"a":1} {"b":2})", false},
        {R"({"a":1}x)", false},
        {R"({"a":1)", false},
        {"", false},
        {"{\"a\":\"\xff\"}", false},
        {"\xEF\xBB\xBF{\"a\":1}", false},  // a byte order mark is not white space
        {"{\"a\":\"\xEF\xBB\xBF\"}", true},
        {std::string(200, '[') + std::string(200, ']'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_strict::parse(c.text).has_value(), c.ok) << c.text.substr(0, 40);
    }
}

TEST(core_strict_json, FieldTypes) {
    auto v =
        json_strict::parse(R"({"s":"x","n":null,"i":-5,"f":1.0,"u":18446744073709551615,"e":1e3})");
    ASSERT_TRUE(v);
    // A missing key becomes a null pointer, while a JSON null is a pointer to a null value, so
    // read_value can be tested with both.
    auto at = [&](const char* key) -> const nlohmann::json* {
        auto it = v->find(key);
        return it == v->end() ? nullptr : &*it;
    };
    std::string s;
    std::optional<std::string> os;
    std::optional<std::int64_t> oi;
    std::int64_t i = 0;
    EXPECT_TRUE(json_strict::read_value(at("s"), s));
    EXPECT_EQ(s, "x");
    // A plain target needs a value of its own type: null, a missing key and a number all fail for
    // a string.
    EXPECT_FALSE(json_strict::read_value(at("n"), s));
    EXPECT_FALSE(json_strict::read_value(at("missing"), s));
    EXPECT_FALSE(json_strict::read_value(at("i"), s));
    // An optional target accepts null and a missing key as empty, but a value of the wrong type is
    // still an error.
    EXPECT_TRUE(json_strict::read_value(at("n"), os));
    EXPECT_FALSE(os);
    EXPECT_TRUE(json_strict::read_value(at("missing"), os));
    EXPECT_FALSE(json_strict::read_value(at("i"), os));
    EXPECT_TRUE(json_strict::read_value(at("i"), oi));
    EXPECT_EQ(oi, -5);
    // 1.0 and 1e3 are whole numbers but written as floating point, so they are refused. The value
    // of "u" is an integer too large for int64.
    EXPECT_FALSE(json_strict::read_value(at("f"), oi));
    EXPECT_FALSE(json_strict::read_value(at("e"), oi));
    EXPECT_FALSE(json_strict::read_value(at("u"), oi));
    EXPECT_TRUE(json_strict::read_value(at("i"), i));
    EXPECT_EQ(i, -5);
    EXPECT_FALSE(json_strict::read_value(at("n"), i));
    EXPECT_FALSE(json_strict::read_value(at("missing"), i));
}

TEST(core_lossy_utf8, ReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string in, out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split in two because a hex escape would otherwise swallow a following
    // letter such as b or A as another digit.
    const Case cases[] = {
        {"plain", "plain"},
        {"čeština €", "čeština €"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // cut-off sequence
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xC0\xAF", r + r},                  // overlong form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::lossy(c.in), c.out);
}

}  // namespace
}  // namespace kelvarin
