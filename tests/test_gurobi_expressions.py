"""The Gurobi back end's expression translation: snippets of models and the script text they
become, grouped by kind; then small models whose optimum is known by enumeration, solved
with gurobipy and with the sparse back end."""

import contextlib
import io
import itertools

import pytest

import zarvo
from gurobi_script import constraint_section
from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.gurobi_backend import GurobiCodeGenerator

DECLS = "int c = 3;\nfloat w[1..3] = [1, 2, 4];\ndvar int x[1..3] in 0..4;\ndvar float y in 0..10;\n"


def script(model_text, data_text=None):
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast) if data_text else {}
    return GurobiCodeGenerator(ast, data).generate_code()


def objective_lines(objective, decls=DECLS):
    """The lines from the end of the declarations to the objective line."""
    lines = script(decls + f"maximize {objective};\n").split("\n")
    start = lines.index("model.update()", lines.index("# Decision Variables and Parameters")) + 2
    return lines[start:lines.index("# Constraints") - 1]


def constraint_lines(constraints, decls=DECLS):
    return constraint_section(script(decls + f"maximize y;\nsubject to {{ {constraints}; }}\n"))


def run_gurobi(model_text, data_text=None):
    code = script(model_text, data_text)
    results_container = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, "<gurobi script>", "exec"), {"results_container": results_container})
    return results_container["gurobi_output"]


def run_sparse(tmp_path, model_text, data_text=None):
    model = tmp_path / "m.mod"
    model.write_text(model_text)
    data = None
    if data_text:
        data = tmp_path / "m.dat"
        data.write_text(data_text)
    with contextlib.redirect_stdout(io.StringIO()):
        return zarvo.solve(str(model), str(data) if data else None)


def best(objective, feasible, *domains, sense=max):
    return sense(objective(*p) for p in itertools.product(*domains) if feasible(*p))


# ---------------------------------------------------------------- snippets -> script text

@pytest.mark.parametrize("objective, lines", [
    # conditionals over data: the script picks the branch; the whole stays one operand
    ("(c > 1 ? 2 : 3) * y", ["model.setObjective((((2 if (c > 1) else 3)) * y), GRB.MAXIMIZE)"]),
    ("2 * (c > 1 ? 1 : 0) * y", ["model.setObjective(((2 * ((1 if (c > 1) else 0))) * y), GRB.MAXIMIZE)"]),
    # function calls, min and max over data
    ("sqrt(c) * y", ["model.setObjective((math.sqrt(c) * y), GRB.MAXIMIZE)"]),
    ("minl(c, 4) * y + maxl(c, w[2])",
     ["model.setObjective(((min(c, 4) * y) + max(c, w[_zv_at(((2) - 1), 'w')])), GRB.MAXIMIZE)"]),
], ids=["conditional", "conditional-operand", "sqrt", "min-max"])
def test_conditionals_calls_min_and_max(objective, lines):
    assert objective_lines(objective) == lines


@pytest.mark.parametrize("objective, lines", [
    ("sum(i in 1..3: w[i] >= 2) w[i] * x[i]",
     ["model.setObjective(gp.quicksum((w[_zv_at(((i) - 1), 'w')] * x[i]) for i in range(1, 3 + 1) if (w[_zv_at(((i) - 1), 'w')] >= 2)), "
      "GRB.MAXIMIZE)"]),
    # a later range reads an earlier loop variable
    ("sum(i in 1..3, j in i..3) x[j]",
     ["model.setObjective(gp.quicksum(x[j] for i in range(1, 3 + 1) for j in range(i, 3 + 1)), GRB.MAXIMIZE)"]),
    ("sum(i in 1..3) sum(j in 1..i) x[j]",
     ["model.setObjective(gp.quicksum(gp.quicksum(x[j] for j in range(1, i + 1)) for i in range(1, 3 + 1)), "
      "GRB.MAXIMIZE)"]),
], ids=["filter", "dependent-range", "nested"])
def test_sums(objective, lines):
    assert objective_lines(objective) == lines


MEMBERS = "{int} S = {1, 3};\ndvar int x[1..3] in 0..4;\n"


