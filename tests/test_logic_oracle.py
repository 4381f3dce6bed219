"""Random logical models over integer and continuous columns against an independent oracle.

The oracle shares no code with Zarvo. A model is a list of decision variables and a list
of logical formulas over atomic comparisons `sum(coef * var) op k`. For every point of
the integer columns' domains (of a domain wider than WALK_LIMIT, the values next to the
places where one of its comparisons changes its truth) and every region of every comparison that involves a
continuous column (`<` / `==` / `>` of its two sides, as far as the comparison can tell
them apart), the oracle checks the formulas and solves one LP over the continuous columns
with `scipy.optimize.linprog` (HiGHS), imposing each comparison's region. The best LP
value over the assignments that satisfy the formulas is the optimum; none means the model
is infeasible.

A strict region (`a < 0`) is imposed on the LP as its closure after checking that the
strict set is not empty (a first LP maximises the slack `t` in `a + t <= 0`). The value is
then a supremum: the back end shifts strict comparisons on continuous sides by 1e-6, so
models with a comparison on a continuous side are compared within 1e-4. Models whose
comparisons all have integer sides are compared exactly.

Besides the optimum, the point Zarvo returns is checked against the model as written.

A continuous column may have no finite bound on one side or both (the family "open"): the
oracle's LP is then unbounded where the model is, and Zarvo must answer UNBOUNDED. Where a
logical constraint needs a bound that such a column does not have, the sparse back end may
refuse instead (ERROR, with the line that asks for the bound): that answer is counted, and
the family fails when more than a quarter of its models get it.

The same random models run on the Gurobi back end (`solver="gurobi"`) for a fixed list of
seeds when gurobipy is importable, and the hand-worked models on both back ends.

More seeds from a shell: `PYTHONPATH=src python tests/test_logic_oracle.py [seeds] [family]
[--solver gurobi] [--later-attempts]` runs seeds 0..seeds-1 of each family (or of one) on the
sparse back end (or on the Gurobi one; on the sparse one, only the attempts at a MIP that follow
the first two, without presolve) and prints every failing model on standard error.
"""

import itertools
import math
import random
from fractions import Fraction
import re
import sys

import pytest

zarvo = pytest.importorskip("zarvo")
from zarvo import zarvo_core  # noqa: E402
from zarvo.diagnostics import SemanticError  # noqa: E402
scipy_optimize = pytest.importorskip("scipy.optimize")
pytest.importorskip("highspy")
if not hasattr(zarvo, "solve"):
    pytest.skip("zarvo.solve is not available on this branch", allow_module_level=True)

# Seeds per family in the suite; the script at the bottom runs as many as asked.
SEEDS_PER_FAMILY = 60

# Tolerances: exact answers on integer sides; the 1e-6 shift of strict comparisons on
# continuous sides, and the sup that shift approaches, within CONTINUOUS_TOL.
EXACT_TOL = 1e-6
CONTINUOUS_TOL = 1e-4
# At the returned point, a continuous comparison's sides within POINT_TOL are equal.
POINT_TOL = 1e-7
# A strict region thinner than this is neither clearly empty nor clearly open.
SLACK_DOUBT = 1e-4

# --- model description ---------------------------------------------------------------

OPS = {"<=": lambda a: a <= 0, "<": lambda a: a < 0, ">=": lambda a: a >= 0,
       ">": lambda a: a > 0, "==": lambda a: a == 0, "!=": lambda a: a != 0}
# The sign regions of `lhs - k` an atom can tell apart: true regions and false regions.
REGIONS = {"<=": ("le", "gt"), "<": ("lt", "ge"), ">=": ("ge", "lt"), ">": ("gt", "le"),
           "==": ("lt", "eq", "gt"), "!=": ("lt", "eq", "gt")}
REGION_HOLDS = {  # op -> region -> truth of the atom
    "<=": {"le": True, "gt": False}, "<": {"lt": True, "ge": False},
    ">=": {"ge": True, "lt": False}, ">": {"gt": True, "le": False},
    "==": {"lt": False, "eq": True, "gt": False}, "!=": {"lt": True, "eq": False, "gt": True}}

def num(v):
    """A constant as model text: whole numbers without a decimal point."""
    return str(int(v)) if float(v).is_integer() else repr(float(v))


def lin(text):
    """'2*x - y + 3*n' -> {'x': 2, 'y': -1, 'n': 3} (whole or decimal coefficients)."""
    coefs = {}
    for sign, coef, name in re.findall(r"([+-]?)\s*(?:(\d+(?:\.\d+)?)\s*\*\s*)?([A-Za-z_]\w*)", text):
        c = float(coef) if coef else 1.0
        coefs[name] = coefs.get(name, 0.0) + (-c if sign == "-" else c)
    return coefs


def render_lin(coefs):
    out = ""
    for name, c in coefs.items():
        term = ("" if abs(c) == 1 else f"{num(abs(c))}*") + name
        if not out:
            out = ("-" if c < 0 else "") + term
        else:
            out += f" {'-' if c < 0 else '+'} {term}"
    return out


class Atom:
    """`sum(coefs[v] * v) op k`."""

    def __init__(self, coefs, op, k):
        self.coefs, self.op, self.k = dict(coefs), op, float(k)

    def text(self):
        return f"{render_lin(self.coefs)} {self.op} {num(self.k)}"


def A(text):
    """An atom from its text, 'x + 2*y >= 3'."""
    lhs, op, k = re.fullmatch(r"(.+?)\s*(<=|>=|==|!=|<|>)\s*(-?\d+(?:\.\d+)?)", text.strip()).groups()
    return Atom(lin(lhs), op, float(k))


# Formulas are tuples: ("atom", Atom), ("bool", name), ("not", f), ("false", f) for
# `(f) == false`, ("and", f, g), ("or", f, g), ("imp", f, g), ("eqv", f, g) for
# `(f) == (g)`, ("xor", f, g) for `(f) != (g)`, ("reif", name, f, flipped)
# for `name == (f)`, ("count", [Atom], op2, m, weights) for a (weighted) sum over a
# range of comparisons whose coefficients come from parameter arrays.

def Not(f): return ("not", f)
def IsFalse(f): return ("false", f)
def And(f, g): return ("and", f, g)
def Or(f, g): return ("or", f, g)
def Imp(f, g): return ("imp", f, g)
def Eqv(f, g): return ("eqv", f, g)
def Xor(f, g): return ("xor", f, g)
def Reif(name, f, flipped=False): return ("reif", name, f, flipped)
def Count(atoms, op2, m, weights=None):
    assert len({a.op for a in atoms}) == 1, "the comparisons of one count share their operator"
    return ("count", list(atoms), op2, float(m), weights)
def Bool(name): return ("bool", name)


def F(x):
    """An atom given as text is the formula of that atom."""
    return ("atom", A(x)) if isinstance(x, str) else x


def atoms_of(f, out):
    kind = f[0]
    if kind == "atom":
        out.append(f[1])
    elif kind == "count":
        out.extend(f[1])
    elif kind in ("not", "false"):
        atoms_of(f[1], out)
    elif kind in ("and", "or", "imp", "eqv", "xor"):
        atoms_of(f[1], out)
        atoms_of(f[2], out)
    elif kind == "reif":
        atoms_of(f[2], out)
    return out


