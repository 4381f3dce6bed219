"""The Gurobi back end: module surface, generator state, script skeleton, results record,
declarations, errors, the script-safety mends, and end-to-end solves with gurobipy."""

import contextlib
import io
import itertools
import logging
import math
import pathlib

import pytest

import zarvo
from zarvo import _native, gurobi_backend
from zarvo.diagnostics import SemanticError
from zarvo.gurobi_backend import EPS, EQ_TOL, GurobiCodeGenerator
from zarvo.zarvo_core import OPLCompiler

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

ZERO = {"type": "number", "value": 0}
MINIMIZE_ZERO = {"type": "minimize", "expression": ZERO}

HEAD = [
    "import gurobipy as gp",
    "from gurobipy import GRB",
    "import itertools  # needed for multi-index forall",
    "import math  # for math.sqrt and friends",
    "",
    "def _safe_get(container, key, default=0):",
    "    try:",
    "        return container[key]",
    "    except Exception:",
    "        return default",
    "",
]
MODEL_LINES = [
    "model = gp.Model('OPLModel')",
    "model.Params.OutputFlag = 1",
    "model.Params.LogToConsole = 1",
    "",
]
TAIL = [
    "model.update()",
    "print(f'Zarvo/Gurobi: variables={model.NumVars}, constraints={model.NumConstrs}, sense={model.ModelSense}')",
    "try:",
    "    _zarvo_progress_callback",
    "except NameError:",
    "    _zarvo_progress_callback = None",
    # a coefficient the solver would read as infinite ends the solve with one line in words
    "if model.MaxCoeff >= 1e15:",
    "    raise ValueError(f'A constraint coefficient of magnitude {model.MaxCoeff:g} is too large to solve (the limit is 1e15).')",
    "if model.MaxObjCoeff >= 1e100:",
    "    raise ValueError(f'An objective coefficient of magnitude {model.MaxObjCoeff:g} is too large to solve (the limit is 1e100).')",
    "if _zarvo_progress_callback is not None:",
    "    model.optimize(_zarvo_progress_callback)",
    "else:",
    "    model.optimize()",
    "if model.status == GRB.INF_OR_UNBD:",
    "    model.setParam(GRB.Param.DualReductions, 0)",
    "    if _zarvo_progress_callback is not None:",
    "        model.optimize(_zarvo_progress_callback)",
    "    else:",
    "        model.optimize()",
    # an answer resting on a right side Gurobi reads as no limit ends the solve in words
    "if model.NumConstrs and model.MaxRHS >= 1e20:",
    "    _zv_wide = [(c, 1 if c.Sense == '<' else -1) for c in model.getConstrs() if (c.Sense == '<' and 1e20 <= c.RHS < 1e100) or (c.Sense == '>' and -1e100 < c.RHS <= -1e20)]",
    "    if model.status in (GRB.UNBOUNDED, GRB.INF_OR_UNBD):",
    "        _zv_missed = [abs(c.RHS) for c, _ in _zv_wide]",
    "    elif model.SolCount > 0:",
    "        _zv_missed = [abs(c.RHS) for c, s in _zv_wide if s * (model.getRow(c).getValue() - c.RHS * (1 + 1e-7)) > 0]",
    "    else:",
    "        _zv_missed = []",
    "    if _zv_missed:",
    "        raise ValueError(f'A right side of magnitude {max(_zv_missed):g} is too large to solve (the limit is 1e20).')",
    "",
    # the results are keyed by the model's own names, spelt from the arrays' keys
    "def _zv_model_names():",
    "    # column -> the model's own name of its decision variable",
    "    names = {}",
    "    for name, held in ():",
    "        if isinstance(held, gp.tupledict):",
    "            for key, var in held.items():",
    "                names[var.index] = name + '[' + (','.join(map(str, key)) if isinstance(key, tuple) else str(key)) + ']'",
    "        else:",
    "            names[held.index] = name",
    "    return names",
    "",
    "results = {}",
    "if model.status == GRB.OPTIMAL:",
    "    print('Optimal solution found:')",
    "    solution = {}",
    "    _zv_names = _zv_model_names()",
    # every variable of the solved model: auxiliaries under their own names, made unique
    # against the model's
    "    _zv_taken = set(_zv_names.values())",
    "    for v in model.getVars():",
    "        if v.index in _zv_names:",
    "            _zv_name = _zv_names[v.index]",
    "        else:",
    "            _zv_name = _zv_base = v.VarName",
    "            _zv_k = 0",
    "            while _zv_name in _zv_taken:",
    "                _zv_k += 1",
    "                _zv_name = f'{_zv_base}_{_zv_k}'",
    "            _zv_taken.add(_zv_name)",
    "        print(f'{_zv_name}: {v.X}')",
    "        solution[_zv_name] = v.X",
    "    print(f'Objective value: {model.ObjVal}')",
    "    results['solution'] = solution",
    "    results['objective_value'] = model.ObjVal",
    "    results['status'] = 'OPTIMAL'",
    "    stats = {}",
    "    try:",
    "        stats['MIPGap'] = model.MIPGap",
    "    except AttributeError:",
    "        stats['MIPGap'] = None",
    "    stats['Runtime'] = model.Runtime",
    "    stats['NodeCount'] = model.NodeCount",
    "    stats['IterCount'] = model.IterCount",
    "    results['stats'] = stats",
    "elif model.status == GRB.INF_OR_UNBD:",
    "    print('Model is infeasible or unbounded')",
    "    results['status'] = 'INF_OR_UNBD'",
    "elif model.status == GRB.INFEASIBLE:",
    "    print('Model is infeasible')",
    "    results['status'] = 'INFEASIBLE'",
    "elif model.status == GRB.UNBOUNDED:",
    "    if model.SolCount == 0:",
    "        model.setObjective(gp.LinExpr())",
    "        if _zarvo_progress_callback is not None:",
    "            model.optimize(_zarvo_progress_callback)",
    "        else:",
    "            model.optimize()",
    "    if model.SolCount > 0:",
    "        print('Model is unbounded')",
    "        results['status'] = 'UNBOUNDED'",
    "    elif model.status in (GRB.INFEASIBLE, GRB.INF_OR_UNBD):",
    "        print('Model is infeasible')",
    "        results['status'] = 'INFEASIBLE'",
    "    else:",
    "        print('Model is infeasible or unbounded')",
    "        results['status'] = 'INF_OR_UNBD'",
    "else:",
    "    print(f'Optimization ended with status {model.status}')",
    "    results['status'] = f'OPTIMIZATION_STATUS_{model.status}'",
    "try:",
    "    results_container",
    "except NameError:",
    "    results_container = {}",
    "results_container['gurobi_output'] = results",
]


