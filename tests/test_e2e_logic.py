"""Logical constraints solved end to end: OPL text through zarvo.solve on the sparse back end
(HiGHS) and on the Gurobi back end.

Each model's optimum is found independently by enumerating every point of its
small integer domains against a Python statement of the same constraints.
"""

import itertools
import re

import pytest

zarvo = pytest.importorskip("zarvo")
pytest.importorskip("scipy")
pytest.importorskip("highspy")
if not hasattr(zarvo, "solve"):
    pytest.skip("zarvo.solve is not available on this branch", allow_module_level=True)
from zarvo.diagnostics import SemanticError  # noqa: E402


def r(lo, hi):
    return range(lo, hi + 1)


B = (0, 1)


def brute_force(domains, feasible, objective, sense):
    names = list(domains)
    best = None
    for values in itertools.product(*(domains[n] for n in names)):
        v = dict(zip(names, values))
        if not feasible(v):
            continue
        o = objective(v)
        if best is None or (o > best if sense == "max" else o < best):
            best = o
    return best


def assert_solves_to(tmp_path, model, expected, solver="scipy"):
    """Solving the model is not OPTIMAL when `expected` is None, else OPTIMAL at `expected`."""
    path = tmp_path / "m.mod"
    path.write_text(model)
    result = zarvo.solve(str(path), solver=solver)
    if expected is None:
        assert result["status"] != "OPTIMAL", model
    else:
        assert result["status"] == "OPTIMAL", model
        assert result["objective_value"] == pytest.approx(expected, abs=1e-6), model


def count(*conds):
    return sum(1 for c in conds if c)


X3 = "dvar int x[1..3] in 0..3;\n"
X3_DOM = {"x1": r(0, 3), "x2": r(0, 3), "x3": r(0, 3)}


def xs(v):
    return (v["x1"], v["x2"], v["x3"])


