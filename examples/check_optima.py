"""Solves each example directly with SciPy (formulations written out by hand)
to confirm the optimal objectives listed in README.md.

Run: PYTHONPATH=src python examples/check_optima.py
"""

import itertools
import pathlib

import numpy as np
from scipy.optimize import linprog

from zarvo._native import parse_data

HERE = pathlib.Path(__file__).resolve().parent


def data(name):
    return parse_data((HERE / f"{name}.dat").read_text(encoding="utf-8"))


def diet():
    d = data("diet")
    foods, nutrients = d["Foods"], d["Nutrients"]
    c = [d["cost"][f] for f in foods]
    a_ub = -np.array(d["content"], dtype=float)  # content * x >= min
    b_ub = -np.array(d["minAmount"], dtype=float)
    res = linprog(c, A_ub=a_ub, b_ub=b_ub, bounds=[(0, d["maxServings"])] * len(foods), method="highs")
    assert res.status == 0 and len(nutrients) == len(b_ub)
    return res.fun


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
    res = linprog(c, A_ub=a_ub, b_ub=b_ub, bounds=(0, None), method="highs")
    assert res.status == 0
    return res.fun


def knapsack():
    d = data("knapsack")
    best = 0
    for pick in itertools.product([0, 1], repeat=d["nItems"]):
        if sum(w * p for w, p in zip(d["weight"], pick)) <= d["capacity"]:
            best = max(best, sum(v * p for v, p in zip(d["value"], pick)))
    return best


def flow():
    d = data("flow")
    nodes, arcs = d["Nodes"], d["Arcs"]
    c = [a[2] for a in arcs]
    a_eq = [[(1 if a[0] == n else 0) - (1 if a[1] == n else 0) for a in arcs] for n in nodes]
    b_eq = [d["netSupply"][n] for n in nodes]
    res = linprog(c, A_eq=a_eq, b_eq=b_eq, bounds=[(0, a[3]) for a in arcs], method="highs")
    assert res.status == 0
    return res.fun


def production():
    d = data("production")
    periods = range(d["Periods"]["start"], d["Periods"]["end"] + 1)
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
    res = linprog(c, A_eq=a_eq, b_eq=b_eq, bounds=bounds, method="highs")
    assert res.status == 0
    return res.fun


OPTIMA = {"diet": diet, "transport": transport, "knapsack": knapsack, "flow": flow, "production": production}

if __name__ == "__main__":
    for name, solve in OPTIMA.items():
        print(f"{name:12s} {solve():.6g}")