def model_ast(declarations=(), objective=MINIMIZE_ZERO, constraints=()):
    return {"declarations": list(declarations), "objective": objective, "constraints": list(constraints)}


def parse(model_text, data_text=None):
    ast = _native.parse_model(model_text)
    return ast, (_native.parse_data(data_text, ast) if data_text else {})


def script_of(model_text, data_text=None):
    return GurobiCodeGenerator(*parse(model_text, data_text)).generate_code()


def declaration_lines(declarations, data=None):
    """The lines of the declarations section between its heading and its closing lines."""
    lines = GurobiCodeGenerator(model_ast(declarations), data).generate_code().split("\n")
    start = lines.index("# Decision Variables and Parameters") + 1
    end = lines.index("model.update()") - 1
    assert lines[end] == ""
    return lines[start:end]


def run_script(code, **namespace):
    """Executes a Gurobi script as the compiler core does; its prints stay captured."""
    results_container = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, "<gurobi script>", "exec"),
             {"__name__": "__zarvo_script__", "results_container": results_container, **namespace})
    return results_container["gurobi_output"]


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def ref(v):
    return {"type": "name_reference_index", "name": v}


# ---------------------------------------------------------------- module surface

def test_module_surface():
    assert (EPS, EQ_TOL) == (1e-05, 1e-06)
    assert (repr(EPS), repr(EQ_TOL)) == ("1e-05", "1e-06")
    assert GurobiCodeGenerator.__module__ == "zarvo.gurobi_backend"
    assert GurobiCodeGenerator.__name__ == "GurobiCodeGenerator"
    assert GurobiCodeGenerator.__doc__ is None  # the class carries no documentation text
    assert gurobi_backend.SemanticError is SemanticError
    logger = gurobi_backend.logger
    assert logger.name == "zarvo.gurobi_backend"
    # Nothing is attached at import; only the entry points' configure_logging adds its
    # stderr handler (tests of the IDE and of the MCP servers run it in this process).
    own = [h for h in logger.handlers if type(h).__name__ != "_StderrHandler"]
    assert (logger.level, own) == (logging.NOTSET, [])


def test_debug_records_reach_a_configured_logger(caplog):
    ast = model_ast([{"type": "parameter_inline", "name": "p", "value": 1}])
    with caplog.at_level(logging.DEBUG, logger="zarvo.gurobi_backend"):
        GurobiCodeGenerator(ast).generate_code()
    messages = [r.getMessage() for r in caplog.records if r.name == "zarvo.gurobi_backend"]
    assert "Entering _generate_declarations" in messages
    assert "_generate_declarations: Emitting parameter 'p' type=parameter_inline inline=None external=None" in messages


# ---------------------------------------------------------------- construction and state

def test_fresh_generator_state():
    ast = model_ast()
    g = GurobiCodeGenerator(ast)
    assert g.ast is ast
    assert (g.gurobi_code_lines, g.indent_level, g.gurobi_var_map) == ([], 0, {})
    assert g._active_label_name_expr is None
    for lazy in ("tuple_types", "dict_params", "_emitted_tuple_sets", "_collected_lbs", "_collected_ubs",
                 "_active_iterator_ranges", "_materialized_loop_depth"):
        with pytest.raises(AttributeError, match=lazy):
            getattr(g, lazy)


@pytest.mark.parametrize("data, expected", [
    (None, {"cap": 100, "label": None}),
    ({}, {"cap": 100, "label": None}),
    ({"cap": None}, {"cap": None, "label": None}),          # data wins, also when it is None
    ({"cap": 7, "other": [1]}, {"cap": 7, "other": [1], "label": None}),
])
def test_private_data_is_completed_with_single_inline_parameters(data, expected):
    ast = model_ast([
        {"type": "parameter_inline", "name": "cap", "value": 100},
        {"type": "parameter_inline", "name": "cap", "value": 200},       # the first one stays
        {"type": "parameter_inline", "name": "label"},                  # no value: None
        {"type": "parameter_inline_indexed", "name": "vec", "value": [1, 2],
         "dimensions": [{"type": "range_index", "start": num(1), "end": num(2)}]},
    ])
    given = None if data is None else dict(data)
    assert GurobiCodeGenerator(ast, given).data_dict == expected
    # The caller's mapping stays untouched through a whole generation.
    del ast["declarations"][2]
    GurobiCodeGenerator(ast, given).generate_code()
    assert given == data


