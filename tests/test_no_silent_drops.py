"""Inputs that must never be decided quietly: data that does not fit its declarations,
filters over decision variables, and truth values used as numbers.

Every model is built on both roads (the compiled loop bodies, and the general evaluator
that the compiled roads switched off leave), with the debug trace on and off, and solved,
and its script is run; every way must give the same problem, and all must reach the optimum found independently: by enumerating the small integer domains
against a Python statement of the same constraints, or worked by hand (stated next to
the case). Every refusal is one SemanticError, the same on both roads.
"""

import contextlib
import io
import itertools
import logging
import pathlib

import pytest

from build_roads import assert_same_every_way, build
from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator
from zarvo.zarvo_core import OPLCompiler, _run_script, solve_problem

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def solve_on_road(model, data, compiled):
    """(status, objective) of the model solved on one road."""
    ast = _native.parse_model(model)
    gen = SciPyCSCCodeGenerator(ast, _native.parse_data(data, ast) if data else {})
    gen._compiled_roads = compiled
    problem = gen.build_problem(script_text=False)
    with contextlib.redirect_stdout(io.StringIO()):
        result = solve_problem(problem)
    return result["status"], result["objective_value"]


def solve_by_script(model, data):
    """(status, objective) of the script that `zarvo solve --out py` writes, run."""
    _ast, code, _data = OPLCompiler().compile_model(model, data or None)
    with contextlib.redirect_stdout(io.StringIO()):
        result = _run_script(code, "scipy")
    return result["status"], result["objective_value"]


def enumerate_optimum(domains, feasible, objective, sense):
    names = list(domains)
    best = None
    for values in itertools.product(*(domains[n] for n in names)):
        v = dict(zip(names, values))
        if feasible(v):
            o = objective(v)
            if best is None or (o > best if sense == "max" else o < best):
                best = o
    return best


def r(lo, hi):
    return range(lo, hi + 1)


B = (0, 1)
XY = "dvar int x in 0..5;\ndvar int y in 0..5;\n"
XY_DOM = {"x": r(0, 5), "y": r(0, 5)}
XYB = XY + "dvar boolean b;\n"
XYB_DOM = dict(XY_DOM, b=B)
XYZ = XY + "dvar int z in 0..10;\n"
XYZ_DOM = dict(XY_DOM, z=r(0, 10))


def by_enumeration(domains, feasible, objective, sense):
    return lambda: enumerate_optimum(domains, feasible, objective, sense)


def by_hand(value):
    return lambda: value


