"""Fixtures shared by the test modules."""

from __future__ import annotations

import os

import pytest
from hypothesis import HealthCheck, settings

import fake_llm

# The generated cases, not the time they take, are what the property tests check: with
# the suite spread over every core (-n auto) a case or its generation can be slow without
# any fault, so neither a deadline nor the slow-generation check fails a test.
settings.register_profile("suite", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("suite")


def pytest_collection_modifyitems(items):
    """The C++ unit tests first: their build is the longest single test, and with
    several workers (-n) it then runs beside the Python tests instead of after them."""
    items.sort(key=lambda item: item.path.name != "test_cpp_units.py")


@pytest.fixture
def llm(monkeypatch: pytest.MonkeyPatch):
    """A fake LLM service on 127.0.0.1 with the SDKs of this process pointed at it; the
    generative package reads a stand-in grammar."""
    from zarvo.genai import _workflows

    server, thread, watchdog = fake_llm.start(monkeypatch)
    monkeypatch.setattr(_workflows, "_grammar", lambda: "GRAMMAR-TEXT")
    try:
        yield server
    finally:
        fake_llm.stop(server, thread, watchdog)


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


@pytest.fixture(params=["scipy", "gurobi"], ids=["highs", "gurobi"])
def solver(request):
    """Each back end in turn; the Gurobi road where gurobipy is there (see gurobipy)."""
    if request.param == "gurobi":
        request.getfixturevalue("gurobipy")
    return request.param