class Model:
    """Variables {name: (kind, lo, hi)} with kind 'float', 'int' or 'boolean', a linear
    objective {name: coef} with its sense, and formulas that must all hold."""

    def __init__(self, variables, objective, sense, formulas):
        self.variables = dict(variables)
        self.objective = dict(objective)
        self.sense = sense
        self.formulas = [F(f) for f in formulas]

    def is_continuous(self, name):
        return self.variables[name][0] == "float"

    def atoms(self):
        out = []
        for f in self.formulas:
            atoms_of(f, out)
        return out

    def has_continuous_side(self):
        return any(any(self.is_continuous(v) for v in a.coefs) for a in self.atoms())

    # --- model text -------------------------------------------------------------------
    def text(self):
        self._arrays, self._tags = [], 0
        body = " ".join(self._render(f, top=True) + ";" for f in self.formulas)
        lines = list(self._arrays)
        for name, (kind, lo, hi) in self.variables.items():
            if kind == "boolean":
                lines.append(f"dvar boolean {name};")
            elif hi is None and lo == 0:
                lines.append(f"dvar {kind}+ {name};")
            elif hi is None and lo is None:
                lines.append(f"dvar {kind} {name};")
            elif hi is None or lo is None:
                ends = ("-infinity" if lo is None else num(lo), "infinity" if hi is None else num(hi))
                lines.append(f"dvar {kind} {name} in {ends[0]}..{ends[1]};")
            else:
                lines.append(f"dvar {kind} {name} in {num(lo)}..{num(hi)};")
        obj = render_lin({n: c for n, c in self.objective.items() if c}) or "0"
        lines.append(f"{'maximize' if self.sense == 'max' else 'minimize'} {obj};")
        lines.append("subject to { " + body + " }")
        return "\n".join(lines) + "\n"

    def _render(self, f, top=False):
        kind = f[0]
        wrap = (lambda s: s) if top else (lambda s: f"({s})")
        if kind == "atom":
            return f[1].text() if top else f"({f[1].text()})"
        if kind == "bool":
            return f[1]
        if kind == "not":
            return f"!{self._render(f[1])}" if f[1][0] != "bool" else f"!{f[1][1]}"
        if kind == "false":
            return f"{self._render(f[1])} == false"
        if kind == "and":
            return wrap(f"{self._side(f[1])} && {self._side(f[2])}")
        if kind == "or":
            return wrap(f"{self._side(f[1])} || {self._side(f[2])}")
        if kind == "imp":
            return wrap(f"{self._side(f[1])} => {self._side(f[2])}")
        if kind in ("eqv", "xor"):
            return wrap(f"{self._render(f[1])} {'==' if kind == 'eqv' else '!='} {self._render(f[2])}")
        if kind == "reif":
            _, name, g, flipped = f
            return f"{self._render(g)} == {name}" if flipped else f"{name} == {self._render(g)}"
        if kind == "count":
            _, atoms, op2, m, weights = f
            self._tags += 1
            n = len(atoms)
            terms = []
            for v in sorted({v for a in atoms for v in a.coefs}):
                self._arrays.append(_array(f"P{self._tags}{v}", [a.coefs.get(v, 0.0) for a in atoms]))
                terms.append(f"P{self._tags}{v}[i]*{v}")
            self._arrays.append(_array(f"K{self._tags}", [a.k for a in atoms]))
            weight = ""
            if weights is not None:
                self._arrays.append(_array(f"W{self._tags}", weights))
                weight = f"W{self._tags}[i] * "
            return wrap(f"sum(i in 1..{n}) {weight}({' + '.join(terms)} {atoms[0].op} K{self._tags}[i]) "
                        f"{op2} {num(m)}")
        raise ValueError(kind)

    def _side(self, f):
        # Operands of && || => : atoms bare, everything else in parentheses.
        return f[1].text() if f[0] == "atom" else self._render(f)


def _array(name, values):
    kind = "int" if all(float(c).is_integer() for c in values) else "float"
    return f"{kind} {name}[1..{len(values)}] = [{', '.join(num(c) for c in values)}];"


def holds(f, truth, ints):
    """Truth of formula f given atom truth values (by id) and the integer columns' values."""
    kind = f[0]
    if kind == "atom":
        return truth[id(f[1])]
    if kind == "bool":
        return ints[f[1]] == 1
    if kind == "not" or kind == "false":
        return not holds(f[1], truth, ints)
    if kind == "and":
        return holds(f[1], truth, ints) and holds(f[2], truth, ints)
    if kind == "or":
        return holds(f[1], truth, ints) or holds(f[2], truth, ints)
    if kind == "imp":
        return not holds(f[1], truth, ints) or holds(f[2], truth, ints)
    if kind == "eqv":
        return holds(f[1], truth, ints) == holds(f[2], truth, ints)
    if kind == "xor":
        return holds(f[1], truth, ints) != holds(f[2], truth, ints)
    if kind == "reif":
        return ints[f[1]] == int(holds(f[2], truth, ints))
    if kind == "count":
        weights = f[4] or [1] * len(f[1])
        n = sum(w for a, w in zip(f[1], weights) if truth[id(a)])
        return OPS[f[2]](n - f[3])
    raise ValueError(kind)


# --- hand-checked models: the oracle first, then Zarvo ---------------------------------

FX = {"x": ("float", 0, 5), "y": ("float", 0, 5)}
FXN = {"x": ("float", 0, 5), "n": ("int", 0, 5)}
FXB = {"x": ("float", 0, 5), "b": ("boolean", 0, 1)}
IN = {"n": ("int", 0, 10)}

