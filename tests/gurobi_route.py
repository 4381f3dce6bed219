"""The one switch for tests that take the Gurobi road.

`requires_gurobi` skips a test unless gurobipy can be imported and the package's Gurobi
back end (`zarvo.gurobi_backend.GurobiCodeGenerator`) exists; `gurobi_backend_ready()` is
the same condition as a value, for tests of what happens without it.
"""

from __future__ import annotations

import importlib

import pytest


def gurobi_backend_ready() -> bool:
    try:
        importlib.import_module("gurobipy")
        backend = importlib.import_module("zarvo.gurobi_backend")
    except ImportError:
        return False
    return hasattr(backend, "GurobiCodeGenerator")


requires_gurobi = pytest.mark.skipif(
    not gurobi_backend_ready(),
    reason="needs gurobipy and the Gurobi back end (zarvo.gurobi_backend.GurobiCodeGenerator)")

without_gurobi_backend = pytest.mark.skipif(
    gurobi_backend_ready(), reason="the Gurobi back end is present")
