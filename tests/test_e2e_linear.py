"""Linear models end to end: OPL text through zarvo.solve on the sparse and the Gurobi back ends.

Every optimum is known independently of the compiler: worked out by hand, by
enumerating the integer points, or by SciPy on the same data written out here.
"""

import itertools

import numpy as np
import pytest
from scipy.optimize import linprog

import zarvo
from zarvo import _native
from zarvo.diagnostics import SemanticError

pytestmark = pytest.mark.skipif(
    not (hasattr(_native, "parse_model") and hasattr(_native, "parse_data")),
    reason="the model and data parsers are not built in")


def solve(tmp_path, model, data=None, solver="scipy"):
    mod = tmp_path / "model.mod"
    mod.write_text(model, encoding="utf-8")
    dat = None
    if data is not None:
        dat = tmp_path / "model.dat"
        dat.write_text(data, encoding="utf-8")
    return zarvo.solve(str(mod), str(dat) if dat else None, solver=solver)


def assert_optimum(result, expected):
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(expected, abs=1e-6)


# --- a transport LP -------------------------------------------------------------

SUPPLY = [20, 30, 25]
DEMAND = [10, 25, 15, 20]
COST = [[8, 6, 10, 9], [9, 12, 13, 7], [14, 9, 16, 5]]

TRANSPORT = """
int nW = ...; int nC = ...;
range W = 1..nW; range C = 1..nC;
float supply[W] = ...; float demand[C] = ...; float cost[W][C] = ...;
dvar float+ ship[W][C];
minimize sum(w in W, c in C) cost[w][c] * ship[w][c];
subject to {
  forall(w in W) sum(c in C) ship[w][c] <= supply[w];
  forall(c in C) sum(w in W) ship[w][c] >= demand[c];
}
"""


def transport_data():
    rows = ",\n".join("[" + ", ".join(map(str, r)) + "]" for r in COST)
    return (f"nW = {len(SUPPLY)}; nC = {len(DEMAND)};\n"
            f"supply = {SUPPLY}; demand = {DEMAND};\ncost = [{rows}];\n")