CASES = [
    # --- implications with a boolean antecedent --------------------------------
    ("zero-antecedent bound",
     "dvar int x in 0..10; dvar boolean b; maximize x - 3*b;\n"
     "subject to { b == 0 => x <= 4; }",
     {"x": r(0, 10), "b": B}, lambda v: v["b"] == 1 or v["x"] <= 4,
     lambda v: v["x"] - 3 * v["b"], "max"),
    ("zero-antecedent x == 0 bounds x from below too",
     "dvar int x in -5..5; dvar boolean b; minimize x + 3*b;\n"
     "subject to { b == 0 => x == 0; }",
     {"x": r(-5, 5), "b": B}, lambda v: v["b"] == 1 or v["x"] == 0,
     lambda v: v["x"] + 3 * v["b"], "min"),
    ("bare boolean antecedent",
     "dvar int x in 0..6; dvar boolean b; minimize x - 2*b;\n"
     "subject to { b => x >= 3; }",
     {"x": r(0, 6), "b": B}, lambda v: not v["b"] or v["x"] >= 3,
     lambda v: v["x"] - 2 * v["b"], "min"),
    ("unit consequent on an integer that is not 0/1",
     "dvar int y in 0..3; dvar boolean b; maximize y + 3*b;\n"
     "subject to { b == 1 => y == 1; }",
     {"y": r(0, 3), "b": B}, lambda v: v["b"] == 0 or v["y"] == 1,
     lambda v: v["y"] + 3 * v["b"], "max"),
    ("zero consequent on an integer that is not 0/1",
     "dvar int y in 0..3; dvar boolean b; maximize y + 3*b;\n"
     "subject to { b == 1 => y == 0; }",
     {"y": r(0, 3), "b": B}, lambda v: v["b"] == 0 or v["y"] == 0,
     lambda v: v["y"] + 3 * v["b"], "max"),
    ("unit consequent between booleans",
     "dvar boolean y; dvar boolean b; maximize 3*b - 2*y;\n"
     "subject to { b == 1 => y == 1; }",
     {"y": B, "b": B}, lambda v: v["b"] == 0 or v["y"] == 1,
     lambda v: 3 * v["b"] - 2 * v["y"], "max"),
    ("strict linear consequent",
     "dvar int x in 0..5; dvar int z in 0..5; dvar boolean b; maximize x + z + 2*b;\n"
     "subject to { b == 1 => x + z < 4; }",
     {"x": r(0, 5), "z": r(0, 5), "b": B}, lambda v: v["b"] == 0 or v["x"] + v["z"] < 4,
     lambda v: v["x"] + v["z"] + 2 * v["b"], "max"),
    ("positive variable implies a flag",
     "dvar int x in -3..5; dvar boolean y; maximize x - 4*y;\n"
     "subject to { x > 0 => y == 1; }",
     {"x": r(-3, 5), "y": B}, lambda v: v["x"] <= 0 or v["y"] == 1,
     lambda v: v["x"] - 4 * v["y"], "max"),
    ("non-negative variable implies a flag",
     "dvar int x in 0..5; dvar boolean y; maximize x - 10*y;\n"
     "subject to { x >= 0 => y == 1; }",
     {"x": r(0, 5), "y": B}, lambda v: v["x"] < 0 or v["y"] == 1,
     lambda v: v["x"] - 10 * v["y"], "max"),
    ("negative variable implies a flag",
     "dvar int x in -3..3; dvar boolean y; maximize -x - 10*y;\n"
     "subject to { 0 > x => y == 1; }",
     {"x": r(-3, 3), "y": B}, lambda v: not (0 > v["x"]) or v["y"] == 1,
     lambda v: -v["x"] - 10 * v["y"], "max"),
    # --- implications with a linear antecedent ---------------------------------
    ("antecedent at its boundary",
     "dvar int x in 0..3; dvar int z in 0..5; maximize x + z;\n"
     "subject to { x >= 3 => z <= 1; }",
     {"x": r(0, 3), "z": r(0, 5)}, lambda v: v["x"] < 3 or v["z"] <= 1,
     lambda v: v["x"] + v["z"], "max"),
    ("strict antecedent",
     "dvar int x in 0..3; dvar int z in 0..5; maximize x + z;\n"
     "subject to { x > 2 => z <= 1; }",
     {"x": r(0, 3), "z": r(0, 5)}, lambda v: v["x"] <= 2 or v["z"] <= 1,
     lambda v: v["x"] + v["z"], "max"),
    ("less-than antecedent and strict consequent",
     "dvar int x in 0..4; dvar int z in 0..5; maximize z - x;\n"
     "subject to { x <= 1 => z < 3; }",
     {"x": r(0, 4), "z": r(0, 5)}, lambda v: v["x"] > 1 or v["z"] < 3,
     lambda v: v["z"] - v["x"], "max"),
    ("consequent over several columns",
     "dvar int x in 0..1; dvar int y in 0..5; dvar int z in 0..5; maximize y + z + 3*x;\n"
     "subject to { x >= 1 => y + z <= 2; }",
     {"x": r(0, 1), "y": r(0, 5), "z": r(0, 5)}, lambda v: v["x"] < 1 or v["y"] + v["z"] <= 2,
     lambda v: v["y"] + v["z"] + 3 * v["x"], "max"),
    ("two-sided antecedent",
     "dvar int x in 0..4; dvar int y in 0..4; dvar int z in 0..6; maximize z + x + y;\n"
     "subject to { x + y >= 4 => z <= 2; }",
     {"x": r(0, 4), "y": r(0, 4), "z": r(0, 6)}, lambda v: v["x"] + v["y"] < 4 or v["z"] <= 2,
     lambda v: v["z"] + v["x"] + v["y"], "max"),
    ("conjunctive antecedent",
     "dvar int x in 0..3; dvar int y in 0..3; dvar int z in 0..5; maximize x + y + z;\n"
     "subject to { (x >= 2 && y >= 2) => z <= 1; }",
     {"x": r(0, 3), "y": r(0, 3), "z": r(0, 5)},
     lambda v: not (v["x"] >= 2 and v["y"] >= 2) or v["z"] <= 1,
     lambda v: v["x"] + v["y"] + v["z"], "max"),
    # --- implications with an equality antecedent ------------------------------
    ("equality antecedent",
     "dvar int x in 0..2; dvar int y in 0..5; maximize x - 2*y;\n"
     "subject to { x == 2 => y >= 4; }",
     {"x": r(0, 2), "y": r(0, 5)}, lambda v: v["x"] != 2 or v["y"] >= 4,
     lambda v: v["x"] - 2 * v["y"], "max"),
    ("equality antecedent on an integer",
     "dvar int x in 0..4; dvar int y in 0..5; maximize y - x;\n"
     "subject to { x == 1 => y <= 2; x == 0 => y <= 1; }",
     {"x": r(0, 4), "y": r(0, 5)}, lambda v: (v["x"] != 1 or v["y"] <= 2) and (v["x"] != 0 or v["y"] <= 1),
     lambda v: v["y"] - v["x"], "max"),
    ("zero antecedent on an integer that is not 0/1",
     "dvar int b in -2..2; dvar int x in 0..5; maximize x - b;\n"
     "subject to { b == 0 => x <= 1; }",
     {"b": r(-2, 2), "x": r(0, 5)}, lambda v: v["b"] != 0 or v["x"] <= 1,
     lambda v: v["x"] - v["b"], "max"),
    # --- disjunctions and negations ---------------------------------------------
    ("disjunction",
     "dvar int x in 0..4; dvar int y in 0..4; maximize 2*x + 2*y;\n"
     "subject to { (x <= 1) || (y <= 1); }",
     {"x": r(0, 4), "y": r(0, 4)}, lambda v: v["x"] <= 1 or v["y"] <= 1,
     lambda v: 2 * v["x"] + 2 * v["y"], "max"),
    ("negated comparison",
     "dvar int x in 0..6; minimize x;\n"
     "subject to { !(x <= 3); }",
     {"x": r(0, 6)}, lambda v: not v["x"] <= 3, lambda v: v["x"], "min"),
    ("negated equality",
     "dvar int x in 0..6; maximize x;\n"
     "subject to { x <= 4; !(x == 4); }",
     {"x": r(0, 6)}, lambda v: v["x"] <= 4 and v["x"] != 4, lambda v: v["x"], "max"),
    ("comparison equal to false",
     "dvar int x in 0..6; maximize x;\n"
     "subject to { (x >= 5) == false; }",
     {"x": r(0, 6)}, lambda v: not v["x"] >= 5, lambda v: v["x"], "max"),
    ("negated boolean",
     "dvar boolean b; dvar boolean c; maximize 2*b + c;\n"
     "subject to { b && !c; }",
     {"b": B, "c": B}, lambda v: v["b"] == 1 and v["c"] == 0, lambda v: 2 * v["b"] + v["c"], "max"),
    # --- disequalities ------------------------------------------------------------
    ("disequality with a constant",
     "dvar int x in 0..5; maximize x;\n"
     "subject to { x <= 3; x != 3; }",
     {"x": r(0, 5)}, lambda v: v["x"] <= 3 and v["x"] != 3, lambda v: v["x"], "max"),
    ("disequality between integers",
     "dvar int x in 0..3; dvar int y in 0..3; maximize x + y;\n"
     "subject to { x != y; }",
     {"x": r(0, 3), "y": r(0, 3)}, lambda v: v["x"] != v["y"], lambda v: v["x"] + v["y"], "max"),
    ("disequality between booleans",
     "dvar boolean b; dvar boolean c; maximize b + c;\n"
     "subject to { b != c; }",
     {"b": B, "c": B}, lambda v: v["b"] != v["c"], lambda v: v["b"] + v["c"], "max"),
    ("boolean unequal to a literal",
     "dvar boolean b; minimize b;\n"
     "subject to { b != 0; }",
     {"b": B}, lambda v: v["b"] != 0, lambda v: v["b"], "min"),
    # --- a boolean variable equal to a comparison ----------------------------------
    ("boolean equal to a comparison",
     "dvar int x in 0..5; dvar boolean b; maximize 4*b - x;\n"
     "subject to { b == (x >= 3); }",
     {"x": r(0, 5), "b": B}, lambda v: v["b"] == int(v["x"] >= 3), lambda v: 4 * v["b"] - v["x"], "max"),
    ("boolean equal to a strict comparison, sides exchanged",
     "dvar int x in 0..5; dvar boolean b; minimize x - 3*b;\n"
     "subject to { (x > 3) == b; }",
     {"x": r(0, 5), "b": B}, lambda v: v["b"] == int(v["x"] > 3), lambda v: v["x"] - 3 * v["b"], "min"),
    ("boolean at most a comparison",
     "dvar int x in 0..5; dvar boolean b; maximize 4*b - x;\n"
     "subject to { b <= (x >= 2); }",
     {"x": r(0, 5), "b": B}, lambda v: v["b"] <= int(v["x"] >= 2), lambda v: 4 * v["b"] - v["x"], "max"),
    ("boolean equal to a threshold on a boolean sum",
     "dvar boolean b; dvar boolean p; dvar boolean q; dvar boolean s; maximize 3*b - p - q - s;\n"
     "subject to { b == (p + q + s >= 2); }",
     {"b": B, "p": B, "q": B, "s": B}, lambda v: v["b"] == int(v["p"] + v["q"] + v["s"] >= 2),
     lambda v: 3 * v["b"] - v["p"] - v["q"] - v["s"], "max"),
    ("boolean equal to a threshold on a sum with a repeated variable",
     "dvar boolean b; dvar boolean p; maximize 3*b - p;\n"
     "subject to { b == (p + p >= 2); }",
     {"b": B, "p": B}, lambda v: v["b"] == int(2 * v["p"] >= 2), lambda v: 3 * v["b"] - v["p"], "max"),
    ("boolean equal to a fractional threshold",
     "dvar boolean b; dvar boolean p; dvar boolean q; minimize b + p + q;\n"
     "subject to { b == (p + q >= 0.5); p + q >= 1; }",
     {"b": B, "p": B, "q": B}, lambda v: v["b"] == int(v["p"] + v["q"] >= 0.5) and v["p"] + v["q"] >= 1,
     lambda v: v["b"] + v["p"] + v["q"], "min"),
    ("boolean equal to a conjunction",
     "dvar int x in 0..4; dvar int y in 0..4; dvar boolean b; maximize 5*b - x - y;\n"
     "subject to { b == (x >= 2 && y >= 3); }",
     {"x": r(0, 4), "y": r(0, 4), "b": B}, lambda v: v["b"] == int(v["x"] >= 2 and v["y"] >= 3),
     lambda v: 5 * v["b"] - v["x"] - v["y"], "max"),
]

