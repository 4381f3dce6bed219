"""Build time of loops whose filter compares the iterator with data, on the sparse road.

Run: PYTHONPATH=src python bench/bench_filter_ranges.py
Prints seconds to build each model's problem. The filter narrows the range to the
members it keeps, so the time does not grow with the range: the member-by-member walk
(the compiled roads switched off) is timed beside it at a shorter range.
"""

import time

from zarvo._native import parse_data, parse_model
from zarvo.sparse_backend import SciPyCSCCodeGenerator

MODELS = {
    "side sum, i <= 3": """
dvar float+ x[1..2];
minimize x[1];
subject to { c: x[1] >= sum(i in 1..N: i <= 3) x[2]; x[2] >= 1; }
""",
    "objective sum, i - n1 >= 0": """
int n1 = 9223372036854775806;
dvar float+ y[1..2];
minimize y[1] + sum(i in 1..N: i - n1 >= 0) y[2];
subject to { y[1] >= 1; }
""",
    "forall, i <= 3 || i == N": """
dvar float+ y;
minimize y;
subject to { forall(i in 1..N: i <= 3 || i == N) y >= i; }
""",
    # Not narrowed: tested member by member by the compiled filter.
    "side sum, i * i <= 100": """
dvar float+ x[1..2];
minimize x[1];
subject to { c: x[1] >= sum(i in 1..M: i * i <= 100) x[2]; x[2] >= 1; }
""",
    "forall, i * j == 2000": """
dvar float+ y;
minimize y;
subject to { forall(i in 1..1000, j in 1..1000: i * j == 2000) y >= i; }
""",
}


def build_seconds(source, compiled):
    ast = parse_model(source)
    gen = SciPyCSCCodeGenerator(ast, parse_data("", ast))
    gen._compiled_roads = compiled
    start = time.perf_counter()
    gen.build_problem()
    return time.perf_counter() - start


def main():
    for name, source in MODELS.items():
        if "N" not in source:
            source = source.replace("M", "1000000")
            print(f"{name:<30} 1e6 members: compiled filter {build_seconds(source, True):7.3f}s   "
                  f"evaluator {build_seconds(source, False):7.3f}s")
            continue
        narrowed = build_seconds(source.replace("N", "500000000"), True)
        walked = build_seconds(source.replace("N", "1000000"), False)
        print(f"{name:<30} N=5e8 narrowed {narrowed:7.3f}s   N=1e6 member by member {walked:7.3f}s")


if __name__ == "__main__":
    main()
