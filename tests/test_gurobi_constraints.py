"""The Gurobi back end's constraint section: constraint snippets and the rows they become;
then, for each family of forms, small models whose optimum is known by enumeration, solved
with gurobipy and with the sparse back end, with optima on the boundaries (a strict bound,
a big-M bound, a count threshold)."""

import contextlib
import io
import itertools

import pytest

import zarvo
from gurobi_script import constraint_section
from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.gurobi_backend import GurobiCodeGenerator

DECLS = ("dvar int x in 0..3;\ndvar int y in 0..3;\ndvar boolean b;\ndvar float z in 0..5;\n"
         "dvar int q[1..3] in 0..2;\n")


def script(model_text, data_text=None):
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast) if data_text else {}
    return GurobiCodeGenerator(ast, data).generate_code()


def rows(constraints, decls=DECLS):
    """The lines of the constraint section."""
    return constraint_section(script(decls + f"minimize x;\nsubject to {{ {constraints}; }}\n"))


def run_gurobi(model_text, data_text=None):
    results_container = {}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(script(model_text, data_text), "<gurobi script>", "exec"),
             {"results_container": results_container})
    return results_container["gurobi_output"], out.getvalue()


def run_sparse(tmp_path, model_text):
    model = tmp_path / "m.mod"
    model.write_text(model_text)
    with contextlib.redirect_stdout(io.StringIO()):
        return zarvo.solve(str(model))


def best(objective, feasible, *domains, sense=max):
    return sense(objective(*p) for p in itertools.product(*domains) if feasible(*p))


# ---------------------------------------------------------------- snippets -> rows

# The lines that build the list of 0/1 terms of sum(i in 1..3) (q[i] >= 1), each named by its
# pass of the loop.
COUNT_OF_Q_AT_LEAST_1 = [
    "_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons",
    "for i in range(1, 3 + 1):",
    "    cmp_aux_1_i = model.addVar(vtype=GRB.BINARY, name='cmp_aux_1_i')  # reified (q[i] >= 1)",
    "    # Reify (q[i] >= 1) -> cmp_aux_1_i",
    "    _zv_reify(cmp_aux_1_i, q[i], 1, '>=', ('aux_reify_cmp_aux_1_i' + '[' + ','.join(str(v) for v in [i]) + ']'))",
    "    _cmp_sum_list_1.append(cmp_aux_1_i)",
    "_cmp_sum_list_1_len = len(_cmp_sum_list_1)  # cardinality of comparison terms"]