CASES += [
    # --- boolean trees of literals compared with values -------------------------
    ("and-chain of literals equal to true, literal first",
     "dvar boolean b; dvar boolean c; dvar boolean d; maximize b + 2*c + d;\n"
     "subject to { true == (b == 1 && c == 0); }",
     {"b": B, "c": B, "d": B}, lambda v: v["b"] == 1 and v["c"] == 0, lambda v: v["b"] + 2 * v["c"] + v["d"], "max"),
    ("and-chain of literals equal to false",
     "dvar boolean b; dvar boolean c; maximize 2*b + c;\n"
     "subject to { false == (b == 1 && c == 0); }",
     {"b": B, "c": B}, lambda v: not (v["b"] == 1 and v["c"] == 0), lambda v: 2 * v["b"] + v["c"], "max"),
    ("or-chain of literals equal to true",
     "dvar boolean b; dvar boolean c; minimize 2*b + 3*c;\n"
     "subject to { true == (b == 1 || c == 0); }",
     {"b": B, "c": B}, lambda v: v["b"] == 1 or v["c"] == 0, lambda v: 2 * v["b"] + 3 * v["c"], "min"),
    ("or-chain of literals equal to false",
     "dvar boolean b; dvar boolean c; maximize b + c;\n"
     "subject to { false == (b == 1 || c == 0); }",
     {"b": B, "c": B}, lambda v: not (v["b"] == 1 or v["c"] == 0), lambda v: v["b"] + v["c"], "max"),
    ("literal tree at least 1, literal first",
     "dvar boolean b; dvar boolean c; minimize b + c;\n"
     "subject to { 1 <= (b == 1 || c == 1); }",
     {"b": B, "c": B}, lambda v: v["b"] == 1 or v["c"] == 1, lambda v: v["b"] + v["c"], "min"),
    ("literal tree at most 0, literal first",
     "dvar boolean b; dvar boolean c; maximize b + c;\n"
     "subject to { 0 >= (b == 1 && c == 1); }",
     {"b": B, "c": B}, lambda v: not (v["b"] == 1 and v["c"] == 1), lambda v: v["b"] + v["c"], "max"),
    ("literal tree on an integer that is not 0/1",
     "dvar int x in 0..2; dvar boolean c; maximize x + c;\n"
     "subject to { (x == 1 && c == 1) == false; }",
     {"x": r(0, 2), "c": B}, lambda v: not (v["x"] == 1 and v["c"] == 1), lambda v: v["x"] + v["c"], "max"),
    ("or-chain on an integer that is not 0/1",
     "dvar int x in 0..2; dvar boolean c; maximize x + 2*c;\n"
     "subject to { true == (x == 1 || c == 0); }",
     {"x": r(0, 2), "c": B}, lambda v: v["x"] == 1 or v["c"] == 0, lambda v: v["x"] + 2 * v["c"], "max"),
    ("disjunction of comparisons equal to false",
     "dvar int x in 0..4; dvar int y in 0..4; maximize x + y;\n"
     "subject to { (x <= 1 || y >= 3) == false; }",
     {"x": r(0, 4), "y": r(0, 4)}, lambda v: not (v["x"] <= 1 or v["y"] >= 3), lambda v: v["x"] + v["y"], "max"),
    # --- forall blocks and indexed variables -------------------------------------
    ("implications inside a forall",
     "dvar boolean b[1..3]; dvar int x[1..3] in 0..4; maximize x[1] + x[2] + x[3] + 2*b[1] + 2*b[2] + 2*b[3];\n"
     "subject to { forall(i in 1..3) b[i] == 1 => x[i] <= i - 1; }",
     {"b1": B, "b2": B, "b3": B, "x1": r(0, 4), "x2": r(0, 4), "x3": r(0, 4)},
     lambda v: all(v[f"b{i}"] == 0 or v[f"x{i}"] <= i - 1 for i in (1, 2, 3)),
     lambda v: sum(v[f"x{i}"] + 2 * v[f"b{i}"] for i in (1, 2, 3)), "max"),
    ("big-M from a recorded bound",
     "dvar int x; dvar boolean b; maximize x - 3*b;\n"
     "subject to { x >= 0; x <= 12; b == 0 => x <= 4; }",
     {"x": r(0, 12), "b": B}, lambda v: v["b"] == 1 or v["x"] <= 4, lambda v: v["x"] - 3 * v["b"], "max"),
]

COUNT_BODIES = {">=": lambda a: a >= 2, ">": lambda a: a > 1, "<=": lambda a: a <= 1,
                "<": lambda a: a < 2, "==": lambda a: a == 2}
COUNT_OPS = {">=": lambda n, k: n >= k, ">": lambda n, k: n > k, "<=": lambda n, k: n <= k,
             "<": lambda n, k: n < k, "==": lambda n, k: n == k}
BODY_TEXT = {">=": "x[i] >= 2", ">": "x[i] > 1", "<=": "x[i] <= 1", "<": "x[i] < 2", "==": "x[i] == 2"}

for body_op, body in COUNT_BODIES.items():
    for op, holds in COUNT_OPS.items():
        for k in (2, 1.5):
            if op == "==" and k != 2:
                continue
            for sense in ("max", "min"):
                CASES.append((
                    f"count of ({BODY_TEXT[body_op]}) {op} {k}, {sense}",
                    X3 + f"{'maximize' if sense == 'max' else 'minimize'} x[1] + 2*x[2] + 3*x[3];\n"
                    f"subject to {{ sum(i in 1..3) ({BODY_TEXT[body_op]}) {op} {k}; }}",
                    X3_DOM,
                    lambda v, body=body, holds=holds, k=k: holds(sum(1 for a in xs(v) if body(a)), k),
                    lambda v: v["x1"] + 2 * v["x2"] + 3 * v["x3"], sense))

# The bound of a count written with data, with arithmetic, or on the left.
MIRROR = {">=": "<=", ">": "<", "<=": ">=", "<": ">", "==": "=="}
for op, holds in COUNT_OPS.items():
    for text in (f"sum(i in 1..3) (x[i] >= 2) {op} K", f"sum(i in 1..3) (x[i] >= 2) {op} K * 3 / 3",
                 f"K {MIRROR[op]} sum(i in 1..3) (x[i] >= 2)"):
        for sense in ("max", "min"):
            CASES.append((
                f"count bound from data: {text}, {sense}",
                "int K = 2;\n" + X3 + f"{'maximize' if sense == 'max' else 'minimize'} x[1] + 2*x[2] + 3*x[3];\n"
                f"subject to {{ {text}; }}",
                X3_DOM,
                lambda v, holds=holds: holds(count(*(a >= 2 for a in xs(v))), 2),
                lambda v: v["x1"] + 2 * v["x2"] + 3 * v["x3"], sense))

CASES += [
    ("count with a filter",
     X3 + "maximize x[1] + x[2] + x[3];\nsubject to { sum(i in 1..3: i != 2) (x[i] >= 2) <= 1; }",
     X3_DOM, lambda v: count(v["x1"] >= 2, v["x3"] >= 2) <= 1, lambda v: sum(xs(v)), "max"),
    ("weighted boolean sum",
     X3 + "minimize x[1] + x[2] + x[3];\nsubject to { sum(i in 1..3) i * (x[i] >= 2) >= 4; }",
     X3_DOM, lambda v: sum(i * (a >= 2) for i, a in zip((1, 2, 3), xs(v))) >= 4, lambda v: sum(xs(v)), "min"),
    ("weighted boolean sum with a strict bound",
     X3 + "maximize x[1] + x[2] + x[3];\nsubject to { sum(i in 1..3) i * (x[i] >= 2) < 3; }",
     X3_DOM, lambda v: sum(i * (a >= 2) for i, a in zip((1, 2, 3), xs(v))) < 3, lambda v: sum(xs(v)), "max"),
    # --- a variable equal to a count -------------------------------------------------
    ("boolean equal to a count",
     X3 + "dvar boolean y;\nmaximize 5*y - x[1] - x[2] - x[3];\n"
     "subject to { y == (sum(i in 1..3) (x[i] >= 2) >= 2); }",
     dict(X3_DOM, y=B), lambda v: v["y"] == int(count(*(a >= 2 for a in xs(v))) >= 2),
     lambda v: 5 * v["y"] - sum(xs(v)), "max"),
    ("count equal to a boolean, strict threshold",
     X3 + "dvar boolean y;\nminimize 3*x[1] + x[2] + x[3] - 4*y;\n"
     "subject to { (sum(i in 1..3) (x[i] > 1) > 1) == y; x[1] >= 2; }",
     dict(X3_DOM, y=B), lambda v: v["y"] == int(count(*(a > 1 for a in xs(v))) > 1) and v["x1"] >= 2,
     lambda v: 3 * v["x1"] + v["x2"] + v["x3"] - 4 * v["y"], "min"),
    # --- implications with a disequality or an equality (once refused) ----------------
    ("disequality antecedent",
     "dvar int x in 0..5;\nmaximize x;\nsubject to { x != 3 => x <= 2; }",
     {"x": r(0, 5)}, lambda v: v["x"] == 3 or v["x"] <= 2, lambda v: v["x"], "max"),
    ("disequality consequent",
     "dvar boolean b;\ndvar int x in 0..5;\nminimize x - 2*b;\nsubject to { b == 1 => x != 0; }",
     {"b": B, "x": r(0, 5)}, lambda v: v["b"] == 0 or v["x"] != 0, lambda v: v["x"] - 2 * v["b"], "min"),
    ("equality consequent of a linear side",
     "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + 2*y;\nsubject to { x >= 1 => x + y == 2; }",
     {"x": r(0, 5), "y": r(0, 5)}, lambda v: v["x"] < 1 or v["x"] + v["y"] == 2, lambda v: v["x"] + 2 * v["y"],
     "max"),
    ("integer equal to a count",
     X3 + "dvar int y in 0..3;\nmaximize 5*y - x[1] - x[2] - x[3];\n"
     "subject to { y == (sum(i in 1..3) (x[i] >= 2) >= 2); }",
     dict(X3_DOM, y=r(0, 3)), lambda v: v["y"] == int(count(*(a >= 2 for a in xs(v))) >= 2),
     lambda v: 5 * v["y"] - sum(xs(v)), "max"),
]


