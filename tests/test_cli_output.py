"""What the command line writes: the JSON of a solve (made in the core from the solution
arrays) must be the bytes Python's encoder makes of the results record; the LP/MPS export's
name check in the core must agree with the exporter's own; `import zarvo` loads nothing a
command may not need."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from zarvo import _native, zarvo_cli, zarvo_core
from zarvo.linear_problem_highs import _writable_names, export_linear_problem

from package_root import PACKAGE_ROOT as SRC


def cli_text(record) -> str:
    return json.dumps(record, indent=2, sort_keys=True, default=str)


@pytest.fixture
def frozen_clock(monkeypatch):
    """The record's solve time, fixed: two solves of one model give equal records."""

    class Clock:
        @staticmethod
        def time():
            return 1000.0

        perf_counter = staticmethod(__import__("time").perf_counter)

    monkeypatch.setattr(zarvo_core, "time", Clock)


OUTCOMES = {
    "optimal LP": ("dvar float+ x; dvar float+ y; minimize 2*x + 3*y; subject to { x + y >= 4; x <= 3; }",
                   None, "OPTIMAL", 9.0),
    "optimal MIP": ("dvar int x in 0..10; dvar boolean b; maximize 3*x + 2*b; "
                    "subject to { 2*x + 3*b <= 9; }", None, "OPTIMAL", 12.0),
    "infeasible": ("dvar float x in 0..1; minimize x; subject to { x >= 2; }", None, "INFEASIBLE", None),
    "unbounded": ("dvar float x; minimize x; subject to { x <= 3; }", None, "UNBOUNDED", None),
    # A logical constraint that needs a bound the model does not give (x <= -2e6 when the
    # flag is set needs one above x).
    "error": ("dvar float x; dvar float t; dvar boolean y; maximize 3000000*(1 - y) - t; "
              "subject to { t >= x; t >= -x; (x <= -2000000) + y >= 1; }", None, "ERROR", None),
    "names needing escapes": ('{string} S = ...; dvar float v[S] in 1..2; minimize sum(s in S) v[s];',
                              'S = {"a\\"b", "\u00e9t\u00e9", "c\\\\d", "\U0001F600", "Z"};', "OPTIMAL", 5.0),
    "disjunction flags": ("dvar float x in 0..10; minimize x; subject to { (x <= 1 || x >= 5) == true; "
                          "(x <= 2 || x >= 6) == true; x >= 3; }", None, "OPTIMAL", 6.0),
    "no columns": ("int n = 3; minimize n;", None, None, None),
}


@pytest.mark.parametrize("name", list(OUTCOMES))
def test_solve_json_is_the_records_json(name, tmp_path, frozen_clock, capsys, monkeypatch):
    model_text, data_text, status, objective = OUTCOMES[name]
    model = tmp_path / "m.mod"
    model.write_text(model_text, encoding="utf-8")
    data = None
    if data_text is not None:
        data = tmp_path / "d.dat"
        data.write_text(data_text, encoding="utf-8")
    record = zarvo_core.solve(str(model), str(data) if data else None)
    printed_by_record = capsys.readouterr().out
    dumped = []
    monkeypatch.setattr(zarvo_core, "_cli_json", lambda rec: dumped.append(rec) or cli_text(rec))
    text = zarvo_core.solve_json(str(model), str(data) if data else None)
    assert text == cli_text(record)
    # An optimum of the direct road is written by the core; the other records (and the
    # script road's, for a model without columns) are small and go through Python's encoder.
    assert (dumped == []) == ("solution" in record and name != "no columns")
    # The solve's own lines (the nonzero values among them) are the same on both roads.
    assert capsys.readouterr().out == printed_by_record
    if status is not None:
        assert record["status"] == status
    if objective is not None:
        assert record["objective_value"] == pytest.approx(objective)
        values = record["solution"]
        assert all(type(v) is np.float64 for v in values.values())


@pytest.mark.parametrize("to_file", [True, False])
def test_command_writes_the_records_json(tmp_path, frozen_clock, capsys, to_file):
    """The JSON in the file, or on a standard output that is not the process's own (here
    pytest's), as the text printed."""
    model = tmp_path / "m.mod"
    model.write_text(OUTCOMES["names needing escapes"][0], encoding="utf-8")
    data = tmp_path / "d.dat"
    data.write_text(OUTCOMES["names needing escapes"][1], encoding="utf-8")
    out_file = tmp_path / "out.json"
    assert zarvo_cli.main(["solve", str(model), str(data)] + (["--out-file", str(out_file)] if to_file else [])) == 0
    written = out_file.read_text(encoding="utf-8") if to_file else capsys.readouterr().out
    record = zarvo_core.solve(str(model), str(data))
    assert written == cli_text(record) + ("" if to_file else "\n")
    assert json.loads(written)["solution"]["v_\u00e9t\u00e9"] == 1.0