HAND = [
    # (name, variables, objective, sense, formulas, optimum worked out by hand)
    ("strict row on a continuous side is a sup",
     {"x": ("float", 0, 10)}, {"x": 1}, "max", ["x < 10"], 10.0),
    ("strict row on an integer side is exact",
     IN, {"n": 1}, "max", ["n < 10"], 9.0),
    ("strict row over two continuous columns",
     {"x": ("float", 0, 10), "y": ("float", 0, 10)}, {"x": 1, "y": 1}, "min", ["2*x + 3*y > 12"], 4.0),
    ("strict row over two integer columns",
     {"n": ("int", 0, 10), "m": ("int", 0, 10)}, {"n": 1, "m": 1}, "min", ["2*n + 3*m > 12"], 5.0),
    # x >= 3 holds y to 1 (x = 5: 6); x < 3 leaves y = 5, so the sup 8 is not attained.
    ("antecedent at its boundary on a continuous side",
     FX, {"x": 1, "y": 1}, "max", [Imp(F("x >= 3"), F("y <= 1"))], 8.0),
    ("antecedent at its boundary on an integer side",
     FXN, {"x": 1, "n": 1}, "max", [Imp(F("n >= 3"), F("x <= 1"))], 7.0),
    ("continuous side equal to a value",
     FX, {"x": 1, "y": 1}, "max", [Imp(F("x == 3"), F("y <= 1"))], 10.0),
    ("continuous disequality at the bound it touches",
     {"x": ("float", 0, 5)}, {"x": 1}, "max", ["x != 3", "x <= 3"], 3.0),
    ("integer disequality at the bound it touches",
     IN, {"n": 1}, "max", ["n != 3", "n <= 3"], 2.0),
    ("negated equality as a disjunction with a continuous side",
     FXN, {"x": 1, "n": 1}, "max", [Or(F("x != 3"), F("n <= 2")), "x <= 3"], 8.0),
    ("disjunction of continuous bounds",
     FX, {"x": 1, "y": 1}, "max", [Or(F("x <= 1"), F("y <= 1"))], 6.0),
    ("conjunctive antecedent with strict escape",
     FX, {"x": 1, "y": 1}, "max", [Imp(And(F("x >= 1"), F("y >= 1")), F("x + y <= 3"))], 6.0),
    ("negated comparison is strict",
     FXN, {"x": 1, "n": 1}, "max", [Not(F("x + n >= 3"))], 3.0),
    ("comparison equal to false",
     FXN, {"x": 1, "n": 1}, "max", [IsFalse(F("x + n >= 3"))], 3.0),
    ("boolean equal to a continuous comparison",
     FXB, {"b": 4, "x": -1}, "max", [Reif("b", F("x >= 3"))], 1.0),
    ("boolean equal to a strict continuous comparison, sides exchanged",
     FXB, {"b": -4, "x": 1}, "max", [Reif("b", F("x > 3"), flipped=True)], 3.0),
    ("count of continuous comparisons at most one",
     FX, {"x": 1, "y": 1}, "max", [Count([A("x >= 2"), A("y >= 3")], "<=", 1)], 8.0),
    ("count over mixed columns at least one",
     FXN, {"x": 1, "n": 1}, "max", [Count([A("x <= 2"), A("n <= 3")], ">=", 1)], 8.0),
    ("count at its threshold, strict",
     FXN, {"x": -1, "n": -1}, "max", [Count([A("x >= 2"), A("n >= 1"), A("x + n >= 4")], ">", 1)], -3.0),
    ("infeasible strict pair on a continuous side",
     {"x": ("float", 0, 5)}, {"x": 1}, "max", ["x > 3", "x < 3"], None),
    ("infeasible strict pair on an integer side",
     IN, {"n": 1}, "max", ["n > 3", "n < 4"], None),
    ("implication into a strict consequent",
     FXN, {"x": 1, "n": 1}, "max", [Imp(F("x >= 2"), F("n < 2"))], 7.0),
    # --- strict comparisons against the bounds of a continuous column --------------------
    ("strict row at the lower bound", {"x": ("float", 0, 4)}, {}, "min", ["x > 0"], 0.0),
    ("strict row beyond the upper bound", {"x": ("float", 0, 4)}, {}, "max", ["3*x > 12"], None),
    ("negated comparison that every point meets", {"x": ("float", 0, 4), "b": ("boolean", 0, 1)}, {"b": 1},
     "max", [IsFalse(F("x >= 0"))], None),
    ("boolean equal to a comparison every point meets", {"x": ("float", 0, 4), "b": ("boolean", 0, 1)}, {"b": 1},
     "min", [Reif("b", F("2*x <= 8"), True)], 1.0),
    ("negated equality at the bound the objective wants", {"x": ("float", 0, 4)}, {"x": 1}, "max",
     [Not(F("x == 4"))], 4.0),
    # n = 2 needs y < 0
    ("strict row over an integer and a continuous column at a bound",
     {"n": ("int", 0, 3), "y": ("float", 0, 4)}, {"n": 1}, "max", ["n + y < 2"], 1.0),
    # --- wide ranges: big-M in the thousands next to 1e-6 separations ----------------------
    # n = 3 leaves n + x == 3 only at x = 0; any x > 0 will do, so the infimum is -3.
    ("equality antecedent on a mixed side over a range of 1000",
     {"x": ("float", 0, 1000), "n": ("int", 0, 3)}, {"x": 1, "n": -1}, "min",
     [Imp(F("n + x == 3"), F("n <= 2"))], -3.0),
    # n = 3, b = 0 with x anywhere but -1000.
    ("boolean equal to a mixed equality over a wide range",
     {"x": ("float", -1000, 5000), "n": ("int", 0, 3), "b": ("boolean", 0, 1)}, {"n": 1, "b": -1}, "max",
     [Reif("b", F("3*x + n == -2997"))], 3.0),
    # b = 1 with n = 2, y = 0 (y + n < 3): -4; b = 0 needs n >= 1 and y + n >= 3: -3.
    ("boolean equal to a disjunction with a wide continuous side",
     {"y": ("float", 0, 2000), "n": ("int", 0, 3), "b": ("boolean", 0, 1)}, {"y": 1, "n": -1, "b": -2}, "min",
     [Reif("b", Or(F("n <= 0.5"), F("y + n < 3")))], -4.0),
    # n = 3 with y = 1: 2*n + y = 7.
    ("disequality next to a disjunction over a wide range",
     {"y": ("float", 0, 2000), "n": ("int", 0, 3)}, {"n": -1}, "min",
     [Or(F("y >= 1"), F("y <= 0")), "2*n + y != 6"], -3.0),
    # x = 5000 makes the antecedent true and costs y = 0.25: 4999.75; the antecedent false
    # stops x at 4999.5. The two differ by less than 1e-4 relative.
    ("implication whose gain is below a relative MIP gap",
     {"x": ("float", 0, 5000), "y": ("float", 0, 20)}, {"x": 1, "y": -1}, "max",
     [Imp(F("2*x + y > 9999"), F("y >= 0.25"))], 4999.75),
    # --- small logical models over mixed and negative domains -----------------------------
    # n = 0, x = 0, c = 0: 3*n == -3 is false.
    ("disjunction of a negated integer equality and a mixed bound",
     {"x": ("float", 0, 4), "n": ("int", -1, 2), "c": ("boolean", 0, 1)}, {"c": -1}, "max",
     ["x + n <= 0", Or(Not(F("3*n == -3")), F("2*x + c <= 0"))], 0.0),
    # x = 0, b = 0, n = 1: one comparison of the two holds.
    ("strict count below two with a boolean antecedent",
     {"x": ("float", 0, 4), "n": ("int", 0, 3), "b": ("boolean", 0, 1)}, {"x": 1, "b": 1}, "min",
     [Count([A("3*n + 2*x > 1"), A("b + 2*x > 0")], "<", 2), Imp(F("b == 0"), F("n > 0"))], 0.0),
    # n = -1, x = 0: neither comparison holds, so b = 0.
    ("boolean equal to a count over a negative integer domain",
     {"x": ("float", 0, 4), "n": ("int", -1, 2), "b": ("boolean", 0, 1)}, {"n": -1, "b": -1}, "max",
     [Reif("b", Count([A("2*x > 0"), A("2*n + 3*x > -2")], ">", 1.5))], 1.0),
    # y = 0 leaves the antecedent false.
    ("strict antecedent into a disjunction on one continuous column",
     {"y": ("float", 0, 50)}, {"y": 1}, "min", [Imp(F("y > 0"), Or(F("y > 0.5"), F("y <= 0")))], 0.0),
    # n = 3, x = 0: neither comparison holds.
    ("strict count below two at the top of an integer domain",
     {"x": ("float", 0, 4), "n": ("int", 0, 3)}, {"n": 1}, "max",
     [Count([A("3*x > 0"), A("-n + x > -3")], "<", 2)], 3.0),
    # n = 0, m = 0 meets both formulas.
    ("integer model with a negated conjunction and a conjunctive antecedent",
     {"n": ("int", -1, 3), "m": ("int", 0, 3)}, {}, "max",
     [Not(And(F("-n + m == 4"), F("n < 0"))), Imp(And(F("m > 1"), F("n > 2")), F("m > 9.5"))], 0.0),
    ("integer model with an equality antecedent and a negated conjunction",
     {"n": ("int", -1, 3), "m": ("int", 0, 3)}, {}, "min",
     [Imp(F("2*n == -2"), F("n >= 2")), Not(And(F("n == 3"), F("2*n + m >= 6")))], 0.0),
    # --- truth values compared with each other, nested and negated implications ------------
    # exactly one holds: n = 5 with x < 3 gives the sup 8 (x = 5 allows only n = 1: 6).
    ("exclusive or of a continuous and an integer comparison",
     FXN, {"x": 1, "n": 1}, "max", [Xor(F("x >= 3"), F("n >= 2"))], 8.0),
    # both false: x = 5, n = 0 gives 5 (both true gives at most 2 - 3).
    ("equivalence of two comparisons", FXN, {"x": 1, "n": -1}, "max", [Eqv(F("x <= 2"), F("n >= 3"))], 5.0),
    # x < 1 frees n = 5: the sup 6; x >= 1 with n >= 1 caps x + n at 4, n = 0 gives 5.
    ("nested implication", FXN, {"x": 1, "n": 1}, "max",
     [Imp(F("x >= 1"), Imp(F("n >= 1"), F("x + n <= 4")))], 6.0),
    # x >= 2 and n > 1: x = 2, n = 2.
    ("negated implication", FXN, {"x": -1, "n": -1}, "max", [Not(Imp(F("x >= 2"), F("n <= 1")))], -4.0),
    # n is 3 or 5.
    ("count of disequalities", IN, {"n": 1}, "max", [Count([A("n != 3"), A("n != 5")], "<=", 1)], 5.0),
    # b = 1 exactly for 1 <= x < 3: x = 1.
    ("boolean equal to an exclusive or", FXB, {"b": 4, "x": -1}, "max",
     [Reif("b", Xor(F("x >= 1"), F("x >= 3")))], 3.0),
]


