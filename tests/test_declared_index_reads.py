"""Arrays written in the model are read along their declared ranges: an index inside the
range reads its own entry, and one outside it is refused in words on every road (each back
end's solve, its `--out py` script, LP and MPS), never read from the list by position."""

from __future__ import annotations

import contextlib
import io

import pytest

from script_roads import solve_on
from zarvo import zarvo_cli as cli

NOT_FOUND_HINT = (" Hint: declare the symbol explicitly in the model or provide matching data with the "
                  "expected name and index structure.")

# Models whose arrays start elsewhere than at 1, with the optimum worked by hand.
READS_INSIDE = [
    ("first entry of a literal range", "int a[5..7] = [10, 20, 30];\ndvar float x in 0..100;\nminimize x;\n"
     "subject to { x >= a[5]; }\n", 10),
    ("last entry of a named range", "range R = 5..7;\nint a[R] = [10, 20, 30];\ndvar float x in 0..100;\n"
     "minimize x;\nsubject to { x >= a[7]; }\n", 30),
    # x5 >= 10, x6 >= 20, x7 >= 30
    ("every entry in a loop", "int a[5..7] = [10, 20, 30];\ndvar float x[5..7] in 0..100;\n"
     "minimize sum(i in 5..7) x[i];\nsubject to { forall(i in 5..7) x[i] >= a[i]; }\n", 60),
    # b[1][3] + b[0][2] = 4 + 1
    ("two dimensions from 0 and from 2", "int b[0..1][2..3] = [[1, 2], [3, 4]];\ndvar float x in 0..100;\n"
     "minimize x;\nsubject to { x >= b[1][3] + b[0][2]; }\n", 5),
    # c[6][2] = 10 * 6 + 2
    ("an array computed by a formula", "range R = 5..7;\nfloat c[i in R][j in 1..2] = 10 * i + j;\n"
     "dvar float x in 0..1000;\nminimize x;\nsubject to { x >= c[6][2]; }\n", 62),
    # x1 >= c[5], x2 >= c[6], x3 >= c[7]: 50 + 60 + 70
    ("a formula read through a loop variable shifted into its range",
     "float c[i in 5..7] = 10 * i;\ndvar float x[1..3] in 0..100;\nminimize sum(k in 1..3) x[k];\n"
     "subject to { forall(k in 1..3) x[k] >= c[k + 4]; }\n", 180),
    # x5 >= 50 and x7 >= 70
    ("a formula over a named range read in a filtered loop",
     "range R = 5..7;\nfloat c[i in R] = 10 * i;\ndvar float x[R] in 0..100;\nminimize sum(k in R) x[k];\n"
     "subject to { forall(k in R: k != 6) x[k] >= c[k]; }\n", 120),
    # the formula fails at 0 (a division by zero), which no read reaches: 1/1 + 1/2 + 1/4
    ("a formula read only where it has a value",
     "float inv[i in 0..4] = 1 / i;\ndvar float x[1..4] in 0..100;\nminimize sum(k in 1..4) x[k];\n"
     "subject to { forall(k in 1..4: k != 3) x[k] >= inv[k]; }\n", 1.75),
    # c[k + 4][l] for k in 1..3, l in 1..2: 51 + 52 + 61 + 62 + 71 + 72
    ("a two-dimensional formula read through loop variables",
     "range R = 5..7;\nfloat c[i in R][j in 1..2] = 10 * i + j;\ndvar float x[1..3][1..2] in 0..1000;\n"
     "minimize sum(k in 1..3, l in 1..2) x[k][l];\n"
     "subject to { forall(k in 1..3, l in 1..2) x[k][l] >= c[k + 4][l]; }\n", 369),
    # an array far too long to work out member by member is still read at its members: 10 + 20 + 30
    ("a formula over a very long range read through a loop variable",
     "float c[i in 1..1000000000] = 10 * i;\ndvar float x[1..3] in 0..100;\nminimize sum(k in 1..3) x[k];\n"
     "subject to { forall(k in 1..3) x[k] >= c[k]; }\n", 60),
    # rows of a triangle, each from its own index on: 11 + 12 + 13 + 22 + 23 + 33
    ("a formula whose second range starts at the first index",
     "float c[i in 1..3][j in i..3] = 10 * i + j;\ndvar float x[1..3][1..3] in 0..1000;\n"
     "minimize sum(k in 1..3, l in 1..3) x[k][l];\n"
     "subject to { forall(k in 1..3, l in k..3) x[k][l] >= c[k][l]; }\n", 114),
    # an inline array over a set of whole numbers is read at its members, in the set's order
    ("a member of a set of whole numbers", "{int} S = {5, 6, 7};\nint a[S] = [10, 20, 30];\n"
     "dvar float x in 0..100;\nminimize x;\nsubject to { x >= a[6]; }\n", 20),
    # a row of the triangle read at fixed indices inside its own range: c[2][2] = 10 * 2 + 2
    ("a fixed read inside a range that starts at the first index",
     "float c[i in 1..2][j in i..3] = 10*i + j;\ndvar float x in 0..100;\nminimize x;\n"
     "subject to { x >= c[2][2]; }\n", 22),
    # a whole number written as a float is the index it spells
    ("a whole index written as a float", "range S = 1..3;\nfloat p[S] = [10, 30, 20];\ndvar float x in 0..1;\n"
     "maximize p[2.0] * x;\nsubject to { x <= 1; }\n", 30),
]

