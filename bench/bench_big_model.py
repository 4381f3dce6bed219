"""Memory and time of a large model text: a model written out row by row (a benchmark, not
a test).

The model has N columns x[1..N] and y and ROWS explicit labelled constraints such as

    c123: 3*x[17] + 2*x[9071] - y <= 5;

(about 40 bytes a row: 1.3 million rows make about 50 MB of text). Every row holds at
x = 0, y = 0, so the model is feasible; all columns are bounded, so it is bounded too.

Each measurement runs in a fresh Python process and reports that process's peak resident
memory (`ru_maxrss`, which includes the interpreter and the imported libraries) and the
wall time of the step:

* `parse`: `zarvo_core.parse_model_and_data` of the model text (the parse of the solve and
  export roads: the model held in the core);
* `lp`: `zarvo solve MODEL --out lp --out-file ...` as a whole (parse, build, export);
* `solve`: `zarvo solve MODEL` as a whole (parse, build, HiGHS, JSON on standard output);
* `linopy`: the same rows built in linopy and written with `to_file` as an LP file, from
  their numbers (saved as arrays beside the model text, read inside the timing).

Run:
    PYTHONPATH=src python bench/bench_big_model.py                      # 1.3 M rows: parse, lp
    PYTHONPATH=src python bench/bench_big_model.py --rows 200000 --steps parse,lp,solve
    PYTHONPATH=src python bench/bench_big_model.py --rows 1100000 --steps lp,linopy --repeat 3
    PYTHONPATH=src python bench/bench_big_model.py --write big.mod      # only write the text
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")


def columns_for(rows: int, columns: int | None = None) -> int:
    """The number of columns x[1..N]: `columns`, or rows / 13 by default."""
    return columns or max(2, rows // 13)


def row_numbers(rows: int, columns: int | None = None, seed: int = 11):
    """The numbers of each row k = 1..rows: (a, b, i, j, r), read as a*x[i] + b*x[j] - y <= r,
    or + y >= r when k is a multiple of 4."""
    n = columns_for(rows, columns)
    rng = random.Random(seed)
    for _ in range(rows):
        a, b = rng.randint(1, 9), rng.randint(1, 9)
        i, j = rng.randint(1, n), rng.randint(1, n)
        yield a, b, i, j, rng.randint(1, 20)


def make_text(rows: int, columns: int | None = None, seed: int = 11) -> str:
    """The model text: `rows` labelled rows over `columns` columns (default rows / 13)."""
    n = columns_for(rows, columns)
    out = [
        "// generated: a model written out row by row",
        f"range I = 1..{n};",
        "dvar float x[I] in 0..10;",
        "dvar float y in 0..100;",
        "maximize sum(i in I) x[i] - y;",
        "subject to {",
    ]
    for k, (a, b, i, j, r) in enumerate(row_numbers(rows, columns, seed), start=1):
        if k % 4 == 0:
            out.append(f"  c{k}: {a}*x[{i}] + {b}*x[{j}] + y >= {r};")
        else:
            out.append(f"  c{k}: {a}*x[{i}] + {b}*x[{j}] - y <= {r};")
    out.append("}")
    return "\n".join(out) + "\n"


def write_numbers(path: str, rows: int) -> None:
    """The rows' numbers as arrays (numpy's .npz), which the linopy step reads."""
    import numpy as np

    table = np.array(list(row_numbers(rows)), dtype=np.int64).reshape(rows, 5)
    np.savez(path, columns=np.int64(columns_for(rows)), a=table[:, 0], b=table[:, 1],
             i=table[:, 2], j=table[:, 3], r=table[:, 4])


CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, SRC)
step, model_path, out_path = sys.argv[1], sys.argv[2], sys.argv[3]
t0 = time.perf_counter()
if step == "parse":
    from zarvo import zarvo_core
    zarvo_core.configure_logging()
    with open(model_path, encoding="utf-8") as f:
        text = f.read()
    t0 = time.perf_counter()
    ast, data = zarvo_core.parse_model_and_data(text, None)
    detail = {}
elif step == "linopy":
    # The same rows in linopy, from their numbers (read from the .npz inside the timing, as
    # Zarvo reads its model text), written with `to_file` as an LP file.
    import warnings
    import linopy
    import numpy as np
    import pandas as pd
    import xarray as xr
    # x.sel(i=...) keeps the picked columns' numbers as a coordinate "i" that differs between
    # the two terms of a row; linopy drops it when they are added (and warns that it does).
    warnings.filterwarnings("ignore", category=linopy.LinopySemanticsWarning)
    t0 = time.perf_counter()
    numbers = np.load(model_path)
    n, a, b, i, j, r = (numbers[key] for key in ("columns", "a", "b", "i", "j", "r"))
    k = np.arange(1, a.size + 1)
    ge = k % 4 == 0
    def by_row(values):
        return xr.DataArray(values, coords={"k": k}, dims="k")
    m = linopy.Model()
    x = m.add_variables(lower=0, upper=10, coords=[pd.RangeIndex(1, int(n) + 1, name="i")], name="x")
    y = m.add_variables(lower=0, upper=100, name="y")
    lhs = (by_row(a) * x.sel(i=by_row(i)) + by_row(b) * x.sel(i=by_row(j))
           + by_row(np.where(ge, 1, -1)) * y)
    m.add_constraints(lhs, by_row(np.where(ge, ">=", "<=")), by_row(r), name="c")
    m.add_objective(x.sum() - y, sense="max")
    m.to_file(out_path)
    detail = {}
else:
    from zarvo import zarvo_cli
    args = ["solve", model_path]
    if step == "lp":
        args += ["--out", "lp", "--out-file", out_path]
    t0 = time.perf_counter()
    try:
        zarvo_cli.main(args)
        code = 0
    except SystemExit as e:
        code = e.code
    detail = {"exit": code}
seconds = time.perf_counter() - t0
peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print("RESULT " + json.dumps({"step": step, "seconds": seconds, "peak_mb": peak_mb, **detail}), file=sys.stderr)
"""