@pytest.mark.parametrize("name,variables,objective,sense,formulas,expected", HAND, ids=[h[0] for h in HAND])
def test_oracle_matches_hand_worked_optimum(name, variables, objective, sense, formulas, expected):
    got = oracle(Model(variables, objective, sense, formulas))
    if expected is None:
        assert got is None
    else:
        assert got == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("name,variables,objective,sense,formulas,expected", HAND, ids=[h[0] for h in HAND])
def test_hand_worked_model_solves_to_its_optimum(tmp_path, capfd, solver, name, variables, objective, sense,
                                                 formulas, expected):
    model = Model(variables, objective, sense, formulas)
    if solver == "scipy" and name in HIGHS_REFUSED:
        with pytest.raises(SemanticError, match=re.escape(HIGHS_REFUSED[name])):
            solve_with_zarvo(tmp_path, model, solver)
        return
    check_against_oracle(tmp_path, model, expected, solver)


# Hand-worked models whose forms the HiGHS back end refuses (Gurobi solves them): a count
# whose terms are strict comparisons, bounded by "<", takes no truth column of "<".
HIGHS_REFUSED = {
    "strict count below two with a boolean antecedent":
        "Unsupported or non-resolvable boolean expression node type: binop",
}


# --- the oracle ------------------------------------------------------------------------

def _lp(model, cont, rows, eqs):
    """Best objective (in the model's sense, as a max) over the continuous columns under
    rows `(coefs, rhs, strict)` meaning coefs.x (<|<=) rhs and eqs `(coefs, rhs)`, or None."""
    n = len(cont)
    strict = any(s for _, _, s in rows)
    bounds = [(model.variables[v][1], model.variables[v][2]) for v in cont]
    sign = 1.0 if model.sense == "max" else -1.0

    def solve(c, with_t):
        extra = 1 if with_t else 0
        a_ub = [[co.get(v, 0.0) for v in cont] + ([1.0] if (with_t and s) else [0.0] * extra)
                for co, _, s in rows]
        b_ub = [rhs for _, rhs, _ in rows]
        a_eq = [[co.get(v, 0.0) for v in cont] + [0.0] * extra for co, _ in eqs]
        b_eq = [rhs for _, rhs in eqs]
        res = scipy_optimize.linprog(
            c, A_ub=a_ub or None, b_ub=b_ub or None, A_eq=a_eq or None, b_eq=b_eq or None,
            bounds=bounds + ([(0.0, 1.0)] if with_t else []), method="highs")
        if res.status == 2:
            return None
        if res.status == 3 and not with_t:
            return "unbounded"
        assert res.status == 0, f"oracle LP failed: {res.message}"
        return res

    if n == 0:
        # No continuous columns: the rows are constants.
        ok = all(rhs >= (1e-12 if s else -1e-12) for _, rhs, s in rows) and all(abs(r) < 1e-12 for _, r in eqs)
        return 0.0 if ok else None
    if strict:
        res = solve([0.0] * n + [-1.0], True)
        if res is None:
            return None
        t = -res.fun
        if t <= 1e-9:
            return None
        assert t >= SLACK_DOUBT or getattr(model, "thin_regions", False), \
            f"oracle: strict region of width {t} is too thin to judge"
    res = solve([-sign * model.objective.get(v, 0.0) for v in cont], False)
    if res is None:
        return None  # the closure is empty, so is the strict set
    if res == "unbounded":
        return math.inf  # the strict set is not empty, so its closure's sup is its own
    return -res.fun  # max of sign * objective


# An integer column with more values than this is not walked through value by value.
WALK_LIMIT = 1000


def int_domain(model, v):
    """The values of integer column `v` that the oracle tries: all of them, or for a wide
    domain those where the optimum can lie (`wide_values`)."""
    kind, lo, hi = model.variables[v]
    if kind == "boolean":
        return (0, 1)
    lo, hi = int(lo), int(hi)
    return range(lo, hi + 1) if hi - lo <= WALK_LIMIT else wide_values(model, v, lo, hi)


def wide_values(model, v, lo, hi):
    """The ends of a wide domain and the values next to each place where a comparison over
    `v` changes its truth, for every value of the comparison's other columns (integer ones
    of small domains only). Between two such places every comparison keeps its truth, the
    rest of the model does not see `v` and the objective is linear in it: an end of the
    stretch is best."""
    out = {lo, hi}
    for a in model.atoms():
        cv = a.coefs.get(v)
        if not cv:
            continue
        others = [u for u in a.coefs if u != v]
        assert all(model.variables[u][0] != "float" for u in others), "a wide column beside a continuous one"
        doms = []
        for u in others:
            kind, ulo, uhi = model.variables[u]
            assert kind == "boolean" or uhi - ulo <= WALK_LIMIT, "two wide columns in one comparison"
            doms.append((0, 1) if kind == "boolean" else range(int(ulo), int(uhi) + 1))
        for values in itertools.product(*doms):
            t = (a.k - sum(a.coefs[u] * x for u, x in zip(others, values))) / cv
            for x in range(math.floor(t) - 2, math.ceil(t) + 3):
                if lo <= x <= hi:
                    out.add(x)
    return sorted(out)


def oracle(model):
    """The optimum of the model (its supremum/infimum where strict comparisons on
    continuous sides keep it from being attained; +-inf when it is unbounded), or None when
    it is infeasible."""
    ints = [v for v, (k, _, _) in model.variables.items() if k != "float"]
    cont = [v for v, (k, _, _) in model.variables.items() if k == "float"]
    domains = [int_domain(model, v) for v in ints]
    atoms = list({id(a): a for a in model.atoms()}.values())
    int_atoms = [a for a in atoms if not any(model.is_continuous(v) for v in a.coefs)]
    cont_atoms = [a for a in atoms if any(model.is_continuous(v) for v in a.coefs)]
    sign = 1.0 if model.sense == "max" else -1.0
    best = None
    cache = {}
    for values in itertools.product(*domains):
        iv = dict(zip(ints, values))
        truth = {}
        for a in int_atoms:
            truth[id(a)] = OPS[a.op](sum(c * iv[v] for v, c in a.coefs.items()) - a.k)
        int_obj = sign * sum(model.objective.get(v, 0.0) * iv[v] for v in ints)
        for regions in itertools.product(*(REGIONS[a.op] for a in cont_atoms)):
            for a, reg in zip(cont_atoms, regions):
                truth[id(a)] = REGION_HOLDS[a.op][reg]
            if not all(holds(f, truth, iv) for f in model.formulas):
                continue
            rows, eqs = [], []
            for a, reg in zip(cont_atoms, regions):
                co = {v: c for v, c in a.coefs.items() if model.is_continuous(v)}
                rhs = a.k - sum(c * iv[v] for v, c in a.coefs.items() if not model.is_continuous(v))
                if reg == "eq":
                    eqs.append((co, rhs))
                elif reg in ("lt", "le"):
                    rows.append((co, rhs, reg == "lt"))
                else:
                    rows.append(({v: -c for v, c in co.items()}, -rhs, reg == "gt"))
            key = (tuple((tuple(sorted(co.items())), r, s) for co, r, s in rows),
                   tuple((tuple(sorted(co.items())), r) for co, r in eqs))
            if key not in cache:
                cache[key] = _lp(model, cont, rows, eqs)
            value = cache[key]
            if value is None:
                continue
            value += int_obj
            if best is None or value > best:
                best = value
    return None if best is None else sign * best


