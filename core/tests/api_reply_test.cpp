/*
 * Covers the path from an HTTP reply to what the user reads, and the small helpers that prepare a
 * request. Replies go through api_error_from_response, which sorts them into variants and fills in
 * the code, permanence and retry delay. The error text tests then build the variants by hand and
 * compare whole sentences. The remaining tests fix the base URL, the upload metadata and the
 * content type, where exact bytes matter.
 */
#include <gtest/gtest.h>

#include "kelvarin/core/api.hpp"
#include "kelvarin/core/user_text.hpp"

namespace kelvarin {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a reply and expects the Server variant, so the tests below can look at its fields
// directly.
ApiError::Server server_error(std::uint16_t status, Headers headers,
                              std::optional<std::string> body) {
    ApiError e = api_error_from_response(HttpReply{status, std::move(headers), std::move(body)});
    const auto* s = e.get<ApiError::Server>();
    EXPECT_NE(s, nullptr) << e.debug();
    // EXPECT_NE records a failure but lets the test run on, so a default Server is returned
    // instead of dereferencing null.
    return s ? *s : ApiError::Server{};
}

TEST(core_api_error_from_response, UnauthorizedIgnoresBodyAndHeaders) {
    // The body carries a usable code and the headers a delay, yet a 401 gives the plain
    // Unauthorized variant with neither.
    ApiError e = api_error_from_response(
        HttpReply{401, {{"Retry-After", "5"}}, std::string(R"({"error":"token_revoked"})")});
    EXPECT_TRUE(e.is<ApiError::Unauthorized>());
    EXPECT_EQ(e.display(), "unauthorized: device token rejected");
}

TEST(core_api_error_from_response, RetryAfterValues) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> expected;
    };
    // The value is trimmed and read as a whole signed number, then capped at 21600 seconds. The
    // largest int64 still parses and is capped, while 12345678901234567890 doesn't fit and gives
    // no delay. "-0" counts as zero, but any other negative number, an HTTP date or trailing text
    // gives none.
    const Case cases[] = {
        {"120", 120},
        {"  +30  ", 30},
        {"-5", std::nullopt},
        {"-0", 0},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"9223372036854775807", 21600},
        {"99999", 21600},
        {"21600", 21600},
        {"21599", 21599},
        {"1\x01", std::nullopt},
        {"\t7\t", 7},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = server_error(503, {{"Retry-After", c.value}}, std::nullopt);
        EXPECT_EQ(s.retry_after_s, c.expected) << "value: " << c.value;
    }
}

TEST(core_api_error_from_response, FirstRetryAfterHeaderCountsNameIgnoringCase) {
    // Both names match regardless of case, so the result of 7 shows that order decides, not the
    // usual spelling.
    auto s = server_error(429, {{"retry-AFTER", "7"}, {"Retry-After", "9"}}, std::nullopt);
    EXPECT_EQ(s.retry_after_s, 7u);
    EXPECT_FALSE(s.permanent);
}

TEST(core_api_error_from_response, CodeFromBodyOrReasonPhrase) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> body;
        std::string code;
    };
    // The code is the body's "error" when the body is a valid JSON object and that field is a
    // string, even an empty one. Otherwise the status's standard phrase stands in, or "unknown"
    // for a status without one here. Invalid UTF-8 in another field doesn't spoil the code, but a
    // repeated key or trailing text does.
    const Case cases[] = {
        {503, std::string(R"({"error":"maintenance"})"), "maintenance"},
        {503, std::string(), "Service Unavailable"},
        {503, std::nullopt, "Service Unavailable"},  // body lost
        {404, std::string("<html><body>nope</body></html>"), "Not Found"},
        {500, std::string(R"({"error":null})"), "Internal Server Error"},
        {500, std::string(R"({"other":1})"), "Internal Server Error"},
        {500, std::string(R"({"error":42})"), "Internal Server Error"},
        {500, std::string(R"({"error":"a"} x)"), "Internal Server Error"},
        {500, std::string(R"({"error":"a","error":"b"})"), "Internal Server Error"},
        {500, std::string("[]"), "Internal Server Error"},
        {500, std::string(R"({"error":"a")"), "Internal Server Error"},  // broke off
        {500, std::string(R"({"error":""})"), ""},
        {409, std::string(R"({"error":"client_id_conflict","detail":{"x":[1]}})"),
         "client_id_conflict"},
        {502, std::string("{\"error\":\"bad\",\"note\":\"\xff\xfe\"}"), "bad"},
        {499, std::nullopt, "unknown"},
        {520, std::nullopt, "unknown"},
        {509, std::nullopt, "unknown"},
        {410, std::nullopt, "Gone"},
        {413, std::nullopt, "Payload Too Large"},
        {203, std::nullopt, "Non Authoritative Information"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_error(c.status, {}, c.body).code, c.code)
            << c.status << " " << c.body.value_or("<lost>");
    }
}

TEST(core_api_error_from_response, PermanentExactlyFor4xxButRetryable) {
    // Among the 4xx statuses tried, only 408, 425 and 429 are missing here; they appear in the
    // list below, as failures that may pass with time.
    for (std::uint16_t status : {400, 403, 404, 409, 410, 413, 422, 499}) {
        EXPECT_TRUE(server_error(status, {}, std::nullopt).permanent) << status;
    }
    for (std::uint16_t status : {300, 302, 308, 408, 425, 429, 500, 503, 509, 520, 599}) {
        EXPECT_FALSE(server_error(status, {}, std::nullopt).permanent) << status;
    }
}

TEST(core_api_error_from_response, GoneIsAPlainServerError) {
    ApiError e = api_error_from_response(HttpReply{410, {}, std::string()});
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(e, (ApiError{ApiError::Server{410, "Gone", true, std::nullopt}}));
    EXPECT_EQ((ApiError{ApiError::Server{500, "", false, std::nullopt}}.display()),
              "server error 500 ()");
}

