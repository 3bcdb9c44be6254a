#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "kelvarin/app/actions.hpp"
#include "kelvarin/app/json.hpp"
#include "kelvarin/app/pairing.hpp"
#include "kelvarin/core/log.hpp"
#include "kelvarin/testing/support.hpp"
#include "test_app.hpp"
#include "token.hpp"

namespace kelvarin::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeServer;
using testing::FakeShell;
using testing::header_of;
using testing::TestApp;
using testing::TestAppOptions;

constexpr auto kWait = 150ms;
constexpr const char* kNoServer = "http://127.0.0.1:9";

// Forwards everything to a FakeShell; at each "pairing-event" it notes what the store and the
// state held at that moment.
class OrderShell final : public ::kelvarin::testing::ForwardingShell {
  public:
    OrderShell(FakeShell& inner, AppState& state) : ForwardingShell(inner), state_(state) {}
    struct Seen {
        std::optional<std::string> token;
        bool paired = false;
    };
    std::vector<Seen> seen() const {
        std::lock_guard l(mu_);
        return seen_;
    }

    void emit(std::string_view event, std::string payload) override {
        if (event == kPairingEvent) {
            auto token = get_setting(state_.db, "device_token");
            std::lock_guard l(mu_);
            seen_.push_back({token ? *token : std::nullopt, state_.paired.load()});
        }
        ForwardingShell::emit(event, std::move(payload));
    }

  private:
    AppState& state_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

class PairingServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::clear_proxy_env(); }

    void SetUp() override { make(kNoServer); }
    void TearDown() override {
        if (t_) cancel_pairing(t_->app);
        EXPECT_TRUE(wait([&] { return ended_.load() == started_; }, 5s))
            << "a poll thread outlived its test";
    }

    void make(const std::string& url, std::optional<std::string> token = std::string("tok-old")) {
        TestAppOptions o;
        o.server_url = url;
        o.token = std::move(token);
        t_ = std::make_unique<TestApp>(o);
    }

    PairingTiming timing() {
        PairingTiming t;
        t.wait = kWait;
        t.client.request_timeout = 5s;
        t.on_end = [this] { ended_.fetch_add(1); };
        t.clock = [this] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(clock_offset_s_.load());
        };
        return t;
    }

    std::expected<PairingTicket, std::string> start(const std::string& address,
                                                    App* app = nullptr) {
        auto r = start_pairing(app ? *app : t_->app, address, timing());
        if (r) ++started_;
        return r;
    }

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
        return t_->shell.wait_for(pred, limit);
    }

    std::vector<json> requests_to(FakeServer& server, const std::string& path) {
        std::vector<json> out;
        for (auto& r : server.requests()) {
            if (r["path"] == path) out.push_back(r);
        }
        return out;
    }
    std::vector<json> polls() { return requests_to(server_, "/api/pair/poll"); }
    static std::string body_of(const json& request) {
        return testing::base64_decode(request["body_b64"].get<std::string>());
    }
    static std::string secret_of(const json& poll) {
        return json::parse(body_of(poll))["poll_secret"];
    }

    std::vector<std::string> pairing_events() {
        std::vector<std::string> out;
        for (auto& e : t_->shell.emits_of(kPairingEvent))
            out.push_back(e.payload);
        return out;
    }
    void approve(const std::string& code, const std::string& token,
                 const json& extra = json::object()) {
        json body = {{"code", code}, {"token", token}};
        body.update(extra);
        server_.control("/_test/approve", body);
    }
    std::optional<std::string> setting(const char* key) {
        auto v = get_setting(t_->state->db, key);
        return v ? *v : std::nullopt;
    }

    FakeServer server_;
    std::unique_ptr<TestApp> t_;
    std::atomic<int> ended_{0};
    int started_ = 0;
    std::atomic<std::int64_t> clock_offset_s_{0};
};

using app_pairing = PairingServer;

