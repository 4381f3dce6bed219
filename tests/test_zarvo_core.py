"""The compiler core: back-end selection, data shaping and running the script."""

import pathlib
import sys
import types

import pytest

import zarvo
from zarvo import _native, zarvo_core
from zarvo.diagnostics import SemanticError
from zarvo.linear_problem import LinearProblem

MODEL_AST = {
    "declarations": [
        {"type": "set_of_tuples_external", "name": "Arcs"},
        {"type": "parameter_external_indexed", "name": "cap",
         "dimensions": [{"type": "named_set_dimension", "name": "Arcs"}]},
    ],
    "objective": {"type": "minimize", "expression": {"type": "number", "value": 0}},
    "constraints": [],
}
DATA = 'Arcs = {<"a", "b">, <"b", "c">};\ncap = [3, 4.5];'


def no_columns(self, script_text=True, progress=None, progress_every=2.0):
    """build_problem of the fake generators: a problem without columns, which `solve`
    decides by running the script."""
    return LinearProblem(sense="minimize", var_names=[], bounds=[], integrality=[], c=[])


@pytest.fixture
def fake_parser(monkeypatch):
    """A model parser that records its input and answers MODEL_AST."""
    seen = []

    def parse_model(text, notes=None, **options):
        seen.append(text)
        return MODEL_AST

    monkeypatch.setattr(_native, "parse_model", parse_model, raising=False)
    return seen


@pytest.fixture
def fake_backend(monkeypatch):
    """A sparse back end whose script stores what it was built from."""
    built = []

    class SciPyCSCCodeGenerator:
        def __init__(self, ast, data_dict):
            built.append((ast, data_dict))
            self.data_dict = data_dict

        build_problem = no_columns

        def generate_code(self):
            return ("results = {'status': 'OPTIMAL', 'objective_value': 1.5, 'names': "
                    + repr(sorted(self.data_dict)) + "}\n"
                    "results_container['scipy_output'] = results")

    module = types.ModuleType("zarvo.sparse_backend")
    module.SciPyCSCCodeGenerator = SciPyCSCCodeGenerator
    monkeypatch.setitem(sys.modules, "zarvo.sparse_backend", module)
    return built


@pytest.mark.parametrize("key", ["highs", "SCIPY", "", "cplex"])
def test_unknown_backend_key_is_refused(key, fake_parser):
    with pytest.raises(ValueError, match=repr(key)):
        zarvo_core.OPLCompiler().compile_model("model", None, solver=key)
    assert fake_parser == []


def test_gurobi_key_compiles_through_the_gurobi_generator(fake_parser):
    ast, code_str, data_dict = zarvo_core.OPLCompiler().compile_model("model", DATA, solver="gurobi")
    assert fake_parser == ["model"]
    assert ast is MODEL_AST
    assert code_str.startswith("import gurobipy as gp\n")
    assert code_str.endswith("results_container['gurobi_output'] = results")
    # The shaped data reaches the script: the set of tuples and the keyed parameter.
    assert "Arcs = [('a', 'b'), ('b', 'c')]" in code_str.splitlines()
    assert "cap = {('a', 'b'): 3, ('b', 'c'): 4.5}" in code_str.splitlines()


def test_gurobi_solve_without_gurobipy_says_to_install_the_extra(tmp_path, fake_parser, monkeypatch):
    monkeypatch.setitem(sys.modules, "gurobipy", None)  # import gurobipy now raises ImportError
    model, data = tmp_path / "m.mod", tmp_path / "m.dat"
    model.write_text("model", encoding="utf-8")
    data.write_text(DATA, encoding="utf-8")
    with pytest.raises(ImportError) as err:
        zarvo.solve(str(model), str(data), solver="gurobi")
    assert str(err.value) == zarvo_core.GUROBI_MISSING
    assert "'gurobi' extra" in str(err.value) and "\n" not in str(err.value)


def test_gurobi_key_still_reports_data_errors_first(fake_parser):
    with pytest.raises(SemanticError) as err:
        zarvo_core.OPLCompiler().compile_model("model", "Arcs = {<1, 2>;", solver="gurobi")
    assert err.value.lineno == 1


def test_compile_model_shapes_data_by_the_model(fake_parser, fake_backend):
    ast, code_str, data_dict = zarvo_core.OPLCompiler().compile_model("the model", DATA)
    assert ast is MODEL_AST
    assert data_dict == {"Arcs": [("a", "b"), ("b", "c")], "cap": {("a", "b"): 3, ("b", "c"): 4.5}}
    assert fake_backend == [(MODEL_AST, data_dict)]
    assert "results_container['scipy_output']" in code_str