# (fault group, name, model, data, oracle)
OPTIMA = [
    # --- positions follow the set's order, whatever its member type ------------------
    ("data", "positional data over an int set follows the set's order",
     "{int} S = {1, 3, 2};\nfloat p[S] = [10, 30, 20];\ndvar float x[S] in 0..1;\n"
     "maximize sum(s in S) p[s] * x[s];\nsubject to { x[3] == 0; }",
     "", by_hand(30)),  # p[3] is 30 (second position): only p[1] + p[2] = 10 + 20 remain
    ("data", "positional data from the .dat over an int set",
     "{int} S = ...;\nfloat p[S] = ...;\ndvar float x[S] in 0..1;\n"
     "maximize sum(s in S) p[s] * x[s];\nsubject to { x[3] == 0; }",
     "S = {1, 3, 2};\np = [10, 30, 20];", by_hand(30)),
    ("data", "positional data over years",
     "{int} Y = {2020, 2021};\nfloat d[Y] = ...;\ndvar float x;\nminimize x;\nsubject to { x >= d[2021]; }",
     "d = [5, 6];", by_hand(6)),
    ("data", "two dimensions over an int set and a range",
     "{int} S = {5, 1};\nrange R = 1..2;\nfloat p[S][R] = [[1, 2], [3, 4]];\ndvar float x in 0..100;\n"
     "maximize x;\nsubject to { x <= p[1][2] + 10 * p[5][1]; }",
     "", by_hand(14)),  # p[1] is the second row [3, 4], p[5] the first [1, 2]: 4 + 10
    ("data", "keyed data over texts that look like numbers",
     "{string} S = ...;\nfloat p[S] = ...;\ndvar float x;\nminimize x;\nsubject to { forall(s in S) x >= p[s]; }",
     'S = {"1", "2"};\np = #["1": 3, "2": 4]#;', by_hand(4)),
    ("data", "keyed data over texts that name a parameter",
     "{string} S = ...;\nint n = 2;\nfloat p[S] = ...;\ndvar float y[S];\n"
     "minimize sum(s in S) y[s];\nsubject to { forall(s in S) y[s] >= p[s] + n; }",
     'S = {"n", "m"};\np = #["n": 3, "m": 4]#;', by_hand(11)),  # (3 + 2) + (4 + 2)
    ("data", "array of tuple sets by position over a string set",
     "tuple A { string f; string t; int c; }\n{string} C = ...;\n{A} ArcsOf[C] = ...;\n"
     "dvar float x[C] in 0..10;\nmaximize sum(c in C) x[c];\n"
     "subject to { forall(c in C) x[c] <= sum(a in ArcsOf[c]) a.c; }",
     'C = {"p", "q"};\nArcsOf = [{<"p", "q", 2>}, {<"q", "p", 3>, <"q", "r", 1>}];', by_hand(6)),  # 2 + (3 + 1)
    ("data", "tuple array written in the model, over a range from 0",
     "tuple P { int a; float w; }\nrange H = 0..1;\nP hop[H] = [<1, 2.5>, <2, 3.5>];\n"
     "dvar float x in 0..100;\nmaximize x;\nsubject to { x <= hop[0].w + 10 * hop[1].a; }",
     "", by_hand(22.5)),
    # --- text equality and order in filters ---------------------------------------------
    ("filters", "text equality in a sum filter",
     '{string} S = {"a", "b"};\ndvar float x[S] in 0..1;\nmaximize sum(i in S: i == "a") x[i];\nsubject to { }',
     "", by_hand(1)),
    ("filters", "text order in a sum filter",
     '{string} S = {"a", "b", "c"};\ndvar float x[S] in 0..1;\n'
     "maximize sum(i in S, j in S: i < j) x[j];\nsubject to { }",
     "", by_hand(3)),  # x["b"] once, x["c"] twice
    ("filters", "text order in a forall filter",
     '{string} S = {"a", "b", "c"};\ndvar float x[S] in 0..5;\nmaximize sum(i in S) x[i];\n'
     'subject to { forall(i in S, j in S: i < j) x[i] + x[j] <= 4; }',
     "", by_hand(6)),  # three pairs: at most 2 each
    # --- comparisons compared with comparisons or truth literals ------------------------
    ("comparisons", "a variable equal to a comparison compared with true",
     XYB + "maximize x + 10*b;\nsubject to { b == ((x >= 1) == true); }",
     "", by_enumeration(XYB_DOM, lambda v: v["b"] == int(v["x"] >= 1), lambda v: v["x"] + 10 * v["b"], "max")),
    ("comparisons", "two comparisons equal",
     XY + "maximize x - y;\nsubject to { (x >= 1) == (y >= 2); }",
     "", by_enumeration(XY_DOM, lambda v: (v["x"] >= 1) == (v["y"] >= 2), lambda v: v["x"] - v["y"], "max")),
    ("comparisons", "two comparisons equal, another direction",
     XY + "maximize x - y;\nsubject to { (x <= 3) == (y >= 2); }",
     "", by_enumeration(XY_DOM, lambda v: (v["x"] <= 3) == (v["y"] >= 2), lambda v: v["x"] - v["y"], "max")),
    ("comparisons", "two comparisons different",
     XY + "maximize x + y;\nsubject to { (x >= 3) != (y >= 3); }",
     "", by_enumeration(XY_DOM, lambda v: (v["x"] >= 3) != (v["y"] >= 3), lambda v: v["x"] + v["y"], "max")),
    ("comparisons", "equal and different truth values compared",
     XY + "maximize x + y;\nsubject to { ((x <= 2) == (y >= 1)) == ((x <= 3) != (y >= 0)); }",
     "", by_enumeration(XY_DOM, lambda v: ((v["x"] <= 2) == (v["y"] >= 1)) == ((v["x"] <= 3) != (v["y"] >= 0)),
                        lambda v: v["x"] + v["y"], "max")),
    ("comparisons", "a disequality of comparisons scaled",
     XYZ + "maximize z - x;\nsubject to { z <= 2 * ((x >= 1) != (y >= 1)); }",
     "", by_enumeration(XYZ_DOM, lambda v: v["z"] <= 2 * ((v["x"] >= 1) != (v["y"] >= 1)),
                        lambda v: v["z"] - v["x"], "max")),
    ("comparisons", "comparisons summed as 0/1 terms",
     XY + "minimize x + 2*y;\nsubject to { (x >= 3) + (y >= 3) >= 1; }",
     "", by_enumeration(XY_DOM, lambda v: (v["x"] >= 3) + (v["y"] >= 3) >= 1, lambda v: v["x"] + 2 * v["y"], "min")),
    ("comparisons", "continuous comparisons summed, optimum on the boundary",
     "dvar float x in 0..5;\ndvar float y in 0..5;\nminimize x + 2*y;\nsubject to { (x >= 2.5) + (y >= 1.5) >= 1; }",
     "", by_hand(2.5)),  # x = 2.5 costs 2.5, y = 1.5 costs 3
    ("comparisons", "continuous comparisons equal, optimum on the boundary",
     "dvar float x in 0..5;\ndvar float y in 0..5;\nmaximize x;\nsubject to { (x <= 3.5) == (y >= 2); y == 2.5; }",
     "", by_hand(3.5)),  # y >= 2 holds, so x <= 3.5 must
    ("comparisons", "a count of disequalities",
     "dvar int x[1..3] in 0..2;\nmaximize sum(i in 1..3) x[i];\nsubject to { sum(i in 1..3) (x[i] != 2) >= 2; }",
     "", by_enumeration({"a": r(0, 2), "b": r(0, 2), "c": r(0, 2)},
                        lambda v: sum(v[k] != 2 for k in "abc") >= 2, lambda v: v["a"] + v["b"] + v["c"], "max")),
    ("comparisons", "an implication compared with true",
     XYB + "minimize x + 0*y;\nsubject to { (b => x >= 2) == true; b == 1; }",
     "", by_enumeration(XYB_DOM, lambda v: (not v["b"] or v["x"] >= 2) and v["b"] == 1, lambda v: v["x"], "min")),
    ("comparisons", "a conjunction compared with 0",
     XY + "maximize x + y;\nsubject to { ((x >= 3) && (y >= 3)) == 0; }",
     "", by_enumeration(XY_DOM, lambda v: not (v["x"] >= 3 and v["y"] >= 3), lambda v: v["x"] + v["y"], "max")),
    ("comparisons", "a disjunction compared with false",
     XY + "maximize x + y;\nsubject to { ((x >= 4) || (y >= 2)) == false; }",
     "", by_enumeration(XY_DOM, lambda v: not (v["x"] >= 4 or v["y"] >= 2), lambda v: v["x"] + v["y"], "max")),
    ("comparisons", "a negation used as a number",
     XYZ + "dvar boolean b;\nmaximize z + x;\nsubject to { z <= 3 * (!b); x <= 5 * b; }",
     "", by_enumeration(dict(XYZ_DOM, b=B), lambda v: v["z"] <= 3 * (1 - v["b"]) and v["x"] <= 5 * v["b"],
                        lambda v: v["z"] + v["x"], "max")),
    # --- constructs the grammar shows or the lowering supports --------------------------
    ("constructs", "a conditional on a variable (the grammar's example)",
     XYZ + "maximize z + x;\nsubject to { z == (x <= 4 ? 1 : 0); }",
     "", by_enumeration(XYZ_DOM, lambda v: v["z"] == (1 if v["x"] <= 4 else 0), lambda v: v["z"] + v["x"], "max")),
    ("constructs", "a conditional with other branch values",
     XYZ + "minimize z - x;\nsubject to { z == (x >= 2 ? 7 : 3); }",
     "", by_enumeration(XYZ_DOM, lambda v: v["z"] == (7 if v["x"] >= 2 else 3), lambda v: v["z"] - v["x"], "min")),
    ("constructs", "a conditional on a continuous variable, optimum on the boundary",
     "dvar float x in 0..10;\ndvar float z in 0..10;\nmaximize x + 3*z;\nsubject to { z == (x <= 4.5 ? 2 : 0); }",
     "", by_hand(10.5)),  # x = 4.5 with z = 2 beats x = 10 with z = 0
    ("constructs", "a count kept in a variable for the objective (the grammar's advice)",
     "dvar int x[1..3] in 0..5;\ndvar int c;\nmaximize c - (x[1] + x[2] + x[3]) / 100;\n"
     "subject to { c == sum(i in 1..3) (x[i] >= 2); x[1] <= 1; }",
     "", by_enumeration({"a": r(0, 5), "b": r(0, 5), "d": r(0, 5)}, lambda v: v["a"] <= 1,
                        lambda v: sum(v[k] >= 2 for k in "abd") - (v["a"] + v["b"] + v["d"]) / 100, "max")),
    ("constructs", "a parenthesised sum over a dependent range",
     "int n = 3;\ndvar float x[1..n] in 0..1;\nmaximize x[1] + x[2] + x[3];\n"
     "subject to { 2 * (sum(i in 1..n, j in i..n) x[j]) <= 6; }",
     "", by_hand(2)),  # x1 + 2 x2 + 3 x3 <= 3 over [0, 1]: x1 = x2 = 1
    # --- keyed rows shorter than their range: each value read at its place -----------
    ("data", "keyed rows shorter than their range",
     "{string} S = ...;\nrange R = 1..3;\nfloat p[S][R] = ...;\ndvar float+ x[S][R] in 0..10;\n"
     "maximize sum(s in S, r in R) x[s][r];\n"
     "subject to { x[\"a\"][1] <= p[\"a\"][1]; x[\"a\"][2] <= p[\"a\"][2]; x[\"b\"][1] <= p[\"b\"][1]; }",
     'S = {"a", "b"};\np = #[a: [1, 2], b: [3]]#;', by_hand(36)),  # 1 + 2 + 3 and three at 10
    ("data", "keyed rows shorter than a range that starts below zero",
     "int n = ...;\n{string} S = ...;\nrange R = -n..3;\nfloat p[S][R] = ...;\ndvar float+ x[S][R] in 0..10;\n"
     "maximize sum(s in S, r in R) x[s][r];\n"
     "subject to { x[\"a\"][-1] <= p[\"a\"][-1]; x[\"a\"][0] <= p[\"a\"][0]; x[\"b\"][-1] <= p[\"b\"][-1]; }",
     'n = 1;\nS = {"a", "b"};\np = #[a: [1, 2], b: [3]]#;', by_hand(76)),  # 1 + 2 + 3 and seven at 10
]


