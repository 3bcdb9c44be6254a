"""Who may open a notification's link, and which links there are: in a real notification daemon
(dunst) on the test's own bus and display, the notes' addresses a hostile server publishes
(a file, a share, a space or a control character in a web address) become no click, only a log
line; ActionInvoked signals forged by a plain client of the bus open nothing; a click in dunst
still opens each web address, once."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import APP_ID, check, main, wait_for  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402
from test_app import TOKEN  # noqa: E402
import test_notifications  # noqa: E402
from test_notifications import dunst_window, shown  # noqa: E402

GOOD = ["https://notes.example.invalid/m/a", "https://notes.example.invalid/m/b"]
HOSTILE = ["file:///etc/passwd", "smb://share.example.invalid/c/x",
           "https://notes.example.invalid/m/x y", "https://notes.example.invalid/m/\x07x"]
# The published notes of every address above, plus the missing sound tools of this desktop.
ON_SCREEN = len(GOOD) + len(HOSTILE) + 1
FORGED_IDS = range(1, 40)


def start_dunst(s):
    """dunst as in the notifications test, but without a browser of its own: a click on a
    notification without an action would have dunst open an address found in its text."""
    test_notifications.start_dunst(
        s, test_notifications.DUNSTRC.replace("[global]\n", "[global]\n    browser = /bin/true\n", 1))


def opener_for_everything(s):
    """The fake opener also as the handler of files and shares, so that whatever reached the
    desktop's handler would be seen."""
    opened = s.fake_opener()
    apps = os.path.join(s.data_home, "applications")
    types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/smb",
             "x-scheme-handler/file", "text/plain", "application/octet-stream"]
    with open(os.path.join(apps, "kelvarin-test-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                f"Exec={os.path.join(s.root, 'opener.sh')} %u\nMimeType={';'.join(types)};\n")
    with open(os.path.join(s.config_home, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}=kelvarin-test-opener.desktop\n" for t in types))
    return opened


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [ln for ln in f.read().split("\n") if ln]


def forge_clicks(s):
    """ActionInvoked for every id dunst can have given, from a client of the bus that is not the
    daemon: broadcast, and sent to the program's own name. Returns once the bus has them all."""
    address = s.env["DBUS_SESSION_BUS_ADDRESS"]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    plain = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    (app_owner,) = plain.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", GLib.Variant("(s)", (APP_ID,)), GLib.VariantType("(s)"),
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()
    for dest in (None, app_owner):
        for nid in FORGED_IDS:
            plain.emit_signal(dest, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                              "ActionInvoked", GLib.Variant("(us)", (nid, "default")))
    plain.flush_sync(None)
    # A round trip after the signals: the bus has routed them before it answers.
    plain.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", None,
                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None)
    plain.close_sync(None)


def test_only_the_daemons_clicks_open_only_web_addresses(session):
    s = session(capabilities="none")
    s.start_desktop()
    start_dunst(s)
    s.start_bus_fixture()
    s.start_server()
    s.server_post("/_test/config", {"token": TOKEN})
    opened = opener_for_everything(s)
    now_s = int(time.time())
    sql = ""
    for i, url in enumerate(GOOD + HOSTILE):
        s.server_post("/_test/set-status", {"id": f"srv-{i}", "status": "done", "title": f"Porada {i}",
                                            "web_url": url})
        sql += ("INSERT INTO recordings(id, started_at_ms, duration_ms, state, server_id, uploaded_at, "
                f"created_at) VALUES ('rec-{i}', {(now_s - 600 + i) * 1000}, 5000, 'uploaded', 'srv-{i}', "
                f"{now_s - 60}, {now_s - 600});\n")
    s.seed_store({"server_url": s.server_url, "device_token": TOKEN, "onboarding_done": "1"}, sql)
    nobin = os.path.join(s.root, "nobin")
    os.makedirs(nobin, exist_ok=True)
    s.start_app("--minimized", extra_env={"PATH": nobin})
    s.wait_registered()

    wait_for(lambda: s.query("select count(*) from recordings where state = 'published'")
             == [(len(GOOD) + len(HOSTILE),)], 120, "every recording published")
    # Each hostile address: a log line, and no click on its notification.
    wait_for(lambda: s.log().count("oznámení bez odkazu") == len(HOSTILE), 20,
             "a log line for each address that is no web address")
    for url in HOSTILE[:2]:
        check(f'adresu "{url}" neotevírám' in s.log(), f"log line naming {url}")
    wait_for(lambda: shown(s) >= ON_SCREEN, 30, "the notifications on screen")
    wid = wait_for(lambda: dunst_window(s), 20, "dunst's window")

    forge_clicks(s)
    # A click in dunst on each notification in turn, the top one each time (the click closes
    # it). The forged signals reached the bus before the first click: had they been taken,
    # their openings would be logged before that click's.
    check(s.log().count("oznámení: otevírám") == 0, "nothing opened before the first click")
    clicks_that_opened = 0
    for left in range(ON_SCREEN, 0, -1):
        before = len(lines(opened))
        logged = s.log().count("oznámení: otevírám")
        geo = s.geometry(wid)
        s.run(["xdotool", "mousemove", str(int(geo["x"]) + 200), str(int(geo["y"]) + 20), "click", "1"],
              check_rc=True)
        wait_for(lambda: shown(s) < left, 20, "the clicked notification closed")
        if s.log().count("oznámení: otevírám") > logged:
            check(s.log().count("oznámení: otevírám") == logged + 1, "one opening for one click")
            wait_for(lambda: len(lines(opened)) > before, 20, "the clicked address opened")
            check(len(lines(opened)) == before + 1, f"one address opened by one click: {lines(opened)}")
            clicks_that_opened += 1
        if left > 1:
            wid = wait_for(lambda: dunst_window(s), 20, "dunst's window")
    # Both web addresses were opened, once each, and nothing else reached the handler.
    check(clicks_that_opened == len(GOOD), f"{clicks_that_opened} clicks opened an address")
    check(sorted(lines(opened)) == sorted(GOOD), f"opened: {lines(opened)}")
    check(s.log().count("oznámení: otevírám") == len(GOOD), "openings logged")


if __name__ == "__main__":
    main([test_only_the_daemons_clicks_open_only_web_addresses])