# (id, model, the sparse back end's error; the Gurobi back end's names the same array)
READS_OUTSIDE = [
    # position 2 of the list would give 20
    ("below a literal range", "int a[5..7] = [10, 20, 30];\ndvar float x in 0..100;\nminimize x;\n"
     "subject to { x >= a[2]; }\n", "Parameter or variable 'a' with indices [2] not found in environment."),
    ("below a named range", "range R = 5..7;\nint a[R] = [10, 20, 30];\ndvar float x in 0..100;\nminimize x;\n"
     "subject to { x >= a[2]; }\n", "Parameter or variable 'a' with indices [2] not found in environment."),
    ("below the range in the objective", "int a[5..7] = [10, 20, 30];\ndvar float x in 0..1;\n"
     "maximize a[2] * x;\nsubject to { x <= 1; }\n",
     "Parameter or variable 'a' with indices [2] not found in environment."),
    # positions 1 to 3 would give 10, 20, 30 and the optimum 60
    ("a loop over positions instead of the range", "int a[5..7] = [10, 20, 30];\ndvar float x[1..3] in 0..100;\n"
     "minimize sum(i in 1..3) x[i];\nsubject to { forall(i in 1..3) x[i] >= a[i]; }\n",
     "Parameter or variable 'a' with indices [1] not found in environment."),
    # positions 1 and 2 would give 10 + 20
    ("below the range in a sum of data", "int a[5..7] = [10, 20, 30];\nfloat s = sum(i in 1..2) a[i];\n"
     "dvar float x in 0..100;\nminimize x;\nsubject to { x >= s; }\n",
     "Parameter or variable 'a' with indices [1] not found in environment."),
    ("below the range in a loop's filter", "int a[5..7] = [10, 20, 30];\ndvar float x[1..3] in 0..100;\n"
     "minimize sum(i in 1..3) x[i];\nsubject to { forall(i in 1..3: a[i] >= 0) x[i] >= 1; }\n",
     "Parameter or variable 'a' with indices [1] not found in environment."),
    # the formula worked at 1, 2, 3 would give 10 + 20 + 30
    ("a formula read through a loop variable below its range",
     "float c[i in 5..7] = 10 * i;\ndvar float x[1..3] in 0..100;\nminimize sum(k in 1..3) x[k];\n"
     "subject to { forall(k in 1..3) x[k] >= c[k]; }\n",
     "Parameter or variable 'c' with indices [1] not found in environment."),
    # the filter keeps 1 and 3, where the formula would give 10 and 30
    ("a formula over a named range read in a filtered loop below it",
     "range R = 5..7;\nfloat c[i in R] = 10 * i;\ndvar float x[1..3] in 0..100;\n"
     "minimize sum(k in 1..3) x[k];\nsubject to { forall(k in 1..3: k != 2) x[k] >= c[k]; }\n",
     "Parameter or variable 'c' with indices [1] not found in environment."),
    # the second index runs past 2, where the formula would give 53
    ("a two-dimensional formula read past its second range",
     "range R = 5..7;\nfloat c[i in R][j in 1..2] = 10 * i + j;\ndvar float x[1..3][1..2] in 0..1000;\n"
     "minimize sum(k in 1..3, l in 1..2) x[k][l];\n"
     "subject to { forall(k in 1..3, l in 1..2) x[k][l] >= c[k + 4][l + 1]; }\n",
     "Parameter or variable 'c' with indices [5, 3] not found in environment."),
    # the sum would add the formula at 8
    ("a formula summed past the end of its range",
     "float c[i in 5..7] = 10 * i;\nfloat s = sum(k in 6..8) c[k];\ndvar float x in 0..1000;\nminimize x;\n"
     "subject to { x >= s; }\n",
     "Parameter or variable 'c' with indices [8] not found in environment."),
    # position 1 of the list over {5, 6, 7} would give 10, position 2 gives 20
    ("outside a set of whole numbers", "{int} S = {5, 6, 7};  int a[S] = [10, 20, 30];\n"
     "dvar float x in 0..100;  minimize x;  subject to { x >= a[1]; }\n",
     "Parameter or variable 'a' with indices [1] not found in environment."),
    ("outside a set of whole numbers in the objective", "{int} S = {5, 6, 7};  int a[S] = [10, 20, 30];\n"
     "dvar float x in 0..1;  maximize a[2] * x;  subject to { x <= 1; }\n",
     "Parameter or variable 'a' with indices [2] not found in environment."),
    # positions 1 to 3 would give 10 + 20 + 30
    ("outside a set of whole numbers in a loop", "{int} S = {5, 6, 7};  int a[S] = [10, 20, 30];\n"
     "dvar float x[1..3] in 0..100;  minimize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..3) x[i] >= a[i]; }\n",
     "Parameter or variable 'a' with indices [1] not found in environment."),
    # 2^63 or more past the start of the range: no position at all
    ("the largest index past a range of negative indices", "int a[-3..-1] = [10, 20, 30];\n"
     "dvar float x in 0..100;  minimize x;  subject to { x >= a[9223372036854775807]; }\n",
     "Parameter or variable 'a' with indices [9223372036854775807] not found in environment."),
    ("the smallest index below a range at the largest indices",
     "int a[9223372036854775805..9223372036854775807] = [10, 20, 30];\n"
     "dvar float x in 0..100;  minimize x;  subject to { x >= a[-9223372036854775807 - 1]; }\n",
     "Parameter or variable 'a' with indices [-9223372036854775808] not found in environment."),
    # position 1 of the second row would give 3
    ("second dimension below its range", "int b[0..1][2..3] = [[1, 2], [3, 4]];\ndvar float x in 0..100;\n"
     "minimize x;\nsubject to { x >= b[1][1]; }\n",
     "Parameter or variable 'b' with indices [1, 1] not found in environment."),
]