NASTY_NAMES = ["b", 'a"q', "\u00e9", "x\\y", "\U0001F600", "b", "\x7f", "A", "tab\there", "nl\nx", ""]
NASTY_VALUES = [1.0, math.nan, math.inf, -math.inf, -0.0, 1e16, 1e-300, 0.1 + 0.2, 5e-9, -2.5, 1e-8]


@pytest.mark.parametrize("record", [
    {"status": "OPTIMAL", "objective_value": 1.5,
     "stats": {"status": 0, "message": "ok \u00e9", "nit": 3, "crossover_nit": None, "time": 0.25}},
    {"status": "OPTIMAL", "objective_value": math.inf, "stats": {"x": (1, 2), "y": [True, False]}},
    {"status": "OPTIMAL", "objective_value": -0.0, "solution": "replaced by the arrays"},
])
def test_core_json_writer_matches_python(record):
    x = np.array(NASTY_VALUES)
    expected = dict(record, solution=dict(zip(NASTY_NAMES, x)))
    assert _native._results_json(record, NASTY_NAMES, x) == cli_text(expected)


# Names alike in their first eight bytes and beyond, names that begin others, bytes past
# ASCII at and after the eighth, a NUL, and repeats far apart (the last value wins).
LONG_NAMES = ["x_100_10", "x_100_1", "x_100_100", "x_100_10\x00", "x_100_10", "x_1000_1", "x_10", "x_1",
              "abcdefg\u00e9", "abcdefgh\u00e9", "abcdefgh", "abcdefg", "abcdefg\U0001F600", "x_100_1",
              "\u00e9\u00e9\u00e9\u00e9z", "\u00e9\u00e9\u00e9\u00e9", "x_100_100_", "x_100_10"]


@pytest.mark.parametrize("names", [LONG_NAMES, LONG_NAMES[::-1], sorted(LONG_NAMES),
                                   [f"y_{i % 7}_{i}" for i in range(60)]])
def test_core_json_writer_orders_names_as_python(names):
    x = np.arange(len(names), dtype=float) + 0.5
    record = {"status": "OPTIMAL", "objective_value": 1.0}
    expected = dict(record, solution=dict(zip(names, x)))
    assert _native._results_json(record, names, x) == cli_text(expected)


def test_core_solution_lines_match_the_python_loop():
    x = np.array(NASTY_VALUES)
    expected = "\n".join(f"{n}: {v}" for n, v in zip(NASTY_NAMES, x) if abs(v) > 1e-8)
    assert _native._solution_lines(NASTY_NAMES, x) == expected


def test_core_writers_refuse_a_solution_of_the_wrong_length():
    with pytest.raises(ValueError, match="one value per column"):
        _native._results_json({}, ["a", "b"], np.zeros(3))
    with pytest.raises(ValueError, match="one value per column"):
        _native._solution_lines(["a"], np.zeros((1, 1)))


# Solutions large enough to be written on several threads: the nasty names again and again
# (each one repeated across the whole solution, so that the columns of one name lie in
# different pieces and the last one's value wins), and values of every kind among them.
PARALLEL = _native._PARALLEL_TEXT_COLUMNS + 4321


def _large_solution(names, seed=0):
    rng = np.random.default_rng(seed)
    spelled = [f"{names[k % len(names)]}{k % 997}" for k in range(PARALLEL)]
    x = rng.normal(scale=1e3, size=PARALLEL)
    x[::3] = np.round(x[::3])
    picks = rng.integers(0, PARALLEL, 4000)
    x[picks] = np.resize(np.array(NASTY_VALUES), picks.size)
    return spelled, x


@pytest.mark.parametrize("names", [NASTY_NAMES, ["plain", "x_1_"], ["\ud800", "ok"]], ids=["escapes", "ascii",
                                                                                            "lone surrogate"])
