"""The example models: their listed optima, and solving them end to end."""

import importlib.util
import math
import pathlib

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# Optimal objectives as listed in examples/README.md.
OPTIMA = {
    "diet": 198 / 91,
    "transport": 970.0,
    "knapsack": 30.0,
    "flow": 53.0,
    "production": 2740.0,
}


# How many solutions reach the optimum (by enumeration for the knapsack, over the optimal
# face for the LPs), as examples/README.md says.
OPTIMAL_SOLUTIONS = {"knapsack": 2}


def load_checker():
    spec = importlib.util.spec_from_file_location("check_optima", EXAMPLES / "check_optima.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_example_is_listed():
    assert sorted(p.stem for p in EXAMPLES.glob("*.mod")) == sorted(OPTIMA)
    readme = (EXAMPLES / "README.md").read_text(encoding="utf-8")
    for name in OPTIMA:
        assert f"`{name}.mod`" in readme


@pytest.mark.parametrize("name", sorted(OPTIMA))
def test_listed_optimum_matches_the_hand_formulation(name):
    optimum, solutions = load_checker().OPTIMA[name]()
    assert optimum == pytest.approx(OPTIMA[name], rel=1e-9)
    assert solutions == OPTIMAL_SOLUTIONS.get(name, 1)


@pytest.mark.parametrize("name", sorted(OPTIMA))
def test_example_solves_to_its_optimum(name):
    from zarvo import _native

    if not hasattr(_native, "parse_model"):
        pytest.skip("the model parser is not built in")
    pytest.importorskip("zarvo.sparse_backend")
    import zarvo

    result = zarvo.solve(str(EXAMPLES / f"{name}.mod"), str(EXAMPLES / f"{name}.dat"), solver="scipy")
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(OPTIMA[name], rel=1e-6, abs=1e-6)


@pytest.mark.parametrize("c, optimum, solutions", [
    ([1, 1], 1.0, math.inf),   # every split of x + y = 1 is optimal
    ([1, 2], 1.0, 1),          # only x = 1, y = 0
])
def test_the_checker_tells_one_optimal_solution_from_several(c, optimum, solutions):
    result = load_checker().lp(c, A_ub=[[-1, -1]], b_ub=[-1], bounds=[(0, None)] * 2)
    assert result == (pytest.approx(optimum), solutions)
