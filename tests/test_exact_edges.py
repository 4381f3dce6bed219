"""Whole numbers at the edges of the doubles and of 64 bits, on every road: gurobipy holds a
linear expression's constant as a double (from 2**53 on not every whole number), so the
constants of a row and of the objective reach it as one number added up exactly beforehand;
a partial sum past 64 bits whose result fits is exact; a value that does not fit, a range end
past 64 bits, and data where a set belongs are refused in words naming them. Each optimum is
worked out by hand beside its model."""

import contextlib
import io

import pytest

import zarvo
from zarvo import zarvo_cli
from zarvo.diagnostics import SemanticError
from model_files import model_files
from written_files import highs_reads, written_files
from script_roads import ROADS, road, solve_on  # noqa: F401  (road is a fixture)

# (name, model, data, objective)
OPTIMA = [
    # x >= y + 5 with y >= 3: 8 (doubles read both constants as 4611686018427387904: 3).
    ("constants on both sides", """dvar float x in 0..100; dvar float y in 0..10;
minimize x;
subject to { x + 4611686018427387905 >= y + 4611686018427387910; y >= 3; }
""", "", 8),
    # x >= a[2] - a[1] = 5 (doubles: 0).
    ("data on both sides", """int a[1..2] = ...;  dvar float x in 0..100;  minimize x;
subject to { x + a[1] >= a[2]; }
""", "a = [4611686018427387905, 4611686018427387910];", 5),
    # x + 1 at x = 0 (doubles: 0).
    ("the objective's constant", """dvar float x in 0..5;  minimize x + 9007199254740993 - 9007199254740992;
subject to { x >= 0; }
""", "", 1),
    # x >= 9007199254740993 - 9007199254740992 = 1 (doubles: 0).
    ("a data sum on a row side", """int a[1..2] = [9007199254740993, -9007199254740992];
dvar float x in 0..5;  minimize x;  subject to { x >= sum(i in 1..2) a[i]; }
""", "", 1),
    # x == 3 (doubles: 4).
    ("an equality", """dvar float x in 0..5;  maximize x;
subject to { x + 9007199254740993 == 9007199254740996; }
""", "", 3),
    # x >= (4 * 9007199254740992 + 6) - 36028797018963970 = 4.
    ("a sum of loop values against a constant", """range R = 9007199254740992..9007199254740995;
dvar float+ x;  minimize x;  subject to { x + 36028797018963970 >= sum(i in R) i; }
""", "", 4),
    # a + 1 passes 64 bits on the way, the result is 1: x >= 1.
    ("a partial sum past 64 bits", """int a = 9223372036854775807;  dvar float x in 0..10;  minimize x;
subject to { x >= a + 1 - 9223372036854775807; }
""", "", 1),
    # The index a + 1 - a passes 64 bits on the way: x[1] >= 1.
    ("index arithmetic past 64 bits on the way", """int a = 9223372036854775807;
dvar float x[1..2] in 0..10;  minimize x[1];
subject to { forall(i in 1..1) x[a + i - 9223372036854775807] >= 1; }
""", "", 1),
    # Columns named over a range that ends at the last 64-bit number: 1 + 1 + 1.
    ("columns up to the last 64-bit number", """range R = 9223372036854775805..9223372036854775807;
dvar float+ y[R];  minimize sum(i in R) y[i];  subject to { forall(i in R) y[i] >= 1; }
""", "", 3),
]

