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


# A ray along which the objective improves says nothing about a point: UNBOUNDED is the
# answer only where the rows have one, on every road. (name, model, status)
RAYS = [
    # x <= 1 meets neither x >= 2 (b = 0) nor x >= 3 (b = 1); y grows without end
    ("a ray without any point",
     "dvar float x in 0..1; dvar float y in 0..infinity; dvar boolean b;\nmaximize y;\n"
     "subject to { b == 0 => x >= 2; b == 1 => x >= 3; }", "INFEASIBLE"),
    # 2x == 1 has no whole x; the relaxation (x = 0.5) lets y grow without end
    ("a ray of the relaxation alone", "dvar int x; dvar float y; maximize y; subject to { 2*x == 1; }",
     "INFEASIBLE"),
    # b = 1, x = y = 0 and z going down meet every row: x + y + z falls without end
    ("a ray from a point, z without a bound",
     "dvar float x; dvar float y; dvar float z; dvar boolean b; minimize x + y + z;\n"
     "subject to { x >= 0; y <= 5; b == 1 => x - y + z <= 3; b == 0 => x - y + z >= 10; }", "UNBOUNDED"),
    # b = 0 leaves x free within 0..1 and y grows without end
    ("a ray from a point, beside a flag",
     "dvar float x in 0..1; dvar float y; dvar boolean b; maximize y; subject to { b == 1 => x >= 0.5; }",
     "UNBOUNDED"),
]


@pytest.mark.parametrize("name, model, status", RAYS, ids=[c[0] for c in RAYS])
def test_unbounded_only_with_a_point(tmp_path, capsys, road, name, model, status):
    result = solve_on(road, tmp_path, model)
    assert result["status"] == status, result.get("message")
    assert result.get("objective_value") is None and "solution" not in result


def test_no_big_m_rests_on_crossed_bounds(tmp_path, capsys):
    # With the rows' bounds crossed, x keeps its declared bounds (none): its disequality is
    # a pair of indicator constraints, every number in the rows a small one.
    _ast, script, _data = zarvo_core.OPLCompiler().compile_model(CROSSED[0][1], solver="gurobi")
    rows = constraint_section(script)
    assert sum("addGenConstrIndicator(" in line for line in rows) == 2
    assert max(abs(float(n)) for line in rows for n in re.findall(r"\d+(?:\.\d+)?(?:e[+-]?\d+)?", line)) <= 20


# Sums with a filter or a tuple pattern bound their columns as any other sum does: the
# filter (data and loop indices only) decides the row's terms, here as in the row itself.
PAIR = """{int} P = {1, 2};
tuple Pair {int a; int b;}
{Pair} Rs = {<p, q> | p in P, q in P};
float s[P] = [5, 7];
dvar float+ x[P][P];
dvar boolean b[P][P];
minimize sum(p in P, q in P) (x[p][q] + 10*b[p][q]);
subject to {
  forall(p in P) SUPPLY <= s[p];
  forall(q in P) sum(p in P) x[p][q] >= 3;
  forall(p in P, q in P) b[p][q] == 0 => x[p][q] <= 0;
}
"""

TRANSPORT = """tuple Route {int from; int to; float cost; float fixed;}
{int} Plants = {1, 2};
{int} Customers = {1, 2, 3};
{Route} Routes = {<1, 1, 2, 10>, <1, 2, 4, 20>, <1, 3, 5, 15>, <2, 2, 3, 12>, <2, 3, 1, 8>};
float supply[Plants] = [20, 15];
float demand[Customers] = [8, 10, 12];
dvar float+ ship[Routes];
dvar boolean use[Routes];
minimize sum(r in Routes) (r.cost*ship[r] + r.fixed*use[r]);
subject to {
  forall(p in Plants) sum(r in Routes: r.from == p) ship[r] <= supply[p];
  forall(c in Customers) sum(r in Routes: r.to == c) ship[r] >= demand[c];
  forall(r in Routes) LINK;
}
"""