@pytest.mark.parametrize("constraint, lines", [
    ("x >= 3", ["model.addConstr(x >= 3, name='c0')"]),
    ("ct: x <= 3", ["model.addConstr(x <= 3, name='ct')"]),
    # strict comparisons and disequalities take their form when the script runs: rounded on
    # whole-valued sides, shifted by EPS on continuous ones
    ("x > 2.5", ["_zv_require(x, 2.5, '>', 'c0')"]),
    ("z < 3", ["_zv_require(z, 3, '<', 'c0')"]),
    ("x != y", ["_zv_require(x, y, '!=', ('c0_neq1', 'c0_neq2'))"]),
    # a comparison compared with a truth literal is the comparison or its negation
    ("(x >= 2) == true", ["model.addConstr(x >= 2, name='c0')"]),
    ("(x >= 2) == false", ["_zv_require(x, 2, '<', 'c0')"]),
    ("(x >= 2) != true", ["_zv_require(x, 2, '<', 'c0')"]),
    ("(x == 2) == false", ["_zv_require(x, 2, '!=', ('c0_neq1', 'c0_neq2'))"]),
    # a boolean variable tied to a comparison
    ("b == (x >= 2)",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_1')",
      "# Reify (x >= 2) -> _cmp_expr_1",
      "_zv_reify(_cmp_expr_1, x, 2, '>=', 'aux_reify__cmp_expr_1')",
      "model.addConstr(b == _cmp_expr_1, name='c0')"]),
    # not/and/or trees as 0/1 expressions
    ("x >= 1 || y >= 2",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_1')",
      "# Reify (x >= 1) -> _cmp_expr_1",
      "_zv_reify(_cmp_expr_1, x, 1, '>=', 'aux_reify__cmp_expr_1')",
      "_cmp_expr_2 = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_2')",
      "# Reify (y >= 2) -> _cmp_expr_2",
      "_zv_reify(_cmp_expr_2, y, 2, '>=', 'aux_reify__cmp_expr_2')",
      "_or_bool_1 = model.addVar(vtype=GRB.BINARY, name='_or_bool_1_c0')",
      "model.addConstr(_or_bool_1 >= _cmp_expr_1, name='c0_or_l')",
      "model.addConstr(_or_bool_1 >= _cmp_expr_2, name='c0_or_r')",
      "model.addConstr(_or_bool_1 <= _cmp_expr_1 + _cmp_expr_2, name='c0_or_link')",
      "model.addConstr(_or_bool_1 == 1, name='c0')"]),
    ("!(b == 1)",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_1')",
      "# Reify (b == 1) -> _cmp_expr_1",
      "_zv_reify(_cmp_expr_1, b, 1, '==', 'aux_reify__cmp_expr_1')",
      "_not_bool_1 = model.addVar(vtype=GRB.BINARY, name='_not_bool_1_c0')",
      "model.addConstr(_not_bool_1 + _cmp_expr_1 == 1, name='c0_not')",
      "model.addConstr(_not_bool_1 == 1, name='c0')"]),
    # a count compared with a number: the relation of its list's sum
    ("sum(i in 1..3) (q[i] >= 1) >= 2",
     COUNT_OF_Q_AT_LEAST_1 + ["model.addConstr(gp.quicksum(_cmp_sum_list_1) >= 2, name='c0_card')"]),
    ("sum(i in 1..3) (q[i] >= 1) < 2",
     COUNT_OF_Q_AT_LEAST_1 + [
      "_zv_require(gp.quicksum(_cmp_sum_list_1), 2, '<', 'c0_card')"]),
    # a binary tied to a count: two rows on the count, the bound the least count that holds
    # (a count above 1.5 is a count of at least 2)
    ("b == (sum(i in 1..3) (q[i] >= 1) > 1.5)",
     COUNT_OF_Q_AT_LEAST_1 + [
      "# Reified cardinality: b == (sum(comparisons) >= 2.0)",
      "model.addConstr(2.0 * b - gp.quicksum(_cmp_sum_list_1) <= 0, name='c0_reif_card1')",
      "model.addConstr(gp.quicksum(_cmp_sum_list_1) - (2.0-1) - (_cmp_sum_list_1_len - 2.0 + 1) * b <= 0, "
      "name='c0_reif_card2')"]),
    # a comparison inside a sum inside a forall: the forall's variable is bound by its loop
    ("forall(k in 1..2) sum(i in 1..3) (q[i] >= k) * 2 >= k",
     ["for k in range(1, 2 + 1):",
      "    _cmp_expr_1 = {}",
      "    for i in range(1, 3 + 1):",
      "        _cmp_expr_1[(i,)] = model.addVar(vtype=GRB.BINARY, name='_cmp_expr_1')",
      "        # Reify (q[i] >= k) -> _cmp_expr_1[(i,)]",
      "        _zv_reify(_cmp_expr_1[(i,)], q[i], k, '>=', ('aux_reify__cmp_expr_1[(i,)]' + '[' + ','.join(str(v) for v in [k, i]) + ']'))",
      "    model.addConstr(gp.quicksum((_cmp_expr_1[(i,)] * 2) for i in range(1, 3 + 1)) >= k, name=('c0_k' + '[' + ','.join(str(v) for v in [k]) + ']'))"]),
    # a sum over data in a filter adds values; a sum of comparisons there counts
    ("forall(i in 1..3: sum(j in 1..i) j >= 3) q[i] <= 1",
     ["for i in range(1, 3 + 1):",
      "    if (sum(j for j in range(1, i + 1)) >= 3):",
      "        model.addConstr(q[i] <= 1, name=('c0_i' + '[' + ','.join(str(v) for v in [i]) + ']'))"]),
    ("forall(i in 1..3: sum(j in 1..3: j != i) (j >= i) >= 1) q[i] <= 1",
     ["for i in range(1, 3 + 1):",
      "    if (sum((1 if (((j >= i))) else 0) for j in range(1, 3 + 1) if (j != i)) >= 1):",
      "        model.addConstr(q[i] <= 1, name=('c0_i' + '[' + ','.join(str(v) for v in [i]) + ']'))"]),
    # a forall whose later range reads an earlier loop variable gets nested loops
    ("forall(i in 1..3, j in i..3: i != j) q[i] + q[j] <= 3",
     ["for i in range(1, 3 + 1):",
      "    for j in range(i, 3 + 1):",
      "        if (i != j):",
      "            model.addConstr((q[i] + q[j]) <= 3, name=('c0_i_j' + '[' + ','.join(str(v) for v in [i, j]) + ']'))"]),
], ids=lambda v: v if isinstance(v, str) else None)
def test_constraint_rows(constraint, lines):
    assert rows(constraint) == lines


