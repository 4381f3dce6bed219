"""OPL as modellers write it: each construct of the wider surface, read onto the node
kinds the back ends already take (snippet -> AST fragment), solved (snippet -> optimum),
or refused with its name and line; and whole models in each style solved to optima
known by hand or by enumeration."""

import itertools
import pathlib
import re
import logging

import pytest

from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.zarvo_core import solve

from ast_nodes import binop, name, num
from model_files import model_files


def parse(text):
    return _native.parse_model(text)


def solve_text(tmp_path, model, data="", solver="scipy"):
    mod, dat = model_files(tmp_path, model, data)
    result = solve(mod, dat, solver=solver)
    return result["status"], result["objective_value"]


def idx(n, *dims):
    return {"type": "indexed_name", "name": n, "dimensions": list(dims)}


def ref(n):
    return {"type": "name_reference_index", "name": n}


def leq(left, right):
    return {"type": "constraint", "op": "<=", "left": left, "right": right}


def geq(left, right):
    return {"type": "constraint", "op": ">=", "left": left, "right": right}


def paren(e):
    return {"type": "parenthesized_expression", "expression": e}


def call(fn, *args):
    return {"type": "funcall", "name": fn, "args": list(args)}


def strip_lineno(node):
    if isinstance(node, dict):
        return {k: strip_lineno(v) for k, v in node.items() if k != "lineno"}
    if isinstance(node, list):
        return [strip_lineno(v) for v in node]
    return node


# ---------------------------------------------------------------------------
# snippet -> AST fragment: (construct, model text, path into the AST, fragment)

HEAD = "range R = 1..3;\nfloat c[R] = [1, 2, 3];\ndvar float+ x[R];\ndvar float+ y;\n"

AST_CASES = [
    ("chained bounds are two constraints",
     HEAD + "subject to { 1 <= y <= 4; }", ("constraints",),
     [leq(num(1), name("y")), leq(name("y"), num(4))]),
    ("chained bounds inside forall are a block",
     HEAD + "subject to { forall(i in R) 0 <= x[i] <= c[i]; }", ("constraints", 0, "constraints"),
     [leq(num(0), idx("x", ref("i"))), leq(idx("x", ref("i")), idx("c", ref("i")))]),
    ("k * sum is k times the whole sum",
     HEAD + "subject to { 2 * sum(i in R) x[i] <= 5; }", ("constraints", 0, "left"),
     binop("*", num(2), paren({"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "named_range",
                                                                                          "name": "R"}}],
                               "expression": idx("x", ref("i"))}))),
    ("one domain for several loop variables",
     HEAD + "subject to { forall(i, j in R: i < j) x[i] <= x[j]; }", ("constraints", 0, "iterators"),
     [{"iterator": "i", "range": {"type": "named_range", "name": "R"}},
      {"iterator": "j", "range": {"type": "named_range", "name": "R"}}]),
    ("a range name as a variable's domain",
     HEAD + "dvar int z in R;", ("declarations", -1),
     {"type": "dvar", "name": "z", "var_type": "int", "lower_bound": num(1), "upper_bound": num(3)}),
    ("legacy constraint declaration and assignment",
     HEAD + "constraint ct;\nsubject to { ct = y <= 4; }", ("constraints", 0),
     leq(name("y"), num(4)) | {"label": "ct"}),
    ("indexed label inside forall",
     HEAD + "subject to { forall(i in R) cap[i]: x[i] <= c[i]; }", ("constraints", 0, "constraint", "label_template"),
     {"name": "cap", "iterators": ["i"]}),
    ("indexed legacy constraint assignment",
     HEAD + "constraint cap[R];\nsubject to { forall(i in R) cap[i] = x[i] <= c[i]; }",
     ("constraints", 0, "constraint"),
     leq(idx("x", ref("i")), idx("c", ref("i"))) | {"label_template": {"name": "cap", "iterators": ["i"]}}),
    ("functions of constants are folded",
     "int a = abs(-3) + ftoi(2.7) + div(7, 2) + 7 % 4 + 2 ^ 3;\nfloat b = ceil(1.2) + floor(1.8) + round(2.5);",
     ("declarations",),
     [{"type": "parameter_inline", "name": "a", "value": 3 + 2 + 3 + 3 + 8},
      {"type": "parameter_inline", "name": "b", "value": 2.0 + 1.0 + 3.0}]),
    ("functions of data are calls the back end evaluates",
     HEAD + "subject to { forall(i in R) x[i] >= abs(c[i] - 2) + c[i] % 2; }",
     ("constraints", 0, "constraint", "right"),
     binop("+", call("abs", binop("-", idx("c", ref("i")), num(2))), call("mod", idx("c", ref("i")), num(2)))),
    ("maxint and infinity",
     HEAD + "subject to { y <= maxint; y >= -infinity; }", ("constraints",),
     [leq(name("y"), num(2147483647)), geq(name("y"), num(-float("inf")))]),
]


