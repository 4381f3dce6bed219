"""Variable phase and expression evaluation of the sparse generator at growing sizes.

Run: PYTHONPATH=src python bench/bench_sparse_variables.py
Prints seconds per size; the times should grow linearly with the size.
"""

import time

from zarvo.sparse_backend import SciPyCSCCodeGenerator


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def indexed_model(n):
    dim = {"type": "range_index", "start": num(1), "end": name("n")}
    decl = {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [dim, dim],
            "iterators": [{"iterator": "i"}, {"iterator": "j"}],
            "upper_bound": {"type": "binop", "op": "+", "left": name("i"), "right": name("j")}}
    return {"declarations": [decl], "objective": {"type": "minimize", "expression": num(0)}, "constraints": []}


def chain_model(n):
    # The objective y + 1*y + 1*y + ... as a left-deep chain of additions.
    expr = name("y")
    for _ in range(n):
        expr = {"type": "binop", "op": "+", "left": expr, "right": {"type": "binop", "op": "*", "left": num(1),
                                                                      "right": name("y")}}
    return {"declarations": [{"type": "dvar", "name": "y", "var_type": "float+"}],
            "objective": {"type": "minimize", "expression": expr}, "constraints": []}


def timed(build):
    start = time.perf_counter()
    build()
    return time.perf_counter() - start


if __name__ == "__main__":
    for n in (100, 200, 400):
        t = timed(lambda: SciPyCSCCodeGenerator(indexed_model(n), {"n": n}).build_problem())
        print(f"indexed variable with {n * n} columns: {t:.3f}s")
    for n in (200, 400, 800):
        t = timed(lambda: SciPyCSCCodeGenerator(chain_model(n)).build_problem())
        print(f"objective chain of {n} additions: {t:.3f}s")