TEST_F(app_pairing, StartAsksForACodeWithoutTokenAndChangesNothingYet) {
    log::Capture capture;
    const std::uint64_t generation = t_->state->api.generation();
    auto ticket = start("  " + server_.url() + "/cokoli?x=1  ");
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_TRUE(std::regex_match(ticket->code, std::regex("[0-9]{4}-[0-9]{4}")));
    EXPECT_EQ(ticket->verify_url,
              "http://127.0.0.1:" + std::to_string(server_.port()) + "/pair?code=" + ticket->code);
    EXPECT_EQ(ticket->expires_in, 600);

    auto starts = requests_to(server_, "/api/pair/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["method"], "POST");
    EXPECT_EQ(body_of(starts[0]), R"({"app_version":"0.1.2","device_name":")" + device_name() +
                                      R"(","platform":"linux"})");
    EXPECT_FALSE(header_of(starts[0], "Authorization"));
    EXPECT_EQ(header_of(starts[0], "Content-Type"), "application/json");

    // The program keeps its server and token until the code is approved.
    EXPECT_EQ(t_->state->server_url_copy(), kNoServer);
    EXPECT_EQ(t_->state->api.base_url(), kNoServer);
    EXPECT_EQ(setting("server_url"), std::nullopt);
    EXPECT_EQ(setting("device_token"), "tok-old");
    EXPECT_EQ(t_->state->api.generation(), generation);
    EXPECT_NE(t_->state->pairing_cancel.get(), nullptr);

    EXPECT_TRUE(capture.contains("pair: párování začalo, kód se zobrazuje jen v okně aplikace"));
    ASSERT_TRUE(wait([&] { return polls().size() >= 1; }));
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.text.find(ticket->code), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(secret_of(polls()[0])), std::string::npos) << line.text;
    }
}

TEST_F(app_pairing, FailedStartsChangeNothingAndLeaveTheRunningAttempt) {
    auto first = start(server_.url());
    ASSERT_TRUE(first.has_value()) << first.error();
    const CancelFlag flag = t_->state->pairing_cancel.get();
    struct Case {
        int status;
        std::string body;
        std::string text;
    };
    const std::string decode = "Neočekávaná odpověď serveru: error decoding response body";
    const Case cases[] = {
        {404, "", "Server na této adrese Kelvarin API nenabízí — zkontroluj adresu."},
        {410, "", "Párovací kód vypršel nebo byl zamítnut."},
        {429, "", "Příliš mnoho pokusů o párování — zkus to znovu za minutu."},
        {401, "", "Zařízení není spárováno — spáruj ho znovu."},
        {500, R"({"error":"boom"})", "Server odpověděl chybou 500 (boom)."},
        {200, R"({"code":"1","verify_url":"u","expires_in":5})", decode},
        {200, R"({"code":"1","poll_secret":"s","verify_url":"u","expires_in":12.5})", decode},
        {200, R"({"code":"1","poll_secret":"s","verify_url":"u","expires_in":"5"})", decode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server_.script({{"method", "POST"},
                        {"path", "/api/pair/start"},
                        {"status", c.status},
                        {"body", c.body}});
        auto r = start(server_.url());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.text);
    }
    auto unreachable = start(kNoServer);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error(), "Server není dostupný — zkontroluj adresu a připojení.");
    auto bad = start("ftp://" + server_.url());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Adresa serveru musí začínat http:// nebo https://.");

    EXPECT_EQ(t_->state->pairing_cancel.get(), flag);
    EXPECT_FALSE(flag->raised());
    EXPECT_EQ(ended_.load(), 0);
    EXPECT_EQ(t_->state->server_url_copy(), kNoServer);
    EXPECT_EQ(setting("server_url"), std::nullopt);

    // A reply key that the start does not know is ignored.
    server_.script(
        {{"method", "POST"},
         {"path", "/api/pair/start"},
         {"body",
          R"({"code":"c","poll_secret":"s","verify_url":"u","expires_in":-5,"extra":[1]})"}});
    auto lenient = start(server_.url());
    ASSERT_TRUE(lenient.has_value()) << lenient.error();
    EXPECT_EQ(*lenient, (PairingTicket{"c", "u", -5}));
}

