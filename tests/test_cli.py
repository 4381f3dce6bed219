"""The `zarvo` command line: grammar, statuses, error lines, output streams, files."""

import importlib
import json
import os
import subprocess
import sys
import textwrap
import types
from datetime import datetime as real_datetime
from pathlib import Path

import pytest

from zarvo import zarvo_cli as cli

from package_root import PACKAGE_ROOT as SRC


def run(capsys, *argv):
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


class Recorder:
    """A stand-in for an outside callable: records calls, returns or raises."""

    def __init__(self, result=None, error=None, effect=None):
        self.calls = []
        self.result, self.error, self.effect = result, error, effect

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.effect:
            self.effect(*args, **kwargs)
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.mod").write_text("dvar float+ x;\nminimize x;\n")
    (tmp_path / "d.dat").write_text("n = 1;\n")
    return tmp_path


@pytest.fixture
def fake_solve(monkeypatch):
    rec = Recorder(result={"status": "OPTIMAL", "objective_value": 1.5,
                           "solution": {"y": 2, "x": 1.0}, "stats": {"b": 1, "a": None}})
    monkeypatch.setattr(cli, "solve", rec)
    return rec


# ---------------------------------------------------------------- grammar

@pytest.mark.parametrize("argv, expected", [
    (["ide"], {"command": "ide", "debug": False}),
    (["ide", "--debug"], {"command": "ide", "debug": True}),
    (["solve", "m.mod"], {"model": "m.mod", "data": None, "solver": "highs",
                          "out": "json", "out_file": None}),
    (["genai", "list-models"], {"genai_cmd": "list-models", "provider": "openai",
                                "prefix": None}),
    (["genai", "generate", "p", "--model-file", "a", "--data-file", "b"],
     {"provider": None, "llm_model": None, "iterations": 5, "out_file": None}),
    (["genai", "insight", "p", "--iterations", "3"],
     {"iterations": 3, "solver": "highs", "provider": None}),
    (["genai", "ask", "p", "--model-file", "a", "--data-file", "b", "--provider", "google"],
     {"provider": "google", "llm_model": None, "out_file": None}),
])
def test_parsed_attributes(argv, expected):
    args = cli._build_parser().parse_args(argv)
    assert {k: getattr(args, k) for k in expected} == expected


@pytest.mark.parametrize("argv", [
    ["--debug"], ["--debug", "ide"], ["solve"], ["solve", "m.mod", "--out", "csv"],
    ["genai", "list-models", "gemini"], ["genai", "generate", "p", "--model-file", "a"],
    ["genai", "generate", "p", "--model-file", "a", "--data-file", "b", "--iterations", "x"],
    ["frobnicate"], ["solve", "a", "b", "c"],
])
def test_refused_command_lines_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv)
    assert exc.value.code == 2
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("argv, listed", [
    (["--help"], ["ide", "solve", "genai"]),
    (["genai", "--help"], ["list-models", "list-methods", "generate", "insight", "ask"]),
])
def test_help_lists_subcommands_in_order(capsys, argv, listed):
    with pytest.raises(SystemExit) as exc:
        cli.main(argv)
    assert exc.value.code == 0
    out = capsys.readouterr().out
    positions = [out.index(name + " ", out.index("{")) for name in listed]
    assert positions == sorted(positions)


def test_list_models_provider_has_no_help_text(capsys):
    with pytest.raises(SystemExit):
        cli.main(["genai", "list-models", "--help"])
    out = capsys.readouterr().out
    assert "Optional prefix filter for model listing" in out
    line = [ln for ln in out.splitlines() if ln.strip().startswith("{openai,google,ollama}")]
    assert line and line[-1].strip() == "{openai,google,ollama}"


@pytest.mark.parametrize("argv, debug", [([], False), (None, False), (["ide"], False),
                                         (["ide", "--debug"], True)])
def test_ide_launch(monkeypatch, capsys, argv, debug):
    made = []

    class FakeIDE:
        def __init__(self, **kwargs):
            made.append(kwargs)

        def mainloop(self):
            made.append("loop")

    monkeypatch.setattr(cli, "OPLIDE", FakeIDE)
    monkeypatch.setattr(sys, "argv", ["zarvo"])
    assert (cli.main() if argv is None else cli.main(argv)) == 0
    assert made == [{"debug": debug}, "loop"]
    assert capsys.readouterr() == ("", "")


def test_genai_help_lists_its_subcommands(capsys):
    with pytest.raises(SystemExit) as exc:
        cli.main(["genai", "--help"])
    assert exc.value.code == 0
    assert capsys.readouterr().out.startswith(
        "usage: zarvo genai [-h] {list-models,list-methods,generate,insight,ask} ...\n")


# ---------------------------------------------------------------- end-user error lines

NO_TK = "import sys; sys.modules['tkinter'] = None; "
SOLVE_INSTEAD = "use 'zarvo solve model.mod [data.dat]' to solve from the command line"


def _tk_importable():
    try:
        import tkinter  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("prelude, argv, display, status, line", [
    ("", [], None, 2,
     "Error: the IDE needs a display (no display name and no $DISPLAY environment variable); "
     + SOLVE_INSTEAD),
    ("", ["ide", "--debug"], None, 2,
     "Error: the IDE needs a display (no display name and no $DISPLAY environment variable); "
     + SOLVE_INSTEAD),
    ("", ["ide"], ":59999", 2,
     "Error: the IDE needs a display (couldn't connect to display \":59999\"); " + SOLVE_INSTEAD),
    (NO_TK, ["ide"], ":0", 2,
     "Error: the IDE cannot start (import of tkinter halted; None in sys.modules); "
     + SOLVE_INSTEAD),
    ("", ["genai"], None, 2, "Unknown command"),
    ("", ["solve", "missing.mod"], None, 2, "Error: model file not found: missing.mod"),
    ("", ["solve", "m.mod", "--out", "mps"], None, 2, "Error: --out mps requires --out-file"),
])
def test_command_lines_end_in_one_clear_line(files, prelude, argv, display, status, line):
    # Real processes: the first line of standard error, the status, nothing on stdout.
    if not prelude and argv[:1] in ([], ["ide"]) and not _tk_importable():
        pytest.skip("tkinter is not available")
    env = dict(os.environ, PYTHONPATH=SRC)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    if display is not None:
        env["DISPLAY"] = display
    code = prelude + "from zarvo.zarvo_cli import main; raise SystemExit(main())"
    done = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True,
                          env=env, cwd=files, timeout=60)
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr.splitlines()[0] == line
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("argv", [("solve", "m.mod"), ["x"][1:]])
def test_argv_must_be_a_list(argv):
    class ListChild(list):
        pass

    bad = argv if isinstance(argv, tuple) else ListChild(argv)
    with pytest.raises(TypeError) as exc:
        cli.main(bad)
    assert str(exc.value) == (
        f"Argument 'argv' has incorrect type (expected list, got {type(bad).__name__})")


def test_import_runs_nothing_and_module_runs_as_program():
    code = "import zarvo.zarvo_cli"
    env = dict(os.environ, PYTHONPATH=SRC)
    quiet = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env)
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, b"", b"")
    listed = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "genai", "list-methods"],
                            capture_output=True, text=True, env=env)
    assert listed.returncode == 0
    assert listed.stdout.splitlines()[0] == "Morvask: zarvo_generative"


def test_missing_component_fails_only_the_command_that_needs_it(files, monkeypatch, capsys):
    missing = cli._bind("zarvo.no_such_component", "solve")
    with pytest.raises(ImportError, match="zarvo.no_such_component"):
        missing("m.mod", None, solver="scipy")
    monkeypatch.setattr(cli, "solve", missing)
    status, out, err = run(capsys, "solve", "m.mod")
    assert (status, out) == (1, "")
    assert err == "Error during solve/export: No module named 'zarvo.no_such_component'\n"
    assert run(capsys, "genai", "list-methods")[0] == 0


# ---------------------------------------------------------------- solve

SOLVE_JSON = json.dumps({"objective_value": 1.5, "solution": {"x": 1.0, "y": 2},
                         "stats": {"a": None, "b": 1}, "status": "OPTIMAL"}, indent=2)