# A loop value 9007199254740993 reads as the double ..992, and the constants ..999 and ..1003
# as ..1000 and ..1004: rows inside loops, sums over columns with constants inside them, strict
# rows and disequalities, each worked out in whole numbers beside its model.
R1 = "range R = 9007199254740993..9007199254740993;\n"
R4 = "range R = 9007199254740992..9007199254740995;\n"
IN_LOOPS = [
    # x[i] <= 9007199254740999 - i = 6 (doubles: 8).
    ("a loop value beside a column", R1 + """dvar float x[R] in 0..100;  maximize sum(i in R) x[i];
subject to { forall(i in R) x[i] + i <= 9007199254740999; }
""", "", 6),
    # x[1] <= 9007199254740999 - a[1] = 6 (doubles: 8), a written in the model and in the data.
    ("an array written in the model beside a column", """int a[1..1] = [9007199254740993];
dvar float x[1..1] in 0..100;  maximize x[1];
subject to { forall(i in 1..1) x[i] + a[i] <= 9007199254740999; }
""", "", 6),
    ("an array of the data beside a column", """int a[1..1] = ...;
dvar float x[1..1] in 0..100;  maximize x[1];
subject to { forall(i in 1..1) x[i] + a[i] <= 9007199254740999; }
""", "a = [9007199254740993];", 6),
    # x[i] == 6 (doubles: 8).
    ("an equality in a loop", R1 + """dvar float x[R] in 0..100;  maximize sum(i in R) x[i];
subject to { forall(i in R) x[i] + i == 9007199254740999; }
""", "", 6),
    # x[i] < 6: 5 (doubles: 7).
    ("a strict row in a loop", R1 + """dvar int x[R] in 0..100;  maximize sum(i in R) x[i];
subject to { forall(i in R) x[i] + i < 9007199254740999; }
""", "", 5),
    # x[i] > 10: 11 (doubles: 13).
    ("a strict row the other way in a loop", R1 + """dvar int x[R] in 0..100;  minimize sum(i in R) x[i];
subject to { forall(i in R) x[i] + i > 9007199254741003; }
""", "", 11),
    # x[i] != 10 within 0..10: 9 (doubles: x != 12, so 10).
    ("a disequality in a loop", R1 + """dvar int x[R] in 0..10;  maximize sum(i in R) x[i];
subject to { forall(i in R) x[i] + i != 9007199254741003; }
""", "", 9),
    # x[i] != 6 holds all over 0..2: 0. The sides' range in doubles is x - 4 (..995 reads as
    # ..996, ..1001 as ..1000) where it is x - 6: a big-M sized from it kept x = 0 out (2).
    ("a disequality whose range doubles misjudge", """range R = 9007199254740995..9007199254740995;
dvar int x[R] in 0..2;  minimize sum(i in R) x[i];
subject to { forall(i in R) x[i] + i != 9007199254741001; }
""", "", 0),
    # x > 10: 11 (doubles: 13).
    ("a strict row", """dvar int x in 0..100;  minimize x;
subject to { x + 9007199254740993 > 9007199254741003; }
""", "", 11),
    # x != 10 within 0..10: 9 (doubles: 10).
    ("a disequality", """dvar int x in 0..10;  maximize x;
subject to { x + 9007199254740993 != 9007199254741003; }
""", "", 9),
    # sum(i in R) i = 36028797018963974: the objective's constant is 0 and each x[i] = 1: 4
    # (doubles: 12).
    ("a sum over columns with loop values in the objective", R4 + """dvar float+ x[R];
minimize sum(i in R) (x[i] - i) + 36028797018963974;
subject to { forall(i in R) x[i] >= 1; }
""", "", 4),
    # The filtered members sum to 27021597764222982: x[..993] + x[..994] + x[..995] = 3.
    ("a filtered sum over columns in the objective", R4 + """dvar float+ x[R];
minimize sum(i in R: i >= 9007199254740993) (x[i] - i) + 27021597764222982;
subject to { forall(i in R) x[i] >= 1; }
""", "", 3),
    # sum(i in R) x[i] <= 36028797018963984 - 36028797018963974 = 10.
    ("a sum over columns with loop values on a row side", R4 + """dvar float x[R] in 0..10;
maximize sum(i in R) x[i];
subject to { sum(i in R) (x[i] + i) <= 36028797018963984; }
""", "", 10),
    # The sum's constant reads the forall's j: sum(i in R) x[i] <= 5 * j, binding at j = 1: 5.
    ("a sum over columns whose constant reads the forall", R4 + """dvar float x[R] in 0..10;
maximize sum(i in R) x[i];
subject to { forall(j in 1..2) sum(i in R) (x[i] + i - j) <= 36028797018963974 + j; }
""", "", 5),
]
OPTIMA += IN_LOOPS

