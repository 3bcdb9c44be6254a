#include <gtest/gtest.h>

#include "setup.hpp"
#include "windows.hpp"

using namespace kelvarin::app;

TEST(RedactUrl, UserInfoIsHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://kelvarin.cz", "https://kelvarin.cz"},
        {"https://jana:tajne@kelvarin.cz/api", "https://***@kelvarin.cz/api"},
        {"http://token@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
        {"https://a@b@host/x?y=@z", "https://***@host/x?y=@z"},
        {"https://host/path@thing", "https://host/path@thing"},
        {"", ""},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

TEST(AskWindow, BottomRightOfThePrimaryMonitor) {
    EXPECT_EQ(ask_window_spec(kelvarin::shell::Monitor{1920, 0, 1280, 720, 2}).position,
              (std::pair{1920 + 1280 - 384, 720 - 184}));
    EXPECT_EQ(ask_window_spec(std::nullopt).position, std::nullopt);
}