@pytest.mark.parametrize("argv, status, err", [
    (["./missing.mod"], 2, "Error: model file not found: missing.mod\n"),
    (["missing.mod", "missing.dat"], 2, "Error: model file not found: missing.mod\n"),
    (["m.mod", "missing.dat"], 2, "Error: data file not found: missing.dat\n"),
    (["missing.mod", "--out", "lp"], 2, "Error: model file not found: missing.mod\n"),
    (["m.mod", "--out", "lp"], 2, "Error: --out lp requires --out-file\n"),
    (["m.mod", "--out", "mps", "--out-file", ""], 2, "Error: --out mps requires --out-file\n"),
    (["m.mod", "--out", "lp", "--out-file", "model.mps"], 2,
     "Error: --out lp requires an output file ending in .lp\n"),
    (["m.mod", "--out", "mps", "--out-file", "x.mps.txt"], 2,
     "Error: --out mps requires an output file ending in .mps\n"),
    (["m.mod", "--out", "lp", "--out-file", ".lp"], 2,
     "Error: --out lp requires an output file ending in .lp\n"),
    (["m.mod", "--out", "lp", "--out-file", "model."], 2,
     "Error: --out lp requires an output file ending in .lp\n"),
    (["m.mod", "--out-file", "nodir/r.json"], 1,
     "Error during solve/export: [Errno 2] cannot write nodir/r.json: No such file or directory\n"),
])
def test_solve_error_lines(files, fake_solve, capsys, argv, status, err):
    got_status, out, got_err = run(capsys, "solve", *argv)
    assert (got_status, out) == (status, "")
    assert got_err.startswith(err) and got_err.count("\n") == 1
    assert not any(p.suffix in (".lp", ".mps") for p in files.iterdir())
    # the solve itself runs only when the usage was fine and the write failed after it
    assert len(fake_solve.calls) == (1 if status == 1 else 0)


@pytest.mark.parametrize("argv, call", [
    (["m.mod"], (("m.mod", None), {"solver": "scipy"})),
    (["m.mod", ""], (("m.mod", None), {"solver": "scipy"})),
    (["m.mod", "d.dat", "--solver", "gurobi"], (("m.mod", "d.dat"), {"solver": "gurobi"})),
    (["m.mod", "--solver", "highs", "--out-file", ""], (("m.mod", None), {"solver": "scipy"})),
])
def test_solve_json_on_stdout(files, fake_solve, capsys, argv, call):
    assert run(capsys, "solve", *argv) == (0, SOLVE_JSON + "\n", "")
    assert fake_solve.calls == [call]


def test_solve_json_to_file(files, fake_solve, capsys):
    assert run(capsys, "solve", "m.mod", "--out-file", "r.json") == (0, "", "")
    assert (files / "r.json").read_text() == SOLVE_JSON


@pytest.mark.parametrize("result, error, status, text", [
    ({"status": "INFEASIBLE", "objective_value": None}, None, 0,
     '{\n  "objective_value": null,\n  "status": "INFEASIBLE"\n}\n'),
    ({"k": {1: "a", "b": 2}}, None, 1, "Error during solve/export: "),   # keys not orderable
    ({"v": {3, 1}, "é": float("inf")}, None, 0, None),
    (None, ValueError("Semantic Error (Line 3): bad"), 1,
     "Error during solve/export: Semantic Error (Line 3): bad\n"),
    (None, RuntimeError(), 1, "Error during solve/export: RuntimeError\n"),  # never an empty error
])
def test_solve_results_and_failures(files, monkeypatch, capsys, result, error, status, text):
    monkeypatch.setattr(cli, "solve", Recorder(result=result, error=error))
    got, out, err = run(capsys, "solve", "m.mod")
    assert got == status
    if status == 0 and text is None:   # values without JSON form as their text, ASCII escapes
        assert json.loads(out) == {"v": str({3, 1}), "\u00e9": float("inf")}
        assert '"\\u00e9": Infinity' in out
    elif status == 0:
        assert (out, err) == (text, "")
    else:
        assert out == "" and err.startswith(text)


def test_directory_as_model_passes_the_existence_test(files, capsys, fake_solve):
    # An empty model argument is the path "."; the solve is what finds it is no file.
    assert run(capsys, "solve", "")[0] == 0
    assert fake_solve.calls == [((".", None), {"solver": "scipy"})]


def _noisy_solve(model, data, solver):
    print("python progress")
    os.write(1, b"native progress\n")
    return {"status": "OPTIMAL"}


def test_solver_prints_go_to_stderr_at_descriptor_level(files, monkeypatch, capfd):
    monkeypatch.setattr(cli, "solve", _noisy_solve)
    assert cli.main(["solve", "m.mod"]) == 0
    out, err = capfd.readouterr()
    assert json.loads(out) == {"status": "OPTIMAL"}
    assert "python progress" in err and "native progress" in err


def _unbuffered_off():
    env = dict(os.environ, PYTHONPATH=SRC)
    env.pop("PYTHONUNBUFFERED", None)   # keep C stdio buffered as it is in a plain shell
    return env


def test_buffered_c_stdio_output_does_not_reach_stdout(files):
    # A real pipe: C stdio is fully buffered there, so text printed by native
    # code must be flushed before the descriptor is switched back.
    code = textwrap.dedent("""
        import ctypes, sys
        from zarvo import zarvo_cli as cli
        libc = ctypes.CDLL(None)
        def solve(model, data, solver):
            libc.printf(b"c-level progress\\n")
            print("python progress")
            return {"status": "OPTIMAL", "solver": solver}
        cli.solve = solve
        print("before")
        sys.exit(cli.main(sys.argv[1:]))
    """)
    proc = subprocess.run([sys.executable, "-c", code, "solve", "m.mod"], cwd=files,
                          capture_output=True, text=True, env=_unbuffered_off())
    assert proc.returncode == 0
    assert proc.stdout == 'before\n{\n  "solver": "scipy",\n  "status": "OPTIMAL"\n}\n'
    assert "c-level progress" in proc.stderr and "python progress" in proc.stderr


# ---------------------------------------------------------------- exports