# --- checking Zarvo against the oracle -------------------------------------------------

def solve_with_zarvo(tmp_path, model, solver="scipy"):
    if solver == "scipy-script":  # the exported SciPy/HiGHS script, run on its own
        _ast, script, _data = zarvo_core.OPLCompiler().compile_model(model.text())
        namespace = {}
        exec(compile(script, "<exported script>", "exec"), namespace)
        return namespace["results_container"]["scipy_output"]
    path = tmp_path / "m.mod"
    path.write_text(model.text())
    return zarvo.solve(str(path), solver=solver)


def point_violations(model, solution):
    """What the returned point breaks in the model as written: bounds, integrality, formulas.

    Integer columns are rounded; a continuous comparison counts its sides as equal within
    POINT_TOL, so a strict comparison must hold by more than that."""
    bad = []
    values = {}
    for name, (kind, lo, hi) in model.variables.items():
        if name not in solution:
            bad.append(f"{name} missing from the solution")
            continue
        x = float(solution[name])
        if kind != "float":
            if abs(x - round(x)) > 1e-6:
                bad.append(f"{name} = {x} is not integer")
            x = float(round(x))
        if (lo is not None and x < lo - POINT_TOL) or (hi is not None and x > hi + POINT_TOL):
            bad.append(f"{name} = {x} outside {lo}..{hi}")
        values[name] = x
    if bad:
        return bad, None
    truth = {}
    for a in model.atoms():
        diff = sum(c * values[v] for v, c in a.coefs.items()) - a.k
        if any(model.is_continuous(v) for v in a.coefs) and abs(diff) <= POINT_TOL:
            diff = 0.0
        truth[id(a)] = OPS[a.op](diff)
    ints = {v: int(values[v]) for v, (k, _, _) in model.variables.items() if k != "float"}
    for f in model.formulas:
        if not holds(f, truth, ints):
            bad.append(f"violates {model._render(f, top=True)}")
    objective = sum(c * values[v] for v, c in model.objective.items())
    return bad, objective


_ORACLE = object()


# The sparse back end's refusal of an answer that would rest on a bound the model lacks.
REFUSAL = "that the model does not give"


# The Gurobi back end's refusals of logical forms, in its words (the start of each text).
GUROBI_REFUSALS = (
    "Expression type 'implies' is not supported by the Gurobi code generator.",
    "Unsupported boolean expression type for Gurobi constraint: ",
    "Unsupported boolean expression type for auxiliary binary: ",
    "Unsupported antecedent operator in implication: !=",
    "Unsupported consequent operator in implication: !=",
    "Unsupported comparison operator in boolean linearization: !=",
    "Implication constraints must be between constraints or binops.",
)


def _has(f, kinds, skip=()):
    """Whether f holds a node of one of `kinds`, not looking inside nodes of `skip`."""
    if f[0] in kinds:
        return True
    if f[0] in skip or f[0] in ("atom", "bool", "count"):
        return False
    if f[0] == "reif":
        return _has(f[2], kinds, skip)
    return any(_has(g, kinds, skip) for g in f[1:] if isinstance(g, tuple))


def _has_unequal(f, skip=()):
    """Whether f holds a disequality (an atom with "!=" or a `(f) != (g)`)."""
    if f[0] == "atom":
        return f[1].op == "!="
    if f[0] == "xor":
        return True
    if f[0] in skip or f[0] in ("bool", "count"):
        return False
    if f[0] == "reif":
        return _has_unequal(f[2], skip)
    return any(_has_unequal(g, skip) for g in f[1:] if isinstance(g, tuple))


def gurobi_may_refuse(model):
    """Whether a formula holds a form that the Gurobi back end refuses: an implication inside
    another formula, a disequality on a side of an implication (in a not/and/or side, outside
    truths compared with each other), a boolean variable inside a not/and/or tree, a boolean
    variable alone as an antecedent."""
    for f in model.formulas:
        sides = f[1:] if f[0] == "imp" else (f,)
        if any(_has(side, ("imp",)) for side in sides):
            return True
        if f[0] == "imp" and any(_has_unequal(side, skip=("eqv",)) for side in sides):
            return True
        if _has(f, ("bool",), skip=("eqv", "xor")) and _has(f, ("and", "or", "not", "false")):
            return True
        if f[0] == "imp" and f[1][0] == "bool":  # a bare boolean antecedent
            return True
    return False


HIGHS_FORM_REFUSALS = (
    "Equality consequent not yet supported",
    "Unsupported boolean leaf type: ",
    "Unsupported or non-resolvable boolean expression node type: ",
    "Implication antecedent must be boolean var == 1 or linear constraint",
    "Unsupported implication comparison operator",
    "Unsupported implication consequent form",
    "Unsupported linear expression form in implication",
    "Unsupported operator in binop-with-sum: ",
)


def check_against_oracle(tmp_path, model, expected=_ORACLE, solver="scipy", refusals=None,
                         form_refusals=HIGHS_FORM_REFUSALS):
    """Zarvo's status, optimum and returned point against `expected` (by default the
    oracle's answer; None means infeasible, +-inf unbounded), on the back end `solver`
    ("scipy", "gurobi", or "scipy-script" for the exported SciPy/HiGHS script). A refusal for a missing bound is appended to `refusals` when
    that is a list, else it fails. The HiGHS back end's refusals of a form in the words of
    `form_refusals` end the check; any other refusal fails it."""
    if expected is _ORACLE:
        expected = oracle(model)
    text = model.text()
    try:
        result = solve_with_zarvo(tmp_path, model, solver)
    except Exception as error:  # noqa: BLE001 - a refusal's text is checked below
        if solver == "gurobi" and gurobi_may_refuse(model):
            # A form the back end refuses ends in its words; where it is taken, the answer is right.
            assert any(words in str(error) for words in GUROBI_REFUSALS), f"{error}\n{text}"
            return
        # The HiGHS back end refuses some logical forms in these words (strict comparisons
        # inside boolean expressions, also in an antecedent's tree, equality and tree
        # consequents, bare antecedents, a count compared strictly as a side's value);
        # such a model ends in the refusal, never in an answer.
        if (solver.startswith("scipy") and isinstance(error, SemanticError)
                and any(words in str(error) for words in form_refusals)):
            return
        raise
    if result["status"] == "ERROR" and REFUSAL in (result.get("message") or "") and refusals is not None:
        refusals.append(text)  # a bound the model does not give (see the module's text)
        return
    if expected is None:
        assert result["status"] == "INFEASIBLE", f"expected INFEASIBLE, got {result['status']} " \
                                                  f"{result.get('objective_value')}\n{text}"
        return
    if math.isinf(expected):
        assert result["status"] == "UNBOUNDED", f"expected UNBOUNDED, got {result['status']} " \
                                                 f"{result.get('objective_value')} {result.get('message')}\n{text}"
        return
    tol = CONTINUOUS_TOL if model.has_continuous_side() else EXACT_TOL
    assert result["status"] == "OPTIMAL", f"expected OPTIMAL {expected}, got {result['status']}\n{text}"
    got = result["objective_value"]
    assert got == pytest.approx(expected, abs=tol), f"expected {expected}, got {got}\n{text}"
    bad, at_point = point_violations(model, result["solution"])
    assert not bad, f"the returned point {result['solution']} {'; '.join(bad)}\n{text}"
    assert at_point == pytest.approx(got, abs=1e-6), f"objective at the returned point {at_point} != {got}\n{text}"


