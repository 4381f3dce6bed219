"""Zarvo: compiles OPL optimisation models into solver programs and runs them."""

__version__ = "0.1.0"



def __getattr__(name):
    # The generative entry points load the generative package (and its
    # providers' SDKs) only when someone asks for them.
    if name in ("generative_feedback", "generative_solve"):
        from . import genai

        value = getattr(genai, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | {"generative_feedback", "generative_solve"})


def solve(model_path, data_path=None, solver="scipy"):
    """Solve the model file with its optional data file on the back end `solver`
    ("scipy" or "gurobi") and return the results record."""
    from zarvo.zarvo_core import solve as _solve

    return _solve(model_path, data_path, solver=solver)
