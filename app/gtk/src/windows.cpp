// The windows: made from their spec, found by label, shown, hidden and closed. A window's page
// lives in page.cpp; showing one builds it.
#include <gdk/gdkx.h>

#include <string>

#include <fmt/format.h>

#include "gtk_shell.hpp"
#include "kelvarin/core/log.hpp"
#include "owned.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;

void on_show_cb(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_window_shown(*w);
}

void on_hide_cb(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_window_hidden(*w);
}

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    return w->shell->on_delete(*w) ? TRUE : FALSE;
}

void on_destroy_cb(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    w->shell->on_window_destroyed(*w);
}

// Title, icon, size, decoration, stacking and place as the window's description gives them.
void apply_spec(GtkWindow* gw, const shell::WindowSpec& spec, const shell::RgbaImage& icon) {
    gtk_window_set_title(gw, spec.title.c_str());
    if (!icon.rgba.empty()) {
        // The pixels stay in the shell's config for its whole life; the window keeps the pixbuf.
        Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
            icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
        gtk_window_set_icon(gw, pixbuf.get());
    }
    gtk_window_set_default_size(gw, spec.width, spec.height);
    if (spec.min_size) {
        GdkGeometry hints{};
        hints.min_width = spec.min_size->first;
        hints.min_height = spec.min_size->second;
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gw, spec.resizable);
    if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(gw), spec.width, spec.height);
    gtk_window_set_decorated(gw, spec.decorated);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_keep_below(gw, FALSE);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_focus_on_map(gw, spec.focus_on_show);
    if (spec.position) {
        gtk_window_move(gw, spec.position->first, spec.position->second);
    } else {
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    std::string role = "kelvarin-" + spec.label;
    gtk_window_set_role(gw, role.c_str());
}

}  // namespace

GtkShell::Window* GtkShell::find_window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::has_window(std::string_view label) const {
    return find_window(label) != nullptr;
}

std::optional<std::string> GtkShell::create_window(const shell::WindowSpec& spec) {
    if (!on_gui_thread()) {
        post([this, spec] {
            if (auto e = create_window(spec))
                log::warn(kTarget, "okno {} nelze otevřít: {}", spec.label, *e);
        });
        return std::nullopt;
    }
    if (has_window(spec.label)) return fmt::format("Okno {} už existuje.", spec.label);
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    w->spec = spec;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    apply_spec(GTK_WINDOW(win), spec, config_.icon);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_cb), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy_cb), w.get());
    g_signal_connect(win, "show", G_CALLBACK(on_show_cb), w.get());
    g_signal_connect(win, "hide", G_CALLBACK(on_hide_cb), w.get());

    Window* raw = w.get();
    {
        std::lock_guard lock(windows_mutex_);
        windows_.emplace(spec.label, std::move(w));
    }
    log::debug(kTarget, "okno {} vytvořeno", spec.label);
    // Showing builds the page (on_window_shown); a hidden window costs no web process.
    if (spec.visible) gtk_widget_show(raw->window);
    return std::nullopt;
}

bool GtkShell::on_delete(Window& window) {
    log::debug(kTarget, "okno {}: žádost o zavření", window.label);
    bool keep = hooks_.on_close_requested && hooks_.on_close_requested(window.label);
    return keep;
}

void GtkShell::on_window_destroyed(Window& window) {
    stop_release_timer(window);
    window.view = nullptr;  // destroyed with the window
    std::unique_ptr<Window> gone;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(window.label);
        if (it != windows_.end() && it->second.get() == &window) {
            gone = std::move(it->second);
            windows_.erase(it);
        }
    }
    update_shown();
    drop_unused_context();
    log::debug(kTarget, "okno {} zavřeno", window.label);
}

void GtkShell::show(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_widget_show(w->window);
    });
}

void GtkShell::unminimize(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_window_deiconify(GTK_WINDOW(w->window));
    });
}

void GtkShell::focus(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) {
            guint32 time = gtk_get_current_event_time();
            if (time == GDK_CURRENT_TIME) {
                GdkWindow* gdk = gtk_widget_get_window(w->window);
                if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
            }
            gtk_window_present_with_time(GTK_WINDOW(w->window), time);
        }
    });
}

void GtkShell::hide(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_widget_hide(w->window);
    });
}

void GtkShell::destroy(std::string_view label) {
    on_gui([this, l = std::string(label)] {
        if (auto* w = find_window(l)) gtk_widget_destroy(w->window);
    });
}

std::optional<shell::Monitor> GtkShell::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    return shell::Monitor{r.x, r.y, r.width, r.height, gdk_monitor_get_scale_factor(monitor)};
}

}  // namespace kelvarin::gtk
