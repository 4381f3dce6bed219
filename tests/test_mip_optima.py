"""MIP answers that are optima, not only feasible points: wide integer domains behind
big-M rows, a production plan with activation flags, large models padded past the size at
which the solver's presolve matters, infeasible models that the solver settles at once, and
continuous sides held within a hair of the constant they are compared with.

Every optimum is worked out independently: by enumeration (the item family below, over
the points where feasibility can change), by hand, or by the comment beside the case.
"""

import itertools
import random

import pytest

import zarvo
from zarvo.diagnostics import SemanticError
from model_files import model_files

# x = 875161, y = 1: x >= 528092 holds y to 1, and x + y <= 875162.
WIDE_IMPLICATION = """
dvar int x in 0..1000000;
dvar int y in 0..3;
maximize 2*x + 4*y;
subject to { (x >= 528092) => (y <= 1); x + y <= 875162; }
"""

# Two independent items: x1 = 16779, y1 = 1 (6*16779 - 3 = 100671) and x2 = 14829, y2 = 2
# (5*14829 + 10 = 74155): 174826 (every point of the y's enumerated, x at its largest).
TWO_WIDE_ITEMS = """
dvar int x1 in 0..20000; dvar int y1 in 0..3; dvar int x2 in 0..20000; dvar int y2 in 0..3;
maximize 6*x1 - 3*y1 + 5*x2 + 5*y2;
subject to { (x1 <= 14262) || (y1 >= 1); (x2 <= 9184) || (y2 >= 1);
x1 + y1 <= 16780; x2 + y2 <= 14831; (x1 > 1782) => (y1 < 3); (x2 > 1945) => (y2 < 2); }
"""

PRODUCTION_PLAN = """
int n = 3; range N = 1..n;
int m = 4; range M = 1..m; range M1 = 1..m+1;
int demands[N][M] = [[5300, 1200, 7400, 5300], [4500, 5400, 6500, 7200], [4400, 6700, 12500, 13200]];
float unitPrices[N] = [124, 109, 115];
float activationCosts[N] = [150000, 150000, 100000];
float productionCosts[N] = [73.30, 53.90, 65.40];
int productionQuotas[N] = [500, 540, 550];
int productiveDays[M] = [23, 20, 23, 22];
float storageCosts[N] = [3.50, 4.00, 3.00];
int storageCapacity = 800;
dvar int+ produced[N][M];
dvar int+ consumed[N][M];
dvar int+ stocked[N][M1];
dvar boolean activated[N][M];
maximize sum(i in N, j in M) unitPrices[i] * consumed[i][j] - sum(i in N, j in M) productionCosts[i] * produced[i][j]
       - sum(i in N, j in M) activationCosts[i] * activated[i][j] - sum(i in N, j in M1) storageCosts[i] * stocked[i][j];
subject to {
  forall(i in N, j in M) activated[i][j] == (produced[i][j] >= 1);
  forall(i in N) {
    stocked[i][1] == 0;
    forall(j in M) {
      stocked[i][j] + produced[i][j] - consumed[i][j] == stocked[i][j + 1];
      consumed[i][j] <= demands[i][j];
    }
  }
  forall(j in M) sum(i in N) produced[i][j] / productionQuotas[i] <= productiveDays[j];
  forall(j in M1) sum(i in N) stocked[i][j] <= storageCapacity;
}
"""
# The plan's optimum (a second solver and HiGHS on the model's own LP file agree; the
# sparse back end once reported 1622609.4 here).
PRODUCTION_OPTIMUM = 1622656


def solve(tmp_path, model, solver="scipy"):
    return zarvo.solve(model_files(tmp_path, model)[0], solver=solver)


@pytest.mark.parametrize("model, optimum", [
    (WIDE_IMPLICATION, 1750326),
    (TWO_WIDE_ITEMS, 174826),
    (PRODUCTION_PLAN, PRODUCTION_OPTIMUM),
], ids=["wide implication", "two wide items", "production plan"])
def test_mip_with_wide_domains_reaches_its_optimum(tmp_path, capfd, solver, model, optimum):
    result = solve(tmp_path, model, solver)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-6)


def test_exported_script_reaches_the_same_optimum(capfd):
    """The script of `--out py` decides as the solve does."""
    for model, optimum in ((WIDE_IMPLICATION, 1750326), (TWO_WIDE_ITEMS, 174826),
                           (PRODUCTION_PLAN, PRODUCTION_OPTIMUM)):
        _ast, script, _data = zarvo.zarvo_core.OPLCompiler().compile_model(model)
        namespace = {}
        exec(compile(script, "<exported script>", "exec"), namespace)
        record = namespace["results_container"]["scipy_output"]
        assert record["status"] == "OPTIMAL", record.get("message")
        assert record["objective_value"] == pytest.approx(optimum, abs=1e-6)


# --- a family of items over wide integer domains -----------------------------------------

TOP = 1_000_000


