"""The main window's page costs nothing while nobody looks: started with --minimized the
program runs no WebKit process until the window is opened; a window hidden for the release
time (KELVARIN_HIDDEN_PAGE_RELEASE_S, a few seconds here instead of 60) lets its page and
WebKit's processes go; showing it again builds the page, which shows the current state."""
import os
import re
import subprocess
import sys
import time

# The desktop fixture lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import check, main, wait_for  # noqa: E402
from test_app import TOKEN, start, title

RELEASE_S = 3
WINDOW = "Kelvarin Recorder"


def webkit_processes(s):
    """Names of the WebKit helper processes below the program."""
    out, todo = [], [s.app.pid]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            continue
        todo.extend(kids)
        for k in kids:
            try:
                with open(f"/proc/{k}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            if name.startswith("WebKit"):
                out.append(name)
    return out


def threads(s):
    """The program's threads: id -> (name, context switches so far)."""
    out = {}
    for tid in os.listdir(f"/proc/{s.app.pid}/task"):
        try:
            with open(f"/proc/{s.app.pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{s.app.pid}/task/{tid}/status") as f:
                switches = sum(int(line.split()[1]) for line in f if line.split()[0] in
                               ("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"))
        except OSError:
            continue
        out[tid] = (name, switches)
    return out


def ocr(s, wid, name, path=None):
    """The words the window shows, lower case without spaces or diacritics."""
    import unicodedata
    path = path or s.screenshot(name, wid)
    big = path + ".ocr.png"
    subprocess.run(["convert", path, "-resize", "300%", "-colorspace", "Gray", "-normalize", big], check=True,
                   timeout=30)
    text = subprocess.run(["tesseract", big, "-", "-l", "ces"], env=dict(s.env, OMP_THREAD_LIMIT="1"),
                          capture_output=True, text=True, timeout=120).stdout
    os.remove(big)
    plain = "".join(c for c in unicodedata.normalize("NFKD", text) if not unicodedata.combining(c))
    return re.sub(r"\s+", "", plain).lower()


def elapsed_s(text):
    m = re.search(r"(\d\d):(\d\d)", text)
    return int(m.group(1)) * 60 + int(m.group(2)) if m else None


def shows_recording(s, wid, name):
    """The window shows the running recording with the elapsed time the tray showed around
    the screenshot (reading the picture may take long on a busy machine)."""
    before = elapsed_s(title(s))
    path = s.screenshot(name, wid)
    after = elapsed_s(title(s))
    seen = ocr(s, wid, name, path)
    page = elapsed_s(seen)
    if "nahravam" in seen and None not in (page, before, after) and before - 1 <= page <= after + 1:
        return seen
    return None


def test_page_only_while_someone_looks(session):
    s = start(session, "--minimized", seed={"onboarding_done": "1"},
              extra_env={"KELVARIN_HIDDEN_PAGE_RELEASE_S": str(RELEASE_S)})
    s.wait_log(r"ikona kelvarin-recorder v liště vytvořena")
    # Start-up is over once the tray answers after the work it queued (a window, if any).
    s.wait_log(r"Kelvarin Recorder .* startuje")
    s.settle()
    check(webkit_processes(s) == [], f"WebKit runs although the window was never opened: {webkit_processes(s)}")
    check("stránka okna main se načítá" not in s.log(), "the page was built while minimized")
    before_page = threads(s)

    # A recording starts while nobody looks; the first show builds the page with that state.
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám 00:0"), 20, "the recording in the tray")
    s.click("Otevřít Kelvarin Recorder")
    wid = wait_for(lambda: s.window(WINDOW), 20, "the main window on screen")
    wait_for(lambda: webkit_processes(s), 20, "WebKit's processes for the shown page")
    wait_for(lambda: shows_recording(s, wid, "page-first-show"), 60, "the page showing the running recording")

    # Hidden: after the release time the page and WebKit's processes are gone.
    s.close_window(wid, WINDOW)
    s.wait_log(r"stránka skrytého okna main uvolněna", RELEASE_S + 30)
    wait_for(lambda: webkit_processes(s) == [], 30, "WebKit's processes gone after hiding")
    check(s.app.poll() is None, "the program still runs")
    # Nor does any thread the page brought keep waking in the program (WebKit's memory
    # pressure monitor would every 5 s). A thread that keeps waking wakes in each of two
    # windows of 5.5 s; one that wakes once as the page goes (a worker's idle end, a late
    # clean-up, which a busy machine may push past the release line) wakes in one of them.
    a = threads(s)
    time.sleep(5.5)
    m = threads(s)
    time.sleep(5.5)
    b = threads(s)
    awake = sorted(name for tid, (name, n) in b.items()
                   if tid not in before_page and tid in a and tid in m
                   and m[tid][1] > a[tid][1] and n > m[tid][1])
    check(not awake, f"threads of the released page still wake: {awake}")

    # Shown again: a new page, showing the recording as it is now (the elapsed time ran on).
    time.sleep(2)
    s.click("Otevřít Kelvarin Recorder")
    wid = wait_for(lambda: s.window(WINDOW), 20, "the main window shown again")
    wait_for(lambda: webkit_processes(s), 20, "WebKit's processes back")
    wait_for(lambda: shows_recording(s, wid, "page-second-show"), 60, "the rebuilt page showing the recording")
    check(s.log().count("stránka okna main se načítá") == 2, "the page was built once per show after a release")

    # Hidden again while the recording stops: shown, the page shows the new state.
    s.close_window(wid, WINDOW)
    s.click("Zastavit nahrávání")
    s.wait_log(r"zastaveno, ve frontě", 30)
    s.click("Otevřít Kelvarin Recorder")
    wid = wait_for(lambda: s.window(WINDOW), 20, "shown after the stop")
    wait_for(lambda: "nahravam" not in ocr(s, wid, "page-after-stop") or None, 60, "the page without the recording")


if __name__ == "__main__":
    main([test_page_only_while_someone_looks])