@pytest.mark.parametrize("construct, text, path, fragment", AST_CASES, ids=[c[0] for c in AST_CASES])
def test_constructs_read_onto_known_node_kinds(construct, text, path, fragment):
    node = parse(text)
    for key in path:
        node = node[key]
    assert strip_lineno(node) == fragment


@pytest.mark.parametrize("text", [
    "using CPLEX;\ndvar float+ y;\nminimize y;",
    "using CP;\ndvar float+ y;\nminimize y;",
    "dvar float+ y;\nexecute PARAMS { cplex.tilim = 10; }\nminimize y;",
    "dvar float+ y;\nminimize y;\nexecute { for (var i in thisOplModel.x) writeln('}', \"{\"); /* } */ }",
])
def test_headers_and_scripting_blocks_leave_the_model_unchanged(text):
    assert strip_lineno(parse(text)) == strip_lineno(parse("dvar float+ y;\nminimize y;"))


def test_each_skipped_block_is_one_warning_line(tmp_path, caplog):
    model = ("using CPLEX;\nint n = 2;\nexecute PARAMS {\n  cplex.epgap = 0;\n}\ndvar float+ y;\n"
             "minimize y;\nsubject to { y >= n; }\nexecute DISPLAY { writeln(y); }\n")
    caplog.set_level(logging.WARNING, logger="zarvo.zarvo_core")
    assert solve_text(tmp_path, model) == ("OPTIMAL", pytest.approx(2))
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Line 1: 'using CPLEX;' is read and ignored",
                        "Line 3: 'execute' block skipped: scripting blocks are not run",
                        "Line 9: 'execute' block skipped: scripting blocks are not run"]


# ---------------------------------------------------------------------------
# snippet -> optimum (worked by hand in the comment)

