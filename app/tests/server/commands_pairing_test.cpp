// pair_start, pair_cancel and unpair through the dispatcher against the local test server.
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "commands_fakes.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/app/pairing.hpp"
#include "kelvarin/testing/support.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using namespace std::chrono_literals;
using kelvarin::app::testing::Answered;
using kelvarin::app::testing::AnswerSlot;
using kelvarin::app::testing::err;
using kelvarin::app::testing::ok;
using kelvarin::app::testing::SlotReply;
using kelvarin::testing::FakeServer;
using kelvarin::testing::TestApp;
using kelvarin::testing::TestAppOptions;

namespace {

Answered run(TestApp& t, std::string name, std::string args = "{}") {
    return kelvarin::app::testing::run_command(t.app, t.shell, std::move(name), std::move(args), 40s);
}

TestAppOptions unpaired() {
    TestAppOptions o;
    o.token = std::nullopt;
    return o;
}

}  // namespace

TEST(PairStartCommand, TheTicketAsTheServerGaveIt) {
    kelvarin::testing::clear_proxy_env();
    FakeServer server;
    server.control("/_test/config", {{"pair_expires_in", 900}});
    TestApp t(unpaired());
    const Answered a = run(t, "pair_start", Json{{"serverUrl", "  " + server.url() + "/  "}}.dump());
    ASSERT_TRUE(a.ok) << a;
    // Keys in their order, the lifetime an unclamped integer.
    EXPECT_TRUE(std::regex_match(a.text, std::regex(R"(\{"code":"[^"]+","verify_url":"[^"]+","expires_in":900\})")))
        << a;
    run(t, "pair_cancel");
    // The poll thread looks at its cancel flag between waits and then at the application
    // handle: it must be gone before this test's handle is.
    std::this_thread::sleep_for(kPairingPollWait * 2 + 500ms);
}

TEST(PairStartCommand, RefusalsComeFromTheStart) {
    kelvarin::testing::clear_proxy_env();
    TestApp t(unpaired());
    EXPECT_EQ(run(t, "pair_start", R"({"serverUrl":"   "})"), err("Zadej adresu serveru."));
    EXPECT_EQ(run(t, "pair_start", R"({"serverUrl":"ftp://k.example.cz"})"),
              err("Adresa serveru musí začínat http:// nebo https://."));
    EXPECT_EQ(run(t, "pair_start", R"({"serverUrl":"http://127.0.0.1:9"})"),
              err("Server není dostupný — zkontroluj adresu a připojení."));
}

TEST(PairStartCommand, CancelAndUnpairStopTheAttempt) {
    kelvarin::testing::clear_proxy_env();
    FakeServer server;
    for (const char* stop : {"pair_cancel", "unpair"}) {
        TestApp t(unpaired());
        const Answered a = run(t, "pair_start", Json{{"serverUrl", server.url()}}.dump());
        ASSERT_TRUE(a.ok) << a;
        const std::string code = Json::parse(a.text)["code"].get<std::string>();
        EXPECT_EQ(run(t, stop), ok("null")) << stop;
        server.control("/_test/approve", {{"code", code}, {"token", "tok-new"}, {"email", "ana@example.cz"}, {"name", "Ana"}});
        // Several poll periods: an attempt still running would have stored the token by now.
        std::this_thread::sleep_for(kPairingPollWait * 2 + 500ms);
        t.shell.pump();
        EXPECT_FALSE(t.state->paired.load()) << stop;
        EXPECT_EQ(get_setting(t.state->db, "device_token").value(), std::nullopt) << stop;
        EXPECT_TRUE(t.shell.emits_of(kPairingEvent).empty()) << stop;
    }
}

TEST(CheckAppVersionCommand, ANewerVersionFromTheServer) {
    kelvarin::testing::clear_proxy_env();
    FakeServer server;
    server.control("/_test/config", {{"app_version", "0.2.0"}, {"app_url", "https://k.example.cz/dl"}});
    TestAppOptions o;
    o.server_url = server.url();
    TestApp t(o);
    EXPECT_EQ(run(t, "check_app_version"), ok(R"({"version":"0.2.0","url":"https://k.example.cz/dl"})"));
    // No event: only the start-up check announces it.
    EXPECT_TRUE(t.shell.emits().empty());
}