@pytest.mark.parametrize("group, name, model, data, oracle", OPTIMA, ids=[f"{c[0]}: {c[1]}" for c in OPTIMA])
def test_models_reach_their_independent_optimum_on_both_roads(group, name, model, data, oracle, caplog):
    caplog.set_level(logging.CRITICAL, logger="zarvo.sparse_backend")
    expected = oracle()
    assert expected is not None
    assert_same_every_way(model, data, "problem")
    for compiled in (True, False):
        status, value = solve_on_road(model, data, compiled)
        assert status == "OPTIMAL", (compiled, status)
        assert value == pytest.approx(expected, abs=1e-6), compiled
    assert solve_by_script(model, data) == ("OPTIMAL", pytest.approx(expected, abs=1e-6))


# The constraints that section 6 of the grammar document shows, taken from the document
# itself, over declarations that give every name they use.
GRAMMAR = (pathlib.Path(__file__).resolve().parent.parent / "src" / "zarvo" / "grammars" / "Zarvo grammar.md")
GRAMMAR_HEAD = """{string} I = {"Paris", "Lyon"};
{string} J = {"Paris", "Lyon"};
float M = 10;
float cap = 5;
float demand[I] = [0, 0];
float lo[I] = [1, 1];
float hi[I] = [3, 3];
dvar float+ x;
dvar float+ y;
dvar float+ z;
dvar boolean b1;
dvar boolean b2;
dvar float+ f[I][J];
dvar boolean opened[I];
dvar float+ cost[I];
minimize x + y + z;
"""


