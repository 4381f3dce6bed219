"""Constraints written out one by one at the model's top level (`c1: 3*x[1] + 2*x[2] - y
<= 5;`) are lowered as a forall block's compiled rows are; with the compiled roads off,
every one goes through the dispatcher's forms. Both roads must give the same problem, the
same LP and MPS files, the same solution and the same errors with their lines, also for
rows the compiled road hands to the forms (bounds, one-name sides, strict comparisons,
truth values) and for rows it declines half-way (an index outside its range); the Gurobi
back end, which writes its rows its own way, finds the same optima."""

import pytest

from build_roads import assert_same_every_way, build
from model_files import model_files
from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.linear_problem_highs import export_linear_problem
from zarvo.sparse_backend import SciPyCSCCodeGenerator
from zarvo.gurobi_backend import GurobiCodeGenerator
from zarvo.zarvo_core import _parse, _solve_problem, solve

HEAD = """
range I = 1..4;
float w[I] = [1.5, -2, 0.1, 3];
float k = 2.5;
int n = ...;
float huge = ...;
{string} Names = {"a", "b"};
dvar float x[I] in -10..10;
dvar float+ y;
dvar int z[I] in 0..5;
dvar boolean b[I];
dvar float s[Names] in 0..3;
{int} Gaps = {1, 3, 4};
dvar float g[Gaps] in 0..2;
dvar float v[-2..1][2..3] in -1..1;
dvar float u[-3..3] in -1..1;
float q[-3..3] = [1, 2, 3, 4, 5, 6, 7];
dexpr float e = x[1] + 2*x[2];
"""
DATA = "n = 3;\nhuge = infinity;\n"
OBJECTIVE = "maximize sum(i in I) x[i] - y + sum(i in I) z[i];\n"

