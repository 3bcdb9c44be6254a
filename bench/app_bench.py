#!/usr/bin/python3
"""Benchmarks of the real program on a private desktop with a real PulseAudio (null sinks),
counting the whole process tree (the program, its pactl/parec children, every WebKit
process): idle CPU started with --minimized and never opened, against a bare sleeper waking as
often as the program does; idle CPU after the window was opened and closed; CPU while recording
on the Ogg path with the window hidden and with it open, against the same parec captures
feeding opusenc, and the sound server's CPU serving each; resident memory growth of the tree
over a long recording with the window open. Each idle and recording line shows its share by
thread: CPU s/s, wake-ups/s and the CPU of one wake-up.
Prints one line per result: bench NAME: RATIO (target OP VALUE) ok|MISS.

usage (inside dbus-run-session): app_bench.py PROGRAM
  BENCH_IDLE_S (120), BENCH_RECORD_S (60), BENCH_RSS_FROM_S (60), BENCH_RSS_TO_S (600),
  BENCH_RSS_LONG_S (0: off; else the recording goes on to this second and the tree's memory
  there is printed beside the memory line), BENCH_IDLE_ONLY (1: the two idle lines only)"""
import math
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
from desktop import Session, wait_for  # noqa: E402

IDLE_S = float(os.environ.get("BENCH_IDLE_S", 120))
RECORD_S = float(os.environ.get("BENCH_RECORD_S", 60))
RSS_FROM_S = float(os.environ.get("BENCH_RSS_FROM_S", 60))
RSS_TO_S = float(os.environ.get("BENCH_RSS_TO_S", 600))
RSS_LONG_S = float(os.environ.get("BENCH_RSS_LONG_S", 0))
IDLE_ONLY = os.environ.get("BENCH_IDLE_ONLY", "") == "1"
TICK = os.sysconf("SC_CLK_TCK")
TOKEN = "tok-bench"


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    return s[s.rindex(")") + 2:].split()  # fields from "state" on


