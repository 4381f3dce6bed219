"""Sums in the Gurobi script: a sum of data is a number wherever it stands, and the
terms of the sums over decision variables are counted, filters and nested sums
included, before the script is written.

The models that would not fit run in a child process whose address space is capped,
so that a script that starts to build them fails there, not here.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from package_root import PACKAGE_ROOT as SRC
from zarvo import zarvo_core

ADDRESS_SPACE = 3 << 30
BEYOND = "more than the 3.0 GiB of memory that this process can use."

DATA_BOUND = """
range R = 1..3;
float d[R] = [2, 3, 4];
float h = sum(i in R) d[i];
dvar float x[i in R] in 0..h;
maximize sum(i in R) x[i];
subject to { x[1] <= 100; }
"""

# horizon = (3 + 2 + 4) + 5 = 14; start[j] <= 14 - p[j]: 11 + 12 + 10.
JOB_SHOP = """
{string} Jobs = {"a", "b", "c"};
float p[Jobs] = [3, 2, 4];
float r[Jobs] = [0, 5, 1];
float horizon = sum(j in Jobs) p[j] + %s;
dvar float start[j in Jobs] in 0..horizon;
maximize sum(j in Jobs) start[j];
subject to {
  forall(j in Jobs) start[j] + p[j] <= horizon;
  forall(j in Jobs) start[j] >= r[j];
}
"""

# A sum of data in a bound that reads the array's iterator, and one compared in a row.
DATA_SUMS_IN_LOOPS = """
range R = 1..3;
float d[R] = [2, 3, 4];
dvar float y[j in R] in 0..sum(i in R: i <= j) d[i];
maximize sum(j in R) y[j];
subject to { forall(j in R) y[j] <= sum(i in R) (d[i] <= d[j]); }
"""

DATA_NUMBER_CASES = [
    ("sum in a bound", DATA_BOUND, 27.0),
    ("job-shop horizon", JOB_SHOP % 'max(r["a"], r["b"], r["c"])', 33.0),
    # y[j] <= min(2, 5, 9)[j], y[j] <= the count of d[i] <= d[j] (1, 2, 3).
    ("sums in loops", DATA_SUMS_IN_LOOPS, 1.0 + 2.0 + 3.0),
]


@pytest.mark.parametrize("model, optimum", [c[1:] for c in DATA_NUMBER_CASES], ids=[c[0] for c in DATA_NUMBER_CASES])
def test_a_sum_of_data_is_a_number_where_the_script_needs_one(solver, tmp_path, model, optimum):
    (tmp_path / "m.mod").write_text(model)
    record = zarvo_core.solve(str(tmp_path / "m.mod"), solver=solver)
    assert record["status"] == "OPTIMAL"
    assert record["objective_value"] == pytest.approx(optimum)


def test_a_horizon_with_a_max_over_the_jobs_bounds_the_gurobi_columns(gurobipy, tmp_path):
    (tmp_path / "m.mod").write_text(JOB_SHOP % "max(j in Jobs) r[j]")
    record = zarvo_core.solve(str(tmp_path / "m.mod"), solver="gurobi")
    assert (record["status"], record["objective_value"]) == ("OPTIMAL", pytest.approx(33.0))


@pytest.mark.parametrize("model", [DATA_BOUND, JOB_SHOP % "max(j in Jobs) r[j]"], ids=["sum", "job-shop"])
def test_the_written_gurobi_script_takes_the_data_sum_as_a_bound(gurobipy, tmp_path, model):
    (tmp_path / "m.mod").write_text(model)
    done = _run(tmp_path, "--out", "py", "--out-file", "s.py", cap=False)
    assert done.returncode == 0, done.stderr
    script = (tmp_path / "s.py").read_text()
    assert "ub={" in script and "gp.quicksum((d[" not in script
    ran = subprocess.run([sys.executable, "s.py"], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert "Objective value: " in ran.stdout


def _run(tmp_path, *args, cap=True):
    limit = "import resource; resource.setrlimit(resource.RLIMIT_AS, ({0}, {0})); ".format(ADDRESS_SPACE)
    code = (limit if cap else "") + "import sys; from zarvo.zarvo_cli import run; sys.exit(run())"
    return subprocess.run([sys.executable, "-c", code, "solve", "m.mod", "--solver", "gurobi", *args],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=SRC))


def _model(row, columns="x[1..2] in 0..10", objective="x[1]"):
    return f"dvar float {columns};\nminimize {objective};\nsubject to {{\n  {row};\n}}\n"


# (id, model, the last line of the error)
REFUSED = [
    ("filtered sum", _model("x[1] >= sum(i in 1..500000000 : i >= 2) x[2]"),
     "Semantic Error (Line 4): The sum over (i in 1..500000000: i >= 2) has 499999999 members, "
     f"whose terms need at least 44.7 GiB, {BEYOND}"),
    ("filter of several comparisons", _model("x[1] >= sum(i in 1..50000000 : i != 7 && !(i < 3)) x[2]"),
     "Semantic Error (Line 4): The sum over (i in 1..50000000: i != 7 && !(i < 3)) has 49999997 members, "
     f"whose terms need at least 4.5 GiB, {BEYOND}"),
    ("nested sums", _model("x[1] >= sum(i in 1..20000) sum(j in 1..20000 : j >= i) x[2]"),
     "Semantic Error (Line 4): The sum over (i in 1..20000) has 200010000 members, "
     f"whose terms need at least 17.9 GiB, {BEYOND}"),
    # A filter that keeps every member is walked only until the terms pass what fits: they
    # need more than all of it.
    ("filter walked up to what fits", _model("x[1] >= sum(i in 1..500000000 : i * i - i >= 0) x[2]"),
     "Semantic Error (Line 4): The sum over (i in 1..500000000: i * i - i >= 0) has more than 33554432 members, "
     "whose terms need more than the 3.0 GiB of memory that this process can use."),
    # A product of the iterator compared with a number keeps an interval of the range, read
    # by its ends (here 2..500000000), and so does its negation.
    ("filter of a product read as an interval", _model("x[1] >= sum(i in 1..500000000 : i * i >= 4) x[2]"),
     "Semantic Error (Line 4): The sum over (i in 1..500000000: i * i >= 4) has 499999999 members, "
     f"whose terms need at least 44.7 GiB, {BEYOND}"),
    ("negated filter of a product read as an interval",
     _model("x[1] >= sum(i in 1..500000000 : !(i * i < 4)) x[2]"),
     "Semantic Error (Line 4): The sum over (i in 1..500000000: !(i * i < 4)) has 499999999 members, "
     f"whose terms need at least 44.7 GiB, {BEYOND}"),
    # A number past the 64-bit ints lies above every member: the filter keeps them all.
    ("comparison with a number past 64 bits",
     "int n = 50000000;\n" + _model("x[1] >= sum(i in 1..n : i <= 1e19 && i > -1e300) x[2]"),
     "Semantic Error (Line 5): The sum over (i in 1..n: i <= 1e+19 && i > -1e+300) has 50000000 members, "
     f"whose terms need at least 4.5 GiB, {BEYOND}"),
    ("sum in a forall", _model("forall(k in 1..20) x[1] >= sum(i in 1..50000000) x[2]"),
     "Semantic Error (Line 4): The sum over (i in 1..50000000) has 50000000 members, "
     f"whose terms need at least 4.5 GiB, {BEYOND}"),
    # Each row keeps its million columns: 2000 rows keep 2 * 10^9 entries.
    ("rows of a forall in all", _model("forall(k in 1..2000) sum(i in 1..1000000) x[i] >= k / 2000",
                                       columns="x[1..1000000] in 0..1", objective="sum(i in 1..1000000) x[i]"),
     "Semantic Error: The rows of the constraints keep 2000000000 entries of sums over decision variables in "
     f"all, which need at least 29.8 GiB, {BEYOND}"),
]


@pytest.mark.parametrize("out", [[], ["--out", "py"]], ids=["solve", "script"])
@pytest.mark.parametrize("model, expected", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_sums_that_cannot_fit_are_refused_in_words_before_the_script(gurobipy, tmp_path, out, model, expected):
    (tmp_path / "m.mod").write_text(model)
    done = _run(tmp_path, *out)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines()[-1] == "Error during solve/export: " + expected


# The filters keep a few members of ranges whose terms would not fit unfiltered; the
# rows over one column keep one entry each, however many terms they add.
FITTING = [
    # x[1] >= 5 x[2] + 1 with x[2] >= 1: 6.
    ("filter keeping five members",
     "x[1] >= sum(i in 1..50000000 : i <= 3 || i >= 49999999) x[2] + 1; x[2] >= 1", 6.0),
    # i * i <= 16 keeps 1..4 of fifty million: x[1] >= 4 x[2] + 1 with x[2] >= 1: 5.
    ("filter of products keeping four members", "x[1] >= sum(i in 1..50000000 : i * i <= 16) x[2] + 1; x[2] >= 1",
     5.0),
    # A number past the 64-bit ints lies below every member: the filter keeps none, x[1] >= 2.
    ("comparison with a number past 64 bits keeping none",
     "x[1] >= sum(i in 1..50000000 : i <= -1e19) x[2] + 2; x[2] >= 1", 2.0),
    # x[1] >= 3k x[2] for k up to 3 (k members of 3 x[2]), x[2] >= 1: 9.
    ("filtered sums in a forall", "forall(k in 1..3) x[1] >= sum(i in 1..50000000 : i <= k) x[2] * 3 / k * k; "
     "x[2] >= 1", 9.0),
]


@pytest.mark.parametrize("rows, optimum", [c[1:] for c in FITTING], ids=[c[0] for c in FITTING])
def test_a_filtered_sum_that_fits_is_solved_under_the_cap(gurobipy, tmp_path, rows, optimum):
    (tmp_path / "m.mod").write_text(_model(rows, columns="x[1..2] in 0..100"))
    done = _run(tmp_path, "--out", "json")
    assert done.returncode == 0, done.stderr
    assert '"status": "OPTIMAL"' in done.stdout
    assert f'"objective_value": {optimum}' in done.stdout
