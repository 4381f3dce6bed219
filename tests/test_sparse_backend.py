"""Sparse generator: script skeleton, short cut, script-name guard, problem, facade, module set-up."""

import math
import subprocess
import sys
import textwrap

import pytest

from zarvo.diagnostics import SemanticError
from zarvo.linear_problem import LinearProblem
from zarvo.sparse_backend import SciPyCSCCodeGenerator
from zarvo.sparse_base import SciPyCodeGeneratorBase

from ast_nodes import binop, name, num

HEADER = ["import numpy as np", "import time", "from scipy.optimize import linprog",
          "from scipy.sparse import csr_matrix", "try:", "    results_container", "except NameError:",
          "    results_container = {}"]


def model(expression=num(0), sense="minimize", decls=(), **extra):
    return {"declarations": list(decls), "objective": {"type": sense, "expression": expression},
            "constraints": [], **extra}


def after_own_process(code):
    """The script's lines after the block that sets up a script run as a program of its own."""
    lines = code.split("\n")
    return lines[lines.index("    _zv_own_process()") + 1:]


def run(code, namespace=None):
    ns = {} if namespace is None else namespace
    exec(compile(code, "<zarvo script>", "exec"), ns)
    return ns


# ---------------------------------------------------------------- header and short cut

@pytest.mark.parametrize("ast, sense_line", [
    (model(sense="maximize"), "sense = 'maximize'"),
    (model(), "sense = 'minimize'"),
    # A sense text can never close the literal and run as code.
    (model(sense="min'; import os; x = '"), "sense = \"min'; import os; x = '\""),
])
def test_header(ast, sense_line):
    code = SciPyCSCCodeGenerator(ast).generate_code()
    lines = after_own_process(code)
    assert lines[:8] == HEADER
    assert lines[8:10] == [sense_line, ""]
    assert not code.endswith("\n")
    assert run(code)["sense"] == SciPyCSCCodeGenerator(ast).ast.get("objective", {}).get("type", "minimize")


@pytest.mark.parametrize("expression, data, value", [
    (num(5), {}, 5.0),
    (binop("+", num(2), binop("*", name("k"), num(1.5))), {"k": 3}, 6.5),
    ({"type": "uminus", "value": {"type": "parenthesized_expression", "expression": name("k")}}, {"k": 2}, -2.0),
    (name("big"), {"big": math.inf}, math.inf),
    # Kinds beyond plain arithmetic are evaluated too.
    ({"type": "maxl", "args": [num(1), num(4), num(2)]}, {}, 4.0),
    ({"type": "conditional", "condition": dict(binop(">", name("n"), num(2)), sem_type="boolean"),
      "then": num(1), "else": num(5)}, {"n": 4}, 1.0),
])
def test_short_cut_objective_constant(expression, data, value):
    code = SciPyCSCCodeGenerator(model(expression), data).generate_code()
    tail = code.split("\n")[-7:]
    assert tail[:3] == ["", "# No decision variables: short-circuit without linprog", "results = {}"]
    assert tail[3] == "results['status'] = 'OPTIMAL'"
    assert tail[5:] == ["results['solution'] = {}", "results_container['scipy_output'] = results"]
    container = {}
    run(code, {"results_container": container})
    assert container["scipy_output"] == {"status": "OPTIMAL", "objective_value": value, "solution": {}}


@pytest.mark.parametrize("ast, error", [
    ({"declarations": [], "objective": {"expression": num(1)}}, KeyError),
    ({"declarations": []}, KeyError),
    (model(binop("/", num(1), num(0))), SemanticError),
    (model({"type": "sum", "iterators": []}), KeyError),
])
def test_objective_errors_end_the_build(ast, error):
    with pytest.raises(error):
        SciPyCSCCodeGenerator(ast).generate_code()


def test_script_creates_results_container_when_missing():
    ns = run(SciPyCSCCodeGenerator(model(num(3))).generate_code())
    assert ns["results_container"]["scipy_output"]["objective_value"] == 3.0


@pytest.mark.parametrize("first, second", [
    ("generate_code", "generate_code"), ("build_problem", "generate_code"), ("generate_code", "build_problem")])
def test_a_generator_builds_once_and_says_so(first, second):
    # A second build would append every column again; it is refused before anything changes.
    ast = {"declarations": [{"type": "dvar", "name": "take", "var_type": "boolean"}],
           "objective": {"type": "maximize", "expression": name("take")}, "constraints": []}
    gen = SciPyCSCCodeGenerator(ast)
    getattr(gen, first)()
    with pytest.raises(RuntimeError, match=r"^This generator has already built its problem "):
        getattr(gen, second)()
    assert gen.var_names == ["take"]