XY = "dvar int x in 0..3; dvar int y in 0..3;\n"
XY_DOM = {"x": r(0, 3), "y": r(0, 3)}
XYZ = XY + "dvar int z in 0..4;\n"
XYZ_DOM = dict(XY_DOM, z=r(0, 4))

CASES += [
    # --- truth values compared with each other and used as numbers --------------------
    ("exclusive or of comparisons as a value, sides kept equal",
     XY + "dvar int z in 0..10; maximize z;\nsubject to { z <= 2 * ((x >= 1) != (y >= 1)); x == y; }",
     dict(XY_DOM, z=r(0, 10)), lambda v: v["z"] <= 2 * ((v["x"] >= 1) != (v["y"] >= 1)) and v["x"] == v["y"],
     lambda v: v["z"], "max"),
    ("exclusive or of comparisons as a value",
     XYZ + "maximize z - x - y;\nsubject to { z <= 2 * ((x >= 1) != (y >= 2)); }",
     XYZ_DOM, lambda v: v["z"] <= 2 * ((v["x"] >= 1) != (v["y"] >= 2)), lambda v: v["z"] - v["x"] - v["y"], "max"),
    ("equivalence of comparisons as a value",
     XYZ + "maximize z + x - y;\nsubject to { z <= 2 * ((x >= 1) == (y >= 2)); x >= 2; }",
     XYZ_DOM, lambda v: v["z"] <= 2 * ((v["x"] >= 1) == (v["y"] >= 2)) and v["x"] >= 2,
     lambda v: v["z"] + v["x"] - v["y"], "max"),
    ("equivalence of comparisons as a value, the fixed sides differ",
     XYZ + "maximize z;\nsubject to { z <= 2 * ((x >= 1) == (y >= 1)); x == 0; y == 2; }",
     XYZ_DOM, lambda v: v["z"] <= 2 * ((v["x"] >= 1) == (v["y"] >= 1)) and v["x"] == 0 and v["y"] == 2,
     lambda v: v["z"], "max"),
    ("disequality as a value",
     XYZ + "maximize z - x;\nsubject to { z <= 3*(x != y); y == 1; }",
     XYZ_DOM, lambda v: v["z"] <= 3 * (v["x"] != v["y"]) and v["y"] == 1, lambda v: v["z"] - v["x"], "max"),
    ("negated comparison as a number",
     XY + "maximize 2*x + y;\nsubject to { y <= -(x >= 1) + 3; }",
     XY_DOM, lambda v: v["y"] <= -int(v["x"] >= 1) + 3, lambda v: 2 * v["x"] + v["y"], "max"),
    ("negated data comparison as a number",
     "int n = 2;\n" + XY + "minimize x;\nsubject to { x >= 1 + !(n >= 3); }",
     XY_DOM, lambda v: v["x"] >= 1 + int(not 2 >= 3), lambda v: v["x"], "min"),
    ("implication as a value",
     XYZ + "maximize z + x;\nsubject to { z <= 4 * ((x >= 1) => (y >= 2)); y <= 1; }",
     XYZ_DOM, lambda v: v["z"] <= 4 * (not v["x"] >= 1 or v["y"] >= 2) and v["y"] <= 1,
     lambda v: v["z"] + v["x"], "max"),
    # --- disequalities and equalities of truths in counts ------------------------------
    ("count of disequalities",
     X3 + "maximize x[1] + 2*x[2] + 3*x[3];\nsubject to { sum(i in 1..3) (x[i] != 3) >= 2; }",
     X3_DOM, lambda v: count(*(a != 3 for a in xs(v))) >= 2, lambda v: v["x1"] + 2 * v["x2"] + 3 * v["x3"], "max"),
    ("weighted count of disequalities",
     X3 + "maximize x[1] + x[2] + x[3];\nsubject to { sum(i in 1..3) i * (x[i] != 3) >= 4; }",
     X3_DOM, lambda v: sum(i * (a != 3) for i, a in zip(I, xs(v))) >= 4, lambda v: sum(xs(v)), "max"),
    ("count of equal truths",
     X3 + "dvar int y[1..3] in 0..1;\nmaximize x[1] + x[2] + x[3] + y[1] + y[2] + y[3];\n"
     "subject to { sum(i in 1..3) ((x[i] >= 2) == (y[i] >= 1)) <= 1; }",
     dict(X3_DOM, y1=B, y2=B, y3=B),
     lambda v: count(*((v[f"x{i}"] >= 2) == (v[f"y{i}"] >= 1) for i in I)) <= 1,
     lambda v: sum(xs(v)) + v["y1"] + v["y2"] + v["y3"], "max"),
    # --- truth values compared inside implications, nested implications ----------------
    ("equal truths with a strict side as an antecedent",
     XY + "maximize x + y;\nsubject to { (x >= 1) == (y > 2) => x <= 1; }",
     XY_DOM, lambda v: not ((v["x"] >= 1) == (v["y"] > 2)) or v["x"] <= 1, lambda v: v["x"] + v["y"], "max"),
    ("unequal truths as a consequent",
     XY + "dvar boolean b;\nmaximize x + y + b;\nsubject to { b == 1 => (x >= 2) != (y >= 2); }",
     dict(XY_DOM, b=B), lambda v: v["b"] == 0 or (v["x"] >= 2) != (v["y"] >= 2),
     lambda v: v["x"] + v["y"] + v["b"], "max"),
    ("nested implication",
     XYZ + "maximize x + y + z;\nsubject to { (x >= 1) => ((y >= 1) => (z <= 1)); }",
     XYZ_DOM, lambda v: not v["x"] >= 1 or not v["y"] >= 1 or v["z"] <= 1, lambda v: v["x"] + v["y"] + v["z"], "max"),
    ("nested implication as the antecedent",
     XYZ + "maximize x + y + z;\nsubject to { ((x >= 1) => (y >= 2)) => (z <= 1); }",
     XYZ_DOM, lambda v: not (not v["x"] >= 1 or v["y"] >= 2) or v["z"] <= 1,
     lambda v: v["x"] + v["y"] + v["z"], "max"),
    ("negated implication",
     XY + "minimize x + y;\nsubject to { !(x >= 1 => y <= 1); }",
     XY_DOM, lambda v: not (not v["x"] >= 1 or v["y"] <= 1), lambda v: v["x"] + v["y"], "min"),
    ("implications inside a forall with a disequality",
     "dvar int x[1..3] in 0..3;\nmaximize x[1] + x[2] + x[3];\n"
     "subject to { forall(i in 1..2) (x[i] >= 2) => ((x[i+1] >= 2) => (x[i] != x[i+1])); }",
     X3_DOM, lambda v: all(not v[f"x{i}"] >= 2 or not v[f"x{i+1}"] >= 2 or v[f"x{i}"] != v[f"x{i+1}"] for i in (1, 2)),
     lambda v: sum(xs(v)), "max"),
    # --- the same inner count under two domains of its enclosing sum ---------------------
    ("one inner count under two outer domains",
     "dvar int x[1..2] in 0..3; dvar int y in 0..100;\nmaximize y - x[1] - x[2];\n"
     "subject to { y <= sum(k in 1..2) sum(i in 1..2) (x[i] >= k) + sum(k in 2..3) sum(i in 1..2) (x[i] >= k); }",
     {"x1": r(0, 3), "x2": r(0, 3), "y": r(0, 100)},
     lambda v: v["y"] <= sum(v[f"x{i}"] >= k for k in (1, 2) for i in (1, 2)) +
     sum(v[f"x{i}"] >= k for k in (2, 3) for i in (1, 2)),
     lambda v: v["y"] - v["x1"] - v["x2"], "max"),
    ("one inner count under a filtered and an unfiltered outer domain",
     "dvar int x[1..2] in 0..3; dvar int y in 0..100;\nmaximize y - x[1] - x[2];\n"
     "subject to { y <= sum(k in 1..3: k != 2) sum(i in 1..2) (x[i] >= k) + sum(k in 1..3) sum(i in 1..2) (x[i] >= k); }",
     {"x1": r(0, 3), "x2": r(0, 3), "y": r(0, 100)},
     lambda v: v["y"] <= sum(v[f"x{i}"] >= k for k in (1, 3) for i in (1, 2)) +
     sum(v[f"x{i}"] >= k for k in (1, 2, 3) for i in (1, 2)),
     lambda v: v["y"] - v["x1"] - v["x2"], "max"),
    # --- foralls whose body imposes nothing ---------------------------------------------
    ("forall of implications into true",
     X3 + "minimize x[1] + x[2] + x[3];\nsubject to { forall(i in 1..3) x[i] >= 1 => true; x[2] >= 1; }",
     X3_DOM, lambda v: v["x2"] >= 1, lambda v: sum(xs(v)), "min"),
    ("forall with an empty block",
     X3 + "minimize x[1] + x[2] + x[3];\nsubject to { forall(i in 1..3) { } x[3] >= 2; }",
     X3_DOM, lambda v: v["x3"] >= 2, lambda v: sum(xs(v)), "min"),
    # --- model names of the forms the Gurobi script gives its helpers --------------------
    ("model variable named like an implication flag",
     "dvar int implication_flag_c0 in 0..5; dvar int x in 0..3;\nmaximize implication_flag_c0 + x;\n"
     "subject to { x >= 2 => implication_flag_c0 <= 4; }",
     {"f": r(0, 5), "x": r(0, 3)}, lambda v: v["x"] < 2 or v["f"] <= 4, lambda v: v["f"] + v["x"], "max"),
    ("model variables named like the helpers of truth values and counts",
     "dvar int _cmp_expr_1 in 0..3; dvar int cmp_aux_1_i in 0..3; dvar int _and_bool_1 in 0..3;\n"
     "dvar int _or_bool_1 in 0..3; dvar int _cmp_sum_list_1 in 0..3; dvar int x[1..2] in 0..2;\n"
     "maximize _cmp_expr_1 + cmp_aux_1_i + _and_bool_1 + _or_bool_1 + _cmp_sum_list_1 + x[1] + x[2];\n"
     "subject to { _cmp_expr_1 <= 3 * (x[1] >= 2); (x[1] >= 1 && x[2] >= 1) || _or_bool_1 <= 1;\n"
     "  sum(i in 1..2) (x[i] >= 2) <= 1; cmp_aux_1_i + _cmp_sum_list_1 <= 4; _and_bool_1 <= 2 * (x[2] <= 1); }",
     {"e": r(0, 3), "a": r(0, 3), "n": r(0, 3), "o": r(0, 3), "s": r(0, 3), "x1": r(0, 2), "x2": r(0, 2)},
     lambda v: (v["e"] <= 3 * (v["x1"] >= 2) and ((v["x1"] >= 1 and v["x2"] >= 1) or v["o"] <= 1)
                and (v["x1"] >= 2) + (v["x2"] >= 2) <= 1 and v["a"] + v["s"] <= 4 and v["n"] <= 2 * (v["x2"] <= 1)),
     lambda v: v["e"] + v["a"] + v["n"] + v["o"] + v["s"] + v["x1"] + v["x2"], "max"),
]