TEST_F(app_pairing, AnAddressWithAPasswordIsRefusedBeforeAnythingIsSent) {
    log::Capture capture;
    const std::string port = std::to_string(server_.port());
    for (const std::string& address :
         {"http://u:SECRET@127.0.0.1:" + port, "SECRET@127.0.0.1:" + port + "/x"}) {
        SCOPED_TRACE(address);
        auto r = start(address);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Adresa serveru není platná.");
    }
    // The start answers only after its request's reply, so an empty list means nothing came.
    EXPECT_TRUE(server_.requests().empty()) << server_.requests().dump();
    EXPECT_EQ(t_->state->server_url_copy(), kNoServer);
    EXPECT_EQ(t_->state->api.base_url(), kNoServer);
    EXPECT_EQ(setting("server_url"), std::nullopt);
    EXPECT_EQ(t_->state->pairing_cancel.get(), nullptr);
    for (const auto& line : capture.lines())
        EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
    // The same server without the user information pairs.
    auto ok = start("http://127.0.0.1:" + port);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(requests_to(server_, "/api/pair/start").size(), 1u);
}

TEST_F(app_pairing, PollsUntilApprovedAndStoresEverythingBeforeTheEvent) {
    log::Capture capture;
    OrderShell order(t_->shell, *t_->state);
    App app(order, t_->autostart);
    app.manage(t_->state);
    // The attempt reaches this test's handle: it must be over before the handle goes.
    struct Finally {
        std::function<void()> fn;
        ~Finally() { fn(); }
    } end_first{[this] {
        cancel_pairing(t_->app);
        wait([&] { return ended_.load() == started_; }, 5s);
    }};
    const std::uint64_t generation = t_->state->api.generation();
    // The start found the stored address refused; a pairing that stores a new one ends that.
    t_->state->status.with([](StatusCache& s) { s.server_problem = "adresa odmítnuta"; });

    auto ticket = start(server_.url(), &app);
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    ASSERT_TRUE(wait([&] { return polls().size() >= 3; }));
    EXPECT_EQ(current_warning(*t_->state), std::optional<std::string>("adresa odmítnuta"));
    approve(ticket->code, "tok-new");
    ASSERT_TRUE(wait([&] { return !pairing_events().empty() && ended_.load() == 1; }));

    EXPECT_EQ(
        pairing_events(),
        std::vector<std::string>{
            R"({"account":{"email":"tester@example.cz","name":null},"detail":null,"status":"approved"})"});
    const auto seen = order.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].token, "tok-new");
    EXPECT_TRUE(seen[0].paired);
    EXPECT_EQ(current_warning(*t_->state), std::nullopt);

    // Every poll: the same secret, no token, about one wait after the previous one.
    const auto all = polls();
    ASSERT_GE(all.size(), 4u);
    const std::string secret = secret_of(all[0]);
    EXPECT_FALSE(secret.empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(body_of(all[i]), json({{"poll_secret", secret}}).dump());
        EXPECT_FALSE(header_of(all[i], "Authorization"));
        if (i > 0) {
            EXPECT_GE(all[i]["t"].get<double>() - all[i - 1]["t"].get<double>(), 0.14);
        }
    }
    auto me = requests_to(server_, "/api/me");
    ASSERT_EQ(me.size(), 1u);
    EXPECT_EQ(header_of(me[0], "Authorization"), "Bearer tok-new");

    EXPECT_EQ(setting("device_token"), "tok-new");
    EXPECT_EQ(setting("server_url"), server_.url());
    EXPECT_EQ(t_->state->server_url_copy(), server_.url());
    EXPECT_EQ(t_->state->api.base_url(), server_.url());
    EXPECT_GT(t_->state->api.generation(), generation);
    EXPECT_EQ(t_->state->account.get(), (Account{"tester@example.cz", std::nullopt}));
    EXPECT_TRUE(t_->state->paired.load());
    EXPECT_EQ(t_->state->pairing_cancel.get(), nullptr);
    EXPECT_TRUE(capture.contains("zařízení spárováno s účtem tester@example.cz"));

    // The attempt is over: its end hook, awaited above, is the poll thread's last step.
    EXPECT_EQ(polls().size(), all.size());
}