@pytest.mark.parametrize("road_name", ["highs", "highs-script", "gurobi", "gurobi-script"])
@pytest.mark.parametrize("model, optimum", [c[1:] for c in READS_INSIDE], ids=[c[0] for c in READS_INSIDE])
def test_an_index_inside_the_declared_range_reads_its_own_entry(request, tmp_path, road_name, model, optimum):
    if road_name.startswith("gurobi"):
        request.getfixturevalue("gurobipy")
    result = solve_on(road_name, tmp_path, model)
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum))


def _cli(tmp_path, monkeypatch, capsys, model, solver, out, data=""):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.mod").write_text(model, encoding="utf-8")
    (tmp_path / "m.dat").write_text(data, encoding="utf-8")
    status = cli.main(["solve", "m.mod", *(["m.dat"] if data else []), "--solver", solver, *out])
    _out, err = capsys.readouterr()
    return status, [line for line in err.splitlines() if line.startswith("Error")]


ROADS_OUT = {"json": [], "py": ["--out", "py", "--out-file", "m.py"], "lp": ["--out", "lp", "--out-file", "m.lp"],
             "mps": ["--out", "mps", "--out-file", "m.mps"]}


@pytest.mark.parametrize("out", list(ROADS_OUT))
@pytest.mark.parametrize("model, text", [c[1:] for c in READS_OUTSIDE], ids=[c[0] for c in READS_OUTSIDE])
def test_an_index_outside_the_declared_range_is_refused_by_the_sparse_back_end(tmp_path, monkeypatch, capsys, out,
                                                                            model, text):
    status, errors = _cli(tmp_path, monkeypatch, capsys, model, "highs", ROADS_OUT[out])
    assert (status, errors) == (1, ["Error during solve/export: Semantic Error: " + text + NOT_FOUND_HINT])


