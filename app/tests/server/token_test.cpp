#include <thread>

#include <gtest/gtest.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"
#include "test_app.hpp"
#include "token.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::testing::FakeServer;
using kelvarin::testing::TestApp;

namespace {

struct ServerApp {
    ServerApp() { kelvarin::testing::clear_proxy_env(); }
    FakeServer server;
    TestApp t{{.server_url = server.url()}};
};

}  // namespace

TEST(TokenCheck, AValidTokenFillsInTheAccount) {
    ServerApp s;
    s.server.set_token("tok-1");
    s.server.script({{"method", "GET"},
                     {"path", "/api/me"},
                     {"status", 200},
                     {"body", R"({"email":"jana@firma.cz","name":"","device_name":"notebook"})"}});
    s.t.state->paired = false;
    log::Capture logs;
    check_token_at_startup(s.t.app);
    EXPECT_EQ(s.t.state->account.get(), (Account{"jana@firma.cz", std::nullopt}));
    EXPECT_TRUE(s.t.state->paired.load());
    EXPECT_TRUE(logs.contains("app: token je platný, zařízení notebook"));
    const auto req = s.server.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(kelvarin::testing::header_of(req[0], "authorization"), "Bearer tok-1");
}

TEST(TokenCheck, ARejectedTokenUnpairsOnce) {
    ServerApp s;
    s.server.set_token("another");
    s.t.state->account.set(Account{"old@x", "Old"});
    log::Capture logs;
    check_token_at_startup(s.t.app);
    EXPECT_FALSE(s.t.state->paired.load());
    EXPECT_EQ(s.t.state->account.get(), std::nullopt);
    EXPECT_FALSE(s.t.state->api.has_token());
    EXPECT_EQ(get_setting(s.t.state->db, "device_token").value(), std::nullopt);
    EXPECT_EQ(logs.count("server odmítl device token — přecházím do stavu nespárováno"), 1u);
    ASSERT_EQ(s.t.shell.notifications().size(), 1u);
    EXPECT_EQ(s.t.shell.notifications()[0].body, "Zařízení bylo odpojeno, spáruj ho prosím znovu.");
    const auto events = s.t.shell.emits_of("recorder-event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"type":"unpaired"})");
}

TEST(TokenCheck, AnUnreachableServerChangesNothing) {
    TestApp t({.server_url = "http://127.0.0.1:9"});
    log::Capture logs;
    check_token_at_startup(t.app);
    EXPECT_TRUE(t.state->paired.load());
    EXPECT_TRUE(logs.contains(
        "token nelze teď ověřit: Server není dostupný — zkontroluj adresu a připojení."));
}

TEST(TokenCheck, ALateAnswerAfterAChangeOfTokenIsDropped) {
    for (int status : {200, 401}) {
        ServerApp s;
        s.server.script({{"method", "GET"},
                         {"path", "/api/me"},
                         {"status", status},
                         {"hold", "me"},
                         {"body", R"({"email":"a@b","name":"A","device_name":"d"})"}});
        std::thread check([&] { check_token_at_startup(s.t.app); });
        // The server holds its answer until the user has unpaired and paired again.
        const bool asked =
            kelvarin::testing::eventually([&] { return s.server.requests().size() == 1; });
        mark_unpaired(*s.t.state);
        s.t.state->api.set_token(std::string("tok-2"));
        (void)set_setting(s.t.state->db, "device_token", "tok-2");
        s.t.state->paired = true;
        s.server.control("/_test/release", {{"hold", "me"}});
        check.join();
        ASSERT_TRUE(asked) << status;
        EXPECT_EQ(s.t.state->account.get(), std::nullopt) << status;
        EXPECT_TRUE(s.t.state->paired.load()) << status;
        EXPECT_EQ(get_setting(s.t.state->db, "device_token").value(),
                  std::optional<std::string>("tok-2"))
            << status;
        EXPECT_TRUE(s.t.shell.notifications().empty()) << status;
    }
}
