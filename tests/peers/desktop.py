"""The private desktop that the tests of the real program and of its pages run on, and the
benchmarks of the program too: Xvfb (with openbox), a session bus (dbus-run-session), the bus
fixture (tray watcher, notification server, settings portal), a private PulseAudio, the local
test server on 127.0.0.1, private HOME and XDG dirs, and the program itself. Every wait is
bounded; everything started here is stopped by its own pid (or process group), and only that.

Session: one desktop for a test that already runs inside dbus-run-session.
run_on_private_display(): a script's checks re-run inside Xvfb and a session bus of their own.
Environment: KELVARIN_BIN (the program), KELVARIN_SOURCE_DIR, KELVARIN_SHOTS (screenshots)."""
import json
import os
import re
import select
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KELVARIN_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
FAKE_SERVER = os.path.join(SOURCE, "tests", "peers", "fake_server.py")
BUS_FIXTURE = os.path.join(HERE, "bus_fixture.py")
APP_ID = "cz.kelvarin.recorder"
SCREEN = "1280x800x24"
# Bounds of the peers' start-up and stop.
START_S = 60
STOP_GRACE_S = 5
PULSEAUDIO_START_S = 30
TRAY_PATH = "/org/ayatana/NotificationItem/kelvarin_recorder"
# A drawn page shows text and edges in many shades; a window not yet painted one or two. Between
# two grabs of a drawn page only a text caret may blink.
DRAWN_MIN_COLOURS = 16
DRAWN_MAX_CHANGED_PIXELS = 200

SCHEMA = """
CREATE TABLE IF NOT EXISTS recordings (
    id TEXT PRIMARY KEY, started_at_ms INTEGER NOT NULL, duration_ms INTEGER, title_hint TEXT,
    file_path TEXT, file_size INTEGER, state TEXT NOT NULL, server_id TEXT, web_url TEXT,
    upload_attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL DEFAULT 0,
    last_error TEXT, uploaded_at INTEGER, published_at INTEGER, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS recordings_queue_idx ON recordings(state, next_attempt_at);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
"""


class Failure(Exception):
    pass


class Skip(Exception):
    """What the test needs of the program has not been built yet."""


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(fn, timeout, what, interval=0.1):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
        except Exception as e:  # the thing may not exist yet
            last = e
            last_ok = False
        else:
            last_ok = True
        if last_ok and last:
            return last
        time.sleep(interval)
    raise Failure(f"timed out after {timeout}s waiting for {what} (last: {last!r})")


def read_line(stream, timeout, what):
    """One line of a child's text stdout, waiting at most `timeout` seconds for it."""
    end = time.monotonic() + timeout
    line = ""
    while not line.endswith("\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise Failure(f"{what}: no line within {timeout}s (so far {line!r})")
        chunk = stream.readline()
        if not chunk:
            break
        line += chunk
    return line


class Child:
    """A child process in a process group of its own, always stopped with that group."""

    def __init__(self, argv, **kw):
        self.proc = subprocess.Popen(argv, start_new_session=True, **kw)

    @property
    def pid(self):
        return self.proc.pid

    def poll(self):
        return self.proc.poll()

    def stop(self, grace=STOP_GRACE_S):
        if self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(grace)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()


def start_xvfb(spawn, stderr=subprocess.DEVNULL, timeout=START_S):
    """Starts Xvfb through spawn(argv, **kw) and returns (its process, ":N"), or None for the
    display when it named none in time."""
    r, w = os.pipe()
    try:
        proc = spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", SCREEN, "-nolisten", "tcp"],
                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=stderr)
    finally:
        os.close(w)
    number = b""
    end = time.monotonic() + timeout
    try:
        while not number.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                break
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    finally:
        os.close(r)
    return proc, (":" + number.decode().strip()) if number.strip() else None


OPENBOX_TRIES = 3


def start_openbox(spawn, env, stderr=subprocess.DEVNULL, timeout=START_S):
    """Starts openbox on env's DISPLAY and waits until it manages the screen. An openbox that
    exits at once on a busy machine (status 1, seen a few times in hundreds of starts) is started
    again, up to OPENBOX_TRIES in all; what it said is printed, so that the cause stays seen."""
    for attempt in range(1, OPENBOX_TRIES + 1):
        proc = spawn(["openbox"], stdout=subprocess.DEVNULL, stderr=stderr)

        def managing():
            if proc.poll() is not None:
                return "exited"
            return "window id" in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                                 capture_output=True, text=True, timeout=30).stdout
        state = wait_for(managing, timeout, "openbox")
        if state is True:
            return proc
        said = ""
        if hasattr(stderr, "name") and os.path.exists(stderr.name):
            stderr.flush()
            said = open(stderr.name, errors="replace").read()[-400:]
        print(f"openbox exited with status {proc.poll()} (start {attempt} of {OPENBOX_TRIES}): {said!r}",
              flush=True)
    raise Failure(f"openbox exited at each of {OPENBOX_TRIES} starts")