def test_large_solutions_write_the_bytes_of_python(names):
    spelled, x = _large_solution(names)
    record = {"status": "OPTIMAL", "objective_value": 1.5, "stats": {"message": "\u00e9", "time": 0.5}}
    expected_json = cli_text(dict(record, solution=dict(zip(spelled, x))))
    expected_lines = "\n".join(f"{n}: {v}" for n, v in zip(spelled, x) if abs(v) > 1e-8)
    layout = _native._solution_layout(spelled)
    for given in (None, layout):
        assert _native._results_json(record, spelled, x, given) == expected_json
        assert _native._results_json(record, spelled, x, given, as_bytes=True) == expected_json.encode()
        assert _native._solution_lines(spelled, x, given) == expected_lines
        as_bytes = _native._solution_lines(spelled, x, given, as_bytes=True)
        if any("\ud800" <= ch <= "\udfff" for ch in expected_lines):
            assert as_bytes == expected_lines  # no UTF-8 bytes of a lone surrogate: the text
        else:
            assert as_bytes == expected_lines.encode()


def test_solution_values_are_read_as_numpy_reads_them():
    assert _native._float_array([1.5, -0.0, math.inf]).tolist() == [1.5, -0.0, math.inf]
    for values in ([1, 2.5], (1.0, 2.0), [], [True, 0.5]):
        got = _native._float_array(values)
        assert got.dtype == np.float64 and got.tolist() == np.array(values, dtype=np.float64).tolist()
    with pytest.raises((TypeError, ValueError)):
        _native._float_array(["a"])


def _large_model(tmp_path):
    """An LP of more columns than the texts' threshold, named by texts that need escapes;
    its optimum puts each column at its lower side lo[s] (objective: their sum)."""
    specials = ['a\\"b', "\u00e9t\u00e9", "c\\\\d", "\U0001F600", "tab"]
    members = specials + [f"n{k}" for k in range(PARALLEL - len(specials))]
    rng = np.random.default_rng(7)
    lower = rng.normal(scale=100.0, size=len(members))
    lower[::5] = np.round(lower[::5])
    lower[1::97] = 3e-9  # too small to be printed, still in the JSON
    model = tmp_path / "m.mod"
    model.write_text("{string} S = ...;\nfloat lo[S] = ...;\ndvar float v[S];\n"
                     "minimize sum(s in S) v[s];\nsubject to { forall(s in S) v[s] >= lo[s]; }\n",
                     encoding="utf-8")
    data = tmp_path / "d.dat"
    data.write_text("S = {" + ", ".join(f'"{m}"' for m in members) + "};\nlo = ["
                    + ", ".join(repr(float(v)) for v in lower) + "];\n", encoding="utf-8")
    return model, data, float(lower.sum())


def test_command_writes_a_large_solution_as_python_would(tmp_path):
    """The command itself (its own process, standard streams as they are): the JSON on
    standard output and the value lines on standard error are the bytes of Python's
    encoder and of print(), on the threaded writers' road."""
    model, data, objective = _large_model(tmp_path)
    env = dict(os.environ, PYTHONPATH=SRC, PYTHONIOENCODING="utf-8")
    run = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "solve", str(model), str(data)],
                         capture_output=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    printed = json.loads(run.stdout)
    assert printed["objective_value"] == pytest.approx(objective, rel=1e-9)
    record = zarvo_core.solve(str(model), str(data))
    record["stats"]["time"] = printed["stats"]["time"]
    # The objective is c @ x: its last bits depend on how many threads numpy's BLAS splits
    # the sum over, and the command runs it on one.
    assert record["objective_value"] == pytest.approx(printed["objective_value"], rel=1e-12)
    record["objective_value"] = printed["objective_value"]
    assert run.stdout == (cli_text(record) + "\n").encode()
    lines = "".join(f"{n}: {v}\n" for n, v in record["solution"].items() if abs(v) > 1e-8)
    assert ("Optimal solution found:\n" + lines + "Objective value: ").encode() in run.stderr


# ---------------------------------------------------------------- LP/MPS export

