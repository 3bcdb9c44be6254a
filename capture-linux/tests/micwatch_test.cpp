#include "micwatch.hpp"

#include <gtest/gtest.h>

#include "child_fixtures.hpp"

namespace kelvarin::capture {
namespace {

using testing::FakePactl;
using testing::TempDir;

PactlSourceOutput stream(std::optional<std::string> app, std::optional<std::string> binary,
                         std::optional<std::uint32_t> source = 1, bool corked = false,
                         std::optional<std::uint32_t> pid = std::nullopt) {
    return PactlSourceOutput{std::move(app), std::move(binary), pid, source, corked, false};
}

const std::vector<PactlSource> kSources = {{"mic", "Mic", std::nullopt, 1, 1, false},
                                           {"spk.monitor", "Monitor", "spk", 2, 2, true}};

TEST(capture_linux_micwatch, NamesProgramsRecordingAMicrophone) {
    PactlSourceOutput own = stream("kelvarin-recorder", "pacat");
    own.own = true;
    std::vector<PactlSourceOutput> streams = {
        stream("Firefox", "firefox", 1, true),
        stream("Firefox", "Firefox", 1, true),     // same program again
        own,                                       // marked with our property
        stream("Kelvarin-Recorder", "pacat"),      // our client name, any case
        stream("Other", "parec", 1, false, 4242),  // one of our capture pids
        stream("OBS", "obs", 2),                   // records a monitor
        stream("New", "newapp", 99),               // source not listed yet
        stream(std::nullopt, std::nullopt),        // a filter's internal stream
        stream(" ", "  chromium "),                // blank label falls back to the key
    };
    auto users = mic_users_from(streams, kSources, {4242});
    EXPECT_EQ(users.names, (std::vector<std::string>{"firefox", "newapp", "chromium"}));
    EXPECT_EQ(users.labels, (std::vector<std::string>{"Firefox", "New", "chromium"}));
    EXPECT_EQ(users.corked, 2u);
    EXPECT_EQ(users.monitor_streams, 1u);
    EXPECT_TRUE(users.unnamed);
    EXPECT_EQ(users.error, std::nullopt);
}

TEST(capture_linux_micwatch, PactlWatchReportsFailuresAndRefreshesAnEmptySourceList) {
    TempDir t;
    FakePactl pactl(t / "fake");
    auto pids = std::make_shared<CapturePids>();
    PactlMicWatch watch(pactl.path(), pids);

    pactl.delay("list_source-outputs", "5");
    auto failed = watch.users();
    EXPECT_EQ(failed,
              (MicUsers{{}, {}, "`pactl list source-outputs` neodpovědělo včas", 0, 0, false}));
    EXPECT_EQ(pactl.calls("list_sources"), 0);  // the cache is not touched on failure

    pactl.clear("list_source-outputs");
    pactl.answer("list_source-outputs", R"([{"source":2,"properties":{"application.name":"OBS"}},
        {"source":1,"properties":{"application.process.binary":"firefox","application.process.id":"77"}}])");
    pactl.answer("list_sources", "[]");
    auto blind = watch.users();
    EXPECT_EQ(blind.names, (std::vector<std::string>{"obs", "firefox"}));

    // An empty cached list is asked for again on the next call.
    pactl.answer("list_sources", R"([{"name":"mic","index":1},{"name":"spk.monitor","index":2}])");
    pids->set({77});
    auto users = watch.users();
    EXPECT_EQ(users.names, std::vector<std::string>{});
    EXPECT_EQ(users.monitor_streams, 1u);
    EXPECT_EQ(pactl.calls("list_sources"), 2);
    watch.users();
    EXPECT_EQ(pactl.calls("list_sources"), 2);  // fresh for 10 s
}

TEST(capture_linux_micwatch, UnavailableWatchAlwaysCarriesItsText) {
    UnavailableMicWatch watch("Chybí nástroje pactl");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(watch.users(), (MicUsers{{}, {}, "Chybí nástroje pactl", 0, 0, false}));
}

}  // namespace
}  // namespace kelvarin::capture