OPTIMUM_CASES = [
    # y in [2, 4]: min y = 2.
    ("chained bounds", "dvar float y;\nminimize y;\nsubject to { 2 <= y <= 4; }", "", 2),
    # max with 3 * (x1 + x2) <= 12 and x1 <= 1: 4 (x1 + x2 = 4).
    ("scaled sum", "range R = 1..2;\ndvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
                   "subject to { 3 * sum(i in R) x[i] <= 12; x[1] <= 1; }", "", 4),
    # x[i] + x[j] <= 1 for all pairs i < j of three binaries: at most one is 1.
    ("pairs over one domain", "range R = 1..3;\ndvar boolean x[R];\nmaximize sum(i in R) x[i];\n"
                              "subject to { forall(i, j in R: i < j) x[i] + x[j] <= 1; }", "", 1),
    # z in R = 2..5, maximise: 5.
    ("range as domain", "range R = 2..5;\ndvar int z in R;\nmaximize z;", "", 5),
    # A label on each row of a forall, declared the old way: x <= c, maximise: 1 + 2 = 3.
    ("legacy indexed constraints", "range R = 1..2;\nfloat c[R] = [1, 2];\ndvar float+ x[R];\nconstraint ct[R];\n"
                                   "maximize sum(i in R) x[i];\nsubject to { forall(i in R) ct[i] = x[i] <= c[i]; }",
     "", 3),
    # Trailing commas and maxint in the data: y >= 3 + 4 and y <= maxint.
    ("data with trailing commas and maxint", "range R = 1..2;\nint a[R] = ...;\nint big = ...;\n"
     "{string} S = ...;\ndvar float y;\nminimize y;\nsubject to { y >= sum(i in R) a[i]; y <= big; }",
     'a = [3, 4,];\nbig = maxint;\nS = {"p", "q",};', 7),
    # The declared domain alone keeps the optimum: max z with z in 0..10 is 10.
    ("scalar domain", "dvar int z in 0..10;\nmaximize z;", "", 10),
    # Members of S = {1, 3} get 1, the others 5: 1 + 5 + 1 = 7.
    ("membership tests", "{int} S = {1, 3};\nrange R = 1..3;\ndvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
     "subject to {\n  forall(i in R: i in S) x[i] <= 1;\n  forall(i in R: i not in S) x[i] <= 5;\n}", "", 7),
    # Over texts and a set from the data: a, c -> 1 and b -> 7: 9.
    ("if and else over data", '{string} S = ...;\n{string} T = ...;\ndvar float+ x[T];\nmaximize sum(t in T) x[t];\n'
     "subject to {\n  forall(t in T) {\n    if (t in S) {\n      x[t] <= 1;\n    } else {\n      x[t] <= 7;\n    }\n  }\n}",
     'S = {"a", "c"};\nT = {"a", "b", "c"};', 9),
    # n = 0: the else branch, y <= 4.
    ("if without braces", "int n = ...;\ndvar float+ y;\nmaximize y;\nsubject to { if (n > 1) y <= 3; else y <= 4; }",
     "n = 0;", 4),
    # n = 2: only the then branch, and no else: y <= 3.
    ("if without else", "int n = ...;\ndvar float+ y;\nmaximize y;\nsubject to { if (n > 1) y <= 3; y <= 10; }",
     "n = 2;", 3),
    # M = hours = 3 columns, each at most 3: 9.
    ("a scalar computed from data", "int hours = ...;\nint M = hours;\nrange T = 1..M;\ndvar float+ x[T];\n"
     "maximize sum(t in T) x[t];\nsubject to { forall(t in T) x[t] <= M; }", "hours = 3;", 9),
    # d = 2c + 1 = 3, 5, 7 bounds the columns: 15; top = d[3] = 7 leaves the total free (<= 107).
    ("an array computed from data", "range R = 1..3;\nfloat c[R] = ...;\nfloat d[i in R] = 2 * c[i] + 1;\n"
     "float top = d[3];\ndvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
     "subject to { forall(i in R) x[i] <= d[i]; sum(i in R) x[i] <= top + 100; }", "c = [1, 2, 3];", 15),
    # The loop variable i hides the parameter i = 5 inside its loop: x[i] <= i gives
    # 1 + 2 + 3 = 6 (15 if the parameter were read); the inner j hides the outer j.
    ("loop variables that hide other names", "int i = 5;\nrange R = 1..3;\ndvar float+ x[R];\n"
     "maximize sum(i in R) x[i];\nsubject to {\n  forall(i in R) x[i] <= i;\n"
     "  forall(j in R) forall(j in 1..1) x[3] <= j + 1;\n  forall(j in R) x[j] <= i;\n}", "", 1 + 2 + 2),
    # Two units from s to t: s -> a -> t costs 1 + 2 = 3 a unit, s -> t 5: 6.
    ("tuple patterns", "tuple Arc { string o; string d; float c; }\n{Arc} E = ...;\n{string} N = ...;\n"
     "dvar float+ f[E];\nminimize sum(<o, d, c> in E) c * f[<o, d, c>];\nsubject to {\n"
     '  forall(n in N: n != "s" && n != "t")\n'
     "    sum(<o, d, c> in E: d == n) f[<o, d, c>] == sum(<o, d, c> in E: o == n) f[<o, d, c>];\n"
     '  sum(<o, d, c> in E: o == "s") f[<o, d, c>] == 2;\n}',
     'N = {"s", "a", "t"};\nE = {<"s", "a", 1>, <"a", "t", 2>, <"s", "t", 5>};', 6),
    # 9 cells less the 3 above the diagonal (ordered i < j) and the 3 on it: 3.
    ("ordered pairs and asSet", "range R = 1..3;\n{int} S = asSet(R);\ndvar boolean x[R][R];\n"
     "maximize sum(i, j in asSet(R)) x[i][j];\n"
     "subject to {\n  forall(ordered i, j in R) x[i][j] == 0;\n  forall(i in S) x[i][i] == 0;\n}", "", 3),
    # The with clause only checks the data: one arc, at most 2.
    ("a with clause", "tuple A { string o; string d; }\n{string} N = ...;\n{A} E with o in N, d in N = ...;\n"
     "dvar float+ f[E];\nmaximize sum(e in E) f[e];\nsubject to { forall(e in E) f[e] <= 2; }",
     'N = {"a", "b"};\nE = {<"a", "b">};', 2),
    # big = (x >= 3) must hold, y <= x - 2 and x <= 6: y = 4.
    ("a dexpr that is a comparison", "dvar int x in 0..10;\ndvar int y in 0..10;\ndexpr int big = x >= 3;\n"
     "maximize y;\nsubject to { big == 1; y <= x - 2; x <= 6; }", "", 4),
    # Assertions that hold change nothing: min y with y >= n = 2.
    ("asserts that hold", "int n = ...;\nassert n > 0;\nassert forall(i in 1..2) i <= n;\ndvar float y;\n"
     "minimize y;\nsubject to { y >= n; }", "n = 2;", 2),
    # card(S) = 2 bounds both columns: 4.
    ("card of a set", '{string} S = ...;\nrange T = 1..2;\ndvar float+ x[T];\nmaximize sum(t in T) x[t];\n'
     "subject to { forall(t in T) x[t] <= card(S); }", 'S = {"a", "b"};', 4),
]


