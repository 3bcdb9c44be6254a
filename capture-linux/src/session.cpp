#include "session.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "kelvarin/core/utf8.hpp"

namespace kelvarin::capture {

namespace {

constexpr std::array<std::string_view, 4> kGnomeNames = {"gnome", "ubuntu", "pop", "gnome-classic"};
constexpr std::array<std::string_view, 3> kKdeNames = {"kde", "plasma", "plasmawayland"};

constexpr std::string_view kUnknownSessionType = "neznámý";
constexpr std::string_view kLabelX11 = "X11 EWMH (plné titulky)";
constexpr std::string_view kLabelWlr = "wlr-foreign-toplevel (plné titulky)";
constexpr std::string_view kLabelPrompt = "prompt (bez titulků oken)";
constexpr std::string_view kLabelNoGraphics = "bez grafické session";
constexpr std::string_view kHintNoGraphics =
    "Neběží grafická session (X11 ani Wayland), takže okna nevidím a schůzku nepoznám. "
    "Nahrávání spusť ručně.";
constexpr std::string_view kWaylandHint =
    "Na Waylandu {} neumožňuje přečíst titulky cizích oken, takže nepoznám, že jde právě o "
    "Google Meet. Nahrávání proto **nespustím sám** — když prohlížeč začne používat mikrofon, "
    "zeptám se v malém okně.";
constexpr std::string_view kWindowCallsUrl =
    "https://extensions.gnome.org/extension/4724/window-calls/";
constexpr std::string_view kKdeAdvice =
    "Plný automatický režim odemkne KWin skript, který hlásí aktivní okno (vzor: kdotool / "
    "awatcher).";

std::optional<std::string> read_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    if (!utf8::is_valid(value) || session_text::is_blank(value)) return std::nullopt;
    return value;
}

}  // namespace

namespace session_text {

bool is_blank(std::string_view s) {
    return utf8::trim_space_start(s).empty();
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        utf8::append(out, static_cast<unsigned char>(c));
    return out;
}

}  // namespace session_text

SessionEnv read_session_env() {
    SessionEnv env;
    env.xdg_session_type = read_var("XDG_SESSION_TYPE");
    env.xdg_current_desktop = read_var("XDG_CURRENT_DESKTOP");
    env.wayland_display = read_var("WAYLAND_DISPLAY");
    env.display = read_var("DISPLAY");
    env.desktop_session = read_var("DESKTOP_SESSION");
    return env;
}

bool desktop_matches(std::string_view desktop, std::span<const std::string_view> names) {
    const std::string lower = utf8::ascii_lower(desktop);
    std::string_view rest = lower;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view piece = utf8::trim_space(rest.substr(0, colon));
        for (auto name : names)
            if (piece == name) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

SessionInfo classify_session(const SessionEnv& env) {
    SessionInfo info;
    info.session_type = env.xdg_session_type ? utf8::ascii_lower(*env.xdg_session_type)
                                             : std::string(kUnknownSessionType);
    info.x11 = env.display.has_value();
    info.wayland = env.wayland_display.has_value();
    const SessionKind fallback = info.wayland ? SessionKind::Wayland
                                 : info.x11   ? SessionKind::X11
                                              : SessionKind::NoGraphics;
    if (env.xdg_session_type && info.session_type == "x11")
        info.kind = SessionKind::X11;
    else if (env.xdg_session_type && info.session_type == "wayland")
        info.kind = SessionKind::Wayland;
    else
        info.kind = fallback;
    if (env.xdg_current_desktop)
        info.desktop = *env.xdg_current_desktop;
    else if (env.desktop_session)
        info.desktop = *env.desktop_session;
    if (desktop_matches(info.desktop, kGnomeNames))
        info.family = DesktopFamily::Gnome;
    else if (desktop_matches(info.desktop, kKdeNames))
        info.family = DesktopFamily::Kde;
    return info;
}

TitleStrategy choose_title_strategy(const SessionInfo& session, bool wlr_available) {
    switch (session.kind) {
        case SessionKind::X11:
            return {std::string(kLabelX11), std::nullopt, true, false, true};
        case SessionKind::Wayland: {
            if (wlr_available)
                return {std::string(kLabelWlr), std::nullopt, session.x11, true, true};
            std::string hint;
            switch (session.family) {
                case DesktopFamily::Gnome:
                    hint = fmt::format(fmt::runtime(kWaylandHint), "GNOME (Mutter)");
                    hint += fmt::format(
                        " Plný automatický režim odemkne rozšíření GNOME „Window Calls“ ({}).",
                        kWindowCallsUrl);
                    break;
                case DesktopFamily::Kde:
                    hint = fmt::format(fmt::runtime(kWaylandHint), "KDE (KWin)");
                    hint += ' ';
                    hint += kKdeAdvice;
                    break;
                case DesktopFamily::Other:
                    hint = fmt::format(fmt::runtime(kWaylandHint), "tento kompozitor");
                    break;
            }
            return {std::string(kLabelPrompt), std::move(hint), session.x11, false, false};
        }
        case SessionKind::NoGraphics:
            break;
    }
    return {std::string(kLabelNoGraphics), std::string(kHintNoGraphics), false, false, false};
}

}  // namespace kelvarin::capture
