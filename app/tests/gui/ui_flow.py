#!/usr/bin/python3
"""The real program's main window under Xvfb, driven as a user would.

For light and dark (through a stand-in settings portal): a fresh data directory whose store
only names the local test server, the program started in its own session bus, the wizard read
from a screenshot ("Vítej v Kelvarin Recorder", "Krok 1 ze 4"), the server address typed and
"Pokračovat" pressed with xdotool, the code approved on the test server, the readiness and test
steps passed, "Hotovo" pressed, and the store then holding `onboarding_done`. Screenshots of every
view go to the given directory.

Usage: ui_flow.py PROGRAM SCREENSHOT_DIR
"""

import json
import os
import re
import sqlite3
import subprocess
import sys
import time
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
PEERS = os.path.join(ROOT, "tests", "peers")
sys.path.insert(0, PEERS)
from desktop import START_S, Child, LocalServer, read_line, run_on_private_display  # noqa: E402

FAKE_PORTAL = os.path.join(PEERS, "fake_portal.py")
STORE_HEADER = os.path.join(ROOT, "core", "include", "kelvarin", "core", "store.hpp")
APP_ID = "cz.kelvarin.recorder"
WINDOW_TITLE = "Kelvarin Recorder"
SHOWN_CODE = "PAIR-TEST"
WAIT_S = 30
RUN_LIMIT_S = 240


def log(*args):
    print("ui-flow:", *args, flush=True)


def fail(what):
    raise AssertionError(what)


def wait_for(pred, what, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.2)
    fail("timed out: " + what)


def outer(program, shots):
    """Runs the flows inside an Xvfb with openbox and a session bus of their own."""
    return run_on_private_display([os.path.abspath(__file__), "--inner", program, shots], "kelvarin-ui-flow-",
                                  RUN_LIMIT_S, wm=True, say=log, XDG_SESSION_TYPE="x11", LANG="C.UTF-8")


def seed_store(data_dir, server_url):
    """The store of a fresh start, naming only the local test server (never another address)."""
    text = open(STORE_HEADER, encoding="utf-8").read()
    schema = text.split('kSchema = R"(', 1)[1].split(')"', 1)[0]
    os.makedirs(data_dir, mode=0o700)
    db = sqlite3.connect(os.path.join(data_dir, "queue.sqlite3"))
    db.executescript(schema)
    db.execute("INSERT INTO settings(key, value) VALUES('server_url', ?)", (server_url,))
    db.commit()
    db.close()
    os.chmod(os.path.join(data_dir, "queue.sqlite3"), 0o600)


def setting(data_dir, key):
    db = sqlite3.connect(os.path.join(data_dir, "queue.sqlite3"), timeout=5)
    try:
        row = db.execute("SELECT value FROM settings WHERE key = ?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        db.close()


def xdo(*args, env):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20).stdout.strip()


