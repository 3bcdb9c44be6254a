#include "text.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pool.hpp"

namespace kelvarin::gtk {
namespace {

TEST(Markup, EscapesTheThreeMarkupCharactersOnly) {
    EXPECT_EQ(markup_escape("Q&A <draft> \"x\" 'y' č"), "Q&amp;A &lt;draft&gt; \"x\" 'y' č");
    EXPECT_EQ(markup_escape(""), "");
    EXPECT_EQ(markup_escape("&amp;"), "&amp;amp;");
}

TEST(Pages, OnlyFlatNamesOfOurOrigin) {
    struct Case {
        const char* uri;
        std::optional<std::string> asset;
    };
    const Case cases[] = {
        {"kelvarin://app/index.html", "index.html"},
        {"kelvarin://app/main.js?v=1", "main.js"},
        {"kelvarin://app/style.css#top", "style.css"},
        {"kelvarin://app/", std::nullopt},
        {"kelvarin://app/../etc/passwd", std::nullopt},
        {"kelvarin://app/sub/x.js", std::nullopt},
        {"kelvarin://app/.hidden", std::nullopt},
        {"kelvarin://app/a%2Fb", std::nullopt},
        {"kelvarin://other/index.html", std::nullopt},
        {"https://app/index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_asset(c.uri), c.asset) << c.uri;
}

TEST(Pages, ContentTypes) {
    EXPECT_EQ(mime_type("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type("main.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type("style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mime_type("x.bin"), "application/octet-stream");
}

TEST(Envelope, ValueAndErrorShapes) {
    EXPECT_EQ(envelope_ok("null"), R"({"ok":true,"value":null})");
    EXPECT_EQ(envelope_ok(""), R"({"ok":true,"value":null})");
    EXPECT_EQ(envelope_ok(R"({"a":[1,2]})"), R"({"ok":true,"value":{"a":[1,2]}})");
    EXPECT_EQ(envelope_err("Neznámý příkaz: \"x\"\n"),
              R"({"ok":false,"error":"Neznámý příkaz: \"x\"\n"})");
    // An error text that is not UTF-8 still gives an envelope the page can parse.
    auto parsed = nlohmann::json::parse(envelope_err("bad \xff byte"));
    EXPECT_FALSE(parsed["ok"].get<bool>());
}

TEST(Icons, NamePerPicture) {
    std::vector<std::uint8_t> a(32 * 32 * 4, 0), b = a;
    b[3] = 255;
    EXPECT_EQ(icon_name("app", a, 32, 32), icon_name("app", a, 32, 32));
    EXPECT_NE(icon_name("app", a, 32, 32), icon_name("app", b, 32, 32));
    EXPECT_EQ(icon_name("app", a, 32, 32).rfind("app-", 0), 0u);
}

TEST(Pool, ALongBodyDoesNotHoldUpAShortOne) {
    BlockingPool pool(std::chrono::milliseconds(200));
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    pool.spawn([&] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
    });
    pool.spawn([&] { ++done; });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done.load() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(done.load(), 1);
    release = true;
    while (done.load() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(done.load(), 2);
    pool.spawn([] { throw std::runtime_error("boom"); });  // logged, the pool goes on
    pool.spawn([&] { ++done; });
    while (done.load() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(done.load(), 3);
    // Idle threads end after their timeout.
    while (pool.threads() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace kelvarin::gtk
