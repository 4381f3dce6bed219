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

# The lines that build the list of 0/1 terms of sum(i in 1..3) (q[i] >= 1): a binary per pass
# of the loop, tied to its comparison by two rows whose M covers q[i] - 1 for every element.
COUNT_OF_Q_AT_LEAST_1 = [
    "_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons",
    "for i in range(1, 3 + 1):",
    "    cmp_aux_1_i = model.addVar(vtype=GRB.BINARY)  # reified (q[i] >= 1)",
    "    # Reify (q[i] >= 1) -> cmp_aux_1_i with M=2.0",
    "    model.addConstr(q[i] - 1 >= 0 - 2.0 * (1 - cmp_aux_1_i), name='aux_reify_ge1_cmp_aux_1_i' )",
    "    model.addConstr(q[i] - 1 <= -1e-05 + 2.0 * cmp_aux_1_i, name='aux_reify_ge2_cmp_aux_1_i' )",
    "    _cmp_sum_list_1.append(cmp_aux_1_i)",
    "_cmp_sum_list_1_len = len(_cmp_sum_list_1)  # cardinality of comparison terms"]


@pytest.mark.parametrize("constraint, lines", [
    ("x >= 3", ["model.addConstr(x >= 3, name='c0')"]),
    ("ct: x <= 3", ["model.addConstr(x <= 3, name='ct')"]),
    # strict comparisons are shifted by EPS (exact on whole-valued sides too)
    ("x > 2.5", ["model.addConstr(x >= (2.5) + 1e-05, name='c0')"]),
    ("z < 3", ["model.addConstr(z <= (3) - 1e-05, name='c0')"]),
    # a disequality: a flag picks the larger side; one unit apart on whole-valued sides
    ("x != y",
     ["neq_flag_c0 = model.addVar(vtype=GRB.BINARY, name='neq_flag_c0')",
      "model.addConstr(x - y + 4.0 * neq_flag_c0 >= 1, name='c0_neq1')",
      "model.addConstr(y - x + 4.0 * (1 - neq_flag_c0) >= 1, name='c0_neq2')"]),
    # a comparison stated true is the comparison; stated false, its binary is 0
    ("(x >= 2) == true", ["model.addConstr(x >= 2, name='c0')"]),
    ("(x >= 2) == false",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (x >= 2) -> _cmp_expr_1 with M=3.0",
      "model.addConstr(x - 2 >= 0 - 3.0 * (1 - _cmp_expr_1), name='aux_reify_ge1__cmp_expr_1' )",
      "model.addConstr(x - 2 <= -1e-05 + 3.0 * _cmp_expr_1, name='aux_reify_ge2__cmp_expr_1' )",
      "model.addConstr(_cmp_expr_1 == 0, name='c0')"]),
    # a disequality with a truth literal: the flag form on the comparison's binary
    ("(x >= 2) != true",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (x >= 2) -> _cmp_expr_1 with M=3.0",
      "model.addConstr(x - 2 >= 0 - 3.0 * (1 - _cmp_expr_1), name='aux_reify_ge1__cmp_expr_1' )",
      "model.addConstr(x - 2 <= -1e-05 + 3.0 * _cmp_expr_1, name='aux_reify_ge2__cmp_expr_1' )",
      "neq_flag_c0 = model.addVar(vtype=GRB.BINARY, name='neq_flag_c0')",
      "model.addConstr(_cmp_expr_1 - 1 + 2.0 * neq_flag_c0 >= 1, name='c0_neq1')",
      "model.addConstr(1 - _cmp_expr_1 + 2.0 * (1 - neq_flag_c0) >= 1, name='c0_neq2')"]),
    ("(x == 2) == false",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (x == 2) -> _cmp_expr_1 with M=3.0",
      "model.addConstr(x - 2 <= 0 + 3.0 * (1 - _cmp_expr_1), name='aux_reify_eq1__cmp_expr_1' )",
      "model.addConstr(2 - x <= 0 + 3.0 * (1 - _cmp_expr_1), name='aux_reify_eq2__cmp_expr_1' )",
      "model.addConstr(x - 2 >= 0 - 3.0 * (1 - _cmp_expr_1), name='aux_reify_eq3__cmp_expr_1' )",
      "model.addConstr(2 - x >= 0 - 3.0 * (1 - _cmp_expr_1), name='aux_reify_eq4__cmp_expr_1' )",
      "_cmp_expr_1_eq_side = model.addVar(vtype=GRB.BINARY)",
      "model.addConstr(x - 2 >= 1e-05 - 3.0 * (1 - _cmp_expr_1_eq_side) - 3.0 * _cmp_expr_1, "
      "name='aux_reify_eq5__cmp_expr_1' )",
      "model.addConstr(2 - x >= 1e-05 - 3.0 * _cmp_expr_1_eq_side - 3.0 * _cmp_expr_1, "
      "name='aux_reify_eq6__cmp_expr_1' )",
      "model.addConstr(_cmp_expr_1 == 0, name='c0')"]),
    # a boolean variable tied to a comparison
    ("b == (x >= 2)",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (x >= 2) -> _cmp_expr_1 with M=3.0",
      "model.addConstr(x - 2 >= 0 - 3.0 * (1 - _cmp_expr_1), name='aux_reify_ge1__cmp_expr_1' )",
      "model.addConstr(x - 2 <= -1e-05 + 3.0 * _cmp_expr_1, name='aux_reify_ge2__cmp_expr_1' )",
      "model.addConstr(b == _cmp_expr_1, name='c0')"]),
    # not/and/or trees as 0/1 expressions
    ("x >= 1 || y >= 2",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (x >= 1) -> _cmp_expr_1 with M=3.0",
      "model.addConstr(x - 1 >= 0 - 3.0 * (1 - _cmp_expr_1), name='aux_reify_ge1__cmp_expr_1' )",
      "model.addConstr(x - 1 <= -1e-05 + 3.0 * _cmp_expr_1, name='aux_reify_ge2__cmp_expr_1' )",
      "_cmp_expr_2 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (y >= 2) -> _cmp_expr_2 with M=3.0",
      "model.addConstr(y - 2 >= 0 - 3.0 * (1 - _cmp_expr_2), name='aux_reify_ge1__cmp_expr_2' )",
      "model.addConstr(y - 2 <= -1e-05 + 3.0 * _cmp_expr_2, name='aux_reify_ge2__cmp_expr_2' )",
      "_or_bool_1 = model.addVar(vtype=GRB.BINARY, name='_or_bool_1_c0')",
      "model.addConstr(_or_bool_1 >= _cmp_expr_1, name='c0_or_l')",
      "model.addConstr(_or_bool_1 >= _cmp_expr_2, name='c0_or_r')",
      "model.addConstr(_or_bool_1 <= _cmp_expr_1 + _cmp_expr_2, name='c0_or_link')",
      "model.addConstr(_or_bool_1 == 1, name='c0')"]),
    # an equality's binary: equal where it is 1, and (on a side binary) apart where it is 0
    ("!(b == 1)",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (b == 1) -> _cmp_expr_1 with M=2.0",
      "model.addConstr(b - 1 <= 0 + 2.0 * (1 - _cmp_expr_1), name='aux_reify_eq1__cmp_expr_1' )",
      "model.addConstr(1 - b <= 0 + 2.0 * (1 - _cmp_expr_1), name='aux_reify_eq2__cmp_expr_1' )",
      "model.addConstr(b - 1 >= 0 - 2.0 * (1 - _cmp_expr_1), name='aux_reify_eq3__cmp_expr_1' )",
      "model.addConstr(1 - b >= 0 - 2.0 * (1 - _cmp_expr_1), name='aux_reify_eq4__cmp_expr_1' )",
      "_cmp_expr_1_eq_side = model.addVar(vtype=GRB.BINARY)",
      "model.addConstr(b - 1 >= 1e-05 - 2.0 * (1 - _cmp_expr_1_eq_side) - 2.0 * _cmp_expr_1, "
      "name='aux_reify_eq5__cmp_expr_1' )",
      "model.addConstr(1 - b >= 1e-05 - 2.0 * _cmp_expr_1_eq_side - 2.0 * _cmp_expr_1, "
      "name='aux_reify_eq6__cmp_expr_1' )",
      "_not_bool_1 = model.addVar(vtype=GRB.BINARY, name='_not_bool_1_c0')",
      "model.addConstr(_not_bool_1 + _cmp_expr_1 == 1, name='c0_not')",
      "model.addConstr(_not_bool_1 == 1, name='c0')"]),
    # a count compared with a number: the relation of its list's sum
    ("sum(i in 1..3) (q[i] >= 1) >= 2",
     COUNT_OF_Q_AT_LEAST_1 + ["model.addConstr(gp.quicksum(_cmp_sum_list_1) >= 2, name='c0_card')"]),
    # a count is whole: below 2 is at most 1
    ("sum(i in 1..3) (q[i] >= 1) < 2",
     COUNT_OF_Q_AT_LEAST_1 + ["model.addConstr(gp.quicksum(_cmp_sum_list_1) <= 1, name='c0_card')"]),
    # a binary tied to a count: two rows on the count, the bound the least count that holds
    # (a count above 1.5 is a count of at least 2)
    ("b == (sum(i in 1..3) (q[i] >= 1) > 1.5)",
     COUNT_OF_Q_AT_LEAST_1 + [
      "# Reified cardinality (binop): b == (sum(comparisons) >= 2.0)",
      "model.addConstr(2.0 * b - gp.quicksum(_cmp_sum_list_1) <= 0, name='c0_reif_card1')",
      "model.addConstr(gp.quicksum(_cmp_sum_list_1) - (2.0-1) - (_cmp_sum_list_1_len - 2.0 + 1) * b <= 0, "
      "name='c0_reif_card2')"]),
    # a comparison inside a sum inside a forall: the forall's variable is bound by its loop;
    # the M covers q[i] - k for every i and k, and the rows keep one name on every pass
    ("forall(k in 1..2) sum(i in 1..3) (q[i] >= k) * 2 >= k",
     ["for k in range(1, 2 + 1):",
      "    _cmp_expr_1 = {}",
      "    for i in range(1, 3 + 1):",
      "        _cmp_expr_1[(i,)] = model.addVar(vtype=GRB.BINARY)",
      "        # Reify (q[i] >= k) -> _cmp_expr_1[(i,)] with M=3.0",
      "        model.addConstr(q[i] - k >= 0 - 3.0 * (1 - _cmp_expr_1[(i,)]), name='aux_reify_ge1__cmp_expr_1[(i,)]' )",
      "        model.addConstr(q[i] - k <= -1e-05 + 3.0 * _cmp_expr_1[(i,)], name='aux_reify_ge2__cmp_expr_1[(i,)]' )",
      "    model.addConstr(gp.quicksum((_cmp_expr_1[(i,)] * 2) for i in range(1, 3 + 1)) >= k, name='c0_k')"]),
    # a sum over data in a filter adds values; a sum of comparisons there counts
    ("forall(i in 1..3: sum(j in 1..i) j >= 3) q[i] <= 1",
     ["for i in range(1, 3 + 1):",
      "    if (sum(j for j in range(1, i + 1)) >= 3):",
      "        model.addConstr(q[i] <= 1, name='c0_i')"]),
    ("forall(i in 1..3: sum(j in 1..3: j != i) (j >= i) >= 1) q[i] <= 1",
     ["for i in range(1, 3 + 1):",
      "    if (sum((1 if (((j >= i))) else 0) for j in range(1, 3 + 1) if (j != i)) >= 1):",
      "        model.addConstr(q[i] <= 1, name='c0_i')"]),
    # a forall whose later range reads an earlier loop variable gets nested loops
    ("forall(i in 1..3, j in i..3: i != j) q[i] + q[j] <= 3",
     ["for i in range(1, 3 + 1):",
      "    for j in range(i, 3 + 1):",
      "        if (i != j):",
      "            model.addConstr((q[i] + q[j]) <= 3, name='c0_i_j')"]),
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

