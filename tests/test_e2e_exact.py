"""Exact answers at the edges: strict comparisons on integer sides, continuous sides at a
logical boundary, big-M where no bound is declared, large big-M rows, and statuses.

Every optimum here is worked out by hand (the comment beside each case says how); a
strict comparison on a continuous side has no attained optimum, and the answer is the
limit less the back end's shift. Every case runs on both back ends.
"""

import math

import pytest

from test_e2e_linear import solve as solve_text

# The shift of a strict comparison on a continuous side, per back end.
SHIFT = {"scipy": 1e-6, "gurobi": 1e-5}


INT = "dvar int x in 0..100; dvar int y in 0..100;\n"
FLOAT = "dvar float x in 0..10; dvar float y in 0..10;\n"

# (name, model, status, objective)
CASES = [
    # --- strict comparisons on integer sides: rounded, never shifted by a tolerance
    ("x < 10, max x", INT + "maximize x; subject to { x < 10; }", "OPTIMAL", 9),
    ("x > 4, min x", INT + "minimize x; subject to { x > 4; }", "OPTIMAL", 5),
    ("10x > 40", INT + "minimize x; subject to { 10*x > 40; }", "OPTIMAL", 5),
    ("2x + 3y > 12", INT + "minimize 2*x + 3*y; subject to { 2*x + 3*y > 12; }", "OPTIMAL", 13),
    ("x > 2.5 (fractional bound)", INT + "minimize x; subject to { x > 2.5; }", "OPTIMAL", 3),
    ("x < 2.5 (fractional bound)", INT + "maximize x; subject to { x < 2.5; }", "OPTIMAL", 2),
    ("y < 0 with y in 0..5", "dvar int y in 0..5; minimize y; subject to { y < 0; }", "INFEASIBLE", None),
    ("strict inside forall", "dvar int x[1..3] in 0..10; maximize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..3) x[i] < 2*i; }", "OPTIMAL", 1 + 3 + 5),
    ("strict antecedent on integers", INT + "maximize y - x;\n"
     "subject to { x >= 3; x > 3 => y <= 5; y <= 20; }", "OPTIMAL", 17),
    ("strict consequent on integers", INT + "dvar boolean b; maximize x + 10*b;\n"
     "subject to { b == 1 => x < 7; x <= 20; }", "OPTIMAL", 20),
    # --- continuous sides at the tested value
    ("antecedent x == 3 at its value", FLOAT + "minimize x - y;\n"
     "subject to { x >= 3; (x == 3) => y <= 5; }", "OPTIMAL", lambda eps: 3 - 10 + eps),  # x just above 3 frees y
    ("antecedent x == 3, bound side", FLOAT + "maximize y - 100*x;\n"
     "subject to { x >= 3; (x == 3) => y <= 5; }", "OPTIMAL", lambda eps: 10 - 100 * (3 + eps)),  # x = 3 gives only -295
    ("x != 3, max x", "dvar float x in 0..3; maximize x; subject to { x != 3; }", "OPTIMAL", lambda eps: 3 - eps),
    ("x != 3, min |x - 3| from below", "dvar float x in 0..10; maximize x; subject to { x != 3; x <= 3; }",
     "OPTIMAL", lambda eps: 3 - eps),
    ("b == (x >= 3)", FLOAT + "dvar boolean b; maximize 10*b - x; subject to { b == (x >= 3); }", "OPTIMAL", 7),
    ("x >= 3 => y <= 5 at x = 3", FLOAT + "maximize y - x;\n"
     "subject to { x >= 3; x >= 3 => y <= 5; }", "OPTIMAL", 2),
    ("x >= 3 => y <= 5, x free below", FLOAT + "maximize y - x;\n"
     "subject to { x >= 3 => y <= 5; }", "OPTIMAL", 10),  # x = 0
    ("x > 3 => y <= 5 at x = 3", FLOAT + "maximize y - x;\n"
     "subject to { x >= 3; x > 3 => y <= 5; }", "OPTIMAL", 7),
    ("disjunction at its boundary", FLOAT + "minimize x + y;\n"
     "subject to { x >= 3 || y >= 4; }", "OPTIMAL", 3),
    ("count at its threshold", "dvar float x[1..2] in 0..10; minimize x[1] + 2*x[2];\n"
     "subject to { sum(i in 1..2) (x[i] >= 3) >= 1; }", "OPTIMAL", 3),
    # --- big-M where no finite bound is declared: bounds from the rows
    ("float+ beyond BIG_M_DEFAULT", "dvar float+ x; dvar float+ z; dvar boolean b;\n"
     "maximize x - 100*b; subject to { x + z <= 5000000; x >= 1 => b >= 1; }", "OPTIMAL", 4999900),
    ("bound through a chain of rows", "dvar float+ x; dvar float+ y; dvar boolean b;\n"
     "maximize x - 100*b; subject to { x <= y; y <= 3000000; x >= 1 => b >= 1; }", "OPTIMAL", 2999900),
    ("bound from an equality", "dvar float x; dvar float+ z; dvar boolean b;\n"
     "maximize x - 100*b; subject to { x + z == 2500000; x >= 1 => b >= 1; x >= -5; }", "OPTIMAL", 2499900),
    # x >= 5 sets b: x grows without end at a cost of 10 (the sparse back end decides it
    # without the row whose big-M on x would rest on BIG_M_DEFAULT)
    ("unbounded behind an implication", "dvar float+ x; dvar boolean b;\n"
     "maximize x - 10*b; subject to { x >= 5 => b >= 1; }", "UNBOUNDED", None),
    # --- large big-M rows against the integrality tolerance
    ("capacities 1e7 and 2e7", "dvar boolean o1; dvar boolean o2; dvar float+ x1; dvar float+ x2;\n"
     "minimize 800*o1 + 900*o2 + x1 + x2;\n"
     "subject to { x1 <= 10000000*o1; x2 <= 20000000*o2; x1 + x2 == 7; }", "OPTIMAL", 807),
    ("capacities 1e7 and 2e7, integer flows", "dvar boolean o1; dvar boolean o2; dvar int+ x1; dvar int+ x2;\n"
     "minimize 800*o1 + 900*o2 + x1 + x2;\n"
     "subject to { x1 <= 10000000*o1; x2 <= 20000000*o2; x1 + x2 == 7; }", "OPTIMAL", 807),
    # --- statuses
    ("unbounded MIP", "dvar int x; maximize x; subject to { x >= 0; }", "UNBOUNDED", None),
    ("unbounded LP", "dvar float x; maximize x; subject to { x >= 0; }", "UNBOUNDED", None),
    ("infeasible MIP", "dvar int x; dvar int y; maximize x; subject to { y >= 1; y <= 0; x >= 0; }",
     "INFEASIBLE", None),
]