@pytest.mark.parametrize("out", list(ROADS_OUT))
@pytest.mark.parametrize("model, text", [c[1:] for c in READS_OUTSIDE], ids=[c[0] for c in READS_OUTSIDE])
def test_an_index_outside_the_declared_range_is_refused_by_the_gurobi_back_end(request, tmp_path, monkeypatch, capsys,
                                                                            out, model, text):
    name = text.split("'")[1]
    if out in ("json", "py"):
        request.getfixturevalue("gurobipy")
    status, errors = _cli(tmp_path, monkeypatch, capsys, model, "gurobi", ROADS_OUT[out])
    if out == "json":
        assert status == 1 and len(errors) == 1
        assert f"'{name}'" in errors[0] and "outside" in errors[0]
    elif out == "py" and status == 1:
        # an array worked out from the data before the script is written (a formula's) has
        # its keys known then, so the read is refused while writing
        assert "formula" in request.node.callspec.id
        assert errors == [f"Error during solve/export: Semantic Error (Line {model.count(chr(10))}): No value is "
                          f"given for {name}[{text.split('[')[1].split(']')[0]}]: the index is outside the data "
                          f"or the declared range of '{name}'."]
    elif out == "py":
        # the script is written; running it stops at the read (a missed key or position)
        assert (status, errors) == (0, [])
        script = (tmp_path / "m.py").read_text(encoding="utf-8")
        with contextlib.redirect_stdout(io.StringIO()), pytest.raises(LookupError):
            exec(compile(script, "m.py", "exec"), {"__name__": "__zarvo_script__", "results_container": {}})
    else:
        # LP and MPS are written from the sparse back end's problem
        assert (status, errors) == (1, ["Error during solve/export: Semantic Error: " + text + NOT_FOUND_HINT])


# Rows keyed by a set over a range from 3, as lists and as mappings (3.0 is the key 3):
# p["b"][4] + p["a"][3] + q["b"][3] = 4 + 1 + 30.
KEYED_ROWS = ("{string} S = ...;\nrange R = 3..4;\nfloat p[S][R] = ...;\nfloat q[S][3..4] = ...;\n"
              "dvar float x in 0..100;\nminimize x;\nsubject to { x >= p[\"b\"][4] + p[\"a\"][3] + q[\"b\"][3]; }\n")
KEYED_ROWS_DATA = ('S = {"a", "b"};\np = #["a": [1, 2], "b": [3, 4]]#;\n'
                   'q = #["a": #[3: 10, 4: 20]#, "b": #[3.0: 30, 4: 40]#]#;\n')


@pytest.mark.parametrize("road_name", ["highs", "highs-script", "gurobi", "gurobi-script"])
def test_keyed_rows_over_a_range_read_each_value_at_its_member(request, tmp_path, road_name):
    if road_name.startswith("gurobi"):
        request.getfixturevalue("gurobipy")
    result = solve_on(road_name, tmp_path, KEYED_ROWS, KEYED_ROWS_DATA)
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(35))