# --- random models ---------------------------------------------------------------------

FLOAT_PLUS = ("float", 0, None)  # `dvar float+`: bounded only by the model's rows

FAMILIES = {
    # name: variables, formulas drawn, coefficients, constant offsets off a domain point
    "continuous": dict(variables={"x": ("float", 0, 4), "y": ("float", -1, 3), "b": ("boolean", 0, 1)}),
    "mixed": dict(variables={"x": ("float", -1, 3), "n": ("int", 0, 3), "y": ("float", 0, 4),
                             "b": ("boolean", 0, 1)}),
    "integer": dict(variables={"n": ("int", -1, 3), "m": ("int", 0, 3), "b": ("boolean", 0, 1)}, formulas=3),
    "count": dict(variables={"x": ("float", 0, 4), "n": ("int", 0, 3), "b": ("boolean", 0, 1)}, count=True),
    # Fractional coefficients and constants: integer sides that are not whole, 'n < 2.1'.
    "fractional": dict(variables={"n": ("int", -1, 3), "m": ("int", 0, 3), "x": ("float", 0.5, 3.5),
                                  "b": ("boolean", 0, 1)},
                       coefs=(1, 1, 2, -1, 0.5, 1.5), offsets=(0.5, 0.25, -0.25, 0.1, -1, 1)),
    # Wide bounds: big-M values in the hundreds against the solver's tolerances.
    "wide": dict(variables={"x": ("float", -20, 100), "y": ("float", 0, 50), "n": ("int", 0, 3),
                            "b": ("boolean", 0, 1)}),
    # Bounds in the thousands: big-M values far above the 1e-6 separations.
    "huge": dict(variables={"x": ("float", -1000, 5000), "y": ("float", 0, 2000), "n": ("int", 0, 3),
                            "b": ("boolean", 0, 1)}),
    # A wide integer domain, enumerated.
    "bigint": dict(variables={"n": ("int", -20, 40), "m": ("int", 0, 3), "b": ("boolean", 0, 1)}),
    # Integer domains up to a million values: big-M rows of that width against the solver's
    # tolerances; the oracle tries the values where a comparison changes its truth.
    "million": dict(variables={"n": ("int", 0, 10 ** 6), "m": ("int", 0, 3), "j": ("int", -2, 5),
                               "b": ("boolean", 0, 1)}, formulas=3),
    "negative_million": dict(variables={"n": ("int", -10 ** 6, 10 ** 6), "m": ("int", 0, 3),
                                        "b": ("boolean", 0, 1)}, coefs=(1, 1, 2, -1, 3, 7)),
    # A continuous side pinned within 1e-6 of the constants it is compared with (see
    # `random_pinned_model`): every point has a value of each comparison's truth.
    "pinned": dict(variables={"x": ("float", 0, 4), "n": ("int", 0, 3), "b": ("boolean", 0, 1),
                              "c": ("boolean", 0, 1)}, pinned=True),
    # Two booleans, formulas that share comparisons, weighted counts.
    "shared": dict(variables={"x": ("float", 0, 4), "n": ("int", -1, 2), "b": ("boolean", 0, 1),
                              "c": ("boolean", 0, 1)}, count=True, shared=True),
    # Truth values compared with each other (`(f) == (g)`, `(f) != (g)`), nested and negated
    # implications, disequalities in counts.
    "truths": dict(variables={"x": ("float", 0, 4), "n": ("int", -1, 3), "b": ("boolean", 0, 1),
                              "c": ("boolean", 0, 1)}, count=True, truths=True),
    "truths_int": dict(variables={"n": ("int", -1, 3), "m": ("int", 0, 3), "b": ("boolean", 0, 1),
                                  "c": ("boolean", 0, 1)}, count=True, truths=True, formulas=3),
    # float+ columns bounded by rows only: big-M from recorded and propagated bounds.
    "recorded": dict(variables={"x": FLOAT_PLUS, "y": FLOAT_PLUS, "n": ("int", 0, 3), "b": ("boolean", 0, 1)},
                     budget=True),
    # Continuous columns without a finite bound on one side or both, under logic: big-M
    # from the bounded side only, and models that are unbounded.
    "open": dict(variables={"x": ("float", None, None), "y": ("float", -2, None), "z": ("float", None, 3),
                            "n": ("int", 0, 3), "b": ("boolean", 0, 1)}),
}
# Where a column has no finite bound, drawn points and constants lie within this window.
OPEN_WINDOW = (-6, 6)


def window(lo, hi):
    """Finite ends for drawing points of a domain."""
    return (OPEN_WINDOW[0] if lo is None else lo), (OPEN_WINDOW[1] if hi is None else hi)
ORDER_OPS = ("<=", "<", ">=", ">")
ALL_OPS = ORDER_OPS + ("==",)


def random_atom(rng, variables, ops=ALL_OPS, point=None, coefs=(1, 1, 2, -1, 3), offsets=(-1, 1, 0.5),
                single=False):
    """A comparison whose constant puts its boundary on a point of the domains (often the
    corner the objective prefers), or an offset away from it."""
    numeric = [v for v, (k, _, _) in variables.items() if k != "boolean"]
    names = rng.sample(numeric, 1 if single else rng.choice((1, 1, 2)))
    if not single and rng.random() < 0.15:
        names.append(rng.choice([v for v, (k, _, _) in variables.items() if k == "boolean"]))
    c = {v: float(rng.choice(coefs)) for v in names}
    p = point if point is not None and rng.random() < 0.6 else {
        v: rng.randint(*map(int, window(lo, hi))) for v, (_, lo, hi) in variables.items()}
    k = sum(cv * p[v] for v, cv in c.items())
    if rng.random() < 0.3:
        k += rng.choice(offsets)
    return Atom(c, rng.choice(ops), k)


def random_formula(rng, variables, point, truths=False, **atom_options):
    kinds = ["row", "row", "imp", "bimp", "or", "and", "not", "false", "neq", "reif", "reif2", "tree",
             "nested", "eqcons"]
    kind = rng.choice(kinds)
    at = lambda ops=ALL_OPS: ("atom", random_atom(rng, variables, ops, point, **atom_options))  # noqa: E731
    flags = [v for v, (k, _, _) in variables.items() if k == "boolean"]
    b = flags[0] if len(flags) == 1 else rng.choice(flags)
    if truths and rng.random() < 0.6:
        return random_truth_formula(rng, at, b)
    if kind == "row":
        return at()
    if kind == "imp":
        return Imp(at(), at(ORDER_OPS))
    if kind == "bimp":
        ante = rng.choice([Bool(b), Not(Bool(b)), F(f"{b} == {rng.randint(0, 1)}")])
        return Imp(ante, at(ORDER_OPS))
    if kind == "or":
        return Or(at(), at())
    if kind == "and":
        return And(at(), at()) if rng.random() < 0.5 else Not(And(at(), at()))
    if kind == "not":
        return Not(at())
    if kind == "false":
        return IsFalse(at(("<=", ">=", "==")))
    if kind == "neq":
        return at(("!=",))
    if kind == "reif":
        return Reif(b, at(), flipped=rng.random() < 0.3)
    if kind == "reif2":
        inner = And(at(), at()) if rng.random() < 0.5 else Or(at(), at())
        return Reif(b, inner)
    if kind == "tree":
        r = rng.random()
        if r < 0.33:
            return Imp(Or(at(), at()), at(ORDER_OPS))
        if r < 0.66:
            return Imp(And(at(), at()), at(ORDER_OPS))
        return Imp(at(), Or(at(ORDER_OPS), at(ORDER_OPS)))
    if kind == "nested":
        r = rng.random()
        if r < 0.33:
            return Not(Or(at(), at()))
        if r < 0.66:
            return And(Or(at(), at()), at())
        return Imp(Or(at(), at()), And(at(ORDER_OPS), at(ORDER_OPS)))
    # An equality consequent on one column with coefficient 1 (scaled or multi-column
    # equality consequents are refused: "Equality consequent not yet supported").
    single = dict(atom_options, single=True, coefs=(1,))
    return Imp(at(), ("atom", random_atom(rng, variables, ("==",), point, **single)))


