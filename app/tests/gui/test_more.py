"""The real program: crash recovery, the Ogg path on a real PulseAudio, the opener and the
desktop's colour scheme."""
import os
import signal
import subprocess
import sys
import time

# The desktop fixture lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from desktop import check, main, wait_for  # noqa: E402
from test_app import TOKEN, start, title


def pulse_session(session, data_tmpfs=None):
    s = session()
    if data_tmpfs:
        s.mount_tmpfs(s.data_dir, data_tmpfs)
    s.start_desktop()
    s.start_bus_fixture()
    s.start_pulseaudio()
    s.start_server()
    s.server_post("/_test/config", {"token": TOKEN})
    s.seed_store({"server_url": s.server_url, "device_token": TOKEN, "onboarding_done": "1"})
    s.tone = os.path.join(s.root, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", s.tone, "synth", "30", "sine", "440",
                    "vol", "0.3"], check=True)
    return s


def test_crash_recovery_and_its_notifications(session):
    s = pulse_session(session)
    s.start_app("--minimized")
    s.wait_registered()
    s.wait_log(r"ikona kelvarin-recorder v liště vytvořena")
    s._spawn(["paplay", "--device=speakers", s.tone])
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám 00:03"), 20, "three seconds recorded")
    s.app.send_signal(signal.SIGKILL)
    s.app.wait(10)
    check(s.query("select state from recordings") == [("recording",)], "row left recording by the crash")
    before = len(s.events("notify"))
    s.start_app("--minimized")
    s.wait_log(r'obnoveno 1 nahrávek po pádu: \["[0-9a-f-]+"\]')
    wait_for(lambda: s.query("select state from recordings")[0][0] in ("queued", "uploading", "uploaded"), 20,
             "the recovered row queued")
    notes = wait_for(lambda: [e["body"] for e in s.events("notify")[before:]], 20, "a notification")
    check(notes[0] == "Po neočekávaném ukončení jsem obnovil 1 nahrávek a odesílám je.", f"first: {notes}")
    path = s.query("select file_path from recordings")[0][0]
    check(subprocess.run(["opusinfo", path], capture_output=True).returncode == 0, "the recovered file is valid")


def test_disk_full_mid_recording(session):
    # The data directory on an 8 MiB tmpfs: filled up while recording, freed a moment later.
    s = pulse_session(session, data_tmpfs="8m")
    s.start_app("--minimized")
    s.wait_registered()
    s.wait_log(r"ikona kelvarin-recorder v liště vytvořena")
    s._spawn(["paplay", "--device=speakers", s.tone])
    # A bare parec of the same output throughout, outside the full filesystem: what the sound
    # server itself delivered in the seconds after the resume.
    bare_path = os.path.join(s.root, "bare.raw")
    with open(bare_path, "wb") as bare_out:
        s._spawn(["parec", "--device=speakers.monitor", "--raw", "--format=s16le", "--rate=48000",
                  "--channels=1", "--latency-msec=25"], stdout=bare_out)
    s.click("Nahrát teď")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám 00:02"), 20, "two seconds recorded")
    filler = os.path.join(s.data_dir, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 65536) > 0:
            pass
    except OSError:
        pass
    os.close(fd)
    s.wait_log(r"nahrávací vrstva ztratila otevřený segment — pokračuji novým", 30)
    time.sleep(2)
    os.unlink(filler)
    s.wait_log(r"nahrávání po probuzení pokračuje", 30)
    resumed_at, bare_at_resume = time.monotonic(), os.path.getsize(bare_path)
    wait_for(lambda: time.monotonic() - resumed_at > 3 or None, 10, "three more seconds")
    check(s.app.poll() is None, "the program still runs")
    after_s = time.monotonic() - resumed_at
    bare_after_s = (os.path.getsize(bare_path) - bare_at_resume) / 96000
    s.click("Zastavit nahrávání")
    s.wait_log(r"nahrávání \S+ zastaveno, ve frontě", 30)
    path, duration = s.query("select file_path, duration_ms from recordings")[0]
    check(subprocess.run(["opusinfo", path], capture_output=True).returncode == 0, "the queued file is valid")
    probe = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                  path], capture_output=True, text=True).stdout.strip())
    # Both parts: the two seconds before the disk filled, less what the segment's write buffer
    # (8 KiB, about a second of Opus) still held when the disk refused it, and the three after,
    # less what the server did not deliver to the bare parec in those seconds either.
    server_short = max(0.0, after_s - bare_after_s - 0.1)
    print(f"disk full: the file holds {probe:.2f} s; {after_s:.2f} s after the resume, the bare parec "
          f"got {bare_after_s:.2f} s of them", flush=True)
    check(probe >= 4.0 - server_short,
          f"the file holds {probe} s; after the resume {after_s:.2f} s passed and the bare parec "
          f"got {bare_after_s:.2f} s")