TEST_F(app_pairing, AccountComesFromThePollWhenMeFails) {
    struct Case {
        json poll;
        std::string account;
    };
    const Case cases[] = {
        {{{"status", "approved"},
          {"device_token", "t1"},
          {"user", {{"email", "jana@example.cz"}, {"name", "Jana"}}}},
         R"({"email":"jana@example.cz","name":"Jana"})"},
        {{{"status", "approved"},
          {"device_token", "t2"},
          {"user", {{"email", "x@example.cz"}, {"name", ""}}}},
         R"({"email":"x@example.cz","name":null})"},
        {{{"status", "approved"}, {"device_token", "t3"}}, R"({"email":"","name":null})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll.dump());
        log::Capture capture;
        server_.control("/_test/reset");
        t_->shell.pump();
        const std::size_t before = pairing_events().size();
        server_.script({{"method", "POST"}, {"path", "/api/pair/poll"}, {"body", c.poll.dump()}});
        server_.script({{"method", "GET"}, {"path", "/api/me"}, {"status", 500}});
        ASSERT_TRUE(start(server_.url()).has_value());
        ++n;
        ASSERT_TRUE(wait([&] { return ended_.load() == n; }));
        auto events = pairing_events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back(),
                  R"({"account":)" + c.account + R"(,"detail":null,"status":"approved"})");
        EXPECT_TRUE(capture.contains(
            "/api/me po spárování selhalo: Server odpověděl chybou 500 (Internal Server Error)."));
        EXPECT_EQ(setting("device_token"), c.poll["device_token"]);
    }
}

TEST_F(app_pairing, PollErrorsGoOnUntilTheServerRefusesTheCode) {
    log::Capture capture;
    const std::vector<json> replies = {
        {{"status", 401}},
        {{"status", 404}},
        {{"status", 500}},
        {{"body", R"({"status":"Approved","device_token":"x"})"}},
        {{"body", R"({"status":"denied"})"}},
        {{"body", R"({"status":"pending","device_id":"7"})"}},
        {{"body", R"({"status":"approved"})"}},
        // Not a usable token: blank, or unfit for a header.
        {{"body", R"({"status":"approved","device_token":""})"}},
        {{"body", R"({"status":"approved","device_token":"  "})"}},
        {{"body", R"({"status":"approved","device_token":"a\nb"})"}},
        {{"status", 410}},
    };
    for (json r : replies) {
        r["method"] = "POST";
        r["path"] = "/api/pair/poll";
        server_.script(r);
    }
    ASSERT_TRUE(start(server_.url()).has_value());
    ASSERT_TRUE(wait([&] { return ended_.load() == 1; }, 20s));
    EXPECT_EQ(polls().size(), replies.size());
    EXPECT_EQ(
        pairing_events(),
        std::vector<std::string>{
            R"({"account":null,"detail":"Párovací kód vypršel nebo byl zamítnut.","status":"expired"})"});
    EXPECT_EQ(capture.count("pair: párovací poll: "), replies.size() - 1);
    EXPECT_EQ(capture.count("párovací poll: unauthorized: device token rejected"), 1u);
    EXPECT_EQ(capture.count("párovací poll: server error 404 (not_found)"),
              0u);  // no body: the reason phrase
    EXPECT_EQ(capture.count("párovací poll: server error 404 (Not Found)"), 1u);
    EXPECT_EQ(
        capture.count(R"(párovací poll: unexpected response: unknown pairing status "Approved")"),
        1u);
    EXPECT_EQ(
        capture.count(R"(párovací poll: unexpected response: unknown pairing status "denied")"),
        1u);
    EXPECT_EQ(capture.count("párovací poll: unexpected response: error decoding response body"),
              1u);
    EXPECT_EQ(
        capture.count("párovací poll: unexpected response: approved pairing without device_token"),
        4u);
    EXPECT_TRUE(requests_to(server_, "/api/me").empty());
    EXPECT_EQ(setting("device_token"), "tok-old");
    EXPECT_EQ(t_->state->pairing_cancel.get(), nullptr);
}