# The forms that the Gurobi back end refuses, with its words: a boolean variable inside a
# not/and/or tree stated true, an implication used as a value, "!=" on a side of an
# implication.
GUROBI_REFUSES = {
    "bare boolean antecedent": "Implication constraints must be between constraints or binops.",
    "negated boolean": "Unsupported boolean expression type for Gurobi constraint: name",
    "disequality antecedent": "Unsupported antecedent operator in implication: !=",
    "disequality consequent": "Unsupported consequent operator in implication: !=",
    "implication as a value": "Expression type 'implies' is not supported by the Gurobi code generator.",
    "unequal truths as a consequent": "Unsupported consequent operator in implication: !=",
    "nested implication": "Expression type 'implies' is not supported by the Gurobi code generator.",
    "nested implication as the antecedent": "Expression type 'implies' is not supported by the Gurobi code generator.",
    "negated implication": "Unsupported boolean expression type for Gurobi constraint: implies",
    "implications inside a forall with a disequality":
        "Expression type 'implies' is not supported by the Gurobi code generator.",
}
NODE_REFUSED = "Unsupported or non-resolvable boolean expression node type: binop"
# Models whose forms the HiGHS back end refuses, with its message.
HIGHS_REFUSES = {
    "bare boolean antecedent": "Implication antecedent must be boolean var == 1 or linear constraint",
    "boolean equal to a strict comparison, sides exchanged": NODE_REFUSED,
    "count equal to a boolean, strict threshold": NODE_REFUSED,
    "disequality antecedent": "Unsupported implication comparison operator",
    "disequality consequent": "Unsupported implication consequent form",
    "equality consequent of a linear side": "Equality consequent not yet supported",
    "equal truths with a strict side as an antecedent": "Unsupported linear expression form in implication",
    "unequal truths as a consequent": "Unsupported implication consequent form",
    "nested implication": "Equality consequent not yet supported",
    "implications inside a forall with a disequality": "Equality consequent not yet supported",
    "forall of implications into true": "Equality consequent not yet supported",
}
# A count of strict comparisons takes its terms' truth columns only when it is bounded below
# (">=") or fixed ("=="); bounded otherwise its strict terms are refused.
HIGHS_REFUSES.update({c[0]: NODE_REFUSED for c in CASES
                      if c[0].startswith(("count of (x[i] > 1) ", "count of (x[i] < 2) "))
                      and c[0].split(") ")[1].split(" ")[0] in (">", "<=", "<")})


