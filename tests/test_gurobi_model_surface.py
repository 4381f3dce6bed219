"""Constructs of the wider model surface on the Gurobi back end: membership tests, tuple
patterns and the functions of data. Each model's optimum is worked by hand in its comment
and solved on both back ends, which must agree with it."""

from __future__ import annotations

import contextlib
import io

import pytest

import zarvo
from gurobi_route import requires_gurobi


def solve_both(tmp_path, model, data=""):
    """(status, objective) of the model on the HiGHS road and on the Gurobi road."""
    mod = tmp_path / "m.mod"
    mod.write_text(model, encoding="utf-8")
    dat = None
    if data:
        dat = tmp_path / "m.dat"
        dat.write_text(data, encoding="utf-8")
    answers = []
    for solver in ("scipy", "gurobi"):
        with contextlib.redirect_stdout(io.StringIO()):
            result = zarvo.solve(str(mod), str(dat) if dat else None, solver=solver)
        answers.append((result["status"], result["objective_value"]))
    return answers


PAIRS = "tuple P { int a; int b; }\n{P} S = {<1, 2>, <2, 3>, <3, 1>};\nrange R = 1..3;\n"

MEMBERSHIP_CASES = [
    # Members of S = {1, 3} get 1, the others 5: 1 + 5 + 1 = 7.
    ("in and not in, forall filters", "{int} S = {1, 3};\nrange R = 1..3;\ndvar float+ x[R];\n"
     "maximize sum(i in R) x[i];\nsubject to {\n  forall(i in R: i in S) x[i] <= 1;\n"
     "  forall(i in R: i not in S) x[i] <= 5;\n}", "", 7),
    # Sum filters: members 1, 3 at 0.5 (the if) count once, 2 and 4 at 1 count twice: 1 + 4 = 5.
    ("in and not in, sum filters and if", "{int} S = {1, 3};\nrange R = 1..4;\ndvar float+ x[R];\n"
     "maximize sum(i in R: i in S) x[i] + sum(i in R: i not in S) 2 * x[i];\n"
     "subject to {\n  forall(i in R) x[i] <= 1;\n  forall(i in R) if (i in S) { x[i] <= 0.5; }\n}", "", 5),
    # As values: members weigh 3, the others 1 + 1: 3 + 2 + 3 + 2 = 10.
    ("in as a value and in a conditional", "{int} S = {1, 3};\nrange R = 1..4;\ndvar float+ x[R];\n"
     "maximize sum(i in R) ((i in S) ? 3 : 1) * x[i] + sum(i in R) (i not in S) * x[i];\n"
     "subject to { forall(i in R) x[i] <= 1; }", "", 10),
    # The three pairs of S in the 3 x 3 grid at most 2, the six others at most 1: 6 + 6 = 12.
    ("a tuple in a set of tuples", PAIRS + "dvar float+ x[R][R];\nmaximize sum(i in R, j in R) x[i][j];\n"
     "subject to {\n  forall(i in R, j in R: <i, j> in S) x[i][j] <= 2;\n"
     "  forall(i in R, j in R: <i, j> not in S) x[i][j] <= 1;\n}", "", 12),
    # The same with the set from the data, and only the members bounded tighter: 3 * 2 + 6 * 10 = 66.
    ("a tuple in a set of tuples from the data", "tuple P { int a; int b; }\n{P} S = ...;\nrange R = 1..3;\n"
     "dvar float+ x[R][R];\nmaximize sum(i in R, j in R) x[i][j];\n"
     "subject to {\n  forall(i in R, j in R: <i, j> in S) x[i][j] <= 2;\n"
     "  forall(i in R, j in R) x[i][j] <= 10;\n}", "S = {<1, 2>, <2, 3>, <3, 1>};", 66),
    # Members 1 and 3 at most 2 (the implication's antecedent is data), the others 4; the count
    # over the members allows one of x[1], x[3] above 0: 4 + 4 + 2 + 0 = 10.
    ("in as an antecedent and in a count's filter", "{int} S = {1, 3};\nrange R = 1..4;\n"
     "dvar int x[R] in 0..5;\nmaximize sum(i in R) x[i];\nsubject to {\n  forall(i in R) (i in S) => x[i] <= 2;\n"
     "  forall(i in R) x[i] <= 4;\n  sum(i in R: i in S) (x[i] >= 1) <= 1;\n}", "", 10),
    # Texts from the data: a, c -> 1 and b -> 7: 9.
    ("texts in a set from the data", '{string} S = ...;\n{string} T = ...;\ndvar float+ x[T];\n'
     "maximize sum(t in T) x[t];\nsubject to {\n  forall(t in T) {\n    if (t in S) {\n      x[t] <= 1;\n"
     "    } else {\n      x[t] <= 7;\n    }\n  }\n}", 'S = {"a", "c"};\nT = {"a", "b", "c"};', 9),
]

