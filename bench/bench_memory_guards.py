"""Time and peak memory of `zarvo solve` on inputs that once took the machine's memory:
each must end within a second with one line. Also the memory a column and a row take on
each back end, which the size guards' figures (cpp/core/size_limits.hpp) stay below.

Run: python bench/bench_memory_guards.py   (results in bench/memory_guards.md)
"""

import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PRODUCTION = ("range Periods = ...;\nfloat demand[Periods] = ...;\ndvar float+ x[Periods];\n"
              "minimize sum(t in Periods) demand[t] * x[t];\n")
CASES = [
    ("/dev/zero as the model", None, None, []),
    ("dvar float+ x[1..100000000]", "dvar float+ x[1..100000000];\nminimize x[1];\n", None, []),
    ("the same, --out py", "dvar float+ x[1..100000000];\nminimize x[1];\n", None, ["--out", "py"]),
    ("range R = 1..2147483647; dvar float+ x[R]", "range R = 1..2147483647;\ndvar float+ x[R];\nminimize x[1];\n",
     None, []),
    ("Periods = 1..400000000 for 4 values", PRODUCTION, "Periods = 1..400000000;\ndemand = [40, 70, 90, 30];\n", []),
    ("forall(i in 1..10^8) x[1] >= c[i], c over 1..4",
     "range R = 1..4;\nfloat c[R] = [1, 2, 3, 4];\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
     "subject to { forall(i in 1..100000000) x[1] >= c[i]; }\n", None, []),
    ("forall(i in 1..10^6) x[i+1] >= 1, x over 1..10^6",
     "int n = 1000000;\ndvar float+ x[1..n];\nminimize sum(i in 1..n) x[i];\n"
     "subject to { forall(i in 1..n) x[i+1] >= 1; }\n", None, []),
    ("forall(i in 1..10^6) x[i] >= c[i+1], c over 1..10^6",
     "int n = 1000000;\nfloat c[1..n] = [i : 1 | i in 1..n];\ndvar float+ x[1..n];\nminimize sum(i in 1..n) x[i];\n"
     "subject to { forall(i in 1..n) x[i] >= c[i+1]; }\n", None, []),
    ("forall(i in 1..3*10^8) on a row each", "dvar float+ x[1..3];\nminimize x[1];\n"
     "subject to { forall(i in 1..300000000) x[1] + x[2] >= i; }\n", None, []),
    # Loops too long for a loop, and loops walked by their ends.
    ("x[1] >= sum(i in 1..3000000000) x[2]", "dvar float+ x[1..3];\nminimize x[1];\n"
     "subject to { x[1] >= sum(i in 1..3000000000) x[2]; }\n", None, []),
    ("x[1] >= sum(i in R, j in R) x[j], R = 1..50000", "range R = 1..50000;\ndvar float+ x[R];\nminimize x[1];\n"
     "subject to { x[1] >= sum(i in R, j in R) x[j]; }\n", None, []),
    ("forall(i in 1..3, j in i..3000000000)", "dvar float+ x[1..3];\nminimize x[1];\n"
     "subject to { forall(i in 1..3, j in i..3000000000) x[1] >= 1; }\n", None, []),
    ("forall(i in 1..10^7: i < 0) x >= i", "dvar float+ x;\nminimize x;\n"
     "subject to { x >= 1; forall(i in 1..10000000: i < 0) x >= i; }\n", None, []),
    ("x[1] >= sum(i in 1..10^7) x[2]", "dvar float+ x[1..3];\nminimize x[1];\n"
     "subject to { x[1] >= sum(i in 1..10000000) x[2]; }\n", None, []),
    ("float c = sum(i in 1..10^7) i", "float c = sum(i in 1..10000000) i;\ndvar float+ x;\nminimize x;\n"
     "subject to { x >= c; }\n", None, []),
]
# The per-column and per-row cost: N columns (or rows) against none.
UNIT = [
    ("columns", "dvar float+ x[1..{n}];\nminimize sum(i in 1..{n}) x[i];\n"),
    ("rows", "dvar float+ x[1..3];\nminimize x[1];\nsubject to {{ forall(i in 1..{n}) x[1] + x[2] >= i; }}\n"),
]


def run(argv, cwd):
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", *argv], cwd=cwd, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=str(ROOT / "src")))
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # KiB, the largest child so far
    lines = done.stderr.strip().splitlines()
    return done.returncode, seconds, peak, lines[-1] if lines else ""


def main():
    with tempfile.TemporaryDirectory() as folder:
        cwd = pathlib.Path(folder)
        print("| input | solver | status | seconds | last line |\n|---|---|---|---|---|")
        for name, model, data, extra in CASES:
            for solver in ("highs", "gurobi"):
                if model is None:
                    argv = ["solve", "/dev/zero"]
                else:
                    (cwd / "m.mod").write_text(model)
                    argv = ["solve", "m.mod"]
                    if data:
                        (cwd / "m.dat").write_text(data)
                        argv.append("m.dat")
                status, seconds, _, line = run(argv + extra + ["--solver", solver], cwd)
                print(f"| {name} | {solver} | {status} | {seconds:.2f} | {line[:150]} |")
        print("\n| unit | solver | N | bytes per unit (peak RSS over N) |\n|---|---|---|---|")
        for unit, text in UNIT:
            for solver, n in (("highs", 2_000_000), ("gurobi", 500_000)):
                # Each in its own interpreter: the children's peak is the largest so far.
                code = (f"import resource, subprocess, sys, os\n"
                        f"r = subprocess.run([sys.executable, '-m', 'zarvo.zarvo_cli', 'solve', 'm.mod', '--solver', "
                        f"'{solver}'], capture_output=True)\n"
                        f"print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
                peaks = []
                for count in (0, n):
                    (cwd / "m.mod").write_text(text.format(n=max(count, 1)))
                    out = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True,
                                         env=dict(os.environ, PYTHONPATH=str(ROOT / "src")))
                    peaks.append(int(out.stdout.strip()) * 1024)
                print(f"| {unit} | {solver} | {n} | {(peaks[1] - peaks[0]) / n:.0f} |")


if __name__ == "__main__":
    main()