@pytest.mark.parametrize("name,model,domains,feasible,objective,sense", CASES, ids=[c[0] for c in CASES])
def test_logical_model_reaches_enumerated_optimum(tmp_path, capsys, solver, name, model, domains, feasible,
                                                  objective, sense):
    expected = brute_force(domains, feasible, objective, sense)
    assert expected is not None
    path = tmp_path / "m.mod"
    path.write_text(model)
    refuses = GUROBI_REFUSES if solver == "gurobi" else HIGHS_REFUSES
    if name in refuses:
        with pytest.raises(Exception, match=re.escape(refuses[name])):
            zarvo.solve(str(path), solver=solver)
        return
    result = zarvo.solve(str(path), solver=solver)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("model, solution", [
    # Unnamed helpers take gurobipy's names C<k>; a model variable of such a name keeps it,
    # and the helpers are listed under names of their own.
    ("dvar int C2 in 0..3; dvar int x in 0..3; maximize C2 + 2*x; subject to { x != 3; }", {"C2": 3, "x": 2}),
    ("dvar int implication_flag_c0 in 0..5; dvar int x in 0..3; maximize implication_flag_c0 + x;\n"
     "subject to { x >= 2 => implication_flag_c0 <= 4; }", {"implication_flag_c0": 4, "x": 3}),
    ("dvar int x[1..2] in 0..3; dvar int C0 in 0..1; maximize x[1] + x[2] + C0;\n"
     "subject to { sum(i in 1..2) (x[i] != 3) >= 1; C0 <= (x[1] >= 3) + (x[2] <= 2); }",
     {"x[1]": 3, "x[2]": 2, "C0": 1}),
])
def test_the_gurobi_solution_keeps_the_model_names_beside_the_auxiliaries(tmp_path, capsys, gurobipy, model,
                                                                          solution):
    path = tmp_path / "m.mod"
    path.write_text(model)
    result = zarvo.solve(str(path), solver="gurobi")
    assert result["status"] == "OPTIMAL", result
    assert {name: result["solution"][name] for name in solution} == pytest.approx(solution)
    auxiliaries = {name: v for name, v in result["solution"].items() if name not in solution}
    # every variable of the solved model is in the record: the helpers are binaries
    assert auxiliaries and all(abs(v - round(v)) < 1e-6 and round(v) in (0, 1) for v in auxiliaries.values())


@pytest.mark.parametrize("model, expected", [
    # A variable that is not 0/1 set equal to a count's truth is tied to a new binary: y is 0 or 1,
    # and y = 1 needs one x[i] >= 1 (2 - 1). Rows on y itself (y <= count, count <= 3y) allow
    # y = 3 with every x[i] = 1 (6 - 3 = 3).
    ("dvar int y in 0..5; dvar int x[1..3] in 0..5; maximize 2*y - sum(i in 1..3) x[i];\n"
     "subject to { (sum(i in 1..3) (x[i] >= 1) >= 1) == y; }", 1),
    # Literals on a column that is not 0/1 are decided through the tree's truth column:
    # x == 1 || c == 0 holds at x = 1, c = 1 (1 + 5). The single row c <= x would allow
    # x = 5, c = 1 (10).
    ("dvar int x in 0..5; dvar boolean c; maximize x + 5*c;\n"
     "subject to { true == (x == 1 || c == 0); }", 6),
    # x == 1 && c == 1 is false at x = 5, c = 1 (10); the row x + c <= 1 would allow 5 at most.
    ("dvar int x in 0..5; dvar boolean c; maximize x + 5*c;\n"
     "subject to { false == (x == 1 && c == 1); }", 10),
    # Trees of linear comparisons required to hold: over bounded columns through the tree's
    # truth column (x = 5, y = 5), over columns without bounds through exact rows (y = 7, x = 2.5).
    ("dvar int x in 0..9; dvar int y in 0..5; maximize x + y;\n"
     "subject to { (x <= 5 || y >= 7) == true; }", 10),
    ("dvar float x in -10..10; dvar float y in -5..7; maximize y - x;\n"
     "subject to { (x == 2.5 && y >= 1) == true; }", 4.5),
    ("dvar float x; dvar float y; maximize y - x;\n"
     "subject to { y <= 7; (x == 2.5 && y >= 1) == true; }", 4.5),
])
def test_truth_of_columns_that_are_not_0_1_reaches_the_hand_optimum(tmp_path, capsys, solver, model, expected):
    path = tmp_path / "m.mod"
    path.write_text(model)
    result = zarvo.solve(str(path), solver=solver)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("bounds, columns", [
    # bounded: the tree's truth column over one flag per comparison
    ("in 0..9", ["cmp_flag_0", "cmp_flag_1", "_baux0"]),
    # no bounds: the disjunction's own flags
    ("", ["or_flag_0", "or_flag_1"]),
])
def test_a_tree_of_comparisons_required_to_hold_takes_its_truth_column_where_bounded(bounds, columns):
    from zarvo import _native
    from zarvo.sparse_backend import SciPyCSCCodeGenerator
    ast = _native.parse_model(f"dvar int x {bounds}; dvar int y {bounds}; maximize x + y;\n"
                              "subject to { (x <= 5 || y >= 7) == true; }")
    gen = SciPyCSCCodeGenerator(ast, {})
    gen.build_problem()
    assert gen.var_names[2:] == columns


def test_infeasible_count_is_reported(tmp_path, capsys):
    path = tmp_path / "m.mod"
    path.write_text(X3 + "maximize x[1];\nsubject to { sum(i in 1..3) (x[i] >= 2) > 3; }")
    result = zarvo.solve(str(path))
    assert result["status"] != "OPTIMAL"


# A count whose bound is written with data, with arithmetic or on the left bounds the same
# count as the number it stands for. With c the number of x[i] >= 2 over x in 0..3 and the
# objective x[1] + 2*x[2] + 3*x[3]: the least value with c >= 2 is 2 + 4 = 6 (c >= 3: 12),
# the greatest with c <= 2 is 1 + 6 + 9 = 16 (c <= 1: 1 + 2 + 9 = 12); a bound of 4 cannot be met.
COUNT_BOUND_DATA = "int K = 2; int J = 1; float H = 1.5;\n" + X3
COUNT = "sum(i in 1..3) (x[i] >= 2)"


@pytest.mark.parametrize("sense, constraint, expected", [
    ("minimize", f"{COUNT} >= K", 6),
    ("minimize", f"{COUNT} >= 2*J", 6),
    ("minimize", f"{COUNT} >= 1+1", 6),
    ("minimize", f"{COUNT} >= (K)", 6),
    ("minimize", f"{COUNT} >= K + J", 12),
    ("minimize", f"2 <= {COUNT}", 6),
    ("minimize", f"K <= {COUNT}", 6),
    ("minimize", f"J < {COUNT}", 6),
    ("minimize", f"{COUNT} > H", 6),
    ("minimize", f"forall(k in 2..2) {COUNT} >= k", 6),
    ("maximize", f"{COUNT} == K", 16),
    ("maximize", f"K == {COUNT}", 16),
    ("maximize", f"{COUNT} == 1+1", 16),
    ("maximize", f"2 == {COUNT}", 16),
    ("maximize", f"{COUNT} <= K", 16),
    ("maximize", f"{COUNT} <= K - J", 12),
    ("maximize", f"{COUNT} < K", 12),
    ("maximize", f"K > {COUNT}", 12),
    ("maximize", f"H >= {COUNT}", 12),
    ("maximize", f"2 >= {COUNT}", 16),
    ("maximize", f"{COUNT} != K", 18),
    ("maximize", f"{COUNT} >= 2*K", None),
    ("minimize", f"K*2 == {COUNT}", None),
], ids=lambda v: v if isinstance(v, str) else None)
def test_count_bound_written_with_data_arithmetic_or_on_the_left(tmp_path, capsys, solver, sense, constraint,
                                                                  expected):
    model = COUNT_BOUND_DATA + f"{sense} x[1] + 2*x[2] + 3*x[3];\nsubject to {{ {constraint}; }}"
    assert_solves_to(tmp_path, model, expected, solver)