# Comparisons inside logical constraints: each brings its whole constants to one side exactly
# (x + ..993 >= ..996 is x >= 3, where doubles read ..993 as ..992 and so x >= 4).
R1_INT = R1 + "dvar int x[R] in 0..100;  dvar boolean b[R];\n"
LOGICAL = [
    # b = 1 forces x >= 3: 10 - 3 = 7 (doubles: 6).
    ("an implication's consequent", """dvar float x in 0..100;  dvar boolean b;  maximize 10*b - x;
subject to { b == 1 => x + 9007199254740993 >= 9007199254740996; }
""", "", 7),
    # x >= 3 forces b >= 1, which costs 20: x = 2, b = 0 (doubles: x = 3).
    ("an implication's antecedent", """dvar int x in 0..10;  dvar boolean b;  maximize x - 20*b;
subject to { x + 9007199254740993 >= 9007199254740996 => b >= 1; }
""", "", 2),
    # x == 3 forces b >= 1: x = 2, b = 0 (doubles read x == 4, out of 0..3: x = 3).
    ("an implication's equal antecedent", """dvar int x in 0..3;  dvar boolean b;  maximize x - 20*b;
subject to { x + 9007199254740993 == 9007199254740996 => b >= 1; }
""", "", 2),
    # x >= 3 forces y <= 2: x = 10, y = 2 (doubles: x >= 4 forces y <= 4, so 24).
    ("an implication between comparisons", """dvar int x in 0..10;  dvar int y in 0..10;  maximize 2*x + y;
subject to { x + 9007199254740993 >= 9007199254740996 => y + 9007199254740993 <= 9007199254740995; }
""", "", 22),
    # The count holds from x = 3 on (doubles: 4).
    ("a count of comparisons", """dvar int x in 0..100;  minimize x;
subject to { (x + 9007199254740993 >= 9007199254740996) + (x >= 50) >= 1; }
""", "", 3),
    # Each x[i] >= 3 for the sum to count 2: 6 (doubles: 8).
    ("a sum of comparisons", """dvar int x[1..2] in 0..10;  minimize sum(i in 1..2) x[i];
subject to { sum(i in 1..2) (x[i] + 9007199254740993 >= 9007199254740996) >= 2; }
""", "", 6),
    ("an or", """dvar int x in 0..100;  minimize x;
subject to { x + 9007199254740993 >= 9007199254740996 || x >= 50; }
""", "", 3),
    ("an and inside an or", """dvar int x in 0..100;  minimize x;
subject to { (x + 9007199254740993 >= 9007199254740996 && x <= 5) || x >= 50; }
""", "", 3),
    # not (x <= 2): 3 (doubles: not (x <= 3), 4; a gap of 1.0 added to ..995 made it 5 too).
    ("a not", """dvar int x in 0..100;  minimize x;
subject to { !(x + 9007199254740993 <= 9007199254740995); }
""", "", 3),
    # x != 3 within 3..10: 4 (doubles: x != 4, so 3).
    ("a disequality inside an or", """dvar int x in 3..10;  minimize x;
subject to { x + 9007199254740993 != 9007199254740996 || x >= 50; }
""", "", 4),
    # b = 1 exactly where x >= 3: 7 (doubles: 6).
    ("truth values stated equal", """dvar int x in 0..10;  dvar boolean b;  maximize 10*b - x;
subject to { (x + 9007199254740993 >= 9007199254740996) == (b == 1); }
""", "", 7),
    ("truth values stated different", """dvar int x in 0..10;  dvar boolean b;  maximize 10*b - x;
subject to { (x + 9007199254740993 >= 9007199254740996) != (b == 0); }
""", "", 7),
    # x - 6 lies in -6..-4, never >= 0; doubles read it as x - 4 in -4..-2, and a big-M of 5
    # sized from that kept x = 0 out (1).
    ("a truth value whose range doubles misjudge", """dvar int x in 0..2;  minimize x;
subject to { (x + 9007199254740995 >= 9007199254741001) + (x >= 0) >= 1; }
""", "", 0),
    # The consequent x - 6 >= 0 never holds, so y = 0; its big-M sized from the doubles' range
    # kept x = 0 out (1).
    ("an implication's consequent whose range doubles misjudge", """dvar int x in 0..2;  dvar int y in 0..1;
minimize x - y;
subject to { y >= 1 => x + 9007199254740995 >= 9007199254741001; }
""", "", 0),
    # The loop value i = ..993 reads as ..992 in doubles: each form's answer as above.
    ("an implication in a loop", R1_INT + """maximize sum(i in R) (10*b[i] - x[i]);
subject to { forall(i in R) b[i] == 1 => x[i] + i >= 9007199254740996; }
""", "", 7),
    ("an implication between comparisons in a loop", R1 + """dvar int x[R] in 0..10;  dvar int y[R] in 0..10;
maximize sum(i in R) (2*x[i] + y[i]);
subject to { forall(i in R) x[i] + i >= 9007199254740996 => y[i] + i <= 9007199254740995; }
""", "", 22),
    ("a count in a loop", R1_INT + """minimize sum(i in R) x[i];
subject to { forall(i in R) (x[i] + i >= 9007199254740996) + (x[i] >= 50) >= 1; }
""", "", 3),
    ("a sum of comparisons in a loop", R1 + """dvar int x[1..2] in 0..10;  minimize sum(j in 1..2) x[j];
subject to { forall(i in R) sum(j in 1..2) (x[j] + i >= 9007199254740996) >= 2; }
""", "", 6),
    ("a not inside an or in a loop", R1_INT + """minimize sum(i in R) x[i];
subject to { forall(i in R) !(x[i] + i <= 9007199254740995) || x[i] >= 50; }
""", "", 3),
    ("truth values stated equal in a loop", R1_INT + """maximize sum(i in R) (10*b[i] - x[i]);
subject to { forall(i in R) (x[i] + i >= 9007199254740996) == (b[i] == 1); }
""", "", 7),
]
OPTIMA += LOGICAL


