"""Solves each example directly with SciPy (formulations written out by hand)
to confirm the optimal objectives listed in examples/README.md, and tells whether the
optimum is reached by one solution or by several: for an LP each variable is
minimised and maximised over the optimal face; for the knapsack every
selection is enumerated.

Run: PYTHONPATH=src python examples/check_optima.py
"""

import itertools
import math
import pathlib

import numpy as np
from scipy.optimize import linprog

from zarvo._native import parse_data

HERE = pathlib.Path(__file__).resolve().parent


def data(name):
    return parse_data((HERE / f"{name}.dat").read_text(encoding="utf-8"))


def lp(c, *, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds):
    """The optimum of min c x and how many x reach it: 1, or infinitely many (math.inf)
    when some variable takes different values on the optimal face, that is with the
    objective held at the optimum (up to a relative 1e-9)."""
    c = np.asarray(c, dtype=float)
    n = len(c)
    res = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds, method="highs")
    assert res.status == 0
    rows = np.asarray(A_ub, dtype=float).reshape(-1, n) if A_ub is not None else np.zeros((0, n))
    rhs = np.asarray(b_ub, dtype=float) if b_ub is not None else np.zeros(0)
    face = dict(A_ub=np.vstack([rows, c]), b_ub=np.append(rhs, res.fun + 1e-9 * max(1.0, abs(res.fun))),
                A_eq=A_eq, b_eq=b_eq, bounds=bounds, method="highs")
    for j in range(n):
        unit = np.eye(n)[j]
        low, high = linprog(unit, **face), linprog(-unit, **face)
        assert low.status == 0 and high.status == 0
        if -high.fun - low.fun > 1e-4:
            return res.fun, math.inf
    return res.fun, 1


def diet():
    d = data("diet")
    foods, nutrients = d["Foods"], d["Nutrients"]
    c = [d["cost"][f] for f in foods]
    a_ub = -np.array(d["content"], dtype=float)  # content * x >= min
    b_ub = -np.array(d["minAmount"], dtype=float)
    assert len(nutrients) == len(b_ub)
    return lp(c, A_ub=a_ub, b_ub=b_ub, bounds=[(0, d["maxServings"])] * len(foods))


def transport():
    d = data("transport")
    nw, nc = d["nWarehouses"], d["nCustomers"]
    c = np.array(d["cost"], dtype=float).ravel()
    a_ub, b_ub = [], []
    for w in range(nw):
        row = np.zeros(nw * nc)
        row[w * nc:(w + 1) * nc] = 1
        a_ub.append(row)
        b_ub.append(d["supply"][w])
    for k in range(nc):
        row = np.zeros(nw * nc)
        row[k::nc] = -1
        a_ub.append(row)
        b_ub.append(-d["demand"][k])
    return lp(c, A_ub=a_ub, b_ub=b_ub, bounds=[(0, None)] * (nw * nc))


def knapsack():
    d = data("knapsack")
    feasible = [pick for pick in itertools.product([0, 1], repeat=d["nItems"])
                if sum(w * p for w, p in zip(d["weight"], pick)) <= d["capacity"]]
    best = max(sum(v * p for v, p in zip(d["value"], pick)) for pick in feasible)
    optimal = [pick for pick in feasible if sum(v * p for v, p in zip(d["value"], pick)) == best]
    return best, len(optimal)


def flow():
    d = data("flow")
    nodes, arcs = d["Nodes"], d["Arcs"]
    c = [a[2] for a in arcs]
    a_eq = [[(1 if a[0] == n else 0) - (1 if a[1] == n else 0) for a in arcs] for n in nodes]
    b_eq = [d["netSupply"][n] for n in nodes]
    return lp(c, A_eq=a_eq, b_eq=b_eq, bounds=[(0, a[3]) for a in arcs])


def production():
    d = data("production")
    periods = range(1, d["nbPeriods"] + 1)
    n = len(periods)
    # columns: produce[0..n-1], stock[0..n-1]
    c = list(d["prodCost"]) + [d["holdCost"]] * n
    a_eq, b_eq = [], []
    for t in range(n):
        row = np.zeros(2 * n)
        row[n + t] = 1  # stock[t]
        row[t] = -1     # - produce[t]
        if t > 0:
            row[n + t - 1] = -1
        a_eq.append(row)
        b_eq.append(-d["demand"][t] + (d["initialStock"] if t == 0 else 0))
    bounds = [(0, d["capacity"])] * n + [(0, None)] * n
    return lp(c, A_eq=a_eq, b_eq=b_eq, bounds=bounds)


OPTIMA = {"diet": diet, "transport": transport, "knapsack": knapsack, "flow": flow, "production": production}

if __name__ == "__main__":
    for name, solve in OPTIMA.items():
        optimum, count = solve()
        print(f"{name:12s} {optimum:.6g}  optimal solutions: {count}")
