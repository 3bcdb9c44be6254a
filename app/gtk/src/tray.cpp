// The tray: an appindicator (StatusNotifierItem with a dbusmenu) loaded at run time, a GtkMenu,
// and the pictures as PNG files in a private directory, since the indicator takes icon names.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "gtk_shell.hpp"
#include "kelvarin/core/log.hpp"
#include "owned.hpp"
#include "text.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kTray;
constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<GtkShell::TrayItem*>(data);
    item->shell->on_tray_item(*item);
}

// A private directory of ours: created 0700, refused when it is a link or someone else's.
std::optional<std::string> private_dir(const std::filesystem::path& dir) {
    std::filesystem::path parent = dir.parent_path();
    for (const auto& d : {parent, dir}) {
        if (d.empty()) continue;
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
            return fmt::format("{}: {}", d.string(), std::strerror(errno));
        struct stat st {};
        if (::lstat(d.c_str(), &st) != 0)
            return fmt::format("{}: {}", d.string(), std::strerror(errno));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return fmt::format("{}: není to náš adresář", d.string());
        if ((st.st_mode & 0077) != 0 && ::chmod(d.c_str(), 0700) != 0) {
            return fmt::format("{}: {}", d.string(), std::strerror(errno));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> GtkShell::load_indicator() {
    if (indicator_) return std::nullopt;
    std::string errors;
    for (const char* name : kLibraries) {
        void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = ::dlerror();
            errors += fmt::format("{}{}", errors.empty() ? "" : "; ", e ? e : name);
            continue;
        }
        IndicatorApi api;
        api.library = lib;
        api.library_name = name;
        auto sym = [&](auto& fn, const char* symbol) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, symbol));
            return fn != nullptr;
        };
        bool ok = sym(api.create, "app_indicator_new_with_path") &&
                  sym(api.set_status, "app_indicator_set_status") &&
                  sym(api.set_menu, "app_indicator_set_menu") &&
                  sym(api.set_icon_full, "app_indicator_set_icon_full") &&
                  sym(api.set_icon_theme_path, "app_indicator_set_icon_theme_path") &&
                  sym(api.set_title, "app_indicator_set_title");
        if (!ok) {
            errors += fmt::format("{}{}: chybí funkce", errors.empty() ? "" : "; ", name);
            ::dlclose(lib);
            continue;
        }
        log::debug(kTarget, "ikona v liště přes {}", name);
        indicator_ = api;
        return std::nullopt;
    }
    return fmt::format("Ikonu v liště nelze vytvořit, knihovna appindicator chybí ({})", errors);
}

std::optional<std::string> GtkShell::icon_dir() {
    if (icon_dir_) return std::nullopt;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir;
    if (runtime && *runtime && std::filesystem::path(runtime).is_absolute()) {
        dir = std::filesystem::path(runtime) / config_.app_id / "tray";
    } else {
        dir = std::filesystem::path(g_get_user_data_dir()) / config_.app_id / "tray";
    }
    if (auto e = private_dir(dir)) return e;
    icon_dir_ = dir.string();
    return std::nullopt;
}

// The picture as <dir>/<name>.png (straight alpha, as gdk-pixbuf keeps it); returns the name.
std::optional<std::string> GtkShell::write_icon(const shell::RgbaImage& icon) {
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
        log::warn(kTarget, "obrázek ikony má špatnou velikost");
        return std::nullopt;
    }
    if (auto e = icon_dir()) {
        log::warn(kTarget, "adresář ikon: {}", *e);
        return std::nullopt;
    }
    std::string name = icon_name(config_.app_id, icon.rgba, icon.width, icon.height);
    for (const auto& n : icons_written_) {
        if (n == name) return name;
    }
    std::string path = *icon_dir_ + "/" + name + ".png";
    std::string temp = *icon_dir_ + "/." + name + ".png.tmp";
    Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
    Error error;
    bool saved = gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", error.out(), nullptr);
    pixbuf.reset();
    if (!saved || ::rename(temp.c_str(), path.c_str()) != 0) {
        log::warn(kTarget, "ikonu nelze uložit do {}: {}", path,
                  error ? error->message : std::strerror(errno));
        error.reset();
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    icons_written_.push_back(name);
    return name;
}