def test_metadata_lines_follow_the_phases():
    gen = SciPyCSCCodeGenerator(model(), {"n": 1})
    code = gen.generate_code()
    body = after_own_process(code)[10:]
    assert body[:4] == ["# Data from .dat file", "n = 1", "", ""]
    assert body[4:12] == ["# Build LP vectors/matrices", "# Variable definitions", "var_names = []", "bounds = []",
                          "integrality = []", "# Objective vector c", "c = []", "objective_offset = 0.0"]
    assert gen.integrality == [] and gen.var_names == [] and gen.A_eq == []


# ---------------------------------------------------------------- script-name guard

GUARDED = ["sense", "time", "np", "c", "bounds", "integrality", "var_names", "linprog", "csr_matrix",
           "results", "results_container", "res", "A_eq", "b_ub", "objective_offset", "print", "enumerate",
           "float", "class", "None", "__builtins__", "_zv_sense"]


@pytest.mark.parametrize("model_name", GUARDED)
def test_model_names_cannot_overwrite_script_names(model_name):
    ast = model(name(model_name), sense="maximize",
                decls=[{"type": "parameter_external", "name": model_name}])
    data = {model_name: 4, "S": [1, 2]}
    code = SciPyCSCCodeGenerator(ast, data).generate_code()
    assert f"\n{model_name} = 4\n" not in code
    container = {}
    ns = run(code, {"results_container": container})
    # The model's own name keeps its value in the results; the script keeps its own names.
    assert container["scipy_output"] == {"status": "OPTIMAL", "objective_value": 4.0, "solution": {}}
    assert ns["sense"] == "maximize"
    assert ns["np"].__name__ == "numpy" and ns["time"].__name__ == "time"
    assert ns["S_index"] == {1: 0, 2: 1}


def test_guarded_lines_and_metadata_refresh_leave_data_lines_alone():
    data = {"c": [1, 2], "bounds": [0], "S": ["a"], "S_index": 7}
    code = SciPyCSCCodeGenerator(model(), data).generate_code()
    lines = code.split("\n")
    assert "_zv_c = [1, 2]" in lines and "_zv_c_index = {v: i for i, v in enumerate(_zv_c)}" in lines
    assert "_zv_bounds = [0]" in lines
    assert lines.count("c = []") == 1 and lines.count("bounds = []") == 1
    assert run(code)["_zv_c"] == [1, 2]


@pytest.mark.parametrize("key", ["x = 1\nimport os", "a b", "1x", "café", "a-b"])
def test_names_that_are_no_identifier_cannot_inject_code(key):
    code = SciPyCSCCodeGenerator(model(), {key: "'); raise SystemExit('boom"}).generate_code()
    assert "import os" not in code.replace("'x = 1\\nimport os'", "")
    container = {}
    run(code, {"results_container": container})
    assert container["scipy_output"]["status"] == "OPTIMAL"


def test_texts_are_written_as_literals():
    payload = "'); import os; os.system('echo hacked'); ('"
    ns = run(SciPyCSCCodeGenerator(model(), {"s": payload, "L": [payload, "\n\\"]}).generate_code())
    assert ns["s"] == payload and ns["L"] == [payload, "\n\\"]


# ---------------------------------------------------------------- construction and state

@pytest.mark.parametrize("ast, data, error", [
    ([], None, "Argument 'ast' has incorrect type (expected dict, got list)"),
    (type("D", (dict,), {})(), None, "Argument 'ast' has incorrect type (expected dict, got D)"),
    ([], [], "Argument 'ast' has incorrect type (expected dict, got list)"),
    ({}, [], "Argument 'data_dict' has incorrect type (expected dict, got list)"),
    ({}, type("D", (dict,), {})(), "Argument 'data_dict' has incorrect type (expected dict, got D)"),
])
def test_constructor_rejects_wrong_types(ast, data, error):
    with pytest.raises(TypeError) as raised:
        SciPyCSCCodeGenerator(ast, data)
    assert str(raised.value) == error


def test_fresh_generator_state():
    ast = model()
    gen = SciPyCSCCodeGenerator(ast)
    assert isinstance(gen, SciPyCodeGeneratorBase)
    assert gen.ast is ast
    assert (gen.scipy_code_lines, gen.var_names, gen.var_indices, gen.bounds, gen.c) == ([], [], {}, [], [])
    assert (gen.A_eq, gen.b_eq, gen.A_ub, gen.b_ub) == ([], [], [], [])
    assert gen.results_varname == "results" and gen.indent_level == 0 and gen.obj_const_offset == 0.0
    assert gen._comparison_truth_cache == {} and gen._bool_subtree_cache == {}
    for absent in ["integrality", "tuple_types", "_expr_evaluator", "_allow_symbolic_bool", "aux_created"]:
        with pytest.raises(AttributeError):
            getattr(gen, absent)


