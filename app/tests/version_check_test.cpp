#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kelvarin/app/version_check.hpp"

namespace kelvarin::app {
namespace {

using Parts = std::vector<std::uint64_t>;

TEST(app_version_parse, PartsAndComparison) {
    struct Case {
        std::string text;
        Parts parts;
        bool newer;  // than 0.1.2
    };
    const Case cases[] = {
        {"0.1.2", {0, 1, 2}, false},
        {"v0.1.10", {0, 1, 10}, true},
        {" vv2 ", {2}, true},
        {"0.1.2-beta", {0, 1, 2}, false},
        {"0.1.2.1", {0, 1, 2, 1}, true},
        {"0.1", {0, 1}, false},
        {"0.1.2.0", {0, 1, 2, 0}, false},
        {"V1.0", {0, 0}, false},  // only a lower-case "v" goes
        {"v1.2", {1, 2}, true},
        {"1..0", {1, 0, 0}, true},
        {"1..2", {1, 0, 2}, true},
        {"x", {0}, false},
        {"", {0}, false},
        {"0.1.18446744073709551615", {0, 1, 18446744073709551615u}, true},
        {"0.1.18446744073709551616", {0, 1, 0}, false},  // beyond 64 bits: 0
        {"0.1.99999999999999999999", {0, 1, 0}, false},
        {"0.1.123456789012345678901234567890", {0, 1, 0}, false},  // thirty digits
        {"0.2x.1", {0, 2, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_version(c.text), c.parts);
        EXPECT_EQ(is_newer_version(c.text, "0.1.2"), c.newer);
    }
}

TEST(app_version_throttle, OnlyARecentSuccessSkipsTheRequest) {
    constexpr std::int64_t kNow = 1'800'000'000;
    struct Case {
        std::optional<std::string> stored;
        std::int64_t now;
        bool due;
    };
    const Case cases[] = {
        {std::nullopt, kNow, true},
        {std::to_string(kNow - 3600), kNow, false},
        {std::to_string(kNow), kNow, false},
        {"+" + std::to_string(kNow - 60), kNow, false},
        {std::to_string(kNow - 86'399), kNow, false},
        {std::to_string(kNow - 86'400), kNow, true},
        {std::to_string(kNow + 60), kNow, true},  // in the future
        {"abc", kNow, true},
        {"", kNow, true},
        {"12a", kNow, true},
        {" 12", kNow, true},
        {"-", kNow, true},
        {"-9223372036854775808", kNow, true},  // the smallest value: no overflow
        {"-9223372036854775809", kNow, true},  // out of range
        {"9223372036854775807", kNow, true},
        {"99999999999999999999", kNow, true},
        {"-10", 0, false},  // a clock before 1970 reads as 0
        {"-9223372036854775808", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        EXPECT_EQ(version_check_due(c.stored, c.now), c.due);
    }
}

TEST(app_version_json, UpdateInfoForm) {
    EXPECT_EQ(write_json(update_info_json(UpdateInfo{"0.2.0", std::nullopt})),
              R"({"version":"0.2.0","url":null})");
    EXPECT_EQ(write_json(update_info_json(UpdateInfo{"0.2.0", "https://k.cz/dl"})),
              R"({"version":"0.2.0","url":"https://k.cz/dl"})");
    EXPECT_EQ(write_json(update_info_json(std::optional<UpdateInfo>())), "null");
}

}  // namespace
}  // namespace kelvarin::app
