"""Solves a model on each road a user takes: each back end's own solve, and the script
that `zarvo solve --out py` writes for it, run on its own as the compiler core runs it."""

from __future__ import annotations

import contextlib
import io

import pytest

import zarvo
from zarvo import zarvo_cli
from model_files import model_files

# The back end of each road; a script road runs what `--out py` writes.
ROADS = {"highs": "scipy", "highs-script": "scipy", "gurobi": "gurobi", "gurobi-script": "gurobi"}
_SOLVER_WORD = {"scipy": "highs", "gurobi": "gurobi"}
_RESULT_KEY = {"scipy": "scipy_output", "gurobi": "gurobi_output"}


@pytest.fixture(params=list(ROADS))
def road(request):
    """Each road in turn; the Gurobi roads where gurobipy is there (see conftest.gurobipy)."""
    if ROADS[request.param] == "gurobi":
        request.getfixturevalue("gurobipy")
    return request.param


def solve_on(road_name, tmp_path, model, data=""):
    """The results record of the model (and data) on the road."""
    mod, dat = model_files(tmp_path, model, data)
    solver = ROADS[road_name]
    if not road_name.endswith("-script"):
        return zarvo.solve(mod, dat, solver=solver)
    script = tmp_path / "exported.py"
    argv = ["solve", mod, *([dat] if dat else []), "--solver", _SOLVER_WORD[solver], "--out", "py",
            "--out-file", str(script)]
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()) as err:
        status = zarvo_cli.main(argv)
    assert status == 0, err.getvalue()
    results_container = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(script.read_text(encoding="utf-8"), str(script), "exec"),
             {"__name__": "__zarvo_script__", "results_container": results_container})
    return results_container[_RESULT_KEY[solver]]