TEST_F(app_pairing, LifetimeOverEndsTheAttempt) {
    for (int lifetime : {0, -5}) {
        SCOPED_TRACE(lifetime);
        server_.control("/_test/reset");
        server_.control("/_test/config", {{"pair_expires_in", lifetime}});
        const int before = ended_.load();
        auto ticket = start(server_.url());
        ASSERT_TRUE(ticket.has_value()) << ticket.error();
        EXPECT_EQ(ticket->expires_in, lifetime);  // as the server gave it
        ASSERT_TRUE(wait([&] { return ended_.load() == before + 1; }));
        EXPECT_TRUE(polls().empty());
        EXPECT_EQ(pairing_events().back(),
                  R"({"account":null,"detail":"Párovací kód vypršel.","status":"expired"})");
    }

    // Beyond 600 s the client stops polling although the server said 900.
    server_.control("/_test/reset");
    server_.control("/_test/config", {{"pair_expires_in", 900}});
    const std::size_t events_before = pairing_events().size();
    auto ticket = start(server_.url());
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    EXPECT_EQ(ticket->expires_in, 900);
    ASSERT_TRUE(wait([&] { return polls().size() >= 1; }));
    clock_offset_s_ = 599;
    const std::size_t at_599 = polls().size();
    ASSERT_TRUE(wait([&] { return polls().size() >= at_599 + 2; }));
    EXPECT_EQ(pairing_events().size(), events_before);
    clock_offset_s_ = 601;
    ASSERT_TRUE(wait([&] { return ended_.load() == 3; }, 2s));
    EXPECT_EQ(pairing_events().size(), events_before + 1);
    EXPECT_EQ(pairing_events().back(),
              R"({"account":null,"detail":"Párovací kód vypršel.","status":"expired"})");
}

TEST_F(app_pairing, CancelWakesTheWaitBetweenPolls) {
    // An hour between polls: the attempt only ends now because the cancel wakes its wait.
    auto t = timing();
    t.wait = std::chrono::hours(1);
    ASSERT_TRUE(start_pairing(t_->app, server_.url(), t).has_value());
    ++started_;
    cancel_pairing(t_->app);
    ASSERT_TRUE(wait([&] { return ended_.load() == 1; }));
    EXPECT_TRUE(polls().empty());
}

TEST_F(app_pairing, CancelAndANewStartSilenceAnAttempt) {
    log::Capture capture;
    const std::uint64_t generation = t_->state->api.generation();
    ASSERT_TRUE(start(server_.url()).has_value());
    ASSERT_TRUE(wait([&] { return polls().size() >= 1; }));
    // That the cancel wakes the wait between polls is CancelWakesTheWaitBetweenPolls's to show.
    cancel_pairing(t_->app);
    ASSERT_TRUE(wait([&] { return ended_.load() == 1; }));
    const std::size_t after_cancel = polls().size();
    EXPECT_EQ(capture.count("pair: párování zrušeno uživatelem"), 1u);
    EXPECT_EQ(t_->state->pairing_cancel.get(), nullptr);
    // Cancelling leaves the program as it was.
    EXPECT_EQ(t_->state->server_url_copy(), kNoServer);
    EXPECT_EQ(t_->state->api.base_url(), kNoServer);
    EXPECT_EQ(setting("device_token"), "tok-old");
    EXPECT_EQ(setting("server_url"), std::nullopt);
    EXPECT_TRUE(t_->state->api.has_token());
    EXPECT_EQ(t_->state->api.generation(), generation);
    // No poll after the end hook, awaited above: it is the poll thread's last step.
    EXPECT_EQ(polls().size(), after_cancel);

    // A second start ends the first one without an event.
    server_.control("/_test/reset");
    ASSERT_TRUE(start(server_.url()).has_value());
    ASSERT_TRUE(wait([&] { return polls().size() >= 1; }));
    const std::string first_secret = secret_of(polls()[0]);
    auto second = start(server_.url());
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(wait([&] { return ended_.load() == 2; }));
    const std::size_t first_polls = polls().size();
    ASSERT_TRUE(wait([&] { return polls().size() >= first_polls + 2; }));
    for (std::size_t i = first_polls; i < polls().size(); ++i)
        EXPECT_NE(secret_of(polls()[i]), first_secret);
    EXPECT_EQ(capture.count("párování zrušeno uživatelem"), 2u);
    approve(second->code, "tok-2");
    ASSERT_TRUE(wait([&] { return ended_.load() == 3; }));
    EXPECT_EQ(pairing_events().size(), 1u);  // the approval alone
    EXPECT_EQ(setting("device_token"), "tok-2");
}

