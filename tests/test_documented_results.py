"""What README.md says a user gets back: the record of a model without an optimum on each
back end, the names of the columns on each road, the auxiliary columns of each logical form
(read from the README's own table), the Python entry point, the whole numbers that each back
end hands its solver, and the strict rows of LP and MPS files."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import zarvo
from zarvo.diagnostics import SemanticError
from model_files import model_files
from package_root import PACKAGE_ROOT
from script_roads import ROADS, road, solve_on  # noqa: F401  (road is a fixture)
from written_files import highs_reads, written_files

README = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")


def one_line(text):
    return " ".join(text.split())


def table_rows(heading):
    """The body rows of the first table after the line that begins with `heading`, each a
    list of its cells (a `\\|` in a cell is a `|` of the text)."""
    lines = README.split("\n")
    start = next(k for k, line in enumerate(lines) if line.startswith(heading))
    while not lines[start].startswith("|"):
        start += 1
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = re.split(r"(?<!\\)\|", line.strip())[1:-1]
        rows.append([cell.strip().replace("\\|", "|") for cell in cells])
    return rows


def quoted(cell):
    """The texts in backticks in a cell; none for the word "none"."""
    return re.findall(r"`([^`]*)`", cell)


# ---------------------------------------------------------------------------
# The record of a model without an optimum

INFEASIBLE = "dvar float x in 0..1;\nminimize x;\nsubject to { x >= 2; }\n"
UNBOUNDED = "dvar float x;\nminimize x;\nsubject to { x <= 2; }\n"
# The same, a MIP: x whole between 0.5 and 0.7.
INFEASIBLE_MIP = "dvar int x in 0..1;\nminimize x;\nsubject to { x >= 0.5; x <= 0.7; }\n"


@pytest.mark.parametrize("model, status", [(INFEASIBLE, "INFEASIBLE"), (UNBOUNDED, "UNBOUNDED"),
                                           (INFEASIBLE_MIP, "INFEASIBLE")],
                         ids=["infeasible", "unbounded", "infeasible MIP"])
def test_the_record_without_an_optimum_holds_what_the_readme_says(tmp_path, capfd, road, model, status):
    result = solve_on(road, tmp_path, model)
    assert result["status"] == status
    if ROADS[road] == "scipy":
        assert set(result) == {"status", "objective_value", "message"}
        assert result["objective_value"] is None and result["message"]
    else:
        assert set(result) == {"status"}
    rows = {row[0]: row[1] for row in table_rows("The record holds `status`")}
    assert "`status` alone" in rows["Gurobi"]
    assert all(f"`{key}`" in rows["HiGHS"] for key in ("status", "objective_value", "message"))


# ---------------------------------------------------------------------------
# Column names on each road

NAMES_MODEL = """tuple Arc { string o; string d; float c; float cap; }
{Arc} Arcs = {<"S1", "C1", 9, 75>};
{string} S = {"a"};
dvar float+ flow[Arcs] in 0..10;
dvar float+ x[1..2][1..2] in 0..10;
dvar float+ y[S] in 0..10;
maximize sum(a in Arcs) flow[a] + sum(i in 1..2, j in 1..2) x[i][j] + sum(s in S) y[s];
"""


def file_columns(path):
    """The column names of an LP or MPS file, from its bounds (every column has one)."""
    lines = path.read_text(encoding="utf-8").split("\n")
    if path.suffix == ".lp":
        body = lines[lines.index("bounds") + 1:lines.index("end")]
        return {line.split()[0] for line in body}
    body = lines[lines.index("BOUNDS") + 1:lines.index("ENDATA")]
    return {line.split()[2] for line in body}


def test_column_names_on_each_road_are_those_of_the_readme(request, tmp_path, capfd):
    request.getfixturevalue("gurobipy")
    table = {row[0].split(" (")[0]: [quoted(cell)[0] for cell in row[1:]] for row in table_rows("### Column names")}
    assert set(table) == {"HiGHS", "Gurobi", "LP file", "MPS file"}
    found = {"HiGHS": set(zarvo.solve(*model_files(tmp_path, NAMES_MODEL), solver="scipy")["solution"]),
             "Gurobi": set(zarvo.solve(*model_files(tmp_path, NAMES_MODEL), solver="gurobi")["solution"])}
    for road_name, back_end in (("highs-script", "HiGHS"), ("gurobi-script", "Gurobi")):
        assert set(solve_on(road_name, tmp_path, NAMES_MODEL)["solution"]) == found[back_end]
    files = written_files(tmp_path, NAMES_MODEL)
    found["LP file"] = file_columns(files["lp"])
    found["MPS file"] = file_columns(files["mps"])
    for road_name, names in table.items():
        assert set(names) <= found[road_name], (road_name, found[road_name])
        assert len(found[road_name]) == 6  # flow, x over 2 x 2 and y


# ---------------------------------------------------------------------------
# Auxiliary columns of each logical form, as the README's table lists them

AUX_HEAD = "dvar int x in 0..10;\ndvar int y in 0..10;\ndvar int v[1..2] in 0..10;\ndvar float+ w;\n"
OWN = {"x", "y", "v_1", "v_2", "v[1]", "v[2]", "w"}
AUX_ROWS = table_rows("### Auxiliary columns")


def test_the_auxiliary_table_lists_each_logical_form():
    forms = [row[0] for row in AUX_ROWS]
    for form in ("implication", "disjunction", "conjunction", "disequality", "count of comparisons",
                 "two truths unequal", "exclusive or as a number", "conditional"):
        assert form in forms


@pytest.mark.parametrize("form, constraint, highs, gurobi", AUX_ROWS, ids=[row[0] for row in AUX_ROWS])
def test_each_logical_form_adds_the_columns_of_the_readme(tmp_path, capfd, road, form, constraint, highs, gurobi):
    model = (AUX_HEAD + "maximize x + y + sum(i in 1..2) v[i] - w;\nsubject to { " + quoted(constraint)[0]
             + " }\n")
    expected = quoted(highs if ROADS[road] == "scipy" else gurobi)
    if gurobi.startswith("refused") and ROADS[road] == "gurobi":
        # the script road's export ends in the same error, which the helper asserts against
        with pytest.raises((SemanticError, AssertionError), match="A conditional expression"):
            solve_on(road, tmp_path, model)
        return
    result = solve_on(road, tmp_path, model)
    assert result["status"] == "OPTIMAL"
    assert [name for name in result["solution"] if name not in OWN] == expected


# ---------------------------------------------------------------------------
# The Python entry point

KNAPSACK = ("examples/knapsack.mod", "examples/knapsack.dat")


def test_the_python_entry_point_prints_its_listing_on_standard_output():
    # A program of its own, which configures no logging.
    root = pathlib.Path(__file__).resolve().parent.parent
    program = ("import sys, zarvo; record = zarvo.solve(sys.argv[1], sys.argv[2], solver='scipy'); "
               "print('RECORD', record['status'], record['objective_value'])")
    run = subprocess.run([sys.executable, "-c", program, *(str(root / name) for name in KNAPSACK)],
                         capture_output=True, text=True, env={**os.environ, "PYTHONPATH": PACKAGE_ROOT}, check=True)
    for line in ("[zarvo] Parsing the model and its data ...", "Running HiGHS", "Optimal solution found:",
                 "Objective value: 30.0", "RECORD OPTIMAL 30.0"):
        assert line in run.stdout
    assert run.stderr == ""


def test_the_command_lines_solver_name_is_refused_in_python(tmp_path):
    words = "Unknown solver back end 'highs': expected one of 'scipy', 'gurobi'"
    assert words in one_line(README)
    with pytest.raises(ValueError) as raised:
        zarvo.solve(*model_files(tmp_path, INFEASIBLE), solver="highs")
    assert str(raised.value) == words


@pytest.mark.parametrize("model, error, lineno", [
    ("dvar float x in 0..10;\ndvar float y in 0..10;\nminimize x;\nsubject to {\n  x * y >= 1;\n}\n",
     SemanticError, {"scipy": None, "gurobi": 5}),
    ("int n = 5;\nint h = abs(n / 2);\ndvar float x;\nminimize x;\nsubject to { x >= h; }\n",
     SemanticError, {"scipy": 2, "gurobi": 2}),
    ("dvar float x in 0..10;\nminimize x;\nsubject to { x >= sqrt(4); }\n", NotImplementedError, None),
], ids=["refused by both", "refused when read", "refused by HiGHS"])
def test_a_refused_model_raises_what_the_readme_says(tmp_path, capfd, solver, model, error, lineno):
    if lineno is None and solver == "gurobi":
        assert zarvo.solve(*model_files(tmp_path, model), solver=solver)["objective_value"] == pytest.approx(2)
        return
    with pytest.raises(error) as raised:
        zarvo.solve(*model_files(tmp_path, model), solver=solver)
    if lineno is not None:
        assert raised.value.lineno == lineno[solver]


# ---------------------------------------------------------------------------
# Whole numbers: exact on the HiGHS roads, doubles in gurobipy

BOTH_SIDES = """range R = 9007199254740992..9007199254740995;
dvar float+ x;
minimize x;
subject to { x + 36028797018963970 >= sum(i in R) i; }
"""


def test_whole_constants_past_2_53_are_added_exactly_on_both_back_ends(tmp_path, capfd, solver):
    assert "x + 36028797018963970 >= sum(i in R) i" in one_line(README)
    # (9007199254740992 + ... + 9007199254740995) - 36028797018963970 = 4 exactly; as doubles
    # both sides are 36028797018963968 and x could be 0.
    assert zarvo.solve(*model_files(tmp_path, BOTH_SIDES), solver=solver)["objective_value"] == pytest.approx(4)


# ---------------------------------------------------------------------------
# Strict comparisons in LP and MPS files

STRICT = ("dvar float f0 in -1.5..0.5;\ndvar int y in 0..3;\nminimize f0 + y;\n"
          "subject to { false == (f0 >= -1.5 || y >= 1); }\n")


def test_a_strict_row_of_a_written_file_is_shifted_by_1e_6(tmp_path, capfd, solver):
    # f0 < -1.5 within f0 >= -1.5: no point, which every solve road finds.
    assert zarvo.solve(*model_files(tmp_path, STRICT), solver=solver)["status"] == "INFEASIBLE"
    files = written_files(tmp_path, STRICT)
    row = "+1 f0 -3.000001 cmp_flag_0 <= -1.500001"
    assert row in one_line(README) and row in files["lp"].read_text(encoding="utf-8")
    # 1e-6 beyond the bound is within HiGHS's MIP feasibility tolerance.
    for path in files.values():
        assert highs_reads(path) == ("Optimal", pytest.approx(-1.5))
