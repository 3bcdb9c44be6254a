"""Starting the real program: without a display, a second start, closing the main window, a
store, a journal or an instance lock that is not the program's own."""
import os
import subprocess
import sys
import time

# The desktop fixture lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import Failure, check, main, wait_for  # noqa: E402
from test_app import start, title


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
    s.close_window(wid, "Kelvarin Recorder")
    check(s.app.poll() is None, "closing the window ended the program")
    s.screenshot("after-close")
    rc, _, err = s.run_app()
    check(rc == 0, f"third start status {rc}: {err}")
    wait_for(lambda: s.window("Kelvarin Recorder"), 20, "the main window shown again")


def test_a_planted_journal_ends_the_start(session):
    """A journal beside a store holding a token, planted as a link or a folder: the start ends
    naming the journal and the cause; what it points to gets nothing."""
    cases = [
        ("a hard link", lambda j, victim: os.link(victim, j), "má 2 pevné odkazy ("),
        ("a symbolic link", lambda j, victim: os.symlink(victim, j), "je symbolický odkaz ("),
        ("a folder", lambda j, victim: os.mkdir(j), "je adresář,"),
    ]
    for name, plant, cause in cases:
        s = session()
        # The store is opened once the toolkit runs.
        s.start_desktop(wm=False)
        db = s.seed_store({"server_url": "https://kelvarin.example", "device_token": "tok-planted"})
        journal = db + "-journal"
        victim = os.path.join(s.root, "victim")
        with open(victim, "w") as f:
            f.write("someone's file")
        plant(journal, victim)
        before = os.stat(victim)
        rc, _, err = s.run_app("--minimized", timeout=30)
        check(rc == 1, f"{name}: status {rc}: {err}")
        check(f"Failed to setup app: {journal} {cause}" in err, f"{name}: stderr {err!r}")
        after = os.stat(victim)
        check((after.st_size, after.st_mtime_ns, after.st_nlink - before.st_nlink) ==
              (before.st_size, before.st_mtime_ns, 0), f"{name}: the victim changed")
        with open(victim) as f:
            check(f.read() == "someone's file", f"{name}: the victim was written")


def test_a_second_instance_beside_a_planted_lock_leaves_the_recording_alone(session):
    """The lock replaced by a link or a folder while one instance records; a second one started
    without the session bus (so nothing else keeps it off) ends naming the lock, and the
    recording goes on and is stopped whole."""
    s = start(session, "--minimized", wm=False)
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám 00:02"), 20, "two seconds recorded")
    rec_id, = s.query("select id from recordings where state = 'recording'")[0]
    segments = os.path.join(s.data_dir, "segments", rec_id)
    lock = os.path.join(s.data_dir, ".instance.lock")
    victim = os.path.join(s.root, "victim")
    with open(victim, "w") as f:
        f.write("someone's file")
    env = dict(s.env, PATH=s.nobin)
    env.pop("DBUS_SESSION_BUS_ADDRESS")
    for name, plant, says in [
        ("a symbolic link", lambda: os.symlink(victim, lock), f"{lock} je symbolický odkaz ("),
        ("a folder", lambda: os.mkdir(lock), f"Zámek {lock} nelze vzít ("),
    ]:
        if os.path.isdir(lock) and not os.path.islink(lock):
            os.rmdir(lock)
        else:
            os.unlink(lock)
        plant()
        try:
            p = subprocess.run([s.bin, "--minimized"], env=env, capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name}: a second instance runs beside the recording one")
        check(p.returncode == 1, f"{name}: status {p.returncode}: {p.stderr}")
        check(f"Failed to setup app: {says}" in p.stderr, f"{name}: stderr {p.stderr!r}")
        check(s.query(f"select state from recordings where id = '{rec_id}'") == [("recording",)],
              f"{name}: the recording was taken over")
        check(os.path.isdir(segments), f"{name}: the segments are gone")
    with open(victim) as f:
        check(f.read() == "someone's file", "the victim was written")
    check(s.app.poll() is None, "the first instance still runs")
    time.sleep(1)
    s.click("Zastavit nahrávání")
    s.wait_log(r"nahrávání \S+ zastaveno, ve frontě", 30)
    state, path, duration = s.query(f"select state, file_path, duration_ms from recordings where id = '{rec_id}'")[0]
    check(state in ("queued", "uploading", "uploaded", "published"), f"state {state}")
    check(os.path.exists(path) and duration >= 3000, f"file {path}, {duration} ms")


def test_without_the_store_check_the_store_stays_closed(session):
    """SQLite that takes no checking VFS (preloaded): the start ends saying so, and a journal
    planted as a hard link gets none of the store's bytes."""
    s = session()
    s.start_desktop(wm=False)
    db = s.seed_store({"server_url": "https://kelvarin.example", "device_token": "tok-planted"})
    victim = os.path.join(s.root, "victim")
    with open(victim, "w") as f:
        f.write("someone's file")
    os.link(victim, db + "-journal")
    rc, _, err = s.run_app("--minimized", timeout=30,
                           extra_env={"LD_PRELOAD": os.environ["KELVARIN_VFS_REFUSER"]})
    check(rc == 1, f"status {rc}: {err}")
    check("Failed to setup app: Kontrolu souborů úložiště nelze zapnout (registrace VFS selhala: " in err,
          f"stderr {err!r}")
    with open(victim) as f:
        check(f.read() == "someone's file", "the victim was written")


if __name__ == "__main__":
    main([test_without_a_display, test_a_foreign_or_linked_store_ends_the_start,
          test_a_planted_journal_ends_the_start, test_without_the_store_check_the_store_stays_closed,
          test_second_start_shows_the_running_window,
          test_a_second_instance_beside_a_planted_lock_leaves_the_recording_alone])