CASES = {
    "labelled rows of products": """
        c1: 3*x[1] + 2*x[2] - y <= 5;
        c2: 8*x[3] + 9*x[4] + y >= 2;
        c3: 1*x[1] + 7*x[4] - y <= 20;""",
    "unlabelled rows, equalities and constants on both sides": """
        x[1] + x[2] + 1 == 3 - y;
        2 + x[3] - x[4] <= y + 4 - 1;
        5 >= x[1] + 0.5*x[2] + k;""",
    "bound-shaped rows stay bounds": """
        x[1] >= 0;
        x[2] <= 5;
        y <= 7;
        3 <= x[3];
        x[4] == 1;
        x[1] + x[2] >= -4;""",
    "one name against a name, and a variable on both sides": """
        x[1] <= x[2];
        y >= x[3];
        x[1] + y <= x[1] + 2;
        x[2] - x[2] + y <= 3;""",
    "repeated and cancelling columns": """
        x[1] + x[1] - 2*x[1] + y <= 3;
        x[2] + 3*x[2] - y >= 0.25;""",
    "float coefficients and data": """
        0.1*x[1] + 0.2*x[2] <= 0.3;
        w[1]*x[1] + w[3]*x[3] - k*y >= -1.5;
        n*x[2] - x[4] / 4 <= n / 3;""",
    "negation, parentheses and products on the right": """
        -x[1] + -(x[2] - y) <= 2;
        (x[3] + x[4]) * 2 >= 1 - y;
        x[1] * 3 - 2 * (y) <= 4;""",
    "strict comparisons": """
        x[1] + x[2] < 3;
        z[1] + z[2] > 1;
        y - x[3] > 0.5;""",
    "integer and boolean columns": """
        z[1] + 2*z[2] - z[3] <= 4;
        b[1] + b[2] + b[3] <= 2;
        b[1] == 1;
        x[1] + 3*b[4] >= 1;""",
    "truth values and implications among plain rows": """
        x[1] + x[2] <= 4;
        b[1] == 1 => x[3] >= 2;
        x[1] + y <= 3 || x[2] >= 1;
        x[4] != 2;
        x[3] + x[4] >= -2;""",
    "columns over a set of names": """
        s["a"] + s["b"] <= 4;
        2*s["a"] - x[1] >= 1;""",
    "columns over a set with gaps and over two ranges": """
        g[3] + 2*g[4] - g[1] <= 1;
        v[-2][2] + 3*v[1][3] - y <= 1;
        v[0][3] * 2 + x[1] * 0.5 >= -1;""",
    "zero, negative zero and large coefficients": """
        -0.0*x[1] + x[2] + 0*x[3] <= 0;
        1e300*x[1] + 1e300*x[2] <= 1e300;
        -3*x[4] + -2*y >= -8;""",
    "sums of boolean columns": """
        2*b[1] - b[2] >= 0;
        b[1] + b[2] == 1;
        b[3] + x[1] + b[4] <= 2;""",
    "a decision expression in a row": """
        e + y <= 3;
        2*x[3] + e >= -4;""",
    "a row between two bounds": """
        -1 <= x[1] + x[2] <= 3;""",
    "rows mixed with forall blocks": """
        x[1] + x[2] <= 4;
        forall(i in I) x[i] + y >= -3;
        x[3] - y >= -9;""",
    "an index outside its range": """
        x[1] + y <= 3;
        c2: 2*x[1] + 3*x[7] - y <= 5;""",
    "a name index outside its set": """
        s["a"] + s["c"] <= 4;""",
    "a non-integer index": """
        x[1] + x[2.5] <= 3;""",
    "an infinite coefficient": """
        x[1] + y <= 3;
        huge*x[1] + y <= 3;""",
    "an infinite right side": """
        x[1] + y <= huge;
        x[2] - y >= -huge;""",
    "coefficients that add up beyond the largest float": """
        1e308*x[1] + 1e308*x[1] + y <= 3;""",
    "an index outside a set with gaps": """
        g[2] + x[1] <= 3;""",
    "an index outside the second range": """
        x[1] + y <= 3;
        v[1][3] + 2*v[1][4] <= 1;""",
    "the largest index": """
        x[1] + y <= 3;
        2*v[9223372036854775807][2] + x[1] <= 1;""",
    "the largest index of a range from below zero": """
        u[-3] + 2*u[3] + y <= 3;
        3*u[9223372036854775807] + x[2] <= 1;""",
    "the largest index in a forall block": """
        forall(i in 1..2) 3*u[9223372036854775807] + x[i] <= 1;""",
    "the largest index of data in a forall block": """
        forall(i in 1..2) q[9223372036854775807] * x[i] <= 1;""",
    "a big-M bounded by a plain row": """
        c1: 2*x[1] + y <= 8;
        b[1] == 1 => y <= 2;
        c2: x[2] + 3*z[1] - y >= -4;
        (b[2] == 1) || (y >= 1);""",
    "rows around blocks and a plain block": """
        c1: x[1] + y <= 4;
        c2: x[2] - y >= -5;
        forall(i in I) x[i] + y >= -3;
        c3: 2*x[3] + x[4] <= 9;
        { c4: x[1] + x[4] <= 6; c5: 3*z[2] - z[3] >= -1; }
        x[2] >= -8;
        c6: x[3] + y <= 12;""",
}


def model(body):
    return HEAD + OBJECTIVE + "subject to {" + body + "\n}\n"


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("road", ["problem only", "problem", "script"])
def test_same_problem_script_and_error_on_both_roads(name, road):
    assert_same_every_way(model(CASES[name]), DATA, road)


ERRORS = [
    "an index outside its range",
    "a name index outside its set",
    "a non-integer index",
    "an index outside a set with gaps",
    "an infinite coefficient",
    "coefficients that add up beyond the largest float",
    "an index outside the second range",
    "the largest index",
    "the largest index of a range from below zero",
    "the largest index in a forall block",
    "the largest index of data in a forall block",
]