class FakeCompiler:
    made = []
    result = (None, None, None)
    error = None

    def __init__(self):
        FakeCompiler.made.append(self)
        self.calls = []

    def compile_model(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        print("compiling")
        if FakeCompiler.error:
            raise FakeCompiler.error
        return FakeCompiler.result


@pytest.fixture
def compiler(monkeypatch):
    FakeCompiler.made = []
    FakeCompiler.result = ({"ast": 1}, "print('script')\n", {"n": 1})
    FakeCompiler.error = None
    monkeypatch.setattr(cli, "OPLCompiler", FakeCompiler)
    return FakeCompiler


def test_py_export_prints_script_after_compile_output(files, compiler, capsys):
    status, out, err = run(capsys, "solve", "m.mod", "d.dat", "--out", "py", "--solver", "gurobi")
    assert (status, out, err) == (0, "compiling\nprint('script')\n\n", "")
    assert compiler.made[0].calls == [(("dvar float+ x;\nminimize x;\n", "n = 1;\n"),
                                       {"solver": "gurobi"})]
    assert run(capsys, "solve", "m.mod", "--out", "py", "--out-file", "s.py") == (
        0, "compiling\n", "")
    assert (files / "s.py").read_text() == "print('script')\n"


@pytest.mark.parametrize("result, expected", [
    (("a", "code", "d"), "code"),
    (["a", None, "d"], None),
    (iter(["a", "code", "d"]), "code"),
    (("a", 7, "d"), TypeError("Expected str, got int")),
    (("a", "code"), ValueError("need more than 2 values to unpack")),
    ((x for x in ["a"]), ValueError("need more than 1 value to unpack")),
    (("a", "b", "c", "d"), ValueError("too many values to unpack (expected 3)")),
    (iter("abcd"), ValueError("too many values to unpack (expected 3)")),
])
def test_export_py_unpacks_compile_result(files, compiler, result, expected):
    compiler.result = result
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as exc:
            cli._export_py(Path("m.mod"), None, "scipy")
        assert str(exc.value) == str(expected)
    else:
        assert cli._export_py(Path("m.mod"), "", "scipy") == expected
        assert compiler.made[0].calls[0][0][1] is None


@pytest.mark.parametrize("call", [
    lambda: cli._export_py(Path("missing.mod"), None, "scipy"),
    lambda: cli._export_py(Path("m.mod"), None, None),
])
def test_export_py_fails_before_compiling(files, compiler, call):
    with pytest.raises((FileNotFoundError, TypeError)) as exc:
        call()
    if exc.type is TypeError:
        assert str(exc.value) == (
            "Argument 'solver_key' has incorrect type (expected str, got NoneType)")
    assert compiler.made == []


class FakeParse:
    """The parse of the LP/MPS export, replaced: records its texts, says "parsing"."""

    def __init__(self):
        self.calls = []
        self.error = None

    def __call__(self, model_text, data_text):
        self.calls.append((model_text, data_text))
        print("parsing")
        if self.error is not None:
            raise self.error
        return {"ast": 1}, {"n": 1}


@pytest.fixture
def parser(monkeypatch):
    fake = FakeParse()
    monkeypatch.setattr(cli, "parse_model_and_data", fake)
    return fake


def test_lp_export_builds_once_without_a_script(files, compiler, parser, monkeypatch, capfd):
    built = []

    class FakeGenerator:
        def __init__(self, *args):
            built.append(args)
            os.write(1, b"generator noise\n")

        def build_problem(self, script_text=True, progress=None):
            built.append((script_text, progress is not None))
            return "PROBLEM"

    writer = Recorder(result="written")
    monkeypatch.setattr(cli, "SciPyCSCCodeGenerator", FakeGenerator)
    monkeypatch.setattr(cli, "export_linear_problem", writer)
    assert cli.main(["solve", "m.mod", "--out", "lp", "--out-file", "model.LP",
                     "--solver", "gurobi"]) == 0
    out, err = capfd.readouterr()
    assert out == "" and "parsing" in err and "generator noise" in err
    # No script is written on the way: the compiler is not asked, the problem is built once.
    assert compiler.made == [] and parser.calls == [("dvar float+ x;\nminimize x;\n", None)]
    assert built == [({"ast": 1}, {"n": 1}), (False, True)]
    # Written to a new file beside the target (its suffix tells the format), then moved onto it.
    [((problem, written), kwargs)] = writer.calls
    assert (problem, kwargs, written.parent, written.suffix) == ("PROBLEM", {}, files, ".LP")
    assert sorted(p.name for p in files.iterdir()) == ["d.dat", "m.mod", "model.LP"]


def test_lp_export_failure_keeps_existing_file(files, parser, monkeypatch, capsys):
    (files / "out.mps").write_text("old")
    parser.error = RuntimeError("Semantic Error: unknown name")
    writer = Recorder()
    monkeypatch.setattr(cli, "export_linear_problem", writer)
    assert run(capsys, "solve", "m.mod", "--out", "mps", "--out-file", "out.mps") == (
        1, "", "parsing\nError during solve/export: Semantic Error: unknown name\n")
    assert (files / "out.mps").read_text() == "old" and writer.calls == []


# ---------------------------------------------------------------- text files, solve call

def test_read_text_line_ends_bom_and_bad_bytes(tmp_path):
    path = tmp_path / "f.mod"
    path.write_bytes(b"\xef\xbb\xbfa\r\nb\rc\n")
    assert cli._read_text(path) == "\ufeffa\nb\nc\n"
    # Not UTF-8: the decoding error, nothing returned.
    path.write_bytes(b"ok\r\n\xe9t\xe9\r")
    with pytest.raises(UnicodeDecodeError) as exc:
        cli._read_text(path)
    assert str(exc.value) == "'utf-8' codec can't decode byte 0xe9 in position 4: invalid continuation byte"


def test_write_text_replaces_and_refuses(tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("a much longer text")
    cli._write_text(path, "abc")
    assert path.read_bytes() == b"abc"
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type "
                                        r"\(expected str, got NoneType\)$"):
        cli._write_text(path, None)
    assert path.read_bytes() == b"abc"
    with pytest.raises(UnicodeEncodeError):
        cli._write_text(path, "a\ud800")
    # A failed write keeps the earlier file whole and leaves nothing beside it.
    assert path.read_bytes() == b"abc" and [p.name for p in tmp_path.iterdir()] == ["f.txt"]
    with pytest.raises(FileNotFoundError):
        cli._write_text(tmp_path / "nodir" / "f.txt", "x")
    assert not (tmp_path / "nodir").exists()


@pytest.mark.parametrize("data, passed", [(None, None), ("", None),
                                          (Path("a/d.dat"), "a/d.dat")])
def test_run_solve_arguments(monkeypatch, data, passed):
    rec = Recorder(result="R")
    monkeypatch.setattr(cli, "solve", rec)
    assert cli._run_solve(Path("./m.mod"), data, "scipy") == "R"
    assert rec.calls == [(("m.mod", passed), {"solver": "scipy"})]


def test_run_solve_checks_key_and_passes_errors_through(monkeypatch):
    error = ValueError("Semantic Error (Line 2): x")
    rec = Recorder(error=error)
    monkeypatch.setattr(cli, "solve", rec)
    with pytest.raises(TypeError, match="'solver_key'.*got NoneType"):
        cli._run_solve(Path("m.mod"), None, None)
    assert rec.calls == []
    with pytest.raises(ValueError) as exc:
        cli._run_solve(Path("m.mod"), None, "scipy")
    assert exc.value is error


# ---------------------------------------------------------------- listings

@pytest.mark.parametrize("argv, lister, call", [
    ([], "list_openai_models", ((), {})),
    (["--prefix", ""], "list_openai_models", ((), {})),
    (["google", "--prefix", "gem"], "list_gemini_models", ((), {"prefix": "gem"})),
    (["ollama"], "list_ollama_models", ((), {})),
])
def test_list_models_calls(monkeypatch, capsys, argv, lister, call):
    listers = {}
    for name in ("list_openai_models", "list_gemini_models", "list_ollama_models"):
        listers[name] = Recorder(result=["m1", "m2"])
        monkeypatch.setattr(cli, name, listers[name])
    assert run(capsys, "genai", "list-models", *argv) == (0, "m1\nm2\n", "")
    assert {n: r.calls for n, r in listers.items() if r.calls} == {lister: [call]}


@pytest.mark.parametrize("rec, expected", [
    (Recorder(result=[]), (0, "\n", "")),
    (Recorder(error=RuntimeError()), (3, "", "Error listing models for ollama: \n")),
    (Recorder(result=["a", 1]), (3, "", "Error listing models for ollama: "
                                        "sequence item 1: expected str instance, int found\n")),
])
def test_list_models_results_and_failures(monkeypatch, capsys, rec, expected):
    monkeypatch.setattr(cli, "list_ollama_models", rec)
    assert run(capsys, "genai", "list-models", "ollama") == expected


def test_list_methods(capsys):
    status, out, err = run(capsys, "genai", "list-methods")
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "Morvask: zarvo_generative", "Standard: zarvo_standard",
        "Chain of Thought: zarvo_chain_of_thought", "Tree of Thoughts: zarvo_tree_of_thoughts",
        "CAFA: zarvo_cafa", "Chain of Experts: zarvo_chain_of_experts",
        "Reflexion: zarvo_reflexion"]


# ---------------------------------------------------------------- generate and ask

GEN = ["genai", "generate", "make a plan", "--model-file", "g.mod", "--data-file", "g.dat"]
ASK = ["genai", "ask", "why?", "--model-file", "nowhere.mod", "--data-file", "g.dat"]


@pytest.mark.parametrize("argv, name, kwargs", [
    (GEN, "generative_solve", {"iterations": 5, "return_statistics": True}),
    (GEN + ["--llm-model", "", "--iterations", "-2"], "generative_solve",
     {"iterations": -2, "return_statistics": True}),
    (GEN + ["--provider", "google", "--llm-model", "gpt-5", "--iterations", "0"],
     "generative_solve", {"iterations": 0, "return_statistics": True, "model_name": "gpt-5",
                          "llm_provider": "google"}),
    (ASK, "generative_feedback", {}),
    (ASK + ["--llm-model", "m", "--provider", "ollama"], "generative_feedback",
     {"model_name": "m", "llm_provider": "ollama"}),
])
def test_generative_calls(files, monkeypatch, capsys, argv, name, kwargs):
    rec = Recorder(result={"z": 1, "a": [1, "é"]})
    monkeypatch.setattr(cli, name, rec)
    assert run(capsys, *argv) == (0, '{\n  "a": [\n    1,\n    "\\u00e9"\n  ],\n  "z": 1\n}\n', "")
    assert rec.calls == [((argv[2], argv[4], argv[6]), kwargs)]
    assert list(rec.calls[0][1]) == list(kwargs)