@pytest.mark.parametrize("data_text", [None, ""])
def test_no_data_gives_an_empty_dictionary(data_text, fake_parser, fake_backend):
    _ast, _code, data_dict = zarvo_core.OPLCompiler().compile_model("m", data_text, solver="scipy")
    assert data_dict == {}


def test_solve_runs_the_script_and_returns_its_record(tmp_path, fake_parser, fake_backend):
    model = tmp_path / "m.mod"
    data = tmp_path / "m.dat"
    model.write_text("// modèle\n", encoding="utf-8")
    data.write_text(DATA, encoding="utf-8")
    result = zarvo.solve(str(model), str(data), solver="scipy")
    assert result == {"status": "OPTIMAL", "objective_value": 1.5, "names": ["Arcs", "cap"]}
    assert fake_parser == ["// modèle\n"]
    # Without a data file the model is compiled alone.
    assert zarvo.solve(model, None)["names"] == []


def test_solve_reports_a_script_without_results(tmp_path, fake_parser, monkeypatch):
    class Generator:
        def __init__(self, ast, data_dict):
            pass

        build_problem = no_columns

        def generate_code(self):
            return "x = 1"

    module = types.ModuleType("zarvo.sparse_backend")
    module.SciPyCSCCodeGenerator = Generator
    monkeypatch.setitem(sys.modules, "zarvo.sparse_backend", module)
    model = tmp_path / "m.mod"
    model.write_text("m", encoding="utf-8")
    with pytest.raises(RuntimeError, match="scipy_output"):
        zarvo.solve(model)


def test_each_solve_gets_a_fresh_namespace(tmp_path, fake_parser, monkeypatch):
    class Generator:
        def __init__(self, ast, data_dict):
            pass

        build_problem = no_columns

        def generate_code(self):
            return ("counter = globals().get('counter', 0) + 1\n"
                    "results_container['scipy_output'] = {'counter': counter}")

    module = types.ModuleType("zarvo.sparse_backend")
    module.SciPyCSCCodeGenerator = Generator
    monkeypatch.setitem(sys.modules, "zarvo.sparse_backend", module)
    model = tmp_path / "m.mod"
    model.write_text("m", encoding="utf-8")
    assert zarvo.solve(model) == {"counter": 1}
    assert zarvo.solve(model) == {"counter": 1}


EXAMPLES = __import__("pathlib").Path(__file__).resolve().parent.parent / "examples"

# Small models that end in each outcome of the solve block.
OUTCOME_MODELS = {
    "infeasible": "dvar float+ x;\nminimize x;\nsubject to { x <= -1; }\n",
    "unbounded": "dvar float x;\nminimize x;\nsubject to { x <= 1; }\n",
    "offset_max": ("dvar int x in 0..7;\ndvar float+ y;\nmaximize 3 * x + y + 2.5;\n"
                   "subject to { x + y <= 9.5; y <= 1; }\n"),
    "equalities": ("dvar float x[1..3];\nminimize x[1] - x[3];\n"
                   "subject to { x[1] + x[2] == 4; x[2] - x[3] == 1; x[1] >= 0; x[3] <= 2; }\n"),
}


def _cases():
    for path in sorted(EXAMPLES.glob("*.mod")):
        yield pytest.param(path, path.with_suffix(".dat"), id=path.stem)
    for name in OUTCOME_MODELS:
        yield pytest.param(name, None, id=name)


def test_importing_sets_only_the_sparse_back_ends_handler():
    # The sparse back end gives its logger a handler at load when no handler would take its
    # records; nothing else is configured by importing, and the entry points' set-up adds
    # no second handler to it.
    import subprocess

    probe = ("import logging, zarvo, zarvo.zarvo_cli, zarvo.zarvo_core, zarvo.sparse_backend, zarvo.gurobi_backend\n"
             "names = ('zarvo.zarvo_core', 'zarvo.sparse_backend', 'zarvo.gurobi_backend')\n"
             "print([(len(logging.getLogger(n).handlers), logging.getLogger(n).level) for n in names])\n"
             "zarvo.zarvo_core.configure_logging(); zarvo.zarvo_core.configure_logging()\n"
             "print([len(logging.getLogger(n).handlers) for n in names])")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                         env={"PYTHONPATH": ":".join(sys.path)}, check=True).stdout.splitlines()
    assert out == ["[(0, 0), (1, 0), (0, 0)]", "[1, 1, 1]"]