@pytest.mark.parametrize("name", ERRORS)
def test_errors_of_rows_name_no_line(name):
    # The sparse back end's errors carry no model line, on the road of the rows kept as
    # numbers as on the general one.
    text = build(model(CASES[name]), DATA, False, "problem only")
    assert text.startswith("error: "), text
    assert "(Line " not in text, text


def problem_on(road_compiled, text):
    ast = _native.parse_model(text)
    gen = SciPyCSCCodeGenerator(ast, _native.parse_data(DATA, ast))
    gen._compiled_roads = road_compiled
    return gen.build_problem(script_text=False)


@pytest.mark.parametrize("name", [n for n in CASES if n not in ERRORS])
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_same_problem_file_on_both_roads(name, suffix, tmp_path):
    written = []
    for compiled in (True, False):
        path = tmp_path / f"{compiled}{suffix}"
        export_linear_problem(problem_on(compiled, model(CASES[name])), path)
        written.append(path.read_bytes())
    assert written[0] == written[1]


@pytest.mark.parametrize("name", [n for n in CASES if n not in ERRORS])
def test_same_solution_on_both_roads(name):
    results = []
    for compiled in (True, False):
        record, solution, _ = _solve_problem(problem_on(compiled, model(CASES[name])))
        record.get("stats", {}).pop("time", None)
        results.append((record, None if solution is None else list(solution)))
    assert results[0] == results[1]


def test_the_compiled_road_lowers_top_level_rows():
    # A row that only the general linear row lowers gives the same matrix entries as
    # written: columns in order, a ">=" row negated into the "<=" block.
    problem = problem_on(True, model("c1: 3*x[2] + 2*x[1] - y <= 5;\nc2: 4*x[3] + y >= 2;"))
    dense = problem.A_ub_csr.toarray().tolist()
    names = list(problem.var_names)
    row = dict(zip(names, dense[0]))
    assert (row["x_1"], row["x_2"], row["y"]) == (2.0, 3.0, -1.0)
    row = dict(zip(names, dense[1]))
    assert (row["x_3"], row["y"]) == (-4.0, -1.0)
    assert list(problem.b_ub) == [5.0, -2.0]


def test_a_bad_index_is_the_general_roads_error():
    with pytest.raises(SemanticError) as compiled:
        problem_on(True, model("2*x[1] + 3*x[7] - y <= 5;"))
    with pytest.raises(SemanticError) as general:
        problem_on(False, model("2*x[1] + 3*x[7] - y <= 5;"))
    assert str(compiled.value) == str(general.value)


# Strict comparisons are shifted by each back end's own separation: their optima differ.
@pytest.mark.parametrize("name", [n for n in CASES if n not in ERRORS and n != "strict comparisons"])
def test_the_gurobi_back_end_finds_the_same_optimum(name, tmp_path, gurobipy):
    # The Gurobi back end writes every row its own way: the same optimum is a check of
    # the rows the sparse road folded straight into its row store.
    mod, dat = model_files(tmp_path, model(CASES[name]), DATA)
    sparse = solve(mod, dat, solver="scipy")
    if sparse["status"] == "ERROR":
        # a coefficient neither solver can take: the Gurobi solve ends with one line in words
        with pytest.raises(ValueError, match="coefficient of magnitude .* is too large to solve"):
            solve(mod, dat, solver="gurobi")
        return
    gurobi = solve(mod, dat, solver="gurobi")
    assert sparse["status"] == gurobi["status"]
    if gurobi.get("objective_value") is None:
        assert sparse.get("objective_value") is None
    else:
        assert sparse["objective_value"] == pytest.approx(gurobi["objective_value"], rel=1e-7, abs=1e-7)