# An array over a set and a range read at a first index that is no member: position 1 of
# the list would give 11. The Gurobi back end refuses it too, in words of its own.
SET_BY_RANGE_OUTSIDE = ("{int} S = {5, 6, 7};  int a[S][1..2] = [[10, 11], [20, 21], [30, 31]];\n"
                        "dvar float x in 0..100;  minimize x;  subject to { x >= a[1][2]; }\n")


@pytest.mark.parametrize("out", list(ROADS_OUT))
def test_two_dimensions_over_a_set_of_whole_numbers_are_read_at_members(tmp_path, monkeypatch, capsys, out):
    status, errors = _cli(tmp_path, monkeypatch, capsys, SET_BY_RANGE_OUTSIDE, "highs", ROADS_OUT[out])
    assert (status, errors) == (1, ["Error during solve/export: Semantic Error: Parameter or variable 'a' with "
                                    "indices [1, 2] not found in environment." + NOT_FOUND_HINT])


@pytest.mark.parametrize("road_name", ["highs", "highs-script", "gurobi", "gurobi-script"])
def test_two_dimensions_over_a_set_of_whole_numbers_read_at_a_member(request, tmp_path, road_name):
    if road_name.startswith("gurobi"):
        request.getfixturevalue("gurobipy")
    result = solve_on(road_name, tmp_path, SET_BY_RANGE_OUTSIDE.replace("a[1][2]", "a[6][2]"))
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(21))


# A formula array whose second range starts at the first index, read at fixed indices
# outside it: worked out there, c[2][1] would be 21.
@pytest.mark.parametrize("solver", ["highs", "gurobi"])
@pytest.mark.parametrize("out", list(ROADS_OUT))
@pytest.mark.parametrize("index", ["[2][1]", "[1][4]"])
def test_a_fixed_read_outside_a_range_that_starts_at_an_earlier_index_is_refused(tmp_path, monkeypatch, capsys,
                                                                                 solver, out, index):
    model = ("float c[i in 1..2][j in i..3] = 10*i + j;\ndvar float x in 0..100;  minimize x;\n"
             f"subject to {{ x >= c{index}; }}\n")
    status, errors = _cli(tmp_path, monkeypatch, capsys, model, solver, ROADS_OUT[out])
    shown = index[1:-1].replace("][", ", ")
    assert (status, errors) == (1, [f"Error during solve/export: Semantic Error (Line 3): No value is given for "
                                    f"c[{shown}]: the index is outside the declared range of 'c'."])


# Keyed rows at the third dimension, over a range of 3 members.
KEYED_THIRD = ("{string} S = ...; {string} T = ...; range R = 1..3; float p[S][T][R] = ...;\n"
               "dvar float+ x in 0..100;  maximize x;  subject to { x <= p[\"a\"][\"b\"][READ]; }\n")


@pytest.mark.parametrize("solver", ["highs", "gurobi"])
@pytest.mark.parametrize("out", list(ROADS_OUT))
def test_a_keyed_row_longer_than_its_range_at_the_third_dimension_is_refused(tmp_path, monkeypatch, capsys,
                                                                             solver, out):
    # read at 4, past the range's end, the row would give 4
    (tmp_path / "m.dat").write_text('S = {"a"}; T = {"b"}; p = #[a: #[b: [1, 2, 3, 4]]#]#;\n', encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.mod").write_text(KEYED_THIRD.replace("READ", "4"), encoding="utf-8")
    status = cli.main(["solve", "m.mod", "m.dat", "--solver", solver, *ROADS_OUT[out]])
    errors = [line for line in capsys.readouterr()[1].splitlines() if line.startswith("Error")]
    text = ("Parameter 'p' has 4 items in dimension 3 but declared range expects 3." if solver == "highs" or
            out in ("lp", "mps") else "Parameter 'p' has 4 values at dimension 3, where 'R' has 3 members.")
    assert (status, errors) == (1, ["Error during solve/export: Semantic Error: " + text])


@pytest.mark.parametrize("road_name", ["highs", "highs-script", "gurobi", "gurobi-script"])
def test_a_keyed_row_as_long_as_its_range_at_the_third_dimension_is_read_along_it(request, tmp_path, road_name):
    if road_name.startswith("gurobi"):
        request.getfixturevalue("gurobipy")
    result = solve_on(road_name, tmp_path, KEYED_THIRD.replace("READ", "3"),
                      'S = {"a"}; T = {"b"}; p = #[a: #[b: [1, 2, 3]]#]#;\n')
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(3))


