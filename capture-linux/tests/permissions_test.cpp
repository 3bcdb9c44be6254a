#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kelvarin/core/log.hpp"
#include "readiness.hpp"
#include "x11/fake_sound_tools.hpp"

namespace kelvarin::capture {
namespace {

using kelvarin::testing::FakeSoundTools;
using Opt = std::optional<std::string>;

const std::string kWaylandOtherHint =
    "Na Waylandu tento kompozitor neumožňuje přečíst titulky cizích oken, takže nepoznám, že jde "
    "právě o Google Meet. Nahrávání proto **nespustím sám** — když prohlížeč začne používat "
    "mikrofon, zeptám se v malém okně.";
const std::string kNoGraphicsHint =
    "Neběží grafická session (X11 ani Wayland), takže okna nevidím a schůzku nepoznám. Nahrávání "
    "spusť ručně.";

TitleStrategy strategy_for(SessionEnv env, bool wlr = false) {
    return choose_title_strategy(classify_session(env), wlr);
}

SoundTools tools(bool parec, bool pactl, bool pw_record = false) {
    SoundTools t;
    if (parec) t.parec = "/usr/bin/parec";
    if (pactl) t.pactl = "/usr/bin/pactl";
    if (pw_record) t.pw_record = "/usr/bin/pw-record";
    return t;
}

PactlSink sink(std::string name, std::string desc) {
    return {name, desc, name + ".monitor", 2};
}
PactlSource source(std::string name, std::string desc) {
    return {name, desc, std::nullopt, 1, 1, false};
}

TEST(capture_linux_permissions, FloatLevels) {
    EXPECT_EQ(float_json(-120.0f), "-120.0");
    EXPECT_EQ(float_json(0.1f), "0.1");
    EXPECT_EQ(float_json(-6.02f), "-6.02");
    EXPECT_EQ(float_json(1e20f), "1e+20");
    EXPECT_EQ(float_json(0.0f), "0.0");
    EXPECT_EQ(float_json(std::nanf("")), "null");
    EXPECT_EQ(float_json(-INFINITY), "null");
}

TEST(capture_linux_permissions, JsonFormKeepsKeyOrderAndNulls) {
    PermissionReport r;
    r.os_supported = true;
    r.os_version = "pulseaudio 17.0 — X11 EWMH (plné titulky)";
    r.items.push_back({"microphone", "Mikrofon", "granted", std::nullopt, false, false, false});
    r.items.push_back(
        {"detection", "Detekce schůzky", "degraded", "a \"b\"\n", false, false, true});
    r.ready = true;
    r.sys_peak_db = std::nanf("");
    EXPECT_EQ(
        to_json(r),
        "{\"os_supported\":true,\"os_version\":\"pulseaudio 17.0 — X11 EWMH (plné titulky)\","
        "\"items\":[{\"key\":\"microphone\",\"label\":\"Mikrofon\",\"state\":\"granted\","
        "\"detail\":null,\"can_request\":false,\"can_open_settings\":false,\"optional\":false},"
        "{\"key\":\"detection\",\"label\":\"Detekce schůzky\",\"state\":\"degraded\",\"detail\":"
        "\"a \\\"b\\\"\\n\",\"can_request\":false,\"can_open_settings\":false,\"optional\":true}],"
        "\"message\":null,\"ready\":true,\"mic_peak_db\":-120.0,\"sys_peak_db\":null}");
    PermissionReport empty;
    empty.message = "";
    EXPECT_EQ(
        to_json(empty),
        "{\"os_supported\":false,\"os_version\":\"\",\"items\":[],\"message\":\"\",\"ready\":false,"
        "\"mic_peak_db\":-120.0,\"sys_peak_db\":-120.0}");
}

TEST(capture_linux_permissions, WordsTheReport) {
    const PactlInfo pulse{"pulseaudio", "17.0", "speakers", "mic"};
    const std::vector<PactlSink> sinks = {sink("speakers", "Built-in Audio")};
    const std::vector<PactlSource> sources = {source("mic", "Microphone")};
    auto with_server = [&](PactlInfo info, std::vector<PactlSink> s, std::vector<PactlSource> src) {
        ReadinessInputs in;
        in.tools = tools(true, true);
        in.strategy = strategy_for({"x11", {}, {}, ":0", {}});
        in.info = info;
        in.plan = resolve_devices(info, s, src);
        return in;
    };
    struct Case {
        const char* what;
        ReadinessInputs in;
        std::string os_version;
        Opt mic, system, detection;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"X11 with pulseaudio 17.0", with_server(pulse, sinks, sources),
         "pulseaudio 17.0 — X11 EWMH (plné titulky)",
         "Nahrává se z „Microphone“ — Linux na nahrávání zvuku nepotřebuje žádné oprávnění.",
         "Nahrává se z monitoru výchozího výstupu „monitor „Built-in Audio““ — na Linuxu k tomu "
         "není potřeba žádné oprávnění ani portál.",
         std::nullopt});
    {
        auto in = with_server({"pulseaudio", "", std::nullopt, std::nullopt}, {}, {});
        cases.push_back({"server without default devices", in,
                         "pulseaudio — X11 EWMH (plné titulky)",
                         "Nevidím žádný vstupní přístroj — připoj mikrofon nebo headset, bez něj "
                         "nahrávat nelze.",
                         "Systém nemá výchozí výstup, takže ostatní účastníky nemám odkud nahrát.",
                         std::nullopt});
    }
    {
        auto in = with_server({"", "1", "speakers", "mic"}, sinks, sources);
        in.strategy = strategy_for({"wayland", "sway", "wayland-1", {}, {}}, false);
        cases.push_back(
            {"Wayland without wlr", in, "neznámý zvukový server — prompt (bez titulků oken)",
             "Nahrává se z „Microphone“ — Linux na nahrávání zvuku nepotřebuje žádné oprávnění.",
             "Nahrává se z monitoru výchozího výstupu „monitor „Built-in Audio““ — na Linuxu k "
             "tomu "
             "není potřeba žádné oprávnění ani portál.",
             kWaylandOtherHint});
    }
    {
        ReadinessInputs in;
        in.tools = tools(true, false);
        in.strategy = strategy_for({});
        in.server_unasked = "chybí `pactl`";
        cases.push_back(
            {"no pactl, no session", in, "zvukový server neodpovídá — bez grafické session",
             "Zvukového serveru se nelze zeptat na zařízení (chybí `pactl`), takže se nahrává z "
             "jeho "
             "výchozího mikrofonu — Linux na nahrávání zvuku nepotřebuje žádné oprávnění.",
             "Zvukového serveru se nelze zeptat na zařízení (chybí `pactl`), takže se nahrává z "
             "monitoru jeho výchozího výstupu — na Linuxu k tomu není potřeba žádné oprávnění ani "
             "portál.",
             kNoGraphicsHint});
    }
    {
        ReadinessInputs in;
        in.tools = tools(false, true, true);
        in.strategy = strategy_for({"x11", {}, {}, ":0", {}});
        in.server_unasked = "`pactl info` neodpovědělo včas";
        in.titles_unreadable =
            "Titulky oken nelze číst (X11 EWMH: k X serveru se nelze připojit: x)";
        cases.push_back(
            {"pw-record only, server silent, X unreachable", in,
             "zvukový server neodpovídá — X11 EWMH (plné titulky)",
             "Zvukového serveru se nelze zeptat na zařízení (`pactl info` neodpovědělo včas), "
             "takže se "
             "nahrává z jeho výchozího mikrofonu — Linux na nahrávání zvuku nepotřebuje žádné "
             "oprávnění.",
             "Zvukového serveru se nelze zeptat na zařízení (`pactl info` neodpovědělo včas), "
             "takže se "
             "nahrává z monitoru jeho výchozího výstupu — na Linuxu k tomu není potřeba žádné "
             "oprávnění ani portál.",
             "Titulky oken nelze číst (X11 EWMH: k X serveru se nelze připojit: x)"});
    }
    {
        auto in = with_server(pulse, sinks, sources);
        in.strategy = strategy_for({"wayland", {}, "wayland-1", ":0", {}});
        in.titles_unreadable = *in.strategy.hint + " Nelze číst ani titulky oken (x).";
        cases.push_back(
            {"Wayland without wlr, XWayland unreachable", in,
             "pulseaudio 17.0 — prompt (bez titulků oken)",
             "Nahrává se z „Microphone“ — Linux na nahrávání zvuku nepotřebuje žádné oprávnění.",
             "Nahrává se z monitoru výchozího výstupu „monitor „Built-in Audio““ — na Linuxu k "
             "tomu není potřeba žádné oprávnění ani portál.",
             kWaylandOtherHint + " Nelze číst ani titulky oken (x)."});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PermissionReport r = build_permissions_report(c.in);
        EXPECT_TRUE(r.os_supported);
        EXPECT_TRUE(r.ready);
        EXPECT_EQ(r.message, std::nullopt);
        EXPECT_EQ(r.os_version, c.os_version);
        EXPECT_EQ(r.mic_peak_db, -120.0f);
        EXPECT_EQ(r.sys_peak_db, -120.0f);
        ASSERT_EQ(r.items.size(), c.detection ? 3u : 2u);
        EXPECT_EQ(r.items[0], (PermissionItem{"microphone", "Mikrofon", "granted", c.mic, false,
                                              false, false}));
        EXPECT_EQ(r.items[1], (PermissionItem{"system_audio", "Zvuk systému (ostatní účastníci)",
                                              "granted", c.system, false, false, true}));
        if (c.detection) {
            EXPECT_EQ(r.items[2], (PermissionItem{"detection", "Detekce schůzky", "degraded",
                                                  c.detection, false, false, true}));
        }
    }
}

TEST(capture_linux_permissions, NoCaptureToolMeansNotSupported) {
    ReadinessInputs in;
    in.tools = tools(false, true);
    in.info = PactlInfo{"pulseaudio", "17.0", {}, {}};
    in.strategy = strategy_for({"x11", {}, {}, ":0", {}});
    const auto r = build_permissions_report(in);
    EXPECT_FALSE(r.os_supported);
    EXPECT_FALSE(r.ready);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(r.os_version, "pulseaudio 17.0");
    EXPECT_EQ(r.message, Opt(missing_tools_message(in.tools)));
    EXPECT_NE(r.message->find("parec"), std::string::npos);
}

// permissions_report over a PATH of stand-in tools, without a graphical session.
class capture_linux_permissions_env : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SESSION_TYPE",
                              "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
            unsetenv(v);
    }
    FakeSoundTools tools_;
};

