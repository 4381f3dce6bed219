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


# x and y continuous with finite ranges, n and w whole, z without a bound, q and bb arrays
DECLS = ("int p = 4;\nrange I = 1..3;\n"
         "dvar float x in 0..10; dvar float y in 2..5; dvar int n in 0..10; dvar int w in 0..10;\n"
         "dvar float z; dvar boolean b; dvar boolean b1; dvar boolean b2;\n"
         "dvar int q[I] in 0..5; dvar boolean bb[I];\nmaximize x;\n")


def st(*constraints):
    """The shared declarations with `constraints` as the model's constraints."""
    return DECLS + "subject to {\n" + "".join(f"  {c};\n" for c in constraints) + "}\n"


# Column sums of a are 9 and 12; x[1] <= min(8 - 1, 2 * 9 - 10, 100, 9 - 2) = 7,
# x[2] <= min(10 - 1, 14, 12, 12 - 2) = 9.
DATA_SUMS = ("range I = 1..3; range J = 1..2;\nint a[I][J] = [[1, 2], [3, 4], [5, 6]];\n"
             "dvar float x[J] in 0..100;\nmaximize sum(j in J) x[j];\nsubject to {\n"
             "  forall(j in J) x[j] + 1 <= sum(i in I: i >= 2) a[i][j];\n"
             "  forall(j in J) x[j] <= 2 * sum(i in I) a[i][j] - 10;\n"
             "  forall(j in J) sum(i in I) a[i][j] >= 9;\n"
             "  forall(j in J) x[j] <= (j >= 2 ? sum(i in I) a[i][j] : 100);\n"
             "  forall(j in J) x[j] <= maxl(1, sum(i in I) a[i][j]) - 2;\n}\n")
# A comparison of data alone, over n = 3, beside a column that reaches 5.
DATA_ONLY = "int n = 3;\ndvar float x in 0..5;\nmaximize x;\nsubject to {{ {}; }}\n"
NESTED_CONDITIONAL = ("int n = 3; int m = 1;\ndvar float x in 0..10;\nmaximize x;\n"
                      "subject to { x <= (n >= 5 ? m >= 1 ? 1 : 2 : 3); }\n")


FAMILY = ("{int} S[1..2] = ...;\ndvar float+ x[1..3];\nminimize 0;\n"
          "subject to { forall(i in 1..2, j in S[i]) x[j] >= 1; }\n")