# Formula arrays read through loop variables or data: a range that starts at an earlier
# index, a set of tuples, long ranges, functions of data and max (worked out into data when
# the data is read, but for those far too long to work out, which are read in place). Each entry: id, model,
# data, the optimum worked by hand.
TRIANGLE = "float c[i in 1..2][j in i..3] = 10*i + j;\n"
LONG = "float c[i in 1..200000] = 2*i;\n"
TUPLES = ("tuple P { int a; int b; }\n{P} S = {<1, 2>, <3, 4>};\n{P} T = {READ};\n"
          "float c[p in S] = p.a*10 + p.b;\n")
ONE_READ = "dvar float x in 0..10000000;\nminimize x;\n"
# Formulas with a function of data and with a max over data: c = 3, 4, 2 and m = 4, 5, 6.
ABS = ("float d[1..3] = ...;\nint p[1..2] = ...;\nfloat c[i in 1..3] = abs(d[i]) + 1;\n"
       "dvar float x[1..2] in 0..100;\nminimize sum(k in 1..2) x[k];\n"
       "subject to { forall(k in 1..2) x[k] >= c[p[k]]; }\n")
MAX = ("float d[1..2] = [-2, 3];\nfloat m[i in 1..3] = max(j in 1..2) d[j] + i;\n"
       "dvar float x[1..2] in 0..100;\nminimize sum(k in 1..2) x[k];\n"
       "subject to { forall(k in 1..2) x[k] >= m[k + SHIFT]; }\n")
TRIANGLE_LOOP = ("dvar float x[1..2][1..3] in 0..1000;\nminimize sum(k in 1..2, l in 1..3) x[k][l];\n"
                 "subject to { forall(k in 1..2, l in FROM..3) x[k][l] >= c[k][l]; }\n")

FORMULA_READS_INSIDE = [
    # 11 + 12 + 13 + 22 + 23
    ("a triangle read along its rows in a loop", TRIANGLE + TRIANGLE_LOOP.replace("FROM", "k"), "", 81),
    # c[200000] = 400000
    ("a long range read at an index from the data", "int n = ...;\n" + LONG + ONE_READ +
     "subject to { x >= c[n]; }\n", "n = 200000;\n", 400000),
    ("a long range read at its end in a loop", LONG + ONE_READ +
     "subject to { forall(k in 199999..200000) x >= c[k]; }\n", "", 400000),
    # a triangle of some 5 * 10^9 members, read at c[1][1] = 2 and c[2][2] = 4
    ("a very long triangle read on its diagonal", "float c[i in 1..100000][j in 1..i] = i + j;\n" + ONE_READ +
     "subject to { forall(k in 1..2) x >= c[k][k]; }\n", "", 4),
    # a row as long as a member of a set, 10^8: c[10^8][10^8] = 2 * 10^8
    ("a row as long as a set's member read at its end", "{int} S = {100000000};\n"
     "float c[p in S][j in 1..p] = p + j;\ndvar float x in 0..1000000000;\nminimize x;\n"
     "subject to { forall(k in S) x >= c[k][k]; }\n", "", 200000000),
    # c[<3, 4>] = 3 * 10 + 4
    ("a set of tuples read at a member through a loop", TUPLES.replace("READ", "<3, 4>") + ONE_READ +
     "subject to { forall(t in T) x >= c[t]; }\n", "", 34),
    # c[1] + c[3] = 3 + 2
    ("a formula with a function of data read at indices from the data", ABS, "d = [-2, 3, -1];\np = [1, 3];\n",
     5),
    # m[2] + m[3] = 5 + 6
    ("a formula with a max over data read in a loop", MAX.replace("SHIFT", "1"), "", 11),
    # read at fixed indices, which look it up as well: round(3.6) + round(-2.4) = 4 - 2
    ("a formula with a function of data read at fixed indices", "float d[1..3] = [-2.4, 3.6, -1];\n"
     "float e[i in 1..3] = round(d[i]);\ndvar float x in -100..100;\nminimize x;\n"
     "subject to { x >= e[2] + e[1]; }\n", "", 2),
]