def test_repeated_decision_variable_is_a_semantic_error():
    ast = model(decls=[{"type": "dvar", "name": "x"}, {"type": "dvar_indexed", "name": "x", "lineno": 4}])
    with pytest.raises(SemanticError, match="Decision variable 'x' is declared more than once") as info:
        SciPyCSCCodeGenerator(ast).build_problem()
    assert info.value.lineno is None  # the sparse back end names no line


@pytest.mark.parametrize("sense, expected", [("maximize", "maximize"), ("minimize", "minimize"),
                                             ("max", "minimize"), (None, "minimize")])
def test_build_problem_returns_linear_problem(sense, expected):
    problem = SciPyCSCCodeGenerator(model(sense=sense)).build_problem()
    assert isinstance(problem, LinearProblem)
    assert problem.sense == expected
    assert (problem.var_names, problem.b_eq, problem.b_ub, problem.A_eq) == ([], [], [], [])
    assert problem.objective_offset == 0.0


# ---------------------------------------------------------------- expression rendering

def ref(n):
    return {"type": "name_reference_index", "name": n}


SUM = binop("+", name("x"), binop("*", num(2), name("y")))
FIELD = {"type": "field_access", "base": {"type": "name", "value": "r", "sem_type": "Arc"}, "field": "cap"}


@pytest.mark.parametrize("expr, env, text", [
    (SUM, None, "(x + (2 * y))"),
    ({"type": "parenthesized_expression", "expression": SUM}, None, "((x + (2 * y)))"),
    ({"type": "conditional", "condition": binop(">", name("x"), num(0)), "then": num(1), "else": num(0)},
     None, "(1 if ((x > 0)) else 0)"),
    ({"type": "indexed_name", "name": "c", "dimensions": [ref("i"), ref("j")]}, {"i": "k"}, "c[k, j]"),
    (FIELD, None, "r['cap']"),
    ({"type": "boolean_literal", "value": True}, None, "True"),
    ({"type": "minl", "args": [name("a"), name("b")]}, None, "min(a, b)"),
    ({"type": "maxl"}, None, "max()"),
    ({"type": "number", "value": 0.000001}, None, "1e-06"),
    ({"type": "string_literal", "value": "a'b"}, None, "\"a'b\""),
    (binop("*", num(2), {"type": "sum"}), None, "(2 * {'type': 'sum'})"),
])
def test_emit_python_expr(expr, env, text):
    assert SciPyCSCCodeGenerator({})._emit_python_expr(expr, env) == text


@pytest.mark.parametrize("expr, text", [
    (binop("-", name("n"), num(1)), "(n - 1)"),
    ({"type": "name"}, ""),
    ({"type": "binop", "op": "+", "left": name("x")}, "(x + None)"),
    ({"type": "indexed_name", "name": "d"}, "d[]"),
    ({"type": "indexed_name", "name": "d", "dimensions": [{"type": "number_literal_index", "value": 1},
                                                          {"type": "number_literal_index", "value": 2}]},
     "d[1, 2]"),
    ({"type": "tuple_literal", "elements": [num(1), num(2)]}, "(1, 2)"),
    ({"type": "tuple_literal", "elements": [num(1)]}, "(1)"),
    (binop("*", num(2), {"type": "sum"}), "(2 * )"),
    ({"type": "boolean_literal", "value": True}, ""),
    (ref("i"), "i"),
    (FIELD, "r['cap']"),
])
def test_emit_symbolic_expr(expr, text):
    assert SciPyCSCCodeGenerator({})._emit_symbolic_expr(expr) == text


def test_field_access_by_position_once_tuple_types_exist():
    decls = [{"type": "tuple_type", "name": "Arc", "fields": [{"name": "from"}, {"name": "to"}, {"name": "cap"}]}]
    gen = SciPyCSCCodeGenerator(model(decls=decls))
    gen.build_problem()
    assert gen._emit_python_expr(FIELD) == "r[2]"
    assert gen._emit_symbolic_expr(FIELD) == "r[2]"


@pytest.mark.parametrize("expr", [3, None])
def test_renderers_reject_non_mappings(expr):
    gen = SciPyCSCCodeGenerator({})
    for render in (gen._emit_python_expr, gen._emit_symbolic_expr):
        with pytest.raises(TypeError):
            render(expr)


def test_strict_renderer_missing_key():
    with pytest.raises(KeyError):
        SciPyCSCCodeGenerator({})._emit_python_expr({"type": "binop", "op": "+", "left": num(1)})


