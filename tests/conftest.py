"""Shared fixtures of the test suite."""

import os

import pytest


@pytest.fixture
def gurobipy():
    """gurobipy, for tests that run emitted Gurobi scripts.

    Skipped when gurobipy cannot be imported, except where the run requires it
    (CI sets ZARVO_REQUIRE_GUROBI_TESTS=1): a missing gurobipy then fails.
    """
    try:
        import gurobipy as module
    except ImportError as error:
        if os.environ.get("ZARVO_REQUIRE_GUROBI_TESTS") == "1":
            pytest.fail(f"gurobipy is required (ZARVO_REQUIRE_GUROBI_TESTS=1): {error}")
        pytest.skip(f"gurobipy not installed: {error}")
    return module