@pytest.mark.parametrize("name, model, status, objective", CASES, ids=[c[0] for c in CASES])
def test_optimum_known_by_hand(tmp_path, capsys, solver, name, model, status, objective):
    result = solve_text(tmp_path, model, solver=solver)
    if isinstance(status, dict):
        status = status[solver]
    if callable(objective):
        objective = objective(SHIFT[solver])
    assert result["status"] == status, result.get("message")
    if objective is None:
        assert result.get("objective_value") is None  # the Gurobi record of a failed solve holds no value
    else:
        assert result["objective_value"] == pytest.approx(objective, abs=1e-7)
        assert math.isfinite(result["objective_value"])


def test_a_solution_at_an_assumed_big_m_names_the_variable(tmp_path, capsys):
    # the flag's row "x <= -2e6" needs a bound above x that the model does not give
    result = solve_text(tmp_path, "dvar float x; dvar float t; dvar boolean y;\n"
                                  "maximize 3000000*(1 - y) - t;\n"
                                  "subject to { t >= x; t >= -x; (x <= -2000000) + y >= 1; }")
    assert result["status"] == "ERROR"
    assert "'x'" in result["message"] and "Declare a bound" in result["message"]


def test_statuses_through_the_command_line_are_valid_json(tmp_path):
    import json
    import subprocess
    import sys

    path = tmp_path / "m.mod"
    path.write_text("dvar int x; maximize x; subject to { x >= 0; }", encoding="utf-8")
    out = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "solve", str(path)], capture_output=True,
                         text=True, check=False)
    record = json.loads(out.stdout)  # strict JSON: no Infinity or NaN
    assert record["status"] == "UNBOUNDED" and record["objective_value"] is None