def test_record_ogg_on_pulseaudio(session):
    s = pulse_session(session)
    tone = s.tone
    s.start_app("--minimized")
    s.wait_registered()
    s.wait_log(r"ikona kelvarin-recorder v liště vytvořena")
    player = s._spawn(["paplay", "--device=speakers", tone])
    clicked = time.monotonic()
    s.click("Nahrát teď")
    s.wait_log(r"spouštím /\S*parec .*--device=speakers\.monitor")
    wait_for(lambda: title(s).startswith("Kelvarin Recorder — Nahrávám 00:04"), 20, "four seconds recorded")
    s.click("Zastavit nahrávání")
    s.wait_log(r"nahrávání \S+ zastaveno, ve frontě", 30)
    longest_ms = (time.monotonic() - clicked) * 1000
    player.terminate()
    path, duration = s.query("select file_path, duration_ms from recordings")[0]
    check(path.endswith(".ogg") or path.endswith(".opus"), f"file {path}")
    check(subprocess.run(["opusinfo", path], capture_output=True).returncode == 0, "opusinfo accepts the file")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                           capture_output=True, text=True).stdout.strip()
    check(abs(float(probe) * 1000 - duration) < 1000 and 3000 <= duration <= longest_ms,
          f"duration {probe} / {duration} (at most {longest_ms:.0f})")


def brightness(s, png):
    """Mean grey level (0-255) of a strip near the bottom of a screenshot: the page background."""
    out = subprocess.run(["convert", png, "-gravity", "south", "-crop", "100%x10%+0+0", "-colorspace", "gray",
                          "-format", "%[fx:255*mean]", "info:"], capture_output=True, text=True).stdout
    return float(out.strip())


def test_open_web_and_colour_scheme(session):
    s = session()
    opened = s.fake_opener()
    s.start_desktop()
    s.start_bus_fixture()
    s.start_server()
    s.server_post("/_test/config", {"token": TOKEN})
    s.seed_store({"server_url": s.server_url, "device_token": TOKEN})
    s.start_app("--minimized")
    s.wait_registered()
    # The portal said dark at start; the page follows, and a change to light as well.
    s.wait_log(r"barevné schéma: tmavé")
    s.click("Otevřít Kelvarin Recorder")
    wid = wait_for(lambda: s.window("Kelvarin Recorder"), 20, "the main window")
    # A busy machine takes a while to paint the page: look again until it shows, bounded.
    seen = {}

    def background(name, want_dark):
        seen[name] = brightness(s, s.screenshot(name, wid))
        return seen[name] < 100 if want_dark else seen[name] > 100

    wait_for(lambda: background("main-window-dark", True), 30, "a dark page background", interval=1)
    s.set_colour_scheme(2)
    s.wait_log(r"barevné schéma: světlé")
    wait_for(lambda: background("main-window-light", False), 30, "a light page background", interval=1)
    check(seen["main-window-dark"] < 100 < seen["main-window-light"],
          f"page background: dark {seen['main-window-dark']}, light {seen['main-window-light']}")
    s.click("Otevřít Kelvarin web")
    wait_for(lambda: os.path.exists(opened) and open(opened).read().strip() == s.server_url, 15,
             "the server address opened by the desktop's handler")


if __name__ == "__main__":
    main([test_crash_recovery_and_its_notifications, test_disk_full_mid_recording, test_record_ogg_on_pulseaudio,
          test_open_web_and_colour_scheme])
