"""Constructs that the grammar document lists, solved on both back ends to optima worked
out by hand: float sets as indices, loop ends read from indexed data, fields of arrays of
tuples as indices, comparisons of sums used as values and strict comparisons inside truth
values (both refused on the HiGHS back end), arrays of tuples (with tuple-valued fields) read as values, variables whose column
names would be alike, and reports of the solution declared after the constraints, which are
skipped."""

import logging

import re

import pytest

from zarvo.diagnostics import SemanticError
from zarvo.zarvo_core import solve
from model_files import model_files
from test_opl_sets import solve_text

LISTED = [
    # x[s] >= s over {1, 2.5, 2}, and x[2] >= 3: 1 + 2.5 + 3.
    ("a float set as an index",
     "{float} S = ...;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n"
     "subject to { forall(s in S) x[s] >= s; x[2] >= 3; }", "S = {1, 2.5, 2};", 6.5),
    # x[s][r] >= s * r over {1, 2.5} x {1, 2}: 1 + 2 + 2.5 + 5.
    ("a float set as the first of two indices",
     "{float} S = {1, 2.5};\nrange R = 1..2;\ndvar float+ x[S][R];\nminimize sum(s in S, r in R) x[s][r];\n"
     "subject to { forall(s in S, r in R) x[s][r] >= s * r; }", "", 10.5),
    # Row 1: x >= 1 on t = 1, 2 and x >= 2 there (1..tt.n); row 2: x >= 1 on 1..3 and x >= t on
    # z[1]..z[2] = 2..3: (2 + 2) + (1 + 2 + 3).
    ("loop ends from an indexed parameter and a tuple's field",
     "int z[1..2] = [2, 3];\ntuple T { int n; }\nT tt = <2>;\ndvar float+ x[1..2][1..3];\n"
     "minimize sum(k in 1..2, t in 1..3) x[k][t];\n"
     "subject to { forall(k in 1..2) forall(t in 1..z[k]) x[k][t] >= 1;\n"
     "  forall(t in 1..tt.n) x[1][t] >= 2;\n  forall(t in z[1]..z[2]) x[2][t] >= t; }", "", 10),
    # x[1] >= 1, x[2] >= 2 from the tails, x[2] >= 1, x[3] >= 2 from the heads: 1 + 2 + 2.
    ("a field of an array of tuples as an index",
     "tuple E { int i; int j; }\nrange R = 1..2;\nE edges[R] = [<1, 2>, <2, 3>];\ndvar float+ x[1..3];\n"
     "minimize sum(i in 1..3) x[i];\n"
     "subject to { forall(e in R) x[edges[e].i] >= e; forall(e in R) x[edges[e].j] >= edges[e].i; }", "", 5),
    # The comparison must hold: x1 <= x2 <= 4, so 4 + 4 + 10 (24 without it).
    ("a comparison of two sums as a value",
     "dvar float x[1..2] in 0..10;\ndvar boolean b;\nmaximize x[1] + x[2] + 10 * b;\n"
     "subject to { x[2] <= 4; (sum(i in 1..1) x[i] <= sum(i in 2..2) x[i]) == 1; }", "", 18),
    # The count of one true comparison: the total is at most 15.
    ("a comparison of a sum counted",
     "dvar float x[1..2] in 0..10;\nmaximize x[1] + x[2];\n"
     "subject to { (sum(i in 1..2) x[i] <= 15) + (x[1] >= 11) >= 1; }", "", 15),
    # x >= 2 needs z <= 1 (5 + 1); x = 1 needs z >= 2 (1 + 5); x = 0 leaves z free (5): 6.
    # (The truth of x >= 1 at most that of the disequality: the Gurobi back end refuses "!="
    # as the consequent of an implication.)
    ("a strict comparison inside != of truth values",
     "dvar int x in 0..5;\ndvar int z in 0..5;\nmaximize x + z;\n"
     "subject to { (x >= 1) <= ((z > 1) != (x >= 2)); }", "", 6),
    # Es = {<1, 2>, <2, 3>}; x[e] >= e.j: 2 + 3.
    ("a set comprehension over an array of tuples",
     "tuple E { int i; int j; }\nrange R = 1..2;\nE edges[R] = [<1, 2>, <2, 3>];\n"
     "{E} Es = {edges[q] | q in R};\ndvar float+ x[Es];\nminimize sum(e in Es) x[e];\n"
     "subject to { forall(e in Es) x[e] >= e.j; }", "", 5),
    # As = both arcs: 3 * 1 + 4 * 2 by the tails' ids; Ns = {<2>, <3>}: y = 2 + 3.
    ("an array of tuples with tuple-valued key fields",
     "tuple Node { int id; }\ntuple Arc { key Node depart; key Node fin; float cost; }\nrange R = 1..2;\n"
     "Arc arcs[R] = [<<1>, <2>, 3.0>, <<2>, <3>, 4.0>];\n{Arc} As = {arcs[q] | q in R};\n"
     "{Node} Ns = {a.fin | a in As};\ndvar float+ f[As];\ndvar float+ y[Ns];\n"
     "minimize sum(a in As) a.cost * f[a] + sum(n in Ns) y[n];\n"
     "subject to { forall(a in As) f[a] >= a.depart.id; forall(n in Ns) y[n] >= n.id; }", "", 16),
    # As = the arcs <1, 2> (cost 3) and <1, 3> (cost 1) of the data, each at least
    # arcs[1].fin.id = 2: 6 + 2.
    ("an array of tuples with tuple-valued fields from the data",
     "tuple Node { int id; }\ntuple Arc { key Node depart; key Node fin; float cost; }\n{Arc} Arcs = ...;\n"
     "range R = 1..2;\nArc arcs[R] = ...;\n{Arc} As = {arcs[q] | q in R};\ndvar float+ f[Arcs];\n"
     "minimize sum(a in Arcs) a.cost * f[a];\nsubject to { forall(a in As) f[a] >= arcs[1].fin.id; }",
     "Arcs = {<<1>, <2>, 3.0>, <<2>, <3>, 4.0>, <<1>, <3>, 1.0>};\narcs = [<<1>, <2>, 3.0>, <<1>, <3>, 1.0>];", 8),
]


