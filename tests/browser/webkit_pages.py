#!/usr/bin/python3
"""The pages in WebKitGTK, the engine of the program's windows.

Serves ui/ under kelvarin://app/ with the program's content security policy, injects a stub of
the program's bridge at document start (the same shape the program injects) and drives a few
flows of both pages under its own Xvfb and session bus: the wizard on a fresh start and its
pairing step, the overview with a tick and the recordings, the ask window's arming and its
fallback title, light and dark; where the focus lands after the keyboard's actions and the ring
it shows; the pairing code and the ask window's buttons at 200 %, once by the view's zoom and
once (in a second run) by the desktop's text scale, GDK_DPI_SCALE=2. Any policy violation or
script error fails the run.
Screenshots go to the directory given as the first argument (none: not written).

Usage: webkit_pages.py [SCREENSHOT_DIR]
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
UI_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "ui"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from desktop import run_on_private_display  # noqa: E402
CSP = ("default-src 'self'; img-src 'self' data:; media-src 'self' data:; "
       "style-src 'self' 'unsafe-inline'; script-src 'self'")
# The built-in files as the program embeds them: every flat .html, .js and .css file of ui/.
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
FILES = {f: TYPES[os.path.splitext(f)[1]] for f in sorted(os.listdir(UI_DIR)) if os.path.splitext(f)[1] in TYPES}
WAIT_S = 15
RUN_LIMIT_S = 120

STUB = r"""
(() => {
  const scenario = window.__SCENARIO__;
  const calls = [];
  const problems = [];
  const listeners = new Map();
  window.__calls = calls;
  window.__problems = problems;
  document.addEventListener("securitypolicyviolation", (e) => problems.push("csp " + e.violatedDirective + " " + e.blockedURI));
  window.addEventListener("error", (e) => problems.push("error " + e.message));
  window.addEventListener("unhandledrejection", (e) => problems.push("rejection " + String(e.reason)));
  const bridge = {
    invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      // Counted in the next task, once the page has run its continuations of the answer.
      setTimeout(() => { window.__answered = (window.__answered || 0) + 1; });
      if (!Object.hasOwn(scenario, name)) return Promise.reject("Neznámý příkaz: " + name);
      const answer = scenario[name];
      if (answer && typeof answer === "object" && Object.hasOwn(answer, "__refuse")) return Promise.reject(answer.__refuse);
      return Promise.resolve(JSON.parse(JSON.stringify(answer)));
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(cb);
      return () => {};
    },
    _emit(event, payload) {
      for (const cb of listeners.get(event) || []) {
        try { cb(payload); } catch (e) { problems.push("listener " + e); }
      }
    },
  };
  Object.defineProperty(window, "__KELVARIN__", { value: Object.freeze(bridge), writable: false });
})();
"""


def snapshot(**over):
    s = {"state": "idle", "rec_id": None, "elapsed_ms": 0, "levels": {"mic_db": -120.0, "system_db": -120.0},
         "paired": True, "account": {"email": "jana@example.cz", "name": "Jana Nováková"},
         "server_url": "https://kelvarin.example.cz", "auto_mode": "auto", "autostart": True,
         "onboarding_done": True, "uploading": False, "problem": False, "warning": None,
         "app_version": "0.1.2", "dev_build": False}
    s.update(over)
    return s


def row(**over):
    r = {"id": "0b5e7c1a-4f3d-4a8e-9c2b-000000000001", "started_at_ms": 1797411900000, "duration_ms": 65000,
         "title_hint": "Porada týmu", "file_path": "/tmp/x.ogg", "file_size": 2097152, "state": "queued",
         "server_id": None, "web_url": None, "upload_attempts": 0, "next_attempt_at": 0, "last_error": None,
         "uploaded_at": None, "published_at": None, "created_at": 1797411900}
    r.update(over)
    return r


REPORT = {"os_supported": True, "os_version": "PulseAudio 16.1, X11",
          "items": [{"key": "microphone", "label": "Mikrofon", "state": "granted", "detail": None,
                     "can_request": False, "can_open_settings": False, "optional": False}],
          "message": None, "ready": True, "mic_peak_db": -120.0, "sys_peak_db": -120.0}


def rgb_of(css):
    return tuple(int(n) for n in css[css.index("(") + 1:css.index(")")].split(",")[:3])


def pixel(picture, x, y):
    _, _, stride, data = picture
    i = int(y) * stride + int(x) * 4
    b, g, r = data[i], data[i + 1], data[i + 2]  # ARGB32 in little-endian byte order
    return (r, g, b)


def contrast(a, b):
    def lum(c):
        def lin(v):
            v /= 255
            return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
        return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2])
    hi, lo = sorted([lum(a), lum(b)], reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def judge_marks(picture, found):
    """What is wrong with the drawn marks: an unchecked one must be hollow (its middle the card's
    colour) with a ring of 3:1 against the card; a checked one filled in its middle."""
    problems = []
    card = rgb_of(found["card"])
    for m in found["marks"]:
        cx, cy = m["x"] + m["w"] / 2, m["y"] + m["h"] / 2
        # A radio's dot sits in its middle; a check box is filled around its tick.
        middle = pixel(picture, cx, cy) if m["type"] == "radio" else pixel(picture, m["x"] + 3.5, m["y"] + 3.5)
        # The strongest pixel along the mark's left edge: its ring.
        ring = max((pixel(picture, m["x"] + dx, cy) for dx in range(0, 4)), key=lambda c: contrast(c, card))
        if contrast(ring, card) < 3:
            problems.append(f"{m['id']}: ring {ring} only {contrast(ring, card):.2f}:1 on the card {card}")
        hollow = contrast(middle, card) < 1.5
        if m["checked"] and hollow:
            problems.append(f"{m['id']}: checked but drawn hollow ({middle})")
        if not m["checked"] and not hollow:
            problems.append(f"{m['id']}: unchecked but drawn filled ({middle} on {card})")
    return problems


def outer(shots):
    """Runs the checks inside an Xvfb and a session bus of their own; the text scale's run in
    another, since GTK reads the scale once at start."""
    me = os.path.abspath(__file__)
    code = run_on_private_display([me, "--inner", shots], "kelvarin-webkit-", RUN_LIMIT_S, LC_ALL="C.UTF-8")
    scaled = run_on_private_display([me, "--inner-scaled", shots], "kelvarin-webkit-", RUN_LIMIT_S,
                                    LC_ALL="C.UTF-8", GDK_DPI_SCALE="2")
    return code or scaled


def inner(shots, scaled=False):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    gi.require_version("Soup", "3.0")
    gi.require_foreign("cairo")
    from gi.repository import GLib, Gtk, Soup, WebKit2

    Gtk.init(None)
    ctx = WebKit2.WebContext.get_default()

    def serve(request):
        name = request.get_path().lstrip("/")
        if name not in FILES:
            request.finish_error(GLib.Error.new_literal(GLib.quark_from_string("kelvarin"), "not found", 404))
            return
        with open(os.path.join(UI_DIR, name), "rb") as f:
            data = f.read()
        stream = Gio_memory_stream(data)
        response = WebKit2.URISchemeResponse.new(stream, len(data))
        response.set_content_type(FILES[name] + "; charset=utf-8")
        headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        headers.append("Content-Security-Policy", CSP)
        response.set_http_headers(headers)
        request.finish_with_response(response)

    from gi.repository import Gio

    def Gio_memory_stream(data):
        return Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))

    ctx.register_uri_scheme("kelvarin", serve)
    ctx.get_security_manager().register_uri_scheme_as_secure("kelvarin")

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL", what)

    def wait(pred, what):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            while GLib.MainContext.default().iteration(False):
                pass
            if pred():
                return True
            time.sleep(0.02)
        failures.append("timed out: " + what)
        print("FAIL timed out:", what)
        return False

    class Page:
        def __init__(self, file, scenario, size, dark, zoom=1.0):
            Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", dark)
            ucm = WebKit2.UserContentManager()
            source = "window.__SCENARIO__ = " + json.dumps(scenario) + ";\n" + STUB
            ucm.add_script(WebKit2.UserScript.new(source, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                                  WebKit2.UserScriptInjectionTime.START, None, None))
            self.view = WebKit2.WebView(user_content_manager=ucm, web_context=ctx)
            settings = self.view.get_settings()
            settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
            self.view.set_zoom_level(zoom)
            self.win = Gtk.Window()
            self.win.set_default_size(*size)
            self.win.add(self.view)
            self.win.show_all()
            self.loaded = False
            self.view.connect("load-changed", self._on_load)
            self.view.load_uri("kelvarin://app/" + file)
            wait(lambda: self.loaded, "load of " + file)

        def _on_load(self, _view, event):
            if event == WebKit2.LoadEvent.FINISHED:
                self.loaded = True

        def js(self, script):
            box = {}

            def done(view, result):
                try:
                    value = view.evaluate_javascript_finish(result)
                    box["value"] = json.loads(value.to_json(0) or "null")
                except GLib.Error as e:
                    box["error"] = e.message

            self.view.evaluate_javascript("JSON.parse(JSON.stringify((() => {" + script + "})() ?? null))",
                                          -1, None, None, None, done)
            wait(lambda: box, "script " + script[:60])
            if "error" in box:
                failures.append("script failed: " + box["error"])
                print("FAIL script:", box["error"], script[:80])
            return box.get("value")

        def text(self, id_):
            return self.js(f"return document.getElementById({json.dumps(id_)}).textContent;")

        def shown(self, id_):
            return self.js(f"""let n = document.getElementById({json.dumps(id_)});
                for (; n && n.nodeType === 1; n = n.parentElement) if (getComputedStyle(n).display === "none") return false;
                return true;""")

        def until(self, script, what):
            return wait(lambda: self.js(script), what)

        def shot(self, name):
            if not shots:
                return
            os.makedirs(shots, exist_ok=True)
            box = {}

            def done(view, result):
                box["surface"] = view.get_snapshot_finish(result)

            self.view.get_snapshot(WebKit2.SnapshotRegion.FULL_DOCUMENT, WebKit2.SnapshotOptions.NONE, None, done)
            if wait(lambda: box, "snapshot " + name):
                box["surface"].write_to_png(os.path.join(shots, f"webkit-{name}.png"))

        def pixels(self, name):
            """The view as drawn by the engine: (width, height, stride, bytes in cairo's ARGB32)."""
            box = {}

            def done(view, result):
                box["surface"] = view.get_snapshot_finish(result)

            self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)
            if not wait(lambda: box, "snapshot " + name):
                return None
            surface = box["surface"]
            if shots:
                os.makedirs(shots, exist_ok=True)
                surface.write_to_png(os.path.join(shots, f"webkit-{name}.png"))
            surface.flush()
            return surface.get_width(), surface.get_height(), surface.get_stride(), bytes(surface.get_data())

        def close(self):
            problems = self.js("return window.__problems;")
            check(problems == [], f"no policy violation or script error: {problems}")
            self.win.destroy()

    fresh = {"get_state": snapshot(onboarding_done=False, paired=False, account=None),
             "list_recordings": [], "check_app_version": None,
             "pair_start": {"code": "K7QX-2M9P", "verify_url": "https://kelvarin.example.cz/pair", "expires_in": 600},
             "open_web": None}

    def fits(what, zoom):
        """At 200 %: the pairing code inside its box, the ask window's buttons inside its edge."""
        for code in ("K7QX-2M9P", "WWWW-WWWW"):
            p = Page("index.html", dict(fresh, pair_start=dict(fresh["pair_start"], code=code)), (420, 620), False, zoom)
            p.until("return window.__calls.some((c) => c.name === 'check_app_version');", "start of the main page")
            width = p.js("return window.innerWidth;")
            check(200 <= width <= 220, f"{what}: the page is laid out 210 px wide ({width})")
            p.js("document.getElementById('onb-server-next').click();")
            p.until("return document.getElementById('pair-code').textContent !== '••••••••';", "the code")
            fit = p.js("""const box = document.querySelector('.code-box');
                const t = document.getElementById('pair-code').getBoundingClientRect(), b = box.getBoundingClientRect();
                return {scroll: box.scrollWidth, client: box.clientWidth, inside: t.left >= b.left && t.right <= b.right,
                        size: getComputedStyle(document.getElementById('pair-code')).fontSize};""")
            check(fit["scroll"] <= fit["client"] and fit["inside"], f"{what}: the code {code} inside its box: {fit}")
            p.shot(f"pairing-{what.replace(' ', '-')}-{code}")
            p.close()
        for title in (None, "Google Meet – Týdenní porada vývojového týmu a plánování sprintu"):
            p = Page("ask.html", {"ask_title": title, "ask_accept": None, "ask_dismiss": None}, (360, 160), False, zoom)
            p.until("return document.getElementById('ask-meeting').textContent.trim() !== '';", "ask title")
            fit = p.js("""const r = (sel) => document.querySelector(sel).getBoundingClientRect();
                const yes = r('#ask-yes'), no = r('#ask-no');
                return {height: innerHeight, scrolls: document.documentElement.scrollHeight > innerHeight,
                        buttons: Math.max(yes.bottom, no.bottom) <= innerHeight && Math.max(yes.right, no.right) <= innerWidth,
                        question: r('.ask-title').height >= 12,
                        meeting: r('#ask-meeting').height >= 11 && r('#ask-meeting').bottom <= yes.top};""")
            check(fit == {"height": 80, "scrolls": False, "buttons": True, "question": True, "meeting": True},
                  f"{what}: the ask window's buttons inside its edge: {fit}")
            p.shot(f"ask-{what.replace(' ', '-')}-{'long' if title else 'fallback'}")
            p.close()

    def press(p, id_, then, what):
        """A key press on a control (focus, then its click, as Enter gives), and the focus after it."""
        p.js(f"document.getElementById('{id_}').focus(); document.getElementById('{id_}').click();")
        p.until(then, what)
        p.until("return window.__calls.length === window.__answered;", what + " answered")
        return p.js("""const e = document.activeElement;
            return !e || e === document.body ? 'body' : e.id || e.tagName.toLowerCase() + ':' + e.textContent.trim();""")

    def keyboard():
        """Where the focus lands after the keyboard's actions, and the ring on what has it."""
        failed = row(state="failed", last_error="Server odpověděl chybou 500 (internal).")
        published = row(id="0b5e7c1a-4f3d-4a8e-9c2b-000000000002", state="published", web_url="https://kelvarin.example.cz/m/1")
        p = Page("index.html", {"get_state": snapshot(), "list_recordings": [failed, published], "check_app_version": None,
                                "start_recording": None, "stop_recording": None, "unpair": None,
                                "retry_recording": {"__refuse": "Nahrávka už neexistuje."},
                                "pair_start": fresh["pair_start"], "open_web": None}, (420, 300), False)
        p.until("return window.__calls.some((c) => c.name === 'check_app_version');", "start of the overview")
        cases = [
            ("btn-record", "recording", "return !document.getElementById('btn-pause').classList.contains('hidden');", "btn-pause"),
            ("btn-stop", "idle", "return !document.getElementById('btn-record').classList.contains('hidden');", "btn-record"),
        ]
        for id_, state, then, want in cases:
            p.js(f"window.__SCENARIO__.get_state.state = '{state}';")
            now = press(p, id_, then, id_)
            check(now == want, f"focus after {id_}: {now}, not {want}")
        p.js("document.querySelector('.rec-retry').id = 'retry-0';")
        now = press(p, "retry-0", "return document.getElementById('main-error').textContent !== '';", "retry refused")
        check(now == "button:Zkusit znovu", f"focus after a refused retry: {now}")
        # The ring: the same 2 px accent outline on a field, a row, a choice and a button. The
        # page shows focus only in a focused window: with no window manager, X gives it.
        p.win.get_window().focus(0)
        p.view.grab_focus()
        wait(lambda: p.win.is_active(), "the window has the focus")
        for sel in ("li.rec.clickable", "#btn-record", "#server-url", "#autostart"):
            if sel == "#server-url":
                p.js("document.getElementById('nav-settings').click();")
            look = p.js(f"""const e = document.querySelector('{sel}'); e.focus();
                const cs = getComputedStyle(e);
                return [cs.outlineStyle, parseFloat(cs.outlineWidth) >= 2, cs.outlineColor];""")
            check(look == ["solid", True, "rgb(47, 111, 235)"], f"ring on {sel}: {look}")
        p.js("window.__SCENARIO__.get_state.paired = false; window.__SCENARIO__.get_state.account = null;")
        now = press(p, "btn-unpair", "return document.getElementById('btn-unpair').disabled;", "unpair")
        check(now == "btn-repair", f"focus after btn-unpair: {now}")
        # "Spárovat znovu" from the bottom of the settings opens the pairing step (taller than the
        # window) at its title.
        p.js("window.scrollTo(0, document.documentElement.scrollHeight);")
        check(p.js("return window.scrollY;") > 100, "the settings are scrolled")
        now = press(p, "btn-repair", "return !document.getElementById('step-pair').classList.contains('hidden');", "repair")
        where = p.js("return [window.scrollY, document.activeElement.getBoundingClientRect().top >= 0];")
        check(now == "h2:Spárování" and where == [0, True], f"the pairing step at its title: {now} {where}")
        p.close()

        # Enter in the server's address goes on to pairing.
        p = Page("index.html", fresh, (420, 620), False)
        p.until("return window.__calls.some((c) => c.name === 'check_app_version');", "start of the main page")
        p.js("""const f = document.getElementById('onb-server-url'); f.focus();
            f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));""")
        p.until("return !document.getElementById('step-pair').classList.contains('hidden');", "pairing step after Enter")
        check(p.js("return document.activeElement.textContent;") == "Spárování", "focus on the pairing step after Enter")
        p.close()

    if scaled:
        fits("text scale 2", 1.0)
        return report(failures)

    fits("zoom 2", 2.0)

    keyboard()

    for scheme in ("light", "dark"):
        dark = scheme == "dark"

        # A fresh start: the wizard, then the pairing step after "Pokračovat".
        p = Page("index.html", fresh, (420, 620), dark)
        p.until("return window.__calls.some((c) => c.name === 'check_app_version');", "start of the main page")
        check(p.js("return matchMedia('(prefers-color-scheme: dark)').matches;") == dark, f"{scheme}: colour scheme preference")
        check(p.js("return getComputedStyle(document.body).backgroundColor;") ==
              ("rgb(22, 25, 29)" if dark else "rgb(246, 247, 249)"), f"{scheme}: page background")
        check(p.shown("view-onboarding") and not p.shown("app"), f"{scheme}: the wizard is shown")
        check(p.text("wizard-progress") == "Krok 1 ze 4", f"{scheme}: step line")
        check(p.js("return document.querySelector('.wizard-title').textContent;") == "Vítej v Kelvarin Recorder", f"{scheme}: title")
        p.shot(f"wizard-0-{scheme}")
        p.js("document.getElementById('onb-server-next').click();")
        p.until("return !document.getElementById('step-pair').classList.contains('hidden');", "pairing step")
        check(p.text("pair-code") == "K7QX-2M9P", f"{scheme}: the code")
        check(p.text("pair-status") == "Zadej kód na párovací stránce a potvrď. Kód platí 10 min.", f"{scheme}: validity")
        check(p.js("return window.__calls.filter((c) => c.name === 'pair_start').map((c) => c.args);") ==
              [{"serverUrl": "https://kelvarin.example.cz"}], f"{scheme}: pair_start arguments")
        p.shot(f"wizard-1-{scheme}")
        p.close()

        # After setup: the overview with a live recording and the list.
        done = {"get_state": snapshot(state="recording", elapsed_ms=754000),
                "list_recordings": [row(), row(state="failed", last_error="Server odpověděl chybou 500 (internal)."),
                                    row(state="published", web_url="https://kelvarin.example.cz/m/1", title_hint=None),
                                    row(state="deleted", title_hint="<b>Schůzka</b>")],
                "check_app_version": None, "permissions_status": REPORT}
        p = Page("index.html", done, (420, 620), dark)
        p.until("return window.__calls.some((c) => c.name === 'check_app_version');", "start of the overview")
        check(p.shown("view-main") and not p.shown("view-onboarding"), f"{scheme}: the overview is shown")
        check(p.text("state-label") == "Nahrávám" and p.text("state-elapsed") == "12:34", f"{scheme}: state card")
        p.js("""window.__KELVARIN__._emit("recorder-tick", {elapsed_ms: 3909000, levels: {mic_db: -30, system_db: -3},
                rec_id: "r", state: "paused", warning: "Zvuk systému se nepodařilo zachytit."});""")
        check(p.text("state-elapsed") == "1:05:09" and p.text("btn-pause") == "Pokračovat", f"{scheme}: tick rendered")
        # -30 dB fills half the track.
        p.until("""const f = document.getElementById('meter-mic').getBoundingClientRect();
                   const t = document.getElementById('meter-mic').parentElement.getBoundingClientRect();
                   return Math.abs(f.right - t.left - t.width / 2) < 1;""", f"{scheme}: meter at half")
        titles = p.js("return [...document.querySelectorAll('.rec-title')].map((e) => e.textContent);")
        check(titles == ["Porada týmu", "Porada týmu", "Nahrávka z 16. 12. 9:05", "<b>Schůzka</b>"]
              or titles == ["Porada týmu", "Porada týmu", "Nahrávka z 16. 12. 09:05", "<b>Schůzka</b>"], f"{scheme}: recording titles {titles}")
        check(p.js("return document.querySelectorAll('#recordings b').length;") == 0, f"{scheme}: markup stays text")
        p.shot(f"overview-{scheme}")
        p.js("document.getElementById('nav-settings').click();")
        p.until("return !document.getElementById('view-settings').classList.contains('hidden');", "settings")
        check(p.text("account-line") == "Jana Nováková — jana@example.cz", f"{scheme}: account line")
        p.shot(f"settings-{scheme}")
        p.close()

        # The choices in the settings: each mark shows its own state, drawn by the page, with a
        # ring of at least 3:1 against the card (the engine's own marks came from the GTK theme:
        # in the dark scheme an unchecked one was a white filled shape).
        p = Page("index.html", {"get_state": snapshot(auto_mode="auto", autostart=False), "list_recordings": [],
                                "check_app_version": None}, (420, 620), dark)
        p.until("return window.__calls.some((c) => c.name === 'check_app_version');", "start of the overview")
        p.js("document.getElementById('nav-settings').click();")
        p.until("return !document.getElementById('view-settings').classList.contains('hidden');", "settings")
        p.js("document.getElementById('autostart').scrollIntoView({block: 'center'});")
        for ticked in (False, True):
            p.js(f"document.getElementById('autostart').checked = {'true' if ticked else 'false'};")
            marks = p.js("""const card = getComputedStyle(document.querySelector('#view-settings .card')).backgroundColor;
                return {card, marks: [...document.querySelectorAll('.choice input')].map((e) => {
                  const r = e.getBoundingClientRect();
                  return {id: e.value || e.id, type: e.type, checked: e.checked, x: r.left, y: r.top, w: r.width, h: r.height};
                })};""")
            picture = p.pixels(f"choices-{'ticked' if ticked else 'unticked'}-{scheme}")
            if picture:
                for problem in judge_marks(picture, marks):
                    check(False, f"{scheme}: {problem}")
        p.close()

        # A page that cannot start shows its failure in a card, like the other pages.
        p = Page("index.html", {"get_state": {"__refuse": "Aplikace ještě není připravená."}}, (420, 620), dark)
        p.until("return document.body.textContent.startsWith('Aplikaci nelze načíst');", "the start-up failure")
        look = p.js("""const p = document.querySelector('main.view > section.card > p.error');
            if (!p) return null;
            const c = p.parentElement.getBoundingClientRect();
            return {text: p.textContent, left: c.left, top: c.top, colour: getComputedStyle(p).color,
                    card: getComputedStyle(p.parentElement).backgroundColor};""")
        check(look is not None and look["text"] == "Aplikaci nelze načíst: Aplikace ještě není připravená."
              and look["left"] == 14 and look["top"] == 14, f"{scheme}: start-up failure laid out: {look}")
        picture = p.pixels(f"startup-failure-{scheme}")
        if picture and look:
            card = rgb_of(look["card"])
            # The card is drawn where the layout says, inset from the window's corner.
            check(pixel(picture, 20, 20) == card and pixel(picture, 4, 4) != card,
                  f"{scheme}: the card is drawn inset: {pixel(picture, 20, 20)} vs {card}")
        p.close()

        # Focus follows a change of step: a key press on "Pokračovat", then "Zpět".
        p = Page("index.html", fresh, (420, 620), dark)
        p.until("return window.__calls.some((c) => c.name === 'check_app_version');", "start of the main page")
        p.js("document.getElementById('onb-server-next').focus(); document.getElementById('onb-server-next').click();")
        p.until("return !document.getElementById('step-pair').classList.contains('hidden');", "pairing step")
        check(p.js("return document.activeElement.textContent;") == "Spárování", f"{scheme}: focus on the pairing step")
        p.js("document.getElementById('pair-back').focus(); document.getElementById('pair-back').click();")
        p.until("return !document.getElementById('step-server').classList.contains('hidden');", "back to step 0")
        check(p.js("return document.activeElement.textContent;") == "Server", f"{scheme}: focus back on the server step")
        p.close()

        # The ask window: armed after 300 ms, the fallback title.
        p = Page("ask.html", {"ask_title": None, "ask_accept": "0b5e7c1a-4f3d-4a8e-9c2b-000000000002", "ask_dismiss": None},
                 (360, 160), dark)
        p.until("return document.getElementById('ask-meeting').textContent === 'Detekován hovor';", "ask title")
        p.until("return !document.getElementById('ask-yes').disabled;", "ask buttons armed")
        p.shot(f"ask-{scheme}")
        p.js("document.getElementById('ask-yes').click();")
        p.until("return window.__calls.some((c) => c.name === 'ask_accept');", "ask_accept sent")
        # The policy is in force: a script added as text does not run, and is reported.
        p.js("const s = document.createElement('script'); s.textContent = 'window.__ran = 1;'; document.body.appendChild(s);")
        p.until("return window.__problems.length > 0;", "policy violation reported")
        check(p.js("return window.__ran === undefined && window.__problems.every((x) => x.startsWith('csp script-src'));"),
              f"{scheme}: inline script blocked: {p.js('return window.__problems;')}")
        p.js("window.__problems.length = 0;")
        p.close()

    return report(failures)


def report(failures):
    if failures:
        print(f"{len(failures)} failed")
        return 1
    print("webkit pages: all checks passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("--inner", "--inner-scaled"):
        code = inner(sys.argv[2] if len(sys.argv) > 2 else "", sys.argv[1] == "--inner-scaled")
        # Leave without the interpreter's teardown, in which the web views' finalisers may crash.
        sys.stdout.flush()
        os._exit(code)
    sys.exit(outer(sys.argv[1] if len(sys.argv) > 1 else ""))