# Rows the parser reads straight from the text; each also written so that it cannot (a
# comment before every ';', which the lexer skips), which must give the same tree.
PARSE_CASES = {
    "products, repeated": """
        c1: 3*x[1] + 2*x[2] - y <= 5;
        c2: 3*x[1] + 2*x[2] + y >= 1;
        c3: 2*x[2] + 3*x[1] - y == 0;""",
    "spaces, tabs and none": "\n        c1: 3 * x [ 2 ]  +\ty <= 5;\n        c2:x[1]+y<=5;\n        c3:\t7*x[3]-2>=y-1;",
    "numbers alone on either side": """
        c1: 5 <= x[1] + y;
        c2: 3 + 4 >= x[1] - 2;
        c3: 0 == x[4] - x[3];""",
    "unlabelled rows starting with a number or a variable": """
        3*x[1] + y <= 4;
        x[2] + 2*y >= 1;
        y - x[3] <= 2;""",
    "boolean and integer columns": """
        c1: 2*b[1] + b[2] <= 1;
        c2: z[1] + 3*z[2] - b[3] >= 0;""",
    "two rows on a line, a comment after them": """
        c1: x[1] + y <= 3; c2: x[2] - y >= -1; // both
        c3: x[3] + x[4] <= 2; /* after */""",
    "a row over two lines": """
        c1: x[1] +
            y <= 3;""",
    "a row between two bounds": """
        c1: 1 <= x[1] + y <= 3;""",
    "labels declared with constraint": """
        ct = x[1] + y <= 3;""",
    "inside an if block and a forall block": """
        if (n > 2) { c1: 3*x[1] + y <= 4; }
        forall(i in I) c2: 2*x[i] + y >= -3;""",
    "floats, parameters and decision expressions": """
        c1: 0.5*x[1] + y <= 1;
        c2: k*x[1] + w[2]*x[2] <= 3;
        c3: e + y <= 3;
        c4: 2*x[3] + e >= -4;""",
    "an index beyond the shared leaves": """
        c1: 2*x[2000000] + y <= 1;""",
    "a large number": """
        c1: 9223372036854775807*x[1] + y <= 1;""",
    "a number too large": """
        c1: 99999999999999999999*x[1] + y <= 1;""",
    "an undeclared name": """
        c1: 3*q[1] + y <= 5;""",
    "a scalar with an index, an array without one": """
        c1: y[1] + x[1] <= 2;""",
    "an array without its index": """
        c1: x + y <= 1;""",
    "an operator the rows do not have": """
        c1: x[1] * 2 + y <= 1;""",
    "a number followed by letters": """
        c1: 3x[1] + y <= 1;""",
}


def parsed(text):
    try:
        return repr(_native.parse_model(text))
    except SemanticError as exc:
        return f"error: {exc}"


@pytest.mark.parametrize("body", list(PARSE_CASES.values()) + list(CASES.values()),
                         ids=list(PARSE_CASES) + list(CASES))
def test_rows_read_from_the_text_give_the_tree_the_expression_parser_gives(body):
    text = HEAD.replace("range I", "constraint ct;\nrange I") + OBJECTIVE + "subject to {" + body + "\n}\n"
    assert parsed(text) == parsed(text.replace(";", "/**/;"))


# On the solve and export roads the parser keeps rows written out one by one as numbers
# for the sparse back end's build instead of a tree each; anything else that reads the
# model gets those rows as nodes. Both must be the model as written.
def held_with_rows(text):
    return _native.parse_model(text, held=True, plain_rows=True)


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("road", ["problem only", "script"])
@pytest.mark.parametrize("compiled", [True, False])
def test_rows_kept_as_numbers_build_the_problem_their_nodes_build(name, road, compiled):
    text = model(CASES[name])
    assert build(text, DATA, False, road, compiled, plain_rows=True) == build(text, DATA, False, road, compiled)


@pytest.mark.parametrize("body", list(PARSE_CASES.values()) + list(CASES.values()),
                         ids=list(PARSE_CASES) + list(CASES))