def grammar_constraints():
    text = GRAMMAR.read_text(encoding="utf-8")
    section = text[text.index("## 6. Constraints"):text.index("## 7.")]
    block = section[section.index("```\nsubject to {") + 4:]
    block = block[:block.index("```")]
    # The document writes x for a scalar and for arrays; here the arrays are cost and f.
    return (block.replace("x[i]", "cost[i]").replace("sum(j in J) x[j]", "sum(j in J) f[\"Paris\"][j]"))


def test_the_grammar_documents_constraints_run_on_both_roads(caplog):
    caplog.set_level(logging.CRITICAL, logger="zarvo.sparse_backend")
    model = GRAMMAR_HEAD + grammar_constraints()
    assert "z == (x <= 4 ? 1 : 0);" in model
    # By hand: f = 0 and opened = 0 meet every row; x = 0 satisfies the disjunction and
    # x != 3, and then the conditional forces z = 1 (x = 5 would give z = 0 but cost 5).
    assert_same_every_way(model, "", "problem")
    for compiled in (True, False):
        assert solve_on_road(model, "", compiled) == ("OPTIMAL", pytest.approx(1))


def read(name):
    return (EXAMPLES / name).read_text()


TRANSPORT_SWAPPED = read("transport.dat").replace(
    "cost = [[4, 6, 9, 5],\n        [5, 3, 8, 7],\n        [7, 4, 3, 6]];",
    "cost = [[4, 5, 7], [6, 3, 4], [9, 8, 3], [5, 7, 6]];")