# MIPs on every road, optima by enumeration of the integer columns: plain ones without
# logic, and logic whose answer the roads reach differently. (name, model, status, objective).
MIPS_BY_HAND = [
    # y = 5, x = -4/3: -3x = 4 (HiGHS once ended this in a solve error).
    ("equality with a negative continuous range", "dvar float x in -1.5..-0.5; dvar int y in 1..5;\n"
     "maximize -3*x; subject to { 3*x + y == 1; }", "OPTIMAL", 4),
    # The LP's optimum (3, 1.5) gives 21; the whole points: (4, 0) gives 20, (3, 1) 19.
    ("knapsack of two rows", "dvar int x in 0..10; dvar int y in 0..10;\n"
     "maximize 5*x + 4*y; subject to { 6*x + 4*y <= 24; x + 2*y <= 6; }", "OPTIMAL", 20),
    # 2x + 3y = 13: (5, 1) and (2, 3); the smaller sum is 5.
    ("whole solutions of an equality", "dvar int x in 0..10; dvar int y in 0..10;\n"
     "minimize x + y; subject to { 2*x + 3*y == 13; }", "OPTIMAL", 5),
    # 2x + 4y is even, never 7.
    ("parity makes it infeasible", "dvar int x in 0..5; dvar int y in 0..5;\n"
     "minimize x; subject to { 2*x + 4*y == 7; }", "INFEASIBLE", None),
    # n = 0..4 needs z >= 2.5n - 3: z - n is 0, -1, 0, 1.5, 3; the best is n = 1.
    ("integer against a continuous cost", "dvar int n in 0..4; dvar float z in 0..10;\n"
     "minimize z - n; subject to { z >= 2.5*n - 3; }", "OPTIMAL", -1),
    # y = -1 lets x reach 1.5; y = -2 only 0.5.
    ("negative integer domain", "dvar int y in -5..-1; dvar float x in -2..2;\n"
     "maximize y + x; subject to { x - y <= 2.5; }", "OPTIMAL", 0.5),
    # y == 0 leaves b <= -0.5 (never) or x >= 3n + 5000.5 > 5000 (beyond x's bound). With
    # presolve HiGHS says infeasible; without it, its first answer fails the check.
    ("infeasible behind wide big-M rows", "dvar float x in -1000..5000; dvar float y in 0..2000;\n"
     "dvar int n in 0..3; dvar boolean b; maximize 2*x - y - n - 2*b;\n"
     "subject to { y <= -2 || y == 0; -y + b <= -0.5 || 3*n - x <= -5000.5; }", "INFEASIBLE", None),
]


@pytest.mark.parametrize("road", ["highs", "highs, later attempts", "gurobi"])
@pytest.mark.parametrize("name, model, status, objective", MIPS_BY_HAND, ids=[c[0] for c in MIPS_BY_HAND])
def test_mip_reaches_its_optimum_on_every_road(request, monkeypatch, tmp_path, capsys, road, name, model, status,
                                       objective):
    """HiGHS (its first attempt, and alone the later ones: tight tolerances without presolve)
    and Gurobi."""
    import zarvo
    from zarvo import highs_direct
    from model_files import model_files

    if road == "gurobi":
        request.getfixturevalue("gurobipy")
    if road == "highs, later attempts":
        attempts = highs_direct.mip_attempts
        monkeypatch.setattr(highs_direct, "mip_attempts", lambda mixed=True: attempts(mixed)[2:])
    result = zarvo.solve(model_files(tmp_path, model)[0], solver="gurobi" if road == "gurobi" else "scipy")
    assert result["status"] == status, result.get("message")
    if objective is None:
        assert result.get("objective_value") is None
    else:
        assert result["objective_value"] == pytest.approx(objective, abs=1e-7)
