"""Forall bodies and objective sums over fixed domains are compiled once and evaluated per
combination; with the compiled roads off, the generator walks the AST for every
combination. Both must give the same problem, the same script and the same errors, also
for shapes the compiled bodies hand back to the general road (per combination or as a
whole), and the debug trace must change neither."""

import logging

import pytest

from build_roads import assert_same_every_way, build
from zarvo import _native
from zarvo.sparse_backend import SciPyCSCCodeGenerator

HEAD = """
int N = ...;
range I = 1..N;
float w[I] = ...;
float k = ...;
{string} Names = ...;
dvar float x[I][I];
dvar float+ y[I];
dvar float z;
dvar float+ s[Names];
dvar float v[-2..1][2..3];
{float} Halves = ...;
{int} Gaps = ...;
dvar float g[Gaps];
float cost[I][1..2] = ...;
float byName[Names] = ...;
"""
DATA = ('N = 4;\nw = [1.5, -2, 0, 3.25];\nk = 2.5;\nNames = {"a", "b", "c"};\n'
        'Halves = {1.0, 2.0, 2.5};\nGaps = {1, 3, 4};\n'
        'cost = [[1, 2], [3, 4.5], [5, 6], [7, 8]];\nbyName = [1.5, 2.5, 3.5];\n')

CASES = {
    "grid rows": """
        minimize sum(i in I, j in I) (2 * x[i][j] + y[i]);
        subject to {
          forall(i in I, j in I) x[i][j] - y[j] >= i;
          forall(i in I, j in I) x[i][j] + y[i] >= 0;
        }""",
    "constants and parameters on both sides": """
        minimize sum(i in I) (w[i] * y[i] - k * z + 3);
        subject to {
          forall(i in I) 2 + y[i] * k - w[i] <= z + i / 2 + N;
          forall(i in I) -y[i] + (z - 1) == -(w[i] - k);
        }""",
    "repeated and cancelling columns": """
        minimize z;
        subject to {
          forall(i in I) y[i] + y[i] - 2 * z + z >= 1;
          forall(i in I) x[i][i] - x[i][i] + z >= i;
          forall(i in I, j in I) x[i][j] - x[j][i] <= 0;
        }""",
    "one variable against a name or a loop value": """
        minimize sum(i in I) y[i];
        subject to {
          forall(i in I) y[i] >= i;
          forall(i in I) y[i] <= k;
          forall(i in I) z >= w[i];
          forall(i in I) x[i][1] == 2;
        }""",
    "string sets, nested blocks and filters": """
        minimize sum(n in Names) s[n] + z;
        subject to {
          forall(n in Names) s[n] + z >= 1;
          forall(i in I: i > 1) forall(j in I: j < i) x[i][j] + x[j][i] + y[i] >= j;
          forall(i in I) { y[i] - z <= N; forall(j in i..N) x[i][j] - y[j] >= 0; }
        }""",
    "arrays by position: negative ranges, whole floats, sets with gaps": """
        minimize sum(i in -2..1, j in 2..3) v[i][j] + sum(n in Gaps) g[n];
        subject to {
          forall(i in -2..1, j in 2..3) v[i][j] - z >= i * j;
          forall(h in Halves: h <= 2) y[h] + v[-2][h + 1] >= h;
          forall(n in Gaps) g[n] + y[n] <= n;
        }""",
    "sums on constraint sides": """
        minimize z;
        subject to {
          forall(i in I) sum(j in I) x[i][j] <= w[i] + N;
          forall(i in I) sum(j in I) x[i][j] - y[i] + sum(n in Names) s[n] >= 0;
          forall(i in I) y[i] + (sum(j in I) (x[i][j] + x[j][i] + w[j])) + z >= k;
          forall(i in I) 1 + sum(j in I, l in I) x[j][l] - sum(j in I) x[i][j] == i + sum(j in I) w[j];
          forall(i in I) sum(j in 1..0) x[i][j] + z >= 0;
        }""",
    "sums the general road takes over": """
        minimize z;
        subject to {
          forall(i in I) y[i] - sum(j in I: j > i) x[i][j] >= 0;
          forall(i in I) sum(j in i..N) x[i][j] <= y[i];
        }""",
    "a count on the other side": """
        minimize z;
        subject to { forall(i in I) sum(j in I) x[i][j] >= sum(j in I) (x[j][i] >= 1); }""",
    "a sum times a number": """
        minimize z;
        subject to { forall(i in I) 2 * sum(j in I) x[i][j] >= 1; }""",
    "parameters by position": """
        minimize sum(i in I, j in 1..2) cost[i][j] * x[i][j];
        subject to {
          forall(i in I, j in 1..2) x[i][j] * cost[i][j] + y[i] >= cost[i][3 - j] - w[i];
          forall(n in Names) s[n] * byName[n] >= byName[n] - 1;
          forall(i in 1..N) sum(j in 1..2) cost[i][j] * x[i][j] <= w[i] + 10;
          forall(i in I) forall(j in 1..2) x[i][j] - cost[i][j] * z >= -w[i];
        }""",
    "shifted indices": """
        minimize sum(t in 2..N) (y[t] - y[t - 1]);
        subject to {
          forall(t in 2..N) y[t] - y[t - 1] <= w[t - 1] + cost[t - 1][1];
          forall(i in 1..N - 1) x[i][i + 1] + x[i + 1][i] >= cost[i + 1][2 - 1];
          forall(i in -2..0, j in 2..3) v[i + 1][j] - v[i][j - 0] + y[i + 3] >= 0;
        }""",
    "a parameter index outside its data": """
        minimize z;
        subject to { forall(i in 1..N + 1) z >= w[i]; }""",
    "a column spelled like a parameter element": """
        dvar float cost_2_1;
        minimize z;
        subject to { forall(i in I, j in 1..2) x[i][j] * cost[i][j] + z >= 1; }""",
    "index below the declared range": """
        minimize z;
        subject to { forall(i in 0..N) y[i] + z >= 1; }""",
    "index out of the declared range": """
        minimize z;
        subject to { forall(i in I) y[i] + y[i + 1] >= 1; forall(i in I) x[i][i + 1] + z >= 0; }""",
    "product of two variables": """
        minimize z;
        subject to { forall(i in I) y[i] * z + z >= 1; }""",
    "text where a number is needed": """
        minimize z;
        subject to { forall(n in Names) z + n >= 1; }""",
    "objective over a dependent domain": """
        minimize sum(i in I, j in i..N) (w[j] * x[i][j] - x[j][i] / 4) + sum(n in Names) 2 * s[n];
        subject to { forall(i in I, j in I) x[i][j] >= -1; }""",
    "objective with a filter and a scalar column": """
        maximize sum(i in I: w[i] > 0) (y[i] + z) - sum(i in I) -(k * y[i]);
        subject to { forall(i in I) y[i] + z <= 10; }""",
}