@pytest.mark.parametrize("construct, model, data, optimum", OPTIMUM_CASES, ids=[c[0] for c in OPTIMUM_CASES])
def test_constructs_solve_to_their_optimum(tmp_path, construct, model, data, optimum):
    assert solve_text(tmp_path, model, data) == ("OPTIMAL", pytest.approx(optimum))


# Functions of data inside constraints (the optimum each model would have, worked by hand, and
# the first call the Gurobi back end meets): the HiGHS back end has no evaluation of a function
# call and the Gurobi back end writes none but sqrt; both refuse them.
FUNCTION_CASES = [
    # x[i] >= ceil(d[i]) with d = 1.5, 2, 2.1: 2 + 2 + 3 = 7.
    ("ceil of data", "range R = 1..3;\nfloat d[R] = ...;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
                     "subject to { forall(i in R) x[i] >= ceil(d[i]); }", "d = [1.5, 2, 2.1];", 7, "ceil"),
    # floor + round + ftoi of 2.5 -> 2 + 3 + 2 = 7 for one variable.
    ("floor round ftoi", "float d = ...;\ndvar float y;\nminimize y;\nsubject to { y >= floor(d) + round(d) + ftoi(d); }",
     "d = 2.5;", 7, "floor"),
    # x[i] >= abs(d[i]) + d[i] % 3 with d = -4, 5 (ints; C remainder -1 and 2): 3 + 7 = 10.
    ("abs and mod of data", "range R = 1..2;\nint d[R] = ...;\ndvar float x[R];\nminimize sum(i in R) x[i];\n"
                            "subject to { forall(i in R) x[i] >= abs(d[i]) + d[i] % 3; }", "d = [-4, 5];", 10, "abs"),
    # div(7, d) with d = 2 -> 3; pow(d, 3) -> 8; d ^ 2 -> 4: 15.
    ("div and powers", "int d = ...;\ndvar float y;\nminimize y;\nsubject to { y >= div(7, d) + pow(d, 3) + d ^ 2; }",
     "d = 2;", 15, "div"),
]


@pytest.mark.parametrize("construct, model, data, optimum, refused", FUNCTION_CASES,
                         ids=[c[0] for c in FUNCTION_CASES])
def test_functions_of_data_in_constraints_are_refused(tmp_path, solver, construct, model, data, optimum, refused):
    mod, dat = model_files(tmp_path, model, data)
    with pytest.raises((NotImplementedError, SemanticError)) as err:
        solve(mod, dat, solver=solver)
    assert str(err.value) == {
        "scipy": "Expression type 'funcall' is not supported by the SciPy code generator.",
        "gurobi": f"Semantic Error (Line {model.count(chr(10)) + 1}): Unsupported function call '{refused}' in "
                  "expression. Hint: use only the functions supported by this implementation, or precompute the "
                  "value in data or an auxiliary parameter."}[solver]


# ---------------------------------------------------------------------------
# refusals: the construct and its line, with a hint that fits

