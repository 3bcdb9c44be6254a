#include "tray.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kelvarin/core/log.hpp"
#include "shutdown.hpp"

namespace kelvarin::app {
namespace {

constexpr const char* kTarget = log::target::kTray;
constexpr const char* kStart = "Nahrát teď";
constexpr const char* kStop = "Zastavit nahrávání";
constexpr const char* kPause = "Pauza";
constexpr const char* kResume = "Pokračovat";

struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kGrey{208, 212, 217};
constexpr Rgb kRed{229, 72, 77};
constexpr Rgb kAmber{245, 165, 36};

bool covered(TrayIconKind kind, float u, float v) {
    const float dx = u - 0.5f;
    const float dy = v - 0.5f;
    const float d = std::sqrt(dx * dx + dy * dy);
    const float adx = std::fabs(dx);
    switch (kind) {
        case TrayIconKind::Idle:
            return d >= 0.27f && d <= 0.39f;
        case TrayIconKind::Recording:
            return d <= 0.34f;
        case TrayIconKind::Paused:
            return adx >= 0.07f && adx <= 0.19f && std::fabs(dy) <= 0.24f;
        case TrayIconKind::Busy: {
            const bool head = v >= 0.2f && v <= 0.46f && adx <= (v - 0.2f) * 1.08f;
            const bool shaft = adx <= 0.07f && v >= 0.42f && v <= 0.8f;
            return head || shaft;
        }
        case TrayIconKind::Attention: {
            const bool bar = adx <= 0.075f && v >= 0.2f && v <= 0.58f;
            const float dv = v - 0.73f;
            const bool dot = std::sqrt(dx * dx + dv * dv) <= 0.085f;
            return bar || dot;
        }
    }
    return false;
}

Rgb colour(TrayIconKind kind) {
    switch (kind) {
        case TrayIconKind::Recording:
            return kRed;
        case TrayIconKind::Attention:
            return kAmber;
        default:
            return kGrey;
    }
}

}  // namespace

std::string_view tray_icon_kind_name(TrayIconKind kind) {
    switch (kind) {
        case TrayIconKind::Idle:
            return "idle";
        case TrayIconKind::Recording:
            return "recording";
        case TrayIconKind::Paused:
            return "paused";
        case TrayIconKind::Busy:
            return "busy";
        case TrayIconKind::Attention:
            return "attention";
    }
    return "idle";
}

std::string tray_elapsed(std::int64_t elapsed_ms) {
    const std::int64_t ms = std::max<std::int64_t>(elapsed_ms, 0);
    const std::int64_t total_s = ms / 1000;
    const std::int64_t minutes = (total_s % 3600) / 60;
    const std::int64_t seconds = total_s % 60;
    if (elapsed_ms > 3'599'999)
        return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, minutes, seconds);
    return fmt::format("{:02}:{:02}", minutes, seconds);
}

std::string tray_tooltip(const StatusSnapshot& s, bool paired) {
    if (s.quitting) return "Ukončuji — dokončuji nahrávku…";
    if (!paired) return "Nespárováno — připoj k Kelvarin";
    if (s.state == RecorderPhase::Recording) return "Nahrávám " + tray_elapsed(s.elapsed_ms);
    if (s.state == RecorderPhase::Encoding) return "Zpracovávám nahrávku…";
    if (s.state == RecorderPhase::Paused) return "Pozastaveno " + tray_elapsed(s.elapsed_ms);
    if (s.problem) return "Chyba — otevři okno aplikace";
    if (s.uploading) return "Nahrávám na server…";
    return "Připraveno";
}