@pytest.mark.parametrize("written, literal", [
    (f"{COUNT} >= K", f"{COUNT} >= 2"),
    (f"{COUNT} >= 2*J", f"{COUNT} >= 2"),
    (f"2 <= {COUNT}", f"{COUNT} >= 2"),
    (f"K == {COUNT}", f"{COUNT} == 2"),
    (f"{COUNT} <= K - J", f"{COUNT} <= 1"),
    (f"K > {COUNT}", f"{COUNT} < 2"),
    (f"{COUNT} > H", f"{COUNT} > 1.5"),
])
def test_sparse_rows_of_a_count_bound_from_data_are_those_of_its_number(written, literal):
    from zarvo import _native
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    def problem(constraint):
        ast = _native.parse_model(COUNT_BOUND_DATA + f"minimize x[1];\nsubject to {{ {constraint}; }}")
        gen = SciPyCSCCodeGenerator(ast, {})
        gen.generate_code()
        return gen.var_names, gen.bounds, gen.integrality, gen.A_ub, gen.b_ub, gen.A_eq, gen.b_eq

    assert problem(written) == problem(literal)


@pytest.mark.parametrize("model,message", [
    ("dvar int x in 0..5; dvar int y in 0..5; maximize x;\nsubject to { x * y >= 1 => x <= 2; }",
     "Unsupported linear expression form in implication"),
])
def test_unsupported_implications_are_refused(tmp_path, capsys, model, message):
    path = tmp_path / "m.mod"
    path.write_text(model)
    with pytest.raises(Exception, match=message):
        zarvo.solve(str(path))


@pytest.mark.parametrize("model,message", [
    # A sum whose domain cannot be expanded is an error, never one term
    # with its iterator unbound.
    (X3 + "maximize x[1];\nsubject to { sum(i in Missing) (x[i] >= 2) >= 1; }", "Missing"),
    (X3 + "maximize x[1];\nsubject to { sum(i in 1..3: x[i] >= 1) (x[i] >= 2) >= 1; }", "depends on decision variables"),
    # A name set equal to a count must be a decision variable.
    (X3 + "maximize x[1];\nsubject to { yy == (sum(i in 1..3) (x[i] >= 2) >= 2); }", "yy"),
])
def test_sums_that_cannot_be_expanded_are_errors(tmp_path, capsys, model, message):
    path = tmp_path / "m.mod"
    path.write_text(model)
    with pytest.raises(Exception, match=message):
        zarvo.solve(str(path))


def test_a_truth_value_of_a_count_over_data_solves_without_error_lines(tmp_path, capsys, caplog):
    # The count's terms read the sum's own iterator; keying them must not look it up outside
    # the sum. At n = 3: 1*3 != 2 and 2*3 != 3 both hold, so b = 1 and b + n = 4.
    path = tmp_path / "m.mod"
    path.write_text("int P[1..2] = [1, 2]; int K[1..2] = [2, 3];\n"
                    "dvar int n in 0..3; dvar boolean b; maximize b + n;\n"
                    "subject to { b == (sum(i in 1..2) (P[i]*n != K[i]) >= 2); }")
    with caplog.at_level("WARNING"):
        result = zarvo.solve(str(path))
    assert result["objective_value"] == pytest.approx(4)
    assert [rec.getMessage() for rec in caplog.records if rec.levelname == "ERROR"] == []


def test_unbounded_consequent_uses_the_default_big_m_with_a_warning(tmp_path, capsys, caplog):
    path = tmp_path / "m.mod"
    path.write_text("dvar float+ x; dvar boolean b; maximize 20*b - x;\n"
                    "subject to { x >= 0.5; b == 1 => x <= 2.5; b == 0 => x >= 4; }")
    with caplog.at_level("WARNING"):
        result = zarvo.solve(str(path))
    # b = 1 allows x = 0.5 (objective 19.5); b = 0 needs x >= 4 (objective -4).
    assert result["objective_value"] == pytest.approx(19.5, abs=1e-6)
    assert any("'x'" in rec.getMessage() and "BIG_M_DEFAULT" in rec.getMessage() for rec in caplog.records)


@pytest.mark.parametrize("constraint,expected", [
    ("b == 1 => x <= 2;", []),
    ("x >= 3 => y <= 1;", ["implication_flag_c0"]),
    ("x == 3 => y <= 1;", ["implication_flag_c0", "implication_flag_c0_dir"]),
    ("x >= 3 => y <= 1; x <= 1 => y >= 2;", ["implication_flag_c0", "implication_flag_c1"]),
])
def test_implication_flag_columns(constraint, expected):
    from zarvo import _native
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    ast = _native.parse_model("dvar int x in 0..5; dvar int y in 0..5; dvar boolean b; maximize x;\n"
                              f"subject to {{ {constraint} }}")
    gen = SciPyCSCCodeGenerator(ast, {})
    gen.build_problem()
    assert [n for n in gen.var_names if n.startswith("implication_flag")] == expected


@pytest.mark.parametrize("constraint,comments", [
    ("b != c;", ["# encoded != (boolean xor)"]),
    ("b != 0;", ["# encoded != (boolean var vs literal)"]),
    ("x != 3;", ["# encoded != via truth var fallback"]),
    ("(x == 3) == false;", ["# encoded != (NOT of ==)", "# encoded != via truth var fallback"]),
])
def test_disequality_comment_lines(constraint, comments):
    from zarvo import _native
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    ast = _native.parse_model("dvar int x in 0..5; dvar boolean b; dvar boolean c; maximize x;\n"
                              f"subject to {{ {constraint} }}")
    code = SciPyCSCCodeGenerator(ast, {}).generate_code()
    lines = [line.strip() for line in code.splitlines() if line.strip().startswith("# encoded !=")]
    assert lines == comments


# --- random logical models against enumeration -------------------------------------

SIDES = [("x", lambda v: v["x"]), ("y", lambda v: v["y"]), ("x + y", lambda v: v["x"] + v["y"]),
         ("x - y", lambda v: v["x"] - v["y"]), ("2*x", lambda v: 2 * v["x"])]
OPS = {"<=": lambda a, b: a <= b, "<": lambda a, b: a < b, ">=": lambda a, b: a >= b,
       ">": lambda a, b: a > b, "==": lambda a, b: a == b}


def random_comparison(rng, ops=tuple(OPS)):
    text, f = rng.choice(SIDES)
    op = rng.choice(ops)
    k = rng.randint(-2, 3)
    return f"{text} {op} {k}", (lambda v, f=f, op=op, k=k: OPS[op](f(v), k))


# What the HiGHS back end refuses of the random forms (Gurobi solves them all).
TREE_LEAF_REFUSED = "Unsupported boolean leaf type:"
TREE_CONSEQUENT_REFUSED = "Equality consequent not yet supported"
TREE_ANTECEDENT_REFUSED = "Unsupported linear expression form in implication"
BARE_ANTECEDENT_REFUSED = "Implication antecedent must be boolean var == 1 or linear constraint"
# A bare boolean antecedent of a tree consequent: refused on both back ends, each in its words.
BARE_ANTECEDENT_OF_A_TREE_REFUSED = {"scipy": BARE_ANTECEDENT_REFUSED,
                                     "gurobi": "Unsupported boolean expression type for auxiliary binary: name"}


def is_strict(text):
    return " < " in text or " > " in text


