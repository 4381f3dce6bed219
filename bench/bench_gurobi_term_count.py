"""Time of the Gurobi script's term count against the script's own loops. Measurements, not
tests.

    PYTHONPATH=src python bench/bench_gurobi_term_count.py --repeat 3

Each model is written to a script (`generate_code()`, which counts the terms of its sums
before writing them) in a child process whose address space is capped at `--cap-mib`, so
that the count has to walk the filters of sums whose unfiltered terms would not fit. Beside
it, the same loops as the script runs them (the sum's generator with its filter, each kept
member a term of a list) are timed in Python, up to the members that fit under the cap
where the script could not finish them. Prints the median seconds of each.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time

_HEAD = "int n = ...;\ndvar float x[1..2] in 0..10;\nminimize x[1];\nsubject to { "

# (id, model rows, data, the script's loops in Python: the kept members as a list)
CASES = [
    ("filter keeping 10 of 10^7", "x[1] >= sum(i in 1..10000000: i * i <= 100) x[2];", "n = 1;",
     "[1 for i in range(1, 10000001) if i * i <= 100]"),
    ("filter keeping all of 10^8 (refused)", "x[1] >= sum(i in 1..100000000: i * i >= 4) x[2];", "n = 1;",
     # the script fills the memory: its loop up to the terms that fit under the cap
     "[1 for i in range(1, {fit}) if i * i >= 4]"),
    ("comparison with 1e19 over 5*10^7 (refused)", "x[1] >= sum(i in 1..n: i <= 1e19) x[2];", "n = 50000000;",
     "[1 for i in range(1, {fit}) if i <= 1e19]"),
    ("comparison with 2 over 5*10^7 (refused)", "x[1] >= sum(i in 1..n: i >= 2) x[2];", "n = 50000000;",
     "[1 for i in range(1, {fit}) if i >= 2]"),
    ("nested sum over 10^6, a member each", "x[1] >= sum(i in 1..1000000, j in 1..i: j >= i) x[2];", "n = 1;",
     None),
    ("three 10^6-member sums, one row each",
     "x[1] >= sum(i in 1..1000000: i * i <= 10) x[2]; x[2] >= sum(i in 1..1000000: i * 2 <= 3) x[1]; "
     "x[1] + x[2] >= sum(i in 1..1000, j in 1..1000: i + j <= 4) x[2];", "n = 1;", None),
]

_CHILD = """
import json, resource, sys, time
cap = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
from zarvo import _native
from zarvo.gurobi_backend import GurobiCodeGenerator
ast = _native.parse_model(sys.argv[2])
data = _native.parse_data(sys.argv[3], ast)
start = time.perf_counter()
try:
    GurobiCodeGenerator(ast, data).generate_code()
    outcome = "written"
except Exception as error:  # the refusal is the outcome
    outcome = str(error).splitlines()[0][:160]
print(json.dumps([time.perf_counter() - start, outcome]))
"""


def generate(model: str, data: str, cap: int) -> tuple[float, str]:
    done = subprocess.run([sys.executable, "-c", _CHILD, str(cap), model, data], capture_output=True, text=True,
                          timeout=900)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-2000:])
    seconds, outcome = json.loads(done.stdout.splitlines()[-1])
    return seconds, outcome


def loops(text: str, cap: int) -> float:
    fit = cap // 96 + 2  # the terms a row holds, 96 bytes each, that fit under the cap
    start = time.perf_counter()
    eval(text.format(fit=fit))  # noqa: S307 - the bench's own loops
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cap-mib", type=int, default=768)
    args = parser.parse_args()
    cap = args.cap_mib << 20
    for key, rows, data, script in CASES:
        runs = [generate(_HEAD + rows + " }\n", data, cap) for _ in range(args.repeat)]
        gen = statistics.median(r[0] for r in runs)
        line = f"{key}: generate_code {gen:.3f} s"
        if script is not None:
            line += f", the script's loops {statistics.median(loops(script, cap) for _ in range(args.repeat)):.3f} s"
        print(line + f" (median of {args.repeat}); {runs[0][1]}", flush=True)


if __name__ == "__main__":
    main()