std::optional<std::string> GtkShell::tray_create(std::string id, std::string tooltip,
                                                 const shell::RgbaImage& icon,
                                                 std::vector<shell::MenuEntry> menu) {
    if (find_tray(id)) return fmt::format("Ikona {} v liště už existuje.", id);
    if (auto e = load_indicator()) return e;
    auto name = write_icon(icon);

    auto tray = std::make_unique<Tray>();
    tray->id = id;
    tray->menu = gtk_menu_new();
    for (const auto& entry : menu) {
        GtkWidget* widget = nullptr;
        switch (entry.kind) {
            case shell::MenuKind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case shell::MenuKind::Check:
                widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
                break;
            case shell::MenuKind::Item:
                widget = gtk_menu_item_new_with_label(entry.text.c_str());
                break;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
        if (entry.kind == shell::MenuKind::Separator) continue;
        auto item = std::make_unique<TrayItem>();
        item->shell = this;
        item->tray_id = id;
        item->id = entry.id;
        item->kind = entry.kind;
        item->widget = widget;
        item->checked = entry.checked;
        gtk_widget_set_sensitive(widget, entry.enabled);
        if (entry.kind == shell::MenuKind::Check) {
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        }
        item->handler =
            g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
        items_[entry.id] = std::move(item);
    }
    gtk_widget_show_all(tray->menu);

    tray->icon = name.value_or(config_.app_id);
    tray->indicator = indicator_->create(id.c_str(), tray->icon.c_str(), kCategoryApplicationStatus,
                                         icon_dir_ ? icon_dir_->c_str() : nullptr);
    if (!tray->indicator) return "Ikonu v liště nelze vytvořit.";
    indicator_->set_icon_full(tray->indicator, tray->icon.c_str(), config_.product.c_str());
    indicator_->set_title(tray->indicator, tooltip.c_str());
    indicator_->set_menu(tray->indicator, GTK_MENU(tray->menu));
    indicator_->set_status(tray->indicator, kStatusActive);
    log::debug(kTarget, "ikona {} v liště vytvořena ({})", id, tray->icon);
    trays_.push_back(std::move(tray));
    return std::nullopt;
}

GtkShell::Tray* GtkShell::find_tray(std::string_view id) {
    for (auto& t : trays_) {
        if (t->id == id) return t.get();
    }
    return nullptr;
}

GtkShell::TrayItem* GtkShell::find_item(std::string_view id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second.get();
}

bool GtkShell::tray_exists(std::string_view id) const {
    for (auto& t : trays_) {
        if (t->id == id) return true;
    }
    return false;
}

void GtkShell::tray_set_text(std::string_view item, std::string_view text) {
    if (auto* i = find_item(item))
        gtk_menu_item_set_label(GTK_MENU_ITEM(i->widget), std::string(text).c_str());
}

void GtkShell::tray_set_enabled(std::string_view item, bool enabled) {
    if (auto* i = find_item(item)) gtk_widget_set_sensitive(i->widget, enabled);
}

void GtkShell::tray_set_checked(std::string_view item, bool checked) {
    auto* i = find_item(item);
    if (!i || i->kind != shell::MenuKind::Check) return;
    i->checked = checked;
    // A programmatic change emits "activate"; it is not a click.
    g_signal_handler_block(i->widget, i->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(i->widget), checked);
    g_signal_handler_unblock(i->widget, i->handler);
}

void GtkShell::tray_set_tooltip(std::string_view id, std::string_view tooltip) {
    // The indicator has no tooltip; its title is what hosts show instead.
    if (auto* t = find_tray(id)) indicator_->set_title(t->indicator, std::string(tooltip).c_str());
}

void GtkShell::tray_set_icon(std::string_view id, const shell::RgbaImage& icon) {
    auto* t = find_tray(id);
    if (!t) return;
    auto name = write_icon(icon);
    if (!name || *name == t->icon) return;  // a failed write keeps the previous picture
    t->icon = *name;
    indicator_->set_icon_full(t->indicator, name->c_str(), config_.product.c_str());
}

void GtkShell::on_tray_item(TrayItem& item) {
    if (item.kind == shell::MenuKind::Check) {
        // The click has toggled the widget already; show what the application set until it
        // applies the outcome of the click itself.
        g_signal_handler_block(item.widget, item.handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), item.checked);
        g_signal_handler_unblock(item.widget, item.handler);
    }
    log::debug(kTarget, "položka tray menu: {}", item.id);
    if (hooks_.on_tray_menu) hooks_.on_tray_menu(item.tray_id, item.id);
}

}  // namespace kelvarin::gtk