def draw_items(seed, count):
    """`count` items (objective weights a, b and thresholds p, q, r, s) for x in 0..TOP and
    y in 0..3."""
    rng = random.Random(seed)
    return [dict(a=rng.randint(1, 6), b=rng.randint(-5, 5), p=rng.randint(1, TOP), q=rng.randint(1, TOP),
                 r=rng.randint(1, TOP), s=rng.randint(1, TOP)) for _ in range(count)]


def item_holds(t, x, y):
    return ((not x >= t["p"] or y <= 1) and (x <= t["q"] or y >= 2) and ((x > t["r"]) == (y < 3))
            and x + y < t["s"])


def item_optimum(t, top=TOP):
    """The best a*x + b*y of one item (None without a feasible point): feasibility changes
    only next to p, q, r and s - y, so the best point of each y lies at one of those places
    or at an end of x's range 0..top."""
    best = None
    for y in range(4):
        for k, d in itertools.product((0, top, t["p"], t["q"], t["r"], t["s"] - y), range(-2, 3)):
            x = min(top, max(0, k + d))
            if item_holds(t, x, y):
                value = t["a"] * x + t["b"] * y
                best = value if best is None else max(best, value)
    return best


def items_model(items, padding=0):
    # On whole x and y, (x > r) == (y < 3) is written (x >= r + 1) == (y <= 2): truth values
    # compared with each other take no strict comparison.
    lines = [f"range I = 1..{len(items)};", f"dvar int x[I] in 0..{TOP};", "dvar int y[I] in 0..3;"]
    if padding:
        lines.append(f"dvar boolean unused[1..{padding}];")
    lines.append("maximize " + " + ".join(f"{t['a']}*x[{i}] + {t['b']}*y[{i}]" for i, t in enumerate(items, 1)) + ";")
    lines.append("subject to {")
    for i, t in enumerate(items, 1):
        lines += [f"  (x[{i}] >= {t['p']}) => (y[{i}] <= 1);", f"  (x[{i}] <= {t['q']}) || (y[{i}] >= 2);",
                  f"  (x[{i}] >= {t['r'] + 1}) == (y[{i}] <= 2);", f"  x[{i}] + y[{i}] < {t['s']};"]
    lines.append("}")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("seed", range(20))
def test_item_optimum_is_the_best_point_of_a_range_walked_through(seed):
    """The oracle against every point of a range small enough to walk."""
    rng = random.Random(seed)
    t = dict(a=rng.randint(-6, 6), b=rng.randint(-5, 5), p=rng.randint(1, 60), q=rng.randint(1, 60),
             r=rng.randint(1, 60), s=rng.randint(1, 60))
    values = [t["a"] * x + t["b"] * y for x in range(61) for y in range(4) if item_holds(t, x, y)]
    assert item_optimum(t, top=60) == (max(values) if values else None)


@pytest.mark.parametrize("seed, count, padding", [
    (1, 3, 0), (5, 3, 0), (5, 3, 2000), (24, 3, 2000), (4, 400, 0),
], ids=["three items", "three items (2)", "three items padded", "three items padded (2)", "400 items"])
def test_items_over_wide_domains_reach_their_optimum(tmp_path, capfd, seed, count, padding):
    items = draw_items(seed, count)
    if any(item_optimum(t) is None for t in items):
        pytest.skip("an item without a feasible point")
    result = solve(tmp_path, items_model(items, padding))
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(sum(item_optimum(t) for t in items), abs=1e-6)


# --- infeasible models that the solver settles at once ------------------------------------

@pytest.mark.parametrize("model", [
    # Twice a count is never odd.
    "int N = 1500; range I = 1..N; dvar int x[I] in 0..3; minimize sum(i in I) x[i];\n"
    "subject to { twice: 2 * sum(i in I) (x[i] >= 2) == 1001; }",
    # An even sum is never odd.
    "int N = 2000; range I = 1..N; dvar int x[I] in 0..3; minimize sum(i in I) x[i];\n"
    "subject to { sum(i in I) 2 * x[i] == 2001; }",
    # The same count over continuous sides: rows that mix the flags and the columns.
    "int N = 900; range I = 1..N; dvar float x[I] in 0..3; minimize sum(i in I) x[i];\n"
    "subject to { twice: 2 * sum(i in I) (x[i] >= 2) == 1001; }",
    # An odd count beside a continuous column that cannot make up the difference.
    "int N = 900; range I = 1..N; dvar int x[I] in 0..3; dvar float z in 0..1; minimize sum(i in I) x[i] + z;\n"
    "subject to { 2 * sum(i in I) (x[i] >= 2) + z == 1001; z <= 0.5; }",
    # 3x + 2y > 14 and x + y <= 4 need y < -2 below y's bound; z alone would run to -infinity.
    "dvar float x; dvar float y in -2..infinity; dvar float z in -infinity..3; dvar int n in 0..3;\n"
    "dvar boolean b; minimize -3*x + 3*y + 3*z - n - 3*b;\n"
    "subject to { (3*x + 2*y <= 14) == false; 3*x + 3*y <= 12; }",
], ids=["odd count", "odd sum", "odd count of continuous sides", "odd count beside a continuous column",
        "strict row beyond a bound, an unbounded relaxation"])