def screenshot(window, path, env):
    subprocess.run(["import", "-window", window, path], env=env, check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ocr(path, env):
    """The words a screenshot shows, folded as fold() does."""
    big = path + ".ocr.png"
    subprocess.run(["convert", path, "-resize", "300%", "-colorspace", "Gray", "-normalize", big],
                   env=env, check=True, timeout=30)
    # One thread: on a busy machine tesseract's own threads slow it down by orders of magnitude.
    out = subprocess.run(["tesseract", big, "-", "-l", "ces"], env=dict(env, OMP_THREAD_LIMIT="1"),
                         capture_output=True, text=True, timeout=60).stdout
    os.remove(big)
    return fold(out)


def fold(text):
    """Lower case without white space and without diacritics, which OCR gets wrong most often."""
    plain = "".join(c for c in unicodedata.normalize("NFKD", text) if not unicodedata.combining(c))
    return re.sub(r"\s+", "", plain).lower()


def fake_browser(home, config_home, data_home):
    """The desktop's handler for web addresses: records each address it is given."""
    opened = os.path.join(home, "opened.txt")
    script = os.path.join(home, "record-url")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(data_home, "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, "kelvarin-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(config_home, exist_ok=True)
    with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=kelvarin-test-browser.desktop\n"
                "x-scheme-handler/https=kelvarin-test-browser.desktop\n")
    return opened


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def flow(program, shots, scheme, base, env):
    home = os.path.join(base, scheme)
    os.makedirs(home)
    data_home = os.path.join(home, "data")
    config_home = os.path.join(home, "config")
    data_dir = os.path.join(data_home, APP_ID)
    penv = dict(env, HOME=home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=config_home,
                XDG_CACHE_HOME=os.path.join(home, "cache"), KELVARIN_LOG="debug")
    opened = fake_browser(home, config_home, data_home)
    server = LocalServer()
    portal = Child([sys.executable, FAKE_PORTAL, scheme], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                   text=True)
    app = None

    def shot_until(name, words, what):
        path = os.path.join(shots, f"gui-{name}-{scheme}.png")

        seen = {"text": ""}

        def shows():
            screenshot(window, path, env)
            seen["text"] = ocr(path, env)
            return all(fold(w) in seen["text"] for w in words)

        try:
            wait_for(shows, f"{what} on screen ({scheme})")
        except AssertionError as e:
            raise AssertionError(f"{e}; the screen reads: {seen['text'][:300]}") from None
        log(scheme, what, "shown")

    try:
        if read_line(portal.proc.stdout, START_S, "the settings portal").strip() != "READY":
            fail("settings portal did not start")
        seed_store(data_dir, server.url)
        # A pairing the test itself starts, so that it knows the code; the program's start
        # request is answered with it.
        ticket = json.loads(server.post("/api/pair/start", {"device_name": "ui-flow", "platform": "linux"}))
        # The page shows the code as the server sends it; letters read off the screen more surely
        # than random digits. The server knows the pairing by its poll secret.
        shown = dict(ticket, code=SHOWN_CODE)
        server.post("/_test/script", {"method": "POST", "path": "/api/pair/start", "status": 200,
                                      "headers": [["Content-Type", "application/json"]], "body": json.dumps(shown)})
        out = open(os.path.join(shots, f"program-{scheme}.log"), "w")
        app = Child([program], env=penv, stdout=out, stderr=subprocess.STDOUT)
        window = wait_for(lambda: xdo("search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$", env=env).split("\n")[0],
                          "main window")
        xdo("windowactivate", "--sync", window, env=env)
        geometry = xdo("getwindowgeometry", window, env=env)
        log(scheme, "window", " ".join(geometry.split()))
        shot_until("wizard-0", ["vítejvkelvarinrecorder", "krok1ze4"], "the wizard's first step")

        # Type the address into the field and press "Pokračovat".
        xdo("mousemove", "--window", window, "210", "145", "click", "1", env=env)
        xdo("key", "--clearmodifiers", "ctrl+a", env=env)
        xdo("type", "--delay", "15", server.url, env=env)
        xdo("key", "--clearmodifiers", "Tab", "Return", env=env)
        wait_for(lambda: len(server.requests("/api/pair/start")) >= 2, "the program's pair start at the test server")
        shot_until("wizard-1", ["krok2ze4", SHOWN_CODE.lower()], "the pairing step with the code")
        wait_for(lambda: ticket["verify_url"] in read_lines(opened), "the pairing page opened")

        server.post("/_test/approve", {"code": ticket["code"], "token": "tok-ui-flow", "email": "jana@example.cz",
                                       "name": "Jana Nováková"})
        wait_for(lambda: setting(data_dir, "device_token") == "tok-ui-flow", "device token stored")
        shot_until("wizard-2", ["krok3ze4"], "the readiness step")

        # The readiness step's continue button, then the test step's "Hotovo".
        xdo("key", "--clearmodifiers", "Tab", "Tab", "Return", env=env)
        shot_until("wizard-3", ["krok4ze4", "hotovo"], "the test recording step")
        if setting(data_dir, "onboarding_done") is not None:
            fail("setup finished too early")
        xdo("key", "--clearmodifiers", "Tab", "Tab", "Return", env=env)
        wait_for(lambda: setting(data_dir, "onboarding_done") is not None, "onboarding_done stored")
        shot_until("overview", ["připraveno", "nahrátteď"], "the overview")
        # The overview came with the focus on its tab: the next control is the settings' tab.
        xdo("key", "--clearmodifiers", "Tab", "Return", env=env)
        shot_until("settings", ["automatickénahrávání"], "the settings")
        if app.proc.poll() is not None:
            fail(f"the program ended with {app.proc.returncode}")
    finally:
        if app:
            app.stop(grace=10)
        portal.stop()
        server.stop()


def inner(program, shots, base):
    os.makedirs(shots, exist_ok=True)
    env = dict(os.environ)
    failures = 0
    for scheme in ("light", "dark"):
        try:
            flow(program, shots, scheme, base, env)
        except Exception as e:  # one scheme's failure still lets the other run
            failures += 1
            log(scheme, "FAILED:", e)
    if failures:
        log(f"{failures} failed")
        return 1
    log("all passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        # The private HOME of the display's run holds one home per colour scheme.
        code = inner(sys.argv[2], sys.argv[3], os.environ["HOME"])
        sys.stdout.flush()
        os._exit(code)
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(outer(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