def test_rows_kept_as_numbers_read_as_the_nodes_of_the_text(body):
    text = HEAD.replace("range I", "constraint ct;\nrange I") + OBJECTIVE + "subject to {" + body + "\n}\n"
    try:
        held = repr(held_with_rows(text).to_dict())
    except SemanticError as exc:
        held = f"error: {exc}"
    assert held == parsed(text)


def test_the_gurobi_back_end_reads_kept_rows_as_nodes():
    text = model(CASES["rows around blocks and a plain block"])
    scripts = []
    for ast in (held_with_rows(text), _native.parse_model(text)):
        scripts.append(GurobiCodeGenerator(ast, _native.parse_data(DATA, ast)).generate_code())
    assert scripts[0] == scripts[1]


# Models whose columns are respelled (a parameter named like an element's column) or
# whose sets are computed from data (the kept rows become nodes before either is done),
# and one whose assert stands in the constraint list before them.
WHOLE_MODELS = {
    "a parameter named like a column": (
        "float x_1 = 2;\ndvar float x[1..2] in 0..10;\ndvar float y in 0..5;\n"
        "maximize x[1] + x[2] + y;\nsubject to {\n  c1: 3*x[1] + 2*x[2] + y <= 12;\n"
        "  c2: x[1] - x[2] <= 1;\n}\n", ""),
    "a set computed from its data": (
        "int n = ...;\n{int} S = {i | i in 1..n : i > 1};\ndvar float x[1..3] in 0..10;\n"
        "maximize sum(i in S) x[i] + x[1];\nsubject to {\n  c1: 2*x[1] + x[2] + x[3] <= 7;\n"
        "  forall(i in S) x[i] <= i;\n  c2: x[2] + 4*x[3] >= 1;\n}\n", "n = 3;\n"),
    "an assert before the rows": (
        "int n = ...;\ndvar float x[1..3] in 0..10;\nassert n >= 2;\nmaximize x[1] + x[2] + x[3];\n"
        "subject to {\n  c1: 2*x[1] + x[2] + x[3] <= 7;\n  c2: x[2] + 4*x[3] <= 9;\n}\n", "n = 3;\n"),
}


@pytest.mark.parametrize("name", WHOLE_MODELS)
def test_kept_rows_where_the_model_is_rewritten(name):
    text, data = WHOLE_MODELS[name]
    built = []
    for plain_rows in (True, False):
        ast, data_dict = _parse(text, data, held=True, plain_rows=plain_rows)
        problem = SciPyCSCCodeGenerator(ast, data_dict).build_problem(script_text=False)
        record, solution, _ = _solve_problem(problem)
        built.append((list(problem.var_names), problem.A_ub_csr.toarray().tolist(), list(problem.b_ub),
                      record["objective_value"], list(solution)))
    assert built[0] == built[1]


