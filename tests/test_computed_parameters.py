"""A scalar parameter computed with a function of data (`int half = div(n, 2);`) is worked out
once the data is read, with values from the model or the data alike, and every road reads
its value; a formula without a value for the data is an error at the parameter's line."""

import contextlib
import io

import pytest

import zarvo
from zarvo.diagnostics import SemanticError
from model_files import model_files
from script_roads import road, solve_on  # noqa: F401  (road is a fixture)
from written_files import highs_reads, written_files

HALF = "int half = div(n, 2);\ndvar float x in 0..10;\nminimize x;\nsubject to { x >= half; }\n"

GRAMMAR_EXAMPLE = """int n = ...;
int half = div(n, 2);
int h = ceil((n - 1) / 2);
float r = sqrt(n) + abs(n - 8);
range H = 1..half;
dvar float x in 0..20;
dvar float y[H] in 0..1;
minimize x - sum(i in H) y[i];
subject to { x >= h + r; }
"""

# (name, model, data, optimum worked out by hand)
CASES = [
    # half = 3: x >= 3.
    ("div of a value from the data", "int n = ...;\n" + HALF, "n = 6;", 3),
    ("div of a value in the model", "int n = 6;\n" + HALF, "", 3),
    # ceil(5 / 2) = 3.
    ("an int dividing inside ceil", "int n = ...;\nint h = ceil((n-1)/2);\ndvar float x in 0..10;\nminimize x;\n"
     "subject to { x >= h; }\n", "n = 6;", 3),
    # h = 3, r = sqrt(6) + 2, H = 1..3 with y at 1: 3 + sqrt(6) + 2 - 3.
    ("the grammar document's example", GRAMMAR_EXAMPLE, "n = 6;", 6 ** 0.5 + 2),
    # k = floor(-4.5) + 2 = -3 and big = (4.5 > 3) = 1: x >= -2.
    ("an int+ and a boolean from a float of the data", "int n = ...;\nfloat f = ...;\nint+ k = floor(f) + n;\n"
     "boolean big = abs(f) > 3;\ndvar float x in -10..10;\nminimize x;\nsubject to { x >= k + big; }\n",
     "n = 2;\nf = -4.5;", -2),
    # half = 3 feeds a computed set S = {1, 2, 3}, an array w = 3, 6, 9 over it and a dimension
    # 1..3: 18 + 3.
    ("feeding a computed set, an array and a dimension", "int n = ...;\nint half = div(n, 2);\n"
     "{int} S = {i | i in 1..half};\nfloat w[i in S] = i * half;\ndvar float y[1..half] in 0..1;\n"
     "dvar float z[S] in 0..100;\nmaximize sum(i in 1..half) y[i] + sum(s in S) z[s];\n"
     "subject to { forall(s in S) z[s] <= w[s]; }\n", "n = 6;", 21),
]


@pytest.mark.parametrize("name, model, data, optimum", CASES, ids=[c[0] for c in CASES])
def test_a_parameter_computed_with_a_function_solves_on_every_road(tmp_path, capfd, road, name, model, data,
                                                                   optimum):
    result = solve_on(road, tmp_path, model, data)
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum))


@pytest.mark.parametrize("name, model, data, optimum", CASES, ids=[c[0] for c in CASES])
def test_a_parameter_computed_with_a_function_in_the_written_files(tmp_path, name, model, data, optimum):
    for path in written_files(tmp_path, model, data).values():
        assert highs_reads(path) == ("Optimal", pytest.approx(optimum))


@pytest.mark.parametrize("model, data, text", [
    # the function is written on line 4, its call running on to line 5
    ("int n = ...;\nint z = ...;\n\nint half = div(n,\n   z);\ndvar float x in 0..10;\nminimize x;\n"
     "subject to { x >= half; }\n", "n = 6;\nz = 0;", "Semantic Error (Line 4): div() by zero."),
    ("int n = ...;\nint h = abs(n/2);\ndvar float x;\nminimize x;\nsubject to { x >= h; }\n", "n = 5;",
     "Semantic Error (Line 2): Parameter 'h' is declared int, but its formula gives the value 2.5, which is "
     "not a whole number."),
    ("int n = ...;\nint h = n / 2;\ndvar float x;\nminimize x;\nsubject to { x >= h; }\n", "n = 6;",
     "Semantic Error (Line 2): Syntax error at or near token 'h': the int parameter 'h' is computed with '/'. "
     "Hint: write div(a, b) for whole-number division, or declare it float."),
    # at the data's line
    ("int n = ...;\n" + HALF, "n = 6;\nhalf = 2;",
     "Semantic Error (Line 2): Parameter 'half' is given a value in the model and again in the data. Hint: keep "
     "one of them; write '= ...;' in the model to read the value from the data."),
], ids=["no value for the data", "a fraction for an int", "an int divided outside a function",
        "a value in the data too"])
def test_a_parameter_without_a_value_is_an_error_at_its_line(tmp_path, capfd, solver, model, data, text):
    with pytest.raises(SemanticError) as raised, contextlib.redirect_stdout(io.StringIO()):
        zarvo.solve(*model_files(tmp_path, model, data), solver=solver)
    assert str(raised.value) == text