TrayShown derive_shown(const StatusSnapshot& s, bool paired, bool autostart) {
    TrayShown shown;
    shown.tooltip = tray_tooltip(s, paired);
    shown.autostart_checked = autostart;
    if (s.state == RecorderPhase::Recording) {
        shown.start_stop_text = kStop;
        shown.pause_resume_text = kPause;
        shown.recording_active = true;
        shown.icon = TrayIconKind::Recording;
    } else if (s.state == RecorderPhase::Paused) {
        shown.start_stop_text = kStop;
        shown.pause_resume_text = kResume;
        shown.recording_active = true;
        shown.icon = TrayIconKind::Paused;
    } else {
        shown.start_stop_text = kStart;
        shown.pause_resume_text = kPause;
        shown.recording_active = false;
        if (!paired || s.problem) {
            shown.icon = TrayIconKind::Attention;
        } else if (s.uploading || s.state == RecorderPhase::Encoding) {
            shown.icon = TrayIconKind::Busy;
        } else {
            shown.icon = TrayIconKind::Idle;
        }
    }
    return shown;
}

namespace {

// Coverage of a 3x3 grid per pixel, straight alpha, one colour.
template <class Covered>
shell::RgbaImage render_icon(Covered covered_at, Rgb rgb) {
    constexpr int kGrid = 96;
    constexpr int kPixels = static_cast<int>(kTrayIconSize);
    float counts[kPixels * kPixels] = {};
    for (int r = 0; r < kGrid; ++r) {
        const float v = (static_cast<float>(r) + 0.5f) / static_cast<float>(kGrid);
        for (int c = 0; c < kGrid; ++c) {
            const float u = (static_cast<float>(c) + 0.5f) / static_cast<float>(kGrid);
            if (covered_at(u, v)) counts[(r / 3) * kPixels + c / 3] += 1.0f;
        }
    }
    shell::RgbaImage image;
    image.width = kTrayIconSize;
    image.height = kTrayIconSize;
    image.rgba.reserve(static_cast<std::size_t>(kPixels * kPixels * 4));
    for (float count : counts) {
        const float alpha = std::clamp(std::round(count / 9.0f * 255.0f), 0.0f, 255.0f);
        image.rgba.push_back(rgb.r);
        image.rgba.push_back(rgb.g);
        image.rgba.push_back(rgb.b);
        image.rgba.push_back(static_cast<std::uint8_t>(alpha));
    }
    return image;
}

}  // namespace

shell::RgbaImage render_tray_icon(TrayIconKind kind) {
    return render_icon([kind](float u, float v) { return covered(kind, u, v); }, colour(kind));
}

shell::RgbaImage render_app_icon() {
    // The idle ring around the recording dot, in red: it reads on light and dark backgrounds.
    return render_icon(
        [](float u, float v) {
            const float d = std::hypot(u - 0.5f, v - 0.5f);
            return (d >= 0.27f && d <= 0.39f) || d <= 0.17f;
        },
        kRed);
}

std::vector<shell::MenuEntry> tray_menu(bool autostart_checked) {
    using shell::MenuEntry;
    using shell::MenuKind;
    return {
        MenuEntry{tray_item::kStatus, MenuKind::Item, "Připraveno", false, false},
        MenuEntry{"", MenuKind::Separator, "", true, false},
        MenuEntry{tray_item::kStartStop, MenuKind::Item, kStart, true, false},
        MenuEntry{tray_item::kPauseResume, MenuKind::Item, kPause, false, false},
        MenuEntry{"", MenuKind::Separator, "", true, false},
        MenuEntry{tray_item::kOpenWindow, MenuKind::Item, "Otevřít Kelvarin Recorder", true, false},
        MenuEntry{tray_item::kOpenWeb, MenuKind::Item, "Otevřít Kelvarin web", true, false},
        MenuEntry{"", MenuKind::Separator, "", true, false},
        MenuEntry{tray_item::kAutostart, MenuKind::Check, "Spustit po přihlášení", true,
                  autostart_checked},
        MenuEntry{tray_item::kQuit, MenuKind::Item, "Ukončit", true, false},
    };
}

void refresh_tray(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    const auto snapshot = status_snapshot(*state);
    const TrayShown shown = derive_shown(snapshot, state->paired.load(), state->autostart.load());
    const bool changed = state->tray_shown.with([&](std::optional<TrayShown>& last) {
        if (last && *last == shown) return false;
        last = shown;
        return true;
    });
    if (!changed) return;
    App* handle = &app;
    if (!app.shell().post([handle] { apply_tray_update(*handle); })) {
        log::debug(kTarget, "tray nelze aktualizovat, smyčka událostí neběží");
    }
}