TEST_F(capture_linux_permissions_env, AnsweringServer) {
    tools_.capture_tool("parec");
    tools_.answering_server();
    EXPECT_EQ(
        to_json(permissions_report()),
        testing::granted_report_json("pulseaudio 17.0 — bez grafické session", kNoGraphicsHint));
}

TEST_F(capture_linux_permissions_env, ServerThatDoesNotAnswer) {
    tools_.capture_tool("parec");
    tools_.pactl();
    tools_.fail("info", "Connection failure: Connection refused");
    log::Capture logs;
    const auto r = permissions_report();
    EXPECT_EQ(r.os_version, "zvukový server neodpovídá — bez grafické session");
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].state, "granted");
    EXPECT_EQ(
        r.items[0].detail,
        Opt("Zvukového serveru se nelze zeptat na zařízení (`pactl info` skončilo s kódem 1: "
            "Connection "
            "failure: Connection refused), takže se nahrává z jeho výchozího mikrofonu — Linux na "
            "nahrávání zvuku nepotřebuje žádné oprávnění."));
    EXPECT_TRUE(r.items[1].detail->starts_with(
        "Zvukového serveru se nelze zeptat na zařízení (`pactl info`"));
    EXPECT_TRUE(logs.contains("permissions: `pactl info` skončilo s kódem 1"));
}

