"""The benchmark model family: OPL model texts and the data each one generates for size N.

* ``lp``: the standard N x N linear program: minimise sum(2x + y) subject to
  x[i][j] - y[i][j] >= i and x[i][j] + y[i][j] >= 0 over i, j in 1..N
  (2N^2 columns, 2N^2 rows, 4N^2 nonzeros). Its only data is N.
* ``mip``: N items with an on/off switch and an amount; implications (a switched-on item
  takes at least 2 units; of two neighbours at most one is on) and a count (at least N/4
  amounts reach 1, the bound K = N / 4 given in the data).
* ``flow``: a minimum-cost flow over a tuple set of about 3N arcs between N nodes, with the
  node balances written as sums filtered by the arc ends.

* ``logic``: N items, each with a level in 0..10 and a switch; an implication (a switched-on
  item's level is at least 3) and a disjunction of two comparisons (the level is at most 2
  or at least 8) per item.

The data are deterministic functions of N, so every run and every tool sees the same problem.
"""

from __future__ import annotations

LP_MODEL = """\
int N = ...;
range I = 1..N;
dvar float x[I][I];
dvar float y[I][I];
minimize sum(i in I, j in I) (2 * x[i][j] + y[i][j]);
subject to {
  forall(i in I, j in I) x[i][j] - y[i][j] >= i;
  forall(i in I, j in I) x[i][j] + y[i][j] >= 0;
}
"""

MIP_MODEL = """\
int N = ...;
int K = ...;
range I = 1..N;
float cost[I] = ...;
float fixed[I] = ...;
dvar boolean on[I];
dvar float amount[I] in 0..10;
minimize sum(i in I) (cost[i] * amount[i] + fixed[i] * on[i]);
subject to {
  forall(i in I) on[i] == 1 => amount[i] >= 2;
  forall(i in I) amount[i] <= 10 * on[i];
  forall(i in I: i < N) on[i] == 1 => on[i + 1] == 0;
  count: sum(i in I) (amount[i] >= 1) >= K;
}
"""

FLOW_MODEL = """\
tuple Arc {
  string src;
  string dst;
  float cost;
  float capacity;
}
{string} Nodes = ...;
{Arc} Arcs = ...;
float netSupply[Nodes] = ...;

dvar float+ flow[Arcs];

minimize sum(a in Arcs) a.cost * flow[a];

subject to {
  forall(n in Nodes)
    sum(a in Arcs: a.src == n) flow[a] - sum(a in Arcs: a.dst == n) flow[a] == netSupply[n];
  forall(a in Arcs)
    flow[a] <= a.capacity;
}
"""

LOGIC_MODEL = """\
int N = ...;
range I = 1..N;
float w[I] = ...;
dvar float x[I] in 0..10;
dvar boolean b[I];
minimize sum(i in I) (w[i] * x[i] - b[i]);
subject to {
  forall(i in I) b[i] == 1 => x[i] >= 3;
  forall(i in I) x[i] <= 2 || x[i] >= 8;
}
"""


def logic_weights(n: int) -> list[float]:
    return [((i * 7) % 5 - 2) / 10 for i in range(1, n + 1)]


def logic_data(n: int) -> str:
    return f"N = {n};\nw = [{', '.join(repr(v) for v in logic_weights(n))}];\n"


def logic_optimum(n: int) -> float:
    """Each item alone: x = 0 (b = 0) or x = 8..10 with b = 1; with weight w the best of
    0, 8w - 1 and 10w - 1."""
    return sum(min(0.0, 8 * w - 1, 10 * w - 1) for w in logic_weights(n))


def lp_data(n: int) -> str:
    return f"N = {n};\n"


def mip_data(n: int) -> str:
    cost = ", ".join(str(1 + (i * 37) % 11) for i in range(1, n + 1))
    fixed = ", ".join(str(5 + (i * 53) % 17) for i in range(1, n + 1))
    return f"N = {n};\nK = {n // 4};\ncost = [{cost}];\nfixed = [{fixed}];\n"


def flow_arcs(n: int) -> list[tuple[str, str, float, float]]:
    """Arcs of the flow network on nodes n1..nN: a chain, skips of two and chords."""
    arcs = {}
    for i in range(1, n + 1):
        for j, cost, cap in ((i + 1, 1.0, n / 2), (i + 2, 2.5, n / 3), ((i * 7) % n + 1, 4.0, n / 4)):
            if j <= n and j != i and (i, j) not in arcs:
                arcs[(i, j)] = (f"n{i}", f"n{j}", cost, float(cap))
    return list(arcs.values())


def flow_supply(n: int) -> dict[str, float]:
    supply = {f"n{i}": 0.0 for i in range(1, n + 1)}
    supply["n1"] = float(n) / 2
    supply[f"n{n}"] = -float(n) / 2
    return supply


def flow_data(n: int) -> str:
    nodes = ", ".join(f'"n{i}"' for i in range(1, n + 1))
    arcs = ",\n  ".join(f'<"{s}", "{d}", {c!r}, {cap!r}>' for s, d, c, cap in flow_arcs(n))
    supply = ", ".join(f'"{k}": {v!r}' for k, v in flow_supply(n).items())
    return f"Nodes = {{{nodes}}};\nArcs = {{\n  {arcs}\n}};\nnetSupply = #[{supply}]#;\n"


MODELS = {
    "lp": (LP_MODEL, lp_data),
    "mip": (MIP_MODEL, mip_data),
    "flow": (FLOW_MODEL, flow_data),
    "logic": (LOGIC_MODEL, logic_data),
}


def model_and_data(name: str, n: int) -> tuple[str, str]:
    model, data = MODELS[name]
    return model, data(n)


def lp_optimum(n: int) -> float:
    """Known optimum of the LP: each (i, j) contributes i / 2 (x = y = i / 2)."""
    return n * sum(i / 2 for i in range(1, n + 1))
