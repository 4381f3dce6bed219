"""Time of the Gurobi script road on the benchmark's logic model: writing the script
(`generate_code()`), and running it up to the solve (every variable and row added to the
gurobipy model). Measurements, not tests.

    PYTHONPATH=src python bench/bench_gurobi_script.py --sizes 300 3000 --repeat 5
    PYTHONPATH=src python bench/bench_gurobi_script.py --model inner-loops --sizes 100000

`--model inner-loops` is a forall whose sums range over the forall's variable
(`sum(i in j..j + 2)`): the generator walks the forall's members once before writing, to
size those ranges, and the figures put that walk beside the script's own loops.

Each size prints the median seconds of both phases over the repeats (one process, the
parse outside the timing). The solve itself is left out: gurobipy without a licence
solves models of at most 2000 variables and rows.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from models import LOGIC_MODEL, logic_data  # noqa: E402

from zarvo import _native  # noqa: E402
from zarvo.gurobi_backend import GurobiCodeGenerator  # noqa: E402

SOLVE_BLOCK = "\nmodel.update()\nprint(f'Zarvo/Gurobi"


INNER_LOOPS_MODEL = """
int n = ...;
dvar float+ x[1..n + 2];
minimize sum(i in 1..n + 2) x[i];
subject to { forall(j in 1..n) sum(i in j..j + 2) x[i] >= 1; }
"""

MODELS = {"logic": (LOGIC_MODEL, logic_data), "inner-loops": (INNER_LOOPS_MODEL, lambda n: f"n = {n};\n")}


def measure(model: str, n: int) -> tuple[float, float]:
    text, data_of = MODELS[model]
    ast = _native.parse_model(text)
    data = _native.parse_data(data_of(n), ast)
    start = time.perf_counter()
    script = GurobiCodeGenerator(ast, data).generate_code()
    generated = time.perf_counter()
    head = script[:script.rindex(SOLVE_BLOCK)] + "\nmodel.update()\n"
    namespace: dict = {}
    exec(compile(head, "<gurobi script>", "exec"), namespace)
    built = time.perf_counter()
    namespace["model"].dispose()
    return generated - start, built - generated


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[300, 3000])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--model", choices=sorted(MODELS), default="logic")
    args = parser.parse_args()
    for n in args.sizes:
        runs = [measure(args.model, n) for _ in range(args.repeat)]
        gen = statistics.median(r[0] for r in runs)
        build = statistics.median(r[1] for r in runs)
        print(f"N={n}: generate_code {gen:.4f} s, script up to the solve {build:.4f} s, "
              f"together {gen + build:.4f} s (median of {args.repeat})")


if __name__ == "__main__":
    main()