def _timeless(record):
    """The record without what differs between two HiGHS builds: the time and the
    iteration counts (the script runs SciPy's HiGHS, the direct road highspy's)."""
    record = dict(record)
    if "stats" in record:
        record["stats"] = {k: v for k, v in record["stats"].items() if k not in ("time", "nit", "crossover_nit")}
    return record


def _timeless_output(text):
    return [line.split(", iterations=")[0] for line in text.splitlines()]


# Examples whose optimum has several solutions: the two roads (two HiGHS builds) may
# answer with different ones.
SEVERAL_OPTIMA = {"knapsack"}


@pytest.mark.parametrize("model, data", list(_cases()))
def test_direct_road_matches_the_script(model, data, tmp_path, capsys):
    if not hasattr(_native, "parse_model"):
        pytest.skip("the model parser is not built in")
    if isinstance(model, str):
        path = tmp_path / f"{model}.mod"
        path.write_text(OUTCOME_MODELS[model], encoding="utf-8")
        model = path
    model_text = model.read_text(encoding="utf-8")
    data_text = data.read_text(encoding="utf-8") if data is not None and data.exists() else None
    try:
        _ast, code, _data = zarvo_core.OPLCompiler().compile_model(model_text, data_text)
    except SemanticError as error:
        pytest.skip(f"the back end does not build this model yet: {error}")
    capsys.readouterr()
    by_script = zarvo_core._run_script(code, "scipy")
    script_out = capsys.readouterr().out
    direct = zarvo.solve(model, data if data_text is not None else None)
    direct_out = capsys.readouterr().out
    if isinstance(model, pathlib.Path) and model.stem in SEVERAL_OPTIMA:
        for record in (direct, by_script):
            record.pop("solution")
        direct_out, script_out = ([line for line in out.splitlines() if not line.startswith("take_")]
                                  for out in (direct_out, script_out))
        direct_out, script_out = "\n".join(direct_out), "\n".join(script_out)
    assert _timeless(direct) == _timeless(by_script)
    assert _timeless_output(direct_out) == _timeless_output(script_out)


def test_solve_logs_its_phases_on_stderr(tmp_path, capsys):
    if not hasattr(_native, "parse_model"):
        pytest.skip("the model parser is not built in")
    path = tmp_path / "m.mod"
    path.write_text(OUTCOME_MODELS["offset_max"], encoding="utf-8")
    zarvo_core.configure_logging()  # as the entry points do
    zarvo.solve(path)
    err = capsys.readouterr().err
    for text in ("[zarvo] Parsing the model and its data ...", "[zarvo] Building the problem ...",
                 "[zarvo] Built the problem: "):
        assert text in err


@pytest.mark.parametrize("model, data, line, source", [
    ("int n = ...;\ndvar float+ x;\nminimize x;", "\n\nn = 1;\nn = 2;\n", 4, "data"),
    ("int n = ...;\ndvar float+ x;\nminimize x $;", "n = 1;\n", 3, None),
], ids=["data", "model"])
def test_errors_of_the_data_parser_say_so(model, data, line, source):
    # The line of a data error counts lines of the data text; a reader must know which text.
    with pytest.raises(SemanticError) as exc:
        zarvo_core.OPLCompiler().compile_model(model, data)
    assert (exc.value.lineno, getattr(exc.value, "source", None)) == (line, source)


@pytest.mark.parametrize("raised, escapes", [(RuntimeError("solver gone"), False), (KeyboardInterrupt(), True)])
def test_the_names_layout_thread_ends_with_the_solve(monkeypatch, raised, escapes):
    """The thread that readies the JSON's names beside the solver is waited for whatever
    the solve does: a failure (an ERROR record) and an interrupt (which goes on up) alike."""
    import threading

    from zarvo import _native, highs_direct
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    ast = _native.parse_model("dvar float x[1..50] in 0..1;\nminimize sum(i in 1..50) x[i];\n"
                              "subject to { x[1] + x[2] >= 1; }\n")
    problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)

    def fails(*args, **kwargs):
        raise raised

    def slow_layout(names):
        import time

        time.sleep(0.3)  # still at work when the solve ends
        return None

    monkeypatch.setattr(highs_direct, "linprog_highs", fails)
    monkeypatch.setattr(zarvo_core._native, "_solution_layout", slow_layout)
    if escapes:
        with pytest.raises(type(raised)):
            zarvo_core._solve_problem(problem, layout_ahead=True)
    else:
        results, x, _layout = zarvo_core._solve_problem(problem, layout_ahead=True)
        assert (results["status"], results["message"], x) == ("ERROR", "solver gone", None)
    assert not any(t.name == "zarvo-solution-layout" for t in threading.enumerate())