@pytest.mark.parametrize("name, model, data, objective", OPTIMA, ids=[c[0] for c in OPTIMA])
def test_whole_constants_are_exact_on_every_road(tmp_path, capsys, road, name, model, data, objective):
    result = solve_on(road, tmp_path, model, data)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(objective, abs=1e-9)


@pytest.mark.parametrize("name, model, data, objective", OPTIMA, ids=[c[0] for c in OPTIMA])
def test_whole_constants_are_exact_in_the_written_files(tmp_path, name, model, data, objective):
    for path in written_files(tmp_path, model, data or "").values():
        assert highs_reads(path) == ("Optimal", pytest.approx(objective, abs=1e-9))


def test_the_gurobi_script_carries_one_exact_constant_per_row(tmp_path, capsys):
    mod, dat = model_files(tmp_path, OPTIMA[1][1], OPTIMA[1][2])
    script = tmp_path / "m.py"
    assert zarvo_cli.main(["solve", mod, dat, "--solver", "gurobi", "--out", "py", "--out-file", str(script)]) == 0
    text = script.read_text(encoding="utf-8")
    assert "model.addConstr((x) >= 5, name='c0')" in text
    assert "4611686018427387905" in text  # the data is written as given
    # A whole data sum is written as its exact whole number, never as a double.
    mod, _ = model_files(tmp_path, OPTIMA[5][1])
    assert zarvo_cli.main(["solve", mod, "--solver", "gurobi", "--out", "py", "--out-file", str(script)]) == 0
    text = script.read_text(encoding="utf-8")
    assert "model.addConstr((x) >= 4, name='c0')" in text and "e+16" not in text


# A binary set to 1 as the consequent, which the HiGHS back end refuses ("Equality consequent
# not yet supported"): the Gurobi back end reads it as one indicator on the antecedent's
# contrapositive.
BINARY_CONSEQUENT = [
    # x >= 3 forces b = 1, which costs 20: x = 2, b = 0 (doubles: x = 3).
    ("a comparison forcing a binary", """dvar int x in 0..10;  dvar boolean b;  maximize x - 20*b;
subject to { x + 9007199254740993 >= 9007199254740996 => b == 1; }
""", 2),
    ("a comparison forcing a binary in a loop", R1 + """dvar int x[R] in 0..10;  dvar boolean b[R];
maximize sum(i in R) (x[i] - 20*b[i]);
subject to { forall(i in R) x[i] + i >= 9007199254740996 => b[i] == 1; }
""", 2),
]