@pytest.mark.parametrize("constraint, error, message", [
    ("forall(i in 1..3: x >= 1) q[i] <= 1", SemanticError, "Index constraint may not reference decision variables"),
    ("forall(i in 1..3: q[i] >= 1) q[i] <= 1", ValueError, "Index constraint may not reference decision variables"),
])
def test_decision_variables_in_index_conditions_are_refused(constraint, error, message):
    with pytest.raises(error, match=message):
        rows(constraint)


def test_a_forall_without_iterators_is_refused():
    ast = _native.parse_model(DECLS + "minimize x;\nsubject to { forall(i in 1..2) q[i] <= 1; }\n")
    ast["constraints"][0]["iterators"] = []
    with pytest.raises(SemanticError, match="A forall constraint needs at least one iterator"):
        GurobiCodeGenerator(ast, {}).generate_code()


# ---------------------------------------------------------------- optima by enumeration

X4 = range(0, 4)
CASES = {
    # strict comparisons on integer sides are rounded; the optimum sits on the rounded bound
    "strict-int-above": ("dvar int x in 0..9;\nminimize x;\nsubject to { x > 2.5; }\n", 3),
    "strict-int-below": ("dvar int x in 0..20;\nmaximize x;\nsubject to { x < 10; }\n", 9),
    "strict-int-sum": ("dvar int x in 0..9;\ndvar int y in 0..9;\nmaximize x + y;\nsubject to { 2*x + 2*y < 9; }\n",
                       best(lambda x, y: x + y, lambda x, y: 2 * x + 2 * y < 9, range(10), range(10))),
    # a truth side and its negation
    "bool-side": ("dvar int x in 0..3;\ndvar int y in 0..3;\ndvar boolean b;\nmaximize x + y + 5*b;\n"
                  "subject to { b == (x >= 2); x + y <= 3; }\n",
                  best(lambda x, y, b: x + y + 5 * b, lambda x, y, b: b == (x >= 2) and x + y <= 3, X4, X4,
                       range(2))),
    "false-side": ("dvar int x in 0..3;\nmaximize x;\nsubject to { (x >= 2) == false; }\n", 1),
    "not-true": ("dvar int x in 0..3;\nmaximize x;\nsubject to { (x == 3) != true; }\n", 2),
    # not/and/or trees
    "or": ("dvar int x in 0..3;\ndvar int y in 0..3;\nminimize 3*x + 2*y;\nsubject to { x >= 2 || y >= 3; }\n",
           best(lambda x, y: 3 * x + 2 * y, lambda x, y: x >= 2 or y >= 3, X4, X4, sense=min)),
    "and-not": ("dvar int x in 0..3;\ndvar int y in 0..3;\nmaximize x + 2*y;\n"
                "subject to { (x >= 1) && !(y >= 2); }\n",
                best(lambda x, y: x + 2 * y, lambda x, y: x >= 1 and not y >= 2, X4, X4)),
    # counts at their thresholds: < k is at most k - 1, > 1.5 is at least 2
    "count-below": ("dvar int v[1..3] in 0..2;\nmaximize sum(i in 1..3) v[i];\n"
                    "subject to { sum(i in 1..3) (v[i] >= 1) < 2; }\n", 2),
    "count-above": ("dvar int v[1..3] in 0..2;\nminimize sum(i in 1..3) v[i];\n"
                    "subject to { sum(i in 1..3) (v[i] >= 2) > 1.5; }\n", 4),
    # a variable tied to a count
    "reified-count": ("dvar int v[1..3] in 0..2;\ndvar boolean b;\nmaximize 4*b - sum(i in 1..3) v[i];\n"
                      "subject to { b == (sum(i in 1..3) (v[i] >= 1) >= 2); }\n",
                      best(lambda a, c, d, b: 4 * b - a - c - d,
                           lambda a, c, d, b: b == ((a >= 1) + (c >= 1) + (d >= 1) >= 2),
                           range(3), range(3), range(3), range(2))),
    # disequalities: a separation of 1 on integers, EPS on a continuous side
    "neq-int": ("dvar int x in 0..3;\ndvar int y in 0..3;\nmaximize x + y;\nsubject to { x != y; }\n", 5),
    "neq-cont": ("dvar float z in 0..5;\nmaximize z;\nsubject to { z != 5; }\n", 5),
    # the optimum at the bound that the big-M must cover, per element of the array
    "big-m-bound": ("int ub[1..2] = [1, 50];\ndvar int x[i in 1..2] in 0..ub[i];\ndvar boolean b[1..2];\n"
                    "maximize sum(i in 1..2) (x[i] + 3*b[i]);\n"
                    "subject to { forall(i in 1..2) b[i] == (x[i] <= 40); }\n", 54),
    # a filtered sum inside a reified comparison: its bound is that of the summed elements
    "big-m-filtered": ("dvar int x[1..3] in 0..30;\ndvar boolean b;\nmaximize sum(i in 1..3) x[i] + 10*b;\n"
                       "subject to { b == (sum(i in 1..3: i >= 2) x[i] <= 45); x[1] <= 5; }\n", 5 + 60),
    # sums over data in forall filters: a sum of values, and a count of true comparisons
    "filter-sums": ("int a[1..3][1..3] = [[1, 0, 2], [0, 0, 1], [3, 3, 3]];\ndvar int x[1..3] in 0..4;\n"
                    "maximize sum(i in 1..3) x[i];\n"
                    "subject to { forall(i in 1..3: sum(j in 1..3) a[i][j] >= 3) x[i] <= 1;\n"
                    "  forall(i in 1..3: sum(j in 1..3) (a[i][j] >= 1) >= 3) x[i] <= 0; }\n", 1 + 4 + 0),
    # a bound from a single-variable row
    "big-m-row": ("dvar int x;\ndvar boolean b;\nmaximize x + 3*b;\n"
                  "subject to { x <= 20; x >= 0; b == (x <= 18); }\n", 21),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_models_solve_to_the_enumerated_optimum_on_both_back_ends(gurobipy, tmp_path, case):
    model_text, expected = CASES[case]
    gurobi, _ = run_gurobi(model_text)
    assert gurobi["status"] == "OPTIMAL"
    # a strict bound on a continuous side is met up to its separation
    assert gurobi["objective_value"] == pytest.approx(expected, abs=2e-5)
    sparse = run_sparse(tmp_path, model_text)
    assert sparse["status"] == "OPTIMAL"
    assert sparse["objective_value"] == pytest.approx(expected, abs=2e-5)


def test_a_strict_bound_on_a_continuous_side_is_shifted_by_eps(gurobipy):
    record, _ = run_gurobi("dvar float z in 0..5;\nmaximize z;\nsubject to { z < 3; }\n")
    assert 3 - 2e-5 <= record["objective_value"] < 3


def test_a_side_without_a_finite_bound_is_an_indicator_not_an_assumed_big_m(gurobipy):
    # x >= 5 holds for every large x: unbounded, decided without a bound on x
    code = script("dvar float x;\nmaximize x;\nsubject to { (x >= 5) + (x <= 3) >= 1; }\n")
    assert "BIG_M_DEFAULT" not in code
    record, printed = run_gurobi("dvar float x;\nmaximize x;\nsubject to { (x >= 5) + (x <= 3) >= 1; }\n")
    assert "Warning" not in printed
    assert record["status"] == "UNBOUNDED"


def test_a_solution_inside_the_assumed_big_m_is_optimal(gurobipy):
    record, printed = run_gurobi("dvar float x;\nminimize x;\n"
                                 "subject to { x >= -7; x <= 100; (x >= 5) + (x <= 3) >= 1; }\n")
    assert "Warning" not in printed  # the single-variable rows bound x
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(-7)


# ---------------------------------------------------------------- one set of rules

def script_rules():
    """The helper functions of a script that uses them, run without a model."""
    code = script("dvar int x in 0..3;\nminimize x;\nsubject to { x > 1; }\n")
    head = code[:code.index("def _zv_flush():")]
    namespace = {}
    exec(compile(head, "<script head>", "exec"), namespace)
    return namespace


@pytest.mark.parametrize("constant", [0.0, 1.0, -2.0, 2.5, -2.5, 0.25, -0.75, 7.1])
@pytest.mark.parametrize("scale", [1.0, 10.0, 1e7])
def test_the_scripts_separations_are_the_shared_rules(gurobipy, constant, scale):
    rules = script_rules()
    assert rules["_zv_gaps"](constant, scale) == pytest.approx(_native._rule_separation(constant, scale), abs=1e-12)
    # on continuous sides the Gurobi script separates by its own EPS
    assert rules["_zv_gaps"](constant, None) == (rules["EPS"], rules["EPS"])


@pytest.mark.parametrize("coefficients", [[1.0, -3.0], [0.5, 2.0], [0.25, 0.1], [1e-7, 3.0], [0.3], [1 / 3],
                                          [1e-9, 1.0], [2.5e-8]])
def test_the_scripts_whole_scale_is_the_shared_rule(gurobipy, coefficients):
    assert script_rules()["_zv_whole_scale"](coefficients) == _native._rule_scale_to_whole(coefficients)


@pytest.mark.parametrize("reach", [-3.0, 0.0, 2.5, 1e6])
def test_the_scripts_big_m_is_the_shared_rule(gurobipy, reach):
    assert script_rules()["_zv_cover"](reach) == _native._rule_big_m_cover(reach)


INF = float("inf")
PROPAGATION_CASES = [
    # x <= 5 w, w <= 1e6: x <= 5e6 (a bound through a row of several columns)
    ([([(0, 1.0), (1, -5.0)], 0.0, False)], [0.0, 0.0], [INF, 1e6], [0, 0]),
    # x + y == 7 with y >= 2 and x >= 0: x <= 5, y <= 7; integer columns get whole bounds
    ([([(0, 1.0), (1, 1.0)], 7.5, True)], [0.0, 2.0], [INF, INF], [1, 1]),
    # a chain: x <= y, y <= z, z <= 3
    ([([(0, 1.0), (1, -1.0)], 0.0, False), ([(1, 1.0), (2, -1.0)], 0.0, False), ([(2, 1.0)], 3.0, False)],
     [0.0, 0.0, 0.0], [INF, INF, INF], [0, 0, 0]),
    # two open columns in one row: nothing derived
    ([([(0, 1.0), (1, 1.0)], 4.0, False)], [-INF, -INF], [INF, INF], [0, 0]),
]


@pytest.mark.parametrize("rows, lower, upper, integer", PROPAGATION_CASES)
def test_the_scripts_bound_propagation_is_the_shared_rule(gurobipy, rows, lower, upper, integer):
    lo, hi = list(lower), list(upper)
    script_rules()["_zv_propagate"](rows, lo, hi, integer)
    assert (lo, hi) == tuple(_native._rule_propagate_bounds(rows, lower, upper, integer))