@pytest.mark.parametrize("argv, name", [(GEN, "generative_solve"), (ASK, "generative_feedback")])
@pytest.mark.parametrize("result, text", [("text", '"text"'), (None, "null"), ({}, "{}")])
def test_generative_results_and_out_file(files, monkeypatch, capsys, argv, name, result, text):
    monkeypatch.setattr(cli, name, Recorder(result=result))
    assert run(capsys, *argv, "--out-file", "") == (0, text + "\n", "")
    assert run(capsys, *argv, "--out-file", "o.json") == (0, "", "")
    assert (files / "o.json").read_text() == text


@pytest.mark.parametrize("argv, name, prefix", [
    (GEN, "generative_solve", "Error during generative_solve: "),
    (ASK, "generative_feedback", "Error during generative_feedback: "),
])
def test_generative_failures(files, monkeypatch, capsys, argv, name, prefix):
    monkeypatch.setattr(cli, name, Recorder(error=RuntimeError()))
    assert run(capsys, *argv) == (4, "", prefix + "\n")
    rec = Recorder(result={"ok": 1}, effect=lambda *a, **k: print("package says hi"))
    monkeypatch.setattr(cli, name, rec)
    status, out, err = run(capsys, *argv, "--out-file", "nodir/o.json")
    assert (status, out) == (4, "package says hi\n")
    assert err == prefix + "[Errno 2] cannot write nodir/o.json: No such file or directory\n"
    assert len(rec.calls) == 1
    monkeypatch.setattr(cli, name, Recorder(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        cli.main(argv)


# ---------------------------------------------------------------- insight

STAMP = "gen_zarvo_2025-01-31_09-05-07"


@pytest.fixture
def insight(tmp_path, monkeypatch):
    """Fixed clock, fake generative package and solve; returns the recorders."""
    fake_dt = types.ModuleType("datetime")
    fake_dt.datetime = type("datetime", (), {
        "now": staticmethod(lambda: real_datetime(2025, 1, 31, 9, 5, 7))})
    monkeypatch.setitem(sys.modules, "datetime", fake_dt)
    monkeypatch.chdir(tmp_path)

    def write_pair(prompt, model, data, **kwargs):
        Path(model).write_text("dvar float+ x;")
        Path(data).write_text("")

    recs = types.SimpleNamespace(
        gen=Recorder(result={"stats": 1}, effect=write_pair),
        solve=Recorder(result={"status": "OPTIMAL", "solution": {"y": 2, "x": 1}}),
        feedback=Recorder(result={"feedback": "Make 3 chairs."}),
        dir=tmp_path / "tmp")
    monkeypatch.setattr(cli, "generative_solve", recs.gen)
    monkeypatch.setattr(cli, "solve", recs.solve)
    monkeypatch.setattr(cli, "generative_feedback", recs.feedback)
    return recs


def report(prompt, summary):
    return f"# GenAI Insight\n\n## Problem Description\n\n{prompt}\n\n## Insight\n\n{summary}\n"


def test_insight_happy_path(insight, capsys):
    status, out, err = run(capsys, "genai", "insight", "chairs", "--provider", "google",
                           "--llm-model", "gpt-5", "--iterations", "2", "--solver", "gurobi")
    assert (status, out, err) == (0, report("chairs", "Make 3 chairs.") + "\n", "")
    model, data = str(insight.dir / (STAMP + ".mod")), str(insight.dir / (STAMP + ".dat"))
    keys = {"model_name": "gpt-5", "llm_provider": "google"}
    assert insight.gen.calls == [(("chairs", model, data),
                                  {"iterations": 2, "return_statistics": True, **keys})]
    assert insight.solve.calls == [((model, data), {"solver": "gurobi"})]
    (request, *paths), kwargs = insight.feedback.calls[0]
    assert request == (
        "Translate the following optimization solution into clear, non-technical language "
        "targeting a lay user. Include key findings and suggested next steps.\n\nSolution:\n"
        '{\n  "solution": {\n    "x": 1,\n    "y": 2\n  },\n  "status": "OPTIMAL"\n}')
    assert (paths, kwargs) == ([model, data], keys)


@pytest.mark.parametrize("taken, chosen", [
    ([], STAMP),
    ([STAMP + ".dat"], STAMP + "_1"),
    ([STAMP + ".mod", STAMP + "_1.dat"], STAMP + "_2"),
])
def test_insight_picks_free_pair_exclusively(insight, capsys, taken, chosen):
    insight.dir.mkdir()
    for name in taken:
        (insight.dir / name).write_text("keep")
    insight.gen.effect = None   # files stay as the run reserved them
    assert run(capsys, "genai", "insight", "p", "--llm-model", "")[0] == 0
    assert insight.gen.calls == [(("p", str(insight.dir / (chosen + ".mod")),
                                   str(insight.dir / (chosen + ".dat"))),
                                  {"iterations": 5, "return_statistics": True})]
    assert insight.solve.calls[0][1] == {"solver": "scipy"}
    assert insight.feedback.calls[0][1] == {}
    for name in taken:
        assert (insight.dir / name).read_text() == "keep"
    assert sorted(p.name for p in insight.dir.iterdir()) == sorted(
        taken + [chosen + ".mod", chosen + ".dat"])


def test_insight_tmp_being_a_file_propagates(insight):
    (insight.dir).write_text("not a folder")
    with pytest.raises(OSError):
        cli.main(["genai", "insight", "p"])
    assert insight.gen.calls == []


@pytest.mark.parametrize("failing, status, line", [
    ("gen", 4, "Error during generation: quota\n"),
    ("solve", 1, "Error solving generated model: infeasible input\n"),
    ("feedback", 4, "Error during feedback/translation: \n"),
])
@pytest.mark.parametrize("written, kept", [
    (True, [STAMP + ".mod"]),   # the generated model stays, the empty data file goes
    (False, []),                # nothing was written: neither reserved file stays
])
def test_insight_failures(insight, capsys, failing, status, line, written, kept):
    error = {"gen": RuntimeError("quota"), "solve": ValueError("infeasible input"),
             "feedback": RuntimeError()}[failing]
    getattr(insight, failing).error = error
    if not written:
        insight.gen.effect = None
    assert run(capsys, "genai", "insight", "p") == (status, "", line)
    assert len(insight.solve.calls) == (0 if failing == "gen" else 1)
    assert sorted(p.name for p in insight.dir.iterdir()) == kept


def test_interrupted_insight_leaves_no_empty_files(insight):
    insight.gen.effect = None
    insight.gen.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        cli.main(["genai", "insight", "p"])
    assert list(insight.dir.iterdir()) == []


def _noisy(text, then=None):
    # Prints as Python code does and as a native library does, straight to descriptor 1.
    def effect(*args, **kwargs):
        print(f"python {text}", flush=True)
        os.write(1, f"native {text}\n".encode())
        if then is not None:
            then(*args, **kwargs)
    return effect


def test_insight_solve_output_goes_to_stderr_and_the_package_prints_first(insight, monkeypatch, capfd):
    # Only the solve runs with standard output sent to standard error; what the generative
    # package prints comes on standard output, ahead of the report.
    monkeypatch.setattr(cli, "solve", _noisy_solve)
    insight.gen.effect = _noisy("generating", then=insight.gen.effect)
    insight.feedback.effect = _noisy("explaining")
    assert cli.main(["genai", "insight", "p"]) == 0
    out, err = capfd.readouterr()
    assert out == ("python generating\nnative generating\npython explaining\nnative explaining\n"
                   + report("p", "Make 3 chairs.") + "\n")
    assert "native progress" in err and "python progress" in err


@pytest.mark.parametrize("argv, name", [(GEN, "generative_solve"), (ASK, "generative_feedback")])
def test_generative_output_precedes_the_json_on_stdout(files, monkeypatch, capfd, argv, name):
    monkeypatch.setattr(cli, name, Recorder(result={"ok": 1}, effect=_noisy("step")))
    assert cli.main(argv) == 0
    out, err = capfd.readouterr()
    assert out == 'python step\nnative step\n{\n  "ok": 1\n}\n' and err == ""


@pytest.mark.parametrize("feedback, summary", [
    ({"feedback": "F", "summary": "S"}, "F"),
    ({"feedback": "", "summary": "S"}, "S"),
    ({"feedback": None, "summary": ""}, '{\n  "feedback": null,\n  "summary": ""\n}'),
    ({"z": "\u00e9", "a": 0}, '{\n  "z": "\\u00e9",\n  "a": 0\n}'),
    ("plain text", "plain text"),
    (["a", 1], "['a', 1]"),
    (None, "None"),
])
def test_insight_summary_choice(insight, capsys, feedback, summary):
    insight.feedback.result = feedback
    assert run(capsys, "genai", "insight", "p") == (0, report("p", summary) + "\n", "")


def test_insight_report_to_file(insight, capsys):
    assert run(capsys, "genai", "insight", "p", "--out-file", "r.md") == (0, "", "")
    assert (insight.dir.parent / "r.md").read_text() == report("p", "Make 3 chairs.")
    assert run(capsys, "genai", "insight", "p", "--out-file", "")[1] == (
        report("p", "Make 3 chairs.") + "\n")


# ---------------------------------------------------------------- the real back end

REAL_MODEL = """\
dvar float+ x;
dvar float+ y;
maximize 3*x + 2*y;
subject to {
  c1: x + y <= 4;
  c2: x + 3*y <= 6;
  c3: x <= 3;
}
"""


def _real_components(*modules):
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError as error:
            pytest.skip(f"not built yet: {error}")


BACK_END = ("zarvo.zarvo_core", "zarvo.sparse_backend")


@pytest.fixture
def real_model(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "prod.mod").write_text(REAL_MODEL)
    return tmp_path


def test_real_solve_prints_parseable_json(real_model, capfd):
    _real_components(*BACK_END)
    assert cli.main(["solve", "prod.mod"]) == 0
    out, _ = capfd.readouterr()
    results = json.loads(out)
    assert results["status"] == "OPTIMAL"
    assert results["objective_value"] == pytest.approx(11.0)


GUROBI_ROAD = ("zarvo.zarvo_core", "zarvo.gurobi_backend")


def test_real_gurobi_solve_prints_only_the_record_on_stdout(real_model, capfd, gurobipy):
    _real_components(*GUROBI_ROAD)
    assert cli.main(["solve", "prod.mod", "--solver", "gurobi"]) == 0
    out, err = capfd.readouterr()
    results = json.loads(out)  # nothing but the JSON record on standard output
    assert results["status"] == "OPTIMAL"
    assert results["objective_value"] == pytest.approx(11.0)
    assert sorted(results["solution"]) == ["x", "y"]
    # The script's prints and Gurobi's own log went to standard error.
    assert "Zarvo/Gurobi: variables=2, constraints=3" in err
    assert "Optimal solution found:" in err and "Optimal solution found:" not in out


@pytest.mark.parametrize("installed", [True, False])
def test_gurobi_script_export_needs_no_gurobipy(real_model, capfd, monkeypatch, installed):
    _real_components(*GUROBI_ROAD)
    if not installed:
        monkeypatch.setitem(sys.modules, "gurobipy", None)
    assert cli.main(["solve", "prod.mod", "--solver", "gurobi", "--out", "py", "--out-file", "prod.py"]) == 0
    assert capfd.readouterr().out == ""
    script = (real_model / "prod.py").read_text(encoding="utf-8")
    assert script.startswith("import gurobipy as gp\n")
    assert "model.addConstr((x + y) <= 4, name='c1')" in script.splitlines()


def test_gurobi_solve_without_gurobipy_ends_in_one_line(real_model, capfd, monkeypatch):
    _real_components(*GUROBI_ROAD)
    from zarvo.zarvo_core import GUROBI_MISSING

    monkeypatch.setitem(sys.modules, "gurobipy", None)  # import gurobipy raises ImportError
    assert cli.main(["solve", "prod.mod", "--solver", "gurobi"]) == 1
    out, err = capfd.readouterr()
    assert out == ""
    assert err.splitlines()[-1] == "Error during solve/export: " + GUROBI_MISSING
    assert "Traceback" not in err


@pytest.mark.parametrize("fmt, name", [("lp", "prod.lp"), ("mps", "prod.MPS")])
def test_real_export_reads_back_in_highspy(real_model, capfd, fmt, name):
    _real_components(*BACK_END, "zarvo.linear_problem_highs")
    highspy = pytest.importorskip("highspy")
    assert cli.main(["solve", "prod.mod", "--out", fmt, "--out-file", name]) == 0
    assert capfd.readouterr().out == ""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.readModel(str(real_model / name)) == highspy.HighsStatus.kOk
    h.run()
    assert abs(h.getInfo().objective_function_value) == pytest.approx(11.0)


@pytest.mark.parametrize("fmt", ["lp", "mps"])
def test_real_export_keeps_a_declared_variable_that_appears_nowhere(real_model, capfd, fmt):
    _real_components(*BACK_END, "zarvo.linear_problem_highs")
    highspy = pytest.importorskip("highspy")
    (real_model / "spare.mod").write_text(REAL_MODEL.replace(
        "dvar float+ y;\n", "dvar float+ y;\ndvar float+ spare;\n"))
    assert cli.main(["solve", "spare.mod", "--out", fmt, "--out-file", "spare." + fmt]) == 0
    assert capfd.readouterr().out == ""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.readModel(str(real_model / ("spare." + fmt))) == highspy.HighsStatus.kOk
    assert sorted(h.getLp().col_names_) == ["spare", "x", "y"]
    h.run()
    assert h.getInfo().objective_function_value == pytest.approx(11.0)


@pytest.mark.parametrize("name", ["out.lp", "out.MPS"])
def test_written_export_reads_back_in_highspy(files, compiler, monkeypatch, capfd, name):
    # The writer on its own, fed with min 2x + y, x + y >= 1.5, y integer: optimum 2
    # (1.5 if the integrality got lost).
    _real_components("zarvo.linear_problem_highs", "zarvo.linear_problem")
    highspy = pytest.importorskip("highspy")
    from zarvo.linear_problem import LinearProblem

    problem = LinearProblem(sense="minimize", var_names=["x", "y"], bounds=[[0, 3], [0, 3]],
                            integrality=[0, 1], c=[2.0, 1.0], A_ub=[[-1.0, -1.0]], b_ub=[-1.5])
    monkeypatch.setattr(cli, "SciPyCSCCodeGenerator",
                        lambda ast, data: types.SimpleNamespace(build_problem=lambda script_text=True, progress=None: problem))
    assert cli.main(["solve", "m.mod", "--out", name.rsplit(".")[1].lower(),
                     "--out-file", name]) == 0
    assert capfd.readouterr().out == ""
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    assert h.readModel(str(files / name)) == highspy.HighsStatus.kOk
    h.run()
    assert h.getInfo().objective_function_value == pytest.approx(2.0)


def test_real_insight_ends_with_the_report(llm, tmp_path, monkeypatch, capfd):
    # The generation's solve, the insight's own solve and the SDK all run for real (HiGHS
    # writes its log straight to descriptor 1): what the generation prints comes on standard
    # output ahead of the report, what the insight's own solve prints on standard error.
    _real_components(*BACK_END)
    pytest.importorskip("openai")
    from fake_llm import answer

    monkeypatch.chdir(tmp_path)
    llm.answers = [answer("float lo = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= lo; }",
                          "lo = 3;"),
                   "Make x three."]
    assert cli.main(["genai", "insight", "x at least 3", "--provider", "openai"]) == 0
    out, err = capfd.readouterr()
    before, report_found, after = out.partition(report("x at least 3", "Make x three.") + "\n")
    assert report_found and after == ""
    assert "Objective value" in before and "Objective value" in err


def _nested(depth, inner):
    for _ in range(depth):
        inner = [inner]
    return inner


NOWHERE = "dvar float+ x;\nminimize x;\nsubject to { x >= 1; }\n"
# 250 dimensions over a one-member range; the constraint reads the one entry.
DEEP_ARRAY = ("range R = 1..1;\nint a" + "[R]" * 250 + " = ...;\ndvar float+ x;\nminimize x;\n"
              "subject to { x >= a" + "[1]" * 250 + "; }\n")


@pytest.mark.parametrize("model, data, name, value, optimum", [
    *[pytest.param(NOWHERE, "junk = " + "[" * d + "7" + "]" * d + ";\n", "junk",
                   _nested(d, 7), 1.0, id=f"list-{d}-deep")
      for d in (1, 99, 100, 101, 200, 201, 250, 399)],
    pytest.param(NOWHERE, "junk = " + "[" * 200 + "1, <2, [3]>, " + "[" * 150 + "5"
                 + "]" * 150 + "]" * 200 + ";\n", "junk",
                 _nested(199, [1, (2, [3]), _nested(149, [5])]), 1.0, id="mixed-350-deep"),
    pytest.param(DEEP_ARRAY, "a = " + "[" * 250 + "4" + "]" * 250 + ";\n", None, None, 4.0,
                 id="array-of-250-dimensions"),
])
def test_emitted_script_of_deeply_nested_data_compiles_and_runs(real_model, capfd, model, data,
                                                                name, value, optimum):
    # Python's parser refuses more than 200 nested brackets on a line; the script must
    # still compile, rebuild the same data and reach the optimum that `zarvo solve` finds.
    _real_components(*BACK_END)
    (real_model / "deep.mod").write_text(model)
    (real_model / "deep.dat").write_text(data)
    assert cli.main(["solve", "deep.mod", "deep.dat"]) == 0
    assert json.loads(capfd.readouterr().out)["objective_value"] == pytest.approx(optimum)
    assert cli.main(["solve", "deep.mod", "deep.dat", "--out", "py", "--out-file", "deep.py"]) == 0
    namespace = {"results_container": {}}
    exec(compile((real_model / "deep.py").read_text(encoding="utf-8"), "deep.py", "exec"),
         namespace)
    assert namespace["results_container"]["scipy_output"]["objective_value"] == pytest.approx(
        optimum)
    if name is not None:
        assert namespace[name] == value


# ---------------------------------------------------------------- statuses and lines of real runs

#: The address-space cap of the runs below: a guard that lets a device or an endless pipe
#: through fails the run instead of taking the machine's memory.
RUN_CAP = 3 << 30
ONE_GIB = 1 << 30
ERROR_MODEL = "dvar float+ x;\nminimize x;\nsubject to { 1e308 * x >= 1; }\n"
WARNING_MODEL = "dvar float x;\ndvar boolean b;\nminimize x + b;\nsubject to { x >= -5; (x >= 1) => b >= 1; }\n"
FAKE_PACKAGE = ("import zarvo.zarvo_cli as c\n"
                "def fake(*args, **kwargs):\n"
                "    print('package says hi', flush=True)\n"
                "    return {'ok': 1}\n"
                "c.generative_solve = c.generative_feedback = fake\n")
GENERATED = 'package says hi\n{\n  "ok": 1\n}\n'
PIPE_TOO_LONG = ("Error during solve/export: The input pipe /dev/fd/63 gives more than the 1073741824 (1 GiB) "
                 "bytes that Zarvo reads")
UNREADABLE = "Error during solve/export: [Errno 13] Permission denied: 'locked.mod'"


@pytest.fixture
def run_folder(tmp_path):
    (tmp_path / "m.mod").write_text("dvar float+ x;\nminimize x;\nsubject to { x >= 2; }\n")
    (tmp_path / "p.mod").write_text("float p = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= p; }\n")
    (tmp_path / "err.mod").write_text(ERROR_MODEL)
    (tmp_path / "warn.mod").write_text(WARNING_MODEL)
    (tmp_path / "empty.mod").write_text("")
    (tmp_path / "blank.mod").write_text(" \n\n")
    (tmp_path / "latin.mod").write_bytes(b"dvar float+ x; // caf\xe9\nminimize x;\n")
    (tmp_path / "latin.dat").write_bytes(b"// \xe9t\xe9\np = 2;\n")
    (tmp_path / "locked.mod").write_text("dvar float+ x;\nminimize x;\n")
    (tmp_path / "locked.mod").chmod(0)
    (tmp_path / "sub").mkdir()
    with open(tmp_path / "big.dat", "wb") as handle:  # sparse: no disk space is used
        handle.truncate(ONE_GIB + 1)
    os.symlink("/dev/full", tmp_path / "full.json")
    os.symlink("/dev/full", tmp_path / "full.lp")
    return tmp_path


#: The capabilities that let root pass the files' permission bits and ownership
#: (linux/capability.h): CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER; and
#: prctl's PR_CAPBSET_DROP.
PERMISSION_CAPABILITIES = (0, 1, 2, 3)
PR_CAPBSET_DROP = 24


def hold_to_permissions():
    """Run in the child before it starts the program: there, a user without the permission.
    Root keeps its identity (the interpreter, under /root, stays reachable) but drops the
    capabilities that pass permission bits and ownership from the bounding set, so that the
    program it starts is held to the files' modes and owners as any user is. Nothing for
    another user."""
    if os.geteuid() != 0:
        return
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    for capability in PERMISSION_CAPABILITIES:
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP) failed")


@pytest.fixture(scope="session")
def without_permission(tmp_path_factory):
    """Skips where a run cannot be held to the files' modes."""
    probe = tmp_path_factory.mktemp("probe") / "read-only"
    probe.write_text("")
    probe.chmod(0o444)
    try:
        done = subprocess.run([sys.executable, "-c", f"open({str(probe)!r}, 'w')"], capture_output=True,
                              preexec_fn=hold_to_permissions, timeout=60)
    except subprocess.SubprocessError as error:
        pytest.skip(f"no run without the permission here: {error}")
    if done.returncode == 0:
        pytest.skip("no run without the permission here: the probe wrote a read-only file")


def run_zarvo(cwd, words, prelude="", without_permission=False):
    """(status, stdout, stderr) of the `zarvo` program run by bash with `words` (bash
    words: `<(yes)` is an endless pipe), under the address-space cap; `without_permission`:
    by a user held to the files' modes (see `hold_to_permissions`)."""
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (RUN_CAP, RUN_CAP))
        if without_permission:
            hold_to_permissions()

    import resource

    code = "import os; exec(os.environ['ZARVO_PRELUDE']); from zarvo.zarvo_cli import run; raise SystemExit(run())"
    done = subprocess.run(["bash", "-c", f"exec '{sys.executable}' -c \"$ZARVO_CODE\" {words}"], cwd=cwd,
                          capture_output=True, text=True, timeout=120, preexec_fn=cap,
                          env=dict(os.environ, PYTHONPATH=SRC, ZARVO_CODE=code, ZARVO_PRELUDE=prelude))
    return done.returncode, done.stdout, done.stderr


