"""The modelling MCP server "Zarvo MCP" (zarvo._zarvo_mcp).

The first part calls the module's functions in this process; the second starts the
server as a subprocess and drives it with the SDK's client over standard input and
output, as an agent does.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import anyio
import pytest

from zarvo import _zarvo_mcp as server
from zarvo import _mcp_common
from zarvo.diagnostics import SemanticError

from gurobi_route import requires_gurobi
from hard_mip import write_market_split
from mcp_session import PACKAGE_ROOT, connect, error, text, value

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Optimal objectives worked out by hand (examples/README.md).
OPTIMA = {"knapsack": 30.0, "transport": 970.0, "flow": 53.0, "production": 2740.0,
          "diet": 198 / 91}

TOOLS = ["read_zarvo_grammar_tool", "solve_files_tool", "export_py_files_tool",
         "solve_strings_tool", "export_py_strings_tool"]


def _example(name: str) -> tuple[str, str]:
    return ((EXAMPLES / f"{name}.mod").read_text(encoding="utf-8"),
            (EXAMPLES / f"{name}.dat").read_text(encoding="utf-8"))


class _Str(str):
    pass


# ---------------------------------------------------------------- in this process


def test_tool_table_and_descriptions():
    tools = asyncio.run(server.mcp.list_tools())
    assert [t.name for t in tools] == TOOLS
    assert server.mcp.name == "Zarvo MCP"
    by_name = {t.name: t for t in tools}
    assert by_name["read_zarvo_grammar_tool"].description == (
        "MCP tool returning the Zarvo grammar as a string.")
    assert by_name["solve_files_tool"].description == (
        "Solve an optimization model from `.mod` and optional `.dat` files.\n\n"
        "    Args:\n"
        "        model_path: Path to the OPL model file.\n"
        "        data_path: Optional path to the OPL data file.\n"
        "        solver: Solver name or alias. Supported values currently map to SciPy/HiGHS\n"
        "            or Gurobi depending on configuration.\n\n"
        "    Returns:\n"
        "        A dictionary containing solver outputs (status, objective value, variable\n"
        "        assignments, and any solver metadata) as produced by :func:`solve`.\n    ")
    assert by_name["export_py_strings_tool"].description == (
        "Compile OPL model and optional data provided as strings to Python.\n\n"
        "    Useful for programmatic use where model/data are held in memory. The\n"
        "    function returns the compiled Python source as a string.\n\n"
        "    Args:\n"
        "        model_text: OPL model source as a string.\n"
        "        data_text: Optional OPL data contents as a string.\n"
        "        solver: Solver name or alias affecting code generation.\n\n"
        "    Returns:\n"
        "        A string with the compiled Python source.\n\n"
        "    Raises:\n"
        "        Compilation errors or other exceptions raised by the internal\n"
        "        compiler are propagated to the caller.\n    ")
    for tool in tools:
        assert tool.description.splitlines()[0] and tool.name.endswith("_tool")


@pytest.mark.parametrize("module, first_line, server_name", [
    ("zarvo._zarvo_mcp", "FastMCP server exposing Zarvo solver functionality as MCP tools.", "Zarvo MCP"),
    ("zarvo._tavrin_mcp", "FastMCP server exposing Tavrin functionality as MCP tools.", "Tavrin MCP"),
])
def test_module_documentation_ends_with_its_example_configuration(module, first_line, server_name):
    import importlib

    doc = importlib.import_module(module).__doc__
    assert doc.splitlines()[0] == first_line
    heading = "\nExample VS Code MCP config (.vscode/mcp.json):\n\n"
    assert heading in doc and doc.endswith("}\n")
    starter = module.replace("._", ".")
    assert json.loads(doc.split(heading)[1]) == {
        "servers": {server_name: {"type": "stdio", "command": "${workspaceFolder}/venv/bin/python",
                                  "args": ["-m", starter]}},
        "inputs": []}


@pytest.mark.parametrize("solver, compile_name, backend", [
    (None, "scipy", "scipy"),
    ("", "scipy", "scipy"),
    ("highs", "scipy", "scipy"),
    ("  HiGHS\n", "scipy", "scipy"),
    ("SciPy", "scipy", "scipy"),
    ("\tGUROBI ", "gurobi", "gurobi"),
])
def test_known_solver_names(solver, compile_name, backend):
    assert server._normalize_solver(solver) == compile_name
    assert server._solve_backend(solver) == backend


@pytest.mark.parametrize("solver, compile_name", [
    ("  CPLEX ", "cplex"),
    ("   ", ""),
    ("high s", "high s"),
])
def test_unknown_solver_names_reach_the_compiler_and_solve_on_highs(solver, compile_name):
    assert server._normalize_solver(solver) == compile_name
    assert server._solve_backend(solver) == "scipy"


@pytest.mark.parametrize("function", [server._normalize_solver, server._solve_backend])
@pytest.mark.parametrize("solver, type_name", [(3, "int"), (["highs"], "list"), (_Str("highs"), "_Str")])
def test_solver_name_of_wrong_type(function, solver, type_name):
    with pytest.raises(TypeError) as info:
        function(solver)
    assert str(info.value) == (
        f"Argument 'solver' has incorrect type (expected str, got {type_name})")


@pytest.mark.parametrize("tool, args, named, got", [
    (server.solve_files_tool, (None,), "model_path", "NoneType"),
    (server.solve_strings_tool, (_Str("m"),), "model_text", "_Str"),
    (server.export_py_files_tool, ("m.mod", 3), "data_path", "int"),
    (server.export_py_strings_tool, ("m", None, None), "solver", "NoneType"),
    (server.solve_strings_tool, (1, 2, 3), "model_text", "int"),  # the earlier one is named
])
def test_tool_arguments_of_wrong_type_are_refused_before_any_work(monkeypatch, tool, args,
                                                                   named, got):
    calls = []
    for operation in ("solve_from_files", "solve_from_strings", "export_py_from_files",
                      "export_py_from_strings"):
        monkeypatch.setattr(server, operation, lambda *a, **k: calls.append(a))
    with pytest.raises(TypeError) as info:
        tool(*args)
    assert str(info.value) == (
        f"Argument '{named}' has incorrect type (expected str, got {got})")
    assert calls == []


@pytest.mark.parametrize("tool, operation, returned, message", [
    (server.solve_files_tool, "solve_from_files", [1], "Expected dict, got list"),
    (server.export_py_strings_tool, "export_py_from_strings", b"x", "Expected str, got bytes"),
    (server.solve_strings_tool, "solve_from_strings", None, None),
])
def test_tools_forward_to_the_current_operation_and_test_its_result(monkeypatch, tool,
                                                                     operation, returned,
                                                                     message):
    seen = []
    monkeypatch.setattr(server, operation, lambda *args: seen.append(args) or returned)
    if message:
        with pytest.raises(TypeError, match=message):
            tool("M")
    else:
        assert tool("M") is None
    assert seen == [("M", None, "highs")]


class _FakeCompiler:
    calls: list = []
    result: object = None

    def compile_model(self, model_text, data_text, solver):
        _FakeCompiler.calls.append((model_text, data_text, solver))
        return _FakeCompiler.result


@pytest.fixture
def fake_compiler(monkeypatch):
    _FakeCompiler.calls = []
    _FakeCompiler.result = ("ast", "SCRIPT", {})
    monkeypatch.setattr(server, "OPLCompiler", _FakeCompiler)
    return _FakeCompiler


@pytest.mark.parametrize("solver, key", [
    (" HiGHS ", "scipy"), ("", "scipy"), ("Gurobi", "gurobi"), (" My Solver\n", "my solver")])
def test_export_hands_the_normalised_name_to_the_compiler(fake_compiler, solver, key):
    assert server.export_py_from_strings("M", "", solver) == "SCRIPT"
    assert fake_compiler.calls == [("M", "", key)]  # an empty data text stays a text


@pytest.mark.parametrize("result, error_type, message", [
    (("a", "s", "d", "extra"), ValueError, r"too many values to unpack \(expected 3\)"),
    (("a", "s"), ValueError, "need more than 2 values to unpack"),
    (iter(["a"]), ValueError, "need more than 1 value to unpack"),
    (("a", b"s", "d"), TypeError, "Expected str, got bytes"),
    (7, TypeError, "not iterable"),
])
def test_export_refuses_compile_results_of_the_wrong_shape(fake_compiler, result, error_type,
                                                           message):
    fake_compiler.result = result
    with pytest.raises(error_type, match=message):
        server.export_py_from_strings("M")


def test_export_from_files_reads_utf8_with_universal_newlines(fake_compiler, tmp_path):
    model = tmp_path / "m.mod"
    model.write_bytes("\ufeffdvar float+ café;\r\nminimize 1;\r\n".encode("utf-8"))
    empty = tmp_path / "d.dat"
    empty.write_text("", encoding="utf-8")
    server.export_py_from_files(str(model))
    server.export_py_from_files(model, "")
    server.export_py_from_files(model, empty)
    text_read = "\ufeffdvar float+ café;\nminimize 1;\n"
    assert fake_compiler.calls == [(text_read, None, "scipy"), (text_read, None, "scipy"),
                                   (text_read, "", "scipy")]


def test_files_that_are_not_utf8_end_in_the_decoding_error_and_strings_are_taken_as_given(fake_compiler,
                                                                                          tmp_path):
    model = tmp_path / "m.mod"
    model.write_bytes(b'{string} C = {"Z\xfcrich"};\r\n')
    data = tmp_path / "d.dat"
    data.write_bytes(b"p = 2;\n")
    with pytest.raises(UnicodeDecodeError, match="can.t decode byte 0xfc in position 16: invalid start byte"):
        server.export_py_from_files(model, data)
    server.export_py_from_strings('{string} C = {"Z\xfcrich"};', "p = 2;")
    assert fake_compiler.calls == [('{string} C = {"Zürich"};', "p = 2;", "scipy")]


def test_export_from_files_reads_nothing_more_after_a_missing_file(fake_compiler, tmp_path):
    with pytest.raises(FileNotFoundError):
        server.export_py_from_files(tmp_path / "absent.mod", tmp_path / "absent.dat")
    (tmp_path / "m.mod").write_text("M", encoding="utf-8")
    with pytest.raises(FileNotFoundError, match="absent.dat"):
        server.export_py_from_files(tmp_path / "m.mod", tmp_path / "absent.dat")
    assert fake_compiler.calls == []


@pytest.fixture
def fake_solve(monkeypatch):
    calls = []

    def solve(model_path, data_path=None, solver="scipy"):
        calls.append((model_path, data_path, solver))
        return {"status": "OPTIMAL"}

    monkeypatch.setattr(server, "solve", solve)
    return calls


@pytest.mark.parametrize("model_path, data_path, solver, expected", [
    ("m.mod", None, "highs", ("m.mod", None, "scipy")),
    ("a//b/./m.mod", "", " Gurobi ", ("a/b/m.mod", None, "gurobi")),
    ("", Path(""), "", (".", ".", "scipy")),
    (Path("/x/m.mod"), "d/", "scipy", ("/x/m.mod", "d", "scipy")),
])
def test_solve_from_files_passes_path_texts_and_the_backend_key(fake_solve, model_path,
                                                                 data_path, solver, expected):
    assert server.solve_from_files(model_path, data_path, solver) == {"status": "OPTIMAL"}
    assert fake_solve == [expected]


@pytest.mark.parametrize("data_text, data_written", [
    (None, None), ("", ""), ("n = 1; // crème", "n = 1; // crème")])
def test_solve_from_strings_uses_a_directory_that_ends_with_the_call(monkeypatch, data_text,
                                                                     data_written):
    seen = {}

    def solve(model_path, data_path=None, solver="scipy"):
        seen["dir"] = Path(model_path).parent
        seen["model"] = Path(model_path).read_bytes().decode("utf-8")
        seen["data"] = None if data_path is None else Path(data_path).read_text(encoding="utf-8")
        seen["names"] = sorted(p.name for p in seen["dir"].iterdir())
        return {"status": "OPTIMAL"}

    monkeypatch.setattr(server, "solve", solve)
    assert server.solve_from_strings("dvar float+ é;", data_text) == {"status": "OPTIMAL"}
    assert seen["model"] == "dvar float+ é;" and seen["data"] == data_written
    assert seen["names"] == (["model.mod"] if data_text is None else ["data.dat", "model.mod"])
    assert not seen["dir"].exists()


def test_solve_from_strings_removes_its_directory_when_the_solve_fails(monkeypatch):
    seen = []

    def solve(model_path, data_path=None, solver="scipy"):
        seen.append(Path(model_path).parent)
        raise SemanticError("Syntax error", 1)

    monkeypatch.setattr(server, "solve", solve)
    with pytest.raises(SemanticError):
        server.solve_from_strings("broken", "n = 1;")
    assert len(seen) == 1 and not seen[0].exists()


def test_solve_from_strings_refuses_a_derived_mapping_after_removing_its_directory(monkeypatch):
    seen = []

    class Record(dict):
        pass

    monkeypatch.setattr(server, "solve_from_files",
                        lambda model, data, solver: seen.append(model.parent) or Record())
    with pytest.raises(TypeError, match="Expected dict, got Record"):
        server.solve_from_strings("M")
    assert not seen[0].exists()


def test_grammar_is_the_packaged_document():
    packaged = Path(server.__file__).parent / "grammars" / "Zarvo grammar.md"
    assert server.read_zarvo_grammar_tool() == packaged.read_text(encoding="utf-8")
    assert server.read_zarvo_grammar_tool().strip()


@pytest.mark.parametrize("content, expected", [
    (b"", ""),
    (b"a\r\nb\rc\n", "a\nb\nc\n"),
    ("\ufeffgrammar é".encode("utf-8"), "\ufeffgrammar é"),
])
def test_grammar_is_read_whole_at_each_call(monkeypatch, tmp_path, content, expected):
    (tmp_path / "grammars").mkdir()
    document = tmp_path / "grammars" / "Zarvo grammar.md"
    document.write_bytes(content)
    monkeypatch.setattr(server, "files", lambda package: tmp_path)
    assert server.read_zarvo_grammar() == expected
    document.write_bytes(b"changed")
    assert server.read_zarvo_grammar() == "changed"
    document.write_bytes(b"\xff\xfe\xfa")
    with pytest.raises(UnicodeDecodeError):
        server.read_zarvo_grammar()
    document.unlink()
    with pytest.raises(FileNotFoundError):
        server.read_zarvo_grammar()


def test_console_scripts_name_callables():
    import importlib
    import tomllib

    pyproject = Path(__file__).resolve().parent.parent / "pyproject.toml"
    scripts = tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]["scripts"]
    assert {"zarvo-mcp", "tavrin-mcp"} <= set(scripts)
    for target in scripts.values():
        module, _, attribute = target.partition(":")
        assert callable(getattr(importlib.import_module(module), attribute)), target


def test_declared_kinds_convert_numbers_first_and_name_the_parameter():
    @_mcp_common.declared_kinds
    def f(name: str, count: int = 5, note: "Optional[str]" = None) -> dict:
        return {"name": name, "count": count, "note": note}

    assert f("a", 2.9) == {"name": "a", "count": 2, "note": None}
    assert f("a", True, note="n")["count"] == 1
    with pytest.raises(TypeError, match=r"'count' has incorrect type \(expected int, got str\)"):
        f(None, "5")  # the integer is tested before the text
    with pytest.raises(OverflowError):
        f("a", float("inf"))
    with pytest.raises(TypeError, match="unexpected keyword"):
        f("a", other=1)


@_mcp_common.declared_kinds
def _shaped(count: int, /, name: str, note: "Optional[str]" = None, *,
            flag: "Optional[str]" = None) -> dict:
    return {}


def _interpreter_message(function, args, kwargs) -> str:
    """The TypeError text of the undecorated function for the same call, which the
    interpreter raises before any line of the body runs."""
    with pytest.raises(TypeError) as info:
        function.__wrapped__(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("function, args, kwargs, message", [
    (server.solve_files_tool, ("m", "d", "highs", "x"), {},
     "solve_files_tool() takes from 1 to 3 positional arguments but 4 were given"),
    (server.solve_files_tool, (), {"data_path": "d"},
     "solve_files_tool() missing 1 required positional argument: 'model_path'"),
    (server.export_py_strings_tool, ("m",), {"model": "m"},
     "export_py_strings_tool() got an unexpected keyword argument 'model'"),
    (server.export_py_strings_tool, ("m",), {"model_text": "m"},
     "export_py_strings_tool() got multiple values for argument 'model_text'"),
    (server.read_zarvo_grammar_tool, (1,), {},
     "read_zarvo_grammar_tool() takes 0 positional arguments but 1 was given"),
    (_mcp_common._normalize_solver, (), {},
     "_normalize_solver() missing 1 required positional argument: 'solver'"),
    (_shaped, (1, "a", None, None), {},
     "_shaped() takes from 2 to 3 positional arguments but 4 were given"),
    (_shaped, (1, "a", None, None), {"flag": None},
     "_shaped() takes from 2 to 3 positional arguments but 4 positional arguments "
     "(and 1 keyword-only argument) were given"),
    (_shaped, (), {"count": 1, "name": "a"},
     "_shaped() got some positional-only arguments passed as keyword arguments: 'count'"),
    (_shaped, (), {"name": "a"},
     "_shaped() missing 1 required positional argument: 'count'"),
    (_shaped, ("not a number",), {"name": 5, "name2": 1},
     "_shaped() got an unexpected keyword argument 'name2'"),
])
def test_a_call_of_the_wrong_shape_raises_the_interpreters_own_error(function, args, kwargs,
                                                                     message):
    # The shape is judged before the declared types: the wrong kinds above are not named.
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == message == _interpreter_message(function, args, kwargs)
    assert info.value.__context__ is None


# ------------------------------------------------------ over stdio, as an agent


def test_tools_schemas_and_grammar_over_stdio(tmp_path):
    async def scenario():
        async with connect("zarvo.zarvo_mcp", tmp_path / "server.err") as session:
            tools = (await session.list_tools()).tools
            assert [t.name for t in tools] == TOOLS
            schemas = {t.name: t.input_schema for t in tools}
            assert schemas["read_zarvo_grammar_tool"]["properties"] == {}
            for name, first in [("solve_files_tool", "model_path"),
                                ("export_py_files_tool", "model_path"),
                                ("solve_strings_tool", "model_text"),
                                ("export_py_strings_tool", "model_text")]:
                schema = schemas[name]
                assert list(schema["properties"]) == [first, first.replace("model", "data"),
                                                      "solver"]
                assert schema["required"] == [first]
                assert schema["properties"][first]["type"] == "string"
                assert schema["properties"]["solver"]["default"] == "highs"
                assert schema["properties"][first.replace("model", "data")]["default"] is None
            grammar = value(await session.call_tool("read_zarvo_grammar_tool", {}))
            assert grammar == server.read_zarvo_grammar()

    anyio.run(scenario)


def test_examples_solve_and_export_over_stdio(tmp_path):
    # All the solves are sent at once, as an agent may do: each must get its own optimum.
    async def scenario():
        async with connect("zarvo.zarvo_mcp", tmp_path / "server.err",
                           cwd=EXAMPLES) as session:
            records = {}

            async def call(key, tool, arguments):
                records[key] = value(await session.call_tool(tool, arguments))

            with anyio.fail_after(120):
                async with anyio.create_task_group() as group:
                    for name in OPTIMA:
                        model_text, data_text = _example(name)
                        group.start_soon(call, (name, "files"), "solve_files_tool", {
                            "model_path": f"{name}.mod",
                            "data_path": str(EXAMPLES / f"{name}.dat")})
                        group.start_soon(call, (name, "texts"), "solve_strings_tool", {
                            "model_text": model_text, "data_text": data_text,
                            "solver": " HiGHS "})
            for (name, _how), record in records.items():
                assert record["status"] == "OPTIMAL", (name, record)
                assert record["objective_value"] == pytest.approx(OPTIMA[name], rel=1e-9), name
            assert len(records) == 2 * len(OPTIMA)
            script_files = value(await session.call_tool(
                "export_py_files_tool", {"model_path": "knapsack.mod",
                                         "data_path": "knapsack.dat"}))
            script_texts = value(await session.call_tool(
                "export_py_strings_tool", dict(zip(("model_text", "data_text"),
                                                   _example("knapsack")))))
            return script_files, script_texts

    script_files, script_texts = anyio.run(scenario)
    assert script_files == script_texts
    (tmp_path / "knapsack.py").write_text(script_files, encoding="utf-8")
    runner = ("import runpy, json\n"
              f"ns = runpy.run_path({str(tmp_path / 'knapsack.py')!r})\n"
              "print(json.dumps(ns['results_container']['scipy_output']['objective_value']))\n")
    done = subprocess.run([sys.executable, "-c", runner], capture_output=True, text=True,
                          check=True)
    assert float(done.stdout.strip().splitlines()[-1]) == pytest.approx(30.0)


def test_bad_input_is_one_clear_error_and_the_server_goes_on(tmp_path):
    async def scenario():
        async with connect("zarvo.zarvo_mcp", tmp_path / "server.err") as session:
            missing = error(await session.call_tool(
                "solve_files_tool", {"model_path": str(tmp_path / "absent.mod")}))
            assert "absent.mod" in missing and "No such file" in missing
            syntax = error(await session.call_tool(
                "solve_strings_tool", {"model_text": "dvar float+ x\nminimize x;"}))
            assert "Syntax error" in syntax and "Line 2" in syntax
            exported = error(await session.call_tool(
                "export_py_strings_tool", {"model_text": "dvar float+ x;\nminimize x + y;"}))
            assert "undeclared symbol 'y'" in exported
            # An unknown solver name solves on HiGHS, as the default does.
            unknown = await session.call_tool(
                "solve_strings_tool", {"model_text": "dvar float+ x;\nminimize x;\nsubject to { x >= 2; }",
                                       "solver": "cplex"})
            assert value(unknown)["objective_value"] == 2.0
            unknown_export = error(await session.call_tool(
                "export_py_strings_tool", {"model_text": "dvar float+ x;\nminimize x;",
                                           "solver": "cplex"}))
            assert "cplex" in unknown_export
            # Arguments that do not fit the input schema: the SDK's own validation report.
            unfit = await session.call_tool("solve_files_tool", {"data_path": "x.dat"})
            assert unfit.is_error and "model_path" in text(unfit)
            infeasible = value(await session.call_tool(
                "solve_strings_tool",
                {"model_text": "dvar float+ x;\nminimize x;\nsubject to { x <= -1; }"}))
            assert infeasible["status"] == "INFEASIBLE" and infeasible["objective_value"] is None
            assert "infeasible" in infeasible["message"]
            await session.send_ping()
            again = value(await session.call_tool(
                "solve_strings_tool", {"model_text": "dvar float+ x;\nminimize x;\n"
                                                     "subject to { x >= 2.5; }"}))
            assert again["objective_value"] == pytest.approx(2.5)

    anyio.run(scenario)


GUROBI_EXAMPLES = sorted(OPTIMA)


@requires_gurobi
@pytest.mark.parametrize("name", GUROBI_EXAMPLES)
def test_gurobi_route_gives_the_highs_optimum(tmp_path, name):
    async def scenario():
        async with connect("zarvo.zarvo_mcp", tmp_path / "server.err") as session:
            model_text, data_text = _example(name)
            records = {}
            for solver in ("highs", "gurobi"):
                records[solver] = value(await session.call_tool(
                    "solve_strings_tool", {"model_text": model_text, "data_text": data_text,
                                           "solver": solver}))
            script = value(await session.call_tool(
                "export_py_files_tool", {"model_path": str(EXAMPLES / f"{name}.mod"),
                                         "data_path": str(EXAMPLES / f"{name}.dat"),
                                         "solver": "gurobi"}))
            return records, script

    records, script = anyio.run(scenario)
    assert records["gurobi"]["objective_value"] == pytest.approx(OPTIMA[name], rel=1e-6)
    assert records["gurobi"]["objective_value"] == pytest.approx(
        records["highs"]["objective_value"], rel=1e-6)
    assert script.startswith("import gurobipy as gp")


@requires_gurobi
def test_gurobi_route_refuses_a_range_from_the_data_given_or_not(tmp_path):
    # The production example with its range given by the data (`Periods = 1..4;`): the
    # Gurobi back end refuses the range itself, the HiGHS back end a variable over it.
    async def scenario():
        async with connect("zarvo.zarvo_mcp", tmp_path / "server.err") as session:
            model_text, data_text = _example("production")
            model_text = model_text.replace("int nbPeriods = ...;\nrange Periods = 1..nbPeriods;",
                                            "range Periods = ...;")
            data_text = data_text.replace("nbPeriods = 4;", "Periods = 1..4;")
            given = error(await session.call_tool(
                "solve_strings_tool", {"model_text": model_text, "data_text": data_text, "solver": "gurobi"}))
            without = "\n".join(line for line in data_text.splitlines() if not line.startswith("Periods"))
            missing = error(await session.call_tool(
                "solve_strings_tool", {"model_text": model_text, "data_text": without, "solver": "gurobi"}))
            refused = error(await session.call_tool(
                "solve_strings_tool", {"model_text": model_text, "data_text": data_text, "solver": "highs"}))
            await session.send_ping()
            return given, missing, refused

    given, missing, refused = anyio.run(scenario)
    assert given == missing == ("Error executing tool solve_strings_tool: Semantic Error: Range 'Periods' declared "
                                "as external. Ranges must be defined in the model with explicit bounds (e.g., range "
                                "Items = 1..N;)")
    assert refused == "Error executing tool solve_strings_tool: Semantic Error: Not found: range 'Periods'"


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_ping_and_grammar_are_answered_during_a_long_solve(tmp_path):
    # The model file is a named pipe: the solve blocks reading it until the test writes
    # the model, so the server is certainly inside the solve while the other requests go.
    fifo = tmp_path / "model.mod"
    os.mkfifo(fifo)
    model_text, _ = _example("knapsack")

    def wait_for_reader() -> int:
        deadline = time.monotonic() + 30
        while True:
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    async def scenario():
        async with connect("zarvo.zarvo_mcp", tmp_path / "server.err") as session:
            outcome = {}

            async def long_solve():
                outcome["solve"] = await session.call_tool(
                    "solve_files_tool", {"model_path": str(fifo),
                                         "data_path": str(EXAMPLES / "knapsack.dat")})

            with anyio.fail_after(60):
                async with anyio.create_task_group() as group:
                    group.start_soon(long_solve)
                    descriptor = await anyio.to_thread.run_sync(wait_for_reader)
                    await session.send_ping()
                    grammar = value(await session.call_tool("read_zarvo_grammar_tool", {}))
                    assert grammar and "solve" not in outcome
                    os.write(descriptor, model_text.encode("utf-8"))
                    os.close(descriptor)
            assert value(outcome["solve"])["objective_value"] == pytest.approx(30.0)

    anyio.run(scenario)


def test_strings_tools_leave_nothing_behind(tmp_path):
    scratch = tmp_path / "scratch"
    scratch.mkdir()

    async def scenario():
        async with connect("zarvo.zarvo_mcp", tmp_path / "server.err",
                           env={"TMPDIR": str(scratch)}) as session:
            model_text, data_text = _example("knapsack")
            solved = value(await session.call_tool(
                "solve_strings_tool", {"model_text": model_text, "data_text": data_text}))
            assert solved["objective_value"] == pytest.approx(30.0)
            error(await session.call_tool("solve_strings_tool",
                                          {"model_text": "broken", "data_text": data_text}))

    anyio.run(scenario)
    assert list(scratch.iterdir()) == []


_RAW_REQUESTS = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {},
        "clientInfo": {"name": "raw", "version": "0"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
        "name": "solve_files_tool", "arguments": {
            "model_path": str(EXAMPLES / "knapsack.mod"),
            "data_path": str(EXAMPLES / "knapsack.dat")}}},
    {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {
        "name": "export_py_strings_tool", "arguments": {"model_text": "dvar float+ x\n"}}},
]


@pytest.mark.parametrize("module", ["zarvo.zarvo_mcp", "zarvo._zarvo_mcp"])
def test_standard_output_holds_protocol_messages_to_the_last_byte(module):
    # The solve prints through Python and HiGHS through C; none of it may reach the
    # wire, not even when the process ends and its buffers are written out.
    process = subprocess.Popen([sys.executable, "-m", module], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env={**os.environ, "PYTHONPATH": PACKAGE_ROOT})
    replies = []
    try:
        for request in _RAW_REQUESTS:
            process.stdin.write((json.dumps(request) + "\n").encode())
            process.stdin.flush()
            if "id" in request:
                replies.append(json.loads(process.stdout.readline()))
        process.stdin.close()
        rest = process.stdout.read()
        stderr = process.stderr.read().decode()
    finally:
        process.kill()
        process.wait(10)
    assert rest == b""
    assert [reply["id"] for reply in replies] == [1, 2, 3]
    assert json.loads(replies[1]["result"]["content"][0]["text"])["objective_value"] == 30.0
    assert replies[2]["result"]["isError"] is True
    # The solve's own lines (Python) and the HiGHS log (C) went to standard error.
    assert "Zarvo/SciPy-HiGHS" in stderr and "Running HiGHS" in stderr


def test_solves_at_once_are_bounded(monkeypatch):
    # Many calls at once: no more than SOLVE_SLOTS solves run together, the others wait.
    import threading
    import time

    running, most = [0], [0]
    lock = threading.Lock()

    def solve(model, data, solver):
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        time.sleep(0.05)
        with lock:
            running[0] -= 1
        return {"status": "OPTIMAL"}

    monkeypatch.setattr(server, "solve", solve)
    calls = [threading.Thread(target=server.solve_from_files, args=("m.mod",)) for _ in range(3 * server.SOLVE_SLOTS)]
    for call in calls:
        call.start()
    for call in calls:
        call.join()
    assert most[0] == server.SOLVE_SLOTS


# ---------------------------------------------------------------- cancelled and abandoned calls


def _server_pid() -> int:
    """The one server process that this test process started."""
    children = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:  # ended meanwhile
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == os.getpid():
                children.append(int(entry.name))
    assert len(children) == 1, children
    return children[0]


def _cpu_seconds(pid: int) -> float:
    """User and system time that process `pid` has used, all its threads together."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _busy_for(pid: int, window: float = 1.0) -> float:
    """The CPU seconds per second that process `pid` uses over the next `window` seconds."""
    before = _cpu_seconds(pid)
    time.sleep(window)
    return (_cpu_seconds(pid) - before) / window


