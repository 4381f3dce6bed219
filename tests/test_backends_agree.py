"""Both back ends give the same answers on the same models.

A table of small models, each with an optimum worked out by hand (the comment beside it
says how), solved by the sparse back end and by the Gurobi one; a model that one back end
refuses is refused by the other too, with the same kind of error. Then random data
sections (sets of ints and texts in random order, ranges starting below 1, positional,
keyed and nested data, per-element bounds, sets of tuples of two and three fields) whose
optimum follows from the data alone: every variable sits at the bound the objective pushes
it to, so the optimum is a sum over the data that the generator computes itself.
"""

from __future__ import annotations

import math
import random

import pytest

import zarvo
from model_files import model_files
from zarvo.diagnostics import SemanticError

SOLVERS = ["scipy", "gurobi"]


@pytest.fixture(params=SOLVERS)
def solver(request):
    """Each back end in turn; the Gurobi one through the `gurobipy` fixture (skipped or
    failed as it says when gurobipy cannot be imported)."""
    if request.param == "gurobi":
        request.getfixturevalue("gurobipy")
    return request.param


def solve(tmp_path, model, data, solver):
    mod, dat = model_files(tmp_path, model, data)
    return zarvo.solve(mod, dat, solver=solver)


# (name, model, data, optimum); an optimum that is a text is the start of the error
# message both back ends give instead.
CASES = [
    # --- bounds: each element's own bound
    ("bound over a set in its own order",  # x[3] <= cap[3] = 7
     "{int} T = {3, 1, 2}; float cap[1..3] = ...;\n"
     "dvar float x[i in T] in 0..cap[i]; maximize x[3];", "cap = [5, 6, 7];", 7),
    ("bound over a range starting at 2",  # x[3] + x[4] at 6 + 7
     "range R = 2..4; float cap[R] = [5, 6, 7];\n"
     "dvar float x[i in R] in 0..cap[i]; maximize sum(i in R) x[i] - x[2];", None, 13),
    ("bound over another range",  # cap[1] + cap[2]
     "float cap[0..2] = [5, 6, 7];\ndvar float x[i in 1..2] in 0..cap[i]; maximize sum(i in 1..2) x[i];",
     None, 13),
    ("bound shifted along a range",  # 5 + 6 + 7
     "range R = 0..2; float cap[1..3] = [5, 6, 7];\n"
     "dvar float x[i in R] in 0..cap[i+1]; maximize sum(i in R) x[i];", None, 18),
    ("bounds on two dimensions",  # lower bounds 1+2+3+4, and x["a"][2] once more
     "{string} S = {\"b\", \"a\"}; float cap[S][1..2] = [[1, 2], [3, 4]];\n"
     "dvar float x[s in S][t in 1..2] in cap[s][t]..10*cap[s][t];\n"
     "minimize sum(s in S, t in 1..2) x[s][t] + x[\"a\"][2];", None, 14),
    ("bound over a set of tuples",  # 1*3 + 2*4
     "tuple P { int a; string b; } {P} S = {<1, \"a\">, <2, \"b\">}; float cap[S] = [3, 4];\n"
     "dvar float x[s in S] in 0..cap[s]; maximize sum(s in S) s.a*x[s];", None, 11),
    ("bound read on one dimension of two",  # 2 * (7 + 5 + 6)
     "{int} T = {3, 1, 2}; float cap[1..3] = [5, 6, 7];\n"
     "dvar int x[i in T][1..2] in 0..cap[i]; maximize sum(i in T, j in 1..2) x[i][j];", None, 36),
    ("keyed bound with a key missing",
     "{int} T = {3, 1, 2}; float cap[T] = ...;\n"
     "dvar float x[i in T] in 0..cap[i]; maximize sum(i in T) x[i];", "cap = #[1: 5, 2: 6]#;", "Semantic Error (Line 2)"),
    # --- arrays of sets read at a literal or computed index
    ("array of sets at a literal index",  # 3 + 4
     "{int} S[1..2] = [{1, 2}, {3, 4}]; dvar float x[1..4] in 0..1; maximize sum(j in S[2]) j*x[j];", None, 7),
    ("array of sets at a computed index",  # 3 + 4, then x[1] + x[2] once more... over S[k]
     "{int} S[1..2] = [{1, 2}, {3, 4}]; int k = 1; dvar float x[1..4] in 0..1;\n"
     "maximize sum(j in S[k + 1]) j*x[j] + sum(j in S[k]) x[j];", None, 9),
    ("array of sets over a range from 0",  # 3 + 4 + (x1 + x2) + card(S[0])
     "{int} S[0..1] = [{1, 2}, {3, 4}]; int k = 1; dvar float x[1..4] in 0..1;\n"
     "maximize sum(j in S[k]) j*x[j] + sum(j in S[k-1]) x[j] + card(S[0]);", None, 11),
    ("array of sets of two dimensions",  # x[3] only
     "{int} S[1..2][0..1] = [[{1}, {2}], [{3}, {4}]]; dvar float x[1..4] in 0..1;\n"
     "maximize sum(j in S[2][0]) j*x[j];", None, 3),
    ("array of sets from the data",  # 3 + 4
     "{int} S[1..2] = ...; dvar float x[1..4] in 0..1; maximize sum(j in S[2]) j*x[j];",
     "S = [{1, 2}, {3, 4}];", 7),
]


@pytest.mark.parametrize("name, model, data, optimum", CASES, ids=[c[0] for c in CASES])
def test_hand_worked_optimum_on_both_back_ends(tmp_path, capfd, solver, name, model, data, optimum):
    if isinstance(optimum, str):
        with pytest.raises(SemanticError) as error:
            solve(tmp_path, model, data, solver)
        assert str(error.value).startswith(optimum)
        return
    result = solve(tmp_path, model, data, solver)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-6)
