"""Big-M rows against optima worked out by hand, on both back ends: each side of a
comparison relaxed by its own bound, no answer resting on a bound the model does not
have, statuses decided where a big-M would hide them, truth values of integer sides with
decimal coefficients told apart exactly, and bounds derived through rows of several
columns.

The sparse back end solves without the rows whose big-M would rest on an assumed bound
and checks the answer against them (see `zarvo._checked_solve`), in its own solve and in the
script it exports alike; the Gurobi back end writes such rows as indicator constraints.
Where the sparse back end cannot decide without the bound, it refuses with one line naming
the variable and the constraint. Rows whose derived bounds cross admit no point: the answer
is INFEASIBLE, and no big-M is made from such bounds.
"""

import re

import pytest

import zarvo
from zarvo import zarvo_core
from gurobi_script import constraint_section
from model_files import model_files
from script_roads import road, solve_on  # noqa: F401  (road is a fixture)

# The sparse back end's own solve, its exported script run on its own, and the Gurobi back end.
ROADS = ["scipy", "scipy-script", "gurobi"]

# (name, model, status, objective); every optimum is worked out by hand in the comment.
CASES = [
    # --- each side of a comparison from its own bound
    # x >= -5 bounds x below only; w = 1 needs x >= 10 and gains 0.013 - 0.010; best is x = -5
    ("lower bound kept while the upper is open",
     "dvar float x; dvar boolean z; dvar boolean w; maximize 0.013*w - 0.001*x;\n"
     "subject to { x >= -5; z <= (x >= 2000000) + 0; w <= (x >= 10) + 0; }", "OPTIMAL", 0.005),
    # the mirror: x <= 5 only; w needs x <= -10: 0.013 - 0.010
    ("upper bound kept while the lower is open",
     "dvar float x; dvar boolean z; dvar boolean w; maximize 0.013*w + 0.001*x;\n"
     "subject to { x <= 5; z <= (x <= -2000000) + 0; w <= (x <= -10) + 0; }", "OPTIMAL", 0.005),
    # b => x >= 3e6 needs only x's lower bound 0: b = 1 at x = 3e6 gives 10 - 3
    ("implication on a side with a bound",
     "dvar float+ x; dvar boolean b; maximize 10*b - 0.000001*x; subject to { b == 1 => x >= 3000000; }",
     "OPTIMAL", 7),
    # --- no answer rests on an assumed bound
    # y = 1 forces x <= -2e6, so (x >= 0) is false: 3e6 - 2e6
    ("a truth value pushed one way needs no bound on the other side",
     "dvar float x; dvar float t; dvar boolean y; maximize 3000000*y - t;\n"
     "subject to { t >= x; t >= -x; x + 2000000*y <= 0; (x >= 0) + y <= 1; }", "OPTIMAL", 1000000),
    # b = 1 caps x at 3; b = 0 leaves x free: x = 0 at b = 1 gives -10
    ("a binary antecedent over an open side",
     "dvar float+ x; dvar boolean b; minimize x - 10*b; subject to { b == 1 => x <= 3; }", "OPTIMAL", -10),
    # (x >= 5) or (x <= 3) with x in -7..100: the least x is -7
    ("bounds from single-variable rows",
     "dvar float x; minimize x; subject to { x >= -7; x <= 100; (x >= 5) + (x <= 3) >= 1; }", "OPTIMAL", -7),
    # --- statuses a big-M would hide
    ("unbounded beside an implication",
     "dvar float+ x; dvar boolean b; maximize x; subject to { b == 1 => x <= 3; }", "UNBOUNDED", None),
    ("unbounded through a disjunction",
     "dvar float x; dvar float y in 0..2; minimize x; subject to { (y >= 1) || (x <= 0); }", "UNBOUNDED", None),
    ("unbounded with the flag set",
     "dvar float+ x; dvar boolean b; maximize x - 10*b; subject to { x >= 5 => b >= 1; }", "UNBOUNDED", None),
    ("unbounded through both truth values",
     "dvar float x; maximize x; subject to { (x >= 5) + (x <= 3) >= 1; }", "UNBOUNDED", None),
    # z = 1.5 makes -2z < -3 false, so -y + 0.75 < 0: y > 0.75 is allowed
    ("open upper side of an antecedent",
     "dvar float y in -2.5..infinity; dvar float z in -2.5..1.5; minimize -z;\n"
     "subject to { (-y + 0.5*z >= 0) => (-2*z < -3); }", "OPTIMAL", -1.5),
    # y <= 2.5 always holds, so -x + y >= 1.5: x <= y - 1.5 for y = -2
    ("antecedent always true over an open column",
     "dvar float x; dvar int y in -2..-1; minimize y;\n"
     "subject to { ((x >= 4) || (y <= 2.5)) => (-x + y >= 1.5); }", "OPTIMAL", -2),
    # y < -2 and x <= -1 meet no point within y >= -2 and x >= 0
    ("comparisons no point meets over open sides",
     "dvar float x; dvar float y in -2..infinity; minimize x;\n"
     "subject to { x >= 0; (y <= -3) || (x <= -1); }", "INFEASIBLE", None),
    # --- integer sides with decimal coefficients
    # 1e-7 * 4999999 < 0.5, so y may be 1
    ("a decimal coefficient on an integer column",
     "dvar int x in 0..10000000; dvar int y in 0..1; maximize y;\n"
     "subject to { x == 4999999; (0.0000001*x >= 0.5) => y <= 0; }", "OPTIMAL", 1),
    # 1e-7 * 5000000 = 0.5 makes the antecedent true: y = 0
    ("a decimal coefficient at the compared value",
     "dvar int x in 0..10000000; dvar int y in 0..1; maximize y;\n"
     "subject to { x == 5000000; (0.0000001*x >= 0.5) => y <= 0; }", "OPTIMAL", 0),
    # 0.1 x > 0.25 is x >= 3
    ("a strict row on a decimal integer side",
     "dvar int x in 0..10; minimize x; subject to { 0.1*x > 0.25; }", "OPTIMAL", 3),
    # 0.25 x + 0.5 y < 1.1: 0.25 x + 0.5 y <= 1 at x = 4
    ("a strict antecedent on decimal integer sides",
     "dvar int x in 0..4; dvar int y in 0..1; dvar boolean b; maximize x + 10*b;\n"
     "subject to { b == 1 => 0.25*x + 0.5*y < 1.1; y == 1; }", "OPTIMAL", 12),
    # --- bounds through rows of several columns
    # x <= 5 w <= 5e6 lets b = 1 (x = 3e6); (x >= 2) + y <= 1 then sets y = 0
    ("a bound through a row of several columns",
     "dvar float+ x; dvar float w in 0..1000000; dvar boolean b; dvar boolean y; maximize 10*b + y;\n"
     "subject to { x <= 5*w; (x >= 2) + y <= 1; b == 1 => x >= 3000000; }", "OPTIMAL", 10),
]