# (id, model, data, the sparse back end's error)
FORMULA_READS_OUTSIDE = [
    # worked out at [2][1] the formula would give 21, and the optimum 102
    ("a triangle read below a row's start in a loop", TRIANGLE + TRIANGLE_LOOP.replace("FROM", "1"), "",
     "Parameter or variable 'c' with indices [2, 1] not found in environment." + NOT_FOUND_HINT),
    # the formula would give 600000
    ("a long range read past its end at an index from the data", "int n = ...;\n" + LONG + ONE_READ +
     "subject to { x >= c[n]; }\n", "n = 300000;\n",
     "Parameter or variable 'c' with indices [300000] not found in environment." + NOT_FOUND_HINT),
    ("a long range read past its end in a loop", LONG + ONE_READ +
     "subject to { forall(k in 299999..300000) x >= c[k]; }\n", "",
     "Parameter or variable 'c' with indices [299999] not found in environment." + NOT_FOUND_HINT),
    # the formula would give 5 * 10 + 6 = 56
    ("a set of tuples read at a tuple outside it through a loop", TUPLES.replace("READ", "<5, 6>") + ONE_READ +
     "subject to { forall(t in T) x >= c[t]; }\n", "",
     "Not found: tuple-indexed variable or parameter 'c[(5, 6)]'"),
    # c[4] lies past the range 1..3
    ("a formula with a function of data read past its end at an index from the data", ABS,
     "d = [-2, 3, -1];\np = [1, 4];\n",
     "Parameter or variable 'c' with indices [4] not found in environment." + NOT_FOUND_HINT),
    # worked out at 4 the formula would give 3 + 4 = 7, and the optimum 13
    ("a formula with a max over data read past its end in a loop", MAX.replace("SHIFT", "2").replace("m[", "c["),
     "", "Parameter or variable 'c' with indices [4] not found in environment." + NOT_FOUND_HINT),
]


@pytest.mark.parametrize("road_name", ["highs", "highs-script", "gurobi", "gurobi-script"])
@pytest.mark.parametrize("model, data, optimum", [c[1:] for c in FORMULA_READS_INSIDE],
                         ids=[c[0] for c in FORMULA_READS_INSIDE])
def test_a_formula_read_through_loops_or_data_inside_its_members_gives_the_formula(request, tmp_path, road_name,
                                                                                   model, data, optimum):
    if road_name.startswith("gurobi"):
        request.getfixturevalue("gurobipy")
    result = solve_on(road_name, tmp_path, model, data)
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum))


@pytest.mark.parametrize("solver", ["highs", "gurobi"])
@pytest.mark.parametrize("out", list(ROADS_OUT))
@pytest.mark.parametrize("model, data, text", [c[1:] for c in FORMULA_READS_OUTSIDE],
                         ids=[c[0] for c in FORMULA_READS_OUTSIDE])
def test_a_formula_read_through_loops_or_data_outside_its_members_is_refused(request, tmp_path, monkeypatch, capsys,
                                                                             solver, out, model, data, text):
    if solver == "gurobi" and out in ("json", "py"):
        request.getfixturevalue("gurobipy")
    status, errors = _cli(tmp_path, monkeypatch, capsys, model, solver, ROADS_OUT[out], data)
    if solver == "highs" or out in ("lp", "mps"):
        assert (status, errors) == (1, ["Error during solve/export: Semantic Error: " + text])
    elif out == "json" or status == 1:
        # refused while the model is built (or the script written, where the read's index is known then)
        assert status == 1 and len(errors) == 1
        assert "'c'" in errors[0] and "outside" in errors[0]
    else:
        # the script is written; running it stops at the read, as it does for an array given in the data
        assert errors == []
        script = (tmp_path / "m.py").read_text(encoding="utf-8")
        with contextlib.redirect_stdout(io.StringIO()), pytest.raises(LookupError):
            exec(compile(script, "m.py", "exec"), {"__name__": "__zarvo_script__", "results_container": {}})