REFUSALS = [
    ("main block", "dvar float x;\nminimize x;\nmain {\n  thisOplModel.generate();\n}\n", 3,
     "'main' blocks (flow control by script) are not supported: scripting is not supported"),
    ("abs of a variable", "dvar float x;\nminimize\n  abs(x);", 3,
     "the function abs() applies to data only, not to decision variables"),
    ("power of a variable", "dvar float x;\nminimize x ^ 2;", 2,
     "the function pow() applies to data only, not to decision variables"),
    ("mod of a variable", "dvar int x;\nsubject to {\n  x % 2 == 1;\n}", 3,
     "the function mod() applies to data only, not to decision variables"),
    ("bounds chained both ways", "dvar float x;\nsubject to {\n  1 <= x >= 0;\n}", 3,
     "only bounds in one direction can be chained"),
    ("three chained comparisons", "dvar float x;\nsubject to { 1 <= x <= 2 <= 3; }", 2,
     "at most two comparisons can be chained"),
    ("a domain range from the data", "range T = ...;\ndvar int x in T;", 2,
     "the domain range 'T' takes its ends from the data"),
    ("an unterminated script block", "dvar float x;\nexecute {\n  x = 1;\n", 4,
     "unterminated block opened on line 2"),
    ("mod by zero in a constant", "int a = 7 % 0;", 1, "mod() by zero"),
    ("a function with too many arguments", "int a = abs(1, 2);", 1, "abs() takes 1 argument(s), got 2"),
    ("an if over a variable", "dvar float z;\ndvar float+ y;\nsubject to {\n  if (z > 1) y <= 3;\n}", 4,
     "an 'if' whose condition depends on decision variables is not supported"),
    ("membership of a variable", "{int} S = {1};\ndvar int z;\nsubject to {\n  z in S;\n}", 4,
     "a membership test ('in') applies to data and loop indices only"),
    ("a parameter computed from a variable", "dvar float z;\nfloat p = 2 * z;", 2,
     "the parameter 'p' is computed from decision variables"),
    # A named range or a loop's range aggregating data at an end is worked out with the data;
    # a dimension written a..b is not.
    ("card in the end of a dimension", "{string} S = ...;\nint n = card(S);\ndvar float x[1..n];", 3,
     "the ends of a range cannot use sums or card()"),
    ("a variable at the end of a loop's range", "dvar float z;\ndvar float x;\nminimize sum(i in 1..z) x;", 3,
     "the ends of a range are data: they cannot use decision variables"),
    ("a variable at the end of a range", "dvar float z;\nrange T = 1..z;", 2,
     "the ends of a range are data: they cannot use decision variables"),
    ("a tuple pattern of the wrong size", "tuple P { int a; int b; }\n{P} S = {<1, 2>};\ndvar float x;\n"
     "minimize sum(<a> in S) a * x;", 4, "the tuple pattern has 1 names but tuple type 'P' has 2 fields"),
    ("a tuple pattern over a range", "range R = 1..2;\ndvar float x;\nminimize sum(<a, b> in R) a * x;", 3,
     "a tuple pattern <...> needs a set of tuples after 'in'"),
    ("max over variables", "range R = 1..3;\ndvar float+ x[R];\nsubject to {\n  max(i in R) x[i] <= 3;\n}", 4,
     "max(i in ...) applies to data only, not to decision variables"),
    ("ordered over a set", "{int} S = {3, 1};\ndvar float x;\nminimize sum(ordered i, j in S) x;", 3,
     "'ordered' is supported over ranges only"),
    ("a set operation over two types", '{int} A = {1};\n{string} B = {"a"};\n{int} C = A union B;', 3,
     "'union' joins a set of int with a set of string"),
    ("an array of sets from an expression without index names", "{int} S[1..2] = {1};", 1,
     "an array of sets computed from an expression names its indices"),
    ("an assert on a variable", "dvar float x;\nassert x >= 0;", 2,
     "an assert on decision variables is not supported"),
    ("an int computed with a division", "int n = ...;\nint half = n / 2;", 2,
     "the int parameter 'half' is computed with '/'"),
    ("a computed array without index names", "range R = 1..2;\nfloat c[R] = [1, 2];\nfloat d[R] = c[1];", 3,
     "an array computed from an expression names its indices"),
]