def tree(root):
    """The pids below root (and root itself)."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid = int(stat_fields(d)[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_ticks(root):
    """CPU ticks of every process of the tree (by pid) plus what the root reaped."""
    ticks = {}
    for p in tree(root):
        try:
            f = stat_fields(p)
        except OSError:
            continue
        ticks[p] = int(f[11]) + int(f[12])  # utime, stime
        if p == root:
            ticks["reaped"] = int(f[13]) + int(f[14])  # cutime, cstime
    return ticks


def cpu_between(a, b):
    # A process of the first sample that ended since is in the second one's reaped total with
    # all its CPU, also what it used before the first sample: that part is taken off again.
    gone = sum(v for k, v in a.items() if k != "reaped" and k not in b)
    return (sum(v - a.get(k, 0) for k, v in b.items()) - gone) / TICK


def per_thread(pid, name, parse):
    """parse(text) of the file `name` of each thread of the process, by thread id; a thread that
    ended meanwhile is left out."""
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/{name}") as f:
                out[t] = parse(f.read())
        except OSError:
            pass
    return out


def wakeups(pid):
    """Context switches so far of each thread of the process, by thread id."""
    return per_thread(pid, "status", lambda text: sum(
        int(line.split()[1]) for line in text.splitlines()
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))))


def thread_names(pid):
    return per_thread(pid, "comm", str.strip)


def thread_sample(pid):
    """Each thread's name, CPU ns so far (the scheduler's own count) and wake-ups so far."""
    names, ns, wakes = thread_names(pid), per_thread(pid, "schedstat", lambda t: int(t.split()[0])), wakeups(pid)
    return {t: (names[t], ns[t], wakes[t]) for t in names if t in ns and t in wakes}


def threads_between(a, b, seconds):
    """Per thread name between two samples: CPU s/s, wake-ups/s and us of CPU per wake-up,
    largest CPU first. A thread that started meanwhile counts from 0; one that ended is gone."""
    per = {}
    for t, (name, ns, wakes) in b.items():
        _, ns0, wakes0 = a.get(t, (name, 0, 0))
        c = per.setdefault(name, [0, 0])
        c[0] += ns - ns0
        c[1] += wakes - wakes0
    return ", ".join(f"{n} {ns / 1e9 / seconds:.5f} CPU s/s {w / seconds:.2f}/s {ns / max(1, w) / 1000:.0f} us"
                     for n, (ns, w) in sorted(per.items(), key=lambda x: -x[1][0]) if ns > 0 or w > 0)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tree_rss_kib(root):
    """Resident memory of the whole tree, with a note of each process."""
    total, parts = 0, []
    for p in tree(root):
        try:
            kib = rss_kib(p)
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        total += kib
        parts.append(f"{name} {kib / 1024:.1f}")
    return total, ", ".join(parts)


def webkit_pids(root):
    out = []
    for p in tree(root):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKit"):
                    out.append(p)
        except OSError:
            pass
    return out


class SoundServer:
    """CPU of the private PulseAudio daemon, shown beside each result."""

    def __init__(self, s):
        self.pid = s.pulseaudio_pid()

    def ticks(self):
        return sum(int(x) for x in stat_fields(self.pid)[11:13])

    def note(self, a, b, seconds):
        return f"sound server {(b - a) / TICK / seconds:.4f} CPU s/s"


def breakdown(a, b):
    """Per-process CPU seconds between two samples, largest first, for the report on stderr."""
    names = {}
    for k in b:
        if k == "reaped":
            names[k] = "children that ended"
            continue
        try:
            with open(f"/proc/{k}/comm") as f:
                names[k] = f.read().strip()
        except OSError:
            names[k] = str(k)
    gone = sum(v for k, v in a.items() if k != "reaped" and k not in b)
    parts = sorted(((b[k] - a.get(k, 0) - (gone if k == "reaped" else 0)) / TICK, names[k]) for k in b)
    return ", ".join(f"{n} {c:.2f}s" for c, n in reversed(parts) if c > 0)


def line(name, ratio, op, target, extra="", ok=True):
    ok = (ratio <= target if op == "<=" else ratio >= target) and ok
    print(f"bench {name}: {ratio:.4g} (target {op} {target}) {'ok' if ok else 'MISS'}{extra}", flush=True)


def play_tones(s, seconds):
    """A tone into the speakers and into the microphone's sink, so both captures carry signal."""
    tone = os.path.join(s.root, "tone.wav")
    if not os.path.exists(tone):
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", str(seconds + 5),
                        "sine", "440", "vol", "0.3"], check=True)
    return [s._spawn(["paplay", f"--device={sink}", tone], stderr=subprocess.DEVNULL)
            for sink in ("speakers", "micsink")]


def main():
    os.environ["KELVARIN_BIN"] = os.path.abspath(sys.argv[1])
    s = Session("bench", log_level="info")
    try:
        s.start_desktop()
        s.start_bus_fixture()
        s.start_server()
        s.server_post("/_test/config", {"token": TOKEN})
        s.seed_store({"server_url": s.server_url, "device_token": TOKEN, "onboarding_done": "1"})
        s.start_pulseaudio()
        run(s)
    finally:
        s.stop()


def run_ns(pid):
    """CPU time of every thread of the process so far, in ns (the scheduler's own count)."""
    return sum(per_thread(pid, "schedstat", lambda text: int(text.split()[0])).values())


class BareSleeper:
    """A process that only sleeps, `period` seconds at a time: what one timer wake-up costs on
    this machine, printed beside the idle lines. On a VM a wake-up of an idle machine costs far
    more than on bare metal, and more the longer it slept; no program can sleep cheaper than
    this."""

    def __init__(self, period):
        self.period = period
        self.proc = subprocess.Popen([sys.executable, "-S", "-c", f"import time\nwhile True: time.sleep({period})"])

    def start(self):
        self.ns, self.wakes = run_ns(self.proc.pid), sum(wakeups(self.proc.pid).values())

    def per_wake_us(self):
        ns, wakes = run_ns(self.proc.pid), sum(wakeups(self.proc.pid).values())
        self.proc.kill()
        self.proc.wait()
        return (ns - self.ns) / max(1, wakes - self.wakes) / 1000