def test_an_infeasible_mip_is_infeasible(tmp_path, capfd, model):
    result = solve(tmp_path, model)
    assert (result["status"], result["objective_value"]) == ("INFEASIBLE", None)


# --- continuous sides a hair from the constant they are compared with ---------------------

FLOATS = "dvar float x in 0..10; dvar float y in 0..8;\nmaximize y;\n"


@pytest.mark.parametrize("rows, optimum", [
    # 2.9999995 < 3: nothing binds y.
    ("(x >= 3) => y <= 5; x == 2.9999995;", 8),
    # 3.000005 > 3: y is held to 5.
    ("(x > 3) => y <= 5; x == 3.000005;", 5),
    # At the constant itself each comparison is read as it is.
    ("(x >= 3) => y <= 5; x == 3;", 5),
    ("(x > 3) => y <= 5; x == 3;", 8),
    ("(x == 3) => y <= 5; x == 3;", 5),
    ("(x == 3) => y <= 5; x == 3.0000005;", 8),
    ("(x <= 3) => y <= 5; x == 3.0000005;", 8),
    ("(x < 3) => y <= 5; x == 2.9999995;", 5),
    # The same comparisons as truth values.
    ("(x >= 3) + (y >= 6) >= 1; x == 2.9999995;", 8),
    ("(x >= 3) == (y <= 5); x == 2.9999995;", 8),
    ("(x >= 3) == (y <= 5); x == 3;", 5),
    ("(x <= 3) != (y <= 5); x == 3.0000005;", 5),
    ("(x == 3) == (y <= 5); x == 3;", 5),
    ("(x == 3) == (y <= 5); x == 2.9999995;", 8),
    ("(x != 3) == (y >= 6); x == 3.0000005;", 8),
    ("!(x >= 3) || y <= 5; x == 2.9999995;", 8),
    # x free: every x meets one of two complementary antecedents, so y is held to 5
    # (readings that overlapped next to 3 let x escape both and gave 8)
    ("(x >= 3) => y <= 5; (x <= 3) => y <= 5;", 5),
    ("(x >= 3) => y <= 5; (x < 3) => y <= 5;", 5),
    ("(x == 3) => y <= 5; (x < 3) => y <= 5; (x > 3) => y <= 5;", 5),
], ids=lambda v: v if isinstance(v, str) else None)
def test_a_value_next_to_the_constant_is_read_one_way_never_neither(tmp_path, capfd, rows, optimum):
    result = solve(tmp_path, FLOATS + "subject to { " + rows + " }")
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-6)


def test_a_disequality_antecedent_is_refused(tmp_path, capfd):
    with pytest.raises(Exception, match="Unsupported implication comparison operator"):
        solve(tmp_path, FLOATS + "subject to { (x != 3) => y <= 5; x == 3; }")


# Inside a loop each pass has a side of its own: one pass sits just below its constant and
# another just above, so no one gap fits both (x - K[1] = -2e-7, x - K[2] = 1e-7, and the
# same with z[1] - 3 = -2e-7, z[2] - 3 = 2e-7 on columns of their own).
LOOP_HEAD = """float K[1..3] = [3, 2.9999997, 1];
{string} S = {"a", "b"}; float KS[S] = [3, 2.9999997];
dvar float x in 0..10; dvar float y in 0..8; dvar float z[1..2] in 0..10;
maximize y;
subject to { x == 2.9999998; z[1] == 2.9999998; z[2] == 3.0000002;
"""


@pytest.mark.parametrize("rows, optimum", [
    # pass 1 fails, pass 2 holds: y <= 5 - 2
    ("forall(i in 1..2) (x >= K[i]) => y <= 5 - i;", 3),
    ("forall(i in 1..2) (z[i] >= 3) => y <= 4 + i;", 6),
    ("forall(s in S) (x >= KS[s]) => y <= 4;", 4),
    ("forall(i in 1..2, j in 1..2) (x >= K[i]) => y <= 5 - i - j;", 1),
    # passes 2 and 3 hold, pass 1 fails: the count is 2
    ("sum(i in 1..3) (x >= K[i]) <= 2;", 8),
    ("sum(i in 1..3) (x >= K[i]) == 2;", 8),
    ("(sum(i in 1..3) (x >= K[i]) == 3) == (y >= 6);", 6 - 1e-6),
    # x equals no K[i]
    ("sum(i in 1..3) (x == K[i]) >= 1 => y <= 5;", 8),
    ("forall(i in 1..3) (x == K[i]) => y <= 5;", 8),
], ids=lambda v: v if isinstance(v, str) else None)
def test_each_pass_of_a_loop_reads_its_own_side(tmp_path, capfd, solver, rows, optimum):
    if solver == "scipy" and rows.startswith("(sum("):  # a count compared as a side's value
        with pytest.raises(SemanticError, match="Unsupported operator in binop-with-sum: =="):
            solve(tmp_path, LOOP_HEAD + rows + " }", solver)
        return
    result = solve(tmp_path, LOOP_HEAD + rows + " }", solver)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-5)
