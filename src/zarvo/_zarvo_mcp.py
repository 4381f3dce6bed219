"""FastMCP server exposing Zarvo solver functionality as MCP tools.

This module can be run as a standalone server or integrated into an existing
MCP setup. It exposes tools for:

- solving OPL models from files or strings
- exporting compiled Python code from OPL inputs

Example VS Code MCP config (.vscode/mcp.json):

{
  "servers": {
    "Zarvo MCP": {
      "type": "stdio",
      "command": "${workspaceFolder}/venv/bin/python",
      "args": ["-m", "zarvo.zarvo_mcp"]
    }
  },
  "inputs": []
}
"""

from __future__ import annotations

import os
import tempfile
import threading
from importlib.resources import files
from pathlib import Path
from typing import Optional, TypeVar, Union

from mcp.server.mcpserver import MCPServer

from . import solve
from ._cancel import wait_for_slot
from ._entry_common import METHODS, read_text_file, unpack_compile_result
from ._mcp_common import _normalize_solver, _solve_backend, declared_kinds, register_tool
from .zarvo_core import OPLCompiler

PathLike = Union[str, Path]
T = TypeVar("T")

DEFAULT_SOLVER = "highs"
DEFAULT_PROVIDER = "openai"
DEFAULT_MODEL = "gpt-5"

mcp = MCPServer("Zarvo MCP")

#: How many solves and compiles run at once; further calls wait for a slot. Each takes a
#: solver's threads and memory: fifty at once exhausted a machine's memory. A call that
#: the client cancels stops its solve, or its wait for a slot, and frees its slot.
SOLVE_SLOTS = max(1, min(4, os.cpu_count() or 1))
_solve_slots = threading.BoundedSemaphore(SOLVE_SLOTS)


def _read_text(path: Path) -> str:
    return read_text_file(path)


@declared_kinds
def _compile_to_python(model_text: str, data_text: Optional[str] = None,
                       solver: str = DEFAULT_SOLVER) -> str:
    compiler = OPLCompiler()
    key = _normalize_solver(solver)
    with wait_for_slot(_solve_slots):
        _ast, code_str, _data_dict = unpack_compile_result(
            compiler.compile_model(model_text, data_text, solver=key))
    if code_str is not None and type(code_str) is not str:
        raise TypeError("Expected %s, got %.200s" % ("str", type(code_str).__name__))
    return code_str


@declared_kinds
def solve_from_files(model_path: PathLike, data_path: Optional[PathLike] = None,
                     solver: str = DEFAULT_SOLVER) -> dict:
    """Solve a model from filesystem paths."""
    model = Path(model_path)
    data = Path(data_path) if data_path else None
    backend = _solve_backend(solver)
    with wait_for_slot(_solve_slots):
        return solve(str(model), str(data) if data is not None else None, solver=backend)


@declared_kinds
def solve_from_strings(model_text: str, data_text: Optional[str] = None,
                       solver: str = DEFAULT_SOLVER) -> dict:
    """Solve a model provided as strings."""
    with tempfile.TemporaryDirectory() as directory:
        model_path = Path(directory) / "model.mod"
        model_path.write_text(model_text, encoding="utf-8")
        data_path = None
        if data_text is not None:
            data_path = Path(directory) / "data.dat"
            data_path.write_text(data_text, encoding="utf-8")
        return solve_from_files(model_path, data_path, solver=solver)


@declared_kinds
def export_py_from_files(model_path: PathLike, data_path: Optional[PathLike] = None,
                         solver: str = DEFAULT_SOLVER) -> str:
    model_text = _read_text(Path(model_path))
    data_text = _read_text(Path(data_path)) if data_path else None
    return _compile_to_python(model_text, data_text, solver=solver)


@declared_kinds
def export_py_from_strings(model_text: str, data_text: Optional[str] = None,
                           solver: str = DEFAULT_SOLVER) -> str:
    return _compile_to_python(model_text, data_text, solver=solver)


@declared_kinds
def read_zarvo_grammar() -> str:
    """Return the Zarvo grammar file contents as a UTF-8 string."""
    return files(__package__).joinpath("grammars").joinpath("Zarvo grammar.md").read_text(
        encoding="utf-8")


@declared_kinds
def read_zarvo_grammar_tool() -> str:
    """MCP tool returning the Zarvo grammar as a string."""
    return read_zarvo_grammar()


register_tool(mcp, read_zarvo_grammar_tool)


@declared_kinds
def solve_files_tool(model_path: str, data_path: Optional[str] = None,
                     solver: str = DEFAULT_SOLVER) -> dict:
    """Solve an optimization model from `.mod` and optional `.dat` files.

    Args:
        model_path: Path to the OPL model file.
        data_path: Optional path to the OPL data file.
        solver: Solver name or alias. Supported values currently map to SciPy/HiGHS
            or Gurobi depending on configuration.

    Returns:
        A dictionary containing solver outputs (status, objective value, variable
        assignments, and any solver metadata) as produced by :func:`solve`.
    """
    return solve_from_files(model_path, data_path, solver)


register_tool(mcp, solve_files_tool)


@declared_kinds
def export_py_files_tool(model_path: str, data_path: Optional[str] = None,
                         solver: str = DEFAULT_SOLVER) -> str:
    """Compile an OPL model (and optional data) to Python source.

    This tool reads the given `.mod` and optional `.dat` file paths,
    compiles them to Python using the internal compiler, and returns the
    generated Python code as a string. It does not write the generated
    code to disk (the caller may do so).

    Args:
        model_path: Filesystem path to an OPL model file (.mod).
        data_path: Optional path to an OPL data file (.dat).
        solver: Solver name or alias influencing backend codegen.

    Returns:
        A string containing the compiled Python source.

    Raises:
        Exceptions from the compiler (syntax/semantic errors) or I/O
        errors reading the input files are propagated.
    """
    return export_py_from_files(model_path, data_path, solver)


register_tool(mcp, export_py_files_tool)


@declared_kinds
def solve_strings_tool(model_text: str, data_text: Optional[str] = None,
                       solver: str = DEFAULT_SOLVER) -> dict:
    """Solve an OPL model and optional data provided as strings.

    Args:
        model_text: OPL model source code as a string.
        data_text: Optional OPL data file contents as a string.
        solver: Solver name or alias. This maps to the internal solver
            backends (for example, ``highs`` -> SciPy/HiGHS or ``gurobi``).

    Returns:
        A dictionary containing solver outputs (status, objective value,
        variable assignments, and any solver metadata) as produced by
        :func:`solve`.
    """
    return solve_from_strings(model_text, data_text, solver)


register_tool(mcp, solve_strings_tool)


@declared_kinds
def export_py_strings_tool(model_text: str, data_text: Optional[str] = None,
                           solver: str = DEFAULT_SOLVER) -> str:
    """Compile OPL model and optional data provided as strings to Python.

    Useful for programmatic use where model/data are held in memory. The
    function returns the compiled Python source as a string.

    Args:
        model_text: OPL model source as a string.
        data_text: Optional OPL data contents as a string.
        solver: Solver name or alias affecting code generation.

    Returns:
        A string with the compiled Python source.

    Raises:
        Compilation errors or other exceptions raised by the internal
        compiler are propagated to the caller.
    """
    return export_py_from_strings(model_text, data_text, solver)


register_tool(mcp, export_py_strings_tool)


if __name__ == "__main__":
    from zarvo._log_setup import configure_logging

    configure_logging()
    mcp.run()
