/*
 * Sends notes to the notification daemon over D-Bus and opens a note's link when the daemon
 * reports a click on it. A note given to send() waits in pending_ until the capabilities are
 * known, then goes out as a Notify call; the id in the reply files its link in links_, where
 * on_signal finds it. The free functions are GLib callbacks that turn the untyped data back into
 * the Notifier and forward to it. Nothing is locked and the callbacks hold a plain pointer, so
 * calls belong on one thread and the Notifier must outlive its outstanding calls.
 */
#include "notifier.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "kelvarin/core/log.hpp"
#include "owned.hpp"
#include "text.hpp"

namespace kelvarin::gtk {
namespace {

constexpr const char* kTarget = log::target::kShell;
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The key of the action a click on the notification invokes; its label is what daemons that
// list actions show.
constexpr const char* kDefaultAction = "default";
constexpr const char* kOpenLabel = "Otevřít zápis v Kelvarin";

// The link travels with the call because the id it will be filed under is known only from the
// reply.
struct Shown {
    Notifier* notifier;
    std::string link;
};

// Keeps a reference to the connection, on which on_capabilities sends the waiting notes.
struct Asked {
    Notifier* notifier;
    Ref<GDBusConnection> bus;
};

void on_notify_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Shown> shown(static_cast<Shown*>(data));
    Error error;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (reply) {
        std::uint32_t id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        reply.reset();
        if (!shown->link.empty()) shown->notifier->on_shown(id, std::move(shown->link));
    }
    if (error) log::debug(kTarget, "oznámení se nepodařilo zobrazit: {}", error->message);
}

void on_capabilities_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
    Error error;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // If the call fails both stay false and on_capabilities still runs, so the waiting notes go
    // out unescaped and without actions instead of being held forever.
    bool markup = false;
    bool actions = false;
    if (reply) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(as)", &iter);
        const char* cap = nullptr;
        // The "&s" format borrows each string from the reply, so the reply may be released only
        // after the loop.
        while (g_variant_iter_loop(iter, "&s", &cap)) {
            if (std::strcmp(cap, "body-markup") == 0) markup = true;
            if (std::strcmp(cap, "actions") == 0) actions = true;
        }
        g_variant_iter_free(iter);
        reply.reset();
    }
    if (error) log::debug(kTarget, "schopnosti oznámení nelze zjistit: {}", error->message);
    error.reset();
    asked->notifier->on_capabilities(asked->bus.get(), markup, actions);
}

void on_bus_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* name, GVariant* parameters, gpointer data) {
    static_cast<Notifier*>(data)->on_signal(sender, name, parameters);
}

void on_owner_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    static_cast<Notifier*>(data)->on_owner(owner);
}

void on_owner_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Notifier*>(data)->on_owner(nullptr);
}

}  // namespace

Notifier::Notifier(std::string app_name, std::string desktop_entry, shell::RgbaImage icon,
                   Open open)
    : app_name_(std::move(app_name)),
      desktop_entry_(std::move(desktop_entry)),
      icon_(std::move(icon)),
      open_(std::move(open)) {}

Notifier::~Notifier() {
    // Both registrations carry a plain this and must end before the members go. A nonzero
    // subscription_ implies that watched_ is set, since only on_owner, started by watch(),
    // subscribes.
    if (name_watch_) g_bus_unwatch_name(name_watch_);
    if (subscription_) g_dbus_connection_signal_unsubscribe(watched_.get(), subscription_);
}

void Notifier::send(GDBusConnection* bus, Note note) {
    // Only the first note asks. With three notes sent at once, the first moves Unknown to Asking
    // and makes the call, the other two just queue, and all three go out in order once the answer
    // is in.
    if (caps_ != Caps::Known) {
        pending_.push_back(std::move(note));
        if (caps_ == Caps::Unknown) {
            caps_ = Caps::Asking;
            g_dbus_connection_call(bus, kName, kPath, kName, "GetCapabilities", nullptr,
                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                   on_capabilities_done, new Asked{this, add_ref(bus)});
        }
        return;
    }
    // A daemon that reads markup would take a plain "<" or "&" in the body as syntax, while one
    // that does not would show the escapes literally, so escaping depends on the capability.
    if (markup_) {
        note.title = markup_escape(note.title);
        note.body = markup_escape(note.body);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Clearing the link here both leaves out the action below and keeps on_notify_done from filing
    // a link nobody can click.
    if (!actions_) note.link.clear();
    if (!note.link.empty()) {
        watch(bus);
        // The protocol's action list is flat: a key followed by its label.
        g_variant_builder_add(&actions, "s", kDefaultAction);
        g_variant_builder_add(&actions, "s", kOpenLabel);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(desktop_entry_.c_str()));
    if (GVariant* icon = icon_hint()) g_variant_builder_add(&hints, "{sv}", "image-data", icon);
    // The 0 asks for a new notification rather than replacing one, and -1 leaves the display time
    // to the daemon. The strings are copied into the variant, so the link can be moved out of the
    // note afterwards.
    GVariant* params = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "",
                                     note.title.c_str(), note.body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus, kName, kPath, kName, "Notify", params, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_done,
                           new Shown{this, std::move(note.link)});
}