TRANSPORT_OVERSIZED = read("transport.dat").replace("5],", "5, 1],").replace("7],", "7, 1],").replace(
    "6]];", "6, 1]];")

# (fault group, name, model, data, message)
FUNCALL = "Expression type 'funcall' is not supported by the SciPy code generator."

ERRORS = [
    # logical forms the sparse back end refuses in its own words
    ("constructs", "a bare boolean antecedent implies an equality with a number",
     XYB + "maximize x + 10*b - y;\nsubject to { b => y == 4; }", "",
     "Implication antecedent must be boolean var == 1 or linear constraint"),
    ("constructs", "a boolean implies two variables equal",
     XYB + "maximize 10*b + x - 2*y;\nsubject to { b == 1 => x == y; }", "", "Unsupported implication consequent form"),
    ("constructs", "a comparison implies an equality of a sum",
     XY + "maximize x + 2*y;\nsubject to { (x >= 5) => (x + y == 10); }", "", "Equality consequent not yet supported"),
    ("constructs", "a disequality in the consequent",
     XYB + "maximize x + y;\nsubject to { b == 1 => x != 5; b == 1; y <= 0; }", "",
     "Unsupported implication consequent form"),
    ("constructs", "a disequality in the antecedent",
     XY + "maximize 2*x + y;\nsubject to { (x != 5) => y <= 1; x <= 4; }", "", "Unsupported implication comparison operator"),
    ("constructs", "strict comparisons summed",
     XY + "maximize x + y;\nsubject to { (x > 3) + (y < 2) <= 1; x >= 4; }", "",
     "Unsupported or non-resolvable boolean expression node type: binop"),
    ("constructs", "continuous equality consequent",
     "dvar float x in 0..5;\ndvar float y in 0..5;\ndvar boolean b;\nmaximize x + y + 8*b;\n"
     "subject to { b == 1 => x + y == 2.5; }", "", "Unsupported implication consequent form"),
    ("data", "keyed data with a key outside its set",
     "{string} S = ...;\nfloat p[S] = ...;\ndvar float+ x[S];\nmaximize sum(s in S) p[s] * x[s];\n"
     "subject to { forall(s in S) x[s] <= 1; }", 'S = {"a", "b"};\np = #["a": 1, "b": 2, "c": 5]#;',
     "Semantic Error: Parameter 'p' has data for 'c', which is not a member of set 'S'."),
    ("data", "an example without its data", read("diet.mod"), "",
     "Semantic Error: Set 'Foods' takes its members from the data, but the data gives no value for it."),
    ("data", "an example with another model's data", read("diet.mod"), read("knapsack.dat"),
     "Set 'Foods' takes its members from the data"),
    ("data", "an example with a missing set", read("diet.mod"), read("diet.dat").replace('Nutrients = {', '// {'),
     "Set 'Nutrients' takes its members from the data"),
    ("data", "an example with its 2-D array in swapped order", read("transport.mod"), TRANSPORT_SWAPPED,
     "Parameter 'cost' has 4 items in dimension 1 but declared range 'Warehouses' expects 3."),
    ("data", "an example with an oversized array", read("transport.mod"), TRANSPORT_OVERSIZED,
     "Parameter 'cost' has 5 items in dimension 2 but declared range 'Customers' expects 4."),
    ("data", "a tuple set without data",
     "tuple T { int a; }\n{T} S = ...;\ndvar float+ x;\nminimize x;\nsubject to { forall(s in S) x >= s.a; }", "",
     "Set 'S' takes its members from the data"),
    ("data", "a whole number expected",
     "int nItems = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= nItems; }", "nItems = 5.5;",
     "Parameter 'nItems' is declared int, but the data gives the value 5.5, which is not a whole number."),
    ("data", "an array as a member of a set of texts",
     "{string} S = ...;\ndvar float+ x;\nminimize x;\nsubject to { forall(s in S) x >= 1; }",
     'S = {"a", [1], "b"};', "Set 'S' is declared {string}, but the data gives the member [1]"),
    ("data", "a number as a member of a set of texts",
     "{string} S = ...;\ndvar float+ x;\nminimize x;\nsubject to { forall(s in S) x >= 1; }",
     'S = {"a", 1};', "Set 'S' is declared {string}, but the data gives the member 1, which is not a text"),
    ("data", "a number too large for a float",
     "float n = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= n; }", "n = 1e400;",
     "Parameter 'n' is declared float, but the data gives the value inf, which is not a finite number."),
    ("data", "a name where a number is expected",
     "float n = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= n; }", "n = NaN;",
     "Parameter 'n' is declared float, but the data gives the value 'NaN'."),
    ("data", "a text in a numeric array",
     "range I = 1..2;\nfloat a[I] = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= a[1]; }",
     'a = [1, "two"];', "Parameter 'a' is declared float, but the data gives the value 'two'"),
    ("data", "a 2-D array larger than its ranges",
     "range I = 1..2;\nfloat a[I][I] = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= a[1][1]; }",
     "a = [[1, 2, 3], [4, 5, 6]];", "Parameter 'a' has 3 items in dimension 2 but declared range 'I' expects 2."),
    ("data", "an array of tuple sets shorter than its index set",
     "tuple A { string f; string t; }\n{string} C = ...;\n{A} ArcsOf[C] = ...;\ndvar float x;\nminimize x;\n"
     "subject to { forall(c in C, a in ArcsOf[c]) x >= 1; }",
     'C = {"p", "q"};\nArcsOf = [{<"p", "q">}];', "Array of sets 'ArcsOf' has 1 items but declared set 'C' has 2"),
    ("data", "a tuple array shorter than its range",
     "tuple P { int a; float w; }\nrange H = 1..3;\nP hop[H] = [<1, 2.5>, <2, 3.5>];\ndvar float x;\n"
     "minimize x;\nsubject to { x >= hop[1].w; }", "",
     "Array of tuples 'hop' has 2 items but its index 'H' has 3 members."),
    ("data", "a range without its data, over which an array is read",
     "range R = ...;\nfloat p[R] = ...;\ndvar float x;\nminimize x;\nsubject to { x >= p[1]; }", "p = [1, 2];",
     "Semantic Error: Range 'R' takes its bounds from the data, but the data gives no value for it."),
    ("data", "a range bound dividing by zero",
     "int z = 0;\nrange R = 1..4 / z;\nfloat p[R] = ...;\ndvar float x;\nminimize x;\nsubject to { x >= 1; }",
     "p = [1, 2];",
     "Semantic Error: The bounds of range 'R' cannot be evaluated: division by zero."),
    ("data", "a range bound dividing by zero under a table over a set",
     '{string} S = {"a"};\nint z = 0;\nrange R = 1..2 / z;\nfloat p[S][R] = ...;\ndvar float x;\nminimize x;\n'
     "subject to { x >= 1; }", "p = [[1, 2]];",
     "Semantic Error: The bounds of range 'R' cannot be evaluated: division by zero."),
    # --- sum filters over decision variables ------------------------------------------
    ("filters", "a sum filter on a variable in the objective",
     "dvar boolean b[1..2];\ndvar float x[1..2] in 0..5;\nmaximize sum(i in 1..2: b[i]) x[i];\nsubject to { }",
     "", "Semantic Error: The filter of a sum depends on decision variables: 'b[i]'."),
    ("filters", "a sum filter on a variable in a constraint",
     "dvar boolean b[1..2];\ndvar float x[1..2] in 0..5;\nmaximize x[1] + x[2];\n"
     "subject to { sum(i in 1..2: b[i]) x[i] <= 1; }",
     "", "Semantic Error: The filter of a sum depends on decision variables: 'b[i]'."),
    ("filters", "a scaled variable as a sum filter",
     "dvar boolean b[1..2];\ndvar float x[1..2] in 0..5;\nmaximize x[1] + x[2];\n"
     "subject to { sum(i in 1..2: 2*b[i]) x[i] <= 1; }",
     "", "The filter of a sum depends on decision variables"),
    ("filters", "a variable plus a number as a sum filter",
     "dvar float x[1..2] in 0..5;\nmaximize x[1] + x[2];\nsubject to { sum(i in 1..2: x[i] + 1) x[i] <= 1; }",
     "", "The filter of a sum depends on decision variables"),
    ("filters", "a comparison over a variable as a filter of a count",
     "dvar int x[1..2] in 0..5;\nmaximize x[1] + x[2];\nsubject to { sum(i in 1..2: x[i] >= 1) (x[i] >= 3) <= 1; }",
     "", "The filter of a sum depends on decision variables"),
    ("filters", "a text as the filter of a count",
     '{string} S = {"a", "b"};\ndvar int x[S] in 0..5;\nmaximize sum(s in S) x[s];\n'
     "subject to { sum(s in S: s) (x[s] >= 1) <= 1; }",
     "", "The filter of a sum is not a truth value"),
    ("filters", "a text as the filter of a forall block",
     '{string} S = {"a", "b"};\ndvar int x[S] in 0..5;\nmaximize sum(s in S) x[s];\n'
     "subject to { forall(s in S: s) x[s] <= 1; }",
     "", "The filter of a forall block is not a truth value: 's' gives a."),
    ("filters", "comparisons compared in a forall filter",
     XYZ + "maximize z;\nsubject to { forall(i in 1..2: (x >= 1) == (y >= 1)) z <= 3; }",
     "", "The filter of a forall block depends on decision variables"),
    # --- what stays unsupported, refused with its reason --------------------------------
    ("constructs", "a count in the objective",
     "dvar int x[1..3] in 0..5;\nmaximize sum(i in 1..3) (x[i] >= 2);\nsubject to { x[1] <= 1; }",
     "", "Semantic Error: Non-ground boolean comparison outside constraint build context Hint: boolean "
         "comparisons cannot be used as arithmetic values."),
    # a function call is no expression the sparse back end evaluates, of data or not
    ("constructs", "sqrt of a variable",
     "dvar float x in 0..10;\nmaximize x;\nsubject to { x <= sqrt(x); }", "", FUNCALL),
    ("constructs", "sqrt of data",
     "float a = 16;\ndvar float x in 0..10;\nmaximize x;\nsubject to { x <= sqrt(a); }", "", FUNCALL),
    ("constructs", "sqrt of data in the objective",
     "range I = 1..2;\ndvar float x[I] in 0..1;\nmaximize sum(i in I) sqrt(4 * i * i) * x[i];\n"
     "subject to { x[1] + x[2] <= 1.5; }", "", FUNCALL),
    ("constructs", "a conditional with a variable branch",
     XYZ + "maximize z;\nsubject to { z == (x <= 4 ? y : 0); }", "",
     "A conditional 'c ? a : b' whose condition depends on decision variables needs numbers for a and b"),
    # keyed rows over a set and a range: a place the data does not reach has no value, and a
    # row longer than the range would give values at indices beyond the range's end
    ("data", "a keyed row too short for the place read",
     "{string} S = ...;\nrange R = 1..3;\nfloat p[S][R] = ...;\ndvar float+ x in 0..100;\nmaximize x;\n"
     "subject to { x <= p[\"a\"][3]; }", 'S = {"a", "b"};\np = #[a: [1, 2], b: [3]]#;',
     "Semantic Error: Parameter or variable 'p' with indices ['a', 3] not found in environment."),
    ("data", "keyed rows longer than their range",
     "{string} S = ...;\nrange R = 1..3;\nfloat p[S][R] = ...;\ndvar float+ x in 0..100;\nmaximize x;\n"
     "subject to { x <= p[\"a\"][4]; }", 'S = {"a", "b"};\np = #[a: [1, 2, 3, 4], b: [5, 6, 7, 8]]#;',
     "Semantic Error: Parameter 'p' has 4 items in dimension 2 but declared range expects 3."),
    # a bare variable as the condition has no truth value to decide on
    ("constructs", "a conditional on a bare variable",
     "dvar float x in 0..5;\ndvar float y in 0..5;\nmaximize y;\nsubject to { y <= (x ? 1 : 2); }", "",
     "error: Semantic Error: Unsupported conditional type: non-ground condition"),
]


def build_or_error(model, data, debug, compiled=True):
    """The problem record as text, or the error (data errors are found while parsing)."""
    try:
        return build(model, data, debug, "problem", compiled)
    except (SemanticError, NotImplementedError) as exc:
        return f"error: {exc}"


@pytest.mark.parametrize("group, name, model, data, message", ERRORS, ids=[f"{c[0]}: {c[1]}" for c in ERRORS])
def test_refusals_are_one_clear_error_on_both_roads(group, name, model, data, message, caplog):
    caplog.set_level(logging.CRITICAL, logger="zarvo.sparse_backend")
    quiet = build_or_error(model, data, False)
    assert quiet.startswith("error: "), quiet[:200]
    assert message in quiet
    for debug, compiled in ((True, True), (False, False), (True, False)):
        assert quiet == build_or_error(model, data, debug, compiled)


def test_a_filter_on_a_variable_never_builds_a_problem():
    ast = _native.parse_model("dvar boolean b[1..2];\ndvar float x[1..2] in 0..5;\n"
                              "maximize sum(i in 1..2: b[i]) x[i];\nsubject to { b[1] == 0; }")
    with pytest.raises(SemanticError):
        SciPyCSCCodeGenerator(ast, {}).build_problem()
