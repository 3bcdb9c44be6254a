#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "kelvarin/core/log.hpp"

namespace kelvarin::log {
namespace {

// Text from outside (a window title, a tool's error output) cannot split or forge a log line,
// nor carry terminal escapes into it; tabs and ordinary UTF-8 stay as they are.
TEST(LogFacade, ControlCharactersOfAMessageAreEscaped) {
    struct Case {
        std::string message, logged;
    } cases[] = {
        {"okno „Meet\n2026-12-16T10:00:00.000 [error] podvrh\x1b[31m“",
         "okno „Meet\\n2026-12-16T10:00:00.000 [error] podvrh\\x1b[31m“"},
        {"a\r\nb\x7f\x01", "a\\r\\nb\\x7f\\x01"},
        {"c1 \xc2\x9b"
         "31m a \xc2\xa0nbsp",
         "c1 \\u{9b}31m a \xc2\xa0nbsp"},
        {"tab\tstays, č ř ž", "tab\tstays, č ř ž"},
    };
    std::ostringstream written;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
    add_sink(sink);
    Capture capture;
    for (const auto& c : cases)
        warn("test", "{}", c.message);
    remove_sink(sink);

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].text, "test: " + cases[i].logged);
    // One line per message in what the sink wrote.
    const std::string out = written.str();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(std::size(cases)));
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\n2026-12-16T10:00:00.000 [error]"), std::string::npos);
}

// A level is written when the logger's level takes it or a capture taps every line; the answer
// follows each change of the level and each capture that comes or goes.
TEST(LogFacade, ALevelIsEnabledWhileTheLoggerOrACaptureTakesIt) {
    const Level before = level();
    set_level(Level::Info);
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_TRUE(enabled(Level::Info));
    {
        Capture capture;
        EXPECT_TRUE(enabled(Level::Trace));
        { Capture second; }
        EXPECT_TRUE(enabled(Level::Debug)) << "one capture still taps";
        set_level(Level::Warn);
        EXPECT_TRUE(enabled(Level::Debug)) << "a level set while tapped";
    }
    EXPECT_FALSE(enabled(Level::Info));
    EXPECT_TRUE(enabled(Level::Error));
    set_level(Level::Debug);
    EXPECT_TRUE(enabled(Level::Debug));
    set_level(Level::Off);
    EXPECT_FALSE(enabled(Level::Error));
    EXPECT_FALSE(enabled(Level::Off));
    set_level(before);
}

}  // namespace
}  // namespace kelvarin::log