def random_truth_formula(rng, at, b):
    """Truth values compared with each other, nested and negated implications, over atoms
    that may be disequalities."""
    any_op = lambda: at(ALL_OPS + ("!=",))  # noqa: E731
    kind = rng.choice(["eqv", "xor", "nested", "nested_ante", "not_imp", "reif_xor", "imp_eqv", "bimp_xor",
                       "xor_tree"])
    if kind == "eqv":
        return Eqv(any_op(), any_op())
    if kind == "xor":
        return Xor(any_op(), any_op())
    if kind == "nested":
        return Imp(any_op(), Imp(any_op(), at(ORDER_OPS)))
    if kind == "nested_ante":
        return Imp(Imp(any_op(), any_op()), at(ORDER_OPS))
    if kind == "not_imp":
        return Not(Imp(any_op(), any_op()))
    if kind == "reif_xor":
        return Reif(b, Xor(any_op(), any_op()))
    if kind == "imp_eqv":
        return Imp(Eqv(any_op(), any_op()), at(ORDER_OPS))
    if kind == "bimp_xor":
        return Imp(Bool(b), Xor(any_op(), any_op()))
    return Or(Xor(any_op(), Bool(b)), And(any_op(), any_op()))


def model_atoms(formulas):
    out = []
    for f in formulas:
        atoms_of(f, out)
    return out


# How far the pinned side of the "pinned" family lies from its constant.
PIN_OFFSETS = (0.0, 3e-7, -3e-7, 5e-7, -5e-7, 8e-7, -8e-7, 2e-6, -2e-6)


def random_pinned_model(spec, rng):
    """x fixed within 1e-6 of a whole constant K (`x == K + offset`), and formulas whose
    comparisons over x are held by truth values (implications, reifications, equivalences,
    counts) or are non-strict rows: their two readings leave no value of x without one. A
    comparison that a row forces one way only and strictly ("x < K" as a row) is shifted by
    the back end, and values that close to K are not told apart there: it is not drawn."""
    variables = dict(spec["variables"])
    K = rng.randint(1, 3)
    pin = K + rng.choice(PIN_OFFSETS)
    objective = {v: float(rng.randint(-3, 3)) for v in variables}
    sense = rng.choice(("max", "min"))
    point = {"x": K, "n": rng.randint(0, 3)}
    weak = ("<=", ">=", "==")

    def at(ops=weak):
        # A comparison of x alone (its side pinned next to K), or of n alone.
        side = "x" if rng.random() < 0.7 else "n"
        return ("atom", random_atom(rng, {side: variables[side]}, ops, point, offsets=(0,), single=True))

    def held(ops=weak + ("!=",)):
        return at(ops)

    formulas = [F(f"x == {num(pin)}")]
    for _ in range(3):
        kind = rng.choice(("imp", "reif", "eqv", "xor", "or", "and", "tree", "count", "row"))
        if kind == "imp":
            formulas.append(Imp(at(), at(("<=", ">="))))
        elif kind == "reif":
            formulas.append(Reif(rng.choice(("b", "c")), held()))
        elif kind == "eqv":
            formulas.append(Eqv(held(), held()))
        elif kind == "xor":
            formulas.append(Xor(held(), held()))
        elif kind == "or":
            formulas.append(Or(at(), at()))
        elif kind == "and":
            formulas.append(And(at(), at()))
        elif kind == "tree":
            formulas.append(Imp(Or(at(), at()), at(("<=", ">="))))
        elif kind == "count":
            op = rng.choice(weak)
            atoms = [random_atom(rng, {"x": variables["x"]}, (op,), point, offsets=(0,), single=True)
                     for _ in range(rng.choice((2, 3)))]
            formulas.append(Count(atoms, rng.choice(("<=", ">=", "==")), rng.choice((1, 2))))
        else:
            formulas.append(at())
    model = Model(variables, objective, sense, formulas)
    model.thin_regions = True  # the pinned side's strict regions are as thin as its offset
    return model


def random_model(family, seed):
    spec = FAMILIES[family]
    rng = random.Random(f"{family}-{seed}")
    if spec.get("pinned"):
        return random_pinned_model(spec, rng)
    variables = dict(spec["variables"])
    formulas = []
    if spec.get("budget"):
        # Rows that bound the float+ columns: a shared budget or single-column rows.
        cont = [v for v, (k, _, hi) in variables.items() if k == "float"]
        caps = {v: rng.randint(2, 6) for v in cont}
        if rng.random() < 0.5:
            total = rng.randint(3, 8)
            formulas.append(F(" + ".join(cont) + f" <= {total}"))
            caps = {v: total for v in cont}
        else:
            formulas += [F(f"{v} <= {caps[v]}") for v in cont]
        domains = {v: (k, lo, caps.get(v, hi)) for v, (k, lo, hi) in variables.items()}
    else:
        domains = variables
    objective = {v: float(rng.randint(-3, 3)) for v in variables}
    sense = rng.choice(("max", "min"))
    if spec.get("budget") and sense == "min":
        objective = {v: -c for v, c in objective.items()}
    # The corner the objective prefers: comparisons built on it cut the optimum exactly.
    want = 1 if sense == "max" else -1
    point = {v: window(lo, hi)[1] if want * objective[v] > 0 else window(lo, hi)[0]
             for v, (_, lo, hi) in domains.items()}
    options = {k: spec[k] for k in ("coefs", "offsets") if k in spec}
    truths = spec.get("truths", False)
    formulas += [random_formula(rng, domains, point, truths, **options) for _ in range(spec.get("formulas", 2))]
    if spec.get("count"):
        op = rng.choice(ALL_OPS + ("!=",) if truths else ALL_OPS)
        atoms = [random_atom(rng, domains, (op,), point, **options) for _ in range(rng.choice((2, 3)))]
        m = rng.choice((1, 2)) if rng.random() < 0.8 else 1.5
        weights = None
        if spec.get("shared") and rng.random() < 0.5:
            weights = [rng.choice((1, 2, 3)) for _ in atoms]
            m = rng.choice((1, 2, 3, 4, 2.5))
        if rng.random() < 0.3 and weights is None:  # a weighted count in `b == (...)` is refused
            formulas[0] = Reif("b", Count(atoms, rng.choice((">=", ">")), m))
        else:
            formulas[0] = Count(atoms, rng.choice(ALL_OPS) if float(m).is_integer() else rng.choice(ORDER_OPS), m,
                                weights)
    if spec.get("shared"):
        # A comparison that already stands in a formula, used again in another one.
        old = rng.choice(model_atoms(formulas))
        other = ("atom", random_atom(rng, domains, ORDER_OPS, point, **options))
        uses = [Reif("c", ("atom", old)), Or(Not(("atom", old)), other)]
        if old.op in ORDER_OPS:  # `!=`/`==` antecedents and consequents are refused
            uses += [Imp(("atom", old), other), Imp(Bool("c"), ("atom", old))]
        formulas.append(rng.choice(uses))
    return Model(variables, objective, sense, formulas)