@pytest.mark.parametrize("names", [
    ["x_1", "x_2", "y[<\"a\",1>]".replace("[", "(").replace("]", ")")],
    ["x", "x"],
    ["1x", "y"],
    ["a b", "c"],
    ["a:b", "a_b"],
    ["a-b", "c"],
    ["\u00e9", "e"],
    ["", "z"],
    ["ok", "fine_too", "A.b", "x#1"],
])
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_core_name_check_agrees_with_the_exporter(names, suffix):
    writable = _native._names_writable_as_they_are(list(names), suffix == ".lp")
    kept = _writable_names(list(names), suffix) == list(names)
    if all(ch.isascii() for name in names for ch in name):
        assert writable == kept
    else:
        assert not writable or kept  # the core leaves other names to the full check


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_export_command_writes_what_the_exporter_writes(suffix, tmp_path):
    model = tmp_path / "m.mod"
    model.write_text("dvar float x[1..2] in 0..4; dvar boolean b; maximize x[1] + 2*x[2] + 0.5*b + 1.25;"
                     "subject to { x[1] + x[2] + 2*b <= 6; x[1] - x[2] == 0.5; }", encoding="utf-8")
    written = tmp_path / ("cli" + suffix)
    assert zarvo_cli.main(["solve", str(model), "--out", suffix[1:], "--out-file", str(written)]) == 0
    # The file the exporter writes of the problem the compiled script's road builds.
    ast, code, data = zarvo_core.OPLCompiler().compile_model(model.read_text())
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    problem = SciPyCSCCodeGenerator(ast, data).build_problem()
    reference = export_linear_problem(problem, tmp_path / ("ref" + suffix))
    assert written.read_text() == reference.read_text()
    assert "x_1" in written.read_text() and "b" in written.read_text()


# ---------------------------------------------------------------- start-up

def _modules_after(code: str) -> set[str]:
    env = dict(os.environ, PYTHONPATH=SRC)
    out = subprocess.run([sys.executable, "-c", code + "\nimport sys\nprint('\\n'.join(sys.modules))"],
                         capture_output=True, text=True, env=env, check=True)
    return set(out.stdout.split())


@pytest.mark.parametrize("code", ["import zarvo", "import zarvo.zarvo_cli"])
def test_import_loads_no_solver_and_no_generative_package(code):
    loaded = _modules_after(code)
    for heavy in ("zarvo.genai", "highspy", "scipy.sparse", "tkinter", "zarvo.linear_problem_highs"):
        assert heavy not in loaded


def test_generative_entry_points_still_reachable_from_the_package():
    loaded = _modules_after("import zarvo\nf = zarvo.generative_solve\nfrom zarvo import generative_feedback")
    assert "zarvo.genai" in loaded


def test_a_solve_from_the_command_line_loads_no_scipy_sparse(tmp_path):
    """The command's solve reads the record's arrays: SciPy's sparse module (a fifth of a
    second to import) stays out; the answer is the LP's optimum (x = 2, y = 1: 4)."""
    model = tmp_path / "m.mod"
    model.write_text("dvar float+ x; dvar float+ y;\nminimize x + 2 * y;\n"
                     "subject to { x + y >= 3; x - y <= 1; }\n")
    out = tmp_path / "out.json"
    loaded = _modules_after("from zarvo.zarvo_cli import main\n"
                            f"main(['solve', {str(model)!r}, '--out-file', {str(out)!r}])")
    assert "scipy.sparse" not in loaded and "highspy" in loaded
    assert json.loads(out.read_text())["objective_value"] == pytest.approx(4.0)


def _grid_names():
    """The core's own list of a built problem's names (whole-number arrays held as grids)."""
    ast = _native.parse_model("dvar float x[1..12][1..3]; dvar float y[2..11];\nminimize 0;\n"
                              "subject to { x[1][1] >= 0; }\n")
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    return problem.__dict__["_var_names"]


@pytest.mark.parametrize("names", [NASTY_NAMES, LONG_NAMES, "grid"])
def test_a_layout_made_ahead_writes_the_same_texts(names):
    """The layout made beside the solver (`_solution_layout`) gives the writers' own bytes,
    for Python lists and for the core's list alike."""
    names = _grid_names() if names == "grid" else names
    x = np.linspace(-3.0, 3.0, len(names))
    layout = _native._solution_layout(names)
    record = {"status": "OPTIMAL", "objective_value": 2.0}
    assert _native._results_json(record, names, x, layout) == _native._results_json(record, names, x)
    assert _native._solution_lines(names, x, layout) == _native._solution_lines(names, x)
    if not isinstance(names, list):
        listed = names.tolist()
        assert _native._results_json(record, names, x, layout) == cli_text(dict(record, solution=dict(zip(listed, x))))


def test_a_layout_of_other_names_is_refused():
    layout = _native._solution_layout(["a", "b"])
    with pytest.raises(ValueError, match="not one of these names"):
        _native._results_json({}, ["a", "b", "c"], np.zeros(3), layout)
