#!/usr/bin/python3
"""Runs one stage of the test command through CTest and says what it did.

  ctest_stage.py --build DIR --stage NAME [--rerun-skips N] [--figures FILE] -- CTEST-ARGS...

Every stage ends with the tests that were skipped, each with the reason it gave (a missing
tool, root, a display), so a skip is never silent. With --rerun-skips (the fidelity stage) a
skipped test is run again up to N more times; one that still skips fails the stage, since a
skip there would hide a verdict. With --figures the stage prints, on a pass too, one line per
test with the figures the tests wrote to that file (KELVARIN_FIDELITY_FIGURES), then
"fidelity: N judged, 0 skipped"; it fails when nothing was judged.
"""

import argparse
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET


def run_ctest(build, args, junit):
    """Runs CTest with its output shown as it comes; the per-test results from its JUnit file."""
    if os.path.exists(junit):
        os.unlink(junit)
    cmd = ["ctest", "--output-on-failure", "--output-junit", junit] + args
    status = subprocess.run(cmd, cwd=build).returncode
    results = {}
    if os.path.exists(junit):
        for case in ET.parse(junit).getroot().iter("testcase"):
            out = case.findtext("system-out") or ""
            results[case.get("name")] = (case.get("status"), out)
    return status, results


def plain_name(name):
    """A parameterised case's CTest name carries its parameter as a comment ("  # GetParam() =
    true"); the test itself knows only the part before it."""
    return name.split("  # ", 1)[0]


def skip_reason(output):
    """What a skipped test said: GoogleTest's message after "Skipped", or its last lines."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped"):
            said = []
            for rest in lines[i + 1:]:
                if rest.startswith("[  SKIPPED ]") or not rest.strip():
                    break
                said.append(rest.strip())
            if said:
                return " / ".join(said)
    tail = [l.strip() for l in lines if l.strip() and not l.startswith("[")]
    return " / ".join(tail[-3:]) if tail else "(no reason given)"


def exact(name):
    return "^" + re.escape(name) + "$"


def read_figures(path, offset=0):
    """The figure lines of each test written from `offset` on, in the order they came."""
    figures = {}
    if path and os.path.exists(path):
        with open(path, "rb") as f:
            f.seek(offset)
            for raw in f:
                name, _, text = raw.decode("utf-8", "replace").rstrip("\n").partition("\t")
                figures.setdefault(name, []).append(text)
    return figures


def file_size(path):
    return os.path.getsize(path) if path and os.path.exists(path) else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--stage", required=True)
    p.add_argument("--rerun-skips", type=int, default=0)
    p.add_argument("--figures")
    p.add_argument("ctest_args", nargs=argparse.REMAINDER)
    a = p.parse_args()
    args = [x for x in a.ctest_args if x != "--"]
    a.build = os.path.abspath(a.build)
    if a.figures:
        a.figures = os.path.abspath(a.figures)
    junit = os.path.join(a.build, f"{a.stage}-junit.xml")

    if a.figures:
        open(a.figures, "w").close()
        os.environ["KELVARIN_FIDELITY_FIGURES"] = a.figures
    status, results = run_ctest(a.build, args, junit)
    figures = read_figures(a.figures)
    failed = {n for n, (s, _) in results.items() if s == "fail"}
    skipped = {n: skip_reason(o) for n, (s, o) in results.items() if s == "notrun"}

    for attempt in range(a.rerun_skips):
        if not skipped:
            break
        for name in sorted(skipped):
            print(f"== {a.stage}: {name} skipped ({skipped[name]}); running it again "
                  f"({attempt + 1} of {a.rerun_skips})", flush=True)
            offset = file_size(a.figures)
            _, again = run_ctest(a.build, args + ["-R", exact(name)], junit + ".rerun")
            # The figures shown are those of the run whose verdict stands.
            figures[plain_name(name)] = read_figures(a.figures, offset).get(plain_name(name), [])
            state, out = again.get(name, ("fail", "the test was not found again"))
            results[name] = (state, out)
            if state == "notrun":
                skipped[name] = skip_reason(out)
            else:
                del skipped[name]
                if state == "fail":
                    failed.add(name)

    if a.figures:
        print(f"== {a.stage}: what was measured")
        for name in sorted(results):
            state = results[name][0]
            verdict = {"run": "passed", "fail": "FAILED", "notrun": "SKIPPED"}.get(state, state)
            text = " | ".join(figures.get(plain_name(name), [])) or "(no figures reported)"
            print(f"{a.stage} {plain_name(name)} [{verdict}]: {text}")

    if skipped:
        print(f"== {a.stage}: skipped tests and their reasons")
        for name in sorted(skipped):
            print(f"skipped: {name}: {skipped[name]}")
    judged = sum(1 for s, _ in results.values() if s in ("run", "fail"))
    if a.figures:
        print(f"fidelity: {judged} judged, {len(skipped)} skipped")
    ok = status == 0 and not failed
    if a.rerun_skips and skipped:
        print(f"{a.stage}: {len(skipped)} test(s) still skipped after {a.rerun_skips} more runs: "
              "a skip hides a verdict", file=sys.stderr)
        ok = False
    if a.figures and judged == 0:
        print(f"{a.stage}: nothing was judged", file=sys.stderr)
        ok = False
    if status != 0 and not results:
        print(f"{a.stage}: ctest failed before any test ran (status {status})", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
