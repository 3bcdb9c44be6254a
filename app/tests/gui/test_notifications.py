"""The real program's notifications in a real notification daemon (dunst, on the test's own bus
and display): each carries the program's own icon, "Zápis ze schůzky je hotový" opens the notes'
address when clicked, a rejected upload reads in Czech, and the main window has the program's
icon too."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import Skip, check, main, png_pixels, wait_for  # noqa: E402
from gi.repository import GLib  # noqa: E402
from test_app import TOKEN  # noqa: E402

NOTES_URL = "https://example.invalid/m/1"
# The program's icon is drawn in this red (the recording dot inside the idle ring).
ICON_RED = (229, 72, 77)
DUNSTRC = """[global]
    font = DejaVu Sans 10
    width = 420
    origin = top-right
    offset = 10x10
    icon_position = left
    min_icon_size = 32
    max_icon_size = 32
    show_age_threshold = -1
    idle_threshold = 0
    sticky_history = true
    frame_width = 1
    mouse_left_click = do_action, close_current
[urgency_low]
    background = "#222222"
    foreground = "#ffffff"
    timeout = 0
[urgency_normal]
    background = "#222222"
    foreground = "#ffffff"
    timeout = 0
"""


def start_dunst(s, config=DUNSTRC):
    if not os.path.exists("/usr/bin/dunst"):
        raise Skip("dunst is not installed (scripts/install-deps.sh installs it)")
    rc = os.path.join(s.root, "dunstrc")
    with open(rc, "w") as f:
        f.write(config)
    s._spawn(["dunst", "-config", rc], stdout=open(os.path.join(s.root, "dunst.log"), "w"),
             stderr=subprocess.STDOUT)

    def owned():
        (has,) = s._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         GLib.Variant("(s)", ("org.freedesktop.Notifications",)), "(b)")
        return has
    wait_for(owned, 20, "dunst on the bus")


def shown(s):
    """How many notifications dunst shows now."""
    p = subprocess.run(["dunstctl", "count", "displayed"], env=s.env, capture_output=True, text=True, timeout=10)
    return int(p.stdout.strip() or 0)


def dunst_window(s):
    out = s.run(["xdotool", "search", "--onlyvisible", "--class", "Dunst"])
    ids = out.split()
    return ids[-1] if ids else None


def red_pixels(path):
    w, h, rows = png_pixels(path)
    count = 0
    for row in rows:
        for x in range(w):
            r, g, b = row[4 * x], row[4 * x + 1], row[4 * x + 2]
            if abs(r - ICON_RED[0]) < 30 and abs(g - ICON_RED[1]) < 30 and abs(b - ICON_RED[2]) < 30:
                count += 1
    return count


def png(s, name, wid):
    path = os.path.join(s.shots, f"notifications-{name}.png")
    s.run(["import", "-window", wid, "-define", "png:color-type=6", path], check_rc=True)
    return path


def test_notifications_in_dunst(session):
    s = session(capabilities="none")
    s.start_desktop()
    start_dunst(s)
    s.start_bus_fixture()
    s.start_server()
    s.server_post("/_test/config", {"token": TOKEN})
    opened = s.fake_opener()
    # One upload the server has published meanwhile, one it rejects for good.
    now_ms = int(time.time() * 1000)
    s.server_post("/_test/set-status", {"id": "srv-1", "status": "done", "title": "Porada",
                                        "web_url": NOTES_URL})
    s.server_post("/_test/script", {"method": "POST", "path": "/api/recordings", "status": 413,
                                    "body": json.dumps({"error": "payload_too_large"}),
                                    "headers": [["Content-Type", "application/json"]]})
    # A recording's file lies where the join puts it, named after its row.
    rec_id = "0b5e7c1a-4f3d-4a8e-9c2b-000000000002"
    os.makedirs(os.path.join(s.data_dir, "recordings"), mode=0o700, exist_ok=True)
    wav = os.path.join(s.data_dir, "recordings", rec_id + ".wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "1", "sine", "440"], check=True)
    sql = ("INSERT INTO recordings(id, started_at_ms, duration_ms, state, server_id, uploaded_at, created_at) "
           f"VALUES ('rec-1', {now_ms - 60000}, 5000, 'uploaded', 'srv-1', {now_ms // 1000}, {now_ms // 1000 - 60});\n"
           "INSERT INTO recordings(id, started_at_ms, duration_ms, file_path, file_size, state, created_at) "
           f"VALUES ('{rec_id}', {now_ms - 30000}, 1000, '{wav}', "
           f"{os.path.getsize(wav)}, 'queued', {now_ms // 1000 - 30});\n")
    s.seed_store({"server_url": s.server_url, "device_token": TOKEN, "onboarding_done": "1"}, sql)
    s.nobin = os.path.join(s.root, "nobin")
    os.makedirs(s.nobin, exist_ok=True)
    s.start_app("--minimized", extra_env={"PATH": s.nobin})
    s.wait_registered()

    # The rejected upload: its Czech text in the notification; the technical text stays stored.
    wait_for(lambda: s.query("select state from recordings where id like '0b5e%'") == [("failed",)], 60,
             "the upload rejected for good")
    check(s.query("select last_error from recordings where id like '0b5e%'")
          == [("server error 413 (payload_too_large)",)], "technical text in the store")
    wait_for(lambda: s.query("select state from recordings where id = 'rec-1'") == [("published",)], 90,
             "the recording published")
    # Three on screen: the missing sound tools (this desktop has none), the rejected upload and
    # the published notes.
    wait_for(lambda: shown(s) >= 3, 30, "the notifications on screen")
    wid = wait_for(lambda: dunst_window(s), 20, "dunst's window")
    # Each notification carries the program's icon, drawn by dunst beside its text.
    wait_for(lambda: (lambda p: p if red_pixels(p) > 3 * 150 else None)(png(s, "dunst", wid)), 20,
                    "the program's icon beside each of the three notifications")

    # A click on the published one opens the notes, as a click on its row in the list does.
    # dunst stacks them in the order they came: the published one is the last.
    geo = s.geometry(wid)
    s.run(["xdotool", "mousemove", str(int(geo["x"]) + 200), str(int(geo["y"]) + int(geo["h"]) - 25),
           "click", "1"], check_rc=True)
    wait_for(lambda: os.path.exists(opened) and NOTES_URL in open(opened).read().split(), 20,
             "the notes' address opened by the click")
    s.wait_log(r"oznámení: otevírám " + NOTES_URL.replace(".", r"\."))

    out = subprocess.run(["dunstctl", "history"], env=s.env, capture_output=True, text=True, timeout=10).stdout
    history = json.loads(out)["data"][0]
    by_summary = {n["summary"]["data"]: n for n in history}
    check("Zápis ze schůzky je hotový" in by_summary, f"history: {list(by_summary)}")
    pub = by_summary["Zápis ze schůzky je hotový"]
    check(pub["body"]["data"] == f"Porada\n{NOTES_URL}", f"published body {pub['body']['data']!r}")
    check(pub["appname"]["data"] == "Kelvarin Recorder", f"app name {pub['appname']['data']!r}")

    # Close the other one to read it from the history too.
    subprocess.run(["dunstctl", "close-all"], env=s.env, timeout=10)
    out = subprocess.run(["dunstctl", "history"], env=s.env, capture_output=True, text=True, timeout=10).stdout
    by_summary = {n["summary"]["data"]: n for n in json.loads(out)["data"][0]}
    failed = by_summary.get("Nahrávku se nepodařilo odeslat")
    check(failed and failed["body"]["data"] == "Server odpověděl chybou 413 (payload_too_large).",
          f"failed upload's body: {failed and failed['body']['data']!r}")

    # The main window carries the same icon (_NET_WM_ICON, read by the window manager).
    s.click("Otevřít Kelvarin Recorder")
    win = wait_for(lambda: s.window("Kelvarin Recorder"), 30, "the main window")
    script = ("import sys\nfrom Xlib import display, Xatom\n"
              "d = display.Display(); w = d.create_resource_object('window', int(sys.argv[1], 0))\n"
              "p = w.get_full_property(d.intern_atom('_NET_WM_ICON'), Xatom.CARDINAL)\n"
              "print(' '.join(str(v) for v in (p.value if p else [])))\n")
    icon = [int(v) for v in subprocess.run(["/usr/bin/python3", "-c", script, win], env=s.env, capture_output=True,
                                           text=True, timeout=10, check=True).stdout.split()]
    check(icon[:2] == [32, 32], f"window icon size: {icon[:2]}")
    red = sum(1 for v in icon[2:] if (v >> 24) > 200 and abs(((v >> 16) & 255) - ICON_RED[0]) < 10
              and abs(((v >> 8) & 255) - ICON_RED[1]) < 10 and abs((v & 255) - ICON_RED[2]) < 10)
    check(red > 100, f"the window's icon is the program's ({red} red pixels)")


if __name__ == "__main__":
    main([test_notifications_in_dunst])
