// The desktop's colour scheme from the settings portal: read once at start and followed as it
// changes; dark asks GTK for the dark variant of the theme.
#include <cstring>

#include "gtk_shell.hpp"
#include "kelvarin/core/log.hpp"
#include "owned.hpp"

namespace kelvarin::gtk {

namespace {

constexpr const char* kTarget = log::target::kShell;

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    Error error;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (error) {
        log::debug(kTarget, "barevné schéma z portálu nelze přečíst: {}", error->message);
        return;
    }
    Variant value;
    g_variant_get(reply.get(), "(v)", value.out());
    shell->apply_colour_scheme(value.get());
}

void on_portal_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* params, gpointer data) {
    const char* ns = nullptr;
    const char* key = nullptr;
    Variant value;
    g_variant_get(params, "(&s&sv)", &ns, &key, value.out());
    if (std::strcmp(ns, "org.freedesktop.appearance") == 0 &&
        std::strcmp(key, "color-scheme") == 0) {
        static_cast<GtkShell*>(data)->apply_colour_scheme(value.get());
    }
}

}  // namespace

void GtkShell::follow_colour_scheme() {
    GDBusConnection* connection = bus();
    if (!connection) return;
    g_dbus_connection_signal_subscribe(connection, "org.freedesktop.portal.Desktop",
                                       "org.freedesktop.portal.Settings", "SettingChanged",
                                       "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
    g_dbus_connection_call(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_portal_read, this);
}

void GtkShell::apply_colour_scheme(GVariant* value) {
    // Read() wraps the value in one more variant than SettingChanged does.
    Variant v(g_variant_ref(value));
    while (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT))
        v = Variant(g_variant_get_variant(v.get()));
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) {
        bool dark = g_variant_get_uint32(v.get()) == 1;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     dark ? TRUE : FALSE, nullptr);
        log::debug(kTarget, "barevné schéma: {}", dark ? "tmavé" : "světlé");
    }
}

}  // namespace kelvarin::gtk