@pytest.mark.parametrize("objective, line", [
    # a membership test counts the members equal to i: a number the filter decides with, so
    # Python's sum (a gp.quicksum would be a linear expression with no truth value)
    ("sum(i in 1..3: i in S) x[i]",
     "model.setObjective(gp.quicksum(x[i] for i in range(1, 3 + 1) if ((sum(1 for _zv_in_1 in S "
     "if (_zv_in_1 == i))) >= 1)), GRB.MAXIMIZE)"),
    ("sum(i in 1..3) (i in S) * x[i]",
     "model.setObjective(gp.quicksum(((1 if (((sum(1 for _zv_in_1 in S if (_zv_in_1 == i))) >= 1)) else 0) * x[i]) "
     "for i in range(1, 3 + 1)), GRB.MAXIMIZE)"),
    # a sum of data alone is its number, worked out once
    ("sum(i in 1..3) ((sum(j in S) j) > 3 ? 1 : 0) * x[i]",
     "model.setObjective(gp.quicksum((((1 if ((4) > 3) else 0)) * x[i]) for i in range(1, 3 + 1)), "
     "GRB.MAXIMIZE)"),
    # a sum of data elsewhere stays a gp.quicksum
    ("sum(j in S) j * x[1]", "model.setObjective(gp.quicksum((j * x[1]) for j in S), GRB.MAXIMIZE)"),
], ids=["filter", "value", "condition", "plain"])
def test_sums_of_data_that_the_script_decides_with_are_numbers(objective, line):
    assert objective_lines(objective, MEMBERS) == [line]


@pytest.mark.parametrize("decls, objective, line", [
    # list data over a range is read at the value's distance from the range's declared start
    ("range P = 2..4;\nfloat c[P] = [1, 2, 4];\ndvar float x[P] in 0..1;\n", "sum(p in P) c[p] * x[p]",
     "model.setObjective(gp.quicksum(((c[p] if isinstance(c, dict) else c[_zv_at(((p) - 2), 'c')]) * x[p]) "
     "for p in range(2, 4 + 1)), GRB.MAXIMIZE)"),
    ("range P = 0..2;\nfloat c[P] = [1, 2, 4];\ndvar float x[P] in 0..1;\n", "c[0] * x[0]",
     "model.setObjective(((c[0] if isinstance(c, dict) else c[_zv_at(((0) - 0), 'c')]) * x[0]), GRB.MAXIMIZE)"),
    ("float c[1..3] = [1, 2, 4];\ndvar float x in 0..1;\n", "c[3] * x",
     "model.setObjective((c[_zv_at(((3) - 1), 'c')] * x), GRB.MAXIMIZE)"),
], ids=["start-2", "start-0", "start-1"])
def test_positional_indexes_subtract_the_declared_start(decls, objective, line):
    assert objective_lines(objective, decls) == [line]


@pytest.mark.parametrize("objective, lines", [
    # a comparison over data is a value the script works out
    ("(c >= 2) * y", ["model.setObjective(((1 if ((c >= 2)) else 0) * y), GRB.MAXIMIZE)"]),
    # over a decision variable: a binary tied to it both ways, by rows whose M is the reach of
    # y - 4 within y's bounds, with a margin
    ("y + (y >= 4)",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (y >= 4) -> _cmp_expr_1 with M=7.0",
      "model.addConstr(y - 4 >= 0 - 7.0 * (1 - _cmp_expr_1), name='aux_reify_ge1__cmp_expr_1' )",
      "model.addConstr(y - 4 <= -1e-05 + 7.0 * _cmp_expr_1, name='aux_reify_ge2__cmp_expr_1' )",
      "model.setObjective((y + _cmp_expr_1), GRB.MAXIMIZE)"]),
    # inside a sum's generator: one binary per value of the sum's loop variable, made first
    ("sum(i in 1..3) (x[i] >= 2) * w[i]",
     ["_cmp_expr_1 = {}",
      "for i in range(1, 3 + 1):",
      "    _cmp_expr_1[(i,)] = model.addVar(vtype=GRB.BINARY)",
      "    # Reify (x[i] >= 2) -> _cmp_expr_1[(i,)] with M=3.0",
      "    model.addConstr(x[i] - 2 >= 0 - 3.0 * (1 - _cmp_expr_1[(i,)]), name='aux_reify_ge1__cmp_expr_1[(i,)]' )",
      "    model.addConstr(x[i] - 2 <= -1e-05 + 3.0 * _cmp_expr_1[(i,)], name='aux_reify_ge2__cmp_expr_1[(i,)]' )",
      "model.setObjective(gp.quicksum((_cmp_expr_1[(i,)] * w[_zv_at(((i) - 1), 'w')]) for i in range(1, 3 + 1)), "
      "GRB.MAXIMIZE)"]),
], ids=["data", "variable", "in-generator"])
def test_comparisons_used_as_values(objective, lines):
    assert objective_lines(objective) == lines


