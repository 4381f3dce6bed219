"""Objective phase and matrix block of the sparse generator at growing sizes.

Run: PYTHONPATH=src python bench/bench_sparse_objective.py
Prints seconds per size for a model with n columns and an objective that is
a sum over all of them; the times should grow linearly with n.
"""

import time

from zarvo._native import parse_model
from zarvo.sparse_backend import SciPyCSCCodeGenerator

SOURCE = """
int n = ...;
float w[1..n] = ...;
dvar float x[1..n] in 0..1;
maximize sum(i in 1..n : w[i] != 0) w[i] * x[i] + 3;
"""


def main():
    ast = parse_model(SOURCE)
    for n in (10_000, 100_000, 400_000):
        data = {"n": n, "w": [float(i % 13) for i in range(n)]}
        start = time.perf_counter()
        code = SciPyCSCCodeGenerator(ast, data).generate_code()
        print(f"n={n:>8}  generate_code {time.perf_counter() - start:7.3f}s  script {len(code) / 1e6:6.1f} MB")


if __name__ == "__main__":
    main()