FILTERED = [
    # Each column needs 3 from one x (a flag of 10 each): x[1][1] = x[2][2] = 3 gives 6 + 20.
    ("no filter", PAIR.replace("SUPPLY", "sum(q in P) x[p][q]"), 26),
    ("a filter that keeps every term", PAIR.replace("SUPPLY", "sum(q in P: q != 0) x[p][q]"), 26),
    ("a filter on the outer index", PAIR.replace("SUPPLY", "sum(q in P: p == p) x[p][q]"), 26),
    ("a tuple pattern with a filter", PAIR.replace("SUPPLY", "sum(<p2, q> in Rs: p2 == p) x[p2][q]"), 26),
    # Customer 1 only from plant 1 (8 * 2 + 10); plant 2 sends its 12 to customer 3
    # (12 + 8) and plant 1 the 10 of customer 2 (40 + 20): 26 + 20 + 60. Sending 3 of them
    # from plant 2 instead saves 3 and costs the route's 12; a plant 1 to 3 route costs more.
    ("fixed-charge transport", TRANSPORT.replace("LINK", "use[r] == 0 => ship[r] <= 0"), 106),
    ("fixed-charge transport, a disjunction",
     TRANSPORT.replace("LINK", "(ship[r] <= 0) || (use[r] == 1)"), 106),
    ("fixed-charge transport, a tuple pattern",
     TRANSPORT.replace("sum(r in Routes: r.from == p) ship[r]",
                       "sum(<f, t, k, g> in Routes: f == p) ship[<f, t, k, g>]")
     .replace("LINK", "use[r] == 0 => ship[r] <= 0"), 106),
    # The filter leaves x[p][1] out of the supply rows: x[p][1] <= 100 only. Column 1 needs
    # 9 from one x (19) and column 2 3 from one (13). Bounds taken from the rows as if
    # unfiltered (x[1][1] <= 5, x[2][1] <= 7) would cut that off and give 42.
    ("a filter that leaves a column to another row",
     PAIR.replace("SUPPLY", "sum(q in P: q >= 2) x[p][q]")
     .replace("forall(q in P) sum(p in P) x[p][q] >= 3;",
              "forall(p in P) sum(q in P) x[p][q] <= 100;\n"
              "  sum(p in P) x[p][1] >= 9;\n  sum(p in P) x[p][2] >= 3;"), 32),
]


@pytest.mark.parametrize("name, model, objective", FILTERED, ids=[c[0] for c in FILTERED])
def test_filtered_sums_bound_their_columns(tmp_path, capsys, road, name, model, objective):
    result = solve_on(road, tmp_path, model)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(objective, abs=1e-6)


# The optimum on the bound that a filtered row gives: each p ships all of s[p] (the big-M of
# its links rests on that bound) and pays one flag, over continuous and whole x. The oracle
# enumerates the whole points and the flags; the continuous optimum is at the same vertex.
AT_THE_BOUND = """{int} P = {1, 2};
float s[P] = [5, 7];
dvar KIND x[P][P];
dvar boolean b[P][P];
maximize sum(p in P, q in P) (x[p][q] - b[p][q]);
subject to {
  forall(p in P) sum(q in P: q != 0) x[p][q] <= s[p];
  forall(p in P, q in P) b[p][q] == 0 => x[p][q] <= 0;
}
"""


def _enumerated_optimum():
    """max of sum(x) - sum(b) over whole x >= 0 with each p's row within s[p] and x[p][q] > 0
    only where b[p][q] is 1."""
    import itertools
    best = None
    s = {1: 5, 2: 7}
    for x11, x12, x21, x22 in itertools.product(range(6), range(6), range(8), range(8)):
        x = {(1, 1): x11, (1, 2): x12, (2, 1): x21, (2, 2): x22}
        if x11 + x12 > s[1] or x21 + x22 > s[2]:
            continue
        value = sum(x.values()) - sum(1 for v in x.values() if v > 0)  # the fewest flags
        best = value if best is None else max(best, value)
    return best


@pytest.mark.parametrize("kind", ["float+", "int+"])
def test_the_optimum_on_a_bound_that_a_filtered_row_gives(tmp_path, capsys, road, kind):
    expected = _enumerated_optimum()
    assert expected == 10  # 5 - 1 + 7 - 1
    result = solve_on(road, tmp_path, AT_THE_BOUND.replace("KIND", kind))
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(expected, abs=1e-6)