// The device token goes only to the server that issued it; a late rejection of the old token
// cannot undo the new pairing.
TEST_F(app_pairing, OldTokenNeverReachesTheNewServer) {
    FakeServer old_server;
    old_server.set_token("tok-old");
    make(old_server.url());
    const std::uint64_t old_generation = t_->state->api.generation();
    auto ticket = start(server_.url());
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    ASSERT_TRUE(wait([&] { return polls().size() >= 1; }));
    // Meanwhile the shared client (the uploader's) still talks to the old server.
    EXPECT_TRUE(t_->state->api.me().has_value());
    approve(ticket->code, "tok-new");
    ASSERT_TRUE(wait([&] { return ended_.load() == 1; }));
    EXPECT_TRUE(t_->state->api.me().has_value());

    for (const auto& r : server_.requests()) {
        const auto auth = header_of(r, "Authorization");
        if (auth) {
            EXPECT_EQ(*auth, "Bearer tok-new") << r["path"];
        }
    }
    ASSERT_EQ(requests_to(server_, "/api/me").size(),
              2u);  // the pairing's own, then the shared client
    for (const auto& r : old_server.requests())
        EXPECT_EQ(header_of(r, "Authorization"), "Bearer tok-old");
    EXPECT_EQ(requests_to(old_server, "/api/me").size(), 1u);

    EXPECT_FALSE(mark_unpaired_if_current(*t_->state, old_generation));
    EXPECT_TRUE(t_->state->paired.load());
    EXPECT_EQ(setting("device_token"), "tok-new");
}

TEST_F(app_pairing, StoreFailureReportsAndChangesNothing) {
    // The second of the two settings fails: the first must not stay behind.
    kelvarin::testing::SqlPeer peer(t_->state->db.path());
    ASSERT_EQ(
        peer.exec("CREATE TRIGGER full_disk BEFORE INSERT ON settings WHEN NEW.key='server_url' "
                  "BEGIN SELECT RAISE(ABORT, 'disk je plný'); END"),
        "");
    const std::uint64_t generation = t_->state->api.generation();
    auto ticket = start(server_.url());
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
    approve(ticket->code, "tok-new");
    ASSERT_TRUE(wait([&] { return ended_.load() == 1; }));
    const auto events = pairing_events();
    ASSERT_EQ(events.size(), 1u);
    const json e = json::parse(events[0]);
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["account"], nullptr);
    EXPECT_TRUE(e["detail"].get<std::string>().starts_with("token se nepodařilo uložit: "))
        << e["detail"];
    EXPECT_NE(e["detail"].get<std::string>().find("disk je plný"), std::string::npos);
    EXPECT_EQ(setting("device_token"), "tok-old");
    EXPECT_EQ(setting("server_url"), std::nullopt);
    EXPECT_EQ(t_->state->api.base_url(), kNoServer);
    EXPECT_EQ(t_->state->api.generation(), generation);
    EXPECT_EQ(t_->state->account.get(), std::nullopt);
}

}  // namespace
}  // namespace kelvarin::app