class Sleepers:
    """Bare sleepers of several periods side by side; `at(rate)` is what one wake-up of a
    sleeper waking `rate` times a second costs, read between the two nearest periods."""

    PERIODS = (0.5, 1.0, 2.0, 4.0, 8.0)

    def __init__(self):
        self.sleepers = [BareSleeper(p) for p in self.PERIODS]
        time.sleep(1)
        for sl in self.sleepers:
            sl.start()

    def stop(self):
        self.costs = [(sl.period, sl.per_wake_us()) for sl in self.sleepers]

    def at(self, rate):
        period = 1 / rate if rate > 0 else self.PERIODS[-1]
        costs = self.costs
        if period <= costs[0][0]:
            return costs[0][1]
        for (p0, c0), (p1, c1) in zip(costs, costs[1:]):
            if period <= p1:
                f = math.log(period / p0) / math.log(p1 / p0)
                return c0 + f * (c1 - c0)
        return costs[-1][1]

    def text(self):
        return ", ".join(f"{p:g} s {c:.0f} us" for p, c in self.costs)


def own_ticks(pid):
    f = stat_fields(pid)
    return int(f[11]) + int(f[12])


def tree_cpu(a, b, th0, th1, own0, own1):
    """CPU seconds of the tree between two samples: the program's own threads by the scheduler's
    ns count (clock ticks are too coarse for an idle minute), the rest of the tree by ticks. When
    threads that ended meanwhile took more than a tick or two with them, the program's ticks."""
    ns = sum(v[1] - th0.get(t, (None, 0, 0))[1] for t, v in th1.items()) / 1e9
    own = (own1 - own0) / TICK
    return cpu_between(a, b) - own + (own if own - ns > 2 / TICK else ns), ns


def idle_window(s, app, pa, name, target, extra=lambda: "", sleeper_bound=None):
    """CPU per wall second of the tree over IDLE_S, with the program's wake-ups and what each
    cost it, beside a bare sleeper's at the program's own wake-up rate; extra() is read at the
    end. With sleeper_bound the line also holds that bound on the CPU against the sleeper's."""
    sleepers = Sleepers()
    a, th0, p0, t0 = cpu_ticks(app.pid), thread_sample(app.pid), pa.ticks(), time.monotonic()
    o0 = own_ticks(app.pid)
    time.sleep(IDLE_S)
    b, th1, p1, t1 = cpu_ticks(app.pid), thread_sample(app.pid), pa.ticks(), time.monotonic()
    o1 = own_ticks(app.pid)
    sleepers.stop()
    woke = sum(w for _, _, w in th1.values()) - sum(th0[t][2] for t in th1 if t in th0)
    cpu, threads_s = tree_cpu(a, b, th0, th1, o0, o1)
    cpu /= t1 - t0
    per_wake = threads_s * 1e6 / max(1, woke)
    rate = woke / (t1 - t0)
    # What a bare sleeper waking as often as the program would cost.
    sleeper_us = sleepers.at(rate)
    floor = sleeper_us * rate / 1e6
    vs_sleeper = cpu / floor if floor > 0 else float("inf")
    print(f"{name}: {breakdown(a, b)}; bare sleepers by period: {sleepers.text()}", file=sys.stderr)
    line(name, cpu, "<=", target,
         f" (CPU s/s of the tree; {vs_sleeper:.2f}x a bare sleeper waking as often as the program,"
         f" {rate:.2f} wake-ups/s{f' (target <= {sleeper_bound})' if sleeper_bound else ''}:"
         f" {per_wake:.0f} us a wake-up, the sleeper"
         f" {sleeper_us:.0f} us ({sleepers.text()}); by thread: {threads_between(th0, th1, t1 - t0)};"
         f" {pa.note(p0, p1, t1 - t0)}{extra()})",
         ok=sleeper_bound is None or vs_sleeper <= sleeper_bound)


