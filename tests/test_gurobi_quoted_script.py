"""The Gurobi back end's script, piece by piece: every line and piece that the back end's
documented forms quote, each made by a small model, compared with the written script. Where
the script keeps a form of its own in place of the documented one, the row holds today's
form and its comment names the fault that the documented form would have; then a few of
these forms solved end to end."""

import contextlib
import io

import pytest

import zarvo
from model_files import model_files
from zarvo import _native
from zarvo.gurobi_backend import GurobiCodeGenerator


def written_script(model_text, data_text=None):
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast) if data_text else {}
    return GurobiCodeGenerator(ast, data).generate_code()


EMPTY = "minimize 0;"
SCALARS = "dvar boolean b; dvar int+ k; dvar int m; dvar float+ u; dvar float w;\nmaximize b + k;"
OVER_SET = ('{string} S = {"a", "b"}; int cap = 4;\n'
            "dvar boolean x[S]; dvar int+ y[S] in 0..cap; dvar float z[S];\nminimize sum(s in S) x[s];")
ARRAYS = ('int n = 3; {string} S = {"a", "b"}; range R = 1..n;\n'
          "dvar boolean b[1..3]; dvar float+ x[1..n][S]; dvar int w[R];\nminimize sum(i in 1..n, s in S) x[i][s];")
VALUES = "int c = 2; int n = 3; dvar float+ y[1..3]; dvar float+ z;\nminimize z;\n"
TUPLES = ("tuple arc { string from; string to; }\n{arc} Arcs = ...;\ndvar float+ flow[Arcs];\n"
          "minimize sum(a in Arcs) flow[a] + flow[<\"a\", \"b\">];")
ARCS = 'Arcs = {<"a", "b">, <"b", "c">};'
SET_ARRAY = "{int} S[1..2] = ...;\ndvar float+ x[1..3];\nminimize sum(i in 1..2) sum(j in S[i]) x[j];"