def test_a_filter_keeps_its_terms_out_of_the_derived_bounds(tmp_path, capsys, road):
    # q >= 2 leaves x[p][1] without an upper bound on the sparse back end: it declines,
    # naming both; the indicator constraints of Gurobi need none (26, as above).
    model = PAIR.replace("SUPPLY", "sum(q in P: q >= 2) x[p][q]")
    result = solve_on(road, tmp_path, model)
    if road.startswith("gurobi"):
        assert result["status"] == "OPTIMAL"
        assert result["objective_value"] == pytest.approx(26, abs=1e-6)
        return
    assert result["status"] == "ERROR"
    assert result["message"].startswith("The constraint at line 11 needs an upper bound of 'x_1_1', 'x_2_1' that "
                                        "the model does not give")


def test_a_filter_over_a_decision_variable_gives_no_row(tmp_path, capsys, road):
    # The row cannot be told before the solve: it bounds nothing, and the model is refused.
    model = PAIR.replace("SUPPLY", "sum(q in P: (x[p][q] >= 1) + 0 >= 1) x[p][q]")
    with pytest.raises(Exception, match="filter of a sum"):
        solve_on(road, tmp_path, model)


# Six start times bounded below only: each disjunct "s[i] + p[i] <= s[j]" needs the upper
# bound of s[i], which no row gives (the makespan has none). Gurobi: 17 = the sum of the
# durations, without idle time from the first release at 0.
SEQUENCING = """range J = 1..6;
float p[J] = [3, 2, 4, 1, 5, 2];
float r[J] = [0, 1, 0, 2, 1, 0];
dvar float s[J];
dvar float+ makespan;
minimize makespan;
subject to {
  forall(i in J) s[i] >= r[i];
  forall(i in J) makespan >= s[i] + p[i];
  forall(i in J, j in J: i < j) (s[i] + p[i] <= s[j]) || (s[j] + p[j] <= s[i]);
}
"""
SIX = "'s_1', 's_2', 's_3', 's_4', 's_5', 's_6'"

# x lacks its upper bound for "x <= -2e6" and its lower one for "x >= 7"; y its lower one.
BOTH_SIDES = """dvar float x; dvar float t; dvar float y; dvar boolean z;
maximize 3000000*(1 - z) - t + y;
subject to {
  t >= x; t >= -x; y <= 5;
  (x <= -2000000) + z >= 1;
  (y >= 3) || (x >= 7);
}
"""

DECLINED = [
    ("sequencing", SEQUENCING,
     f"The constraint at line 10 needs an upper bound of {SIX} that the model does not give, so no answer can "
     f"rest on its big-M rows. Declare a bound for {SIX} (for example 'in 0..100') or bound it with a "
     "constraint.",
     [f"Variable 's_{i}' has no finite upper bound" for i in range(1, 7)]),
    ("both sides", BOTH_SIDES,
     "The constraint at line 5, 6 needs an upper bound of 'x' and a lower bound of 'x', 'y' that the model "
     "does not give, so no answer can rest on its big-M rows. Declare a bound for 'x', 'y' (for example "
     "'in 0..100') or bound it with a constraint.",
     ["Variable 'x' has no finite upper bound", "Variable 'x' has no finite lower bound",
      "Variable 'y' has no finite lower bound"]),
]


@pytest.mark.parametrize("road", ["highs", "highs-script"])
@pytest.mark.parametrize("name, model, message, warnings", DECLINED, ids=[c[0] for c in DECLINED])
def test_the_decline_names_every_variable_with_the_bound_it_lacks(tmp_path, capsys, caplog, road, name, model,
                                                                 message, warnings):
    with caplog.at_level("WARNING", logger="zarvo.sparse_backend"):
        result = solve_on(road, tmp_path, model)
    assert result["status"] == "ERROR"
    assert result["message"] == message
    if road == "highs":
        logged = [rec.getMessage() for rec in caplog.records if "BIG_M_DEFAULT" in rec.getMessage()]
        assert [text.split(";")[0] for text in logged] == warnings


def test_gurobi_solves_the_sequencing_model(tmp_path, capsys, gurobipy):
    result = solve_on("gurobi", tmp_path, SEQUENCING)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(17, abs=1e-6)