def run(s):
    server = SoundServer(s)
    app = s.start_app("--minimized")
    s.wait_registered()
    s.wait_event("register")
    time.sleep(10)  # start-up work (token check, first polls) settles

    # idle_cpu_minimized: as at login, the window never opened; no WebKit process may run.
    idle_window(s, app, server, "idle_cpu_minimized", 0.0005,
                lambda: f", WebKit processes {len(webkit_pids(app.pid))}", sleeper_bound=1.5)

    # idle_cpu_after_open: the window opened (its page drawn), closed, then idle; the page is
    # let go 60 s after the close.
    shown_at = time.monotonic()
    s.click("Otevřít Kelvarin Recorder")
    wid = wait_for(lambda: s.window("Kelvarin Recorder"), 30, "the main window")
    s.wait_log(r"stránka okna main načtena", 30)
    m = re.search(r"stránka okna main načtena za (\d+) ms", s.log())
    painted = f"page loaded {m.group(1)} ms after the show" if m else f"shown in {time.monotonic() - shown_at:.1f} s"
    time.sleep(5)
    s.close_window(wid, "Kelvarin Recorder", 10)
    idle_window(s, app, server, "idle_cpu_after_open", 0.004,
                lambda: f", {painted}; WebKit processes at the end {len(webkit_pids(app.pid))}")
    if IDLE_ONLY:
        return

    # record_cpu and record_rss_growth: one long recording on the Ogg path. Its CPU is taken with
    # the window hidden, as a meeting is recorded from the tray (the closed window's page was let
    # go during the idle pass); then the window is opened: the CPU of the tree with the page
    # drawing the meters is shown beside the line, and the memory of the whole tree is followed
    # with the window open to minute 10.
    players = play_tones(s, max(RSS_TO_S, RSS_LONG_S) + 10)
    s.click("Nahrát teď")
    s.wait_log(r"spouštím .*parec", 20)
    started = time.monotonic()
    time.sleep(3)
    captures = [m.group(1) for m in re.finditer(r"spouštím (/\S*parec .*?)(?: \(.*)?$", s.log(), re.M)]
    print("captures:", *captures, sep="\n  ", file=sys.stderr)
    a, p0, t0, th0 = cpu_ticks(app.pid), server.ticks(), time.monotonic(), thread_sample(app.pid)
    time.sleep(RECORD_S)
    b, p1, t1, th1 = cpu_ticks(app.pid), server.ticks(), time.monotonic(), thread_sample(app.pid)
    program_cpu = cpu_between(a, b) / (t1 - t0)
    record_pa_cpu = (p1 - p0) / TICK / (t1 - t0)
    hidden_parts = f"{breakdown(a, b)}; by thread: {threads_between(th0, th1, t1 - t0)}"
    print(f"recording: {hidden_parts}", file=sys.stderr)

    loads = len(re.findall(r"stránka okna main načtena", s.log()))
    s.click("Otevřít Kelvarin Recorder")
    wait_for(lambda: s.window("Kelvarin Recorder"), 30, "the main window")
    wait_for(lambda: len(re.findall(r"stránka okna main načtena", s.log())) > loads, 30, "the page loaded")
    time.sleep(max(5.0, RSS_FROM_S - (time.monotonic() - started)))
    rss_from_s = time.monotonic() - started
    rss_from, parts_from = tree_rss_kib(app.pid)
    a, t0, th0 = cpu_ticks(app.pid), time.monotonic(), thread_sample(app.pid)
    time.sleep(min(RECORD_S, 30.0))
    b, t1, th1 = cpu_ticks(app.pid), time.monotonic(), thread_sample(app.pid)
    open_cpu = cpu_between(a, b) / (t1 - t0)
    open_parts = f"{breakdown(a, b)}; by thread: {threads_between(th0, th1, t1 - t0)}"
    print(f"recording, window open: {open_parts}", file=sys.stderr)
    pr0, tr0 = server.ticks(), time.monotonic()
    time.sleep(max(0.0, RSS_TO_S - (time.monotonic() - started)))
    rss_pa = server.note(pr0, server.ticks(), max(1.0, time.monotonic() - tr0))
    rss_to, parts_to = tree_rss_kib(app.pid)
    print(f"rss at {RSS_FROM_S:.0f} s: {parts_from}\nrss at {RSS_TO_S:.0f} s: {parts_to}", file=sys.stderr)
    long_note = ""
    if RSS_LONG_S > RSS_TO_S:
        time.sleep(max(0.0, RSS_LONG_S - (time.monotonic() - started)))
        rss_long, parts_long = tree_rss_kib(app.pid)
        print(f"rss at {RSS_LONG_S:.0f} s: {parts_long}", file=sys.stderr)
        long_note = f"; {rss_long / 1024:.1f} MiB at {RSS_LONG_S:.0f} s, {(rss_long - rss_from) / 1024:+.2f} MiB"
    check_recording = "Nahrávám" in s.tray_props()["Title"]
    s.click("Zastavit nahrávání")
    s.wait_log(r"zastaveno, ve frontě", 60)
    for p in players:
        p.terminate()

    # The baseline: the same two parec captures, the system one feeding opusenc with our encoder
    # settings (64 kbit/s, complexity 5, speech, 20 ms frames; opusenc reads 16-bit samples).
    players = play_tones(s, RECORD_S + 10)
    procs = []
    out = os.path.join(s.root, "baseline.opus")
    for cmd in captures[:2]:
        device = re.search(r"--device=(\S+)", cmd).group(1)
        channels = re.search(r"--channels=(\d+)", cmd).group(1)
        argv = ["parec", "--raw", f"--device={device}", "--format=float32le", "--rate=48000",
                f"--channels={channels}", "--latency-msec=25"]
        if "monitor" in device:
            argv[3] = "--format=s16le"
            pa = subprocess.Popen(argv, env=s.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            enc = subprocess.Popen(["opusenc", "--quiet", "--raw", "--raw-bits", "16", "--raw-rate", "48000",
                                    "--raw-chan", channels, "--bitrate", "64", "--comp", "5", "--speech",
                                    "--framesize", "20", "-", out], stdin=pa.stdout, env=s.env)
            pa.stdout.close()
            procs += [pa, enc]
        else:
            procs.append(subprocess.Popen(argv, env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(2)
    a = {p.pid: sum(int(x) for x in stat_fields(p.pid)[11:13]) for p in procs}
    p0, t0 = server.ticks(), time.monotonic()
    time.sleep(RECORD_S)
    b = {p.pid: sum(int(x) for x in stat_fields(p.pid)[11:13]) for p in procs}
    p1, t1 = server.ticks(), time.monotonic()
    for p in procs:
        p.terminate()
    for p in procs + players:
        p.terminate()
        p.wait(5)
    baseline_cpu = sum(b[k] - a[k] for k in b) / TICK / (t1 - t0)
    baseline_parts = ", ".join(f"{p.args[0]} {(b[p.pid] - a[p.pid]) / TICK / (t1 - t0):.4f}" for p in procs)
    baseline_pa_cpu = (p1 - p0) / TICK / (t1 - t0)
    print(f"baseline: {baseline_parts}", file=sys.stderr)

    def vs_baseline(cpu):
        return cpu / baseline_cpu if baseline_cpu > 0 else float("inf")

    ended = "" if check_recording else ", RECORDING ENDED EARLY"
    line("record_cpu", vs_baseline(program_cpu), "<=", 1.0,
         f" (program {program_cpu:.4f} CPU s/s with the window hidden, baseline {baseline_cpu:.4f}"
         f" ({baseline_parts}), {len(captures)} captures{ended}; {hidden_parts})")
    line("record_cpu_window_open", vs_baseline(open_cpu), "<=", 1.3,
         f" (program {open_cpu:.4f} CPU s/s with the window open, baseline {baseline_cpu:.4f}; {open_parts})")
    line("record_sound_server", record_pa_cpu / baseline_pa_cpu if baseline_pa_cpu > 0 else float("inf"),
         "<=", 1.1, f" (the sound server {record_pa_cpu:.4f} CPU s/s serving the program with the window"
         f" hidden, {baseline_pa_cpu:.4f} serving the baseline)")
    line("record_rss_growth", (rss_to - rss_from) / 1024, "<=", 2.0,
         f" (MiB, the whole tree with the window open; {rss_from / 1024:.1f} MiB at {rss_from_s:.0f} s, "
         f"{rss_to / 1024:.1f} MiB at {RSS_TO_S:.0f} s{long_note}; {rss_pa})")


if __name__ == "__main__":
    main()