# A formula array worked out into data whose function has no value at a member (the data
# read, before any read of the array) is an error at the array's line, in the words of a
# scalar parameter computed with that function.
@pytest.mark.parametrize("solver", ["highs", "gurobi"])
@pytest.mark.parametrize("out", list(ROADS_OUT))
@pytest.mark.parametrize("model, data, text", [
    ("float d[1..2] = ...;\nfloat c[i in 1..2] =\n  sqrt(d[i]);\ndvar float x in 0..100;\nminimize x;\n"
     "subject to { forall(k in 1..2) x >= c[k]; }\n", "d = [4, -1];\n", "sqrt() of the negative value -1.0."),
    ("int n = ...;\nint c[i in 0..2] = div(n, i) + 1;\ndvar float x in 0..100;\nminimize x;\n"
     "subject to { forall(k in 0..2) x >= c[k]; }\n", "n = 6;\n", "div() by zero."),
], ids=["sqrt of a negative number", "div by zero"])
def test_a_formula_whose_function_has_no_value_is_an_error_at_its_line(tmp_path, monkeypatch, capsys, solver, out,
                                                                       model, data, text):
    status, errors = _cli(tmp_path, monkeypatch, capsys, model, solver, ROADS_OUT[out], data)
    assert (status, errors) == (1, ["Error during solve/export: Semantic Error (Line 2): " + text])


# A formula over a long set of whole numbers that are no range (every other one from 2 to
# 300000), worked out into data: read at its last member, 300000 / 4; at 3, outside it, the
# formula would give 3 / 4. (On the HiGHS roads only: the Gurobi back end takes close to a
# minute over a set this long.)
SPARSE_KEYS = ("{int} S = {2*i | i in 1..150000};\nint n = ...;\nfloat c[s in S] = s / 4;\n" + ONE_READ +
               "subject to { x >= c[n]; }\n")


@pytest.mark.parametrize("road_name", ["highs", "highs-script"])
def test_a_formula_over_a_long_set_of_whole_numbers_reads_its_members(tmp_path, road_name):
    result = solve_on(road_name, tmp_path, SPARSE_KEYS, "n = 300000;\n")
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(75000))


@pytest.mark.parametrize("out", list(ROADS_OUT))
def test_a_formula_over_a_long_set_of_whole_numbers_refuses_a_number_outside_it(tmp_path, monkeypatch, capsys, out):
    status, errors = _cli(tmp_path, monkeypatch, capsys, SPARSE_KEYS, "highs", ROADS_OUT[out], "n = 3;\n")
    assert (status, errors) == (1, ["Error during solve/export: Semantic Error: Parameter or variable 'c' with "
                                    "indices [3] not found in environment." + NOT_FOUND_HINT])


# The Gurobi script reads list data at the index's distance from the range's start; 2^63 or
# more away is no position at all, and the script stops in the words of the Gurobi solve.
def test_the_gurobi_script_refuses_a_read_two_to_the_63_past_the_start_in_words(request, tmp_path, monkeypatch,
                                                                                capsys):
    request.getfixturevalue("gurobipy")
    model = next(c[1] for c in READS_OUTSIDE if c[0] == "the largest index past a range of negative indices")
    status, errors = _cli(tmp_path, monkeypatch, capsys, model, "gurobi", ROADS_OUT["py"])
    assert (status, errors) == (0, [])
    script = (tmp_path / "m.py").read_text(encoding="utf-8")
    with contextlib.redirect_stdout(io.StringIO()), \
            pytest.raises(IndexError, match=r"^An index of 'a' is outside its data or its declared range\.$"):
        exec(compile(script, "m.py", "exec"), {"__name__": "__zarvo_script__", "results_container": {}})