def _json_with(**items):
    def check(out):
        record = json.loads(out)
        return all(record[key] == value for key, value in items.items())
    return check


# (words, prelude, status, standard output: the text or a test of it, standard error: its
# last line, a test of it, or None for an empty one). "{solver}" runs the row on both back ends.
STATUS_TABLE = {
    # A record whose status is ERROR is a result: it is printed, and the command ends with 0.
    # The Gurobi script has no ERROR record: a coefficient it cannot take ends the solve.
    "error record": ("solve err.mod", "", 0, _json_with(status="ERROR"), ...),
    "coefficient Gurobi cannot take": ("solve err.mod --solver gurobi", "", 1, "",
                                       lambda err: err.splitlines()[-1].startswith("Error during solve/export: A constraint coefficient")),
    "folder as model": ("solve sub --solver {solver}", "", 1, "",
                        "Error during solve/export: The input path sub is a folder, not a file"),
    "empty model": ("solve empty.mod --solver {solver}", "", 1, "",
                    "Error during solve/export: The model file empty.mod is empty"),
    "blank model, script": ("solve blank.mod --out py", "", 1, "",
                            "Error during solve/export: The model file blank.mod is empty"),
    "empty model, lp": ("solve empty.mod --out lp --out-file e.lp", "", 1, "",
                        "Error during solve/export: The model file empty.mod is empty"),
    "unreadable model": ("solve locked.mod --solver {solver}", "", 1, "", UNREADABLE),
    "missing output folder": ("solve m.mod --solver {solver} --out-file nodir/r.json", "", 1, "",
                              "Error during solve/export: [Errno 2] cannot write nodir/r.json: "
                              "No such file or directory"),
    "missing output folder, lp": ("solve m.mod --out lp --out-file nodir/r.lp", "", 1, "",
                                  "Error during solve/export: [Errno 2] cannot write nodir/r.lp: "
                                  "No such file or directory"),
    "unwritable output folder": ("solve m.mod --solver {solver} --out-file /sys/r.json", "", 1, "",
                                 "Error during solve/export: [Errno 13] cannot write /sys/r.json: Permission denied"),
    "output path a folder": ("solve m.mod --out py --out-file sub", "", 1, "",
                             "Error during solve/export: [Errno 21] cannot write sub: Is a directory"),
    "device as model": ("solve /dev/zero --solver {solver}", "", 1, "",
                        "Error during solve/export: The input path /dev/zero is not a regular file or a pipe "
                        "(a device or a socket)"),
    "device as data": ("solve p.mod /dev/zero --out py --solver {solver}", "", 1, "",
                       "Error during solve/export: The input path /dev/zero is not a regular file or a pipe "
                       "(a device or a socket)"),
    "file over 1 GiB": ("solve p.mod big.dat --solver {solver}", "", 1, "",
                        "Error during solve/export: The input file big.dat has 1073741825 bytes, more than the "
                        "1073741824 (1 GiB) that Zarvo reads"),
    "endless pipe": ("solve '<(yes)' --solver {solver}".replace("'", ""), "", 1, "", PIPE_TOO_LONG),
    "genai alone": ("genai", "", 2, "", "Unknown command"),
    "generation prints on stdout": ("genai generate p --model-file g.mod --data-file g.dat", FAKE_PACKAGE, 0,
                                    GENERATED, None),
    "ask prints on stdout": ("genai ask p --model-file m.mod --data-file g.dat", FAKE_PACKAGE, 0, GENERATED, None),
    "model not UTF-8": ("solve latin.mod --solver {solver}", "", 1, "",
                        "Error during solve/export: 'utf-8' codec can't decode byte 0xe9 in position 21: "
                        "invalid continuation byte"),
    "data not UTF-8": ("solve p.mod latin.dat --out lp --out-file r.lp", "", 1, "",
                       "Error during solve/export: 'utf-8' codec can't decode byte 0xe9 in position 3: "
                       "invalid continuation byte"),
    # The core prints its progress while the solve runs; the command sends it to stderr, where
    # it comes before the solver's lines and the back end's warnings.
    "progress on stderr": ("solve m.mod --solver {solver}", "", 0, _json_with(objective_value=2.0),
                           lambda err: err.startswith("[zarvo] Parsing the model and its data ...\n")),
    "link to a full device": ("solve m.mod --solver {solver} --out-file full.json", "", 1, "",
                              "Error during solve/export: [Errno 28] cannot write full.json: No space left on device"),
    "link to a full device, lp": ("solve m.mod --out lp --out-file full.lp", "", 1, "",
                                  "Error during solve/export: [Errno 28] cannot write full.lp: No space left on device"),
    "pipe over the limit, lp": ("solve <(yes) --out lp --out-file r.lp", "", 1, "", PIPE_TOO_LONG),
    "data pipe over the limit, mps": ("solve p.mod <(yes) --out mps --out-file r.mps", "", 1, "", PIPE_TOO_LONG),
}


