"""The attempts at a MIP on the sparse road: time and HiGHS runs of the logic model's solve.

Measurements, not tests. For each size N the logic model of `models.py` (N levels, N
switches, an implication and a disjunction per item) is built once and then solved by
`zarvo.zarvo_core.solve_problem` (the package's own solve: HiGHS's runs, the check of the
point and any further attempt) `--repeat` times; each line gives the median seconds of the
solve, the HiGHS runs it made (MIP runs and the LP runs that check a point) and the
objective against the known optimum.

    PYTHONPATH=src python bench/bench_mip_attempts.py                 # N = 1000, 4000, 10000
    PYTHONPATH=src python bench/bench_mip_attempts.py --sizes 200,2000 --repeat 5

Run it with another checkout's `src` on PYTHONPATH to compare two versions of the road.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def measure(n: int, repeat: int) -> dict:
    from models import logic_optimum, model_and_data

    import highspy
    from zarvo import _native, zarvo_core
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    runs = {"mip": 0, "lp": 0}
    original = highspy.Highs.run

    def counted(self, *args, **kwargs):
        mip = any(int(kind) for kind in self.getLp().integrality_)
        runs["mip" if mip else "lp"] += 1
        return original(self, *args, **kwargs)

    model_text, data_text = model_and_data("logic", n)
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast)
    times, objective, status = [], None, None
    highspy.Highs.run = counted
    try:
        for _ in range(repeat):
            problem = SciPyCSCCodeGenerator(ast, data).build_problem(script_text=False)
            runs.update(mip=0, lp=0)
            with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
                start = time.perf_counter()
                out = zarvo_core.solve_problem(problem)
                times.append(time.perf_counter() - start)
            status, objective = out.get("status"), out.get("objective_value")
    finally:
        highspy.Highs.run = original
    return dict(n=n, seconds=statistics.median(times), low=min(times), high=max(times), mip_runs=runs["mip"],
                lp_runs=runs["lp"], status=status, objective=objective, optimum=logic_optimum(n))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,4000,10000", help="comma-separated N")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    import logging

    logging.disable(logging.INFO)
    print("N       solve s (min..max)        MIP runs  LP runs  status   objective        optimum")
    for n in (int(v) for v in args.sizes.split(",")):
        r = measure(n, args.repeat)
        print(f"{r['n']:<7} {r['seconds']:8.3f} ({r['low']:.3f}..{r['high']:.3f})  {r['mip_runs']:>8}  "
              f"{r['lp_runs']:>7}  {r['status']:<8} {r['objective']!s:<16} {r['optimum']}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
