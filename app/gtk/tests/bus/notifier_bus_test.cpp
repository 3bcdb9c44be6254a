// The notifier on a private session bus (a dbus-daemon of the test's own): a stand-in daemon
// that owns org.freedesktop.Notifications and reports clicks, a plain client that forges them,
// and a second daemon that takes the name over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "notifier.hpp"
#include "owned.hpp"

namespace kelvarin::gtk {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>)";

// The private bus, down when the test ends.
struct PrivateBus {
    Ref<GTestDBus> bus{g_test_dbus_new(G_TEST_DBUS_NONE)};
    PrivateBus() { g_test_dbus_up(bus.get()); }
    ~PrivateBus() { g_test_dbus_down(bus.get()); }
    Ref<GDBusConnection> connect() const {
        Error error;
        auto flags =
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        Ref<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus.get()), flags, nullptr, nullptr, error.out()));
        EXPECT_FALSE(error) << error->message;
        return c;
    }
};

// Runs the test thread's main context until `cond` holds or 10 s pass.
bool pump_until(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// Any client of the bus: it emits ActionInvoked and returns once the bus has routed it (the
// bus answers a later call only after that).
void emit_click(GDBusConnection* from, std::uint32_t id, const char* destination = nullptr) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(from, destination, kPath, kName, "ActionInvoked",
                                              g_variant_new("(us)", id, "default"), nullptr));
    Variant reply(g_dbus_connection_call_sync(from, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
    ASSERT_TRUE(reply);
}

// A notification daemon of the test: owns the name (or takes it over), offers actions, counts
// its notifications from 1 and reports clicks as the real one does.
struct StandInDaemon {
    Ref<GDBusConnection> conn;
    std::uint32_t next_id = 1;
    std::vector<std::string> links;  // the action of each notification, by id - 1
    unsigned object = 0;

    StandInDaemon(const PrivateBus& bus, bool take_over) : conn(bus.connect()) {
        Error error;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, error.out());
        static const GDBusInterfaceVTable vtable{&StandInDaemon::on_call, nullptr, nullptr, {}};
        object = g_dbus_connection_register_object(conn.get(), kPath, info->interfaces[0], &vtable,
                                                   this, nullptr, error.out());
        g_dbus_node_info_unref(info);
        EXPECT_NE(object, 0u);
        // ALLOW_REPLACEMENT | (take_over ? REPLACE_EXISTING : 0)
        const std::uint32_t flags = 1u | (take_over ? 2u : 0u);
        Variant reply(g_dbus_connection_call_sync(
            conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", kName, flags), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
        std::uint32_t result = 0;
        if (reply) g_variant_get(reply.get(), "(u)", &result);
        EXPECT_EQ(result, 1u) << "primary owner";
    }
    ~StandInDaemon() { g_dbus_connection_unregister_object(conn.get(), object); }

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<StandInDaemon*>(data);
        if (std::string(method) == "GetCapabilities") {
            const char* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(call,
                                                  g_variant_new("(^as)", const_cast<char**>(caps)));
            return;
        }
        GVariantIter* actions = nullptr;
        g_variant_get_child(params, 5, "as", &actions);
        std::string action;
        const char* a = nullptr;
        if (g_variant_iter_next(actions, "&s", &a)) action = a;
        g_variant_iter_free(actions);
        self->links.push_back(action);
        g_dbus_method_invocation_return_value(call, g_variant_new("(u)", self->next_id++));
    }
    void click(std::uint32_t id) { emit_click(conn.get(), id); }
};

struct Opened {
    std::vector<std::string> uris;
};

Notifier make_notifier(Opened& opened) {
    return Notifier("Kelvarin Recorder", "cz.kelvarin.recorder", {},
                    [&opened](const std::string& uri) { opened.uris.push_back(uri); });
}

TEST(NotifierBus, OnlyTheDaemonsOwnClicksOpenAndItsSuccessorIsFollowed) {
    PrivateBus bus;
    StandInDaemon first(bus, false);
    Ref<GDBusConnection> app = bus.connect();
    Ref<GDBusConnection> plain = bus.connect();
    Opened opened;
    Notifier notifier = make_notifier(opened);

    for (int i = 1; i <= 3; ++i)
        notifier.send(app.get(), {"Zápis", "", "https://notes.example.cz/" + std::to_string(i)});
    ASSERT_TRUE(pump_until([&] { return first.links.size() == 3; }));
    EXPECT_EQ(first.links, (std::vector<std::string>{"default", "default", "default"}));
    // The daemon's first clicks may come before the notifier has learnt who the daemon is;
    // clicking until one is taken stands in for the user, who clicks once the note shows.
    ASSERT_TRUE(pump_until([&] {
        if (opened.uris.empty()) first.click(3);
        g_main_context_iteration(nullptr, FALSE);
        return !opened.uris.empty();
    }));
    EXPECT_EQ(opened.uris, std::vector<std::string>{"https://notes.example.cz/3"});

    // A plain client's clicks, broadcast and sent to the program itself, reach the program
    // before the daemon's click on the second note: once that one opens, they were heard.
    emit_click(plain.get(), 1);
    emit_click(plain.get(), 1, g_dbus_connection_get_unique_name(app.get()));
    first.click(2);
    ASSERT_TRUE(pump_until([&] { return opened.uris.size() >= 2; }));
    EXPECT_EQ(opened.uris, (std::vector<std::string>{"https://notes.example.cz/3",
                                                     "https://notes.example.cz/2"}));
    first.click(1);
    ASSERT_TRUE(pump_until([&] { return opened.uris.size() == 3; }));
    EXPECT_EQ(opened.uris.back(), "https://notes.example.cz/1");

    // Another daemon takes the name over: the first is a plain client now, and the notes go
    // to the new one, whose clicks open them.
    StandInDaemon second(bus, true);
    notifier.send(app.get(), {"Zápis", "", "https://notes.example.cz/3"});
    notifier.send(app.get(), {"Zápis", "", "https://notes.example.cz/4"});
    ASSERT_TRUE(pump_until([&] { return second.links.size() == 2; }));
    // The old daemon's click on an id the new one gave too, before the new one's click.
    first.click(1);
    second.click(2);
    ASSERT_TRUE(pump_until([&] { return opened.uris.size() >= 4; }));
    EXPECT_EQ(opened.uris.size(), 4u);
    EXPECT_EQ(opened.uris.back(), "https://notes.example.cz/4");
    second.click(1);
    ASSERT_TRUE(pump_until([&] { return opened.uris.size() == 5; }));
    EXPECT_EQ(opened.uris.back(), "https://notes.example.cz/3");
}

}  // namespace
}  // namespace kelvarin::gtk
