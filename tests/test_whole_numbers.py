"""Whole numbers past 2**53, where a double no longer holds every whole number (from 2**53
the doubles lie 2 apart, from 2**60 256 apart): loop values, whole data and their arithmetic
stay exact, filters compare them exactly, and a number becomes a double only where it enters
a row. Each optimum is worked out by hand beside its model."""

import highspy
import pytest

import zarvo
from zarvo import zarvo_cli
from zarvo.diagnostics import SemanticError
from build_roads import assert_same_every_way
from model_files import model_files
from script_roads import road, solve_on  # noqa: F401  (road is a fixture)

# x[..994] >= 4 and x[..995] >= 5 (a double reads ..995 as ..996): 9.
ROW_SIDE = """range R = 9007199254740992..9007199254740995;
dvar float+ x[R];
minimize sum(i in R) x[i];
subject to { forall(i in R: i >= 9007199254740994) x[i] >= i - 9007199254740990; }
"""

# The filter keeps the last two of the eight (a double reads all eight as 2**60): 2.
FILTER = """range R = 1152921504606846970..1152921504606846977;
dvar float+ x[R];
minimize sum(i in R) x[i];
subject to { forall(i in R: i >= 1152921504606846976) x[i] >= 1; }
"""

# The last 64-bit loop value: x[max] >= 1, x[max - 1] >= 0: 1.
LARGEST = """range R = 9223372036854775806..9223372036854775807;
dvar float+ x[R];
minimize sum(i in R) x[i];
subject to { forall(i in R) x[i] >= i - 9223372036854775806; }
"""

# Loop values below 2**53 whose sum passes it: x[..497] >= 5, x[..498] >= 7: 12.
SUM_PAST = """range R = 4503599627370497..4503599627370498;
dvar float+ x[R];
minimize sum(i in R) x[i];
subject to { forall(i in R) x[i] >= i + i + 1 - 9007199254740990; }
"""

# Whole data past 2**53: x >= 9007199254740993 - 9007199254740990 = 3.
DATA = ("""int p = ...;
dvar float+ x;
minimize x;
subject to { x >= p - 9007199254740990; }
""", "p = 9007199254740993;")

# Both sides carry whole constants past 2**53; the row's side is their exact difference:
# x >= (4 * 9007199254740992 + 6) - 36028797018963970 = 4.
BOTH_SIDES = """range R = 9007199254740992..9007199254740995;
dvar float+ x;
minimize x;
subject to { x + 36028797018963970 >= sum(i in R) i; }
"""

# x[i] >= i - 9007199254740990 - 2 (i - 9007199254740993) = 9007199254740996 - i:
# 4 + 3 + 2 + 1 = 10 (each row on its own; the loop values on both sides of 2**53).
LOOP_ON_BOTH_SIDES = """range R = 9007199254740992..9007199254740995;
dvar float+ x[R];
minimize sum(i in R) x[i];
subject to { forall(i in R) x[i] - i >= -9007199254740990 - (i - 9007199254740993) * 2; }
"""

# The objective's constant: -(9007199254740992 + ... + 9007199254740995) + 36028797018963974
# = 0, with each x[i] = 1: 4.
OBJECTIVE = """range R = 9007199254740992..9007199254740995;
dvar float+ x[R];
minimize sum(i in R) (x[i] - i) + 36028797018963974;
subject to { forall(i in R) x[i] >= 1; }
"""

# A long objective sum (built on several threads where they are there) whose loop values
# stay below 2**53 while their sum passes it: sum(i in R) i = 20000 * 2**40 + 199990000, which
# the constant takes back exactly: 0.
LONG_OBJECTIVE = """range R = 1099511627776..1099511647775;
dvar float+ x[R];
minimize sum(i in R) (x[i] - i) + 21990232755510000;
subject to { }
"""