def _status_cases():
    for name, (words, prelude, status, out, line) in STATUS_TABLE.items():
        for solver in (("highs", "gurobi") if "{solver}" in words else ("highs",)):
            yield pytest.param(words.format(solver=solver), prelude, status, out, line, solver,
                               id=f"{name}, {solver}" if "{solver}" in words else name)


@pytest.mark.parametrize("words, prelude, status, out, line, solver", list(_status_cases()))
def test_statuses_and_lines(request, run_folder, words, prelude, status, out, line, solver):
    if solver == "gurobi":
        pytest.importorskip("gurobipy")
    if "locked" in words:  # root reads every file
        request.getfixturevalue("without_permission")
    got, stdout, stderr = run_zarvo(run_folder, words, prelude, without_permission="locked" in words)
    assert got == status, stderr[-2000:]
    assert out(stdout) if callable(out) else stdout == out
    if line is None:
        assert stderr == ""
    elif callable(line):
        assert line(stderr), stderr[-2000:]
    elif line is not ...:
        assert stderr.splitlines()[-1] == line
    assert "Traceback" not in stderr and "[Errno None]" not in stderr
    # Nothing is left beside the outputs: no temporary file, no output where the run failed.
    assert not any(p.name.startswith(".") for p in run_folder.iterdir())
    if status:
        assert not any(p.suffix in (".json", ".lp", ".mps") and not p.is_symlink() for p in run_folder.iterdir())