# The rows of a comparison used as a value: x op y with x in 0..10 and y in 2..5, so that
# x - y lies in -5..8 and M, taken from that range with the shared rule's margin, is 9.0.
REIFIED = "w + (x {} y) <= 5"
F = "0 - 9.0 * (1 - _cmp_expr_1)"
T = "9.0 * (1 - _cmp_expr_1)"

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
     "    results['status'] = 'INFEASIBLE'\nelif model.status == GRB.UNBOUNDED:\n    if model.SolCount == 0:\n"
     "        model.setObjective(gp.LinExpr())\n        if _zarvo_progress_callback is not None:\n"
     "            model.optimize(_zarvo_progress_callback)\n        else:\n            model.optimize()\n"
     "    if model.SolCount > 0:\n        print('Model is unbounded')\n        results['status'] = 'UNBOUNDED'\n"
     "    elif model.status in (GRB.INFEASIBLE, GRB.INF_OR_UNBD):\n        print('Model is infeasible')\n"
     "        results['status'] = 'INFEASIBLE'\n    else:\n        print('Model is infeasible or unbounded')\n"
     "        results['status'] = 'INF_OR_UNBD'\nelse:\n    print(f'Optimization ended with status {model.status}')\n"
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
    ("one-dim-over-declared-int-set", "{int} T = ...; int demand[T] = ...;\n" + EMPTY,
     "T = {10, 20}; demand = [3, 2];", "\ndemand = {10: 3, 20: 2}\n"),
    ("one-dim-over-inline-range", "range P = -1..1; float cap[P] = ...;\n" + EMPTY,
     "cap = [7, 8.5, 1];", "\ncap = {-1: 7.0, 0: 8.5, 1: 1.0}\n"),
    # Over an inline range the values keep their printed form, not JSON text: JSON writes
    # infinity as `Infinity`, a name the script does not know, and a text beyond the basic
    # plane as two lone surrogates, which no longer equal the data's text (INLINE_RANGE_FAULTS).
    ("one-dim-over-inline-range-printed", "range P = 1..3; float cap[P] = ...; string tag[P] = ...;\n" + EMPTY,
     'cap = [1, infinity, -infinity]; tag = ["a", "\U0001F600", "b"];',
     "\ncap = {1: 1.0, 2: float('inf'), 3: float('-inf')}\ntag = {1: 'a', 2: '\U0001F600', 3: 'b'}\n"),
    ("one-dim-over-declared-text-set", '{string} X = ...; int p[X] = ...;\n' + EMPTY,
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
    # ---- the logical rows: reified comparisons, truth trees, comparison constraints, loops and implications
    # ---- a comparison used as a value: the binary's rows (M from the sides' ranges)
    ("reify-comment", st(REIFIED.format(">=")), None, "# Reify (x >= y) -> _cmp_expr_1 with M=9.0\n"),
    ("reify-ge-rows", st(REIFIED.format(">=")), None,
     f"model.addConstr(x - y >= {F}, name='aux_reify_ge1__cmp_expr_1' )\n"
     "model.addConstr(x - y <= -1e-05 + 9.0 * _cmp_expr_1, name='aux_reify_ge2__cmp_expr_1' )\n"),
    ("reify-gt-rows", st(REIFIED.format(">")), None,
     "model.addConstr(x - y >= 1e-05 - 9.0 * (1 - _cmp_expr_1), name='aux_reify_gt1__cmp_expr_1' )\n"
     "model.addConstr(x - y <= 0 + 9.0 * _cmp_expr_1, name='aux_reify_gt2__cmp_expr_1' )\n"),
    ("reify-le-rows", st(REIFIED.format("<=")), None,
     f"model.addConstr(x - y <= 0 + {T}, name='aux_reify_le1__cmp_expr_1' )\n"
     "model.addConstr(x - y >= 1e-05 - 9.0 * _cmp_expr_1, name='aux_reify_le2__cmp_expr_1' )\n"),
    ("reify-lt-rows", st(REIFIED.format("<")), None,
     f"model.addConstr(x - y <= -1e-05 + {T}, name='aux_reify_lt1__cmp_expr_1' )\n"
     "model.addConstr(x - y >= 0 - 9.0 * _cmp_expr_1, name='aux_reify_lt2__cmp_expr_1' )\n"),
    # An equality's binary is 1 only where the sides are equal, with no band of EQ_TOL: with the
    # band, maximize y subject to 1 <= (y == 3) + 0 returns y = 3.000001, a point that breaks
    # y == 3 (two further rows on a side binary tie "==" the other way: equal sides set it).
    ("reify-eq-rows", st(REIFIED.format("==")), None,
     f"model.addConstr(x - y <= 0 + {T}, name='aux_reify_eq1__cmp_expr_1' )\n"
     f"model.addConstr(y - x <= 0 + {T}, name='aux_reify_eq2__cmp_expr_1' )\n"
     f"model.addConstr(x - y >= 0 - {T}, name='aux_reify_eq3__cmp_expr_1' )\n"
     f"model.addConstr(y - x >= 0 - {T}, name='aux_reify_eq4__cmp_expr_1' )\n"),
    # (and "!=" at 0 holds its sides equal with no band, for the same fault)
    ("reify-neq-lines", st(REIFIED.format("!=")), None,
     "# Reify (x != y) -> _cmp_expr_1 with M=9.0\n"
     "_cmp_expr_1_neq_side = model.addVar(vtype=GRB.BINARY)\n"
     "model.addConstr(x - y >= 1e-05 - 9.0 * (1 - _cmp_expr_1_neq_side) - 9.0 * (1 - _cmp_expr_1), "
     "name='aux_reify_neq1__cmp_expr_1' )\n"
     "model.addConstr(y - x >= 1e-05 - 9.0 * _cmp_expr_1_neq_side - 9.0 * (1 - _cmp_expr_1), "
     "name='aux_reify_neq2__cmp_expr_1' )\n"
     "model.addConstr(x - y <= 0 + 9.0 * _cmp_expr_1, name='aux_reify_neq_eq1__cmp_expr_1' )\n"
     "model.addConstr(y - x <= 0 + 9.0 * _cmp_expr_1, name='aux_reify_neq_eq2__cmp_expr_1' )\n"),
    ("reify-label-name", st("cap: " + REIFIED.format(">=")), None, "name=('cap' + '_reify_ge1__cmp_expr_1') )"),
    # A side without a finite bound: indicator constraints, not the fixed M of 1000000.0, which
    # cuts off feasible points of a wide side (w + (z >= 3) <= 5 with z == -2000000 is feasible,
    # yet z - 3 >= 0 - 1000000.0 * (1 - b) fails at b = 0 and z - 3 <= -1e-05 + 1000000.0 * b at 1).
    ("reify-unbounded-side", st("w + (z >= 3) <= 5"), None,
     "# Reify (z >= 3) -> _cmp_expr_1 with indicators (a side has no finite bound)\n"
     "model.addGenConstrIndicator(_cmp_expr_1, 1, z - 3 >= 0, name='aux_reify_ge1__cmp_expr_1')\n"),
    # ---- where the comparison's binary is declared
    ("value-plain", st("w + (x >= 3) <= 5"), None,
     "_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)\n# Reify (x >= 3)"),
    ("value-data-only", "int n = ...;\ndvar int y in 0..10;\nmaximize y;\nsubject to { y + (n >= 2) <= 10; }\n",
     "n = 3;", "model.addConstr((y + (1 if ((n >= 2)) else 0)) <= 10, name='c0')\n"),
    ("value-in-forall-body", st("forall(i in I) q[i] + (q[i] >= 2) <= 5"), None,
     "for i in range(1, 3 + 1):\n    _cmp_expr_1 = model.addVar(vtype=GRB.BINARY)\n"
     "    # Reify (q[i] >= 2) -> _cmp_expr_1 with M="),
    ("value-in-sum", st("sum(i in I) (w + (q[i] >= 2)) <= 9"), None,
     "_cmp_expr_1 = {}\nfor i in range(1, 3 + 1):\n    _cmp_expr_1[(i,)] = model.addVar(vtype=GRB.BINARY)\n"
     "    # Reify (q[i] >= 2) -> _cmp_expr_1[(i,)] with M="),
    ("value-in-sum-row-name", st("sum(i in I) (w + (q[i] >= 2)) <= 9"), None,
     "name='aux_reify_ge1__cmp_expr_1[(i,)]' )"),
    ("value-in-two-sums", st("sum(i in I) sum(j in I) (q[i] + (q[j] >= i)) <= 9"), None,
     "_cmp_expr_1 = {}\nimport itertools  # needed for multi-index forall\n"
     "for i, j in itertools.product(range(1, 3 + 1), range(1, 3 + 1)):\n"
     "    _cmp_expr_1[(i, j)] = model.addVar(vtype=GRB.BINARY)\n"),
    ("value-in-two-sums-use", st("sum(i in I) sum(j in I) (q[i] + (q[j] >= i)) <= 9"), None,
     "(q[i] + _cmp_expr_1[(i, j)])"),
    # The loop over a scope keeps the filters of its sums: over every member of the ranges the
    # rows would read q[4], which sum(i in 1..4: i <= 3) (w + (q[i] >= 2)) <= 9 never reaches,
    # and the script would stop with a KeyError.
    ("value-in-filtered-sum", st("sum(i in 1..4: i <= 3) (w + (q[i] >= 2)) <= 9"), None,
     "_cmp_expr_1 = {}\nfor i in range(1, 4 + 1):\n    if (i <= 3):\n"
     "        _cmp_expr_1[(i,)] = model.addVar(vtype=GRB.BINARY)\n"),
    # ---- a sum of data that is a term of a row side (it reads the forall's j, so the script sums it)
    ("data-sum-row-term", DATA_SUMS, None, "    model.addConstr((x[j] + 1) <= gp.quicksum("),
    ("data-sum-row-product", DATA_SUMS, None, "    model.addConstr(x[j] <= ((2 * (gp.quicksum("),
    ("data-sum-data-row", DATA_SUMS, None, "    model.addConstr(gp.quicksum("),
    ("data-sum-conditional-value", DATA_SUMS, None, "    model.addConstr(x[j] <= ((gp.quicksum("),
    # an argument of max is compared with the others: max(1, gp.quicksum(...)) stops the script
    # (NotImplementedError), as math.sqrt of one does (TypeError)
    ("data-sum-max-argument", DATA_SUMS, None, "    model.addConstr(x[j] <= (max(1, sum("),
    # ---- comparisons of data alone: a truth value gurobipy takes as a row
    ("data-comparison", DATA_ONLY.format("n >= 5"), None, "model.addConstr(n >= 5, name='c0')\n"),
    # A strict one is decided exactly: the row n >= (5) + 1e-05 would refuse n = 5.000001,
    # for which n > 5 holds (INFEASIBLE in place of 5).
    ("data-comparison-strict", DATA_ONLY.format("n > 5").replace("int n = 3", "float n = 5.000001"), None,
     "if not (gp.LinExpr(n - 5).getConstant() > 0):\n    model.addConstr(gp.LinExpr() >= 1, name='c0')\n"),
    # ---- a conditional value stands in parentheses of its own: as the chosen value of another
    # conditional, 1 if (m >= 1) else 2 if (n >= 5) else 3 would read 1 where n >= 5 fails
    # (1 in place of 3)
    ("conditional-in-conditional", NESTED_CONDITIONAL, None,
     "model.addConstr(x <= (((1 if (m >= 1) else 2) if (n >= 5) else 3)), name='c0')\n"),
    # ---- a tree of not / and / or as a 0/1 value
    ("tree-worked-example", st("(true && !false) == true"), None,
     "_not_bool_1 = model.addVar(vtype=GRB.BINARY, name='_not_bool_1_c0')\n"
     "model.addConstr(_not_bool_1 + 0 == 1, name='c0_not')\n"
     "_and_bool_2 = model.addVar(vtype=GRB.BINARY, name='_and_bool_2_c0')\n"
     "model.addConstr(_and_bool_2 <= 1, name='c0_and_l')\n"
     "model.addConstr(_and_bool_2 <= _not_bool_1, name='c0_and_r')\n"
     "model.addConstr(_and_bool_2 >= 1 + _not_bool_1 - 1, name='c0_and_link')\n"),
    ("tree-in-loop", st("forall(i in I) (true && !false) == true"), None,
     "    _not_bool_1 = model.addVar(vtype=GRB.BINARY)\n"
     "    model.addConstr(_not_bool_1 + 0 == 1, name='c0_i_not')\n"
     "    _and_bool_2 = model.addVar(vtype=GRB.BINARY)\n"),
    ("tree-or-rows", st("(x >= 3 || true) == true"), None,
     "model.addConstr(_or_bool_1 >= _cmp_expr_1, name='c0_or_l')\n"
     "model.addConstr(_or_bool_1 >= 1, name='c0_or_r')\n"
     "model.addConstr(_or_bool_1 <= _cmp_expr_1 + 1, name='c0_or_link')\n"),
    # ---- the constraint section and names
    ("section-head", st("x >= 3"), None, "# Constraints\nmodel.addConstr(x >= 3, name='c0')\n"),
    ("label-row", st("cap: x >= 3"), None, "model.addConstr(x >= 3, name='cap')\n"),
    ("label-suffix", st("cap1: n != w"), None, "name=('cap1' + '_neq1'))\n"),
    ("label-template", st("forall(i in I, j in I) flow[i, j]: q[i] <= q[j] + 5"), None,
     "name=('flow' + '[' + ','.join(str(v) for v in [i, j]) + ']'))\n"),
    # ---- comparison constraints
    ("strict-greater", st("x > 3"), None, "model.addConstr(x >= (3) + 1e-05, name='c0')\n"),
    ("strict-less", st("x < 3"), None, "model.addConstr(x <= (3) - 1e-05, name='c0')\n"),
    # (a sum is translated in parentheses of its own, a parenthesised side in two)
    ("strict-sum-side", st("x > y + 1"), None, "model.addConstr(x >= ((y + 1)) + 1e-05, name='c0')\n"),
    ("equality", st("x == y"), None, "model.addConstr(x == y, name='c0')\n"),
    ("bool-var-true", st("b == true"), None, "model.addConstr(b == 1, name='c0')\n"),
    ("comparison-equal-true", st("(x >= 3) == true"), None, "# Constraints\nmodel.addConstr(x >= 3, name='c0')\n"),
    ("true-equal-comparison", st("true == (x >= 3)"), None, "# Constraints\nmodel.addConstr(x >= 3, name='c0')\n"),
    ("parentheses-kept", st("(x + y) <= 4"), None, "model.addConstr(((x + y)) <= 4, name='c0')\n"),
    ("comparison-equal-false", st("(x >= 3) == false"), None,
     "_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)\n# Reify (x >= 3) -> _cmp_expr_1 with M="),
    ("comparison-equal-false-row", st("(x >= 3) == false"), None, "model.addConstr(_cmp_expr_1 == 0, name='c0')\n"),
    ("false-equal-comparison-row", st("false == (x >= 3)"), None, "model.addConstr(_cmp_expr_1 == 0, name='c0')\n"),
    ("disequality-equal-true", st("(x != 3) == true"), None, "model.addConstr(_cmp_expr_1 == 1, name='c0')\n"),
    ("two-literals", st("true == true"), None, "# Constraints\nmodel.addConstr(1 == 1, name='c0')\n\n"),
    ("two-literals-apart", st("true == false"), None, "# Constraints\nmodel.addConstr(1 == 0, name='c0')\n\n"),
    ("bool-var-equal-comparison", st("b == (x >= 3)"), None, "model.addConstr(b == _cmp_expr_1, name='c0')\n"),
    ("comparison-at-least-bool-var", st("(x >= 3) >= b"), None, "model.addConstr(_cmp_expr_1 >= b, name='c0')\n"),
    ("bool-var-data-comparison", st("b <= (p >= 3)"), None,
     "# Constraints\nmodel.addConstr(b <= (1 if ((p >= 3)) else 0), name='c0')\n"),
    ("bool-array-comparison", st("forall(i in I) bb[i] == (q[i] >= 3)"), None,
     "    model.addConstr(bb[i] == _cmp_expr_1, name='c0_i')\n"),
    # ---- counts of comparisons
    ("count-more-than", st("sum(i in I) (q[i] >= 1) > 2"), None,
     "model.addConstr(gp.quicksum(_cmp_sum_list_1) >= 3, name='c0_card')\n"),
    ("count-at-least", st("sum(i in I) (q[i] >= 1) >= 2"), None,
     "model.addConstr(gp.quicksum(_cmp_sum_list_1) >= 2, name='c0_card')\n"),
    ("count-equal", st("sum(i in I) (q[i] >= 1) == 2"), None,
     "model.addConstr(gp.quicksum(_cmp_sum_list_1) == 2, name='c0_card')\n"),
    ("count-at-most", st("sum(i in I) (q[i] >= 1) <= 2"), None,
     "model.addConstr(gp.quicksum(_cmp_sum_list_1) <= 2, name='c0_card')\n"),
    ("count-list-lines", st("sum(i in I) (q[i] >= 1) >= 2"), None,
     "_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons\n"),
    ("count-length-line", st("sum(i in I) (q[i] >= 1) >= 2"), None,
     "_cmp_sum_list_1_len = len(_cmp_sum_list_1)  # cardinality of comparison terms\n"),
    ("count-scoped-list", st("sum(i in I) (sum(j in I) (q[j] >= i)) <= 5"), None,
     "_cmp_sum_list_1 = {}  # scoped auxiliaries for sum of comparisons\n"),
    ("count-scoped-accessor", st("sum(i in I) (sum(j in I) (q[j] >= i)) <= 5"), None,
     "(gp.quicksum(_cmp_sum_list_1[(i,)])) for i in range(1, 3 + 1)"),
    ("count-scoped-length", st("sum(i in I) (sum(j in I) (q[j] >= i)) <= 5"), None,
     "_cmp_sum_list_1_len[(i,)] = len(_cmp_sum_list_1[(i,)])  # cardinality of comparison terms\n"),
    ("reified-count", st("b == (sum(i in I) (q[i] >= 1) >= 3)"), None,
     "# Reified cardinality (binop): b == (sum(comparisons) >= 3)\n"
     "model.addConstr(3 * b - gp.quicksum(_cmp_sum_list_1) <= 0, name='c0_reif_card1')\n"
     "model.addConstr(gp.quicksum(_cmp_sum_list_1) - (3-1) - (_cmp_sum_list_1_len - 3 + 1) * b <= 0, "
     "name='c0_reif_card2')\n"),
    ("reified-count-more-than", st("b == (sum(i in I) (q[i] >= 1) > 2)"), None,
     "# Reified cardinality (binop): b == (sum(comparisons) >= 3)\n"),
    # ---- disequalities
    ("xor", st("b1 != b2"), None, "# Constraints\nmodel.addConstr(b1 + b2 == 1, name='c0_xor')\n\n"),
    ("neq-flag", st("n != b"), None,
     "neq_flag_c0 = model.addVar(vtype=GRB.BINARY, name='neq_flag_c0')\n"
     "model.addConstr(n - b + 11.0 * neq_flag_c0 >= 1, name='c0_neq1')\n"
     "model.addConstr(b - n + 11.0 * (1 - neq_flag_c0) >= 1, name='c0_neq2')\n"),
    ("neq-flag-in-loop", st("forall(i in I) q[i] != 2"), None,
     "    neq_flag_c0_i = model.addVar(vtype=GRB.BINARY)\n"),
    ("neq-label", st("cap: n != w"), None,
     "name=('cap' + '_neq1'))\n"),
    # Continuous sides are held EPS apart, not 1: x != y with x <= 0.5 and y == 0 has the
    # optimum x = 0.5, which rows demanding a difference of 1 would cut off.
    ("neq-continuous", st("x != y"), None, "model.addConstr(x - y + 9.0 * neq_flag_c0 >= 1e-05, name='c0_neq1')\n"),
    # ---- forall loops
    ("forall-header-guard", "int n = 4;\ndvar int x[1..n] in 0..9;\nminimize 0;\n"
     "subject to { forall(i in 1..n: i > 1) x[i] >= 3; }\n", None,
     "for i in range(1, n + 1):\n    if (i > 1):\n        model.addConstr(x[i] >= 3, name='c0_i')\n"),
    ("forall-two-iterators", st("forall(i in I, j in I: i < j && j < 3) q[i] <= q[j]"), None,
     "import itertools  # needed for multi-index forall\n"
     "for i, j in itertools.product(range(1, 3 + 1), range(1, 3 + 1)):\n"
     "    if (((i < j)) and ((j < 3))):\n        model.addConstr(q[i] <= q[j], name='c0_i_j')\n"),
    ("forall-not-guard", st("forall(i in I: !(i == 1)) q[i] >= 1"), None, "    if (not (((i == 1)))):\n"),
    ("forall-disequality-guard", st("forall(i in I, j in I: i != j) q[i] <= q[j] + 5"), None, "    if (i != j):\n"),
    ("forall-range-end-expression", st("forall(i in 1..p-1) q[i] >= 1"), None, "for i in range(1, (p - 1) + 1):\n"),
    ("forall-named-range", st("forall(i in I) q[i] >= 1"), None, "for i in range(1, 3 + 1):\n"),
    ("forall-block-prefixes", st("forall(i in I) { q[i] >= 1; q[i] <= 4; }"), None,
     "    model.addConstr(q[i] >= 1, name='c0_i_0')\n    model.addConstr(q[i] <= 4, name='c0_i_1')\n"),
    ("forall-nested-prefix", st("forall(i in I) forall(j in I) q[i] <= q[j] + 5"), None,
     "        model.addConstr(q[i] <= (q[j] + 5), name='c0_i_j')\n"),
    ("forall-indexed-set", FAMILY, "S = [{1, 2}, {3}];", "(S[i] if isinstance(S, dict) else S[((i) - 1)]):\n"),
    # A range that names an earlier loop variable gets a loop of its own: one product header
    # would read S[i] before any i is bound, and the script would stop with a NameError.
    ("forall-dependent-ranges", FAMILY, "S = [{1, 2}, {3}];",
     "for i in range(1, 2 + 1):\n    for j in (S[i] if isinstance(S, dict) else S[((i) - 1)]):\n"),
    ("counting-sum-guard", "range J = 1..3;\nint A[J][J] = ...;\ndvar float x[J] in 0..1;\nminimize 0;\n"
     "subject to { forall(i in J: sum(j in J, k in J: j < k) (A[j][k] > 0) >= 1) x[i] >= 0; }\n",
     "A = [[0, 1, 0], [0, 0, 1], [0, 0, 0]];",
     " for j in range(1, 3 + 1) for k in range(1, 3 + 1) if (j < k)) >= 1):\n"),
    # ---- implications: a composite side
    ("impl-composite", st("(n >= 2 && w >= 2) => n + w <= 5"), None,
     "and_b3_c0 = model.addVar(vtype=GRB.BINARY, name='and_b3_c0')\n"
     "model.addConstr(and_b3_c0 <= cmp_b1_c0, name='c0_and1_and_b3_c0' )\n"
     "model.addConstr(and_b3_c0 <= cmp_b2_c0, name='c0_and2_and_b3_c0' )\n"
     "model.addConstr(and_b3_c0 >= cmp_b1_c0 + cmp_b2_c0 - 1, name='c0_and3_and_b3_c0' )\n"),
    ("impl-composite-row", st("(n >= 2 && w >= 2) => n + w <= 5"), None,
     "model.addConstr(and_b3_c0 <= cmp_b4_c0, name='c0_impl_bin')\n"),
    ("impl-cmp-binary", st("(n >= 2 && w >= 2) => n + w <= 5"), None,
     "cmp_b1_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b1_c0')\n"
     "model.addConstr(n - 2 >= -9.0 * (1 - cmp_b1_c0), name='c0_aux_ge_cmp_b1_c0')\n"),
    ("impl-or-rows", st("(n >= 2 || w >= 2) => n <= 5"), None,
     "model.addConstr(or_b3_c0 >= cmp_b1_c0, name='c0_or1_or_b3_c0' )\n"
     "model.addConstr(or_b3_c0 >= cmp_b2_c0, name='c0_or2_or_b3_c0' )\n"
     "model.addConstr(or_b3_c0 <= cmp_b1_c0 + cmp_b2_c0, name='c0_or3_or_b3_c0' )\n"),
    ("impl-not-literal", st("!(true) => n <= 5"), None,
     "lit_b1_c0 = model.addVar(vtype=GRB.BINARY, name='lit_b1_c0')\n"
     "model.addConstr(lit_b1_c0 == 1, name='c0_lit_lit_b1_c0' )\n"
     "not_b2_c0 = model.addVar(vtype=GRB.BINARY, name='not_b2_c0')\n"
     "model.addConstr(not_b2_c0 + lit_b1_c0 == 1, name='c0_notlink_not_b2_c0' )\n"),
    ("impl-cmp-le", st("(n <= 2 || w <= 2) => n <= 5"), None,
     "model.addConstr(n - 2 <= 9.0 * (1 - cmp_b1_c0), name='c0_aux_le_cmp_b1_c0')\n"),
    ("impl-cmp-lt-relax", st("(n < 2 || w < 2) => n <= 5"), None,
     "model.addConstr(n - 2 >= 0 - 9.0 * cmp_b1_c0, name='c0_aux_lt_relax_cmp_b1_c0')\n"),
    ("impl-cmp-gt-relax", st("(n > 2 || w > 2) => n <= 5"), None,
     "model.addConstr(n - 2 <= 9.0 * cmp_b1_c0, name='c0_aux_gt_relax_cmp_b1_c0')\n"),
    ("impl-cmp-eq", st("(n == 2 || w == 2) => n <= 5"), None,
     "model.addConstr(n - 2 <= 0 + 9.0 * (1 - cmp_b1_c0), name='c0_aux_eq1_cmp_b1_c0')\n"
     "model.addConstr(2 - n <= 0 + 9.0 * (1 - cmp_b1_c0), name='c0_aux_eq2_cmp_b1_c0')\n"
     "model.addConstr(n - 2 >= -0 - 9.0 * (1 - cmp_b1_c0), name='c0_aux_eq3_cmp_b1_c0')\n"
     "model.addConstr(2 - n >= -0 - 9.0 * (1 - cmp_b1_c0), name='c0_aux_eq4_cmp_b1_c0')\n"),
    # The binary at 0 holds the comparison's strict reverse, EPS off (margin 0 would leave n == 2
    # free to read n >= 2 as false: (n >= 2 && w >= 2) => n + w <= 3 with n == w == 2 would
    # hold, and maximize n + w would reach 4 instead of failing).
    ("impl-cmp-ge-relax", st("(n >= 2 && w >= 2) => n + w <= 5"), None,
     "model.addConstr(n - 2 <= -1e-05 + 9.0 * cmp_b1_c0, name='c0_aux_ge_relax_cmp_b1_c0')\n"),
    # (likewise n > 2 at 1 is held EPS above 2, not at 2: a margin of 0 reads n == 2 as n > 2)
    ("impl-cmp-gt", st("(n > 2 || w > 2) => n <= 5"), None,
     "model.addConstr(n - 2 >= 1e-05 - 9.0 * (1 - cmp_b1_c0), name='c0_aux_gt_cmp_b1_c0')\n"),
    ("impl-cmp-lt", st("(n < 2 || w < 2) => n <= 5"), None,
     "model.addConstr(n - 2 <= -1e-05 + 9.0 * (1 - cmp_b1_c0), name='c0_aux_lt_cmp_b1_c0')\n"),
    ("impl-cmp-le-relax", st("(n <= 2 || w <= 2) => n <= 5"), None,
     "model.addConstr(n - 2 >= 1e-05 - 9.0 * cmp_b1_c0, name='c0_aux_le_relax_cmp_b1_c0')\n"),
    # ---- implications: indicators
    ("impl-contra-gt", st("n + w > 5 => b == 1"), None,
     "# Constraints\nmodel.addGenConstrIndicator(b, 0, (n + w) <= 5, name='c0_indicator_contra')\n\n"),
    ("impl-contra-ge", st("n + w >= 5 => b == 1"), None,
     "# Constraints\nmodel.addGenConstrIndicator(b, 0, (n + w) <= 4.99999, name='c0_indicator_contra_ge')\n\n"),
    ("impl-contra-ge-true", st("n >= 0 => b == true"), None,
     "model.addGenConstrIndicator(b, 0, n <= -1e-05, name='c0_indicator_contra_ge')\n"),
    ("impl-binary-antecedent", st("b == 1 => x > 5"), None,
     "# Constraints\nmodel.addGenConstrIndicator(b, 1, x >= (5) + 1e-05, name='c0_indicator')\n\n"),
    ("impl-binary-antecedent-zero", st("b <= 0 => x <= 5"), None,
     "model.addGenConstrIndicator(b, 0, x <= 5, name='c0_indicator')\n"),
    # ---- implications: the antecedent flag
    ("impl-flag", st("x >= y => n >= 3"), None,
     "implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true\n"),
    ("impl-flag-in-loop", st("forall(i in I) q[i] >= 2 => n >= i"), None,
     "    implication_flag_c0_i = model.addVar(vtype=GRB.BINARY)  # 1 if antecedent true (auto-named inside loop)\n"),
    ("impl-ant-gt", st("x > y => n >= 3"), None,
     "model.addGenConstrIndicator(implication_flag_c0, 1, (x - y) >= 1e-05, name='c0_ant_gt_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c0, 0, (x - y) <= 0.0, name='c0_ant_gt_ind0')\n"),
    ("impl-ant-lt", st("x < y => n >= 3"), None,
     "model.addGenConstrIndicator(implication_flag_c0, 1, (x - y) <= -1e-05, name='c0_ant_lt_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c0, 0, (x - y) >= 0.0, name='c0_ant_lt_ind0')\n"),
    # A non-strict antecedent holds from its bound on, not EPS before it: read with a tolerance
    # of EPS, x >= 2 => z == 3 with z == 5 and x <= 1.999985 has no point at all (the pair
    # leaves x - 2 in -2e-05..-1e-05 to neither flag value), though x = 1.999985 is optimal.
    ("impl-ant-ge", st("x >= y => n >= 3"), None,
     "model.addGenConstrIndicator(implication_flag_c0, 1, (x - y) >= 0, name='c0_ant_ge_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c0, 0, (x - y) <= -1e-05, name='c0_ant_ge_ind0')\n"),
    # (and x <= 2 holds up to 2, not up to 2 + EPS: the same fault mirrored)
    ("impl-ant-le", st("x <= y => n >= 3"), None,
     "model.addGenConstrIndicator(implication_flag_c0, 1, (x - y) <= 0, name='c0_ant_le_ind1')\n"
     "model.addGenConstrIndicator(implication_flag_c0, 0, (x - y) >= 1e-05, name='c0_ant_le_ind0')\n"),
    # (two further rows on a side binary set the flag where the sides are equal)
    ("impl-ant-eq", st("x == y => n >= 3"), None,
     "model.addConstr((x - y) <= 1e-06 + 9.0 * (1 - implication_flag_c0), name='c0_ant_eq1')\n"
     "model.addConstr(-(x - y) <= 1e-06 + 9.0 * (1 - implication_flag_c0), name='c0_ant_eq2')\n"
     "model.addConstr((x - y) >= -1e-06 - 9.0 * (1 - implication_flag_c0), name='c0_ant_eq3')\n"
     "model.addConstr(-(x - y) >= -1e-06 - 9.0 * (1 - implication_flag_c0), name='c0_ant_eq4')\n"),
    ("impl-label", st("cap: x > y => n >= 3"), None, "name=('cap' + '_ant_gt_ind1'))\n"),
    # ---- implications: the consequent rows on the flag (M from the sides' ranges)
    # An equality consequent is held with no band of EQ_TOL: with the band, n >= 0 => x == 4865
    # over a continuous x returns x = 4865.000001, a point that breaks x == 4865 (the logic
    # oracle's random model 22 of the "huge" family fails on it).
    ("impl-cons-eq", st("n >= 2 => w == 3"), None,
     "model.addConstr(w - 3 <= 8.0 * (1 - implication_flag_c0), name='c0_cons_eq1')\n"
     "model.addConstr(3 - w <= 8.0 * (1 - implication_flag_c0), name='c0_cons_eq2')\n"
     "model.addConstr(w - 3 >= -8.0 * (1 - implication_flag_c0), name='c0_cons_eq3')\n"
     "model.addConstr(3 - w >= -8.0 * (1 - implication_flag_c0), name='c0_cons_eq4')\n"),
    ("impl-cons-ge", st("n >= 2 => w >= 3"), None,
     "model.addConstr(w - 3 >= -8.0 * (1 - implication_flag_c0), name='c0_cons_ge')\n"),
    ("impl-cons-gt", st("n >= 2 => x > y"), None,
     "model.addConstr(x - y >= 1e-05 - 9.0 * (1 - implication_flag_c0), name='c0_cons_gt')\n"),
    ("impl-cons-le", st("n >= 2 => w <= 3"), None,
     "model.addConstr(w - 3 <= 8.0 * (1 - implication_flag_c0), name='c0_cons_le')\n"),
    ("impl-cons-lt", st("n >= 2 => x < y"), None,
     "model.addConstr(x - y <= -1e-05 + 9.0 * (1 - implication_flag_c0), name='c0_cons_lt')\n"),
    # A consequent side without a finite bound: indicators on the flag, not a fixed M (see
    # reify-unbounded-side), and no band (see impl-cons-eq).
    ("impl-cons-eq-unbounded", st("n >= 2 => z == 3"), None,
     "model.addGenConstrIndicator(implication_flag_c0, 1, z - 3 <= 0, name='c0_cons_eq1')\n"
     "model.addGenConstrIndicator(implication_flag_c0, 1, 3 - z <= 0, name='c0_cons_eq2')\n"
     "model.addGenConstrIndicator(implication_flag_c0, 1, z - 3 >= 0, name='c0_cons_eq3')\n"
     "model.addGenConstrIndicator(implication_flag_c0, 1, 3 - z >= 0, name='c0_cons_eq4')\n"),
]


