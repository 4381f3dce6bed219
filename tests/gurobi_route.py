"""The one switch for tests that take the Gurobi road: the `gurobipy` fixture of
conftest.py, which skips only when gurobipy cannot be imported (and fails instead where
the run requires Gurobi, ZARVO_REQUIRE_GUROBI_TESTS=1)."""

from __future__ import annotations

import pytest

requires_gurobi = pytest.mark.usefixtures("gurobipy")