@pytest.mark.parametrize("objective, lines", [
    ("sum(i in 1..3) (x[i] >= 2)",
     ["_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons",
      "for i in range(1, 3 + 1):",
      "    cmp_aux_1_i = model.addVar(vtype=GRB.BINARY)  # reified (x[i] >= 2)",
      "    # Reify (x[i] >= 2) -> cmp_aux_1_i with M=3.0",
      "    model.addConstr(x[i] - 2 >= 0 - 3.0 * (1 - cmp_aux_1_i), name='aux_reify_ge1_cmp_aux_1_i' )",
      "    model.addConstr(x[i] - 2 <= -1e-05 + 3.0 * cmp_aux_1_i, name='aux_reify_ge2_cmp_aux_1_i' )",
      "    _cmp_sum_list_1.append(cmp_aux_1_i)",
      "_cmp_sum_list_1_len = len(_cmp_sum_list_1)  # cardinality of comparison terms",
      "model.setObjective(gp.quicksum(_cmp_sum_list_1), GRB.MAXIMIZE)"]),
    # inside another sum's generator: lists keyed by the outer loop variable, made under the
    # outer filter
    ("sum(i in 1..3: i != 2) sum(j in 1..3: j != i) (x[i] >= x[j])",
     ["_cmp_sum_list_1 = {}  # scoped auxiliaries for sum of comparisons",
      "_cmp_sum_list_1_len = {}",
      "for i in range(1, 3 + 1):",
      "    if (i != 2):",
      "        _cmp_sum_list_1[(i,)] = []",
      "        for j in range(1, 3 + 1):",
      "            if (j != i):",
      "                cmp_aux_1_j = model.addVar(vtype=GRB.BINARY)  # reified (x[i] >= x[j])",
      "                # Reify (x[i] >= x[j]) -> cmp_aux_1_j with M=5.0",
      "                model.addConstr(x[i] - x[j] >= 0 - 5.0 * (1 - cmp_aux_1_j), name='aux_reify_ge1_cmp_aux_1_j' )",
      "                model.addConstr(x[i] - x[j] <= -1e-05 + 5.0 * cmp_aux_1_j, name='aux_reify_ge2_cmp_aux_1_j' )",
      "                _cmp_sum_list_1[(i,)].append(cmp_aux_1_j)",
      "        _cmp_sum_list_1_len[(i,)] = len(_cmp_sum_list_1[(i,)])  # cardinality of comparison terms",
      "model.setObjective(gp.quicksum(gp.quicksum(_cmp_sum_list_1[(i,)]) for i in range(1, 3 + 1) "
      "if (i != 2)), GRB.MAXIMIZE)"]),
], ids=["flat", "scoped"])
def test_sums_of_comparisons(objective, lines):
    assert objective_lines(objective) == lines


@pytest.mark.parametrize("constraints, lists", [
    # the same sum in two constraints shares one list
    ("sum(i in 1..3) (x[i] >= 2) >= 1; sum(i in 1..3) (x[i] >= 2) <= 2", 1),
    # other domains or filters are other sums
    ("sum(i in 1..3) (x[i] >= 2) >= 1; sum(i in 1..2) (x[i] >= 2) <= 2", 2),
    ("sum(i in 1..3: i >= 2) (x[i] >= 2) >= 1; sum(i in 1..3: i >= 3) (x[i] >= 2) <= 2", 2),
    ("sum(i in 1..3: w[i] >= 2) (x[i] >= 2) >= 1; sum(i in 1..3: w[i] >= 4) (x[i] >= 2) <= 2", 2),
    # a list made inside one forall's loop is not read in another
    ("forall(k in 1..2) sum(i in 1..3) (x[i] >= 2) >= k; forall(k in 1..2) sum(i in 1..3) (x[i] >= 2) <= k + 1",
     2),
    # nor by an identical sum in the same loop body, under the forall's iterator
    ("forall(k in 1..2) { sum(i in 1..3) (x[i] >= 2) >= k; sum(i in 1..3) (x[i] >= 2) <= k + 1; }", 2),
], ids=["same", "domain", "filter", "filter-data", "two-foralls", "one-forall-body"])
def test_sums_of_comparisons_are_shared_by_structure_only(constraints, lists):
    lines = constraint_lines(constraints)
    assert sum(line.lstrip().endswith("# auxiliaries for sum of comparisons") for line in lines) == lists


