"""The real program on a private desktop: the first start, the tray and its icon, recording
from the tray with the WAV stand-in (no sound tools on the program's PATH), quitting and
SIGTERM while recording, and a device token that the server rejects."""
import os
import signal
import stat
import sys
import time

from gi.repository import GLib

# The desktop fixture lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import APP_ID, Failure, check, main, png_pixels, wait_for  # noqa: E402

TOKEN = "tok-gui-1"


def start(session, *args, token=TOKEN, server_token=TOKEN, capabilities="body", wm=True, seed=None, sql="",
          before=None, extra_env=None):
    s = session(capabilities=capabilities)
    s.start_desktop(wm=wm)
    s.start_bus_fixture()
    s.start_server()
    s.server_post("/_test/config", {"token": server_token})
    if before:
        before(s)
    settings = {"server_url": s.server_url}
    if token:
        settings["device_token"] = token
    settings.update(seed or {})
    s.seed_store(settings, sql)
    # No sound tools: the program records test tones into WAV segments.
    s.nobin = os.path.join(s.root, "nobin")
    os.makedirs(s.nobin, exist_ok=True)
    s.start_app(*args, extra_env={"PATH": s.nobin, **(extra_env or {})})
    s.wait_registered()
    s.wait_log(r"ikona kelvarin-recorder v liště vytvořena")
    return s


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def title(s):
    return s.tray_props()["Title"]


def wait_title(s, text, timeout=20):
    return wait_for(lambda: title(s) == text or None, timeout, f"tray title {text!r} (now {title(s)!r})")


def icon_png(s):
    props = s.tray_props()
    return os.path.join(props["IconThemePath"], props["IconName"] + ".png")


def alpha_at(s, x, y):
    w, h, rows = png_pixels(icon_png(s))
    return rows[y][x * 4:x * 4 + 4]


def test_fresh_start(session):
    s = start(session)
    d = s.data_dir
    # Private from the start: the data directory, its folders, the log files, the tray icons.
    for rel in ["", "logs", "segments", "recordings", "test"]:
        check(mode(os.path.join(d, rel)) == 0o700, f"mode of {rel or 'data dir'}: {oct(mode(os.path.join(d, rel)))}")
    for name in ["Kelvarin Recorder.log", "kelvarin-recorder.log"]:
        p = os.path.join(d, "logs", name)
        check(mode(p) == 0o600, f"mode of {name}: {oct(mode(p))}")
        check("startuje, data v" in open(p, encoding="utf-8").read(), f"{name} holds the start line")
    tray_dir = os.path.join(s.runtime, APP_ID, "tray")
    check(mode(tray_dir) == 0o700 and mode(os.path.dirname(tray_dir)) == 0o700, "tray icon dir is private")
    s.wait_log(r"Kelvarin Recorder 0\.1\.2 startuje, data v " + d)
    s.wait_log(r"token je platný")
    # The first start enables the login autostart with --minimized.
    entry = os.path.join(s.config_home, "autostart", "kelvarin-recorder.desktop")
    wait_for(lambda: os.path.exists(entry), 10, "autostart entry")
    text = open(entry, encoding="utf-8").read()
    check(mode(entry) == 0o644 and "--minimized" in text and "Exec=" in text, f"autostart entry: {text}")
    # Without --minimized the main window comes up.
    wid = wait_for(lambda: s.window("Kelvarin Recorder"), 30, "the main window")
    g = s.geometry(wid)
    check((g["w"], g["h"]) == ("420", "620"), f"main window size: {g}")
    s.wait_log(r'odpověď na check_app_version')  # the page's last start-up call
    s.screenshot_drawn("main-window", wid)
    s.screenshot("main-window-desktop")
    # The tray: item, title, menu and picture.
    props = s.tray_props()
    check(props["Id"] == "kelvarin-recorder" and props["Status"] == "Active", f"tray item: {props}")
    wait_title(s, "Kelvarin Recorder — Připraveno")
    menu = s.menu()
    got = [(m["type"], m["label"], m["enabled"], m["toggle-type"]) for m in menu]
    want = [("standard", "Připraveno", False, ""), ("separator", "", True, ""),
            ("standard", "Nahrát teď", True, ""), ("standard", "Pauza", False, ""), ("separator", "", True, ""),
            ("standard", "Otevřít Kelvarin Recorder", True, ""), ("standard", "Otevřít Kelvarin web", True, ""),
            ("separator", "", True, ""), ("standard", "Spustit po přihlášení", True, "checkmark"),
            ("standard", "Ukončit", True, "")]
    check(got == want, f"menu: {got}")
    check(menu[8]["toggle"] == 1, "autostart checked")
    # The idle ring: transparent corners and centre, opaque on the ring, its grey colour.
    w, h, rows = png_pixels(icon_png(s))
    check((w, h) == (32, 32), "icon size")
    check(rows[0][3] == 0 and rows[16][16 * 4 + 3] == 0, "idle icon: corner and centre transparent")
    ring = rows[16][int(16 - 0.33 * 32) * 4:int(16 - 0.33 * 32) * 4 + 4]
    check(tuple(ring) == (208, 212, 217, 255), f"idle ring pixel: {tuple(ring)}")
    # The first start told the user which sound tools are missing.
    s.wait_event("notify", lambda e: e["summary"] == "Nahrávání není k dispozici" and e["app"] == "Kelvarin Recorder")
    check(len(s.events("capabilities")) == 1, "capabilities asked once")