def measure(step: str, model_path: str, quiet: bool) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        out_path = os.path.join(tmp, "model.lp")
        proc = subprocess.run(
            [sys.executable, "-c", "SRC = " + repr(SRC) + "\n" + CHILD, step, model_path, out_path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    record = None
    for line in proc.stderr.splitlines():
        if line.startswith("RESULT "):
            record = json.loads(line[len("RESULT "):])
        elif not quiet:
            print("    " + line, file=sys.stderr)
    if record is None:
        raise RuntimeError(f"step {step} failed:\n{proc.stderr[-3000:]}")
    return record


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_300_000)
    parser.add_argument("--steps", default="parse,lp",
                        help="comma-separated: parse, lp, solve, linopy")
    parser.add_argument("--repeat", type=int, default=1,
                        help="run the steps this many times, interleaved (step 1, step 2, ..., step 1, ...)")
    parser.add_argument("--write", metavar="PATH", help="write the model text there and stop")
    parser.add_argument("--quiet", action="store_true", help="hide the steps' progress lines")
    args = parser.parse_args()

    text = make_text(args.rows)
    if args.write:
        with open(args.write, "w", encoding="utf-8") as handle:
            handle.write(text)
        print(f"{args.write}: {len(text) / 1e6:.1f} MB, {args.rows} rows")
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.mod")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        numbers_path = os.path.join(tmp, "rows.npz")
        print(f"model: {len(text) / 1e6:.1f} MB, {args.rows} rows")
        steps = [step.strip() for step in args.steps.split(",")]
        if "linopy" in steps:
            write_numbers(numbers_path, args.rows)
        for _ in range(args.repeat):
            for step in steps:
                start = time.perf_counter()
                record = measure(step, numbers_path if step == "linopy" else path, args.quiet)
                print(f"{record['step']:>6}: {record['seconds']:7.2f} s  peak {record['peak_mb']:7.0f} MB"
                      f"  (process {time.perf_counter() - start:.1f} s, load {os.getloadavg()[0]:.1f})"
                      f" {json.dumps(record)}", flush=True)


if __name__ == "__main__":
    main()