def test_nested_sum_of_comparisons_keeps_each_loop_variable():
    lines = constraint_lines("sum(i in 1..2) (sum(j in 1..3) (x[j] >= i) >= 2) >= 1")
    assert lines[:4] == [
        "_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons",
        "for i in range(1, 2 + 1):",
        "    _cmp_sum_list_2 = []  # auxiliaries for sum of comparisons",
        "    for j in range(1, 3 + 1):"]
    # the inner list is made anew for every i, inside the outer loop: no second loop over i
    assert sum(line.lstrip().startswith("for i in") for line in lines) == 1


@pytest.mark.parametrize("objective, message", [
    ("(y >= 3 ? 1 : 0)", "A conditional expression whose condition depends on decision variables"),
    ("minl(y, 3)", "minl over decision variables is not supported"),
    ("maxl(c, x[1])", "maxl over decision variables is not supported"),
    ("sqrt(y)", "sqrt of an expression over decision variables is not supported"),
    ("sum(i in 1..3: x[i] >= 1) y", "The filter of a sum may not depend on decision variables."),
])
def test_constructs_that_gurobipy_cannot_evaluate_are_refused(objective, message):
    with pytest.raises(SemanticError, match=message):
        script(DECLS + f"maximize {objective};\n")


def test_tuple_indexed_item_with_another_kind_of_index_is_refused():
    model = ("tuple P { int a; int b; }\n{P} Ps = {<1, 2>};\ndvar float t[Ps] in 0..1;\n"
             "maximize t[3];\n")
    with pytest.raises(SemanticError, match="'t' is indexed by a set of tuples"):
        script(model)


def test_an_operator_outside_the_table_is_never_pasted():
    ast = _native.parse_model("dvar float y in 0..1;\nmaximize y + 1;\n")
    ast["objective"]["expression"]["op"] = "+ __import__('os').system('x') +"
    with pytest.raises(ValueError, match="Unsupported operator in expression"):
        GurobiCodeGenerator(ast, {}).generate_code()


# ---------------------------------------------------------------- optima by enumeration

