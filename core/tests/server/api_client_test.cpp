/*
 * Runs the API client against a fake HTTP server on the local machine and checks both sides of
 * each exchange. A test scripts the server's replies by path, calls the client, then compares the
 * typed result or error and, where it matters, the requests the server recorded. The cases cover
 * the token and address shared by copies, strict decoding of replies, the multipart upload,
 * redirects, and the separate time limits for plain requests and uploads. Several limits are cut
 * to fractions of a second, so the delays in the scripts are chosen in relation to them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelvarin/core/api.hpp"
#include "kelvarin/core/private_files.hpp"
#include "kelvarin/testing/support.hpp"

namespace kelvarin {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::header_of;
using json = nlohmann::json;

// Gives a header list with one entry, [["Retry-After","120"]] for example. The explicit
// json::array calls are needed: from plain nested braces the JSON library would take a pair
// starting with a string as an object member and build an object.
json one_header(const std::string& name, const std::string& value) {
    return json::array({json::array({name, value})});
}

class ApiClientServer : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so a proxy set in the environment does not
    // come between the client and the local server.
    static void SetUpTestSuite() { testing::clear_proxy_env(); }

    // Every client starts with the token "tok-1", and with a trailing slash on the address that
    // must not end up doubled in request paths. The check is an EXPECT because an ASSERT returns
    // without a value and would not compile in a function that returns one.
    ApiClient client(ApiClientOptions options = {}) {
        auto c = ApiClient::create(server_.url() + "/", options);
        EXPECT_TRUE(c.has_value());
        c->set_token("tok-1");
        return *c;
    }

    std::string write_file(const std::string& name, const std::string& bytes) {
        auto path = dir_ / name;
        // Binary mode keeps the bytes as given, which the comparisons with the received audio rely
        // on. The temporary stream closes at the end of the statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // The file as the upload worker hands it over: opened, and named by its file name.
    static UploadFile file_of(const std::string& path) {
        // A file that cannot be opened becomes an empty descriptor, and the failure then shows up
        // in the upload. The descriptor has one owner and is moved into the result, so each upload
        // calls this again, even for the same path.
        auto fd = open_own_file(path);
        return UploadFile{fd ? std::move(*fd) : UniqueFd(),
                          std::filesystem::path(path).filename().string()};
    }

    // The values are fixed, so a second call gives an equal object and the meta part received by
    // the server can be compared byte for byte with upload_meta_json(meta()).
    static UploadMeta meta() {
        return UploadMeta{"6f1c2d3e-4b5a-4c6d-8e7f-901234567890",
                          1700000000123,
                          4200,
                          "Porada",
                          "linux",
                          "0.1.2"};
    }

    FakeServer server_;
    testing::TempDir tmp_{"kelvarin-api"};
    std::filesystem::path dir_ = tmp_.path();
};

using core_api_client = ApiClientServer;

TEST_F(core_api_client, MeSendsBearerAndNothingElseOfOurs) {
    auto api = client();
    auto me = api.me();
    ASSERT_TRUE(me.has_value()) << me.error().debug();
    EXPECT_EQ(*me, (Me{"tester@example.cz", std::nullopt, "test"}));

    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["path"], "/api/me");
    EXPECT_EQ(header_of(reqs[0], "Authorization"), "Bearer tok-1");
    // header_of gives an empty result for a header that was not sent, so these two checks demand
    // that the header is absent, not merely blank.
    EXPECT_FALSE(header_of(reqs[0], "User-Agent"));
    EXPECT_FALSE(header_of(reqs[0], "Expect"));
}

TEST_F(core_api_client, NoTokenOrUnusableTokenSendsNothing) {
    auto api = client();
    auto other_copy = api;
    other_copy.set_token(std::nullopt);  // seen by every copy
    EXPECT_TRUE(api.me().error().is<ApiError::Unauthorized>());

    // A line break in the token would start a new header line, so such values are refused before
    // sending. The explicit length 3 keeps the zero byte inside the string; without it the value
    // would be just "a". The result is a Network error, while a missing token gives Unauthorized.
    for (const std::string& bad : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                                   std::string("a\0b", 3), std::string("a\x7f")}) {
        api.set_token(bad);
        auto r = api.me();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is<ApiError::Network>()) << r.error().debug();
    }
    EXPECT_TRUE(server_.requests().empty());

    // The token is set through one copy and used through the other. The server has to be given the
    // same value, or it would go on expecting the earlier one.
    other_copy.set_token("tok-2");
    server_.set_token("tok-2");
    EXPECT_TRUE(api.me().has_value());
}

TEST_F(core_api_client, EveryTokenChangeRaisesTheSharedGeneration) {
    auto c = ApiClient::create(server_.url());
    ASSERT_TRUE(c.has_value());
    // The copy is const and can still set a token, because the token and its generation belong to
    // state shared by the copies and not to the single object.
    const ApiClient copy = *c;
    EXPECT_EQ(c->generation(), 0u);
    EXPECT_EQ(c->set_token("a"), 1u);
    EXPECT_EQ(copy.set_token("a"), 2u);  // even the same value: it was set anew
    EXPECT_EQ(c->generation(), 2u);
    EXPECT_EQ(copy.set_token(std::nullopt), 3u);
    // After three changes generation 3 is current and 2 is stale. Work started under an older
    // token can be told apart this way, even if the token's text is the same again.
    EXPECT_TRUE(c->is_current(3));
    EXPECT_FALSE(c->is_current(2));
    c->set_base_url("http://127.0.0.1:1");  // the address alone is no new credential
    EXPECT_EQ(copy.generation(), 3u);

    // Address and token change in one step that counts once, from 3 to 4. The spaces and the final
    // slash are trimmed, and the new address is visible through the other copy as well.
    EXPECT_EQ(copy.set_credentials(" " + server_.url() + "/ ", "tok-9"), 4u);
    EXPECT_EQ(c->base_url(), server_.url());
    server_.set_token("tok-9");
    EXPECT_TRUE(c->me().has_value());
}

// Creating a client succeeds even with an address that cannot work. The fault is reported by the
// first request, as the same kind of error as a server that cannot be reached.
TEST_F(core_api_client, UnusableAddressIsANetworkError) {
    for (std::string base : {"", "   ", "ftp://127.0.0.1", "127.0.0.1:1", "http://"}) {
        auto api = ApiClient::create(base);
        ASSERT_TRUE(api.has_value());
        api->set_token("t");
        auto r = api->me();
        ASSERT_FALSE(r.has_value()) << base;
        EXPECT_TRUE(r.error().is<ApiError::Network>()) << base << " " << r.error().debug();
    }
    // Nothing listens here any more once the server is gone.
    std::string url = server_.url();
    // The address has to be read before the stop. The port was in use a moment ago, so the
    // connection is now refused, and the error text carries the full request address.
    server_.stop();
    auto api = ApiClient::create(url);
    api->set_token("t");
    auto r = api->me();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              (ApiError{ApiError::Network{"error sending request for url (" + url + "/api/me)"}}));
}

TEST_F(core_api_client, MeRepliesDecodeByTheStrictRule) {
    struct Case {
        int status;
        std::string body;
        std::optional<Me> me;  // none: the error below
        std::string error_debug;
    };
    // A missing name and a null name both decode to none, unknown members are ignored and blanks
    // around the object are allowed. A missing or mistyped required member, a repeated key, text
    // after the object and an empty body all fail with the same Decode error. For status 500 with
    // no body, the standard reason phrase serves as the code.
    const Case cases[] = {
        {200, R"({"email":"a@b.cz","device_name":"pc"})", Me{"a@b.cz", std::nullopt, "pc"}, ""},
        {200, R"({"email":"a@b.cz","name":null,"device_name":"pc","extra":[1,{}]})",
         Me{"a@b.cz", std::nullopt, "pc"}, ""},
        {200, R"( {"email":"a@b.cz","name":"Jana","device_name":"pc"} )",
         Me{"a@b.cz", "Jana", "pc"}, ""},
        {200, R"({"email":"a@b.cz"})", std::nullopt, R"(Decode("error decoding response body"))"},
        {200, R"({"device_name":"pc"})", std::nullopt, R"(Decode("error decoding response body"))"},
        {200, R"({"email":"a","email":"b","device_name":"pc"})", std::nullopt,
         R"(Decode("error decoding response body"))"},
        {200, R"({"email":"a","device_name":"pc"}x)", std::nullopt,
         R"(Decode("error decoding response body"))"},
        {200, R"({"email":1,"device_name":"pc"})", std::nullopt,
         R"(Decode("error decoding response body"))"},
        {200, "", std::nullopt, R"(Decode("error decoding response body"))"},
        {401, R"({"error":"x"})", std::nullopt, "Unauthorized"},
        {500, "", std::nullopt,
         R"(Server { status: 500, code: "Internal Server Error", permanent: false, retry_after_s: None })"},
    };
    auto api = client();
    for (const auto& c : cases) {
        // The reply is scripted right before the request that takes it, so each row meets its own
        // answer while one client serves the whole table.
        server_.script({{"path", "/api/me"}, {"status", c.status}, {"body", c.body}});
        auto r = api.me();
        if (c.me) {
            ASSERT_TRUE(r.has_value()) << c.body << " " << r.error().debug();
            EXPECT_EQ(*r, *c.me);
        } else {
            ASSERT_FALSE(r.has_value()) << c.body;
            EXPECT_EQ(r.error().debug(), c.error_debug) << c.body;
        }
    }
}

TEST_F(core_api_client, UploadSendsTheFormAsTheServerExpects) {
    std::string audio;
    // Since 7 and 256 share no factor, the bytes run through all 256 values before they repeat.
    // The audio thus holds zero bytes and line breaks, and any text handling on the way would
    // change it.
    for (int i = 0; i < 300000; ++i)
        audio += static_cast<char>(i * 7 % 256);
    // The extension is in capitals on purpose: the type must still come out as audio/ogg, while
    // the file name is sent with its spelling unchanged.
    const std::string path = write_file("6f1c2d3e.OGG", audio);
    auto api = client();
    auto r = api.upload(meta(), file_of(path));
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, (UploadBody{"srv-1", "processing"}));

    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = reqs[0];
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/api/recordings");
    EXPECT_EQ(header_of(req, "Authorization"), "Bearer tok-1");
    EXPECT_TRUE(header_of(req, "Content-Type")->starts_with("multipart/form-data; boundary="));
    // The length is known before sending, so the body goes out with Content-Length and not in
    // chunks. The header must equal the size of the whole multipart body as received, boundaries
    // included, not just the size of the audio.
    EXPECT_TRUE(header_of(req, "Content-Length"));
    EXPECT_FALSE(header_of(req, "Transfer-Encoding"));
    EXPECT_FALSE(header_of(req, "Expect"));
    EXPECT_EQ(std::stoul(*header_of(req, "Content-Length")),
              testing::base64_decode(req["body_b64"].get<std::string>()).size());

    const auto& parts = req["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["name"], "meta");
    // The meta part is a plain form field. A filename on it would make it look like a second file.
    EXPECT_FALSE(parts[0].contains("filename"));
    EXPECT_FALSE(parts[0].contains("content_type"));
    EXPECT_EQ(testing::base64_decode(parts[0]["data_b64"].get<std::string>()),
              upload_meta_json(meta()));
    EXPECT_EQ(parts[1]["name"], "audio");
    EXPECT_EQ(parts[1]["filename"], "6f1c2d3e.OGG");
    EXPECT_EQ(parts[1]["content_type"], "audio/ogg");
    EXPECT_EQ(testing::base64_decode(parts[1]["data_b64"].get<std::string>()), audio);
}

TEST_F(core_api_client, UploadChecksTheFileBeforeTheTokenAndSendsNothingWithoutEither) {
    auto api = client();
    api.set_token(std::nullopt);
    // File and token are both missing here, so the Io error shows which one is checked first.
    // EBADF is the system's code for a descriptor that is not open.
    auto unopened = api.upload(meta(), UploadFile{UniqueFd(), "missing.ogg"});
    ASSERT_FALSE(unopened.has_value());
    ASSERT_TRUE(unopened.error().is<ApiError::Io>()) << unopened.error().debug();
    EXPECT_EQ(unopened.error().get<ApiError::Io>()->error.raw_os_error(), EBADF);

    // With a file that opens, the missing token is what remains to report. The recorded requests
    // stay empty for both calls.
    auto no_token = api.upload(meta(), file_of(write_file("a.wav", "RIFF")));
    ASSERT_FALSE(no_token.has_value());
    EXPECT_TRUE(no_token.error().is<ApiError::Unauthorized>());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(core_api_client, UploadReplies) {
    struct Case {
        int status;
        std::string body;
        json headers;
        std::string result_debug;  // "ok:<id>" for success
    };
    // The members of a success reply may come in any order, and extra ones are ignored. In an
    // error, the body's "error" text becomes the code, or the reason phrase if the body is empty.
    // 409 and 410 count as permanent, 503 does not, and its Retry-After of 120 comes through as
    // seconds.
    const Case cases[] = {
        {201, R"({"id":"s1","status":"processing"})", json::array(), "ok:s1"},
        {200, R"({"status":"queued","id":"s2","more":true})", json::array(), "ok:s2"},
        {201, R"({"id":"s3"})", json::array(), R"(Decode("error decoding response body"))"},
        {201, R"({"id":3,"status":"x"})", json::array(),
         R"(Decode("error decoding response body"))"},
        {409, R"({"error":"client_id_conflict"})", json::array(),
         R"(Server { status: 409, code: "client_id_conflict", permanent: true, retry_after_s: None })"},
        {410, "", json::array(),
         R"(Server { status: 410, code: "Gone", permanent: true, retry_after_s: None })"},
        {503, "", one_header("Retry-After", "120"),
         R"(Server { status: 503, code: "Service Unavailable", permanent: false, retry_after_s: Some(120) })"},
        {401, "", json::array(), "Unauthorized"},
    };
    auto api = client();
    const std::string path = write_file("x.ogg", "OggS");
    for (const auto& c : cases) {
        server_.script({{"path", "/api/recordings"},
                        {"status", c.status},
                        {"body", c.body},
                        {"headers", c.headers}});
        auto r = api.upload(meta(), file_of(path));
        // Success and failure are folded into one string, so a row expecting "ok:s1" also fails
        // with a readable text when an error comes instead.
        EXPECT_EQ(r ? "ok:" + r->id : r.error().debug(), c.result_debug) << c.status << c.body;
    }
}

TEST_F(core_api_client, BrokenRepliesAndConnections) {
    auto api = client();
    // The head arrived and the body broke off, so this is a Decode error. Its text differs from
    // the one for a body that is complete but not valid, which keeps the two cases apart.
    server_.script({{"path", "/api/me"}, {"truncate", true}, {"body", R"({"email":"a")"}});
    EXPECT_EQ(api.me().error(), (ApiError{ApiError::Decode{"request or response body error"}}));

    // The connection closes without a reply, so there is no status to report and the result is a
    // Network error.
    server_.script({{"path", "/api/me"}, {"close", true}});
    auto closed = api.me();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().is<ApiError::Network>()) << closed.error().debug();

    // An error body that breaks off only loses the server's code.
    server_.script({{"path", "/api/me"},
                    {"status", 503},
                    {"truncate", true},
                    {"body", R"({"error":"busy"})"}});
    EXPECT_EQ(api.me().error().get<ApiError::Server>()->code, "Service Unavailable");

    // The trailer of a chunked body is no header of the reply.
    server_.script({{"path", "/api/me"},
                    {"status", 503},
                    {"body", R"({"error":"busy"})"},
                    {"trailers", one_header("Retry-After", "120")}});
    EXPECT_EQ(api.me().error(), (ApiError{ApiError::Server{503, "busy", false, std::nullopt}}));
    // With 7 in the head and 120 in the trailer, 7 must win. The case before had the trailer
    // alone, and there the value stayed empty.
    server_.script({{"path", "/api/me"},
                    {"status", 503},
                    {"headers", one_header("Retry-After", "7")},
                    {"body", R"({"error":"busy"})"},
                    {"trailers", one_header("Retry-After", "120")}});
    EXPECT_EQ(api.me().error().get<ApiError::Server>()->retry_after_s, 7u);
}

TEST_F(core_api_client, OversizedBodiesAreNotRead) {
    auto api = client();
    // The padding is blanks, which are allowed after a JSON object. The reply would decode if it
    // were read whole, so the size is the one reason left for the error.
    const std::string huge(kMaxReplyBody + 1, ' ');
    server_.script({{"path", "/api/me"}, {"body", R"({"email":"a","device_name":"b"})" + huge}});
    auto ok_status = api.me();
    ASSERT_FALSE(ok_status.has_value());
    EXPECT_TRUE(ok_status.error().is<ApiError::Decode>());

    // The status is known from the head and survives. Only the code from the oversized body is
    // lost, and the reason phrase takes its place.
    server_.script({{"path", "/api/me"}, {"status", 500}, {"body", R"({"error":"x"})" + huge}});
    EXPECT_EQ(api.me().error().get<ApiError::Server>()->code, "Internal Server Error");
}

TEST_F(core_api_client, HeadAndBodyHaveASeparateLimitEach) {
    ApiClientOptions options;
    options.request_timeout = 300ms;
    auto api = client(options);

    // A head that never comes.
    server_.script({{"path", "/api/me"}, {"hang", true}});
    auto start = std::chrono::steady_clock::now();
    auto hung = api.me();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(hung.has_value());
    EXPECT_TRUE(hung.error().is<ApiError::Network>()) << hung.error().debug();
    // Only the lower bound is checked, so a slow machine cannot fail the test. An error before 300
    // ms would mean that something other than the limit ended the request.
    EXPECT_GE(took, 300ms);

    // A body that trickles for longer than the limit.
    std::string body = R"({"email":"a@b.cz","device_name":"pc"})";
    // The body has 37 bytes, and one byte every 0.05 s makes about 1.85 s. Each pause is far below
    // 300 ms, so the cut shows that the limit covers the body as a whole and not the gap between
    // two reads.
    server_.script({{"path", "/api/me"}, {"body", body}, {"trickle", {1, 0.05}}});
    auto slow = api.me();
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), (ApiError{ApiError::Decode{"request or response body error"}}));

    // Each phase within its limit, both together beyond it.
    server_.script({{"path", "/api/me"}, {"body", body}, {"delay", 0.17}, {"body_delay", 0.17}});
    // The two delays add up to 0.34 s, which a single limit of 0.3 s for the whole exchange would
    // not allow.
    auto both = api.me();
    EXPECT_TRUE(both.has_value()) << both.error().debug();

    // Redirect hops share the one limit for the head: each hop alone is within it.
    server_.script({{"path", "/api/me"},
                    {"status", 307},
                    {"delay", 0.2},
                    {"headers", one_header("Location", "/api/me2")}});
    server_.script({{"path", "/api/me2"}, {"body", body}, {"delay", 0.2}});
    // Two hops of 0.2 s make 0.4 s, beyond the 0.3 s for the head. The error names the address
    // first asked for, not the one the redirect led to.
    auto hops = api.me();
    ASSERT_FALSE(hops.has_value());
    EXPECT_EQ(hops.error(), (ApiError{ApiError::Network{"error sending request for url (" +
                                                        server_.url() + "/api/me)"}}));
}

TEST_F(core_api_client, UploadUsesItsOwnWholeExchangeLimit) {
    ApiClientOptions options;
    // Both shorter limits lie below the 0.6 s the server waits before its first reply. That upload
    // can succeed only if neither of them applies while the client waits for the answer.
    options.request_timeout = 300ms;
    options.upload_timeout = 1200ms;
    // Waiting for the reply to a body that is all handed over is no stall.
    options.upload_stall_timeout = 300ms;
    auto api = client(options);
    const std::string path = write_file("x.ogg", "OggS");

    server_.script({{"path", "/api/recordings"},
                    {"delay", 0.6},
                    {"status", 201},
                    {"body", R"({"id":"s","status":"ok"})"}});
    auto slow_head = api.upload(meta(), file_of(path));
    EXPECT_TRUE(slow_head.has_value()) << slow_head.error().debug();

    server_.script({{"path", "/api/recordings"}, {"hang", true}});
    auto start = std::chrono::steady_clock::now();
    auto hung = api.upload(meta(), file_of(path));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(hung.has_value());
    EXPECT_TRUE(hung.error().is<ApiError::Network>()) << hung.error().debug();
    EXPECT_GE(took, 1200ms);

    // The head comes after 0.6 s, within the limit. The 24 bytes of the body at 0.1 s each need
    // another 2.4 s, so the 1.2 s run out in the middle of it. Unlike a plain request, the body
    // gets no fresh limit, and because the head was already there the error is Decode.
    server_.script({{"path", "/api/recordings"},
                    {"status", 201},
                    {"body", R"({"id":"s","status":"ok"})"},
                    {"delay", 0.6},
                    {"trickle", {1, 0.1}}});
    auto slow_body = api.upload(meta(), file_of(path));
    ASSERT_FALSE(slow_body.has_value());
    EXPECT_TRUE(slow_body.error().is<ApiError::Decode>()) << slow_body.error().debug();
}

TEST_F(core_api_client, RedirectsKeepTheTokenOnItsHost) {
    auto api = client();
    // This reaches the same server on the same port under another host name. The name alone
    // decides here whether the token goes along.
    const std::string other_host = "http://localhost:" + std::to_string(server_.port());
    server_.script(
        {{"path", "/api/me"}, {"status", 307}, {"headers", one_header("Location", "/api/me2")}});
    server_.script({{"path", "/api/me2"},
                    {"status", 307},
                    {"headers", one_header("Location", other_host + "/api/me3")}});
    server_.script({{"path", "/api/me3"}, {"body", R"({"email":"a@b.cz","device_name":"pc"})"}});
    auto r = api.me();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(header_of(reqs[1], "Authorization"), "Bearer tok-1");  // same host
    EXPECT_FALSE(header_of(reqs[2], "Authorization"));               // another host

    // Only 301, 302, 303, 307 and 308 are followed; any other 3xx is the reply.
    for (int status : {300, 304, 305, 306}) {
        // The reset empties the list of requests, so the count of one below belongs to this status
        // alone. It also clears the reply scripted for /api/me3, which nobody fetched in the round
        // before.
        server_.control("/_test/reset");
        server_.script({{"path", "/api/me"},
                        {"status", status},
                        {"headers", one_header("Location", "/api/me3")}});
        server_.script(
            {{"path", "/api/me3"}, {"body", R"({"email":"a@b.cz","device_name":"pc"})"}});
        auto other = api.me();
        ASSERT_FALSE(other.has_value()) << status;
        const auto* s = other.error().get<ApiError::Server>();
        ASSERT_NE(s, nullptr) << status << " " << other.error().debug();
        EXPECT_EQ(s->status, status);
        EXPECT_FALSE(s->permanent);
        EXPECT_EQ(server_.requests().size(), 1u) << status;
    }

    // The reply points back at its own path. The client has to give up while redirects are still
    // coming, and it reports that with a text of its own, different from a failed connection.
    server_.script({{"path", "/api/me"},
                    {"status", 302},
                    {"headers", one_header("Location", "/api/me")},
                    {"repeat", 20}});
    auto loop = api.me();
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error(), (ApiError{ApiError::Network{"error following redirect for url (" +
                                                        server_.url() + "/api/me)"}}));
}

// A redirect of the upload sends the same form to the new address, or fails; it never turns
// into a request without the file whose 2xx would count as uploaded.
TEST_F(core_api_client, UploadRedirectsResendTheFormOrFail) {
    auto api = client();
    const std::string audio = "OggS-redirected-audio";
    const std::string path = write_file("r.ogg", audio);
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server_.control("/_test/reset");
        server_.script({{"method", "POST"},
                        {"path", "/api/recordings"},
                        {"status", status},
                        {"headers", one_header("Location", "/moved/recordings")}});
        // Both methods get the same successful reply at the new address. A client that switched to
        // GET after a redirect would thus look successful, and the method check below is what
        // would catch it.
        for (const char* method : {"POST", "GET"}) {
            server_.script({{"method", method},
                            {"path", "/moved/recordings"},
                            {"status", 201},
                            {"body", R"({"id":"srv-moved","status":"processing"})"}});
        }
        auto r = api.upload(meta(), file_of(path));
        auto reqs = server_.requests();
        // By the HTTP standard a 303 asks for a GET at the new address, which would drop the file.
        // It is therefore not followed, and the 303 itself becomes the error.
        if (status == 303) {
            ASSERT_FALSE(r.has_value());
            const auto* s = r.error().get<ApiError::Server>();
            ASSERT_NE(s, nullptr) << r.error().debug();
            EXPECT_EQ(s->status, 303);
            EXPECT_FALSE(s->permanent);  // retried
            EXPECT_EQ(reqs.size(), 1u);  // nothing reached the new address
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(r->id, "srv-moved");
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1]["method"], "POST");
        EXPECT_EQ(reqs[1]["path"], "/moved/recordings");
        EXPECT_EQ(header_of(reqs[1], "Authorization"), "Bearer tok-1");
        ASSERT_EQ(reqs[1]["parts"].size(), 2u);
        EXPECT_EQ(reqs[1]["parts"][0]["name"], "meta");
        // The same descriptor serves both sends. The full audio in the second request shows that
        // the file is sent from its beginning again and not from where the first send ended.
        EXPECT_EQ(testing::base64_decode(reqs[1]["parts"][1]["data_b64"].get<std::string>()),
                  audio);
    }
}

TEST_F(core_api_client, UploadLimitGrowsWithTheFile) {
    ApiClientOptions options;
    options.upload_timeout = 300ms;
    options.upload_min_rate = 64 * 1024;  // 256 KiB may take 4 s
    auto api = client(options);
    const std::string path = write_file("big.ogg", std::string(256 * 1024, 'a'));
    // The server takes in 16 KiB every 0.1 s: about 1.6 s, beyond the 300 ms floor.
    server_.control("/_test/config", {{"read_trickle", {16 * 1024, 0.1}}});
    auto start = std::chrono::steady_clock::now();
    auto slow = api.upload(meta(), file_of(path));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(slow.has_value()) << slow.error().debug();
    // This confirms that the server was slow enough to matter. Had the upload finished within 300
    // ms, its success would say nothing about the longer limit.
    EXPECT_GE(took, 300ms);
}

// The stall limit watches bytes where they can be seen: handed to a send buffer small enough
// to follow the server's reading, and coming back. A slow server that goes on reading, and
// then takes its time over the reply, is no stall.
TEST_F(core_api_client, SlowUploadIsNotAStall) {
    ApiClientOptions options;
    // The whole-upload limit is set far above the expected time, so that the stall limit is the
    // one under test.
    options.upload_timeout = 120s;
    options.upload_stall_timeout = 2s;
    // Scaled down with the limit: the kernel hands over space about every 0.4 s at this rate.
    options.upload_send_buffer = 8 * 1024;
    auto api = client(options);
    server_.control("/_test/config", {{"rcvbuf", 8 * 1024}});

    // 20 KiB/s. Once all is handed over, the server's receive buffer alone takes several
    // times the stall limit to drain.
    const std::string audio(192 * 1024, 'k');
    const std::string path = write_file("slow.ogg", audio);
    // 2048 bytes every 0.1 s is 20 KiB/s, so 192 KiB take about 9.6 s, several times the stall
    // limit of 2 s. A limit that measured total time and not a lack of movement would cut this
    // upload.
    server_.control("/_test/config", {{"read_trickle", {2048, 0.1}}});
    auto start = std::chrono::steady_clock::now();
    auto slow = api.upload(meta(), file_of(path));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(slow.has_value()) << slow.error().debug();
    // The measured time only goes into the test report; no check depends on it.
    RecordProperty("upload_192KiB_at_20KiBps_s", std::to_string(took.count()));
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0]["parts"].size(), 2u);
    EXPECT_EQ(testing::base64_decode(reqs[0]["parts"][1]["data_b64"].get<std::string>()), audio);
    server_.control("/_test/config", {{"read_trickle", nullptr}});

    // A reply that comes late and then trickles with pauses longer than the stall limit.
    options.upload_stall_timeout = 200ms;
    // A client gets its options when it is created, so the shorter stall limit needs a new one.
    auto quick_stall = client(options);
    // The 24 bytes come three at a time with 0.3 s between, after a first wait of 0.6 s. Both
    // pauses exceed the 200 ms stall limit, yet the upload must succeed, because the small file
    // has long been handed over.
    server_.script({{"path", "/api/recordings"},
                    {"delay", 0.6},
                    {"status", 201},
                    {"body", R"({"id":"s","status":"ok"})"},
                    {"trickle", {3, 0.3}}});
    auto trickled = quick_stall.upload(meta(), file_of(write_file("small.ogg", "OggS")));
    ASSERT_TRUE(trickled.has_value()) << trickled.error().debug();
    EXPECT_EQ(trickled->id, "s");
}

TEST_F(core_api_client, UploadToAServerThatStopsReadingIsCutByTheStallLimit) {
    ApiClientOptions options;
    options.upload_timeout = 60s;
    options.upload_stall_timeout = 300ms;
    auto api = client(options);
    // Far more than the send buffer and the server's receive buffer hold together; the server
    // reads slowly from the start, so that its receive buffer does not grow.
    const std::string path = write_file("stuck.ogg", std::string(4 * 1024 * 1024, 's'));
    server_.control("/_test/config",
                    {{"read_trickle", {16 * 1024, 0.05}}, {"read_stop_after", 64 * 1024}});
    auto r = api.upload(meta(), file_of(path));
    // The time is taken right after the upload returns, before any check or request to the server
    // can add to it. It is turned into seconds so that it can be subtracted from the server's own
    // time stamp.
    const double cut_at =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{ApiError::Network{"error sending request for url (" +
                                                     server_.url() + "/api/recordings)"}}));
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // This is a count of bytes: the server stopped after four reads of 16 KiB, so most of the 4
    // MiB was still unread when the client gave up.
    EXPECT_EQ(reqs[0]["stopped_reading_at"], 64 * 1024);
    // Both clocks are the monotonic clock. The cut comes once nothing has moved for the stall
    // limit after the buffers filled: never sooner, and long before the whole-upload limit.
    const double after_stop = cut_at - reqs[0]["t"].get<double>();
    RecordProperty("cut_after_server_stopped_s", std::to_string(after_stop));
    EXPECT_GE(after_stop, 0.3);
    // The bound is half the 60 s allowed for the upload, which leaves room for a slow machine and
    // still fails if the whole-upload limit made the cut.
    EXPECT_LT(after_stop, 30.0);
}

TEST_F(core_api_client, CopiesServeConcurrentRequests) {
    auto api = client();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own copy of the client, and the copies share the token. The
        // counter is captured by reference, so the threads must be joined before it is read or
        // goes out of scope. Four threads with five requests each give the 20 expected on both
        // sides.
        threads.emplace_back([copy = api, &ok] {
            for (int i = 0; i < 5; ++i) {
                if (copy.me().has_value()) ok.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 20);
    EXPECT_EQ(server_.requests().size(), 20u);
}

TEST_F(core_api_client, StatusRequestEncodesTheServerIdAsOneSegment) {
    auto api = client();
    server_.set_status({{"id", "srv-7"}, {"status", "done"}, {"title", "T"}, {"web_url", "u"}});
    auto r = api.recording_status("srv-7");
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(*r, (StatusResponse{"srv-7", "done", "T", "u", std::nullopt}));

    // The call fails, but the path it asked for is what counts. Left as they are, the slash would
    // add a segment, "?" would start a query and "#" a fragment. The percent sign is encoded too,
    // so it cannot be read as the start of an escape.
    EXPECT_FALSE(api.recording_status("a/b?c#d e%").has_value());
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["path"], "/api/recordings/a%2Fb%3Fc%23d%20e%25");

    // A segment of dots only would leave the path; other dots stay as they are.
    server_.control("/_test/reset");
    // URL rules resolve "." and ".." as steps in the path, so a plain ".." would remove
    // "recordings" from it. The last two ids contain other characters besides dots and must go out
    // unchanged.
    for (std::string id : {".", "..", "...", "a.b", ".a"}) {
        EXPECT_FALSE(api.recording_status(id).has_value());
    }
    reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0]["path"], "/api/recordings/%2E");
    EXPECT_EQ(reqs[1]["path"], "/api/recordings/%2E%2E");
    EXPECT_EQ(reqs[2]["path"], "/api/recordings/%2E%2E%2E");
    EXPECT_EQ(reqs[3]["path"], "/api/recordings/a.b");
    EXPECT_EQ(reqs[4]["path"], "/api/recordings/.a");

    // Compared with the full status reply above, title and web_url are missing here. The fifth
    // member was missing there too and was accepted as none, so not every member is optional.
    server_.script({{"path", "/api/recordings/x"}, {"body", R"({"id":"x","status":"done"})"}});
    EXPECT_EQ(api.recording_status("x").error(),
              (ApiError{ApiError::Decode{"error decoding response body"}}));
}

}  // namespace
}  // namespace kelvarin