def test_progress_and_warnings_reach_stderr_in_order(run_folder):
    status, out, err = run_zarvo(run_folder, "solve warn.mod")
    assert status == 0 and json.loads(out)["status"] == "OPTIMAL"
    lines = err.splitlines()
    assert lines[0] == "[zarvo] Parsing the model and its data ..."
    assert any(text.startswith("[zarvo] Built the problem: ") for text in lines)
    assert [text for text in lines if "zarvo.sparse_backend" in text] == [
        "[WARNING] zarvo.sparse_backend: Variable 'x' has no finite upper bound; a logical constraint on it "
        "uses the big-M 1000000.0 (BIG_M_DEFAULT), which is only valid while the variable stays within that "
        "range. Declare a bound for 'x' (for example 'in 0..100') or bound it with a constraint."]


@pytest.mark.parametrize("words, kind", [
    ("solve m.mod --out-file link.json", "json"),
    ("solve m.mod --out py --out-file link.json", "script"),
    ("solve m.mod --out lp --out-file link.lp", "lp"),
])
def test_an_output_through_a_link_replaces_its_target_and_keeps_its_mode(run_folder, words, kind):
    name = "link" + Path(words.split()[-1]).suffix
    (run_folder / "out").mkdir()
    target = run_folder / "out" / ("real" + Path(name).suffix)
    target.write_text("the earlier result")
    target.chmod(0o600)
    os.symlink(os.path.join("out", target.name), run_folder / name)
    status, out, err = run_zarvo(run_folder, words)
    assert (status, out) == (0, ""), err
    assert os.readlink(run_folder / name) == os.path.join("out", target.name)
    written = target.read_text()
    assert {"json": '"objective_value": 2.0', "script": "linprog", "lp": "x"}[kind] in written
    assert written != "the earlier result"
    assert oct(target.stat().st_mode & 0o777) == oct(0o600)
    assert sorted(p.name for p in (run_folder / "out").iterdir()) == [target.name]


#: What each road writes, as the written file shows it.
WRITTEN = {"json": '"objective_value": 2.0', "script": "linprog", "lp": "x", "mps": "ROWS", "generated": '"ok": 1'}
#: The road of each command: (words, with "{out}" for the output file; prelude; the status of
#: a failed write and the start of its line; the kind of output).
OUTPUT_ROADS = {
    "json": ("solve m.mod --out-file {out}", "", 1, "Error during solve/export: ", "json"),
    "script": ("solve m.mod --out py --out-file {out}", "", 1, "Error during solve/export: ", "script"),
    "lp": ("solve m.mod --out lp --out-file {out}", "", 1, "Error during solve/export: ", "lp"),
    "mps": ("solve m.mod --out mps --out-file {out}", "", 1, "Error during solve/export: ", "mps"),
    "generate": ("genai generate p --model-file g.mod --data-file g.dat --out-file {out}", FAKE_PACKAGE, 4,
                 "Error during generative_solve: ", "generated"),
    "ask": ("genai ask p --model-file m.mod --data-file m.dat --out-file {out}", FAKE_PACKAGE, 4,
            "Error during generative_feedback: ", "generated"),
}
SUFFIX = {"json": ".json", "script": ".py", "lp": ".lp", "mps": ".mps", "generated": ".json"}