# Random models of rows written out one by one, the form kept as numbers, solved through
# the solve road on both back ends and checked against an oracle that shares no code with
# the compiler: every integer point enumerated, or SciPy's linprog on the matrix written
# here from the same numbers. Equalities and rows drawn to pass through a point put the
# optimum on a row's boundary.
def random_rows_model(seed, integer):
    import random

    rng = random.Random(seed)
    kind = "int" if integer else "float"
    names = ["x[1]", "x[2]", "x[3]", "y"]

    def chain(terms):
        # a + b - c ... with whole numbers written without a sign of their own (a leading
        # negative term after "0"), as the rows written out one by one have them
        text = ""
        for a, column in terms:
            word = str(abs(a)) if column is None else f"{abs(a)}*{names[column]}"
            text += (("0 - " if a < 0 else "") if not text else (" - " if a < 0 else " + ")) + word
        return text

    rows, text_rows = [], []
    point = [rng.randint(0, 4) for _ in range(3)] + [rng.randint(0, 3)]
    for k in range(rng.randint(2, 4)):
        left = {c: rng.choice([-3, -2, -1, 1, 2, 3]) for c in rng.sample(range(4), 2)}
        right = {rng.randrange(4): rng.choice([1, 2])} if rng.random() < 0.4 else {}
        constant = rng.randint(-3, 3)
        op = rng.choice(["<=", ">=", "=="] if k else ["<=", ">="])
        # sum(left) - sum(right) op rhs, through the drawn point on most rows
        at_point = sum(a * point[c] for c, a in left.items()) - sum(a * point[c] for c, a in right.items())
        rhs = at_point if rng.random() < 0.7 else rng.randint(-6, 6)
        rows.append((left, right, op, rhs))
        written_left = [(a, c) for c, a in left.items()] + [(constant, None)]
        written_right = [(a, c) for c, a in right.items()] + [(rhs + constant, None)]
        text_rows.append(f"  c{k + 1}: {chain(written_left)} {op} {chain(written_right)};")
    objective = [rng.randint(-3, 3) for _ in range(4)]
    model = (f"dvar {kind} x[1..3] in 0..4;\ndvar {kind} y in 0..3;\n"
             f"maximize {chain([(a, c) for c, a in enumerate(objective)])};\n"
             "subject to {\n" + "\n".join(text_rows) + "\n}\n")
    return model, rows, objective


def oracle_optimum(rows, objective, integer):
    """The best objective, or None when no point satisfies the rows."""
    import itertools

    import numpy as np
    from scipy.optimize import linprog

    def coefficients(left, right):
        a = [0.0] * 4
        for c, v in left.items():
            a[c] += v
        for c, v in right.items():
            a[c] -= v
        return a

    if integer:
        best = None
        for p in itertools.product(range(5), range(5), range(5), range(4)):
            ok = True
            for left, right, op, rhs in rows:
                v = sum(a * x for a, x in zip(coefficients(left, right), p))
                ok = ok and (v <= rhs if op == "<=" else v >= rhs if op == ">=" else v == rhs)
            if ok:
                value = sum(c * x for c, x in zip(objective, p))
                best = value if best is None else max(best, value)
        return best
    a_ub, b_ub, a_eq, b_eq = [], [], [], []
    for left, right, op, rhs in rows:
        a = coefficients(left, right)
        if op == "==":
            a_eq.append(a)
            b_eq.append(rhs)
        else:
            sign = 1 if op == "<=" else -1
            a_ub.append([sign * v for v in a])
            b_ub.append(sign * rhs)
    res = linprog(-np.array(objective, dtype=float), A_ub=a_ub or None, b_ub=b_ub or None,
                  A_eq=a_eq or None, b_eq=b_eq or None, bounds=[(0, 4)] * 3 + [(0, 3)], method="highs")
    return -res.fun if res.status == 0 else None


RANDOM_ROWS = [(seed, integer) for seed in range(24) for integer in (True, False)]


def assert_oracle_optimum(tmp_path, seed, integer, solver):
    model, rows, objective = random_rows_model(seed, integer)
    expected = oracle_optimum(rows, objective, integer)
    result = solve(*model_files(tmp_path, model), solver=solver)
    if expected is None:
        assert result.get("objective_value") is None and result["status"] != "OPTIMAL", (model, result)
    else:
        assert result["status"] == "OPTIMAL", (model, result)
        assert result["objective_value"] == pytest.approx(expected, abs=1e-6), model


@pytest.mark.parametrize("seed,integer", RANDOM_ROWS)
def test_kept_rows_reach_the_oracles_optimum(seed, integer, tmp_path):
    assert_oracle_optimum(tmp_path, seed, integer, "scipy")


@pytest.mark.parametrize("seed,integer", RANDOM_ROWS)
def test_the_gurobi_back_end_reaches_the_oracles_optimum(seed, integer, tmp_path, gurobipy):
    assert_oracle_optimum(tmp_path, seed, integer, "gurobi")