# (name, model, data, objective, the solution's values sorted)
CASES = [
    ("a row side past 2**53", ROW_SIDE, "", 9, [0, 0, 4, 5]),
    ("a filter past 2**60", FILTER, "", 2, [0, 0, 0, 0, 0, 0, 1, 1]),
    ("the largest 64-bit loop value", LARGEST, "", 1, [0, 1]),
    ("a sum of loop values past 2**53", SUM_PAST, "", 12, [5, 7]),
    ("whole data past 2**53", *DATA, 3, [3]),
    ("whole constants on both sides", BOTH_SIDES, "", 4, [4]),
    ("a loop value on both sides", LOOP_ON_BOTH_SIDES, "", 10, [1, 2, 3, 4]),
    ("the objective's constant", OBJECTIVE, "", 4, [1, 1, 1, 1]),
]
# More columns than gurobipy's size-limited licence takes: on the HiGHS roads.
HIGHS_CASES = [
    ("a long objective sum", LONG_OBJECTIVE, "", 0, [0] * 20000),
]


@pytest.mark.parametrize("name, model, data, objective, values", CASES, ids=[c[0] for c in CASES])
def test_whole_numbers_past_2_53_on_every_road(tmp_path, capsys, road, name, model, data, objective, values):
    result = solve_on(road, tmp_path, model, data)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(objective, abs=1e-9)
    assert sorted(result["solution"].values()) == pytest.approx(values, abs=1e-9)


@pytest.mark.parametrize("script", [False, True])
@pytest.mark.parametrize("name, model, data, objective, values", HIGHS_CASES, ids=[c[0] for c in HIGHS_CASES])
def test_whole_numbers_past_2_53_on_the_highs_roads(tmp_path, capsys, script, name, model, data, objective, values):
    result = solve_on("highs-script" if script else "highs", tmp_path, model, data)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(objective, abs=1e-9)
    assert sorted(result["solution"].values()) == pytest.approx(values, abs=1e-9)


@pytest.mark.parametrize("suffix", ["lp", "mps"])
@pytest.mark.parametrize("name, model, data, objective, values", CASES + HIGHS_CASES,
                         ids=[c[0] for c in CASES + HIGHS_CASES])
def test_whole_numbers_past_2_53_in_the_written_files(tmp_path, capsys, suffix, name, model, data, objective,
                                                      values):
    mod, dat = model_files(tmp_path, model, data)
    out = tmp_path / f"m.{suffix}"
    assert zarvo_cli.main(["solve", mod, *([dat] if dat else []), "--out", suffix, "--out-file", str(out)]) == 0
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    assert highs.readModel(str(out)) == highspy.HighsStatus.kOk
    highs.run()
    assert highs.getModelStatus() == highspy.HighsModelStatus.kOptimal
    assert highs.getInfo().objective_function_value == pytest.approx(objective, abs=1e-9)


@pytest.mark.parametrize("name, model, data, objective, values", CASES + HIGHS_CASES,
                         ids=[c[0] for c in CASES + HIGHS_CASES])
def test_compiled_loops_and_the_general_evaluator_build_the_same_rows(name, model, data, objective, values):
    # The compiled loop bodies hold whole constants below 2**53 in doubles and hand every
    # other combination to the general evaluator: the rows are the same either way.
    assert_same_every_way(model, data, "problem only")


@pytest.mark.parametrize("model", [
    # A sum of whole numbers on a constraint side.
    "dvar float+ x; minimize x; subject to { x >= 9223372036854775807 + 1; }",
    # A loop value plus one, past the last 64-bit whole number.
    "range R = 9223372036854775806..9223372036854775807; dvar float+ x[R];\n"
    "minimize sum(i in R) x[i]; subject to { forall(i in R) x[i] >= 2 * (i - 9223372036854775806) + i; }",
    # A product in a filter.
    "range R = 4611686018427387903..4611686018427387904; dvar float+ x[R];\n"
    "minimize sum(i in R) x[i]; subject to { forall(i in R: 2 * i > 0) x[i] >= 1; }",
])
def test_a_whole_result_past_64_bits_is_an_error_in_words(tmp_path, capsys, model):
    mod, _ = model_files(tmp_path, model)
    with pytest.raises(SemanticError, match=r"outside the 64-bit range \(-9223372036854775808\.\."
                                            r"9223372036854775807\)"):
        zarvo.solve(mod, None, solver="scipy")