# (id, model text, data text, the quoted piece as the script must hold it)
QUOTED_PIECES = [
    # ---- the script's frame: head, model creation, solve block and results record
    ("head-import-gp", EMPTY, None, "import gurobipy as gp\nfrom gurobipy import GRB\n"),
    ("head-import-itertools", EMPTY, None, "import itertools  # needed for multi-index forall\n"),
    ("head-import-math", EMPTY, None, "import math  # for math.sqrt and friends\n\n"),
    ("head-safe-get", EMPTY, None,
     "def _safe_get(container, key, default=0):\n    try:\n        return container[key]\n"
     "    except Exception:\n        return default\n\n"),
    ("model-lines", EMPTY, None,
     "model = gp.Model('OPLModel')\nmodel.Params.OutputFlag = 1\nmodel.Params.LogToConsole = 1\n\n"),
    ("banner", EMPTY, None,
     "print(f'Zarvo/Gurobi: variables={model.NumVars}, constraints={model.NumConstrs}, "
     "sense={model.ModelSense}')\ntry:\n    _zarvo_progress_callback\nexcept NameError:\n"
     "    _zarvo_progress_callback = None\n"),
    ("solve", EMPTY, None,
     "if _zarvo_progress_callback is not None:\n    model.optimize(_zarvo_progress_callback)\n"
     "else:\n    model.optimize()\nif model.status == GRB.INF_OR_UNBD:\n"
     "    model.setParam(GRB.Param.DualReductions, 0)\n    if _zarvo_progress_callback is not None:\n"
     "        model.optimize(_zarvo_progress_callback)\n    else:\n        model.optimize()\n\n"),
    ("results-optimal-head", EMPTY, None,
     "results = {}\nif model.status == GRB.OPTIMAL:\n    print('Optimal solution found:')\n    solution = {}\n"),
    ("results-for-vars", EMPTY, None, "    for v in model.getVars():\n"),
    # The solution is keyed by the model's own names, spelt from the arrays' keys: gurobipy's
    # VarName cannot carry every text (a non-ASCII member such as "café" comes back undecodable).
    ("results-print-var", EMPTY, None, "        print(f'{_zv_name}: {v.X}')\n        solution[_zv_name] = v.X\n"),
    ("results-optimal-tail", EMPTY, None,
     "    print(f'Objective value: {model.ObjVal}')\n    results['solution'] = solution\n"
     "    results['objective_value'] = model.ObjVal\n    results['status'] = 'OPTIMAL'\n    stats = {}\n"
     "    try:\n        stats['MIPGap'] = model.MIPGap\n    except AttributeError:\n        stats['MIPGap'] = None\n"
     "    stats['Runtime'] = model.Runtime\n    stats['NodeCount'] = model.NodeCount\n"
     "    stats['IterCount'] = model.IterCount\n    results['stats'] = stats\n"),
    ("results-other-status", EMPTY, None,
     "elif model.status == GRB.INF_OR_UNBD:\n    print('Model is infeasible or unbounded')\n"
     "    results['status'] = 'INF_OR_UNBD'\nelif model.status == GRB.INFEASIBLE:\n    print('Model is infeasible')\n"
     "    results['status'] = 'INFEASIBLE'\nelif model.status == GRB.UNBOUNDED:\n    print('Model is unbounded')\n"
     "    results['status'] = 'UNBOUNDED'\nelse:\n    print(f'Optimization ended with status {model.status}')\n"
     "    results['status'] = f'OPTIMIZATION_STATUS_{model.status}'\n"),
    ("results-record", EMPTY, None, "\nresults_container['gurobi_output'] = results"),
    # ---- objective and declarations section
    ("objective-max", SCALARS, None, "\nmodel.setObjective((b + k), GRB.MAXIMIZE)\n\n"),
    ("objective-min-number", EMPTY, None, "\nmodel.setObjective(0, GRB.MINIMIZE)\n\n"),
    ("declarations-head", EMPTY, None, "\n# Decision Variables and Parameters\n\nmodel.update()\n\n"),
    ("dvar-boolean", SCALARS, None, "\nb = model.addVar(vtype=GRB.BINARY, name='b')\n"),
    ("dvar-int+", SCALARS, None, "\nk = model.addVar(vtype=GRB.INTEGER, name='k', lb=0)\n"),
    ("dvar-int", SCALARS, None, "\nm = model.addVar(vtype=GRB.INTEGER, name='m', lb=-GRB.INFINITY)\n"),
    ("dvar-float+", SCALARS, None, "\nu = model.addVar(vtype=GRB.CONTINUOUS, name='u', lb=0)\n"),
    ("dvar-float", SCALARS, None, "\nw = model.addVar(vtype=GRB.CONTINUOUS, name='w', lb=-GRB.INFINITY)\n"),
    # A scalar's declared bounds are kept: without them `dvar int q in 0..10; minimize q;` is
    # unbounded instead of 0.
    ("dvar-scalar-bounds", "dvar int q in 0..10;\nminimize q;", None,
     "\nq = model.addVar(vtype=GRB.INTEGER, name='q', lb=0, ub=10)\n"),
    ("addvars-set-boolean", OVER_SET, None, "\nx = model.addVars(S, vtype=GRB.BINARY, name='x')\n"),
    ("addvars-set-int+-ub", OVER_SET, None, "\ny = model.addVars(S, vtype=GRB.INTEGER, name='y', lb=0, ub=cap)\n"),
    ("addvars-set-float", OVER_SET, None,
     "\nz = model.addVars(S, vtype=GRB.CONTINUOUS, name='z', lb=-GRB.INFINITY)\n"),
    ("addvars-range-boolean", ARRAYS, None, "\nb = model.addVars(range(1, 3 + 1), vtype=GRB.BINARY, name='b')\n"),
    ("addvars-product", ARRAYS, None,
     "\nx = model.addVars(itertools.product(range(1, n + 1), S), vtype=GRB.CONTINUOUS, name='x', lb=0)\n"),
    ("range-line", ARRAYS, None, "\nR = n\n"),
    ("addvars-named-range", ARRAYS, None,
     "\nw = model.addVars(range(1, R + 1), vtype=GRB.INTEGER, name='w', lb=-GRB.INFINITY)\n"),
    ("parameter-inline", "int capacity = 100; string label = \"abc\";\n" + EMPTY, None,
     "\ncapacity = 100\nlabel = 'abc'\n"),
    ("parameter-external", "int p = ...;\n" + EMPTY, "p = 5;", "\np = 5\n"),
    ("range-by-name", "int T = 52; range Weeks = 1..T;\n" + EMPTY, None, "\nWeeks = T\n"),
    ("range-by-number", "range Weeks = 1..52;\n" + EMPTY, None, "\nWeeks = 52\n"),
    ("typed-set-texts", '{string} S = {"a", "b"};\n' + EMPTY, None,
     "\nS = ['a', 'b']\nS_index = {v:i for i,v in enumerate(S)}\n"),
    ("typed-set-numbers", "{int} S = {1, 2, 3};\n" + EMPTY, None,
     "\nS = [1, 2, 3]\nS_index = {v:i for i,v in enumerate(S)}\n"),
    # ---- data section
    ("data-head", EMPTY, None, "\n# Data from .dat file\n"),
    ("tuple-set", TUPLES, ARCS, "\nArcs = [('a', 'b'), ('b', 'c')]\n"),
    ("tuple-array", "tuple arc { string from; string to; }\n{string} I = ...; arc R[I] = ...;\n" + EMPTY,
     'I = {"p1", "p2"}; R = [<"a", "b">, <"b", "c">];',
     "\nR = {'p1': {'from': 'a', 'to': 'b'}, 'p2': {'from': 'b', 'to': 'c'}}\n"),
    ("keyed-rows", "{string} I = ...; range R = 1..3; int cost[I][R] = ...;\n" + EMPTY,
     'I = {"a", "b"}; cost = [[1, 2, 3], [4, 5, 6]];',
     "\ncost = {('a', 1): 1, ('a', 2): 2, ('a', 3): 3, ('b', 1): 4, ('b', 2): 5, ('b', 3): 6}\n"),
    ("one-dim-over-typed-set", "{int} T = ...; int demand[T] = ...;\n" + EMPTY,
     "T = {10, 20}; demand = [3, 2];", "\ndemand = {10: 3, 20: 2}\n"),
    ("one-dim-over-inline-range", "range P = -1..1; float cap[P] = ...;\n" + EMPTY,
     "cap = [7, 8.5, 1];", "\ncap = {-1: 7.0, 0: 8.5, 1: 1.0}\n"),
    # Over an inline range the values keep their printed form, not JSON text: JSON writes
    # infinity as `Infinity`, a name the script does not know, and a text beyond the basic
    # plane as two lone surrogates, which no longer equal the data's text (INLINE_RANGE_FAULTS).
    ("one-dim-over-inline-range-printed", "range P = 1..3; float cap[P] = ...; string tag[P] = ...;\n" + EMPTY,
     'cap = [1, infinity, -infinity]; tag = ["a", "\U0001F600", "b"];',
     "\ncap = {1: 1.0, 2: float('inf'), 3: float('-inf')}\ntag = {1: 'a', 2: '\U0001F600', 3: 'b'}\n"),
    ("one-dim-over-text-set", '{string} X = ...; int p[X] = ...;\n' + EMPTY,
     'X = {"x", "y"}; p = [5, 7];', "\np = {'x': 5, 'y': 7}\n"),
    # ---- expression templates
    ("number-exponent", VALUES + "subject to { z >= 0.00001; z <= 1e16; }", None,
     "model.addConstr(z >= 1e-05, name='c0')\nmodel.addConstr(z <= 1e+16, name='c1')"),
    ("string-literal", "{string} S = {\"abc\"}; dvar float+ x[S];\nminimize x[\"abc\"];", None,
     "model.setObjective(x['abc'], GRB.MINIMIZE)"),
    ("parentheses", VALUES + "subject to { z >= ((5)); }", None, "z >= ((5))"),
    ("uminus", VALUES + "subject to { z >= -c; }", None, "z >= -(c)"),
    ("binop", VALUES + "subject to { z >= c * n; }", None, "z >= (c * n)"),
    ("sqrt", VALUES + "subject to { z >= sqrt(c); }", None, "z >= math.sqrt(c)"),
    ("min-max", VALUES + "subject to { z >= minl(c, n) * maxl(c, n, 1); }", None,
     "z >= (min(c, n) * max(c, n, 1))"),
    ("conditional", VALUES + "subject to { z >= (c >= 2 ? 1 : 0); }", None, "1 if (c >= 2) else 0"),
    ("index-binop", VALUES + "subject to { z >= sum(j in 1..2) y[j + 1]; }", None, "y[(j + 1)]"),
    ("index-uminus", VALUES + "subject to { z >= y[-(1) + 2]; }", None, "y[(-((1)) + 2)]"),
    ("dvar-one-index", VALUES + "subject to { z >= sum(i in 1..n) y[i]; }", None,
     "z >= gp.quicksum(y[i] for i in range(1, n + 1))"),
    ("dvar-two-indexes", ARRAYS, None, "gp.quicksum(x[(i, s)] for i in range(1, n + 1) for s in S)"),
    ("dvar-over-tuple-set", TUPLES, ARCS, "gp.quicksum(flow[a] for a in Arcs)"),
    ("field-access", "tuple t { int a; int cap; } {t} Ts = {<1, 2>, <2, 3>};\ndvar float+ x[1..2];\n"
     "minimize sum(q in Ts) q.cap * x[q.a];", None,
     "((q['cap'] if isinstance(q, dict) else q[1]) * x[(q['a'] if isinstance(q, dict) else q[0])])"),
    ("keyed-one-index", '{string} I = ...; int demand[I] = ...; dvar float+ x[I];\n'
     "minimize sum(i in I) demand[i] * x[i];", 'I = {"a", "b"}; demand = [1, 2];',
     "(demand[i] if isinstance(demand, dict) else demand[I_index[i]])"),
    # A position into list data goes through `_zv_at`: `cap[((j) - 1)]` with j = 0 reads cap[-1],
    # the last entry, so `sum(j in 0..1) cap[j]` over [1, 2, 3] gives 4 instead of an error.
    ("positional-data", "int cap[1..3] = [1, 2, 3]; dvar float+ x[1..3];\n"
     "minimize sum(j in 1..3) cap[j] * x[j];", None, "(cap[_zv_at(((j) - 1), 'cap')] * x[j])"),
    ("tuple-index-on-tuple-set", TUPLES, ARCS,
     "(flow[('a', 'b')] if isinstance(flow, dict) else flow[_zv_at((('a') - 1), 'flow')]"
     "[_zv_at((('b') - 1), 'flow')])"),
    # Keyed data with two indexes: the documented three-way form, its positions through `_zv_at`.
    ("keyed-two-indexes", '{string} I = ...; range R = 1..2; int cost[I][R] = ...; dvar float+ x[I][R];\n'
     "minimize sum(i in I, j in R) cost[i][j] * x[i][j];", 'I = {"a", "b"}; cost = [[1, 2], [3, 4]];',
     "(cost[(i, j)] if isinstance(cost, dict) and ((i, j)) in cost else (cost[i][_zv_at(((j) - 1), 'cost')] "
     "if isinstance(cost, dict) and i in cost and isinstance(cost[i], (list,tuple)) "
     "else cost[I_index[i]][_zv_at(((j) - 1), 'cost')]))"),
    # A chain of additions is written flat, one pair of parentheses for the chain: nested pairs,
    # one per "+", stop Python's parser at 200 (a sum of 201 terms would not compile).
    ("add-chain", VALUES + "subject to { z >= c + n + c; }", None, "z >= (c + n + c)"),
    # ---- sums
    ("sum-filter", VALUES + "subject to { z >= sum(i in 1..n: i != c) y[i]; }", None,
     "gp.quicksum(y[i] for i in range(1, n + 1) if (i != c))"),
    ("sum-named-range", "int a = 1; int b = 3; range R = a..b; dvar float+ y[R];\nminimize sum(r in R) y[r];", None,
     "gp.quicksum(y[r] for r in range(a, b + 1))"),
    ("sum-indexed-set", SET_ARRAY, "S = [{1, 2}, {3}];",
     "gp.quicksum(x[j] for j in (S[i] if isinstance(S, dict) else S[((i) - 1)]))"),
    ("sum-indexed-set-over-set", '{string} I = ...; {int} S[I] = ...; dvar float+ x[1..3];\n'
     "minimize sum(i in I) sum(j in S[i]) x[j];", 'I = {"a", "b"}; S = [{1, 2}, {3}];',
     "gp.quicksum(x[j] for j in (S[i] if isinstance(S, dict) else S[I_index[i]]))"),
    ("comparison-operand", VALUES + "subject to { z >= c * (y[1] >= 2); }", None, "z >= (c * _cmp_expr_1)"),
    ("comparison-sum-flat", VALUES + "subject to { z >= sum(j in 1..n) (y[j] >= 1); }", None,
     "_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons\nfor j in range(1, n + 1):\n"
     "    cmp_aux_1_j = model.addVar(vtype=GRB.BINARY)  # reified (y[j] >= 1)\n"),
    ("comparison-sum-append", VALUES + "subject to { z >= sum(j in 1..n) (y[j] >= 1); }", None,
     "    _cmp_sum_list_1.append(cmp_aux_1_j)\n"
     "_cmp_sum_list_1_len = len(_cmp_sum_list_1)  # cardinality of comparison terms\n"
     "model.addConstr(z >= gp.quicksum(_cmp_sum_list_1), name='c0')"),
    ("comparison-sum-filter", VALUES + "subject to { z >= sum(j in 1..n: j <= c) (y[j] >= 1); }", None,
     "for j in range(1, n + 1):\n    if (j <= c):\n"
     "        cmp_aux_1_j = model.addVar(vtype=GRB.BINARY)  # reified (y[j] >= 1)\n"),
    ("comparison-sum-two-loops", VALUES + "subject to { z >= sum(i in 1..n, j in 1..n) (y[j] >= i); }", None,
     "import itertools  # needed for multi-index forall\n"
     "for i, j in itertools.product(range(1, n + 1), range(1, n + 1)):\n"
     "    cmp_aux_1_i_j = model.addVar(vtype=GRB.BINARY)  # reified (y[j] >= i)\n"),
    ("comparison-sum-in-forall", VALUES + "subject to { forall(i in 1..n) y[i] >= sum(j in 1..n) (y[j] >= 1); }",
     None,
     "for i in range(1, n + 1):\n    _cmp_sum_list_1 = []  # auxiliaries for sum of comparisons\n"),
    ("comparison-sum-scoped", VALUES + "subject to { z >= sum(i in 1..n) (i * sum(j in 1..n) (y[j] >= i)); }", None,
     "_cmp_sum_list_1 = {}  # scoped auxiliaries for sum of comparisons\n_cmp_sum_list_1_len = {}\n"
     "for i in range(1, n + 1):\n    _cmp_sum_list_1[(i,)] = []\n"),
    ("comparison-sum-scoped-use", VALUES + "subject to { z >= sum(i in 1..n) (i * sum(j in 1..n) (y[j] >= i)); }",
     None, "gp.quicksum(((i * (gp.quicksum(_cmp_sum_list_1[(i,)])))) for i in range(1, n + 1))"),
    ("comparison-sum-reused", VALUES + "subject to { z >= sum(j in 1..n) (y[j] >= 1); "
     "c >= sum(j in 1..n) (y[j] >= 1); }", None, "model.addConstr(c >= gp.quicksum(_cmp_sum_list_1), name='c1')"),
]