def test_transport_lp_matches_scipy_on_the_same_data(tmp_path, solver):
    nw, nc = len(SUPPLY), len(DEMAND)
    a_ub, b_ub = [], []
    for w in range(nw):
        a_ub.append([1.0 if k // nc == w else 0.0 for k in range(nw * nc)])
        b_ub.append(SUPPLY[w])
    for c in range(nc):
        a_ub.append([-1.0 if k % nc == c else 0.0 for k in range(nw * nc)])
        b_ub.append(-DEMAND[c])
    ref = linprog(np.ravel(COST), A_ub=a_ub, b_ub=b_ub, bounds=(0, None), method="highs")
    assert ref.status == 0
    result = solve(tmp_path, TRANSPORT, transport_data(), solver=solver)
    assert_optimum(result, ref.fun)
    shipped = sum(v for k, v in result["solution"].items() if k.startswith("ship"))
    assert shipped == pytest.approx(sum(DEMAND))


# --- a knapsack MIP -------------------------------------------------------------

def test_knapsack_mip_matches_enumeration(tmp_path, solver):
    values, weights, capacity = [12, 9, 14, 7, 11, 5, 8], [6, 4, 7, 3, 6, 2, 5], 17
    best = max(sum(v for v, t in zip(values, pick) if t)
               for pick in itertools.product((0, 1), repeat=len(values))
               if sum(w for w, t in zip(weights, pick) if t) <= capacity)
    model = """
    int n = ...; range I = 1..n;
    float value[I] = ...; float weight[I] = ...; float capacity = ...;
    dvar boolean take[I];
    maximize sum(i in I) value[i] * take[i];
    subject to { sum(i in I) weight[i] * take[i] <= capacity; }
    """
    data = f"n = {len(values)}; value = {values}; weight = {weights}; capacity = {capacity};"
    result = solve(tmp_path, model, data, solver=solver)
    assert_optimum(result, best)
    assert all(abs(v - round(v)) < 1e-6 for v in result["solution"].values())


# --- tuple sets and filtered sums -------------------------------------------------

ARCS = [("s", "a", 3, 4), ("s", "b", 1, 2), ("a", "b", 1, 5), ("a", "t", 4, 3), ("b", "t", 2, 4)]


def test_min_cost_flow_over_tuple_set_with_filtered_sums(tmp_path, solver):
    # Ship 5 units from s to t; flow conservation at a and b written with
    # sums filtered on tuple fields, a forall filtered on the node name.
    model = """
    tuple Arc { string src; string dst; float cost; float cap; }
    {string} Nodes = ...;
    {Arc} Arcs = ...;
    dvar float+ f[Arcs];
    minimize sum(a in Arcs) a.cost * f[a];
    subject to {
      forall(n in Nodes: n != "s" && n != "t")
        sum(a in Arcs: a.dst == n) f[a] == sum(a in Arcs: a.src == n) f[a];
      sum(a in Arcs: a.src == "s") f[a] == 5;
      forall(a in Arcs) f[a] <= a.cap;
    }
    """
    arcs = ",\n".join(f'<"{s}", "{d}", {c}, {u}>' for s, d, c, u in ARCS)
    data = 'Nodes = {"s", "a", "b", "t"};\nArcs = {' + arcs + '};'
    # The same network for SciPy: conservation at a and b, supply 5 out of s.
    a_eq = [[(1 if d == n else 0) - (1 if s == n else 0) for s, d, _, _ in ARCS] for n in ("a", "b")]
    a_eq.append([1 if s == "s" else 0 for s, _, _, _ in ARCS])
    ref = linprog([c for _, _, c, _ in ARCS], A_eq=a_eq, b_eq=[0, 0, 5],
                  bounds=[(0, u) for _, _, _, u in ARCS], method="highs")
    assert ref.status == 0
    result = solve(tmp_path, model, data, solver=solver)
    assert_optimum(result, ref.fun)


# --- forall blocks with filters -------------------------------------------------

@pytest.mark.parametrize("block, expected", [
    # Vertex cover of the complete graph on 4 nodes: 3.
    ("forall(i in R, j in R: i < j) x[i] + x[j] >= 1;", 3),
    # The inner domain depends on the outer loop variable.
    ("forall(i in R) forall(j in i+1..n) x[i] + x[j] >= 1;", 3),
    # Only odd i must be chosen; the filter skips the rest.
    ("forall(i in R: i != 2 && i != 4) x[i] >= 1;", 2),
    # A filter false everywhere writes nothing.
    ("forall(i in R: i > n) x[i] >= 1;", 0),
])
def test_forall_filters_and_dependent_domains(tmp_path, solver, block, expected):
    model = f"""
    int n = 4; range R = 1..n;
    dvar boolean x[R];
    minimize sum(i in R) x[i];
    subject to {{ {block} }}
    """
    assert_optimum(solve(tmp_path, model, solver=solver), expected)


# --- and/or trees of linear comparisons -------------------------------------------

@pytest.mark.parametrize("constraints, objective, expected", [
    # Conjunction: both pieces hold.
    ("x <= 3 && y >= 2;", "maximize x - y", 1),
    ("(x <= 3 && y >= 2) == true;", "maximize x - y", 1),
    ("(x <= 3 && y >= 2) == 1;", "maximize x - y", 1),
    # Disjunction: the gap (1, 5) is cut out.
    ("x >= 2; (x <= 1 || x >= 5) == true;", "minimize x", 5),
    ("x <= 4; (x <= 1 || x >= 5) == true;", "maximize x", 1),
    ("x >= 2; (x <= 1 || x >= 5) == 1;", "minimize x", 5),
    # A conjunction inside an alternative.
    ("x >= 2; (x <= 1 || (x >= 4 && y <= 3)) == true;", "minimize x - y", 1),
    ("x >= 2; (x <= 1 || (x >= 4 && y <= 3) || x == 7) == true;", "minimize x - y", -3),
    # A disequality in an alternative has its rows: x = 2 is excluded.
    ("x >= 2; (x != 2 || x >= 4) == true;", "minimize x", 3),
    ("x >= 2; x <= 2; (x != 2 || y >= 6) == true;", "minimize y", 6),
])
def test_and_or_trees_of_linear_comparisons(tmp_path, solver, constraints, objective, expected):
    model = f"""
    dvar int x in 0..10;
    dvar int y in 0..10;
    {objective};
    subject to {{ {constraints} }}
    """
    assert_optimum(solve(tmp_path, model, solver=solver), expected)


def test_disjunction_flags_reach_the_metadata_lines_not_data_lines(tmp_path):
    # Data entries named like the script's metadata lines keep their values;
    # the flag columns of the disjunction (x has no upper bound, so the
    # disjunction's own flags) are listed in the metadata lines.
    model = """
    float c = ...; float bounds = ...;
    dvar float+ x;
    minimize x;
    subject to { x >= c; (x <= 1 || x >= bounds) == true; }
    """
    result = solve(tmp_path, model, "c = 2; bounds = 6;")
    assert_optimum(result, 6)
    assert {"or_flag_0", "or_flag_1"} <= set(result["solution"])


def test_element_bounds_stay_with_their_element(tmp_path, solver):
    # x[1] <= 1 says nothing about x[2]: the disjunction on x[2] keeps the
    # alternative x[2] <= 0.5 open with x[2] anywhere in [0, 10].
    model = """
    range R = 1..2;
    dvar float+ x[R];
    minimize x[2] - x[1];
    subject to { x[1] <= 1; x[2] <= 10; (x[2] <= 0.5 || x[2] >= 8) == true; }
    """
    assert_optimum(solve(tmp_path, model, solver=solver), -1)


# --- refusals ----------------------------------------------------------------------

# (declarations, constraint, message of the sparse back end, message of the Gurobi back end)
@pytest.mark.parametrize("decls, constraint, message, gurobi_message", [
    ("", "forall(i in R: x[i] >= 1) x[i] <= 5;", "depends on decision variables",
     "Index constraint may not reference decision variables"),
    ("", "x[1] + zz <= 3;", "zz", "zz"),
    ("float p[R] = [1, 2, 3];", "x[1] <= p[5];", "p", r"p\[5\]"),
    ("float p = ...;", "x[1] <= p;", "Parameter 'p' is declared with '= ...', but the data gives no value for it",
     "Parameter 'p' declared with '= ...' in .mod but not found in .dat file"),
    ("float p;", "x[1] <= p;", "parameter with no data provided: 'p'",
     "Parameter 'p' declared in .mod but not found in .dat file"),
    ("", "x[1] * x[2] <= 1;", "nonlinear", "nonlinear"),
])
def test_constraints_that_cannot_be_lowered_are_errors(tmp_path, solver, decls, constraint, message, gurobi_message):
    model = f"""
    range R = 1..3; {decls}
    dvar float+ x[R];
    minimize sum(i in R) x[i];
    subject to {{ {constraint} }}
    """
    with pytest.raises(SemanticError, match=gurobi_message if solver == "gurobi" else message):
        solve(tmp_path, model, solver=solver)


# --- sums of data alone ------------------------------------------------------------

@pytest.mark.parametrize("model, optimum", [
    ("float c = sum(i in 1..1000) i;\ndvar float+ x;\nminimize x;\nsubject to { x >= c; }\n", 500500),
    ("{int} S = {1, 3, 5};\nfloat c = sum(s in S: s > 1) s * s;\ndvar float+ x;\nminimize x;\n"
     "subject to { x >= c; }\n", 9 + 25),
    # the inner range reads the outer iterator: (1 + 2 + 3) + (2 + 3) + 3
    ("float c = sum(i in 1..3, j in i..3) j;\ndvar float+ x;\nminimize x;\nsubject to { x >= c; }\n", 14),
    # a coefficient of data: x / 8 >= 1
    ("float w[1..3] = [1, 2, 5];\ndvar float+ x;\nminimize x;\n"
     "subject to { (1 / (sum(k in 1..3) w[k])) * x >= 1; }\n", 8),
], ids=["range", "filtered set", "dependent range", "coefficient"])
def test_a_sum_of_data_alone_is_its_value(tmp_path, solver, model, optimum):
    assert_optimum(solve(tmp_path, model, solver=solver), optimum)