void apply_tray_update(App& app) {
    auto state = app.try_app_state();
    if (!state) return;
    const auto latest = state->tray_shown.get();
    if (!latest) return;
    auto& shell = app.shell();
    state->tray_items.with([&](std::optional<TrayItems>& items) {
        if (!items) return;
        const auto& applied = items->applied;
        if (applied && *applied == *latest) return;
        const bool all = !applied;
        if (all || applied->tooltip != latest->tooltip) {
            shell.tray_set_text(tray_item::kStatus, latest->tooltip);
            if (shell.tray_exists(kTrayId)) {
                shell.tray_set_tooltip(kTrayId,
                                       fmt::format("{} — {}", kTrayTitle, latest->tooltip));
            }
        }
        if (all || applied->start_stop_text != latest->start_stop_text) {
            shell.tray_set_text(tray_item::kStartStop, latest->start_stop_text);
        }
        if (all || applied->pause_resume_text != latest->pause_resume_text) {
            shell.tray_set_text(tray_item::kPauseResume, latest->pause_resume_text);
        }
        if (all || applied->recording_active != latest->recording_active) {
            shell.tray_set_enabled(tray_item::kPauseResume, latest->recording_active);
        }
        if (all || applied->autostart_checked != latest->autostart_checked) {
            shell.tray_set_checked(tray_item::kAutostart, latest->autostart_checked);
        }
        if (all || applied->icon != latest->icon) {
            if (shell.tray_exists(kTrayId))
                shell.tray_set_icon(kTrayId, render_tray_icon(latest->icon));
        }
        items->applied = *latest;
    });
}

std::optional<std::string> build_tray(App& app) {
    auto state = app.try_app_state();
    const bool autostart = state && state->autostart.load();
    if (auto err = app.shell().tray_create(
            kTrayId, kTrayTitle, render_tray_icon(TrayIconKind::Idle), tray_menu(autostart))) {
        return err;
    }
    if (state) state->tray_items.set(TrayItems{});
    refresh_tray(app);
    return std::nullopt;
}

void on_tray_menu_event(App& app, std::string_view item_id) {
    auto state = app.try_app_state();
    App* handle = &app;
    if (item_id == tray_item::kQuit) {
        log::info(kTarget, "ukončuji na žádost z tray menu");
        request_quit(app);
        return;
    }
    if (item_id == tray_item::kOpenWindow) {
        show_main_window(app);
        return;
    }
    if (!state) return;
    if (item_id == tray_item::kAutostart) {
        const bool enable = !state->autostart.load();
        app.shell().spawn_blocking([handle, enable] {
            if (auto err = apply_autostart(*handle, enable))
                log::warn(kTarget, "tray autostart: {}", *err);
            refresh_tray(*handle);
        });
    } else if (item_id == tray_item::kPauseResume) {
        const bool paused = status_snapshot(*state).state == RecorderPhase::Paused;
        app.shell().spawn_blocking([handle, paused] {
            auto r = paused ? resume_recording_action(*handle) : pause_recording_action(*handle);
            if (!r) log::warn(kTarget, "tray pauza/pokračovat: {}", r.error());
        });
    } else if (item_id == tray_item::kStartStop) {
        const bool active = has_recording(status_snapshot(*state).state);
        app.shell().spawn_blocking([handle, active] {
            if (active) {
                if (auto r = stop_recording_action(*handle); !r)
                    log::warn(kTarget, "tray start/stop: {}", r.error());
            } else {
                if (auto r = start_recording_action(*handle, std::nullopt); !r) {
                    log::warn(kTarget, "tray start/stop: {}", r.error());
                }
            }
        });
    } else if (item_id == tray_item::kOpenWeb) {
        if (auto err = open_url(app, state->server_url_copy()))
            log::warn(kTarget, "tray otevřít web: {}", *err);
    } else {
        log::debug(kTarget, "neznámá položka tray menu: {}", item_id);
    }
}

}  // namespace kelvarin::app
