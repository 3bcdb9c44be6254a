#include <gtest/gtest.h>

#include "kelvarin/app/state.hpp"

using kelvarin::app::AutoMode;
using kelvarin::app::parse_auto_mode;

TEST(AutoModeText, ParsesOnlyTheThreeNames) {
    struct Case {
        const char* text;
        std::optional<AutoMode> mode;
    };
    const Case cases[] = {
        {"auto", AutoMode::Auto},
        {"ask", AutoMode::Ask},
        {"off", AutoMode::Off},
        {"  ASK ", AutoMode::Ask},
        {"\u00a0Off\u2003", AutoMode::Off},
        {"", std::nullopt},
        {"asks", std::nullopt},
        {"a sk", std::nullopt},
        {"on", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_auto_mode(c.text), c.mode) << c.text;
}
