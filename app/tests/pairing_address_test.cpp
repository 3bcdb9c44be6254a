#include <gtest/gtest.h>

#include "kelvarin/app/pairing.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kEmpty = "Zadej adresu serveru.";
constexpr const char* kScheme = "Adresa serveru musí začínat http:// nebo https://.";
constexpr const char* kHost = "Adresa serveru není platná.";

TEST(app_pairing_address, TypedAddressBecomesTheBaseAddress) {
    struct Case {
        std::string typed;
        std::string base;  // empty: an error
        std::string error;
    };
    const Case cases[] = {
        {"  kelvarin.example.cz  ", "https://kelvarin.example.cz", ""},
        {"\u00a0\u3000kelvarin.cz\u2003", "https://kelvarin.cz", ""},  // Unicode white space
        {"http://kelvarin.cz/cesta?q=1", "http://kelvarin.cz", ""},
        {"https://kelvarin.cz:8443/", "https://kelvarin.cz:8443", ""},
        {"kelvarin.cz:8443/", "https://kelvarin.cz:8443", ""},
        // A query or a fragment would stay in the base, before every request's path.
        {"kelvarin.cz?q=1", "", kHost},
        {"kelvarin.cz#x/y", "", kHost},
        {"https://kelvarin.cz?", "", kHost},
        {"https://kelvarin.cz#", "", kHost},
        // User information would travel as credentials: refused, wherever the "@" sits in
        // the authority.
        {"https://user:pw@kelvarin.cz#x/y", "", kHost},
        {"http://u:SECRET@127.0.0.1:8080", "", kHost},
        {"token@kelvarin.cz", "", kHost},
        {"https://@kelvarin.cz", "", kHost},
        {"https://kelvarin.cz@", "", kHost},
        {"https://a@b@kelvarin.cz/x", "", kHost},
        {"kelvarin.cz?q=a@b", "", kHost},
        {"https://kelvarin.cz#a@b/c", "", kHost},
        // What follows the first "/" is dropped, "@", "?" and "#" included.
        {"https://kelvarin.cz/u@x", "https://kelvarin.cz", ""},
        {"https://kelvarin.cz/p#f", "https://kelvarin.cz", ""},
        // A control character anywhere is refused: a NUL would cut the request short, a line
        // break would end its head.
        {std::string("https://kelvarin.cz\0.evil.cz", 28), "", kHost},
        {std::string("kelvarin.cz/\0", 13), "", kHost},
        {"https://kelvarin.cz\r\nX-Injected: 1", "", kHost},
        {"https://kel\tvarin.cz", "", kHost},
        {"https://kelvarin.cz\x7f", "", kHost},
        {"https://kelvarin.cz/\x1b[31m", "", kHost},
        {"https://kel\u0085varin.cz", "", kHost},                // C1 control (NEL) inside the text
        {"https://kelvarin.cz\n", "https://kelvarin.cz", ""},    // trimmed away at the end
        {"https:// kelvarin.cz /x", "https://kelvarin.cz", ""},  // the host part is trimmed
        {"", "", kEmpty},
        {" \t\n", "", kEmpty},
        {"HTTPS://kelvarin.cz", "", kScheme},
        {"ftp://kelvarin.cz", "", kScheme},
        {"://kelvarin.cz", "", kScheme},
        {"kelvarin.cz/login?next=https://jinde.cz", "", kScheme},  // first "://" in the query
        {"https://", "", kHost},
        {"https:// /cesta", "", kHost},
        {"http:///", "", kHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto r = pairing_base_url(c.typed);
        if (c.base.empty()) {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.base);
        }
    }
}

TEST(app_pairing_address, DeviceNameFromTheHostName) {
    struct Case {
        std::string host;
        std::string name;
    };
    const Case cases[] = {
        {"notebook", "notebook"},
        {"notebook.local", "notebook"},
        {"notebook.local.local", "notebook"},
        {" notebook .local", "notebook "},  // no trimming after the suffix goes
        {"NOTEBOOK.LOCAL", "NOTEBOOK.LOCAL"},
        {".local", "Kelvarin Recorder (linux)"},
        {"", "Kelvarin Recorder (linux)"},
        {"  ", "Kelvarin Recorder (linux)"},
        {"pc\xff", "pc\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(device_name_for_host(c.host), c.name);
    }
    EXPECT_FALSE(device_name().empty());
}

TEST(app_pairing_address, TicketAndEventPayloadsHaveTheirKeyOrder) {
    EXPECT_EQ(write_json(pairing_ticket_json({"1234-5678", "https://k.cz/pair", -5})),
              R"({"code":"1234-5678","verify_url":"https://k.cz/pair","expires_in":-5})");
    EXPECT_EQ(write_json(pairing_event_json("expired", std::nullopt, "Párovací kód vypršel.")),
              R"({"account":null,"detail":"Párovací kód vypršel.","status":"expired"})");
    EXPECT_EQ(
        write_json(pairing_event_json("approved", Account{"a@b.cz", std::nullopt}, std::nullopt)),
        R"({"account":{"email":"a@b.cz","name":null},"detail":null,"status":"approved"})");
    EXPECT_EQ(write_json(pairing_event_json("approved", Account{"a@b.cz", "Jana"}, std::nullopt)),
              R"({"account":{"email":"a@b.cz","name":"Jana"},"detail":null,"status":"approved"})");
}

}  // namespace
}  // namespace kelvarin::app
