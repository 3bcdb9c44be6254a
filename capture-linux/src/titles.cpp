#include "titles.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvarin/core/log.hpp"
#include "kelvarin/core/utf8.hpp"
#include "wlr.hpp"
#include "x11.hpp"

namespace kelvarin::capture {

namespace {

constexpr std::string_view kTarget = log::target::kTitles;

constexpr std::array<std::string_view, 15> kIgnoredAppIds = {"foot",
                                                             "code",
                                                             "zoom",
                                                             "kitty",
                                                             "slack",
                                                             "konsole",
                                                             "discord",
                                                             "code-oss",
                                                             "alacritty",
                                                             "thunderbird",
                                                             "libreoffice",
                                                             "org.gnome.nautilus",
                                                             "org.gnome.terminal",
                                                             "gnome-terminal-server",
                                                             "org.telegram.desktop"};

constexpr std::array<std::string_view, 18> kBrowserTitleSuffixes = {
    " - Google Chrome",   " — Google Chrome",   " - Chromium", " — Chromium", " - Microsoft Edge",
    " — Microsoft Edge",  " - Brave",           " — Brave",    " - Vivaldi",  " - Opera",
    " - Mozilla Firefox", " — Mozilla Firefox", " - Firefox",  " — Firefox",  " - Firefox Nightly",
    " — Firefox Nightly", " - Epiphany",        " — GNOME Web"};

constexpr std::array<std::string_view, 4> kMeetSeparators = {"–", "—", "-", ":"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "(3) …" or "(1+2) …": the unread counter some sites put in front of the title.
std::string_view drop_counter_prefix(std::string_view s) {
    if (!s.starts_with('(')) return s;
    const auto close = s.find(')');
    if (close == std::string_view::npos || close < 2) return s;
    for (char c : s.substr(1, close - 1))
        if (!is_digit(c) && c != ' ' && c != '+') return s;
    return utf8::trim_space_start(s.substr(close + 1));
}

// Chrome's "… and 2 more pages" of a window holding several tabs.
std::string_view cut_page_count(std::string_view s) {
    for (auto at = s.find(" and "); at != std::string_view::npos; at = s.find(" and ", at + 1)) {
        std::size_t i = at + 5;
        const std::size_t digits = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        if (i > digits && s.substr(i).starts_with(" more page")) return s.substr(0, at);
    }
    return s;
}

std::string_view strip_browser_suffixes(std::string_view s) {
    for (bool again = true; again;) {
        again = false;
        for (auto suffix : kBrowserTitleSuffixes) {
            if (s.ends_with(suffix)) {
                s = utf8::trim_space_end(s.substr(0, s.size() - suffix.size()));
                again = true;
                break;
            }
        }
    }
    return s;
}

bool is_meet_code(std::string_view s) {
    constexpr std::array<std::size_t, 3> kLengths = {3, 4, 3};
    std::size_t piece = 0;
    std::size_t len = 0;
    for (char c : s) {
        if (c == '-') {
            if (piece >= 2 || len != kLengths[piece]) return false;
            ++piece;
            len = 0;
        } else if (c >= 'a' && c <= 'z') {
            ++len;
        } else {
            return false;
        }
    }
    return piece == 2 && len == kLengths[2];
}

}  // namespace

bool is_ignored_app_id(std::string_view app_id) {
    const std::string id = utf8::ascii_lower(utf8::trim_space(app_id));
    return std::find(kIgnoredAppIds.begin(), kIgnoredAppIds.end(), id) != kIgnoredAppIds.end();
}

std::optional<MeetWindow> meet_window_of(const WindowInfo& window) {
    if (is_ignored_app_id(window.app_id)) return std::nullopt;
    std::string_view text = utf8::trim_space_start(window.title);
    text = drop_counter_prefix(text);
    text = cut_page_count(text);
    text = strip_browser_suffixes(utf8::trim_space_end(text));

    if (text.size() < 4 || !text.starts_with("Meet")) return std::nullopt;
    std::string_view rest = utf8::trim_space_start(text.substr(4));
    bool separated = false;
    for (auto sep : kMeetSeparators) {
        if (rest.starts_with(sep)) {
            rest.remove_prefix(sep.size());
            separated = true;
            break;
        }
    }
    if (!separated) return std::nullopt;
    rest = utf8::trim_space(rest);
    if (rest.empty() || utf8::ascii_lower(rest) == "google meet") return std::nullopt;

    MeetWindow meet;
    meet.title = fmt::format("Meet – {}", rest);
    if (is_meet_code(rest)) meet.code = std::string(rest);
    meet.active = window.active;
    meet.active_known = window.active_known;
    return meet;
}

TitleProbe::TitleProbe(std::vector<std::unique_ptr<TitleSource>> sources,
                       std::optional<std::string> hint)
    : sources_(std::move(sources)), hint_(std::move(hint)) {}

bool TitleProbe::unchanged() {
    return scanned_ && std::all_of(sources_.begin(), sources_.end(),
                                   [](const auto& source) { return source->unchanged(); });
}

TitleScan TitleProbe::scan() {
    scanned_ = true;
    std::vector<std::string> answered;
    std::vector<std::string> errors;
    std::vector<WindowInfo> merged;
    for (auto& source : sources_) {
        auto listed = source->windows();
        if (!listed) {
            errors.push_back(fmt::format("{}: {}", source->name(), listed.error()));
            continue;
        }
        answered.emplace_back(source->name());
        for (auto& w : *listed) {
            auto same = std::find_if(merged.begin(), merged.end(), [&](const WindowInfo& m) {
                return m.title == w.title && m.app_id == w.app_id;
            });
            if (same == merged.end()) {
                merged.push_back(std::move(w));
            } else if (w.active_known && (!same->active_known || w.active)) {
                same->active = w.active;
                same->active_known = true;
            }
        }
    }

    TitleScan scan;
    for (const auto& w : merged)
        if (auto meet = meet_window_of(w)) scan.meet_windows.push_back(std::move(*meet));

    if (!answered.empty())
        scan.summary = fmt::format("okna ({}): {} celkem, {} Meet", fmt::join(answered, "+"),
                                   merged.size(), scan.meet_windows.size());
    else if (!sources_.empty())
        scan.summary = "okna: žádné rozhraní neodpovědělo";
    else
        scan.summary = "okna: žádné rozhraní pro titulky";
    if (!errors.empty()) scan.summary += fmt::format(" | chyby: {}", fmt::join(errors, "; "));

    if (answered.empty() && !sources_.empty())
        scan.obstacle = fmt::format(
            "Nevidím okna, takže schůzku nepoznám: {}. Nahrávání spusť ručně, nebo zkus aplikaci "
            "restartovat.",
            fmt::join(errors, "; "));
    else
        scan.obstacle = hint_;
    scan.blind = answered.empty();
    return scan;
}

OpenedTitleSources open_title_sources(const TitleStrategy& strategy) {
    OpenedTitleSources opened;
    if (strategy.use_wlr) {
        if (auto wlr = connect_wlr_titles()) {
            opened.sources.push_back(std::make_unique<WlrTitles>(std::move(*wlr)));
        } else {
            log::warn(kTarget, "wlr-foreign-toplevel není k dispozici: {}", wlr.error());
            opened.errors.push_back(fmt::format("{}: {}", WlrTitles::kName, wlr.error()));
        }
    }
    if (strategy.use_x11) {
        if (auto x11 = connect_x11_titles()) {
            opened.sources.push_back(std::make_unique<X11Titles>(std::move(*x11)));
        } else {
            log::warn(kTarget, "X11 EWMH není k dispozici: {}", x11.error());
            opened.errors.push_back(fmt::format("{}: {}", X11Titles::kName, x11.error()));
        }
    }
    return opened;
}

std::string titles_unreadable_text(const std::vector<std::string>& errors) {
    return fmt::format(
        "Titulky oken nelze číst ({}), takže nepoznám, že jde právě o Google Meet. Nahrávání "
        "proto nespustím sám — když prohlížeč začne používat mikrofon, zeptám se v malém okně.",
        fmt::join(errors, "; "));
}

std::optional<std::string> title_limits_text(const TitleStrategy& strategy,
                                             const OpenedTitleSources& opened) {
    const bool wanted = strategy.use_x11 || strategy.use_wlr;
    if (!wanted || !opened.sources.empty())
        return strategy.full_titles ? std::nullopt : strategy.hint;
    if (!strategy.hint) return titles_unreadable_text(opened.errors);
    // Limited titles to begin with (Wayland without wlr-foreign-toplevel): the only source that
    // can be wanted then is the X server of X11 applications, and it did not open either.
    return fmt::format("{} Nelze číst ani titulky oken aplikací pro X11 ({}).", *strategy.hint,
                       fmt::join(opened.errors, "; "));
}

}  // namespace kelvarin::capture
