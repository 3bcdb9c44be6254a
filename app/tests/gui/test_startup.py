"""Starting the real program: without a display, a second start, closing the main window."""
import os
import subprocess
import sys

# The desktop fixture lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import check, main, wait_for  # noqa: E402


def test_without_a_display(session):
    s = session()
    s.start_server()
    s.seed_store({"server_url": s.server_url})
    env = dict(s.env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    p = subprocess.run([s.bin], env=env, capture_output=True, text=True, timeout=30)
    check(p.returncode == 1, f"status {p.returncode}: {p.stderr}")
    check("GTK aplikaci nelze inicializovat: cannot open display: " in p.stderr, f"stderr: {p.stderr!r}")


def test_a_foreign_or_linked_store_ends_the_start(session):
    """Another user's store (as root), else a store linked elsewhere: refused, untouched."""
    s = session()
    os.makedirs(s.data_dir, mode=0o700)
    db = os.path.join(s.data_dir, "queue.sqlite3")
    victim = os.path.join(s.root, "victim.sqlite3")
    if os.geteuid() == 0:
        with open(db, "w") as f:
            f.write("their store")
        os.chmod(db, 0o666)
        os.chown(db, 65534, 65534)
        what, checked = "patří jinému uživateli (", db
    else:
        with open(victim, "w") as f:
            f.write("someone's file")
        os.chmod(victim, 0o644)
        os.symlink(victim, db)
        what, checked = "je symbolický odkaz (", victim
    before = os.lstat(checked)
    env = dict(s.env)
    # Should the check let it through, the missing display ends the program instead of a run.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    p = subprocess.run([s.bin, "--minimized"], env=env, capture_output=True, text=True, timeout=30)
    check(p.returncode == 1, f"status {p.returncode}: {p.stderr}")
    check(f"Failed to setup app: {db} {what}" in p.stderr, f"stderr: {p.stderr!r}")
    after = os.lstat(checked)
    check((after.st_mode, after.st_uid, after.st_size, after.st_mtime_ns) ==
          (before.st_mode, before.st_uid, before.st_size, before.st_mtime_ns), "the refused file changed")
    check(sorted(os.listdir(s.data_dir)) == ["queue.sqlite3"], f"written: {os.listdir(s.data_dir)}")


def test_second_start_shows_the_running_window(session):
    s = session()
    s.start_desktop()
    s.start_bus_fixture()
    s.start_server()
    s.seed_store({"server_url": s.server_url})
    s.start_app("--minimized")
    # The main window exists hidden; it is not on screen.
    s.wait_registered()
    rc, out, err = s.run_app()
    check(rc == 0, f"second start status {rc}: {err}")
    wid = wait_for(lambda: s.window("Kelvarin Recorder"), 20, "the main window on screen")
    g = s.geometry(wid)
    check(g["map"] == "IsViewable", f"geometry: {g}")
    check(s.app.poll() is None, "the first instance still runs")
    # Closing it with the window manager hides it; the program stays.
    s.wm_close(wid)
    wait_for(lambda: not s.window("Kelvarin Recorder"), 30, "the main window hidden")
    check(s.app.poll() is None, "closing the window ended the program")
    s.screenshot("after-close")
    rc, _, err = s.run_app()
    check(rc == 0, f"third start status {rc}: {err}")
    wait_for(lambda: s.window("Kelvarin Recorder"), 20, "the main window shown again")


if __name__ == "__main__":
    main([test_without_a_display, test_a_foreign_or_linked_store_ends_the_start,
          test_second_start_shows_the_running_window])
