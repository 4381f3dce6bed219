"""Models the solver refuses: a row coefficient of 1e15 or more (HiGHS refuses such a matrix
value; Gurobi's rows go wrong from there on) is refused in words naming the coefficient and
the limit, on every road, and a model HiGHS refuses otherwise ("Model error") is an ERROR,
never INFEASIBLE."""

import pathlib

import pytest

from script_roads import road, solve_on  # noqa: F401  (road is a fixture)

_TWO = "dvar float x in 0..1; dvar float y in 0..1; maximize x + y;\n"


@pytest.mark.parametrize("model, magnitude", [
    # Without the refusal HiGHS's "model error" read as INFEASIBLE (x = y = 1 is feasible: 2).
    (_TWO + "subject to { 1e15 * x <= 2e15; }", "1e+15"),
    (_TWO + "subject to { 1e16 * x + y <= 1e16; }", "1e+16"),
    (_TWO + "subject to { -1e15 * x >= -2e15; }", "1e+15"),
    # Two terms of one column add up to the refused value.
    (_TWO + "subject to { 6e14 * x + 6e14 * x <= 2e15; }", "1.2e+15"),
    # A MIP: the checked solve refuses it.
    ("dvar int x in 0..1; dvar float y in 0..1; maximize x + y; subject to { 1e15 * x <= 2e15; }", "1e+15"),
    # Beside a big-M row that rests on a bound the model does not give.
    ("dvar float x; dvar float y in 0..1; dvar boolean b; maximize y + b;\n"
     "subject to { b == 1 => x + y >= 2; 1e15 * y <= 3e15; }", "1e+15"),
], ids=["1e15", "1e16", "negative", "summed", "mip", "assumed big-M"])
def test_a_coefficient_too_large_is_refused_in_words(road, tmp_path, model, magnitude):
    text = f"A constraint coefficient of magnitude {magnitude} is too large to solve (the limit is 1e15)."
    if road.startswith("gurobi"):
        with pytest.raises(ValueError) as raised:
            solve_on(road, tmp_path, model)
        assert str(raised.value) == text
        return
    record = solve_on(road, tmp_path, model)
    assert (record["status"], record["message"], record["objective_value"]) == ("ERROR", text, None)


def test_a_coefficient_below_the_limit_is_solved(road, tmp_path):
    record = solve_on(road, tmp_path, _TWO + "subject to { 9.99e14 * x <= 2e15; }")
    assert (record["status"], record["objective_value"]) == ("OPTIMAL", pytest.approx(2.0))


@pytest.mark.parametrize("highs_road", ["highs", "highs-script"])
@pytest.mark.parametrize("model", [
    # HiGHS reads a right side of 1e20 or more as infinite, and an equality row with an
    # infinite side as no row it can take.
    "dvar float x; dvar float y in 0..1; maximize y; subject to { x + y == 1e25; }",
    "dvar int x; dvar float y in 0..1; maximize y; subject to { x + y == 1e25; }",
], ids=["lp", "mip"])
def test_a_model_highs_refuses_is_an_error_not_infeasible(tmp_path, highs_road, model):
    record = solve_on(highs_road, tmp_path, model)
    assert (record["status"], record["message"]) == (
        "ERROR", "The solver refused the model. (HiGHS Status 2: Model error)")


def test_the_readme_quotes_both_texts():
    readme = " ".join((pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text().split())
    assert ('"A constraint coefficient of magnitude 1e+15 is too large to solve (the limit is 1e15)."' in readme)
    assert '"The solver refused the model. (HiGHS Status 2: Model error)"' in readme