def test_minimized_start_and_autostart_toggle(session):
    s = start(session, "--minimized")
    # Start-up has queued its window, if any, before the tray answers: a shown window would
    # have built its page by now.
    s.settle()
    check("stránka okna main se načítá" not in s.log(), "the main window was shown with --minimized")
    check(not s.window("Kelvarin Recorder"), "no window with --minimized")
    entry = os.path.join(s.config_home, "autostart", "kelvarin-recorder.desktop")
    wait_for(lambda: os.path.exists(entry), 10, "autostart entry")
    # The check item: a click turns autostart off, the entry goes and the mark follows.
    s.click("Spustit po přihlášení")
    wait_for(lambda: not os.path.exists(entry), 10, "autostart entry removed")
    wait_for(lambda: s.menu_item("Spustit po přihlášení")["toggle"] == 0, 10, "check mark cleared")
    # The first-run default is past its last step (it notes that it was applied), and what the
    # tray had queued is done: nothing turns autostart back on.
    wait_for(lambda: s.query("select value from settings where key='autostart_defaulted'") == [("1",)], 10,
             "the first-run default noted")
    s.settle()
    check(s.menu_item("Spustit po přihlášení")["toggle"] == 0 and not os.path.exists(entry), "stays off")
    s.click("Spustit po přihlášení")
    wait_for(lambda: os.path.exists(entry), 10, "autostart entry back")
    wait_for(lambda: s.menu_item("Spustit po přihlášení")["toggle"] == 1, 10, "check mark set")
    # The tray's open_window shows the main window.
    s.click("Otevřít Kelvarin Recorder")
    wait_for(lambda: s.window("Kelvarin Recorder"), 20, "the main window")


def test_record_from_the_tray(session):
    s = start(session, "--minimized")
    wait_title(s, "Kelvarin Recorder — Připraveno")
    clicked = time.monotonic()
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám 00:0"), 15, "recording title")
    check(s.menu_item("Zastavit nahrávání")["enabled"] and s.menu_item("Pauza")["enabled"], "recording menu")
    check(s.menu_item("Nahrávám")["enabled"] is False, "status item shows the state")
    check(tuple(alpha_at(s, 16, 16)) == (229, 72, 77, 255), "recording disc in the middle")
    time.sleep(1.5)
    s.click("Pauza")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Pozastaveno"), 10, "paused title")
    check(s.menu_item("Pokračovat")["enabled"], "resume item")
    check(alpha_at(s, 16, 16)[3] == 0, "paused icon is transparent between the bars")
    s.click("Pokračovat")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám"), 10, "recording again")
    time.sleep(1.5)
    s.click("Zastavit nahrávání")
    s.wait_log(r"nahrávání \S+ zastaveno, ve frontě")
    # The recording cannot be longer than the time from the first click to its stop, however
    # long a busy machine made the waits.
    longest_ms = (time.monotonic() - clicked) * 1000
    rows = wait_for(lambda: s.query("select id, state, file_path, duration_ms from recordings"), 10, "the row")
    check(len(rows) == 1, f"rows: {rows}")
    rec_id, state, path, duration = rows[0]
    check(state in ("queued", "uploading", "uploaded", "published"), f"state {state}")
    check(path.endswith(".wav") and os.path.exists(path) and os.path.getsize(path) > 44, f"file {path}")
    check(2000 <= duration <= longest_ms, f"duration {duration} (at most {longest_ms:.0f})")
    wait_for(lambda: s.menu_item("Nahrát teď"), 10, "idle menu")
    check(s.menu_item("Pauza")["enabled"] is False, "pause disabled when idle")
    # The upload reached the local server with the device token.
    ups = wait_for(lambda: [r for r in s.server_requests() if r["method"] == "POST" and r["path"] == "/api/recordings"],
                   30, "the upload")
    auth = {k.lower(): v for k, v in ups[0]["headers"].items()} if isinstance(ups[0]["headers"], dict) else \
        {k.lower(): v for k, v in ups[0]["headers"]}
    check(auth.get("authorization") == f"Bearer {TOKEN}", f"upload authorization: {auth.get('authorization')}")
    # The device token never reaches the logs.
    check(TOKEN not in s.log(), "token in the log")