TEST(core_api_error_text, OneSentencePerVariant) {
    // The system's wording for an errno differs between platforms, so the expected text is built
    // from display() instead of being written out.
    const IoError io = IoError::from_errno(ENOENT);
    struct Case {
        ApiError::Value error;
        std::string text;
    };
    // The 404 and 429 rows carry codes that must not show up in the text, while the 500 row must
    // show its code. The network detail, which contains a URL, is left out as well.
    const Case cases[] = {
        {ApiError::Unauthorized{}, "Zařízení není spárováno — spáruj ho znovu."},
        {ApiError::PairingGone{}, "Párovací kód vypršel nebo byl zamítnut."},
        {ApiError::Server{404, "whatever", true, std::nullopt},
         "Server na této adrese Kelvarin API nenabízí — zkontroluj adresu."},
        {ApiError::Server{429, "slow_down", false, 60},
         "Příliš mnoho pokusů o párování — zkus to znovu za minutu."},
        {ApiError::Server{500, "unknown", false, std::nullopt},
         "Server odpověděl chybou 500 (unknown)."},
        {ApiError::Network{"error sending request for url (http://x/api/me)"},
         "Server není dostupný — zkontroluj adresu a připojení."},
        {ApiError::Decode{"error decoding response body"},
         "Neočekávaná odpověď serveru: error decoding response body"},
        {ApiError::Io{io}, "Chyba práce se souborem: " + io.display()},
    };
    for (const auto& c : cases) {
        ApiError e{c.error};
        EXPECT_EQ(api_error_text(e), c.text) << e.debug();
    }
}

TEST(core_user_error_text, OneSentencePerVariant) {
    const IoError io = IoError::from_errno(EACCES);
    struct Case {
        CoreError error;
        std::string text;
    };
    // PlatformError appears twice, once around an I/O error and once around a state text. The
    // first must read like the bare I/O error above it, and state texts come through unchanged.
    const Case cases[] = {
        {DbError{5, 5, "database is locked"}, "Chyba lokální databáze: database is locked"},
        {io, "Chyba přístupu k souborům: " + io.display()},
        {PlatformError(io), "Chyba přístupu k souborům: " + io.display()},
        {AudioError{"bad header"}, "Chyba zvukového souboru: bad header"},
        {ApiError{ApiError::Unauthorized{}}, "Zařízení není spárováno — spáruj ho znovu."},
        {PlatformError::state("žádný otevřený segment"), "žádný otevřený segment"},
        {CoreError::state("nic se nenahrává"), "nic se nenahrává"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_error_text(c.error), c.text) << c.error.debug();
}

TEST(core_normalize_base_url, TrimsThenStripsSlashes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" https://k.example.cz// ", "https://k.example.cz"},
        {"https://k.example.cz/base/", "https://k.example.cz/base"},
        {"https://k.example.cz", "https://k.example.cz"},
        {" \t\n ", ""},
        {"///", ""},
        {"https://x/ /", "https://x/ "},
        {"\xC2\xA0https://x/\xE3\x80\x80", "https://x"},  // NBSP, ideographic space
        {"HTTPS://Upper.Case/", "HTTPS://Upper.Case"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_base_url(c.in), c.out) << c.in;
}

TEST(core_upload_meta_json, KeyOrderAndEscaping) {
    // An absent title hint leaves the key out altogether instead of writing null.
    UploadMeta meta{
        "0b7c3f8e-8d9e-4a57-9b6a-1f3e5d7c9a2b", 1700000000123, 0, std::nullopt, "linux", "0.1.2"};
    // Compared as text, so the order of the keys is part of what is checked.
    EXPECT_EQ(upload_meta_json(meta),
              R"({"client_id":"0b7c3f8e-8d9e-4a57-9b6a-1f3e5d7c9a2b","started_at":1700000000123,)"
              R"("duration_ms":0,"platform":"linux","app_version":"0.1.2"})");
    meta.duration_ms = -5;
    meta.title_hint = "Porada \"týmu\"\nčtvrtek\x01";
    EXPECT_EQ(
        upload_meta_json(meta),
        "{\"client_id\":\"0b7c3f8e-8d9e-4a57-9b6a-1f3e5d7c9a2b\",\"started_at\":1700000000123,"
        "\"duration_ms\":-5,\"title_hint\":\"Porada \\\"týmu\\\"\\nčtvrtek\\u0001\","
        "\"platform\":\"linux\",\"app_version\":\"0.1.2\"}");
    // An empty hint differs from an absent one: the key is written with an empty string.
    meta.title_hint = "";
    EXPECT_NE(upload_meta_json(meta).find(R"("title_hint":"")"), std::string::npos);
}

TEST(core_upload_content_type, ByExtensionIgnoringCase) {
    struct Case {
        std::string name;
        std::string type;
    };
    // Only the extension of the last path component counts. ".ogg" is a name without an extension,
    // and in "dir.ogg/file" the dot belongs to the directory, so both get the generic type. An
    // extension that isn't valid UTF-8 gets it too.
    const Case cases[] = {
        {"/d/rec.ogg", "audio/ogg"},
        {"rec.OGG", "audio/ogg"},
        {"a.opus", "audio/ogg"},
        {"a.oga", "audio/ogg"},
        {"a.spx", "audio/ogg"},
        {"/x/y.wav", "audio/wav"},
        {"noext", "application/octet-stream"},
        {".ogg", "application/octet-stream"},
        {"a.xyz", "application/octet-stream"},
        {"a.\xff", "application/octet-stream"},
        {"dir.ogg/file", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upload_content_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace kelvarin