def test_constructor_rejects_bad_arguments():
    with pytest.raises(TypeError) as raised:
        GurobiCodeGenerator([], None)
    assert str(raised.value) == "Argument 'ast' has incorrect type (expected dict, got list)"
    with pytest.raises(TypeError) as raised:
        GurobiCodeGenerator(model_ast(), [1])
    assert str(raised.value) == "Argument 'data_dict' has incorrect type (expected dict, got list)"
    with pytest.raises(KeyError, match="name"):
        GurobiCodeGenerator(model_ast([{"type": "parameter_inline", "value": 1}]))


# ---------------------------------------------------------------- skeleton

def test_skeleton_of_an_empty_model_line_by_line():
    g = GurobiCodeGenerator(model_ast())
    code = g.generate_code()
    assert not code.endswith("\n")
    assert code.split("\n") == (
        HEAD + ["# Data from .dat file", ""] + MODEL_LINES
        + ["# Decision Variables and Parameters", "", "model.update()", ""]
        + ["model.setObjective(0, GRB.MINIMIZE)", ""]
        + ["# Constraints", ""]
        + TAIL)
    assert g.gurobi_code_lines == code.split("\n")
    assert (g.tuple_types, g.dict_params, g._collected_lbs, g._collected_ubs) == ({}, set(), {}, {})


TIGHT = ["model.Params.FeasibilityTol = 1e-09", "model.Params.IntFeasTol = 1e-09",
         "model.Params.OptimalityTol = 1e-09"]
ZERO_GAP = ["model.Params.MIPGap = 0.0"]


@pytest.mark.parametrize("model_text, settings", [
    # no integer or binary column: Gurobi's own settings (a strict row is shifted by EPS,
    # ten times its default feasibility tolerance)
    ("dvar float x;\nminimize x;\nsubject to { x > 3; x <= 10; }\n", []),
    # a text that spells a binary's declaration declares none
    ('string s = "vtype=GRB.BINARY";\ndvar float x;\nminimize x;\nsubject to { x >= 1; }\n', []),
    # integer columns of the model alone: solved to the optimum, default tolerances
    ("dvar int x in 0..10;\nmaximize x;\nsubject to { 2 * x <= 7; }\n", ZERO_GAP),
    ("dvar boolean b;\ndvar float y;\nmaximize y;\nsubject to { b == 1 => y <= 2; y <= 3; }\n", ZERO_GAP),
    ("dvar int x[1..3] in 0..5;\nmaximize sum(i in 1..3) x[i];\nsubject to { forall(i in 1..3: i > 1) x[i] <= 2; }\n",
     ZERO_GAP),
    # a strict row over decision variables is shifted by EPS: the tight tolerances as well
    ("dvar int x in 0..100;\ndvar int y in 0..100;\nminimize 2 * x + 3 * y;\nsubject to { 2 * x + 3 * y > 12; }\n",
     TIGHT + ZERO_GAP),
    # binaries the script adds for logical rows: the tight tolerances as well
    ("dvar float x in 0..10;\ndvar float y in 0..10;\nmaximize y;\nsubject to { x >= 3 => y <= 2; }\n",
     TIGHT + ZERO_GAP),
    ("dvar int x in 0..10;\nminimize x;\nsubject to { x != 0; }\n", TIGHT + ZERO_GAP),
    ("dvar float x in 0..10;\nmaximize x + (x <= 4);\nsubject to { x <= 5; }\n", TIGHT + ZERO_GAP),
])
def test_solver_settings_are_the_ones_the_answer_rests_on(model_text, settings):
    lines = script_of(model_text).split("\n")
    model_at = lines.index("model = gp.Model('OPLModel')")
    assert lines[model_at:model_at + 4] == MODEL_LINES
    # written after the constraints, right before the solve block
    tail_at = lines.index(TAIL[0], lines.index("# Constraints"))
    assert lines[tail_at - len(settings):tail_at] == settings
    assert [line for line in lines if line.startswith("model.Params.")] == MODEL_LINES[1:3] + settings


def test_the_tight_tolerances_keep_a_count_of_comparisons_exact(gurobipy):
    # At Gurobi's default integrality tolerance (1e-5) a term x[i] = 0.99999 counts as a
    # whole number while its binary reads "x[i] >= 1" as false: 9.99999 was reported.
    code = script_of("dvar int x[1..3] in 0..1000000;\nmaximize sum(i in 1..3) x[i];\n"
                     "subject to { forall(i in 1..3) x[i] <= 9; sum(i in 1..3) (x[i] >= 1) <= 1; }\n")
    assert code.split("\n")[-len(TAIL) - len(TIGHT + ZERO_GAP):-len(TAIL)] == TIGHT + ZERO_GAP
    assert run_script(code)["objective_value"] == 9


def test_second_generate_code_appends_a_second_script():
    g = GurobiCodeGenerator(model_ast())
    first = g.generate_code()
    assert g.generate_code() == first + "\n" + first


@pytest.mark.parametrize("missing", ["declarations", "objective", "constraints"])
def test_missing_ast_section_is_a_key_error_when_due(missing):
    ast = model_ast()
    del ast[missing]
    g = GurobiCodeGenerator(ast)
    with pytest.raises(KeyError, match=missing):
        g.generate_code()
    # The lines before the missing section stay in the buffer.
    assert g.gurobi_code_lines[:len(HEAD)] == HEAD
    assert ("# Constraints" in g.gurobi_code_lines) is False


