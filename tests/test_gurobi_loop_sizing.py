"""The Gurobi script's loops sized before it is written, and what it loads cheaply.

The script runs its loops in Python: a loop whose range the model computes at each member
of a forall (a conditional or a count at its end, the forall's variable at its start) is
sized at every member before the script is written; a count of a range in a filter is
worked out from its ends; a filter that compares a product of the iterator with data is read
as the interval it keeps; a computed set of a million members is loaded as JSON, where a
list literal of that size takes Python gigabytes to compile. Every model runs in a child
whose address space is capped.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from package_root import PACKAGE_ROOT as SRC
from zarvo import zarvo_core

ADDRESS_SPACE = 3 << 30


def _cli(tmp_path, model, *args):
    (tmp_path / "m.mod").write_text(textwrap.dedent(model).strip() + "\n")
    code = ("import resource, sys; resource.setrlimit(resource.RLIMIT_AS, ({0}, {0})); "
            "from zarvo.zarvo_cli import run; sys.exit(run())").format(ADDRESS_SPACE)
    return subprocess.run([sys.executable, "-c", code, "solve", "m.mod", "--solver", "gurobi", *args],
                          capture_output=True, text=True, timeout=300, cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=SRC))


def _optimum(tmp_path, model, road):
    """The objective value on the Gurobi solve, or of the written script run on its own."""
    if road == "solve":
        done = _cli(tmp_path, model)
        assert done.returncode == 0, done.stderr[-3000:]
        record = json.loads(done.stdout)
        assert record["status"] == "OPTIMAL"
        return record["objective_value"]
    done = _cli(tmp_path, model, "--out", "py", "--out-file", "s.py")
    assert done.returncode == 0, done.stderr[-3000:]
    limit = "import resource; resource.setrlimit(resource.RLIMIT_AS, ({0}, {0})); ".format(ADDRESS_SPACE)
    ran = subprocess.run([sys.executable, "-c", limit + "exec(compile(open('s.py').read(), 's.py', 'exec'))"],
                         capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr[-3000:]
    return float(ran.stdout.split("Objective value: ")[1].split()[0])


# (id, model, optimum worked out by hand)
ANSWERED = [
    # card(1..n) = 3000000000 keeps i = 1, 2, 3: x >= 3.
    ("count of a range in a forall's filter", """
        int n = 3000000000;
        dvar float+ x;
        minimize x;
        subject to { forall(i in 1..3: i <= card(1..n)) x >= i; }
     """, 3.0),
    # i * i <= 100 keeps 1..10 of a hundred million: x[1] >= 10 x[2] with x[2] >= 1.
    ("filter of a product over a long range", """
        dvar float+ x[1..3];
        minimize x[1];
        subject to { x[1] >= sum(i in 1..100000000: i * i <= 100) x[2]; x[2] >= 1; }
     """, 10.0),
    # The members <i, i % 3> with i % 3 == 0: 333333 of them, x[1] >= 333333 x[2].
    ("computed set of a million tuples", """
        tuple T {int a; int b;}
        {T} Ts = {<i, i % 3> | i in 1..1000000};
        dvar float+ x[1..3];
        minimize x[1];
        subject to { x[1] >= sum(t in Ts: t.b == 0) x[2]; x[2] >= 1; }
     """, 333333.0),
    # The multiples of 7 up to a million: 142857.
    ("computed set of numbers", """
        {int} S7 = {i | i in 1..1000000: i % 7 == 0};
        dvar float+ x[1..3];
        minimize x[1];
        subject to { x[1] >= sum(s in S7) x[2]; x[2] >= 1; }
     """, 142857.0),
]


# The script's own loop over a hundred million members is run once, by the solve.
ANSWERED_ROADS = [(key, model, optimum, road) for key, model, optimum in ANSWERED for road in ("solve", "script")
                  if not (road == "script" and "100000000" in model)]


@pytest.mark.parametrize("model, optimum, road", [c[1:] for c in ANSWERED_ROADS],
                         ids=[f"{c[0]}-{c[3]}" for c in ANSWERED_ROADS])
def test_the_gurobi_roads_answer_under_the_cap(gurobipy, tmp_path, model, optimum, road):
    assert _optimum(tmp_path, model, road) == pytest.approx(optimum)


def test_a_computed_set_is_loaded_as_json_and_a_small_one_stays_a_literal(tmp_path):
    big = _cli(tmp_path, "{int} S = {i | i in 1..20000};\ndvar float+ x;\nminimize x;\n"
                         "subject to { x >= sum(s in S) 1; }", "--out", "py")
    assert big.returncode == 0, big.stderr[-2000:]
    assert "S = __import__('json').loads('[1,2,3," in big.stdout
    small = _cli(tmp_path, "{int} S = {i | i in 1..3};\ndvar float+ x;\nminimize x;\n"
                           "subject to { x >= sum(s in S) 1; }", "--out", "py")
    assert "S = [1, 2, 3]" in small.stdout


def test_a_script_that_runs_out_of_memory_says_so():
    # Python's MemoryError carries no text: the error names what happened.
    with pytest.raises(MemoryError, match=r"^The solver script ran out of memory \(MemoryError\)\.$"):
        zarvo_core._run_script("raise MemoryError", "scipy")


# Filters over -100000000..100000000 (200000001 members) that compare + - * of the iterator
# with a number: the members they keep, counted by hand, are read without a walk and named
# in the refusal of terms that cannot fit under the cap.
PRODUCT_FILTERS = [
    ("(i - 5) * (i - 5) >= 9", 199999996),    # all but 3..7
    ("!(i * i < 10000)", 199999802),          # all but -99..99
    ("i * i * i > 8", 99999998),              # 3..100000000, past the 64-bit ints on the way
    ("-3 * i + 7 <= 1", 99999999),            # 2..100000000
    ("i * i != 16", 199999999),               # all but -4 and 4
    ("i * (i - 10) > -16", 199999994),        # all but 2..8
]


@pytest.mark.parametrize("out", [[], ["--out", "py"]], ids=["solve", "script"])
@pytest.mark.parametrize("condition, kept", PRODUCT_FILTERS, ids=[c[0] for c in PRODUCT_FILTERS])
def test_a_filter_of_products_is_counted_by_the_members_it_keeps(tmp_path, out, condition, kept):
    done = _cli(tmp_path, f"""
        dvar float+ x[1..2];
        minimize x[1];
        subject to {{ x[1] >= sum(i in -100000000..100000000: {condition}) x[2]; }}
    """, *out)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines()[-1].startswith(
        f"Error during solve/export: Semantic Error (Line 3): The sum over (i in -100000000..100000000: {condition}) "
        f"has {kept} members, whose terms need at least ")