@pytest.mark.parametrize("road_name", ["gurobi", "gurobi-script"])
@pytest.mark.parametrize("name, model, objective", BINARY_CONSEQUENT, ids=[c[0] for c in BINARY_CONSEQUENT])
def test_a_binary_consequent_reads_whole_constants_exactly(tmp_path, capsys, gurobipy, road_name, name, model,
                                                            objective):
    result = solve_on(road_name, tmp_path, model)
    assert result["status"] == "OPTIMAL", result.get("message")
    assert result["objective_value"] == pytest.approx(objective, abs=1e-9)


def test_the_logical_rows_carry_one_exact_constant(tmp_path, capsys):
    script = tmp_path / "m.py"
    for model, row in [(LOGICAL[0][1], "model.addGenConstrIndicator(b, 1, (x) >= 3, name='c0_indicator')"),
                       (LOGICAL[4][1], "model.addConstr((x) - 3 >= 0 - ")]:
        mod, _ = model_files(tmp_path, model)
        assert zarvo_cli.main(["solve", mod, "--solver", "gurobi", "--out", "py", "--out-file", str(script)]) == 0
        text = script.read_text(encoding="utf-8")
        assert row in text and "9007199254740993" not in text


def refusal_on(road_name, tmp_path, model, data=""):
    """The error text that the model ends in on the road (the solve's, or the command line's
    last line for a script road, which writes no script)."""
    mod, dat = model_files(tmp_path, model, data)
    solver = ROADS[road_name]
    if not road_name.endswith("-script"):
        with pytest.raises(SemanticError) as caught:
            zarvo.solve(mod, dat, solver=solver)
        return str(caught.value)
    script = tmp_path / "exported.py"
    argv = ["solve", mod, *([dat] if dat else []), "--solver", "highs" if solver == "scipy" else "gurobi",
            "--out", "py", "--out-file", str(script)]
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()) as err:
        assert zarvo_cli.main(argv) == 1
    assert not script.exists()
    return err.getvalue().splitlines()[-1].removeprefix("Error during solve/export: ")


# (name, model, data, the error's words)
REFUSALS = [
    ("a range end past 64 bits in a sum inside a forall", """int n = ...;
dvar float+ x[1..2];  dvar float+ y;  minimize x[1] + x[2];
subject to { forall(j in 1..2) x[j] >= sum(i in 1..n - j: i <= 3) y;  y >= 1; }
""", "n = -9223372036854775807;", "Semantic Error: The range end 'n - j' overflows 64-bit integers."),
    ("a number where a set belongs", """{int} S[1..2] = ...;
dvar float+ x;  minimize x;  subject to { x >= card(S[1]); }
""", "S = [{1, 2}, 3];", "Semantic Error: Array of sets 'S' has 3 where a set {...} is expected."),
    # Refused at once, before the members of 1..maxint are listed.
    ("an array of sets over 1..maxint missing from the data", """{int} S[1..maxint] = ...;  int n = ...;
dvar float+ x;  minimize x;  subject to { x >= n; }
""", "n = 1;", "Set 'S'"),
]


@pytest.mark.parametrize("name, model, data, words", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_values_that_do_not_fit_are_refused_in_words_on_every_road(tmp_path, capsys, road, name, model, data, words):
    assert words in refusal_on(road, tmp_path, model, data)


# The index i + 1 at i = 9223372036854775807 has no 64-bit value.
INDEX_PAST_64_BITS = """int n1 = 9223372036854775807;
int a[9223372036854775805..n1] = [1, 2, 3];
dvar float+ x;  minimize x;
subject to { forall(i in 9223372036854775805..n1) x >= a[i + 1]; }
"""


@pytest.mark.parametrize("road_name", ["highs", "highs-script"])
def test_an_index_past_64_bits_is_refused_in_words(tmp_path, capsys, road_name):
    assert refusal_on(road_name, tmp_path, INDEX_PAST_64_BITS) == (
        "Semantic Error: The index 'i + 1' has a value outside the 64-bit range "
        "(-9223372036854775808..9223372036854775807).")
