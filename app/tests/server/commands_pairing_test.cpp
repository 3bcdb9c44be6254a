// pair_start, pair_cancel and unpair through the dispatcher against the local test server.
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>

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
    return kelvarin::app::testing::run_command(t.app, t.shell, std::move(name), std::move(args),
                                               40s);
}

TestAppOptions unpaired() {
    TestAppOptions o;
    o.token = std::nullopt;
    return o;
}

constexpr auto kQuickPoll = 50ms;

// Quick polls for the attempts that pair_start begins, and a count of those that ended.
class Attempts {
  public:
    // The options of an unpaired program whose pairing attempts poll quickly and are counted.
    TestAppOptions options() const {
        TestAppOptions o = unpaired();
        auto timing = std::make_shared<PairingTiming>();
        timing->wait = kQuickPoll;
        timing->on_end = [ended = ended_] { ended->fetch_add(1); };
        o.paces.pairing = std::move(timing);
        return o;
    }
    bool wait_ended(int n) {
        return kelvarin::testing::eventually([&] { return ended_->load() >= n; });
    }

  private:
    std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

TEST(PairStartCommand, TheTicketAsTheServerGaveIt) {
    kelvarin::testing::clear_proxy_env();
    FakeServer server;
    server.control("/_test/config", {{"pair_expires_in", 900}});
    Attempts attempts;
    TestApp t(attempts.options());
    const Answered a =
        run(t, "pair_start", Json{{"serverUrl", "  " + server.url() + "/  "}}.dump());
    ASSERT_TRUE(a.ok) << a;
    // Keys in their order, the lifetime an unclamped integer.
    EXPECT_TRUE(std::regex_match(
        a.text, std::regex(R"(\{"code":"[^"]+","verify_url":"[^"]+","expires_in":900\})")))
        << a;
    run(t, "pair_cancel");
    // The poll thread holds the application handle to its end, which must come before this
    // test's handle goes.
    EXPECT_TRUE(attempts.wait_ended(1));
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
        Attempts attempts;
        TestApp t(attempts.options());
        const Answered a = run(t, "pair_start", Json{{"serverUrl", server.url()}}.dump());
        ASSERT_TRUE(a.ok) << a;
        const std::string code = Json::parse(a.text)["code"].get<std::string>();
        EXPECT_EQ(run(t, stop), ok("null")) << stop;
        server.control(
            "/_test/approve",
            {{"code", code}, {"token", "tok-new"}, {"email", "ana@example.cz"}, {"name", "Ana"}});
        // An attempt that went on polling would see the approval within a poll or two and
        // store the token before it ends; a stopped one ends at once.
        ASSERT_TRUE(attempts.wait_ended(1)) << stop;
        t.shell.pump();
        EXPECT_FALSE(t.state->paired.load()) << stop;
        EXPECT_EQ(get_setting(t.state->db, "device_token").value(), std::nullopt) << stop;
        EXPECT_TRUE(t.shell.emits_of(kPairingEvent).empty()) << stop;
    }
}

TEST(CheckAppVersionCommand, ANewerVersionFromTheServer) {
    kelvarin::testing::clear_proxy_env();
    FakeServer server;
    server.control("/_test/config",
                   {{"app_version", "0.2.0"}, {"app_url", "https://k.example.cz/dl"}});
    TestAppOptions o;
    o.server_url = server.url();
    TestApp t(o);
    EXPECT_EQ(run(t, "check_app_version"),
              ok(R"({"version":"0.2.0","url":"https://k.example.cz/dl"})"));
    // No event: only the start-up check announces it.
    EXPECT_TRUE(t.shell.emits().empty());
}