@pytest.mark.parametrize("model_text,data_text,quoted", [row[1:] for row in QUOTED_PIECES],
                         ids=[row[0] for row in QUOTED_PIECES])
def test_the_script_holds_the_quoted_piece(model_text, data_text, quoted):
    assert quoted in written_script(model_text, data_text)


def solved_objective(model_text, data_text=None):
    results_container = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(written_script(model_text, data_text), "<gurobi script>", "exec"),
             {"__name__": "__zarvo_script__", "results_container": results_container})
    result = results_container["gurobi_output"]
    assert result["status"] == "OPTIMAL"
    return result["objective_value"]


@pytest.mark.parametrize("model_text,data_text,optimum", [
    # x1 + 2 x2 + x3 with every x at least 1: the sum over S[1] = {1, 2} and S[2] = {2, 3}
    (SET_ARRAY.replace("x[j];", "x[j];\nsubject to { forall(j in 1..3) x[j] >= 1; }"), "S = [{1, 2}, {2, 3}];", 4),
    # at most one y of 0..3 reaches 2: one at 3, two at 1
    ("dvar int y[1..3] in 0..3;\nmaximize sum(j in 1..3) y[j];\nsubject to { sum(j in 1..3) (y[j] >= 2) <= 1; }",
     None, 5),
    # sum over i of i times the count of y[j] >= i is sum of y(y+1)/2: at most 3 allows (1, 1, 1)
    ("dvar int y[1..3] in 0..3;\nmaximize sum(j in 1..3) y[j];\n"
     "subject to { sum(i in 1..3) (i * sum(j in 1..3) (y[j] >= i)) <= 3; }", None, 3),
], ids=["sum-over-array-of-sets", "sum-of-comparisons", "scoped-sum-of-comparisons"])
def test_quoted_forms_solve_to_the_hand_worked_optimum(gurobipy, model_text, data_text, optimum):
    assert solved_objective(model_text, data_text) == pytest.approx(optimum)


