#include <gtest/gtest.h>

#include <memory>

#include "test_app.hpp"
#include "windows.hpp"

namespace kelvarin::app {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

TEST(Windows, HiddenPageReleaseTimeFromTheEnvironment) {
    struct Case {
        const char* env;
        std::chrono::seconds expected;
    };
    for (const Case& c : {Case{nullptr, 60s}, Case{"3", 3s}, Case{"600", 600s}, Case{"0", 60s},
                          Case{"-5", 60s}, Case{"3s", 60s}, Case{"", 60s}, Case{" 3", 60s}}) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_EQ(hidden_page_release(c.env), c.expected);
    }
    EXPECT_TRUE(main_window_spec().release_page_when_hidden.has_value());
    EXPECT_FALSE(ask_window_spec(std::nullopt).release_page_when_hidden.has_value());
}

TEST(Windows, AHiddenPageIsKeptOnlyWhileItWaitsForAnAnswer) {
    TestApp t;
    EXPECT_FALSE(keep_hidden_page(t.app, kMainWindow));
    t.state->pairing_cancel.set(std::make_shared<Signal>());  // a pairing attempt polls
    EXPECT_TRUE(keep_hidden_page(t.app, kMainWindow));
    t.state->pairing_cancel.set(nullptr);
    t.state->test_recordings_running = 1;
    EXPECT_TRUE(keep_hidden_page(t.app, kMainWindow));
    t.state->test_recordings_running = 0;
    EXPECT_FALSE(keep_hidden_page(t.app, kMainWindow));
}

}  // namespace
}  // namespace kelvarin::app