// The program's own picture in the notification itself: it needs no icon installed anywhere.
GVariant* Notifier::icon_hint() const {
    // The pixel data must match the size exactly: 64 by 64 needs 64 * 64 * 4 = 16384 bytes.
    // Otherwise the note goes without a picture. Widening the width first keeps the product out of
    // 32-bit arithmetic.
    if (icon_.width == 0 || icon_.rgba.size() != std::size_t{icon_.width} * icon_.height * 4) {
        return nullptr;
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.rgba.data(), icon_.rgba.size(), 1);
    // Width, height, row stride, alpha flag, bits per sample, channels, pixels. Rows have no
    // padding, so 64 pixels give a stride of 256.
    return g_variant_new("(iiibii@ay)", static_cast<int>(icon_.width),
                         static_cast<int>(icon_.height), static_cast<int>(icon_.width * 4), TRUE, 8,
                         4, bytes);
}

void Notifier::on_capabilities(GDBusConnection* bus, bool markup, bool actions) {
    // Must be set before the waiting notes are sent again, or send() would put them back in the
    // queue.
    caps_ = Caps::Known;
    markup_ = markup;
    actions_ = actions;
    log::debug(kTarget, "server oznámení {}čte značky v textu, akce {}", markup ? "" : "ne",
               actions ? "nabízí" : "nenabízí");
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& note : pending)
        send(bus, std::move(note));
}

void Notifier::watch(GDBusConnection* bus) {
    // The first connection used is kept for good; later calls change nothing.
    if (watched_) return;
    watched_ = add_ref(bus);
    // Signals are heard from the daemon's own unique name only: any client of the bus can send
    // an ActionInvoked of its own. The watch follows the name to whoever owns it next.
    name_watch_ =
        g_bus_watch_name_on_connection(bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner_appeared,
                                       on_owner_vanished, this, nullptr);
}

void Notifier::on_owner(const char* owner) {
    const std::string now = owner ? owner : "";
    // Also covers a daemon absent from the start: "vanished" arrives while owner_ is still empty.
    if (now == owner_) return;
    if (subscription_) {
        g_dbus_connection_signal_unsubscribe(watched_.get(), subscription_);
        subscription_ = 0;
    }
    // The ids were the old daemon's; its notifications went with it. Before the first owner is
    // known, a Notify answered meanwhile came from that very owner.
    if (!owner_.empty()) links_.clear();
    owner_ = now;
    if (owner_.empty()) {
        log::debug(kTarget, "server oznámení zmizel ze sběrnice");
        return;
    }
    log::debug(kTarget, "server oznámení je {}", owner_);
    subscription_ = g_dbus_connection_signal_subscribe(
        watched_.get(), owner_.c_str(), kName, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_bus_signal, this, nullptr);
}

void Notifier::on_shown(std::uint32_t id, std::string link) {
    links_[id] = std::move(link);
}

void Notifier::on_signal(const char* sender, const char* name, GVariant* parameters) {
    // While the owner is unknown no signal counts.
    if (owner_.empty() || !sender || owner_ != sender) return;
    if (std::strcmp(name, "ActionInvoked") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        std::uint32_t id = 0;
        const char* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        auto it = links_.find(id);
        if (it == links_.end() || std::strcmp(key, kDefaultAction) != 0) return;
        // The link is moved out and its entry erased before open_ runs, so a repeated signal for
        // the same id opens nothing more.
        std::string link = std::move(it->second);
        links_.erase(it);
        log::info(kTarget, "oznámení: otevírám {}", link);
        open_(link);
    } else if (std::strcmp(name, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        std::uint32_t id = 0;
        std::uint32_t reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        links_.erase(id);
    }
}

}  // namespace kelvarin::gtk