# Models on which JSON text over an inline range would fail: `Infinity` stops the script
# with a NameError; the text "😀" written as two surrogates never equals the filter's text.
INLINE_RANGE_FAULTS = [
    # x1 <= 1, x2 <= infinity (its bound 5 holds), x3 <= 3: 1 + 5 + 3
    ("range R = 1..3; float p[R] = ...; dvar float+ x[R] in 0..5;\nmaximize sum(r in R) x[r];\n"
     "subject to { forall(r in R) x[r] <= p[r]; }", "p = [1, infinity, 3];", 9),
    # only x2 is tagged and held at 1; the other two reach 5: 5 + 1 + 5
    ("range R = 1..3; string tag[R] = ...; dvar float+ x[R] in 0..5;\nmaximize sum(r in R) x[r];\n"
     "subject to { forall(r in R: tag[r] == \"\U0001F600\") x[r] <= 1; }", 'tag = ["a", "\U0001F600", "b"];', 11),
]


@pytest.mark.parametrize("model_text,data_text,optimum", INLINE_RANGE_FAULTS, ids=["infinity", "astral-text"])
def test_data_over_an_inline_range_solves_to_the_hand_worked_optimum(tmp_path, solver, model_text, data_text,
                                                                       optimum):
    mod, dat = model_files(tmp_path, model_text, data_text)
    with contextlib.redirect_stdout(io.StringIO()):
        result = zarvo.solve(mod, dat, solver=solver)
    assert result["objective_value"] == pytest.approx(optimum)


