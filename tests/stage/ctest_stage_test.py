#!/usr/bin/python3
"""The test command's stage runner (scripts/ctest_stage.py) on a small CTest project of its own:
what it prints and whether the stage passes, for a table of test outcomes. A skip in the
fidelity stage must fail it after its reruns; a skip that goes away on a rerun must not; a skip
in another stage is listed with its reason."""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAGE = os.path.join(ROOT, "scripts", "ctest_stage.py")

# Each fake test is a shell line. It says its figures as the tests' support does (a line of the
# test's name, a tab, the text, appended to KELVARIN_FIDELITY_FIGURES) and skips as GoogleTest
# reports a skip. $1 is a counter file: how often the test ran.
SKIP = ('echo "x.cpp:1: Skipped"; echo "the server lost sound: parec 2 marks off / product 0"; '
        'echo; echo "[  SKIPPED ] t"')


def figures(name, text):
    return f'printf "%s\\t%s\\n" "{name}" "{text}" >> "$KELVARIN_FIDELITY_FIGURES"'


CASES = [
    # name, tests {name: script}, stage args, passes, lines that must be printed
    ("all judged", {"a": figures("a", "pitch worst 0.05 %") + "; exit 0",
                    "b": figures("b", "hole 0.01 s") + "; exit 0"},
     ["--rerun-skips", "2", "--figures"], True,
     ["fidelity a [passed]: pitch worst 0.05 %", "fidelity b [passed]: hole 0.01 s",
      "fidelity: 2 judged, 0 skipped"]),
    ("a skip that stays fails the stage", {"a": "exit 0", "s": figures("s", "parec 2 off") + "; " + SKIP},
     ["--rerun-skips", "2", "--figures"], False,
     ["running it again (2 of 2)", "skipped: s: the server lost sound: parec 2 marks off / product 0",
      "fidelity: 1 judged, 1 skipped", "still skipped after 2 more runs"]),
    ("a skip that goes away on a rerun", {
        "f": 'n=$(cat "$1" 2>/dev/null || echo 0); echo $((n+1)) > "$1"; '
             'if [ "$n" = 0 ]; then ' + figures("f", "first try") + "; " + SKIP + "; fi; "
             + figures("f", "second try") + "; exit 0"},
     ["--rerun-skips", "2", "--figures"], True,
     ["fidelity f [passed]: second try", "fidelity: 1 judged, 0 skipped"]),
    ("nothing judged fails", {"s": SKIP}, ["--rerun-skips", "0", "--figures"], False,
     ["fidelity: 0 judged, 1 skipped", "nothing was judged"]),
    ("a failure fails", {"a": "exit 1"}, ["--figures"], False, ["fidelity a [FAILED]"]),
    ("a skip elsewhere is listed, not failed", {"a": "exit 0", "s": SKIP}, [], True,
     ["skipped: s: the server lost sound"]),
]


def project(dir, tests):
    lines = ["cmake_minimum_required(VERSION 3.20)", "project(stage NONE)", "enable_testing()"]
    for name, script in tests.items():
        with open(os.path.join(dir, name + ".sh"), "w") as f:
            f.write(script + "\n")
        lines.append(f'add_test(NAME {name} COMMAND sh {dir}/{name}.sh {dir}/{name}.count)')
        lines.append(f'set_tests_properties({name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")')
    with open(os.path.join(dir, "CMakeLists.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    build = os.path.join(dir, "build")
    subprocess.run(["cmake", "-S", dir, "-B", build], check=True, capture_output=True, timeout=120)
    return build


def main():
    failures = 0
    for name, tests, args, passes, expected in CASES:
        with tempfile.TemporaryDirectory() as dir:
            build = project(dir, tests)
            cmd = [sys.executable, STAGE, "--build", build, "--stage", "fidelity" if "--figures" in args else "main"]
            if "--figures" in args:
                args = [a if a != "--figures" else "--figures=" + os.path.join(build, "figures.txt") for a in args]
            run = subprocess.run(cmd + args + ["--", "-j1"], capture_output=True, text=True, timeout=300)
            out = run.stdout + run.stderr
            problems = []
            if (run.returncode == 0) != passes:
                problems.append(f"exit {run.returncode}, expected the stage to {'pass' if passes else 'fail'}")
            problems += [f"missing line: {e}" for e in expected if e not in out]
            if problems:
                failures += 1
                print(f"FAIL {name}: " + "; ".join(problems) + "\n--- output ---\n" + out)
            else:
                print(f"ok {name}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