def reify_m(model_text):
    """The M of the first reified comparison of a script, from its comment line."""
    for line in script(model_text).splitlines():
        if line.lstrip().startswith("# Reify (") and " with M=" in line:
            return float(line.rsplit(" with M=", 1)[1])
    return None


@pytest.mark.parametrize("lo, hi, k", [(0, 5, 3), (-4, 1, 0), (3, 3, 3), (-1000, 20, 7), (0, 10 ** 6, 528092)])
def test_the_scripts_big_m_is_the_shared_rule(lo, hi, k):
    # the reach of x - k within x's declared bounds, with the shared rule's margin
    m = reify_m(f"dvar int x in {lo}..{hi};\ndvar boolean b;\nmaximize x;\nsubject to {{ b == (x >= {k}); }}\n")
    assert m == _native._rule_big_m_cover(max(abs(lo - k), abs(hi - k)))


@pytest.mark.parametrize("rows, reach", [
    # x <= 5 w, w <= 10: x <= 50 (a bound through a row of several columns)
    ("x <= 5 * w; w <= 10;", 47.0),
    # x + w == 7 with w >= 2: x <= 5
    ("x + w == 7; w >= 2;", 3.0),
])
def test_the_scripts_big_m_covers_the_bounds_the_rows_give(rows, reach):
    # the bound of x that the shared propagation derives from the model's rows sizes M
    m = reify_m(f"dvar float+ x;\ndvar float+ w;\ndvar boolean b;\nmaximize x;\n"
                f"subject to {{ {rows} b == (x <= 3); }}\n")
    assert m == pytest.approx(_native._rule_big_m_cover(reach), rel=1e-8)


def test_an_element_of_an_array_takes_an_m_that_covers_every_element():
    # x[2] reaches 50: the one M of the row written in the loop covers it
    assert reify_m("int ub[1..2] = [1, 50];\ndvar int x[i in 1..2] in 0..ub[i];\ndvar boolean b[1..2];\n"
                   "maximize sum(i in 1..2) x[i];\n"
                   "subject to { forall(i in 1..2) b[i] == (x[i] <= 40); }\n") == _native._rule_big_m_cover(40.0)


@pytest.mark.parametrize("side, separation", [
    # whole-valued sides are separated by EPS (exact: no value lies closer), or by one unit
    # where a unit is smaller; continuous sides by EPS
    ("x", "1e-05"), ("0.25 * x", "1e-05"), ("1e-07 * x", "1e-07"), ("z", "1e-05")])
def test_the_scripts_separation_is_the_shared_rule(side, separation):
    code = script(f"dvar int x in 0..10;\ndvar float z in 0..10;\ndvar boolean b;\nmaximize x;\n"
                  f"subject to {{ b == ({side} >= 0.5); }}\n")
    assert f"<= -{separation} + " in code