def range_dimension_naming_a_typed_set(ast):
    ast["declarations"][-1]["dimensions"] = [{"type": "named_range_dimension", "name": "S"}]


def set_left_undeclared(ast):
    ast["declarations"] = [d for d in ast["declarations"] if d.get("name") != "S"]


# One-dimensional data keyed by the members of a typed set that a range dimension names,
# or of a set that only the data gives, is written as JSON text. No model text reaches
# these two forms (a range and a set cannot share a name, every set a dimension names is
# declared), so the declarations are edited by hand.
@pytest.mark.parametrize("model_text,edit", [
    ("{string} S = ...; range R = 1..2; int p[R] = ...;\n" + EMPTY, range_dimension_naming_a_typed_set),
    ("{string} S = ...; int p[S] = ...;\n" + EMPTY, set_left_undeclared),
], ids=["typed-set-form", "data-set-form"])
def test_json_text_forms_of_one_dimensional_data(model_text, edit):
    ast = _native.parse_model(model_text)
    edit(ast)
    generator = GurobiCodeGenerator(ast, {"S": ["x", "\u00e9"], "p": [5, 7]})
    line = 'p = {"x": 5, "\\u00e9": 7}'
    assert line in generator.generate_code().split("\n")
    assert "p" in generator.dict_params
    namespace = {}
    exec(line, namespace)  # the escaped text reads back as the member
    assert namespace["p"] == {"x": 5, "\u00e9": 7}
