"""Filters that compare an iterator (or +, -, *, / of it with data) with data keep
intervals of its whole-number range: the loop walks those members only, so a filter
that keeps three members of 500,000,000 builds at once, with the rows, columns, scripts
and errors of the member-by-member walk."""

import pytest

from build_roads import assert_same_every_way
from model_files import model_files
from script_roads import road, solve_on  # noqa: F401  (road is a fixture)
from zarvo import zarvo_cli

# Every place a filter is read: a sum on a constraint side, a sum of data (read by the
# bound pre-pass and the evaluator), the objective, a forall block, a sum inside a
# compiled forall body. The coefficient of x[2] is the sum of the kept members.
SHAPES = """
int n = 3;
float h = 3.5;
int n1 = 9223372036854775806;
int a[i in 1..60] = 30 - i;
dvar float+ x[1..6];
minimize sum(i in 1..60: FILTER) i * x[3] + x[1];
subject to {
  c1: x[1] >= sum(i in 1..60: FILTER) i * x[2] + 1;
  c2: x[4] >= sum(i in 1..60: FILTER) i;
  forall(i in 1..60: FILTER) x[5] >= i;
  forall(j in 1..2) x[6] >= sum(i in 1..60: FILTER) x[j] - j;
}
"""

FILTERS = [
    "i <= 3",
    "i < 3",
    "i <= h",
    "i >= 58",
    "i > n && i < 10",
    "i == 7",
    "i == h",
    "i != 7",
    "!(i >= 4)",
    "i <= 2 || i >= 58",
    "(i >= 3) && !(i == 5) && i <= 8",
    "2 * i - 1 >= 115",
    "-i >= -3",
    "i / 2 <= 2",
    "n * (i + 1) <= 12",
    "i - n1 >= 0",
    "n > 2 && i <= 3",
    "n > 5 && i <= 3",
    "i >= 1000000",
    "3 >= i",
    # Not narrowed: the member-by-member walk, as before.
    "i * i <= 9",
    "i + n1 >= 0",  # the whole-number overflow at i = 2, raised on both roads
    "n1 - i >= 0 && i <= 2",
    # Not narrowed, tested by the compiled filter member by member.
    "i * i <= 100",
    "a[i] > 0",
    "a[i] * h >= 3 || !(i * 2 != 50)",
    "i * h == 7",
    "i * i * n1 >= 0",  # the whole-number overflow, left to the evaluator
    "a[i + 1] >= 0",  # a read outside the array at i = 60, the same error
]


@pytest.mark.parametrize("road_name", ["problem", "script"])
@pytest.mark.parametrize("filter_text", FILTERS)
def test_narrowed_filters_build_what_the_member_walk_builds(filter_text, road_name):
    assert_same_every_way(SHAPES.replace("FILTER", filter_text), "", road_name)


def test_filters_over_several_iterators_build_what_the_member_walk_builds():
    model = """
    int m = 2;
    dvar float+ x[1..5][1..5];
    minimize sum(i in 1..5, j in 1..5: i < 3 && j >= m) x[i][j];
    subject to {
      forall(i in 1..5, j in 1..5: i >= 4 && j != 2) x[i][j] >= i + j;
      forall(i in 1..5, j in 1..5: i < j) x[i][j] >= 1;
      sum(i in 1..5, j in 1..5: i == 2 || j == 2) x[i][j] >= 3;
      sum(i in 1..5, j in 1..5: i * j == 6 && i < j) x[i][j] >= 2;
      forall(k in 1..3) sum(i in 1..5, j in 1..5: i + k < j) x[i][j] >= k;
    }
    """
    for road_name in ("problem", "script"):
        assert_same_every_way(model, "", road_name)


# (name, model, objective) with the optimum worked by hand; the ranges are far longer
# than a member-by-member walk could finish.
LONG = [
    ("a side sum keeps 3 of 500,000,000", """
dvar float+ x[1..2];
minimize x[1];
subject to {
  c: x[1] >= sum(i in 1..500000000: i <= 3) x[2];
  x[2] >= 1;
}
""", 3),
    ("an objective sum keeps none: i - n1 never reaches 0", """
int n1 = 9223372036854775806;
dvar float+ y[1..2];
minimize y[1] + sum(i in 1..10000000: i - n1 >= 0) y[2];
subject to { y[1] >= 1; y[2] >= 5; }
""", 1),
    ("a forall keeps 4 of 500,000,000", """
dvar float+ y;
minimize y;
subject to { forall(i in 1..500000000: i <= 3 || i == 499999999) y >= i; }
""", 499999999),
    ("float data against an int iterator", """
float h = 3.5;
dvar float+ y;
minimize y;
subject to { y >= sum(i in 1..100000000: i <= h && !(i == 2)) i; }
""", 4),
]


@pytest.mark.parametrize("name, model, objective", LONG, ids=[c[0] for c in LONG])
@pytest.mark.parametrize("road_name", ["highs", "highs-script"])
def test_long_filtered_loops_solve_on_the_highs_roads(tmp_path, road_name, name, model, objective):
    result = solve_on(road_name, tmp_path, model)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(objective)


@pytest.mark.parametrize("out", ["lp", "mps"])
def test_long_filtered_loops_export(tmp_path, capsys, out):
    mod, _ = model_files(tmp_path, LONG[0][1])
    target = tmp_path / f"m.{out}"
    assert zarvo_cli.main(["solve", mod, "--out", out, "--out-file", str(target)]) == 0
    assert target.exists()


# The same filters over short ranges, on every road (the Gurobi scripts walk their loops).
SHORT = """
int n = 3;
float h = 3.5;
dvar float+ x[1..3];
minimize x[1] + x[2] + sum(i in 1..50: i - n >= 45) x[3];
subject to {
  x[1] >= sum(i in 1..50: i <= h || i == 50) i;
  forall(i in 1..50: 2 * i > 97 && i != 49) x[2] >= i;
  x[3] >= 1;
}
"""


def test_short_filtered_loops_on_every_road(tmp_path, road):
    result = solve_on(road, tmp_path, SHORT)
    # x1 = 1 + 2 + 3 + 50, x2 = 50, the objective's sum keeps i = 48..50: 3 * x3 = 3.
    assert result["objective_value"] == pytest.approx(56 + 50 + 3)
