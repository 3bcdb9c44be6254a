// Unpairing and cancelling through the dispatcher, without a server.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "commands_fakes.hpp"
#include "kelvarin/app/commands.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"
#include "test_app.hpp"

using namespace kelvarin;
using namespace kelvarin::app;
using kelvarin::app::testing::Answered;
using kelvarin::app::testing::AnswerSlot;
using kelvarin::app::testing::err;
using kelvarin::app::testing::ok;
using kelvarin::app::testing::SlotReply;
using kelvarin::testing::TestApp;
using kelvarin::testing::TestAppOptions;

namespace {

// Sends commands by name through the dispatcher of a TestApp built for that test, then checks the
// exact answer and what was left in the state, settings and log. The helper returns only after the
// reply has arrived and the work posted to the GUI thread has run, so state can be asserted
// straight after it. The cases cover unpairing while idle, while recording and with a broken
// settings table, and then the version check from stored values.
Answered run(TestApp& t, std::string name, std::string args = "{}") {
    return kelvarin::app::testing::run_command(t.app, t.shell, std::move(name), std::move(args));
}

}  // namespace

TEST(Unpair, ForgetsTheTokenAndTheAccountOnEveryCall) {
    TestApp t;
    log::Capture logs;
    t.state->account.set(Account{"ana@example.cz", "Ana"});
    EXPECT_EQ(run(t, "unpair"), ok("null"));
    EXPECT_FALSE(t.state->paired.load());
    // The outer value is the success of the read, the inner nullopt says the key has no row.
    EXPECT_EQ(get_setting(t.state->db, "device_token").value(), std::nullopt);
    EXPECT_FALSE(t.state->api.has_token());
    EXPECT_EQ(t.state->account.get(), std::nullopt);
    EXPECT_EQ(logs.count("ui: zařízení odpojeno na žádost uživatele"), 1u);
    EXPECT_NE(run(t, "get_state").text.find(R"("paired":false,"account":null,)"),
              std::string::npos);

    // Not paired any more: the same answer and the same line.
    EXPECT_EQ(run(t, "unpair"), ok("null"));
    // The capture keeps counting over both calls, so one line from each makes two.
    EXPECT_EQ(logs.count("zařízení odpojeno na žádost uživatele"), 2u);
    EXPECT_EQ(run(t, "pair_cancel"), ok("null"));
}

TEST(Unpair, ARecordingGoesOn) {
    TestApp t;
    const Answered started = run(t, "start_recording");
    ASSERT_TRUE(started.ok);
    EXPECT_EQ(run(t, "unpair"), ok("null"));
    EXPECT_EQ(t.recorder_state(), RecorderPhase::Recording);
    EXPECT_FALSE(t.state->paired.load());
}

TEST(Unpair, ATokenThatCannotBeDeletedIsReported) {
    TestApp t;
    log::Capture logs;
    // With the table gone the token's delete must fail, and the error text is expected to name the
    // table.
    ASSERT_EQ(kelvarin::testing::SqlPeer(t.state->db.path()).exec("DROP TABLE settings"), "");
    const Answered a = run(t, "unpair");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("token se nepodařilo smazat: ")) << a;
    EXPECT_NE(a.text.find("settings"), std::string::npos) << a;
    // Every other step was done.
    EXPECT_FALSE(t.state->paired.load());
    EXPECT_FALSE(t.state->api.has_token());
    EXPECT_TRUE(logs.contains("zařízení odpojeno na žádost uživatele"));
}

TEST(CheckAppVersionCommand, AnswersFromTheStoredValuesWhenTheServerIsAway) {
    TestApp t;  // its server address answers nothing
    EXPECT_EQ(run(t, "check_app_version"), ok("null"));
    ASSERT_TRUE(set_setting(t.state->db, "latest_version", "9.1.0"));
    EXPECT_EQ(run(t, "check_app_version"), ok(R"({"version":"9.1.0","url":null})"));
    ASSERT_TRUE(set_setting(t.state->db, "latest_version_url", "https://k.example.cz/stahnout"));
    EXPECT_EQ(run(t, "check_app_version"),
              ok(R"({"version":"9.1.0","url":"https://k.example.cz/stahnout"})"));
    // The URL is still stored here, so null comes from the version alone: 9.1.0 was offered, 0.1.2
    // is not.
    ASSERT_TRUE(set_setting(t.state->db, "latest_version", "0.1.2"));
    EXPECT_EQ(run(t, "check_app_version"), ok("null"));
    EXPECT_TRUE(t.shell.emits().empty());
}