class LocalServer:
    """The local test server of the API on an ephemeral port of 127.0.0.1 (loopback only)."""

    def __init__(self, env=None, timeout=START_S):
        self.child = Child(["/usr/bin/python3", FAKE_SERVER, "0"], env=env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
        try:
            line = read_line(self.child.proc.stdout, timeout, "the test server's port")
        except Failure:
            self.child.stop()
            raise
        m = re.match(r"PORT (\d+)", line)
        if not m:
            self.child.stop()
            raise Failure(f"fake server did not start: {line!r}")
        self.url = f"http://127.0.0.1:{m.group(1)}"

    def post(self, path, body):
        """A POST of a JSON body; the raw answer."""
        import urllib.request
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.read()

    def get(self, path):
        """A GET; the decoded JSON answer."""
        import urllib.request
        with urllib.request.urlopen(self.url + path, timeout=10) as resp:
            return json.loads(resp.read())

    def requests(self, path=None):
        """The requests the server has seen, or only those of one path."""
        return [r for r in self.get("/_test/requests") if path is None or r["path"] == path]

    def stop(self):
        self.child.stop()


def private_env(root, **extra):
    """The outer environment with HOME, the XDG dirs and the runtime dir under root, an X11
    backend and no other desktop's session; `extra` is set on top."""
    run = os.path.join(root, "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    env = dict(os.environ, HOME=root, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_DATA_HOME=os.path.join(root, "data"), XDG_CACHE_HOME=os.path.join(root, "cache"),
               GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"):
        env.pop(key, None)
    env.update(extra)
    return env


def run_on_private_display(argv, prefix, limit_s, wm=False, say=print, **extra_env):
    """Runs argv (a Python script and its arguments) inside dbus-run-session on an Xvfb of its
    own (with openbox when wm), with private dirs (private_env); its exit code, or 1 when the
    display did not start or the run took longer than limit_s (then it is stopped)."""
    root = tempfile.mkdtemp(prefix=prefix)
    env = private_env(root, **extra_env)
    children = []

    def spawn(cmd, **kw):
        children.append(Child(cmd, env=env, **kw))
        return children[-1]

    try:
        _, display = start_xvfb(spawn)
        if not display:
            say("Xvfb did not start")
            return 1
        env["DISPLAY"] = display
        if wm:
            start_openbox(spawn, env)
        run = spawn(["dbus-run-session", "--", "/usr/bin/python3", *argv])
        try:
            return run.proc.wait(limit_s)
        except subprocess.TimeoutExpired:
            say(f"did not finish within {limit_s} s")
            return 1
    finally:
        for c in reversed(children):
            c.stop()
        shutil.rmtree(root, ignore_errors=True)


def png_pixels(path):
    """RGBA rows of an 8-bit RGBA PNG, decoded here to check what the tray host would show."""
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and colour == 6, f"{path}: not 8-bit RGBA")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


class Session:
    def __init__(self, name, capabilities="body", log_level="trace"):
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"kelvarin-gui-{name}.")
        os.chmod(self.root, 0o755)
        self.home = self._dir("home")
        self.data_home = self._dir("home/.local/share")
        self.config_home = self._dir("home/.config")
        self.runtime = self._dir("run", 0o700)
        self.events_file = os.path.join(self.root, "bus-events.jsonl")
        open(self.events_file, "w").close()
        self.procs = []
        self.app = None
        self.app_log = os.path.join(self.root, "app.log")
        self.app_err = os.path.join(self.root, "app.err")
        self.bin = os.environ["KELVARIN_BIN"]
        self.shots = os.environ.get("KELVARIN_SHOTS", self.root)
        os.makedirs(self.shots, exist_ok=True)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self._dir("home/.cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "KELVARIN_LOG": log_level,
            "LANG": "C.UTF-8",
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        }
        self.capabilities = capabilities
        self.server = None
        self.server_url = None
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def _dir(self, rel, mode=0o755):
        p = os.path.join(self.root, rel)
        os.makedirs(p, exist_ok=True)
        os.chmod(p, mode)
        return p

    @property
    def data_dir(self):
        return os.path.join(self.data_home, APP_ID)

    # ---- peers -------------------------------------------------------------------------

    def _spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), **kw)
        self.procs.append(p)
        return p

    def start_desktop(self, wm=True):
        xvfb, display = start_xvfb(self._spawn, stderr=open(os.path.join(self.root, "xvfb.log"), "w"))
        check(display, "Xvfb gave no display")
        self.env["DISPLAY"] = display
        self._private_activation()
        if wm:
            start_openbox(self._spawn, self.env, stderr=open(os.path.join(self.root, "openbox.log"), "w"))
        return xvfb

    def _private_activation(self):
        """Services the session bus starts on demand (the accessibility bus that WebKit asks for
        among them) run in this session's private dirs and display. With the outer HOME, every
        gui test running at the same time shared one ~/.cache/at-spi/bus, and a web process
        waited 25 s on an accessibility registry that another test's bus had taken away."""
        keys = ("HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY")
        env = {k: self.env[k] for k in keys if k in self.env}
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "UpdateActivationEnvironment", GLib.Variant("(a{ss})", (env,)), None,
                           Gio.DBusCallFlags.NONE, 10000, None)

    def start_bus_fixture(self):
        p = self._spawn(["/usr/bin/python3", BUS_FIXTURE, self.events_file, self.capabilities],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.fixture = p
        line = read_line(p.stdout, START_S, "the bus fixture")
        check(line.strip() == "ready", f"bus fixture did not start: {line!r}")

    def set_colour_scheme(self, value):
        self.fixture.stdin.write(f"scheme {value}\n")
        self.fixture.stdin.flush()

    def fake_opener(self):
        """The desktop's default handler for web addresses: a script that notes what it opened."""
        opened = os.path.join(self.root, "opened.txt")
        script = os.path.join(self.root, "opener.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> {opened}\n')
        os.chmod(script, 0o755)
        apps = os.path.join(self.data_home, "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "kelvarin-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=kelvarin-test-opener.desktop\n"
                    "x-scheme-handler/https=kelvarin-test-opener.desktop\n")
        return opened

    def mount_tmpfs(self, path, size):
        """A small tmpfs at path (mode 0700), unmounted by stop()."""
        os.makedirs(path, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
        self.mounts = getattr(self, "mounts", []) + [path]

    def start_pulseaudio(self):
        """A real PulseAudio with null sinks, reached through this session's XDG_RUNTIME_DIR and HOME."""
        script = os.path.join(SOURCE, "tests", "peers", "pulseaudio.sh")
        subprocess.run(["sh", script, "start", self.root], check=True, env=self.env, timeout=PULSEAUDIO_START_S)
        self.pulse = True

    def pulseaudio_pid(self):
        with open(os.path.join(self.root, "pa.pid")) as f:
            return int(f.read().strip())

    def start_server(self):
        self.server = LocalServer(env=self.env)
        self.server_url = self.server.url
        return self.server_url

    def server_post(self, path, body):
        return self.server.post(path, body)

    def server_requests(self):
        return self.server.requests()

    def seed_store(self, settings, sql=""):
        """Writes settings (and any further SQL) into the store before the program's first start."""
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        db = os.path.join(self.data_dir, "queue.sqlite3")
        sql = SCHEMA + "".join(
            "INSERT OR REPLACE INTO settings(key, value) VALUES ('{}', '{}');\n".format(k, v.replace("'", "''"))
            for k, v in settings.items()) + sql
        subprocess.run(["sqlite3", db], input=sql, text=True, check=True)
        return db

    def query(self, sql):
        con = sqlite3.connect(os.path.join(self.data_dir, "queue.sqlite3"), timeout=5)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    # ---- the program ---------------------------------------------------------------------

    def start_app(self, *args, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        self.app = self._spawn([self.bin, *args], env=env, stdout=open(self.app_log, "a"),
                               stderr=open(self.app_err, "a"))
        return self.app

    def wait_registered(self, timeout=20):
        """Waits until the running program owns its name on the session bus (single instance)."""
        def owned():
            if self.app.poll() is not None:
                raise Failure(f"program ended ({self.app.returncode}):\n{self.tail()}")
            (has,) = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", GLib.Variant("(s)", (APP_ID,)), "(b)")
            return has
        wait_for(owned, timeout, f"{APP_ID} on the bus")

    def run_app(self, *args, timeout=20, extra_env=None):
        """A further start of the program, to its end: (status, stdout, stderr)."""
        env = dict(self.env, **(extra_env or {}))
        p = subprocess.run([self.bin, *args], env=env, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def log(self):
        with open(self.app_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=20):
        rx = re.compile(pattern)

        def found():
            if self.app and self.app.poll() is not None and not rx.search(self.log()):
                raise Failure(f"program ended ({self.app.returncode}) before {pattern!r}:\n{self.tail()}")
            return rx.search(self.log())
        return wait_for(found, timeout, f"log line {pattern!r}")

    def require(self, pattern, what, timeout=15):
        """Skips the test when the program never logs `pattern` (a part not built yet)."""
        try:
            self.wait_log(pattern, timeout)
        except Failure:
            if self.app.poll() is not None:
                raise
            raise Skip(what)

    def tail(self, n=40):
        out = self.log().splitlines()[-n:]
        try:
            err = open(self.app_err, encoding="utf-8", errors="replace").read().splitlines()[-10:]
        except OSError:
            err = []
        return "\n".join(out + ["-- stderr --"] + err)

    def wait_exit(self, timeout=20):
        try:
            return self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"program still running after {timeout}s:\n{self.tail()}")

    # ---- bus: tray and notifications -------------------------------------------------------

    def events(self, kind=None):
        out = []
        with open(self.events_file, encoding="utf-8") as f:
            for line in f:
                e = json.loads(line)
                if kind is None or e["kind"] == kind:
                    out.append(e)
        return out

    def wait_event(self, kind, pred=lambda e: True, timeout=20):
        return wait_for(lambda: [e for e in self.events(kind) if pred(e)], timeout, f"bus event {kind}")

    def tray_owner(self):
        reg = self.wait_event("register")
        return reg[-1]["sender"]

    def _call(self, dest, path, iface, method, args, reply):
        v = self.bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                               Gio.DBusCallFlags.NONE, 5000, None)
        return v.unpack() if v is not None else None

    def settle(self):
        """Returns once the program's main loop has done the work it had queued when this was
        called (a window to show, a tray change): two calls to its tray object, each answered by
        that loop. The first may be answered in the same pass as the queued work; the second,
        sent after that answer, only in a later pass."""
        for _ in range(2):
            self.tray_props()

    def tray_props(self):
        (props,) = self._call(self.tray_owner(), TRAY_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return props

    def menu(self):
        """The tray menu as a list of {id, label, enabled, type, toggle-state} in order."""
        props = self.tray_props()
        _, layout = self._call(self.tray_owner(), props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        out = []
        for child in layout[2]:
            cid, cprops, _ = child
            out.append({"id": cid, "label": cprops.get("label", ""), "enabled": cprops.get("enabled", True),
                        "type": cprops.get("type", "standard"), "toggle": cprops.get("toggle-state"),
                        "toggle-type": cprops.get("toggle-type", "")})
        return out

    def menu_item(self, label_prefix):
        for item in self.menu():
            if item["label"].startswith(label_prefix):
                return item
        raise Failure(f"no tray item {label_prefix!r} in {self.menu()}")

    def click(self, label_prefix):
        item = self.menu_item(label_prefix)
        props = self.tray_props()
        self._call(self.tray_owner(), props["Menu"], "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)), None)

    # ---- X11 -------------------------------------------------------------------------------

    def run(self, argv, check_rc=False):
        p = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=10)
        if check_rc and p.returncode != 0:
            raise Failure(f"{argv} failed: {p.stderr}")
        return p.stdout

    def window(self, title):
        """The X window id of the program's window with this title, or None."""
        out = self.run(["xdotool", "search", "--all", "--onlyvisible", "--name", "^" + re.escape(title) + "$"])
        ids = out.split()
        return ids[0] if ids else None

    def any_window(self, title):
        out = self.run(["xdotool", "search", "--all", "--name", "^" + re.escape(title) + "$"])
        return out.split()

    def geometry(self, wid):
        out = self.run(["xwininfo", "-id", wid])
        g = {}
        for key, name in [("Absolute upper-left X", "x"), ("Absolute upper-left Y", "y"), ("Width", "w"),
                          ("Height", "h"), ("Map State", "map")]:
            m = re.search(re.escape(key) + r":\s+(\S+)", out)
            g[name] = m.group(1) if m else None
        return g

    def xprop(self, wid, prop):
        return self.run(["xprop", "-id", wid, prop])

    def wm_close(self, wid):
        """Asks the window manager to close the window, as its close button does. A window the
        manager does not manage yet (just mapped, on a busy machine) would ignore the request,
        so it waits until the manager lists the window among its clients."""
        def managed():
            out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], env=self.env, capture_output=True,
                                 text=True, timeout=30).stdout
            return int(str(wid), 0) in [int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", out)]
        wait_for(managed, START_S, "the window manager to manage the window")
        script = (
            "import sys\n"
            "from Xlib import display, X\n"
            "from Xlib.protocol import event\n"
            "d = display.Display(); root = d.screen().root\n"
            "w = d.create_resource_object('window', int(sys.argv[1], 0))\n"
            "ev = event.ClientMessage(window=w, client_type=d.intern_atom('_NET_CLOSE_WINDOW'),\n"
            "                         data=(32, [0, 2, 0, 0, 0]))\n"
            "root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)\n"
            "d.flush()\n")
        subprocess.run(["/usr/bin/python3", "-c", script, str(wid)], env=self.env, check=True, timeout=10)

    def close_window(self, wid, title, timeout=30):
        """Closes the window as its close button does and waits until no window of that title is
        on screen. On a machine loaded beyond its cores a close request is now and then lost (one
        run in four to six beside stress-ng of twice the cores, before this change as well); as
        a user clicks once more, the request is sent again every 5 s. The program logs each
        request it gets ("žádost o zavření"), so a lost one shows as a single line."""
        deadline = time.monotonic() + timeout
        while True:
            self.wm_close(wid)
            try:
                wait_for(lambda: not self.window(title), min(5, max(0.1, deadline - time.monotonic())),
                         f"the window {title!r} hidden")
                return
            except Failure:
                if time.monotonic() >= deadline:
                    raise
                print(f"the window {title!r} is still on screen: the close request goes again", file=sys.stderr)

    def screenshot(self, name, wid=None):
        path = os.path.join(self.shots, name + ".png")
        target = wid if wid else "root"
        self.run(["import", "-window", target, path])
        return path

    def screenshot_drawn(self, name, wid, timeout=30):
        """A screenshot of the window once its page has drawn: the picture shows more than a
        plain background and the next grab differs from it in no more than a blinking caret."""
        path = os.path.join(self.shots, name + ".png")
        previous = os.path.join(self.root, "previous-shot.png")
        seen = {"colours": 0, "changed": None}

        def drawn():
            if os.path.exists(path):
                os.replace(path, previous)
            self.run(["import", "-window", wid, path])
            seen["colours"] = int(self.run(["identify", "-format", "%k", path]).strip() or 0)
            if seen["colours"] < DRAWN_MIN_COLOURS or not os.path.exists(previous):
                return False
            # compare prints the count of differing pixels on stderr and exits 1 when any differ.
            p = subprocess.run(["compare", "-metric", "AE", previous, path, "null:"], env=self.env,
                               capture_output=True, text=True, timeout=10)
            seen["changed"] = p.stderr.strip()
            try:
                return float(seen["changed"].split()[0]) <= DRAWN_MAX_CHANGED_PIXELS
            except (ValueError, IndexError):
                return False

        try:
            wait_for(drawn, timeout, f"the page of {name} drawn", interval=0.3)
        finally:
            if os.path.exists(previous):
                os.remove(previous)
        return path

    # ---- end -------------------------------------------------------------------------------

    def stop(self):
        if getattr(self, "pulse", False):
            subprocess.run(["sh", os.path.join(SOURCE, "tests", "peers", "pulseaudio.sh"), "stop", self.root],
                           env=self.env, timeout=30)
            self.pulse = False
        if self.server:
            self.server.stop()
            self.server = None
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    p.terminate()
                except OSError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        for m in reversed(getattr(self, "mounts", [])):
            subprocess.run(["umount", "-l", m])
        self.mounts = []
        # WebKit's helper processes are children of the program; they end with it.
        if os.environ.get("KELVARIN_KEEP") != "1":
            shutil.rmtree(self.root, ignore_errors=True)


def main(tests):
    """Runs test functions (each gets a fresh Session factory) and reports like a small runner."""
    only = sys.argv[1:]
    failed = 0
    skipped = 0
    ran = 0
    for fn in tests:
        if only and fn.__name__ not in only:
            continue
        t0 = time.monotonic()
        sessions = []

        def factory(**kw):
            s = Session(fn.__name__, **kw)
            sessions.append(s)
            return s
        ran += 1
        try:
            fn(factory)
            print(f"ok   {fn.__name__} ({time.monotonic() - t0:.1f}s)", flush=True)
        except Skip as e:
            skipped += 1
            print(f"skip {fn.__name__}: {e}", flush=True)
        except Exception as e:
            failed += 1
            print(f"FAIL {fn.__name__}: {e}", flush=True)
            for s in sessions:
                if s.app is not None:
                    print(s.tail(60), flush=True)
        finally:
            for s in sessions:
                s.stop()
    if failed:
        sys.exit(1)
    sys.exit(77 if ran and skipped == ran else 0)
