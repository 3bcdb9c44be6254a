#!/usr/bin/python3
"""A stand-in for the desktop's settings portal on the session bus, for tests.

Answers org.freedesktop.portal.Settings.Read for org.freedesktop.appearance color-scheme with
the given scheme (dark: 1, light: 2) and prints "READY" once the name is owned. Ends when its
standard input closes or on SIGTERM.

Usage: fake_portal.py light|dark
"""

import signal
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
IFACE = "org.freedesktop.portal.Settings"


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, PATH)
        self.scheme = scheme

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if namespace == "org.freedesktop.appearance" and key == "color-scheme":
            return dbus.UInt32(self.scheme, variant_level=1)
        raise dbus.exceptions.DBusException("org.freedesktop.portal.Error.NotFound", "Requested setting not found")

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if namespace == "org.freedesktop.appearance" and key == "color-scheme":
            return dbus.UInt32(self.scheme)
        raise dbus.exceptions.DBusException("org.freedesktop.portal.Error.NotFound", "Requested setting not found")

    @dbus.service.signal(IFACE, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    scheme = {"dark": 1, "light": 2}[sys.argv[1]]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    _service = Settings(bus, scheme)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())

    def watch_stdin():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("READY", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