@pytest.mark.parametrize("road", ["problem", "problem only", "script"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_compiled_bodies_match_the_general_road(case, road, caplog):
    caplog.set_level(logging.CRITICAL, logger="zarvo.sparse_backend")
    model = HEAD + CASES[case]
    assert_same_every_way(model, DATA, road)


def test_error_cases_raise_on_both_roads():
    for case in ("index below the declared range", "index out of the declared range", "product of two variables",
                 "text where a number is needed",
                 "a parameter index outside its data", "a column spelled like a parameter element"):
        assert build(HEAD + CASES[case], DATA, False, "problem").startswith("error: "), case


def test_script_text_off_leaves_the_problem_unchanged():
    model = HEAD + CASES["grid rows"]
    assert build(model, DATA, False, "problem only") == build(model, DATA, False, "problem")
    ast = _native.parse_model(model)
    gen = SciPyCSCCodeGenerator(ast, _native.parse_data(DATA, ast))
    gen.build_problem(script_text=False)
    assert gen.scipy_code_lines == []


def test_blocks_over_literal_ranges_still_narrow_bounds():
    source = """dvar float+ y[1..4]; dvar float x[1..4][1..2];
    minimize sum(i in 1..4) y[i];
    subject to {
      forall(i in 1..4) y[i] <= 5 + i;
      forall(i in 1..4) forall(j in 1..2) x[i][j] >= -j;
      forall(i in 1..4, j in 1..2) x[i][j] + y[i] >= 1;
    }"""
    ast = _native.parse_model(source)
    problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    bounds = dict(zip(problem.var_names, problem.bounds))
    assert bounds["y_2"] == [0.0, 7.0]
    assert bounds["x_3_2"][0] == -2.0
    assert len(problem.b_ub) == 4 + 8 + 8  # a bound is also kept as its row


# Models whose constructs have a compiled road: the debug trace must not move them off it.
DEBUG_TABLE = {
    "forall blocks with plain rows": """
        minimize sum(i in I) y[i];
        subject to { forall(i in I, j in I) x[i][j] - y[j] >= i; forall(i in I) y[i] + z <= N + w[i]; }""",
    "sums with filters": """
        minimize sum(i in I: w[i] > 0) y[i] + z;
        subject to {
          forall(i in I) sum(j in I: j != i) x[i][j] + z >= w[i];
          sum(n in Names: byName[n] >= 2) s[n] <= k;
        }""",
    "logical rows inside forall": """
        dvar boolean b[I];
        minimize sum(i in I) y[i];
        subject to {
          forall(i in I) y[i] - z >= 1;
          forall(i in I) b[i] == 1 => y[i] >= w[i];
          forall(i in I) (y[i] >= 2) || (z <= 1);
          forall(i in I) y[i] != i;
        }""",
}


@pytest.mark.parametrize("case", sorted(DEBUG_TABLE))
def test_debug_logging_keeps_the_compiled_road(case, caplog):
    model = HEAD + DEBUG_TABLE[case]
    quiet = build(model, DATA, False, "problem")
    assert not quiet.startswith("error"), quiet
    caplog.clear()
    caplog.set_level(logging.DEBUG, logger="zarvo.sparse_backend")
    assert build(model, DATA, True, "problem") == quiet
    # The compiled road ran and said so in the trace.
    assert any("constraints compiled over" in r.getMessage() or "objective sum compiled" in r.getMessage()
               for r in caplog.records)
    assert build(model, DATA, False, "problem", compiled=False) == quiet