TEST_F(capture_linux_permissions_env, GnomeWithAnUnreachableXWaylandNamesTheFailure) {
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("WAYLAND_DISPLAY", "wayland-kelvarin-none", 1);  // no compositor: the wlr probe says no
    setenv("DISPLAY", "/nonexistent/kelvarin-test:0", 1);
    tools_.capture_tool("parec");
    tools_.answering_server();
    const auto r = permissions_report();
    EXPECT_EQ(r.os_version, "pulseaudio 17.0 — prompt (bez titulků oken)");
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[2].key, "detection");
    EXPECT_EQ(r.items[2].state, "degraded");
    ASSERT_TRUE(r.items[2].detail);
    EXPECT_TRUE(r.items[2].detail->starts_with("Na Waylandu GNOME (Mutter) neumožňuje"))
        << *r.items[2].detail;
    EXPECT_NE(r.items[2].detail->find(" Nelze číst ani titulky oken aplikací pro X11 (X11 EWMH: "
                                      "k X serveru se nelze připojit: "),
              std::string::npos)
        << *r.items[2].detail;
}

TEST_F(capture_linux_permissions_env, NoSoundTools) {
    const auto r = permissions_report();
    EXPECT_EQ(to_json(r),
              "{\"os_supported\":false,\"os_version\":\"zvukový server neodpovídá\","
              "\"items\":[],\"message\":" +
                  nlohmann::json(missing_tools_message(SoundTools{})).dump() +
                  ",\"ready\":false,\"mic_peak_db\":-120.0,\"sys_peak_db\":-120.0}");
}

}  // namespace
}  // namespace kelvarin::capture