@pytest.mark.parametrize("construct, text, line, message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_name_the_construct_and_its_line(construct, text, line, message):
    with pytest.raises(SemanticError) as err:
        parse(text)
    assert err.value.lineno == line
    assert message in err.value.message
    assert "avoid filtered declarations" not in err.value.message  # no generic hint that does not fit


# In data the model computes (a set written by comprehension), where the functions are
# worked out before a back end runs.
@pytest.mark.parametrize("model, data, message", [
    ("int d = ...;\n{int} S = {i | i in 1..2: i % d == 0};\ndvar float y;\nminimize y;\n"
     "subject to { y >= card(S); }", "d = 0;", "mod() by zero"),
    ("float d = ...;\n{int} S = {i | i in 1..2: div(d, 2) == i};\ndvar float y;\nminimize y;\n"
     "subject to { y >= card(S); }", "d = 2.5;", "div() needs whole numbers (int)"),
])
def test_functions_of_data_that_have_no_value_are_errors(tmp_path, model, data, message):
    with pytest.raises(SemanticError, match=re.escape(message)):
        solve_text(tmp_path, model, data)


# ---------------------------------------------------------------------------
# one string reader for .mod and .dat

@pytest.mark.parametrize("written, value", [
    (r"a\vb", "a\vb"), (r"a\tb", "a\tb"), (r"\u00e9", "\u00e9"), (r"a\/b", "a/b"), (r"\0", "\0"),
    ("ab\\\ncd", "abcd"),
])
def test_model_and_data_strings_read_alike(written, value):
    ast = parse(f'string s = "{written}";\nstring t = ...;')
    assert ast["declarations"][0]["value"] == value
    assert _native.parse_data(f't = "{written}";', ast)["t"] == value


@pytest.mark.parametrize("written", [r"\q", r"\u12", "a\nb"])
def test_model_and_data_refuse_the_same_strings(written):
    with pytest.raises(SemanticError):
        parse(f'string s = "{written}";')
    with pytest.raises(SemanticError):
        _native.parse_data(f's = "{written}";', None)


# ---------------------------------------------------------------------------
# whole models in each style, with optima known independently

PRODUCTION_MOD = """using CPLEX;
// Resources and products, constraints declared first and assigned in the block.
{string} Products = ...;
{string} Resources = ...;
float profit[Products] = ...;
float use[Resources][Products] = ...;
float capacity[Resources] = ...;
dvar float+ make[Products];
constraint ctCap[Resources];
execute PARAMS {
  cplex.epgap = 0;
}
maximize sum(p in Products) profit[p] * make[p];
subject to {
  forall(r in Resources)
    ctCap[r] = sum(p in Products) use[r][p] * make[p] <= capacity[r];
}
execute DISPLAY {
  for (var p in Products) writeln(p, ": ", make[p]);
}
"""
PRODUCTION_DAT = """Products = {"doors", "windows",};
Resources = {"plant1", "plant2", "plant3"};
profit = [3, 5];
use = [[1, 0], [0, 2], [3, 2],];
capacity = [4, 12, 18];
"""

TRANSPORT_MOD = """{string} Plants = ...;
{string} Markets = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;
float cost[Plants][Markets] = ...;
float cap = ...;
dvar float+ ship[Plants][Markets];
minimize sum(p in Plants, m in Markets) cost[p][m] * ship[p][m];
subject to {
  forall(p in Plants) sup[p]: sum(m in Markets) ship[p][m] <= supply[p];
  forall(m in Markets) dem[m]: sum(p in Plants) ship[p][m] >= demand[m];
  forall(p in Plants, m in Markets) lim[p][m]: 0 <= ship[p][m] <= cap;
}
"""
TRANSPORT_DAT = """Plants = {"a", "b"};
Markets = {"x", "y"};
supply = #[a: 10, b: 10]#;
demand = #[x: 8, y: 6]#;
cost = [[1, 3], [2, 1]];
cap = infinity_is_not_data;
"""

KNAPSACK_MOD = """int n = 4;
range R = 1..n;
{int} Odd = {i | i in R: i % 2 == 1};
range Q = 0..3;
int w[R] = [2, 3, 4, 5];
int v[R] = [3, 4, 5, 6];
int budget = ...;
dvar int x[R] in Q;
maximize sum(i in R) v[i] * x[i];
subject to {
  2 <= sum(i in R) x[i] <= 5;
  2 * sum(i in R) w[i] * x[i] <= 2 * budget;
  forall(i, j in R: i < j) x[i] + x[j] <= 4 - (i in Odd);
}
"""


def knapsack_by_enumeration(budget):
    w, v = [2, 3, 4, 5], [3, 4, 5, 6]
    best = None
    for x in itertools.product(range(4), repeat=4):
        if not 2 <= sum(x) <= 5 or sum(a * b for a, b in zip(w, x)) > budget:
            continue
        if any(x[i] + x[j] > 4 - ((i + 1) % 2) for i in range(4) for j in range(i + 1, 4)):
            continue
        value = sum(a * b for a, b in zip(v, x))
        best = value if best is None else max(best, value)
    return best


def test_production_in_the_old_style(tmp_path):
    # Two products, three plants: max 3 d + 5 w with d <= 4, 2 w <= 12, 3 d + 2 w <= 18
    # has its optimum 36 at d = 2, w = 6 (the corner of the last two rows).
    assert solve_text(tmp_path, PRODUCTION_MOD, PRODUCTION_DAT) == ("OPTIMAL", pytest.approx(36))


def test_transport_with_indexed_labels(tmp_path):
    # Each market is served by its cheapest plant (a -> x at 1, b -> y at 1), within
    # the supplies: 8 + 6 = 14; a cap of 7 per route moves 1 unit of x to b at 2: 15.
    data = TRANSPORT_DAT.replace("cap = infinity_is_not_data;", "cap = 100;")
    assert solve_text(tmp_path, TRANSPORT_MOD, data) == ("OPTIMAL", pytest.approx(14))
    data = TRANSPORT_DAT.replace("cap = infinity_is_not_data;", "cap = 7;")
    assert solve_text(tmp_path, TRANSPORT_MOD, data) == ("OPTIMAL", pytest.approx(15))


@pytest.mark.parametrize("budget", [6, 16, 30])
def test_integer_model_with_the_new_surface_against_enumeration(tmp_path, budget):
    assert solve_text(tmp_path, KNAPSACK_MOD, f"budget = {budget};") == (
        "OPTIMAL", pytest.approx(knapsack_by_enumeration(budget)))


# ---------------------------------------------------------------------------
# the grammar document's examples of these constructs run as shown

def grammar_block(marker):
    text = (pathlib.Path(__file__).resolve().parent.parent / "src" / "zarvo" / "grammars" /
            "Zarvo grammar.md").read_text(encoding="utf-8")
    blocks = text.split("```")[1::2]
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, marker
    return found[0]


@pytest.mark.parametrize("marker, optimum", [
    # min x with x >= 1.
    ("using CPLEX;", 1),
    # max v1 + v2 + w: w <= 2, v[i] + w <= 3 and v[i] <= c[i] give v = (1, 1), w = 2; the
    # total v1 + v2 <= 2 holds: 4.
    ("constraint total;", 4),
    # u["a"] <= 1 (a is in S) and u["b"] <= n = 2: 3.
    ("if (t in S) {", 3),
])
def test_the_grammar_documents_examples_of_the_surface_solve(tmp_path, marker, optimum):
    assert solve_text(tmp_path, grammar_block(marker)) == ("OPTIMAL", pytest.approx(optimum))


MAX_AGG = "Expression type 'max_agg' is not supported by the SciPy code generator."


@pytest.mark.parametrize("model, data, optimum", [
    # M = max d = 9 and m = min of d[2], d[3] = 2: each column at most 7, 21.
    ("range R = 1..3;\nfloat d[R] = ...;\nfloat M = max(i in R) d[i];\n"
     "float m = min(i in R: i > 1) d[i];\ndvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
     "subject to { forall(i in R) x[i] <= M - m; x[1] + max(j in R) d[j] <= 100; }", "d = [4, 9, 2];", 21),
    # The grammar document's computed parameters. cap = 3, 5; hours = 2: twice = 6, 10,
    # M * k = 4, bigM = 5: 5 + 9 = 14.
    (grammar_block("int M = hours;"), 'Shops = {"p", "q"};\ncap = [3, 5];\nhours = 2;', 14),
], ids=["max and min over data", "the grammar document's computed parameters"])
def test_max_and_min_over_data_in_parameters_and_constraints(tmp_path, solver, model, data, optimum):
    # The HiGHS back end works them out only where the data is computed (sets, array
    # comprehensions, range ends); in a parameter used by the constraints it refuses them.
    if solver == "scipy":
        with pytest.raises(NotImplementedError, match=re.escape(MAX_AGG)):
            solve_text(tmp_path, model, data, solver)
        return
    assert solve_text(tmp_path, model, data, solver) == ("OPTIMAL", pytest.approx(optimum))


def test_a_failed_assert_leaves_no_solution(tmp_path, caplog):
    model = "int n = ...;\nassert n > 0;\ndvar float y;\nminimize y;\nsubject to { y >= n; }"
    caplog.set_level(logging.WARNING, logger="zarvo.zarvo_core")
    assert solve_text(tmp_path, model, "n = -1;")[0] == "INFEASIBLE"
    assert ("Line 2: 'assert' is checked as a constraint on the data: if it fails, the model is reported "
            "infeasible") in [r.getMessage() for r in caplog.records]


FACILITY_MOD = """using CPLEX;
tuple Site { key string name; float fixed; float cap; }
{Site} Sites = ...;
{string} Customers = ...;
float demand[Customers] = ...;
float cost[Sites][Customers] = ...;
float totalDemand = sum(c in Customers) demand[c];
dvar boolean open[Sites];
dvar float+ serve[Sites][Customers];
dexpr float fixedCost = sum(s in Sites) s.fixed * open[s];
minimize fixedCost + sum(s in Sites, c in Customers) cost[s][c] * serve[s][c];
subject to {
  forall(c in Customers) ctDemand[c]: sum(s in Sites) serve[s][c] == demand[c];
  forall(s in Sites) ctCap[s]: sum(c in Customers) serve[s][c] <= s.cap * open[s];
  sum(s in Sites) s.cap * open[s] >= totalDemand;
}
execute {
  writeln("fixed cost: ", fixedCost);
}
"""
FACILITY_DAT = """Sites = {<"A", 10, 20>, <"B", 4, 8>};
Customers = {"x", "y"};
demand = [5, 3];
cost = [[1, 1], [2, 2]];
"""

PLANNING_MOD = """int T = ...;
range Periods = 1..T;
float demand[Periods] = ...;
float capacity = ...;
float holdCost = ...;
float prodCost[Periods] = ...;
dvar float+ make[Periods];
dvar float+ stock[0..T];
minimize sum(t in Periods) (prodCost[t] * make[t] + holdCost * stock[t]);
subject to {
  stock[0] == 0;
  forall(t in Periods) {
    balance[t]: stock[t - 1] + make[t] == demand[t] + stock[t];
    0 <= make[t] <= capacity;
    if (t == T) stock[t] == 0;
  }
}
"""

ASSIGNMENT_MOD = """int n = ...;
range W = 1..n;
int cost[W][W] = ...;
dvar boolean x[W][W];
constraint one[W];
minimize sum(i, j in W) cost[i][j] * x[i][j];
subject to {
  forall(i in W) one[i] = sum(j in W) x[i][j] == 1;
  forall(j in W) sum(i in W) x[i][j] == 1;
  forall(ordered i, j in W) x[i][1] + x[j][1] <= 1;
  forall(i in {k | k in W: k % 2 == 0}) x[i][i] <= 1;
}
"""
ASSIGNMENT_COST = [[4, 2, 8], [4, 3, 7], [3, 1, 6]]


def test_facility_location_with_tuples_and_computed_data(tmp_path):
    # Open A alone: 10 + 8 units at 1 = 18; B alone: 4 + 8 at 2 = 20; both: 14 + 8 = 22.
    assert solve_text(tmp_path, FACILITY_MOD, FACILITY_DAT) == ("OPTIMAL", pytest.approx(18))


def test_production_planning_over_periods(tmp_path):
    # Demand 2, 4, 6 at most 5 a period; every unit costs the same wherever it is made
    # (1 + 2 holding = 2 made later, ...): 2 * 1 + 4 * 2 + 6 * 3 = 28.
    data = "T = 3;\ndemand = [2, 4, 6];\ncapacity = 5;\nholdCost = 1;\nprodCost = [1, 2, 3];"
    assert solve_text(tmp_path, PLANNING_MOD, data) == ("OPTIMAL", pytest.approx(28))
    # At most 3 a period the 12 units do not fit: 9 < 12.
    assert solve_text(tmp_path, PLANNING_MOD, data.replace("capacity = 5", "capacity = 3"))[0] == "INFEASIBLE"


def test_assignment_against_enumeration(tmp_path):
    best = min(sum(ASSIGNMENT_COST[i][p[i]] for i in range(3)) for p in itertools.permutations(range(3)))
    data = "n = 3;\ncost = " + str(ASSIGNMENT_COST) + ";"
    assert solve_text(tmp_path, ASSIGNMENT_MOD, data) == ("OPTIMAL", pytest.approx(best))


RECORDS_MOD = """tuple P { string name; int q; }
tuple A { P from; float c; }
{A} As = ...;
{string} K = ...;
P best[K] = ...;
dvar float+ f[As];
maximize sum(a in As) a.c * f[a] + sum(k in K) best[k].q;
subject to { forall(a in As) f[a] <= a.from.q; }
"""


def test_tuple_records_in_the_data_follow_the_declared_field_order(tmp_path):
    # Arcs (c 2, q 3) and (c 5, q 1) and best q 7: 2 * 3 + 5 * 1 + 7 = 18, whatever the
    # order in which the records name their fields.
    data = ('As = {#<c: 2, from: #<name: "p", q: 3>#>#, <<"r", 1>, 5>,};\nK = {"k"};\n'
            'best = [#<q: 7, name: "z">#];')
    assert solve_text(tmp_path, RECORDS_MOD, data) == ("OPTIMAL", pytest.approx(18))


@pytest.mark.parametrize("data, message", [
    ('As = {#<c: 2>#};\nK = {};\nbest = [];', "a tuple record of type 'A' lacks the field 'from'"),
    ('As = {#<c: 2, from: <"p", 1>, x: 1>#};\nK = {};\nbest = [];',
     "a tuple record of type 'A' gives a field that the type does not have"),
    ('As = {#<c: 2, c: 3>#};', "Field 'c' is given twice in a tuple record"),
])
def test_tuple_records_that_do_not_fit_their_type_are_errors(tmp_path, data, message):
    with pytest.raises(SemanticError, match=re.escape(message)) as err:
        solve_text(tmp_path, RECORDS_MOD, data)
    assert err.value.lineno == 1


def test_a_tuple_record_where_no_tuple_is_declared_is_an_error():
    ast = parse("float p = ...;")
    with pytest.raises(SemanticError, match="gives a tuple record"):
        _native.parse_data("p = #<a: 1>#;", ast)