# ---------------------------------------------------------------- facade

def test_facade():
    from zarvo import sparse_facade
    from zarvo.sparse_facade import SciPyCodeGenerator

    ast = model()
    for gen in (SciPyCodeGenerator(ast), SciPyCodeGenerator(ast, {"a": 1}, "csc"),
                SciPyCodeGenerator(ast, data_dict={"a": 1}, mode="csc")):
        assert type(gen) is SciPyCSCCodeGenerator and isinstance(gen, SciPyCodeGeneratorBase)
        assert not isinstance(gen, SciPyCodeGenerator)
    for mode in ["CSC", None, "dense"]:
        with pytest.raises(ValueError, match=f"^Unknown mode: {mode}$"):
            SciPyCodeGenerator(ast, None, mode)
    assert sparse_facade.__all__ == ["SciPyCodeGenerator", "SciPyCSCCodeGenerator", "LinearProblem",
                                     "build_highs_model", "export_linear_problem", "SciPyCodeGeneratorBase",
                                     "SemanticError"]
    assert sparse_facade.LinearProblem is LinearProblem


# ---------------------------------------------------------------- module set-up

def test_constants_and_records():
    from zarvo.sparse_backend import BIG_M_DEFAULT, BOOL_EPS, _ConstraintBuildContext, _ConstraintBuildState

    assert (repr(BIG_M_DEFAULT), repr(BOOL_EPS)) == ("1000000.0", "1e-06")
    first, second = _ConstraintBuildState(), _ConstraintBuildState()
    assert first == second and first.A_eq_rows is not second.A_eq_rows and first.eq_row_idx == 0
    assert repr(first).startswith("_ConstraintBuildState(A_eq_rows=[], A_eq_cols=[]")
    a = _ConstraintBuildContext(state=first, comparison_truth_cache={}, subtree_var_cache={})
    b = _ConstraintBuildContext(first, {}, {})
    assert a == b and a.expr_memo is not b.expr_memo
    with pytest.raises(TypeError):
        _ConstraintBuildContext(state=first, comparison_truth_cache={})
    with pytest.raises(TypeError):
        hash(a)


LOGGING_PROBE = textwrap.dedent("""
    import logging, sys
    if sys.argv[1] == "host":
        logging.basicConfig(level=logging.WARNING)
    import zarvo.sparse_backend as sb
    from zarvo.sparse_backend import SciPyCSCCodeGenerator
    own = hasattr(sb, "handler"), hasattr(sb, "formatter"), len(sb.logger.handlers)
    SciPyCSCCodeGenerator({}); SciPyCSCCodeGenerator({})
    named = logging.getLogger("SciPyCSCCodeGenerator")
    print(own, len(named.handlers), named.level, sb.logger.level)
    print(getattr(getattr(sb, "handler", None), "level", None), getattr(getattr(sb, "formatter", None), "_fmt", None))
""")


# Importing the back end gives its module logger a handler (level DEBUG, its own format)
# only where the host has configured none, and leaves the logger's level unset; a generator
# made without a logger uses its own named logger at INFO, with a handler likewise.
@pytest.mark.parametrize("mode, expected", [
    ("bare", "(True, True, 1) 1 20 0\n10 [%(levelname)s] %(name)s: %(message)s"),
    ("host", "(False, False, 0) 0 20 0\nNone None"),
])
def test_logger_handler_rule(mode, expected):
    out = subprocess.run([sys.executable, "-c", LOGGING_PROBE, mode], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


def test_build_reports_progress_to_a_callable():
    from zarvo import _native

    # Columns over a set that is no whole-number range are made one by one.
    source = """int N = ...; range I = 1..N; {int} S = ...; dvar float x[S][I]; dvar float y[S][I];
    minimize sum(i in S, j in I) x[i][j];
    subject to { forall(i in S, j in I) x[i][j] - y[i][j] >= i; }"""
    ast = _native.parse_model(source)
    data = "N = 50; S = {" + ", ".join(str(k) for k in range(1, 100, 2)) + "};"
    lines = []
    gen = SciPyCSCCodeGenerator(ast, _native.parse_data(data, ast))
    problem = gen.build_problem(script_text=False, progress=lines.append, progress_every=0.0)
    assert len(problem.b_ub) == 2500
    assert any(line.endswith(" columns so far") for line in lines)
    assert any(line.startswith("constraints: ") and line.endswith(" rows so far") for line in lines)
    # Without a callable, or under the default interval, a small build says nothing.
    quiet = []
    SciPyCSCCodeGenerator(ast, _native.parse_data(data, ast)).build_problem(progress=quiet.append)
    assert quiet == []
