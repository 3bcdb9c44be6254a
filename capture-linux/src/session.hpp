// The desktop session as its environment describes it, and the choice of window-title
// sources that follows from it. Pure computation; the one probe it needs (does the compositor
// offer wlr-foreign-toplevel) is done in wlr.hpp and passed in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvarin::capture {

// Five session variables; a variable that is unset, not UTF-8 or blank is absent. A present
// value is kept exactly as read.
struct SessionEnv {
    std::optional<std::string> xdg_session_type;
    std::optional<std::string> xdg_current_desktop;
    std::optional<std::string> wayland_display;
    std::optional<std::string> display;
    std::optional<std::string> desktop_session;
};

enum class SessionKind { X11, Wayland, NoGraphics };
enum class DesktopFamily { Gnome, Kde, Other };

struct SessionInfo {
    std::string session_type;  // lower-cased XDG_SESSION_TYPE, or "neznámý"
    std::string desktop;       // XDG_CURRENT_DESKTOP, else DESKTOP_SESSION, else ""
    bool x11 = false;          // DISPLAY present
    bool wayland = false;      // WAYLAND_DISPLAY present
    SessionKind kind = SessionKind::NoGraphics;
    DesktopFamily family = DesktopFamily::Other;
};

struct TitleStrategy {
    std::string label;                // for the log
    std::optional<std::string> hint;  // for the user, when meetings cannot be recognised fully
    bool use_x11 = false;
    bool use_wlr = false;
    bool full_titles = false;
};

SessionEnv read_session_env();
SessionInfo classify_session(const SessionEnv& env);
// True when one ':'-separated piece of `desktop` (lower-cased, trimmed) equals one of `names`.
bool desktop_matches(std::string_view desktop, std::span<const std::string_view> names);
// `wlr_available` is the wlr probe's answer; pass false outside Wayland.
TitleStrategy choose_title_strategy(const SessionInfo& session, bool wlr_available);

// Text helpers shared by the title sources, the probe and the detector.
namespace session_text {
// Nothing but Unicode White_Space; the input is taken as UTF-8.
bool is_blank(std::string_view s);
// Every byte is the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes);
}  // namespace session_text

}  // namespace kelvarin::capture