def refuse_uploads(s):
    # Uploads fail for the whole test, so a queued row stays queued.
    s.server_post("/_test/script", {"method": "POST", "path": "/api/recordings", "status": 503,
                                    "body": "{}", "repeat": 1000})


def test_quit_while_recording(session):
    s = start(session, "--minimized", before=refuse_uploads)
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám"), 15, "recording")
    time.sleep(1.5)
    s.click("Ukončit")
    check(s.wait_exit(30) == 0, "exit status")
    rows = s.query("select state, file_path from recordings")
    check(len(rows) == 1 and rows[0][0] == "queued" and os.path.exists(rows[0][1]), f"rows after quit: {rows}")
    # The way out flushed the logs: the files end with the last line.
    for name in ["Kelvarin Recorder.log", "kelvarin-recorder.log"]:
        last = open(os.path.join(s.data_dir, "logs", name), encoding="utf-8").read().splitlines()[-1]
        check(last.endswith("konec, kód 0"), f"last line of {name}: {last}")


def test_second_quit_exits_at_once(session):
    s = start(session, "--minimized")
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám"), 15, "recording")
    s.click("Ukončit")
    try:
        s.click("Ukončit")
    except GLib.Error as e:
        # The first quit may already have ended the program, while the second click was on
        # its way: the bus then says the recipient left without replying.
        check(s.app.poll() is not None or "NoReply" in str(e) or "ServiceUnknown" in str(e),
              f"second quit: {e}")
    # The exit itself is the proof; the bound only keeps a hung program from holding the run.
    check(s.wait_exit(60) == 0, "exit status")


def test_sigterm_while_recording(session):
    s = start(session, "--minimized", before=refuse_uploads)
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám"), 15, "recording")
    time.sleep(1.5)
    s.app.send_signal(signal.SIGTERM)
    check(s.wait_exit(30) == 0, "exit status after SIGTERM")
    rows = s.query("select state from recordings")
    check(rows == [("queued",)], f"rows after SIGTERM: {rows}")
    check("ukončuji na signál SIGTERM" in s.log(), "signal logged")
    check("ukončuji na žádost z tray menu" not in s.log(), "a signal logged as a tray quit")


def test_second_signal_exits_at_once(session):
    s = start(session, "--minimized")
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám"), 15, "recording")
    s.app.send_signal(signal.SIGINT)
    s.app.send_signal(signal.SIGHUP)
    check(s.wait_exit(60) == 0, "exit status")


def test_rejected_token(session):
    s = start(session, "--minimized", token="tok-stale", server_token="tok-current")
    wait_title(s, "Kelvarin Recorder — Nespárováno — připoj k Kelvarin")
    s.wait_event("notify", lambda e: e["summary"] == "Kelvarin Recorder" and
                 e["body"] == "Zařízení bylo odpojeno, spáruj ho prosím znovu.")
    wait_for(lambda: s.query("select value from settings where key='device_token'") == [], 10, "token removed")
    # The attention mark: the exclamation's bar in the middle column, amber.
    check(tuple(alpha_at(s, 16, 10)) == (245, 165, 36, 255), "attention icon")
    check("tok-stale" not in s.log(), "token in the log")


def test_notification_text_and_markup(session):
    # A recording the server has published meanwhile: its title comes from outside. With a
    # notification server that reads body markup it is escaped, otherwise sent as it is.
    now_ms = int(time.time() * 1000)
    sql = ("INSERT INTO recordings(id, started_at_ms, duration_ms, state, server_id, uploaded_at, created_at) "
           f"VALUES ('rec-1', {now_ms - 60000}, 5000, 'uploaded', 'srv-1', {now_ms}, {now_ms - 60000});\n")

    def published(s):
        s.server_post("/_test/set-status", {"id": "srv-1", "status": "done", "title": "Q&A <draft>",
                                            "web_url": "https://example.invalid/m/1"})
    for caps, body in [("body", "Q&A <draft>\nhttps://example.invalid/m/1"),
                       ("body,body-markup", "Q&amp;A &lt;draft&gt;\nhttps://example.invalid/m/1")]:
        s = start(session, "--minimized", capabilities=caps, sql=sql, before=published)
        e = s.wait_event("notify", lambda e: e["summary"] == "Zápis ze schůzky je hotový")
        check(e[0]["body"] == body, f"{caps}: body {e[0]['body']!r}")
        s.stop()


if __name__ == "__main__":
    main([test_fresh_start, test_minimized_start_and_autostart_toggle, test_record_from_the_tray,
          test_quit_while_recording, test_second_quit_exits_at_once, test_sigterm_while_recording,
          test_second_signal_exits_at_once, test_rejected_token, test_notification_text_and_markup])