CASES = [
    # a filtered sum: only the heavy items pay
    ("int w[1..4] = [3, 1, 4, 2];\ndvar int x[1..4] in 0..2;\n"
     "maximize sum(i in 1..4: w[i] >= 2) w[i] * x[i] - sum(i in 1..4) x[i];\n"
     "subject to { sum(i in 1..4) x[i] <= 3; }\n", None,
     best(lambda *x: sum(w * v for w, v in zip((3, 1, 4, 2), x) if w >= 2) - sum(x),
          lambda *x: sum(x) <= 3, *[range(3)] * 4)),
    # nested sums over a triangle, a later range reading an earlier loop variable
    ("dvar int x[1..3][1..3] in 0..1;\nmaximize sum(i in 1..3, j in i..3) (i + j) * x[i][j];\n"
     "subject to { sum(i in 1..3) sum(j in 1..3) x[i][j] <= 2; forall(i in 1..3) sum(j in 1..3) x[i][j] <= 1; }\n",
     None,
     best(lambda *v: sum((i + j) * v[3 * (i - 1) + j - 1] for i in range(1, 4) for j in range(i, 4)),
          lambda *v: sum(v) <= 2 and all(sum(v[3 * i:3 * i + 3]) <= 1 for i in range(3)), *[range(2)] * 9)),
    # one sum of comparisons in two constraints; the optimum sits on the count threshold
    ("dvar int x[1..4] in 0..3;\nminimize sum(i in 1..4) x[i];\n"
     "subject to { sum(i in 1..4) (x[i] >= 2) >= 2; sum(i in 1..4) (x[i] >= 2) <= 3; }\n", None,
     best(lambda *x: sum(x), lambda *x: 2 <= sum(v >= 2 for v in x) <= 3, *[range(4)] * 4, sense=min)),
    # a sum of comparisons over a set of tuples, reading its fields
    ("tuple P { int a; int b; }\n{P} Ps = {<1, 2>, <2, 1>, <3, 3>};\ndvar int x[1..3] in 0..3;\n"
     "minimize sum(i in 1..3) (4 - i) * x[i];\nsubject to { sum(p in Ps) (x[p.a] >= p.b) >= 2; }\n", None,
     best(lambda *x: sum((3 - k) * v for k, v in enumerate(x)),
          lambda *x: (x[0] >= 2) + (x[1] >= 1) + (x[2] >= 3) >= 2, *[range(4)] * 3, sense=min)),
    # a sum of comparisons over the member of an indexed set, in a forall
    ("tuple E { int a; int b; }\n{string} S = {\"u\", \"v\"};\n{E} T[S] = ...;\ndvar int x[1..3] in 0..4;\n"
     "minimize sum(i in 1..3) i * x[i];\nsubject to { forall(s in S) sum(e in T[s]) (x[e.a] >= e.b) >= 1; }\n",
     "T = [{<3, 1>, <2, 2>}, {<1, 3>, <3, 2>}];",
     best(lambda *x: sum((k + 1) * v for k, v in enumerate(x)),
          lambda *x: ((x[2] >= 1) + (x[1] >= 2) >= 1) and ((x[0] >= 3) + (x[2] >= 2) >= 1),
          *[range(5)] * 3, sense=min)),
    # a comparison used as a value, at its threshold
    ("dvar int x[1..3] in 0..4;\nmaximize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..3) x[i] + 2 * (x[i] >= 3) <= 5; }\n", None,
     best(lambda *x: sum(x), lambda *x: all(v + 2 * (v >= 3) <= 5 for v in x), *[range(5)] * 3)),
    # comparisons used as values inside a sum's generator, weighted by data
    ("int w[1..3] = [3, 1, 4];\ndvar int x[1..3] in 0..3;\nminimize sum(i in 1..3) x[i];\n"
     "subject to { sum(i in 1..3) (x[i] >= 2) * w[i] >= 5; }\n", None,
     best(lambda *x: sum(x), lambda *x: sum(w * (v >= 2) for w, v in zip((3, 1, 4), x)) >= 5, *[range(4)] * 3, sense=min)),
    # a sum of comparisons whose sides hold another sum of comparisons
    ("dvar int x[1..3] in 0..3;\nminimize sum(i in 1..3) x[i];\n"
     "subject to { sum(i in 1..2) (sum(j in 1..3) (x[j] >= i) >= 2) >= 2; }\n", None,
     best(lambda *x: sum(x), lambda *x: sum(sum(v >= i for v in x) >= 2 for i in (1, 2)) >= 2, *[range(4)] * 3, sense=min)),
    # one count twice in a forall's body, each made in the loop: between k and k + 1 terms
    # at k for k = 1, 2
    ("dvar int x[1..3] in 0..3;\nminimize sum(i in 1..3) x[i];\n"
     "subject to { forall(k in 1..2) { sum(i in 1..3) (x[i] >= k) >= k; sum(i in 1..3) (x[i] >= k) <= k + 1; } }\n",
     None,
     best(lambda *x: sum(x), lambda *x: all(k <= sum(v >= k for v in x) <= k + 1 for k in (1, 2)),
          *[range(4)] * 3, sense=min)),
]


@pytest.mark.parametrize("model_text, data_text, expected", CASES,
                         ids=["filter", "nested", "shared-count", "tuple-set", "indexed-set", "value",
                              "value-in-sum", "nested-counts", "counts-in-one-forall-body"])
def test_models_solve_to_the_enumerated_optimum_on_both_back_ends(gurobipy, tmp_path, model_text, data_text,
                                                                   expected):
    gurobi = run_gurobi(model_text, data_text)
    assert gurobi["status"] == "OPTIMAL"
    assert gurobi["objective_value"] == pytest.approx(expected, abs=1e-6)
    sparse = run_sparse(tmp_path, model_text, data_text)
    assert sparse["status"] == "OPTIMAL"
    assert sparse["objective_value"] == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("model_text, expected", [
    # counts in the objective, which only the Gurobi back end takes: every x at 1 pays 3 - i
    ("dvar int x[1..3][1..3] in 0..2;\n"
     "maximize sum(i in 1..3) sum(j in 1..3) (x[i][j] >= 1) * (4 - i) - sum(i in 1..3, j in 1..3) x[i][j];\n", 9),
    # a strict comparison on a continuous side: the optimum is the limit of the strict bound
    ("dvar float y[1..2] in 0..10;\nmaximize sum(i in 1..2) y[i] - 3 * sum(i in 1..2) (y[i] > 4);\n", 14),
    # a strict comparison on an integer side is rounded: (x > 2.5) is (x >= 3)
    ("dvar int x in 0..5;\nmaximize 10 * (x > 2.5) - x;\n", 7),
])
def test_comparisons_in_the_objective(gurobipy, model_text, expected):
    record = run_gurobi(model_text)
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(expected, abs=1e-4)