PATTERN_CASES = [
    # Two units from s to t: s -> a -> t costs 1 + 2 = 3 a unit, s -> t 5: 6.
    ("flow over arcs", "tuple Arc { string o; string d; float c; }\n{Arc} E = ...;\n{string} N = ...;\n"
     "dvar float+ f[E];\nminimize sum(<o, d, c> in E) c * f[<o, d, c>];\nsubject to {\n"
     '  forall(n in N: n != "s" && n != "t")\n'
     "    sum(<o, d, c> in E: d == n) f[<o, d, c>] == sum(<o, d, c> in E: o == n) f[<o, d, c>];\n"
     '  sum(<o, d, c> in E: o == "s") f[<o, d, c>] == 2;\n}',
     'N = {"s", "a", "t"};\nE = {<"s", "a", 1>, <"a", "t", 2>, <"s", "t", 5>};', 6),
    # The fields index a grid: x[a][b] <= a + b over S gives 3 + 5 + 4, and the diagonal
    # members of T = {1, 2} add 1 each: 14 (x[b][a] <= 1 for a < b leaves the objective alone).
    ("fields as indexes, a filter on the fields", PAIRS + "{int} T = {1, 2};\ndvar float+ x[R][R];\n"
     "maximize sum(<a, b> in S) x[a][b] + sum(i in R: i in T) x[i][i];\nsubject to {\n"
     "  forall(<a, b> in S) x[a][b] <= a + b;\n  forall(<a, b> in S: a < b) x[b][a] <= 1;\n"
     "  forall(i in R) x[i][i] <= 1;\n}", "", 14),
    # f[<1,2>] <= 2, f[<2,3>] <= 3 but <= 2 through the filtered sum (b in {3}); y[1] <= 10,
    # y[2] <= 20: 2 + 2 + 10 + 20 = 34.
    ("a variable over the set, with a membership filter", "tuple P { int a; int b; }\n"
     "{P} S = {<1, 2>, <2, 3>};\n{int} T = {3};\ndvar float+ f[S];\ndvar float+ y[1..3];\n"
     "maximize sum(<a, b> in S) (f[<a, b>] + y[a]);\nsubject to {\n  forall(<a, b> in S) f[<a, b>] <= b;\n"
     "  forall(<a, b> in S) y[a] <= a * 10;\n  sum(<a, b> in S: b in T) f[<a, b>] <= 2;\n}", "", 34),
    # Out of a at most 4 and of b at most 2, each arc at most the capacity of its head, and an
    # arc out of a either >= 3 or <= 1 (f[ab] = 1, f[ac] = 3): 4 + 2 = 6.
    ("patterns with a data index and a logical row", "tuple Arc { string o; string d; }\n"
     '{string} N = {"a", "b", "c"};\n{Arc} E = {<"a", "b">, <"b", "c">, <"a", "c">};\n'
     "float cap[N] = [4, 2, 7];\ndvar float+ f[E];\nmaximize sum(<o, d> in E) f[<o, d>];\nsubject to {\n"
     "  forall(n in N) sum(<o, d> in E: o == n) f[<o, d>] <= cap[n];\n"
     "  forall(<o, d> in E) f[<o, d>] <= cap[d];\n"
     '  forall(<o, d> in E: o == "a") (f[<o, d>] >= 3) + (f[<o, d>] <= 1) >= 1;\n}', "", 6),
]


@requires_gurobi
@pytest.mark.parametrize("construct, model, data, optimum", MEMBERSHIP_CASES + PATTERN_CASES,
                         ids=[c[0] for c in MEMBERSHIP_CASES + PATTERN_CASES])
def test_membership_and_patterns_solve_to_their_optimum_on_both_back_ends(tmp_path, construct, model, data,
                                                                           optimum):
    assert solve_both(tmp_path, model, data) == [("OPTIMAL", pytest.approx(optimum))] * 2
