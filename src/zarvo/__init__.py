"""Zarvo: compiles OPL optimisation models into solver programs and runs them."""

__version__ = "0.1.0"

from .genai import generative_feedback, generative_solve  # noqa: E402


def solve(model_path, data_path=None, solver="scipy"):
    """Solve the model file with its optional data file on the back end `solver`
    ("scipy" or "gurobi") and return the results record."""
    from zarvo.zarvo_core import solve as _solve

    return _solve(model_path, data_path, solver=solver)
