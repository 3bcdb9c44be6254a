"""Starting the real program: without a display, a second start, closing the main window."""
import os
import subprocess

from gui_session import check, main, wait_for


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
    wait_for(lambda: not s.window("Kelvarin Recorder"), 10, "the main window hidden")
    check(s.app.poll() is None, "closing the window ended the program")
    s.screenshot("after-close")
    rc, _, err = s.run_app()
    check(rc == 0, f"third start status {rc}: {err}")
    wait_for(lambda: s.window("Kelvarin Recorder"), 20, "the main window shown again")


if __name__ == "__main__":
    main([test_without_a_display, test_second_start_shows_the_running_window])