def grid_optimum(model, step=Fraction(1, 4)):
    """Best objective over a grid of the continuous columns and every integer point, in
    exact arithmetic, straight from the formulas; None when no grid point is feasible."""
    names = list(model.variables)
    axes = []
    for v in names:
        kind, lo, hi = model.variables[v]
        if kind == "float":
            lo, hi = Fraction(lo), Fraction(hi)
            axes.append([lo + i * step for i in range(int((hi - lo) / step) + 1)])
        else:
            axes.append([Fraction(i) for i in range(int(lo), int(hi) + 1)])
    exact = lambda c: Fraction(c).limit_denominator(1000)  # noqa: E731 - 0.1 as 1/10
    atoms = list({id(a): a for a in model.atoms()}.values())
    sign = 1 if model.sense == "max" else -1
    best = None
    for values in itertools.product(*axes):
        point = dict(zip(names, values))
        truth = {id(a): OPS[a.op](sum(exact(c) * point[v] for v, c in a.coefs.items()) - exact(a.k)) for a in atoms}
        ints = {v: int(point[v]) for v in names if not model.is_continuous(v)}
        if all(holds(f, truth, ints) for f in model.formulas):
            value = sign * sum(exact(model.objective.get(v, 0)) * point[v] for v in names)
            best = value if best is None or value > best else best
    return None if best is None else float(sign * best)


@pytest.mark.parametrize("family", ["continuous", "mixed", "count", "fractional", "truths"])
@pytest.mark.parametrize("seed", range(10))
def test_oracle_is_never_beaten_by_a_grid_point(family, seed):
    # The oracle's optimum bounds every feasible point; a grid point shows feasibility.
    model = random_model(family, seed)
    expected, grid = oracle(model), grid_optimum(model)
    if grid is None:
        return
    assert expected is not None, model.text()
    sign = 1 if model.sense == "max" else -1
    assert sign * (grid - expected) <= 1e-9, model.text()


# The families whose every model is decided without a bound the model lacks.
BOUNDED_FAMILIES = [f for f in FAMILIES if f != "open"]


@pytest.mark.parametrize("family", BOUNDED_FAMILIES)
@pytest.mark.parametrize("seed", range(SEEDS_PER_FAMILY))
def test_random_model_matches_oracle(tmp_path, capfd, family, seed):
    check_against_oracle(tmp_path, random_model(family, seed))


@pytest.mark.parametrize("family", BOUNDED_FAMILIES)
@pytest.mark.parametrize("seed", range(SEEDS_PER_FAMILY))
def test_random_model_matches_oracle_on_the_later_attempts(monkeypatch, tmp_path, capfd, family, seed):
    """The attempts at a MIP that follow where the first ones give no answer that can be
    reported (tight tolerances without presolve) answer the same models alike."""
    from zarvo import highs_direct

    attempts = highs_direct.mip_attempts
    monkeypatch.setattr(highs_direct, "mip_attempts", lambda mixed=True: attempts(mixed)[2:])
    check_against_oracle(tmp_path, random_model(family, seed))


def test_open_columns_match_the_oracle_or_ask_for_a_bound(tmp_path, capfd):
    # Statuses over columns without a finite bound: UNBOUNDED where the model is, the
    # optimum elsewhere; a refusal asking for a bound now and then, never a wrong answer.
    refusals, unbounded = [], 0
    for seed in range(SEEDS_PER_FAMILY):
        model = random_model("open", seed)
        expected = oracle(model)
        unbounded += expected is not None and math.isinf(expected)
        check_against_oracle(tmp_path, model, expected, refusals=refusals)
    assert unbounded >= SEEDS_PER_FAMILY // 10  # the family draws unbounded models
    assert len(refusals) <= SEEDS_PER_FAMILY // 4, "\n".join(refusals)


DEEP_TREE_SEEDS = 20


def random_deep_tree_model(seed):
    """One or-tree required to hold, one of whose alternatives is an and holding an or
    (a shape the disjunction rows do not take), over columns with and without a finite
    bound."""
    rng = random.Random(f"deep-tree-{seed}")
    variables = {"f": FLOAT_PLUS, "x": ("float", -2, 3), "n": ("int", 0, 3), "b": ("boolean", 0, 1)}
    objective = {v: float(rng.randint(-3, 3)) for v in variables}
    sense = rng.choice(("max", "min"))
    want = 1 if sense == "max" else -1
    point = {v: window(lo, hi)[1] if want * objective[v] > 0 else window(lo, hi)[0]
             for v, (_, lo, hi) in variables.items()}
    at = lambda: ("atom", random_atom(rng, variables, ("<=", ">=", "=="), point))  # noqa: E731
    nested = And(And(at(), at()), Or(at(), at()))
    return Model(variables, objective, sense, [Or(nested, at()) if rng.random() < 0.5 else Or(at(), nested)])


@pytest.mark.parametrize("solver", ["scipy", "scipy-script", "gurobi"])
def test_trees_holding_an_or_below_an_and_match_the_oracle(request, tmp_path, capfd, solver):
    # Taken through the tree's truth column, never refused for their shape; a refusal
    # asking for a bound now and then.
    if solver == "gurobi":
        request.getfixturevalue("gurobipy")
    refusals = []
    for seed in range(DEEP_TREE_SEEDS):
        check_against_oracle(tmp_path, random_deep_tree_model(seed), solver=solver, refusals=refusals,
                             form_refusals=())
    assert len(refusals) <= DEEP_TREE_SEEDS // 4, "\n".join(refusals)


# The same random models on the Gurobi back end, for a fixed list of seeds.
GUROBI_SEEDS = range(30)


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("seed", GUROBI_SEEDS)
def test_random_model_matches_oracle_on_gurobi(gurobipy, tmp_path, capfd, family, seed):
    check_against_oracle(tmp_path, random_model(family, seed), solver="gurobi")


# The same random models in the exported SciPy/HiGHS script, for a fixed list of seeds.
SCRIPT_SEEDS = range(20)


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("seed", SCRIPT_SEEDS)
def test_random_model_matches_oracle_in_the_exported_script(tmp_path, capfd, family, seed):
    refusals = [] if family == "open" else None
    check_against_oracle(tmp_path, random_model(family, seed), solver="scipy-script", refusals=refusals)


def _main(argv):
    import logging
    import os
    import pathlib
    import tempfile

    solver = "scipy"
    if "--solver" in argv:
        at = argv.index("--solver")
        solver = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    if "--later-attempts" in argv:  # only the attempts at a MIP after the first two
        from zarvo import highs_direct

        attempts = highs_direct.mip_attempts
        highs_direct.mip_attempts = lambda mixed=True: attempts(mixed)[2:]
        argv = [arg for arg in argv if arg != "--later-attempts"]
    seeds = int(argv[1]) if len(argv) > 1 else SEEDS_PER_FAMILY
    families = [argv[2]] if len(argv) > 2 else list(FAMILIES)
    failures = 0
    # Only the failures on standard error: the solver's log and Zarvo's progress lines go.
    logging.disable(logging.INFO)
    sys.stdout.flush()
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    with tempfile.TemporaryDirectory() as tmp:
        for family in families:
            for seed in range(seeds):
                try:
                    check_against_oracle(pathlib.Path(tmp), random_model(family, seed), solver=solver)
                except Exception as error:  # noqa: BLE001 - every failure is listed
                    failures += 1
                    print(f"--- {family} seed {seed}: {type(error).__name__}: {error}", file=sys.stderr)
    print(f"{failures} failures in {seeds * len(families)} models", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
