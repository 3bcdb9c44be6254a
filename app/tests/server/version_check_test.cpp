#include <gtest/gtest.h>

#include <memory>

#include "kelvarin/app/version_check.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"
#include "test_app.hpp"

namespace kelvarin::app {
namespace {

using json = nlohmann::json;
using testing::FakeServer;
using testing::header_of;

constexpr std::int64_t kNow = 1'800'000'000;

class VersionCheckServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::clear_proxy_env(); }
    void SetUp() override {
        testing::TestAppOptions o;
        o.server_url = server_.url() + "//";  // trailing slashes go
        t_ = std::make_unique<testing::TestApp>(o);
    }

    std::optional<UpdateInfo> check() {
        VersionCheckOptions o;
        o.clock = [] { return kNow; };
        return check_for_update(db(), t_->state->server_url_copy(), o);
    }
    const QueueDb& db() const { return t_->state->db; }
    std::optional<std::string> setting(const char* key) {
        auto v = get_setting(db(), key);
        return v ? *v : std::nullopt;
    }
    void store(const char* key, const std::optional<std::string>& value) {
        (void)(value ? set_setting(db(), key, *value) : delete_setting(db(), key));
    }
    std::size_t version_requests() {
        std::size_t n = 0;
        for (auto& r : server_.requests())
            n += r["path"] == "/api/app-version";
        return n;
    }

    FakeServer server_;
    std::unique_ptr<testing::TestApp> t_;
};

using app_version_check = VersionCheckServer;

TEST_F(app_version_check, SuccessStoresTheAnswer) {
    server_.control("/_test/config",
                    {{"app_version", " v0.1.3 "}, {"app_url", " https://k.cz/dl "}});
    EXPECT_EQ(check(), (UpdateInfo{"v0.1.3", " https://k.cz/dl "}));
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["path"], "/api/app-version");
    EXPECT_FALSE(header_of(reqs[0], "Authorization"));
    EXPECT_EQ(setting("last_version_check_s"), std::to_string(kNow));
    EXPECT_EQ(setting("latest_version"), "v0.1.3");
    EXPECT_EQ(setting("latest_version_url"), " https://k.cz/dl ");

    // A version without an address, then no version at all.
    struct Case {
        json version;
        json url;
        std::optional<std::string> latest;
        std::optional<std::string> latest_url = std::nullopt;
    };
    const Case cases[] = {
        {"0.2.0", "  ", "0.2.0"},
        {"0.2.0", nullptr, "0.2.0"},
        {"", "https://k.cz/dl", std::nullopt},
        {" ", "https://k.cz/dl", std::nullopt},
        {nullptr, "https://k.cz/dl", std::nullopt},
        {"0.1.2", "https://k.cz/dl", "0.1.2", "https://k.cz/dl"},  // ours: stored, not newer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.dump() + " " + c.url.dump());
        store("last_version_check_s", std::nullopt);
        store("latest_version_url", "stará");
        server_.control("/_test/config", {{"app_version", c.version}, {"app_url", c.url}});
        auto info = check();
        EXPECT_EQ(setting("latest_version"), c.latest);
        EXPECT_EQ(setting("latest_version_url"), c.latest_url);
        EXPECT_EQ(setting("last_version_check_s"), std::to_string(kNow));
        if (c.latest == "0.2.0") {
            EXPECT_EQ(info, (UpdateInfo{"0.2.0", std::nullopt}));
        } else {
            EXPECT_EQ(info, std::nullopt);
        }
    }
    // A reply without either key.
    store("last_version_check_s", std::nullopt);
    server_.script({{"path", "/api/app-version"}, {"body", "{}"}});
    EXPECT_EQ(check(), std::nullopt);
    EXPECT_EQ(setting("latest_version"), std::nullopt);
}

TEST_F(app_version_check, ThrottleAsksOnlyWhenDue) {
    server_.control("/_test/config", {{"app_version", "0.3.0"}});
    struct Case {
        std::optional<std::string> last;
        bool asks;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {std::to_string(kNow - 3600), false},
        {std::to_string(kNow - 86'400), true},
        {std::to_string(kNow + 60), true},
        {"nic", true},
        {"-9223372036854775808", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last.value_or("<none>"));
        server_.control("/_test/reset");
        server_.control("/_test/config", {{"app_version", "0.3.0"}});
        store("last_version_check_s", c.last);
        store("latest_version", "0.2.0");
        store("latest_version_url", "https://k.cz/dl");
        auto info = check();
        EXPECT_EQ(version_requests(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(info, (UpdateInfo{"0.3.0", std::nullopt}));
        } else {
            EXPECT_EQ(info, (UpdateInfo{"0.2.0", "https://k.cz/dl"}));  // the stored answer
        }
    }
}

TEST_F(app_version_check, FailureStoresNothingAndTheStoredVersionStands) {
    struct Case {
        json script;  // null: nothing listens
        std::string text;
    };
    const Case cases[] = {
        {{{"status", 404}}, "HTTP 404"},
        {{{"status", 500}, {"body", R"({"version":"9.9"})"}}, "HTTP 500"},
        {{{"body", "not json"}}, "error decoding response body"},
        {{{"body", R"({"version":3})"}}, "error decoding response body"},
        {{{"body", R"({"version":"1.0"} x)"}}, "error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log::Capture capture;
        store("last_version_check_s", "5");
        store("latest_version", "0.2.0");
        store("latest_version_url", std::nullopt);
        json s = c.script;
        s["path"] = "/api/app-version";
        server_.script(s);
        EXPECT_EQ(check(), (UpdateInfo{"0.2.0", std::nullopt}));
        EXPECT_EQ(capture.count("version: kontrola verze selhala: " + c.text), 1u);
        EXPECT_EQ(setting("last_version_check_s"), "5");
        EXPECT_EQ(setting("latest_version"), "0.2.0");
    }
    log::Capture capture;
    const std::string url = server_.url();
    server_.stop();
    EXPECT_EQ(check_for_update(db(), url), (UpdateInfo{"0.2.0", std::nullopt}));
    EXPECT_EQ(capture.count("kontrola verze selhala: error sending request for url (" + url +
                            "/api/app-version)"),
              1u);
    EXPECT_EQ(setting("last_version_check_s"), "5");
}

TEST_F(app_version_check, StartupAnnouncesANewerVersionAndTheCommandReturnsIt) {
    log::Capture capture;
    server_.control("/_test/config", {{"app_version", "0.2.0"}});
    startup_update_check(t_->app);
    auto events = t_->shell.emits_of(kUpdateAvailableEvent);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"version":"0.2.0","url":null})");
    EXPECT_TRUE(capture.contains("app: je dostupná novější verze 0.2.0"));

    // The command: the same result (from the store now: the last check was just made), no event.
    auto info = check_app_version(t_->app);
    EXPECT_EQ(write_json(update_info_json(info)), R"({"version":"0.2.0","url":null})");
    EXPECT_EQ(version_requests(), 1u);
    EXPECT_EQ(t_->shell.emits_of(kUpdateAvailableEvent).size(), 1u);

    // Not newer: no event, no log line.
    store("last_version_check_s", std::nullopt);
    server_.control("/_test/config", {{"app_version", "0.1.2"}});
    startup_update_check(t_->app);
    EXPECT_EQ(t_->shell.emits_of(kUpdateAvailableEvent).size(), 1u);
    EXPECT_EQ(write_json(update_info_json(check_app_version(t_->app))), "null");
}

}  // namespace
}  // namespace kelvarin::app