@pytest.mark.parametrize("model_text,data_text,quoted", [row[1:] for row in QUOTED_PIECES],
                         ids=[row[0] for row in QUOTED_PIECES])
def test_the_script_holds_the_quoted_piece(model_text, data_text, quoted):
    assert quoted in written_script(model_text, data_text)


def solved(model_text, data_text=None):
    """The results record of the written script, run as the compiler core runs it."""
    results_container = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(written_script(model_text, data_text), "<gurobi script>", "exec"),
             {"__name__": "__zarvo_script__", "results_container": results_container})
    return results_container["gurobi_output"]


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
    record = solved(model_text, data_text)
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(optimum)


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


FLOATS = "dvar float x in 0..10; dvar float y in 0..10; dvar float u in 0..10; dvar int k in 0..5;\n"
WHOLE = "dvar int n in 0..10; dvar int w in 0..10; dvar int q[1..3] in 0..5; dvar int v in 0..0;\n"

# (id, model text, data text, status, optimum worked by hand)
SOLVED = [
    # the changed forms
    ("data-value-holds", "int n = ...;\ndvar int y in 0..10;\nmaximize y;\nsubject to { y + (n >= 2) <= 10; }\n",
     "n = 3;", "OPTIMAL", 9),
    ("data-value-fails", "int n = ...;\ndvar int y in 0..10;\nmaximize y;\nsubject to { y + (n >= 2) <= 10; }\n",
     "n = 1;", "OPTIMAL", 10),
    ("literals-agree", FLOATS + "maximize k;\nsubject to { true == true; }\n", None, "OPTIMAL", 5),
    ("literals-differ", FLOATS + "maximize k;\nsubject to { true == false; }\n", None, "INFEASIBLE", None),
    # an equality consequent holds exactly: u is 3, and a u off it by 2e-06 has no point
    ("consequent-exact", FLOATS + "maximize u;\nsubject to { k == 2; k >= 2 => u == 3; }\n", None,
     "OPTIMAL", 3),
    ("consequent-off", FLOATS + "maximize u;\nsubject to { k == 2; u >= 3.000002; k >= 2 => u == 3; }\n",
     None, "INFEASIBLE", None),
    ("consequent-idle", FLOATS + "maximize u;\nsubject to { k == 1; k >= 2 => u == 3; }\n", None, "OPTIMAL", 10),
    ("consequent-whole", WHOLE + "maximize w;\nsubject to { n == 4; n >= 2 => w == 3; }\n", None, "OPTIMAL", 3),
    # an equal antecedent off its value, inside the band, leaves the consequent free
    ("antecedent-equal-off-value", FLOATS + "maximize u;\nsubject to { x == 3.0000005; x == 3 => u <= 1; }\n",
     None, "OPTIMAL", 10),
    ("antecedent-equal", WHOLE + "maximize w;\nsubject to { n == 3; n == 3 => w <= 4; }\n", None, "OPTIMAL", 4),
    # one product header over the scope of two sums: at least four of q[j] >= i over i in 1..3
    # and j in 1..2 hold where q[1] + q[2] is 4 at the least
    ("scope-product", WHOLE + "minimize q[1] + q[2];\n"
     "subject to { sum(i in 1..3) sum(j in 1..2) (v + (q[j] >= i)) >= 4; }\n", None, "OPTIMAL", 4),
    # the models that show the documented forms' faults, solved by the script's own forms
    ("value-equal-exact", FLOATS + "maximize y;\nsubject to { 1 <= (y == 3) + 0; }\n", None, "OPTIMAL", 3),
    ("neq-continuous", FLOATS + "maximize x;\nsubject to { x <= 0.5; y == 0; x != y; }\n", None, "OPTIMAL", 0.5),
    ("antecedent-ge-continuous", FLOATS + "maximize x;\nsubject to { x <= 1.999985; u == 5; x >= 2 => u == 3; }\n",
     None, "OPTIMAL", 1.999985),
    ("tree-relax-margin", WHOLE + "maximize n + w;\n"
     "subject to { n == 2; w == 2; (n >= 2 && w >= 2) => n + w <= 3; }\n", None, "INFEASIBLE", None),
    ("unbounded-side", "dvar float z; dvar int w in 0..5;\nminimize z;\n"
     "subject to { z >= -2000000; w + (z >= 3) <= 5; }\n", None, "OPTIMAL", -2000000),
    ("data-comparison-fails", DATA_ONLY.format("n >= 5"), None, "INFEASIBLE", None),
    ("data-comparison-holds", DATA_ONLY.format("n >= 2"), None, "OPTIMAL", 5),
    ("data-comparison-equal", DATA_ONLY.format("n == 3"), None, "OPTIMAL", 5),
    ("data-comparison-strict-near", DATA_ONLY.format("n > 5").replace("int n = 3", "float n = 5.000001"), None,
     "OPTIMAL", 5),
    ("data-comparison-strict-fails", DATA_ONLY.format("n < 3"), None, "INFEASIBLE", None),
    ("conditional-in-conditional", NESTED_CONDITIONAL, None, "OPTIMAL", 3),
    ("filtered-sum-scope", WHOLE + "maximize q[1] + q[2] + q[3];\n"
     "subject to { sum(i in 1..4: i <= 3) (v + (q[i] >= 2)) <= 1; }\n", None, "OPTIMAL", 7),
]


