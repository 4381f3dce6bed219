"""Values a solver reads as infinite. HiGHS reads an objective coefficient of 1e20 or more as
infinite (and then fixes the column at a bound, which is no optimum): such an objective is
refused on the HiGHS roads, and Gurobi solves it. HiGHS and Gurobi read a right side (and
HiGHS a bound) of 1e20 or more as no limit, which relaxes the model: an answer that rests on
that reading (a claim of unbounded, a point that misses the limit) is refused in words naming
the value and the limit; an answer that does not rest on it stands."""

import pathlib

import pytest

from script_roads import road, solve_on  # noqa: F401  (road is a fixture)


def _answer(road_name, tmp_path, model):
    """(status, objective or refusal text) of the model on the road."""
    if road_name.startswith("gurobi"):
        try:
            record = solve_on(road_name, tmp_path, model)
        except ValueError as refused:
            return "ERROR", str(refused)
    else:
        record = solve_on(road_name, tmp_path, model)
    if record["status"] == "ERROR":
        return "ERROR", record["message"]
    return record["status"], record.get("objective_value")


def _refused(kind, value):
    return "ERROR", f"{kind} of magnitude {value} is too large to solve (the limit is 1e20)."


_COST = "dvar float x in 0..1; dvar float y in 0..10; maximize 1e20*x + 9.9e19*y; subject to { 10*x + y <= 10; }"
_SIDE = "dvar float x; dvar float y in 0..1; minimize x; subject to { x + y >= -1e20; }"

# (model, {road: answer}); the optimum of each worked out by hand.
CASES = {
    # max 1e20 x over 0..1: 1e20. The script reported inf.
    "cost": ("dvar float x in 0..1; maximize 1e20*x; subject to { x <= 1; }",
             {"highs": _refused("An objective coefficient", "1e+20"), "gurobi": ("OPTIMAL", 1e20)}),
    # x = 0, y = 10 gives 9.9e20; HiGHS fixed x at 1 and reported 1e20 as optimal.
    "cost traded": (_COST, {"highs": _refused("An objective coefficient", "1e+20"), "gurobi": ("OPTIMAL", 9.9e20)}),
    # The optimum is -1e20 - 1 (x = -1e20 - 1, y = 1); every road said UNBOUNDED.
    "right side": (_SIDE, {"highs": _refused("A right side", "1e+20"), "gurobi": _refused("A right side", "1e+20")}),
    "right side, mip": (_SIDE.replace("dvar float x", "dvar int x"),
                        {"highs": _refused("A right side", "1e+20"), "gurobi": _refused("A right side", "1e+20")}),
    # The bound is binding: x = -1e20; HiGHS said UNBOUNDED.
    "binding bound": ("dvar float x in -1e20..5; minimize x; subject to { x <= 5; }",
                      {"highs": _refused("A variable bound", "1e+20"), "gurobi": ("OPTIMAL", -1e20)}),
    # Read as no limit, a side or bound that does not bind changes nothing.
    "slack side": ("dvar float x in 0..4; maximize x; subject to { x <= 1e30; }",
                   {"highs": ("OPTIMAL", 4.0), "gurobi": ("OPTIMAL", 4.0)}),
    "slack bound": ("dvar float x in -1e20..5; minimize x; subject to { x >= -10; }",
                    {"highs": ("OPTIMAL", -10.0), "gurobi": ("OPTIMAL", -10.0)}),
    # Dropping a row relaxes the model: its claim of infeasible stands.
    "infeasible": ("dvar float x in 0..1; minimize x; subject to { x >= 2; x <= 1e25; }",
                   {"highs": ("INFEASIBLE", None), "gurobi": ("INFEASIBLE", None)}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_values_read_as_infinite(road, tmp_path, case):
    model, answers = CASES[case]
    want = answers["gurobi" if road.startswith("gurobi") else "highs"]
    if case == "binding bound" and road.startswith("gurobi"):
        # Gurobi stores a bound of 1e20 or more as infinite when the variable is made, so the
        # script no longer sees the bound the model gives: it still says UNBOUNDED.
        pytest.xfail("Gurobi's script does not yet see a bound it stores as infinite")
    status, value = _answer(road, tmp_path, model)
    if isinstance(want[1], float):
        assert (status, value) == (want[0], pytest.approx(want[1], rel=1e-9))
    else:
        assert (status, value) == want


def test_the_readme_quotes_the_texts():
    readme = " ".join((pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text().split())
    for kind in ("An objective coefficient", "A right side", "A variable bound"):
        assert f'"{kind} of magnitude 1e+20 is too large to solve (the limit is 1e20)."' in readme