@pytest.mark.parametrize("construct, model, data, optimum", LISTED, ids=[c[0] for c in LISTED])
def test_listed_constructs_solve_on_both_back_ends(tmp_path, solver, construct, model, data, optimum):
    if solver == "scipy" and construct in HIGHS_REFUSES:
        with pytest.raises(Exception, match=re.escape(HIGHS_REFUSES[construct])):
            solve_text(tmp_path, model, data, solver)
        return
    assert solve_text(tmp_path, model, data, solver) == ("OPTIMAL", pytest.approx(optimum))


# Constructs the HiGHS back end refuses, with its message (Gurobi solves them).
HIGHS_REFUSES = {
    "a strict comparison inside != of truth values":
        "Unsupported or non-resolvable boolean expression node type: binop",
    # a side holding a comparison with a sum operand is folded as a sum added or subtracted
    "a comparison of two sums as a value": "Semantic Error: Unsupported operator in binop-with-sum: <=",
    "a comparison of a sum counted": "Semantic Error: Unsupported operator in binop-with-sum: <=",
}


# ---------------------------------------------------------------------------
# two model names never share a column name

ALIKE = ("dvar float x_1 in 0..5;\ndvar float x[1..2] in 0..3;\ndvar float y_1[1..2] in 0..1;\n"
         "dvar float y[1..2][1..2] in 0..2;\n{string} S = {\"a\", \"b\"};\ndvar float z[S] in 0..1;\n"
         "dvar float z_a in 0..4;\n"
         "maximize x_1 + sum(i in 1..2) x[i] + sum(i in 1..2) y_1[i] + sum(i in 1..2, j in 1..2) y[i][j]\n"
         "  + sum(s in S) z[s] + z_a;\n"
         "subject to {\n  x[1] + x_1 <= 6;\n  forall(i in 1..2) y[1][i] <= y_1[i];\n  z[\"a\"] + z_a <= 4.5;\n}\n")