@pytest.mark.parametrize("model_text, data_text, status, optimum", [row[1:] for row in SOLVED],
                         ids=[row[0] for row in SOLVED])
def test_the_forms_solve_to_the_optimum_worked_by_hand(gurobipy, model_text, data_text, status, optimum):
    record = solved(model_text, data_text)
    assert record["status"] == status
    if optimum is not None:
        assert record["objective_value"] == pytest.approx(optimum, rel=0, abs=1e-9)


@pytest.mark.parametrize("model_text, status, optimum", [
    (DATA_ONLY.format("n >= 5"), "INFEASIBLE", None),
    (DATA_ONLY.format("n >= 2"), "OPTIMAL", 5),
    (DATA_ONLY.format("n > 5").replace("int n = 3", "float n = 5.000001"), "OPTIMAL", 5),
    (NESTED_CONDITIONAL, "OPTIMAL", 3),
    (DATA_SUMS, "OPTIMAL", 16),
    (DATA_SUMS.replace(">= 9;", ">= 10;"), "INFEASIBLE", None),
], ids=["data-comparison-fails", "data-comparison-holds", "data-comparison-strict-near",
        "conditional-in-conditional", "data-sums-on-row-sides", "data-sum-row-fails"])
def test_data_comparisons_and_conditionals_on_both_back_ends(tmp_path, solver, model_text, status, optimum):
    mod, dat = model_files(tmp_path, model_text, None)
    with contextlib.redirect_stdout(io.StringIO()):
        result = zarvo.solve(mod, dat, solver=solver)
    assert result["status"] == status
    if optimum is not None:
        assert result["objective_value"] == pytest.approx(optimum)