#: A process that uses less CPU than this (seconds per second) runs no solve: a solve keeps
#: at least one core busy.
_IDLE = 0.2


def _stops_working(pid: int, within: float = 30.0) -> bool:
    """Whether process `pid` becomes idle within `within` seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if _busy_for(pid) < _IDLE:
            return True
    return False


def _wait_for_text(path: Path, text: str, within: float = 60.0) -> None:
    deadline = time.monotonic() + within
    while text not in path.read_text(encoding="utf-8", errors="replace"):
        assert time.monotonic() < deadline, f"{text!r} never reached the server's standard error"
        time.sleep(0.05)


#: A market split that each solver takes more than a minute for; a solve that ends on its
#: own writes the end line that the tests look for.
_LONG_MARKET_SPLIT = {"columns": 30, "seed": 1}

# Per back end (the conftest's `solver` fixture): the line that shows the solve has started,
# and the line that only its end would write.
_SOLVE_LINES = {"scipy": ("Solving with HiGHS", "HiGHS finished"),
                "gurobi": ("Optimize a model with", "Optimal solution found")}


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="reads process times from /proc")
def test_a_cancelled_solve_stops_and_the_session_goes_on(tmp_path, solver):
    started, finished = _SOLVE_LINES[solver]
    model, data = write_market_split(tmp_path, **_LONG_MARKET_SPLIT)
    stderr_path = tmp_path / "server.err"

    async def scenario():
        async with connect("zarvo.zarvo_mcp", stderr_path) as session:
            pid = _server_pid()
            with anyio.fail_after(120):
                async with anyio.create_task_group() as group:
                    group.start_soon(session.call_tool, "solve_files_tool",
                                     {"model_path": str(model), "data_path": str(data),
                                      "solver": solver})
                    await anyio.to_thread.run_sync(_wait_for_text, stderr_path, started)
                    assert await anyio.to_thread.run_sync(_busy_for, pid) >= _IDLE
                    group.cancel_scope.cancel()  # the client sends notifications/cancelled
                assert await anyio.to_thread.run_sync(_stops_working, pid)
                assert finished not in stderr_path.read_text(encoding="utf-8")
                # The same session solves the next call; its slot and thread are free.
                solved = value(await session.call_tool(
                    "solve_files_tool", {"model_path": str(EXAMPLES / "knapsack.mod"),
                                         "data_path": str(EXAMPLES / "knapsack.dat"),
                                         "solver": solver}))
                assert solved["objective_value"] == pytest.approx(30.0)

    anyio.run(scenario)


@contextlib.contextmanager
def _raw_server(stderr_path: Path):
    """The server as a subprocess, initialised over raw JSON lines; yields (process, send)."""

    def send(message: dict) -> None:
        process.stdin.write((json.dumps(message) + "\n").encode())
        process.stdin.flush()

    with open(stderr_path, "w", encoding="utf-8") as errlog:
        process = subprocess.Popen([sys.executable, "-m", "zarvo.zarvo_mcp"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=errlog,
                                   env={**os.environ, "PYTHONPATH": PACKAGE_ROOT})
    try:
        send(_RAW_REQUESTS[0])
        assert json.loads(process.stdout.readline())["id"] == 1
        send(_RAW_REQUESTS[1])
        yield process, send
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(10)


def _long_solve_request(request_id: int, model: Path, data: Path, solver: str) -> dict:
    return {"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": {
        "name": "solve_files_tool", "arguments": {
            "model_path": str(model), "data_path": str(data), "solver": solver}}}


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="reads process times from /proc")
def test_a_solve_whose_client_goes_away_stops_and_the_server_ends(tmp_path, solver):
    started, finished = _SOLVE_LINES[solver]
    model, data = write_market_split(tmp_path, **_LONG_MARKET_SPLIT)
    stderr_path = tmp_path / "server.err"
    with _raw_server(stderr_path) as (process, send):
        send(_long_solve_request(2, model, data, solver))
        _wait_for_text(stderr_path, started)
        assert _busy_for(process.pid) >= _IDLE
        process.stdin.close()  # the client is gone
        # The server stops the solve and ends; a solve that went on would hold it for minutes.
        assert process.wait(timeout=60) == 0
    assert finished not in stderr_path.read_text(encoding="utf-8")


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="reads process times from /proc")
def test_a_cancelled_request_is_never_answered(tmp_path):
    started, finished = _SOLVE_LINES["scipy"]
    model, data = write_market_split(tmp_path, **_LONG_MARKET_SPLIT)
    stderr_path = tmp_path / "server.err"
    with _raw_server(stderr_path) as (process, send):
        send(_long_solve_request(2, model, data, "highs"))
        _wait_for_text(stderr_path, started)
        send({"jsonrpc": "2.0", "method": "notifications/cancelled",
              "params": {"requestId": 2, "reason": "the user gave up"}})
        assert _stops_working(process.pid)
        send({"jsonrpc": "2.0", "id": 3, "method": "ping"})
        assert json.loads(process.stdout.readline()) == {"jsonrpc": "2.0", "id": 3, "result": {}}
        process.stdin.close()
        assert process.stdout.read() == b""
        assert process.wait(timeout=60) == 0
    assert finished not in stderr_path.read_text(encoding="utf-8")


def test_a_call_cancelled_while_it_waits_for_a_slot_takes_none(monkeypatch):
    # Every slot is taken; the call waits, its client cancels it: it gives up its wait,
    # never solves, and leaves the slots as they were.
    solved = []
    monkeypatch.setattr(server, "solve", lambda *args, **kwargs: solved.append(args) or {})
    for _ in range(server.SOLVE_SLOTS):
        server._solve_slots.acquire()
    scenario_ended = threading.Event()

    def release_slots():
        # A call that ignored its cancellation would wait here for ever: the slots come
        # free after a while, and it would then solve.
        scenario_ended.wait(20)
        for _ in range(server.SOLVE_SLOTS):
            server._solve_slots.release()

    releaser = threading.Thread(target=release_slots)
    releaser.start()

    async def scenario():
        async with anyio.create_task_group() as group:
            group.start_soon(_mcp_common.run_cancellable, lambda: server.solve_from_files("m.mod"))
            await anyio.sleep(0.2)
            group.cancel_scope.cancel()

    try:
        anyio.run(scenario)
    finally:
        scenario_ended.set()
        releaser.join()
    assert solved == []
    taken = [server._solve_slots.acquire(blocking=False) for _ in range(server.SOLVE_SLOTS)]
    for _ in range(server.SOLVE_SLOTS):
        server._solve_slots.release()
    assert all(taken)