def test_variables_whose_columns_would_be_spelled_alike_stay_apart(tmp_path, solver):
    # x_1 + x[1] <= 6 and x[2] = 3: 9; y_1 = 1, 1 caps y[1][.] at 1, y[2][.] = 2: 2 + 2 + 4;
    # z["a"] + z_a <= 4.5 and z["b"] = 1: 5.5. Read as one column, x_1 and x[1] would give 8 + 5.
    assert solve_text(tmp_path, ALIKE, "", solver) == ("OPTIMAL", pytest.approx(22.5))


def test_names_of_the_sparse_back_end_change_only_where_they_would_be_alike(tmp_path):
    result = solve(*model_files(tmp_path, ALIKE))
    assert sorted(result["solution"]) == ["x#_1", "x#_2", "x_1", "y#_1_1", "y#_1_2", "y#_2_1", "y#_2_2",
                                          "y_1_1", "y_1_2", "z#_a", "z#_b", "z_a"]
    assert result["solution"]["x_1"] + result["solution"]["x#_1"] == pytest.approx(6)


# ---------------------------------------------------------------------------
# declarations after the constraints that report the solution are skipped

REPORTS = ("range r = 1..2;\nrange r2 = 1..3;\ndvar boolean x[r][r2];\n"
           "maximize sum(i in r, j in r2) x[i][j];\nsubject to { forall(i in r) sum(j in r2) x[i][j] <= 2; }\n"
           "{int} cards[i in r] = {j | j in r2 : x[i][j] == 1};\n"
           "tuple Pair { int i; int j; }\n{Pair} chosen = {<i, j> | i in r, j in r2 : x[i][j] == 1};\n"
           "float total = sum(i in r, j in r2) x[i][j];\nint n = card(r);\n"
           "execute { writeln(cards); }\n")


def test_solution_reports_after_the_constraints_are_skipped_with_a_warning(tmp_path, solver, caplog):
    # Two of three per row: 4; the data declaration n after the constraints is read as before.
    caplog.set_level(logging.WARNING, logger="zarvo.zarvo_core")
    assert solve_text(tmp_path, REPORTS, "", solver) == ("OPTIMAL", pytest.approx(4))
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [
        "Line 6: declaration of 'cards' after the constraints skipped: it reads decision variables "
        "(a report of the solution)",
        "Line 8: declaration of 'chosen' after the constraints skipped: it reads decision variables "
        "(a report of the solution)",
        "Line 9: declaration of 'total' after the constraints skipped: it reads decision variables "
        "(a report of the solution)",
        "Line 11: 'execute' block skipped: scripting blocks are not run"]


@pytest.mark.parametrize("model, line, message", [
    # Before the constraints a declaration may be used by them: still refused.
    ("range r = 1..2;\ndvar boolean x[r];\n{int} on = {i | i in r : x[i] == 1};\nmaximize sum(i in r) x[i];\n"
     "subject to { }", 3, "cannot use decision variables"),
    # An objective after the constraints cannot use a skipped report.
    ("range r = 1..2;\ndvar boolean x[r];\nsubject to { x[1] <= 0; }\nfloat total = sum(i in r) x[i];\n"
     "maximize total;", 5, "'total' reads decision variables after the constraints (line 4)"),
])
def test_reports_the_model_uses_stay_errors(tmp_path, model, line, message):
    with pytest.raises(SemanticError) as caught:
        solve_text(tmp_path, model)
    assert caught.value.lineno == line
    assert message in str(caught.value)