@pytest.mark.parametrize("setting, road", [
    # A file the user may not write is refused with its own error and left as it was.
    ("read-only file", "json"), ("read-only file", "script"), ("read-only file", "lp"),
    ("read-only file", "mps"), ("read-only file", "generate"),
    # A file the user may write is written, also where its folder may not be written ...
    ("read-only folder", "json"), ("read-only folder", "lp"), ("read-only folder", "ask"),
    # ... through every name of a file with a second hard link ...
    ("second link", "script"), ("second link", "mps"), ("second link", "generate"),
    # ... and as a file of another user, who keeps it.
    ("another owner", "json"), ("another owner", "lp"),
])
def test_an_output_file_is_written_as_its_permissions_and_links_allow(run_folder, without_permission,
                                                                      setting, road):
    words, prelude, failed, prefix, kind = OUTPUT_ROADS[road]
    folder = run_folder / "out"
    folder.mkdir()
    output = folder / ("r" + SUFFIX[kind])
    output.write_text("the earlier result")
    if setting == "read-only file":
        output.chmod(0o444)
    elif setting == "read-only folder":
        folder.chmod(0o555)
    elif setting == "second link":
        os.link(output, run_folder / "other")
    else:
        output.chmod(0o666)
        try:
            os.chown(output, 65534, 65534)
        except PermissionError:
            pytest.skip("only root gives a file to another user")
    try:
        status, out, err = run_zarvo(run_folder, words.format(out="out/" + output.name), prelude,
                                     without_permission=True)
    finally:
        folder.chmod(0o755)
    if setting == "read-only file":
        assert (status, err.splitlines()[-1]) == (
            failed, f"{prefix}[Errno 13] cannot write out/{output.name}: Permission denied"), err
        assert output.read_text() == "the earlier result" and oct(output.stat().st_mode & 0o777) == oct(0o444)
    else:
        assert status == 0, err
        assert WRITTEN[kind] in output.read_text() and "the earlier result" not in output.read_text()
    if setting == "second link":
        assert output.stat().st_nlink == 2 and (run_folder / "other").read_text() == output.read_text()
    if setting == "another owner":
        assert (output.stat().st_uid, output.stat().st_gid) == (65534, 65534)
    # Nothing is left beside the output.
    assert [p.name for p in folder.iterdir()] == [output.name]


#: Writes beyond 64 bytes fail (EFBIG), as on a full disk.
SMALL_FILES = "import resource; resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))\n"


@pytest.mark.parametrize("linked", [False, True], ids=["moved into place", "in place"])
@pytest.mark.parametrize("road", ["json", "lp"])
def test_a_write_that_fails_is_reported_and_a_moved_one_keeps_the_earlier_file(run_folder, road, linked):
    words, _prelude, _failed, _prefix, kind = OUTPUT_ROADS[road]
    output = run_folder / ("r" + SUFFIX[kind])
    output.write_text("the earlier result")
    if linked:
        os.link(output, run_folder / "other")
    status, out, err = run_zarvo(run_folder, words.format(out=output.name), SMALL_FILES)
    last = err.splitlines()[-1]
    assert (status, out) == (1, "") and last.startswith("Error during solve/export: ") and "File too large" in last
    # Moved: the earlier file stays whole. In place, as a plain write: the failure, never a success.
    assert (output.read_text() == "the earlier result") is not linked
    assert not any(p.name.startswith(".") for p in run_folder.iterdir())


@pytest.mark.parametrize("words, line", [
    ("solve locked.mod --out lp --out-file r.lp", "[Errno 13] Permission denied: 'locked.mod'"),
    ("solve p.mod locked.mod --out mps --out-file r.mps", "[Errno 13] Permission denied: 'locked.mod'"),
    # A file that opens but cannot be read is named as well, on every road.
    ("solve /proc/self/mem --out lp --out-file r.lp", "[Errno 5] Input/output error: '/proc/self/mem'"),
    ("solve m.mod /proc/self/mem --out py --out-file r.py", "[Errno 5] Input/output error: '/proc/self/mem'"),
    ("solve /proc/self/mem --out-file r.json", "[Errno 5] Input/output error: '/proc/self/mem'"),
])
def test_an_input_that_cannot_be_read_is_named_and_the_output_kept(run_folder, without_permission, words, line):
    output = run_folder / words.split()[-1]
    output.write_text("the earlier result")
    status, out, err = run_zarvo(run_folder, words, without_permission=True)
    assert (status, out, err.splitlines()[-1]) == (1, "", "Error during solve/export: " + line)
    assert output.read_text() == "the earlier result"
    assert not any(p.name.startswith(".") for p in run_folder.iterdir())


def test_the_command_configures_no_logging(run_folder):
    # Neither loading the module nor a command adds a handler or a level: the progress of a
    # solve is printed by the core (on standard error through the command's redirection).
    code = ("import logging, zarvo.zarvo_cli as c\n"
            "c.main(['solve', 'm.mod', '--out-file', 'r.json'])\n"
            "names = ['', 'zarvo', 'zarvo.zarvo_core', 'zarvo.gurobi_backend']\n"
            "print([(len(logging.getLogger(n).handlers), logging.getLogger(n).level) for n in names])")
    done = subprocess.run([sys.executable, "-c", code], cwd=run_folder, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=SRC), timeout=120)
    assert done.stdout == "[(0, 30), (0, 0), (0, 0), (0, 0)]\n", done.stderr[-2000:]
    assert "[zarvo] Parsing the model and its data ..." in done.stderr
    assert json.loads((run_folder / "r.json").read_text())["objective_value"] == 2.0


# ------------------------------------------------- an output file that is an input file

@pytest.mark.parametrize("road", [[], ["--solver", "gurobi"], ["--out", "py"], ["--solver", "gurobi", "--out", "py"],
                                  ["--out", "lp"], ["--out", "mps"]],
                         ids=["highs", "gurobi", "highs-script", "gurobi-script", "lp", "mps"])
@pytest.mark.parametrize("model_name, out_file, kind, named", [
    ("k.mod", "k.dat", "data", "k.dat"),
    ("k.mod", "./k.dat", "data", "k.dat"),
    ("k.mod", "link.dat", "data", "k.dat"),    # a symbolic link to the data
    ("k.mod", "k.mod", "model", "k.mod"),
    ("k.mod", "hard.mod", "model", "k.mod"),   # another name of the model file itself
    ("k.lp", "k.lp", "model", "k.lp"),         # a model whose name has the export's suffix
])
def test_an_output_file_that_is_an_input_file_is_refused(tmp_path, monkeypatch, capsys, road, model_name, out_file,
                                                         kind, named):
    monkeypatch.chdir(tmp_path)
    (tmp_path / model_name).write_text("float p = ...;\ndvar float+ x;\nminimize x;\nsubject to { x >= p; }\n")
    (tmp_path / "k.dat").write_text("p = 2;\n")
    os.symlink("k.dat", tmp_path / "link.dat")
    os.link(tmp_path / model_name, tmp_path / "hard.mod")
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    status, out, err = run(capsys, "solve", model_name, "k.dat", *road, "--out-file", out_file)
    assert (status, out, err) == (2, "", f"Error: --out-file {out_file} is the {kind} file {named}: the output "
                                         "would replace it; name another output file\n")
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == before


def test_a_generative_output_file_that_is_an_input_file_is_refused(files, capsys):
    before = (files / "m.mod").read_bytes(), (files / "d.dat").read_bytes()
    for command in (["ask", "p"], ["generate", "p"]):
        status, out, err = run(capsys, "genai", *command, "--model-file", "m.mod", "--data-file", "d.dat",
                               "--out-file", "./m.mod")
        assert (status, out, err) == (2, "", "Error: --out-file ./m.mod is the model file m.mod: the output would "
                                             "replace it; name another output file\n")
    assert ((files / "m.mod").read_bytes(), (files / "d.dat").read_bytes()) == before