@pytest.mark.parametrize("sense, expression, line", [
    ("maximize", num(3), "model.setObjective(3, GRB.MAXIMIZE)"),
    ("minimize", num(2.5), "model.setObjective(2.5, GRB.MINIMIZE)"),
    ("Maximize", num(1), "model.setObjective(1, GRB.MINIMIZE)"),
    (None, num(1e16), "model.setObjective(1e+16, GRB.MINIMIZE)"),
    ("maximize", {"type": "binop", "op": "+", "left": name("x"), "right": num(1)},
     "model.setObjective((x + 1), GRB.MAXIMIZE)"),
])
def test_objective_line(sense, expression, line):
    ast = model_ast([{"type": "dvar", "name": "x", "var_type": "float"}],
                    objective={"type": sense, "expression": expression})
    lines = GurobiCodeGenerator(ast).generate_code().split("\n")
    at = lines.index(line)
    assert lines[at + 1] == ""


# ---------------------------------------------------------------- declarations

S_DIM = {"type": "named_set_dimension", "name": "S"}


def range_dim(start, end):
    return {"type": "range_index", "start": num(start), "end": end if isinstance(end, dict) else num(end)}


@pytest.mark.parametrize("declarations, data, lines", [
    # scalar decision variables, by type
    ([{"type": "dvar", "name": "x", "var_type": "boolean"}], None, ["x = model.addVar(vtype=GRB.BINARY, name='x')"]),
    ([{"type": "dvar", "name": "x", "var_type": "int+"}], None, ["x = model.addVar(vtype=GRB.INTEGER, name='x', lb=0)"]),
    ([{"type": "dvar", "name": "x", "var_type": "int"}], None,
     ["x = model.addVar(vtype=GRB.INTEGER, name='x', lb=-GRB.INFINITY)"]),
    ([{"type": "dvar", "name": "x", "var_type": "float+"}], None,
     ["x = model.addVar(vtype=GRB.CONTINUOUS, name='x', lb=0)"]),
    ([{"type": "dvar", "name": "x", "var_type": "float"}], None,
     ["x = model.addVar(vtype=GRB.CONTINUOUS, name='x', lb=-GRB.INFINITY)"]),
    ([{"type": "dvar", "name": "x", "var_type": "Boolean"}], None, ["x = model.addVar(name='x')"]),
    # declared bounds of a scalar replace the type's default ones
    ([{"type": "dvar", "name": "y", "var_type": "int", "lower_bound": num(0), "upper_bound": num(10)}], None,
     ["y = model.addVar(vtype=GRB.INTEGER, name='y', lb=0, ub=10)"]),
    ([{"type": "dvar", "name": "y", "var_type": "float+", "upper_bound": name("cap")}], None,
     ["y = model.addVar(vtype=GRB.CONTINUOUS, name='y', lb=0, ub=cap)"]),
    # arrays over one named set: the single-set line
    ([{"type": "dvar_indexed", "name": "x", "var_type": "boolean", "dimensions": [S_DIM]}], None,
     ["x = model.addVars(S, vtype=GRB.BINARY, name='x')"]),
    ([{"type": "dvar_indexed", "name": "y", "var_type": "int+", "dimensions": [S_DIM], "upper_bound": name("cap")}],
     None, ["y = model.addVars(S, vtype=GRB.INTEGER, name='y', lb=0, ub=cap)"]),
    ([{"type": "dvar_indexed", "name": "z", "var_type": "float", "dimensions": [S_DIM]}], None,
     ["z = model.addVars(S, vtype=GRB.CONTINUOUS, name='z', lb=-GRB.INFINITY)"]),
    ([{"type": "dvar_indexed", "name": "z", "var_type": "int", "dimensions": [S_DIM], "lower_bound": num(-2)}], None,
     ["z = model.addVars(S, vtype=GRB.INTEGER, name='z', lb=-2)"]),
    # arrays over ranges and several dimensions
    ([{"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [range_dim(1, name("n"))]}], None,
     ["x = model.addVars(range(1, n + 1), vtype=GRB.CONTINUOUS, name='x', lb=0)"]),
    ([{"type": "dvar_indexed", "name": "x", "var_type": "int", "dimensions": [
        {"type": "named_range_dimension", "name": "R"}]}], None,
     ["x = model.addVars(range(1, R + 1), vtype=GRB.INTEGER, name='x', lb=-GRB.INFINITY)"]),
    ([{"type": "dvar_indexed", "name": "x", "var_type": "boolean", "dimensions": [
        {"type": "named_range_dimension", "name": "R", "start": num(0)}]}], None,
     ["x = model.addVars(range(0, R + 1), vtype=GRB.BINARY, name='x')"]),
    ([{"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [range_dim(1, 3), S_DIM]},
      {"type": "dvar_indexed", "name": "y", "var_type": "float+", "dimensions": [S_DIM, S_DIM]}],
     {"S": ["a", "b"]},
     ["S = ['a', 'b']",
      "x = model.addVars(itertools.product(range(1, 3 + 1), S), vtype=GRB.CONTINUOUS, name='x', lb=0)",
      "y = model.addVars(itertools.product(S, S), vtype=GRB.CONTINUOUS, name='y', lb=0)"]),
    # a bound indexed by the declaration's own iterator is each element's own entry
    ([{"type": "dvar_indexed", "name": "k", "var_type": "int+", "dimensions": [range_dim(1, 3)],
       "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1), "end": num(3)}}],
       "lower_bound": num(0),
       "upper_bound": {"type": "indexed_name", "name": "cap", "dimensions": [ref("i")]}}], None,
     ["k = model.addVars(range(1, 3 + 1), vtype=GRB.INTEGER, name='k', lb=0, "
      "ub={i: cap[_zv_at(((i) - 1), 'cap')] for i in range(1, 3 + 1)})"]),
    # declared bounds narrow a boolean array too
    ([{"type": "dvar_indexed", "name": "b", "var_type": "boolean", "dimensions": [range_dim(1, 2)],
       "lower_bound": num(0), "upper_bound": num(0)}], None,
     ["b = model.addVars(range(1, 2 + 1), vtype=GRB.BINARY, name='b', lb=0, ub=0)"]),
    # infinite bounds are Gurobi's infinity, never a bare inf
    ([{"type": "dvar_indexed", "name": "x", "var_type": "float", "dimensions": [range_dim(1, 2)],
       "lower_bound": {"type": "uminus", "value": num(math.inf)}, "upper_bound": num(math.inf)}], None,
     ["x = model.addVars(range(1, 2 + 1), vtype=GRB.CONTINUOUS, name='x', lb=-GRB.INFINITY, ub=GRB.INFINITY)"]),
    ([{"type": "dvar", "name": "x", "var_type": "float", "lower_bound": num(-math.inf)}], None,
     ["x = model.addVar(vtype=GRB.CONTINUOUS, name='x', lb=-GRB.INFINITY)"]),
    # parameters
    ([{"type": "parameter_inline", "name": "capacity", "value": 100}], None, ["capacity = 100"]),
    ([{"type": "parameter_inline", "name": "label", "value": "it's"}], None, ["label = \"it's\""]),
    # keyed inline data over a set is written by the data section, not here
    ([{"type": "parameter_inline_indexed", "name": "cost", "dimensions": [S_DIM], "value": [5, 7]}],
     {"S": ["a", "b"]}, []),
    ([{"type": "parameter_inline_indexed", "name": "cost", "dimensions": [range_dim(1, 2)], "value": [5, 7]}],
     None, ["cost = [5, 7]"]),
    ([{"type": "parameter_external", "name": "p"}], {"p": 3.5}, ["p = 3.5"]),
    # (data nested deeper than its one dimension is refused by the data section)
    ([{"type": "parameter_external_explicit_indexed", "name": "p", "dimensions": [range_dim(1, 2)]}],
     {"p": [1, 2]}, ["p = [1, 2]"]),
    ([{"type": "parameter_external", "name": "p"}], {"p": math.inf}, ["p = float('inf')"]),
    ([{"type": "parameter_external", "name": "p"}], {"p": None}, ["p = None"]),
    ([{"type": "set_declaration", "name": "S", "value": [9]}], {"S": [1, 2]}, ["S = [1, 2]"]),
    # ranges, sets, tuple types and the kinds that write nothing here
    ([{"type": "range_declaration_inline", "name": "Weeks", "start": num(1), "end": name("T")}], None,
     ["Weeks = T"]),
    ([{"type": "range_declaration_inline", "name": "Weeks", "start": num(1), "end": num(52)}], None,
     ["Weeks = 52"]),
    ([{"type": "typed_set", "name": "S", "value": ["a", "b", "a"]}], {"S": ["z"]}, ["S = ['a', 'b', 'a']"]),
    ([{"type": "typed_set", "name": "S", "value": []}], {"S": ["z"]}, ["S = ['z']"]),
    ([{"type": "typed_set_external", "name": "S"}], {"S": []}, ["S = []"]),
    ([{"type": "tuple_type", "name": "Arc", "fields": [{"name": "src"}]}], None, []),
    ([{"type": "dexpr", "name": "d"}, {"type": "dexpr_indexed", "name": "e"}], None, []),
    ([{"type": "set_of_tuples", "name": "A", "elements": []}, {"type": "set_of_tuples_array_external", "name": "B"},
      {"type": "tuple_array_external", "name": "T", "tuple_type": "Arc", "index_set": "S"}],
     {"B": [], "T": []}, []),
])
def test_declaration_lines(declarations, data, lines):
    assert declaration_lines(declarations, data) == lines


def test_decision_variables_enter_the_variable_map_and_tuple_types_are_recorded():
    fields = [{"name": "src"}, {"name": "dst"}]
    g = GurobiCodeGenerator(model_ast([
        {"type": "tuple_type", "name": "Arc", "fields": [{"name": "old"}]},
        {"type": "tuple_type", "name": "Arc", "fields": fields},
        {"type": "dvar", "name": "x", "var_type": "float"},
        {"type": "dvar_indexed", "name": "y", "var_type": "float", "dimensions": [S_DIM]},
        {"type": "dvar_indexed", "name": "z", "var_type": "float", "dimensions": [range_dim(1, 2), S_DIM]},
    ]), {"S": [1]})
    g.generate_code()
    assert g.gurobi_var_map == {"x": "x", "y": "y", "z": "z"}
    assert g.tuple_types == {"Arc": fields}
    assert g._emitted_tuple_sets == {"S"}


def test_a_set_without_members_keeps_the_variable_the_data_section_wrote():
    # A typed set declared in the model is written by the data section; the
    # tuple-set service knows no members for it, and its list must not be
    # replaced by an empty one before the variable line.
    ast, data = parse('{string} S = {"a", "b"};\ndvar float+ x[S][S];\nminimize 0;\n')
    lines = GurobiCodeGenerator(ast, data).generate_code().split("\n")
    assert "S = []" not in lines
    assert "x = model.addVars(itertools.product(S, S), vtype=GRB.CONTINUOUS, name='x', lb=0)" in lines


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize("declarations, data, error, message, lineno", [
    ([{"type": "parameter_external", "name": "p"}], None, SemanticError,
     "Parameter 'p' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as "
     "external if intended.", None),
    ([{"type": "parameter_external_indexed", "name": "p", "dimensions": [S_DIM], "lineno": 6}], {"S": [1]},
     SemanticError, "Parameter 'p' declared in .mod but not found in .dat file. Add '= ...;' to explicitly "
     "declare it as external if intended.", 6),
    ([{"type": "parameter_external_explicit", "name": "p", "lineno": 4}], None, SemanticError,
     "Parameter 'p' declared with '= ...' in .mod but not found in .dat file.", 4),
    ([{"type": "parameter_external_explicit_indexed", "name": "p", "lineno": 5}], None, SemanticError,
     "Parameter 'p' declared with '= ...' in .mod but not found in .dat file.", 5),
    ([{"type": "set_declaration", "name": "S", "lineno": 3, "value": [1]}], None, SemanticError,
     "Set 'S' declared in .mod but not found in .dat file.", 3),
    # a range whose bounds would come from the data is refused, with no line, whether the
    # data gives it or not
    ([{"type": "range_declaration_external", "name": "Weeks", "lineno": 2}],
     {"Other": {"type": "range_data", "start": 1, "end": 4}}, SemanticError,
     "Range 'Weeks' declared as external. Ranges must be defined in the model with explicit bounds "
     "(e.g., range Items = 1..N;)", None),
    ([{"type": "range_declaration_external", "name": "Weeks", "lineno": 2}],
     {"Weeks": {"type": "range_data", "start": 1, "end": 4}}, SemanticError,
     "Range 'Weeks' declared as external. Ranges must be defined in the model with explicit bounds "
     "(e.g., range Items = 1..N;)", None),
    ([{"type": "parameter_inline_indexed", "name": "cost", "dimensions": [S_DIM], "value": [5, 7]}],
     {"S": ["a", "b", "c"]}, SemanticError,
     "Parameter 'cost' data length 2 does not match declared dimension 'S' of length 3 at dimension 1.", None),
    ([{"type": "parameter_inline_indexed", "name": "cost", "dimensions": [S_DIM]}],
     {"S": ["a"]}, SemanticError, "Parameter 'cost' length 0 does not match index set 'S' length 1.", None),
    # a declared set or array without data is an error, never a name the script lacks
    ([{"type": "typed_set_external", "name": "S", "lineno": 2}], None, SemanticError,
     "Set 'S' declared in .mod but not found in .dat file.", 2),
    ([{"type": "set_of_tuples_external", "name": "A", "lineno": 3}], None, SemanticError,
     "Set 'A' declared in .mod but not found in .dat file.", 3),
    ([{"type": "tuple_array_external", "name": "T", "tuple_type": "Arc", "index_set": "S", "lineno": 4}], None,
     SemanticError, "Tuple array 'T' declared in .mod but not found in .dat file.", 4),
    # an array without dimensions or with a dimension of an unknown kind never reaches
    # the script as a broken addVars line: a value error, with no line
    ([{"type": "dvar_indexed", "name": "x", "var_type": "float", "dimensions": [], "lineno": 7}], None,
     ValueError, "Decision variable 'x' is declared as an array without index dimensions.", None),
    ([{"type": "dvar_indexed", "name": "x", "var_type": "float", "lineno": 8,
       "dimensions": [S_DIM, {"type": "foo_dimension", "name": "F"}]}], {"S": [1]},
     ValueError, "Unsupported dimension type in declaration for x: foo_dimension", None),
    ([{"type": "foo", "name": "f"}], None, NotImplementedError,
     "Declaration type 'foo' is not supported by the Gurobi code generator.", None),
])
def test_declaration_errors(declarations, data, error, message, lineno):
    g = GurobiCodeGenerator(model_ast(declarations), data)
    with pytest.raises(error) as raised:
        g.generate_code()
    if error is SemanticError:
        # The message, with the repair hint that the error type appends where one fits.
        assert raised.value.message.startswith(message)
        assert raised.value.lineno == lineno
        prefix = f"Semantic Error (Line {lineno}): " if lineno else "Semantic Error: "
        assert str(raised.value) == prefix + raised.value.message
    else:
        assert str(raised.value) == message
        assert not getattr(raised.value, "lineno", None)
    assert "model.update()" not in g.gurobi_code_lines


def test_missing_data_reports_the_source_line():
    with pytest.raises(SemanticError) as raised:
        OPLCompiler().compile_model("int n = 2;\n\nfloat cap = ...;\nminimize cap;\n", None, solver="gurobi")
    assert raised.value.lineno == 3
    assert str(raised.value).startswith("Semantic Error (Line 3): Parameter 'cap' declared with '= ...'")


@pytest.mark.parametrize("objective, constraints, error, message", [
    ({"type": "minimize", "expression": {"type": "tuple_literal", "elements": []}}, [], NotImplementedError,
     "Expression type 'tuple_literal' is not supported by the Gurobi code generator."),
    ({"type": "minimize", "expression": name("zz")}, [], ValueError, "Undeclared variable or unhandled context: zz"),
    (MINIMIZE_ZERO, [{"type": "foo"}], NotImplementedError,
     "Constraint type 'foo' is not supported by the Gurobi code generator."),
    (MINIMIZE_ZERO, [{"type": "forall_constraint", "constraint": {"type": "constraint"},
                      "iterators": [{"iterator": "i", "range": {"type": "named_set", "name": "Nope"}}]}],
     ValueError, "Set 'Nope' not found in declarations."),
])
def test_expression_and_constraint_errors(objective, constraints, error, message):
    ast = model_ast([{"type": "parameter_external", "name": "q"}], objective, constraints)
    with pytest.raises(error) as raised:
        GurobiCodeGenerator(ast, {"q": 1}).generate_code()
    assert str(raised.value).strip("'\"") == message


@pytest.mark.parametrize("constraint, expected", [
    ("x > 1", 1 + EPS),
    ("x != 0", EPS),
    ("x + (x >= 1) <= 3", 0),
    ("x <= 0.5 => x >= 2", 0.5 + EPS),  # x > 0.5 or x >= 2
    ("sum(i in 1..2) (x >= i) >= 1", 1),
])
def test_forms_once_refused_now_compile_and_solve(gurobipy, constraint, expected):
    record = run_script(script_of(f"dvar float+ x;\nminimize x;\nsubject to {{ {constraint}; }}\n"))
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(expected, abs=1e-7)


# ---------------------------------------------------------------- script safety

def test_model_names_that_meet_the_scripts_own_names_are_guarded(gurobipy):
    model_text = """
    int results = 2;
    range model = 1..results;
    float GRB[model] = ...;
    dvar float+ print[model];
    dvar float+ v;
    maximize sum(itertools in model) GRB[itertools] * print[itertools] + v;
    subject to {
      forall(math in model) print[math] <= 4;
      v <= 1;
    }
    """
    data_text = "GRB = [3, 5];"
    code = script_of(model_text, data_text)
    for own in ("model = gp.Model('OPLModel')", "results = {}", "results_container['gurobi_output'] = results"):
        assert own in code.split("\n")
    record = run_script(code)
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(3 * 4 + 5 * 4 + 1)
    # Results keep the model's own names.
    assert sorted(record["solution"]) == ["print[1]", "print[2]", "v"]


def test_names_from_outside_cannot_change_what_the_script_does(gurobipy):
    hostile = "x'); import os; os.remove('f'); ('"
    ast = model_ast([{"type": "dvar", "name": hostile, "var_type": "float+", "upper_bound": num(2)}],
                    objective={"type": "maximize", "expression": name(hostile)})
    code = GurobiCodeGenerator(ast).generate_code()
    compile(code, "<gurobi script>", "exec")
    assert "import os" not in [line.strip() for line in code.split("\n")]
    record = run_script(code)
    assert record["objective_value"] == pytest.approx(2)
    assert list(record["solution"]) == [hostile]


@pytest.mark.parametrize("member", [
    "it's", 'say "hi"', "both ' and \"", "back\\slash", "new\nline", "tab\there", "\U0001F600", "true", "false",
])
def test_text_members_are_written_as_python_literals(member):
    ast = model_ast([{"type": "typed_set_external", "name": "S"},
                     {"type": "parameter_inline", "name": "note", "value": member}])
    code = GurobiCodeGenerator(ast, {"S": [member, "plain"]}).generate_code()
    data_start = code.index("\n\n", code.index("_safe_get")) + 2
    namespace = {}
    exec(code[data_start:code.index("model = gp.Model")], namespace)
    assert namespace["S"] == [member, "plain"]
    assert namespace["S_index"] == {member: 0, "plain": 1}
    declarations = code[code.index("# Decision Variables"):code.index("model.update()")]
    exec(declarations, namespace)
    assert namespace["note"] == member


def test_truth_words_in_texts_and_names_are_left_alone(gurobipy):
    model_text = """
    {string} Labels = {"is true", "false alarm"};
    float true_cost = 2;
    float false_cost[Labels] = [1, 3];
    dvar boolean pick[Labels];
    dvar boolean flag in 0..1;
    maximize sum(l in Labels) false_cost[l] * pick[l] + true_cost * flag;
    subject to { sum(l in Labels) pick[l] <= 1; }
    """
    code = script_of(model_text)
    assert "Labels = ['is true', 'false alarm']" in code.split("\n")
    assert "true_cost = 2.0" in code.split("\n")
    assert "True" not in code and "False" not in code
    record = run_script(code)
    assert record["objective_value"] == pytest.approx(3 + 2)


# ---------------------------------------------------------------- results record

def test_results_record_of_an_optimal_solve(gurobipy):
    code = script_of("dvar float+ x;\ndvar int y in 0..10;\n"
                     "maximize 3*x + 2*y;\nsubject to { cap: x + y <= 4; x + 3*y <= 6; x <= 3.5; }\n")
    lines = code.split("\n")
    # A label names its own row only; the next row has its positional name.
    assert "model.addConstr((x + y) <= 4, name='cap')" in lines
    assert "model.addConstr((x + (3 * y)) <= 6, name='c1')" in lines
    record = run_script(code)
    assert list(record) == ["solution", "objective_value", "status", "stats"]
    assert record["status"] == "OPTIMAL"
    # y integer: y = 0 gives 3*3.5 = 10.5, y = 1 gives 3*3 + 2 = 11.
    assert record["objective_value"] == pytest.approx(11)
    assert record["solution"] == pytest.approx({"x": 3, "y": 1})
    assert list(record["stats"]) == ["MIPGap", "Runtime", "NodeCount", "IterCount"]


@pytest.mark.parametrize("model_text, status", [
    ("dvar float+ x;\nminimize x;\nsubject to { x <= -1; }\n", "INFEASIBLE"),
    ("dvar float+ x;\nmaximize x;\nsubject to { x >= 1; }\n", "UNBOUNDED"),
])
def test_results_record_of_a_failed_solve_holds_the_status_alone(gurobipy, model_text, status):
    assert run_script(script_of(model_text)) == {"status": status}


def test_the_progress_callback_of_the_host_reaches_the_solver(gurobipy):
    seen = []
    code = script_of("dvar int+ x in 0..5;\nmaximize x;\nsubject to { x <= 3; }\n")
    record = run_script(code, _zarvo_progress_callback=lambda model, where: seen.append(where))
    assert record["objective_value"] == pytest.approx(3)
    assert seen


# ---------------------------------------------------------------- end to end

OPTIMA = {"diet": 198 / 91, "transport": 970.0, "knapsack": 30.0, "flow": 53.0, "production": 2740.0}


@pytest.mark.parametrize("example", sorted(OPTIMA))
def test_examples_solve_to_the_sparse_back_ends_optimum(gurobipy, example):
    model, data = EXAMPLES / f"{example}.mod", EXAMPLES / f"{example}.dat"
    with contextlib.redirect_stdout(io.StringIO()):
        gurobi = zarvo.solve(str(model), str(data), solver="gurobi")
        sparse = zarvo.solve(str(model), str(data), solver="scipy")
    assert gurobi["status"] == sparse["status"] == "OPTIMAL"
    assert gurobi["objective_value"] == pytest.approx(OPTIMA[example], rel=1e-7)
    assert gurobi["objective_value"] == pytest.approx(sparse["objective_value"], rel=1e-7)


def best_by_enumeration(objective, feasible, domains):
    return max(objective(*p) for p in itertools.product(*domains) if feasible(*p))


@pytest.mark.parametrize("model_text, data_text, expected", [
    # integer knapsack-like: LP optimum 21 at (3, 1.5), integer optimum by enumeration
    ("dvar int+ x;\ndvar int+ y;\nmaximize 5*x + 4*y;\nsubject to { 6*x + 4*y <= 24; x + 2*y <= 6; }\n", None,
     best_by_enumeration(lambda x, y: 5 * x + 4 * y, lambda x, y: 6 * x + 4 * y <= 24 and x + 2 * y <= 6,
                         [range(0, 7), range(0, 7)])),
    # declared bounds of a scalar are kept: the optimum sits on the lower bound
    ("dvar int y in 2..10;\nminimize y;\n", None, 2),
    # declared bounds of a boolean array are kept
    ("dvar boolean b[1..3] in 0..0;\nmaximize sum(i in 1..3) b[i];\n", None, 0),
    # an array over two ranges, a filtered forall and index arithmetic
    ("int n = ...;\nfloat w[1..n] = ...;\ndvar float+ x[1..n][1..n] in 0..1;\n"
     "maximize sum(i in 1..n, j in 1..n) w[i] * x[i][j];\n"
     "subject to { forall(i in 1..n: i >= 2) x[i][i-1] + x[i-1][i] <= 1;\n"
     "  forall(j in 1..n) sum(i in 1..n) x[i][j] <= 1; }\n",
     "n = 3;\nw = [1, 2, 4];",
     # row 3 (weight 4) fills every column; the pair limits leave it free (x[2][3] stays 0)
     12),
    # inline keyed data over a typed set declared in the model
    ("{string} S = {\"a\", \"b\"};\nfloat w[S] = [1.5, 2];\ndvar float+ x[S] in 0..1;\n"
     "maximize sum(s in S) w[s] * x[s];\n", None, 3.5),
    # data over a range that starts at 0 is read by its range values, not by position - 1
    ("range P = 0..2;\nfloat c[P] = ...;\ndvar float+ x[P] in 0..1;\nmaximize sum(p in P) c[p] * x[p] - x[0];\n",
     "c = [1, 2, 4];", 6),
    # a set of tuples with fields, summed with a filter
    ("tuple P { string n; float v; }\n{P} Ps = ...;\ndvar float+ t[Ps] in 0..1;\n"
     "maximize sum(p in Ps: p.v > 1) p.v * t[p];\n", 'Ps = {<"a", 1>, <"b", 2.5>, <"c", 3>};', 5.5),
])
def test_small_models_solve_to_their_known_optimum(gurobipy, model_text, data_text, expected):
    record = run_script(script_of(model_text, data_text))
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(expected)


def test_an_expression_nested_past_pythons_bracket_limit_is_refused_at_its_line():
    # 250 nested negations are within the translator's depth, but Python would not read
    # the script (at most 200 brackets open at once)
    expr = {"type": "name", "value": "x"}
    for _ in range(250):
        expr = {"type": "uminus", "value": expr}
    ast = model_ast([{"type": "dvar", "name": "x", "var_type": "float", "lower_bound": num(0), "upper_bound": num(1)}],
                    {"type": "minimize", "expression": expr, "lineno": 3})
    with pytest.raises(SemanticError, match=r"^Semantic Error \(Line 3\): An expression is nested too deeply for "
                                            r"the Gurobi script: Python reads at most 200 levels of brackets"):
        GurobiCodeGenerator(ast).generate_code()


@pytest.mark.parametrize("declaration", [
    {"type": "parameter_external", "name": "p", "lineno": 12},
    {"type": "parameter_external_indexed", "name": "p", "dimensions": [S_DIM], "lineno": 12},
])
@pytest.mark.parametrize("read", [False, True])
def test_a_parameter_without_a_value_or_data_is_refused_at_its_declaration_read_or_not(declaration, read):
    expression = ({"type": "name", "value": "p"} if declaration["type"] == "parameter_external"
                  else {"type": "indexed_name", "name": "p", "dimensions": [{"type": "number_literal_index", "value": 1}]})
    objective = {"type": "minimize", "expression": expression if read else ZERO, "lineno": 3}
    # the data names "P": the test of the name is exact
    g = GurobiCodeGenerator(model_ast([declaration], objective), {"P": 1, "S": ["a"]})
    with pytest.raises(SemanticError) as raised:
        g.generate_code()
    assert str(raised.value) == ("Semantic Error (Line 12): Parameter 'p' declared in .mod but not found in .dat file. "
                                 "Add '= ...;' to explicitly declare it as external if intended.")
    assert "model.setObjective" not in "\n".join(g.gurobi_code_lines)