def random_constraint(rng):
    """(constraint text, its statement in Python, the HiGHS back end's refusal or None, or
    the refusal of each back end that refuses it)."""
    kind = rng.randrange(9)
    if kind == 0:  # comparison antecedent
        a, fa = random_comparison(rng)
        c, fc = random_comparison(rng, ("<=", "<", ">=", ">"))
        return f"{a} => {c};", lambda v: not fa(v) or fc(v), None
    if kind == 1:  # boolean antecedent
        val = rng.randint(0, 1)
        c, fc = random_comparison(rng, ("<=", "<", ">=", ">"))
        return f"b == {val} => {c};", lambda v: v["b"] != val or fc(v), None
    if kind == 2:  # boolean equal to a comparison
        a, fa = random_comparison(rng)
        return f"b == ({a});", lambda v: v["b"] == int(fa(v)), NODE_REFUSED if is_strict(a) else None
    if kind == 3:  # negation
        a, fa = random_comparison(rng)
        return f"!({a});", lambda v: not fa(v), None
    if kind == 4:  # comparison equal to false
        a, fa = random_comparison(rng, ("<=", ">=", "=="))
        return f"({a}) == false;", lambda v: not fa(v), None
    if kind == 5:  # disequality
        text, f = rng.choice(SIDES)
        k = rng.randint(-2, 3)
        return f"{text} != {k};", lambda v: f(v) != k, None
    if kind == 7:  # trees on either side of an implication
        a, fa = random_comparison(rng)
        c, fc = random_comparison(rng)
        d, fd = random_comparison(rng, ("<=", "<", ">=", ">"))
        if rng.random() < 0.5:
            return (f"({a} || {c}) => {d};", lambda v: not (fa(v) or fc(v)) or fd(v),
                    TREE_ANTECEDENT_REFUSED if is_strict(a) or is_strict(c) else None)
        return (f"{a} => ({c} || !({d}));", lambda v: not fa(v) or fc(v) or not fd(v),
                TREE_CONSEQUENT_REFUSED)
    if kind == 8:
        a, fa = random_comparison(rng)
        return (f"b => ({a} && c == 0);", lambda v: not v["b"] or (fa(v) and v["c"] == 0),
                BARE_ANTECEDENT_OF_A_TREE_REFUSED)
    a, fa = random_comparison(rng)  # disjunction of two comparisons with a flag
    c, fc = random_comparison(rng)
    return f"({a}) || (c == 1);", lambda v: fa(v) or v["c"] == 1, TREE_LEAF_REFUSED if is_strict(a) else None


def random_model(seed):
    import random

    rng = random.Random(seed)
    parts = [random_constraint(rng) for _ in range(2)]
    w = {n: rng.randint(-3, 3) for n in ("x", "y", "b", "c")}
    model = ("dvar int x in -2..3; dvar int y in -2..3; dvar boolean b; dvar boolean c;\n"
             f"maximize {w['x']}*x + {w['y']}*y + {w['b']}*b + {w['c']}*c;\n"
             "subject to { " + " ".join(p[0] for p in parts) + " }")
    refusals = [p[2] if isinstance(p[2], dict) else {"scipy": p[2]} for p in parts]
    refusal = {solver: next((r[solver] for r in refusals if r.get(solver)), None) for solver in ("scipy", "gurobi")}
    return model, (lambda v: all(p[1](v) for p in parts)), (lambda v: sum(w[n] * v[n] for n in w)), refusal


def assert_solves_or_is_refused(tmp_path, model, expected, solver, refusal):
    """A model with a form a back end refuses ends in that refusal: `refusal` is the HiGHS back
    end's, or a mapping from a back end to its refusal."""
    if not isinstance(refusal, dict):
        refusal = {"scipy": refusal}
    refusal = refusal.get(solver)
    if refusal:
        path = tmp_path / "m.mod"
        path.write_text(model)
        with pytest.raises(SemanticError, match=re.escape(refusal)):
            zarvo.solve(str(path), solver=solver)
        return
    assert_solves_to(tmp_path, model, expected, solver)


@pytest.mark.parametrize("seed", range(80))
def test_random_logical_model_matches_enumeration(tmp_path, capsys, solver, seed):
    model, feasible, objective, refusal = random_model(seed)
    expected = brute_force({"x": r(-2, 3), "y": r(-2, 3), "b": B, "c": B}, feasible, objective, "max")
    assert_solves_or_is_refused(tmp_path, model, expected, solver, refusal)


# Counts, weighted sums, forall blocks and indexed booleans over x[1..3] in -1..2.
I = (1, 2, 3)


def random_array_constraint(rng):
    """(constraint text, its statement in Python, the HiGHS back end's refusal or None): a sum whose
    terms are strict comparisons is refused unless it is a count bounded by ">=" or "==", and so
    is a strict comparison whose truth value a boolean is set equal to."""
    kind = rng.randrange(7)
    op, k = rng.choice(list(OPS)), rng.randint(-1, 2)
    op2, m = rng.choice(list(OPS)), rng.choice([0, 1, 2, 3, 1.5])
    strict = op in ("<", ">")
    if kind == 0:
        return (f"sum(i in 1..3) (x[i] {op} {k}) {op2} {m};",
                lambda v: OPS[op2](sum(OPS[op](v[f"x{i}"], k) for i in I), m),
                NODE_REFUSED if strict and op2 not in (">=", "==") else None)
    if kind == 1:
        return (f"sum(i in 1..3) (i + 1) * (x[i] {op} {k}) {op2} {m * 2};",
                lambda v: OPS[op2](sum((i + 1) * OPS[op](v[f"x{i}"], k) for i in I), m * 2),
                NODE_REFUSED if strict else None)
    if kind == 2:
        t = rng.choice([">=", ">"])
        j = rng.choice(I)
        refusal = NODE_REFUSED if strict else None
        if rng.random() < 0.5:
            return (f"b[{j}] == (sum(i in 1..3) (x[i] {op} {k}) {t} {m});",
                    lambda v: v[f"b{j}"] == int(OPS[t](sum(OPS[op](v[f"x{i}"], k) for i in I), m)), refusal)
        return (f"(sum(i in 1..3) (x[i] {op} {k}) {t} {m}) == b[{j}];",
                lambda v: v[f"b{j}"] == int(OPS[t](sum(OPS[op](v[f"x{i}"], k) for i in I), m)), refusal)
    if kind == 3:
        c = rng.choice(["<=", "<", ">=", ">"])
        return (f"forall(i in 1..3) b[i] == 1 => x[i] {c} {k};",
                lambda v: all(v[f"b{i}"] == 0 or OPS[c](v[f"x{i}"], k) for i in I), None)
    if kind == 4:
        return ("forall(i in 1..2) x[i] != x[i+1];", lambda v: v["x1"] != v["x2"] and v["x2"] != v["x3"], None)
    if kind == 5:
        j = rng.choice(I)
        return (f"b[{j}] == (x[1] + x[2] {op} {k});", lambda v: v[f"b{j}"] == int(OPS[op](v["x1"] + v["x2"], k)),
                NODE_REFUSED if strict else None)
    c = rng.choice(["<=", "<", ">=", ">"])
    return (f"forall(i in 1..2) x[i] {op} {k} => x[i+1] {c} {k};",
            lambda v: all(not OPS[op](v[f"x{i}"], k) or OPS[c](v[f"x{i+1}"], k) for i in (1, 2)), None)

@pytest.mark.parametrize("seed", range(60))
def test_random_array_model_matches_enumeration(tmp_path, capsys, solver, seed):
    import random

    rng = random.Random(1000 + seed)
    parts = [random_array_constraint(rng) for _ in range(2)]
    w = {f"{n}{i}": rng.randint(-3, 3) for n in "xb" for i in I}
    obj = " + ".join(f"{c}*{n[0]}[{n[1]}]" for n, c in w.items())
    model = ("dvar int x[1..3] in -1..2; dvar boolean b[1..3];\nmaximize " + obj + ";\nsubject to { "
             + " ".join(p[0] for p in parts) + " }")
    domains = {n: (r(-1, 2) if n[0] == "x" else B) for n in w}
    expected = brute_force(domains, lambda v: all(p[1](v) for p in parts),
                           lambda v: sum(w[n] * v[n] for n in w), "max")
    refusal = next((p[2] for p in parts if p[2]), None)
    assert_solves_or_is_refused(tmp_path, model, expected, solver, refusal)
