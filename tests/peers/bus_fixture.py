#!/usr/bin/python3
"""Stands in for the desktop on a private session bus: owns org.kde.StatusNotifierWatcher,
org.freedesktop.Notifications and the settings portal's colour scheme, and writes one JSON line
per registration and notification.

usage: bus_fixture.py EVENTS_FILE [CAPABILITIES]   (capabilities comma-separated, default "body";
"none" leaves org.freedesktop.Notifications to a real notification daemon)
Prints "ready" once its names are owned."""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFY_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""

PORTAL_XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""

events_path = sys.argv[1]
caps = (sys.argv[2] if len(sys.argv) > 2 else "body").split(",")
items = []
next_id = [1]
owned = set()
# The desktop's colour scheme (1 dark, 2 light); a line "scheme N" on stdin changes it.
scheme = [1]
connection = [None]


def record(entry):
    with open(events_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        # Hosts accept either a bus name or an object path of the sender.
        item = service if service.startswith(":") or "." in service.split("/")[0] else sender + service
        if item not in items:
            items.append(item)
        record({"kind": "register", "service": service, "sender": sender})
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def watcher_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if prop == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def notify_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        record({"kind": "notify", "app": app, "summary": summary, "body": body,
                "hints": {k: str(v) for k, v in hints.items()}, "timeout": timeout})
        nid = next_id[0]
        next_id[0] += 1
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "GetCapabilities":
        record({"kind": "capabilities"})
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fixture", "kelvarin", "1", "1.2")))
    elif method == "CloseNotification":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def portal_call(conn, sender, path, iface, method, params, invocation):
    ns, key = params.unpack()
    if (ns, key) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
        return
    value = GLib.Variant("u", scheme[0])
    # Read() answers with one more level of variant than ReadOne() does.
    invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value) if method == "Read" else value,)))


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        return False
    parts = line.split()
    if len(parts) == 2 and parts[0] == "scheme":
        scheme[0] = int(parts[1])
        connection[0].emit_signal(None, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", GLib.Variant("(ssv)", ("org.freedesktop.appearance",
                                                                           "color-scheme", GLib.Variant("u", scheme[0]))))
    return True


def on_bus(conn, name):
    w = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    n = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML).interfaces[0]
    conn.register_object("/StatusNotifierWatcher", w, watcher_call, watcher_get, None)
    conn.register_object("/org/freedesktop/Notifications", n, notify_call, None, None)
    p = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
    conn.register_object("/org/freedesktop/portal/desktop", p, portal_call, lambda *a: GLib.Variant("u", 2), None)
    connection[0] = conn


def on_name(conn, name):
    owned.add(name)
    if len(owned) == len(NAMES):
        print("ready", flush=True)


def on_lost(conn, name):
    print(f"bus_fixture: lost {name}", file=sys.stderr, flush=True)
    sys.exit(1)


NAMES = ["org.kde.StatusNotifierWatcher", "org.freedesktop.portal.Desktop"]
if caps != ["none"]:
    NAMES.append("org.freedesktop.Notifications")
for i, bus_name in enumerate(NAMES):
    Gio.bus_own_name(Gio.BusType.SESSION, bus_name, Gio.BusNameOwnerFlags.NONE, on_bus if i == 0 else None,
                     on_name, on_lost)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
GLib.MainLoop().run()