def solve(tmp_path, model, solver):
    if solver == "scipy-script":
        _ast, script, _data = zarvo_core.OPLCompiler().compile_model(model)
        namespace = {}
        exec(compile(script, "<exported script>", "exec"), namespace)
        return namespace["results_container"]["scipy_output"]
    mod, dat = model_files(tmp_path, model)
    return zarvo.solve(mod, dat, solver=solver)


@pytest.mark.parametrize("solver", ROADS)
@pytest.mark.parametrize("name, model, status, objective", CASES, ids=[c[0] for c in CASES])
def test_optimum_known_by_hand(request, tmp_path, capsys, solver, name, model, status, objective):
    if solver == "gurobi":
        request.getfixturevalue("gurobipy")
    result = solve(tmp_path, model, solver)
    assert result["status"] == status, result.get("message")
    if objective is None:
        assert result.get("objective_value") is None
    else:
        assert result["objective_value"] == pytest.approx(objective, abs=1e-6)


# y = 0 needs x <= -2e6, which costs t = 2e6 and gains 3e6: the optimum is 1e6. The row
# "x <= -2e6 when the flag is set" needs a bound above x, which the model does not have.
NEEDS_A_BOUND = ("dvar float x; dvar float t; dvar boolean y; maximize 3000000*(1 - y) - t;\n"
                 "subject to { t >= x; t >= -x;\n(x <= -2000000) + y >= 1; }")


@pytest.mark.parametrize("road", ["scipy", "scipy-script"])
def test_the_sparse_back_end_refuses_an_answer_that_rests_on_an_assumed_bound(tmp_path, capsys, road):
    result = solve(tmp_path, NEEDS_A_BOUND, road)
    assert result["status"] == "ERROR"
    message = result["message"]
    assert "\n" not in message
    assert "line 3" in message and "'x'" in message and "Declare a bound for 'x'" in message


def test_the_gurobi_back_end_writes_an_indicator_where_a_bound_is_missing(tmp_path, capsys, gurobipy):
    result = solve(tmp_path, NEEDS_A_BOUND, "gurobi")
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(1000000)


def test_a_declared_bound_makes_the_refused_model_solve(tmp_path, capsys):
    bounded = NEEDS_A_BOUND.replace("dvar float x;", "dvar float x in -10000000..10000000;")
    result = solve(tmp_path, bounded, "scipy")
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(1000000)


# Rows whose derived bounds cross admit no point: every road answers INFEASIBLE, and no
# big-M rests on the crossed bounds (passes that went on would drive them apart to 1e15).
CROSSED = [
    # 2y + 5x == 15 and 2x + 5y == 20 give 21y = 70, which no whole y meets
    ("two equalities without a whole point",
     "dvar int x; dvar int y; minimize 0;\n"
     "subject to { x != 1; y >= 1; 2*y + 5*x == 15; 2*y - x <= 8; 2*x + 5*y == 20; }"),
    # the same rows beside a declared bound and an implication
    ("beside a declared bound", "dvar int x in -10..10; dvar int y; dvar boolean b; maximize b;\n"
     "subject to { b == 1 => x >= 3; y >= 1; 2*y + 5*x == 15; 2*x + 5*y == 20; }"),
    # x + y <= 1 with x >= y >= 0.75
    ("continuous rows under a disjunction", "dvar float x; dvar float y; minimize 0;\n"
     "subject to { x + y <= 1; x - y >= 0; y >= 0.75; (x >= 3) || (y <= -5); }"),
]


@pytest.mark.parametrize("name, model", CROSSED, ids=[c[0] for c in CROSSED])
def test_crossed_bounds_prove_the_rows_infeasible(tmp_path, capsys, road, name, model):
    result = solve_on(road, tmp_path, model)
    assert result["status"] == "INFEASIBLE", result.get("message")
    assert result.get("objective_value") is None


def test_no_big_m_rests_on_crossed_bounds(tmp_path, capsys):
    # With the rows' bounds crossed, x keeps its declared bounds (none): its disequality is
    # a pair of indicator constraints, every number in the rows a small one.
    _ast, script, _data = zarvo_core.OPLCompiler().compile_model(CROSSED[0][1], solver="gurobi")
    rows = constraint_section(script)
    assert sum("addGenConstrIndicator(" in line for line in rows) == 2
    assert max(abs(float(n)) for line in rows for n in re.findall(r"\d+(?:\.\d+)?(?:e[+-]?\d+)?", line)) <= 20
