"""Models too large to solve: refused at once, with the declaration and its size.

A declaration or loop with more columns or members than the solvers' 32-bit indices can
count is an error before anything of that size is built. Every model here runs in a
child process whose address space is capped, so that a build that starts to make the
lists it was asked for fails there (a memory error, or the time limit), not here.
"""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from package_root import PACKAGE_ROOT as SRC
#: The cap on the child's address space: far below what any refused model would need.
ADDRESS_SPACE = 3 << 30

COLUMNS = "more than the 2147483647 that the solvers can number."
MEMBERS = "more than the 2147483647 that a loop can have."

# (id, model, data, the error's text or None for a model that builds)
CASES = [
    ("inline range", """
        dvar float x[1..1000000000000000];
        minimize x[1];
        subject to { x[1] >= 1; }
     """, None,
     f"Semantic Error (Line 1): Decision variable 'x' asks for 1000000000000000 columns, {COLUMNS}"),
    ("named range", """
        range R = 1..1000000000000000;
        dvar float+ x[R];
        minimize x[1];
        subject to { x[1] >= 1; }
     """, None,
     f"Semantic Error (Line 2): Decision variable 'x' asks for 1000000000000000 columns, {COLUMNS}"),
    ("range from the data", """
        range R = ...;
        dvar float+ x[R];
        minimize x[1];
        subject to { x[1] >= 1; }
     """, "R = 1..1000000000000000;",
     # a range given by the data is no dimension: refused before its size counts
     "Semantic Error: Not found: range 'R'"),
    ("product of two ranges", """
        dvar float+ x[1..50000][1..50000];
        minimize x[1][1];
        subject to { x[1][1] >= 1; }
     """, None,
     f"Semantic Error (Line 1): Decision variable 'x' asks for 2500000000 columns, {COLUMNS}"),
    ("set times range", """
        {string} S = ...;
        dvar float+ x[S][1..1000000000000000];
        minimize x["a"][1];
        subject to { x["a"][1] >= 1; }
     """, 'S = {"a", "b"};',
     f"Semantic Error (Line 2): Decision variable 'x' asks for 2000000000000000 columns, {COLUMNS}"),
    ("product beyond 64 bits", """
        dvar float+ x[1..1000000000000000][1..1000000000000000][1..1000000000000000];
        minimize x[1][1][1];
        subject to { x[1][1][1] >= 1; }
     """, None,
     "Semantic Error (Line 1): Decision variable 'x' asks for more than 18446744073709551614 columns, "
     + COLUMNS),
    ("an empty dimension makes no columns", """
        dvar float+ x[1..1000000000000000][1..0];
        dvar float+ y;
        minimize y;
        subject to { y >= 1; }
     """, None, None),
    ("forall over two ranges", """
        range R = 1..50000;
        dvar float+ x[R];
        minimize x[1];
        subject to {
          forall(i in R, j in R) x[i] + x[j] >= 1;
        }
     """, None,
     f"Semantic Error (Line 5): The forall over (i in R, j in R) has 2500000000 members, {MEMBERS}"),
    ("labelled forall", """
        range R = 1..50000;
        dvar float+ x[R];
        minimize x[1];
        subject to {
          c1: forall(i in R, j in R) x[i] >= 1;
        }
     """, None,
     f"Semantic Error (Line 5): The forall 'c1' over (i in R, j in R) has 2500000000 members, {MEMBERS}"),
    ("forall over one long range", """
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          forall(i in 1..3000000000) x[1] >= 1;
        }
     """, None,
     f"Semantic Error (Line 4): The forall over (i in 1..3000000000) has 3000000000 members, {MEMBERS}"),
    ("forall over a declared range", """
        range R = 1..3000000000;
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          forall(i in R) x[1] + x[2] >= i;
        }
     """, None,
     f"Semantic Error (Line 5): The forall over (i in R) has 3000000000 members, {MEMBERS}"),
    ("forall over a range bound by the data", """
        int n = ...;
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          forall(i in 1..n) x[1] + x[2] >= 1;
        }
     """, "n = 3000000000;",
     f"Semantic Error (Line 5): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
    ("forall in a forall", """
        range R = 1..50000;
        dvar float+ x[R];
        minimize x[1];
        subject to {
          forall(i in R)
            forall(j in R, k in R) x[i] >= 1;
        }
     """, None,
     f"Semantic Error (Line 6): The forall over (j in R, k in R) has 2500000000 members, {MEMBERS}"),
    ("forall whose inner domain depends on the outer iterator", """
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          forall(i in 1..3, j in i..3000000000) x[1] >= 1;
        }
     """, None,
     f"Semantic Error (Line 4): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
    ("sum in the objective", """
        range R = 1..50000;
        dvar float+ x[R];
        minimize sum(i in R, j in R) x[i];
        subject to { x[1] >= 1; }
     """, None,
     f"Semantic Error (Line 3): The sum over (i in R, j in R) has 2500000000 members, {MEMBERS}"),
    ("sum in a constraint", """
        range R = 1..50000;
        dvar float+ x[R];
        minimize x[1];
        subject to {
          x[1] >= sum(i in R, j in R) x[j];
        }
     """, None,
     f"Semantic Error (Line 5): The sum over (i in R, j in R) has 2500000000 members, {MEMBERS}"),
    ("sum over one long range", """
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          x[1] >= sum(i in 1..3000000000) x[2];
        }
     """, None,
     f"Semantic Error (Line 4): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
]

# Under the limit of a loop but beyond the child's memory: what the build would make is
# measured first (a column takes at least 176 bytes on its way through the build and the
# solve, a member of a range 24 bytes in its list; the cap is 3.0 GiB).
BEYOND_MEMORY = "of memory that this process can use."
NAMED_RANGE_FORALL = ("Semantic Error (Line 6): The forall over (i in R) has 30000000 members, whose rows need at "
                      "least 8.9 GiB, more than the 3.0 GiB " + BEYOND_MEMORY)
CASES += [
    ("columns beyond memory", """
        dvar float+ x[1..100000000];
        minimize x[1];
        subject to { x[1] >= 1; }
     """, None,
     "Semantic Error (Line 1): Decision variable 'x' asks for 100000000 columns, which need at least 16.4 GiB, "
     "more than the 3.0 GiB " + BEYOND_MEMORY),
    ("forall beyond memory", """
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          forall(i in 1..300000000) x[1] + x[2] >= 1;
        }
     """, None,
     "Semantic Error (Line 4): The forall over (i in 1..300000000) has 300000000 members, whose rows need at "
     "least 89.4 GiB, more than the 3.0 GiB " + BEYOND_MEMORY),
    # The range's end is a named value, known only when the forall is built.
    ("forall over a named range beyond memory", """
        int N = 30000000;
        range R = 1..N;
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          forall(i in R) x[1] + x[2] >= 1;
        }
     """, None, NAMED_RANGE_FORALL),
    ("forall beyond memory, seen by the bound pre-pass", """
        dvar float+ x[1..3];
        minimize x[1];
        subject to {
          forall(i in 1..300000000) x[1] >= i;
        }
     """, None,
     "Semantic Error (Line 4): The forall over (i in 1..300000000) has 300000000 members, whose rows need at "
     "least 89.4 GiB, more than the 3.0 GiB " + BEYOND_MEMORY),
]

# Runs every case in one child: {id: error text, or None when the model built}.
_RUNNER = textwrap.dedent("""
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({cap}, {cap}))
    from zarvo.zarvo_core import parse_model_and_data
    from zarvo.sparse_backend import SciPyCSCCodeGenerator
    from zarvo.gurobi_backend import GurobiCodeGenerator
    out = {{}}
    for key, model, data in json.load(sys.stdin):
        ast, data_dict = parse_model_and_data(model, data)
        try:
            if key.startswith("gurobi "):
                GurobiCodeGenerator(ast, data_dict).generate_code()
            else:
                SciPyCSCCodeGenerator(ast, data_dict).build_problem(script_text=False)
            out[key] = None
        except Exception as error:
            out[key] = type(error).__name__ + ": " + str(error)
    print(json.dumps(out))
""").format(cap=ADDRESS_SPACE)

# The Gurobi back end refuses the same declarations, forall blocks and sums before it writes
# its script, where the model and its data fix their sizes (a range declared external it
# refuses anyway); a domain that reads an earlier iterator it sizes under each of its values.
_GUROBI_TEXTS = {
    "forall over a range bound by the data":
        f"Semantic Error (Line 5): The forall over (i in 1..n) has 3000000000 members, {MEMBERS}",
    # gurobipy keeps at least 512 bytes a column and 320 a row.
    "columns beyond memory":
        "Semantic Error (Line 1): Decision variable 'x' asks for 100000000 columns, which need at least 47.7 GiB, "
        "more than the 3.0 GiB " + BEYOND_MEMORY,
    "forall beyond memory":
        "Semantic Error (Line 4): The forall over (i in 1..300000000) has 300000000 members, whose rows need at "
        "least 89.4 GiB, more than the 3.0 GiB " + BEYOND_MEMORY,
    # gurobipy's rows take as much as the sparse back end's.
    "forall over a named range beyond memory": NAMED_RANGE_FORALL,
}
GUROBI_CASES = [("gurobi " + key, model, data, _GUROBI_TEXTS.get(key, expected))
                for key, model, data, expected in CASES
                if ("Decision variable" in (expected or "") or key.startswith(("forall", "sum")))
                and (BEYOND_MEMORY not in (expected or "") or key in _GUROBI_TEXTS)
                and key != "range from the data"]


@pytest.fixture(scope="module")
def outcomes():
    cases = [(key, textwrap.dedent(model).strip() + "\n", data) for key, model, data, _ in CASES + GUROBI_CASES]
    done = subprocess.run([sys.executable, "-c", _RUNNER], input=json.dumps(cases), capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=SRC))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


def _sparse(text):
    """The sparse back end's text of an error: the same, without the line that the Gurobi
    back end names."""
    return re.sub(r"^Semantic Error \(Line \d+\): ", "Semantic Error: ", text)


@pytest.mark.parametrize("key, model, data, expected", CASES + GUROBI_CASES, ids=[c[0] for c in CASES + GUROBI_CASES])
def test_a_model_too_large_is_refused_naming_the_declaration_and_its_size(outcomes, key, model, data, expected):
    if expected is not None and not key.startswith("gurobi "):
        expected = _sparse(expected)
    assert outcomes[key] == (None if expected is None else "SemanticError: " + expected)


def _cli(tmp_path, model, data, *args):
    """`zarvo solve m.mod [m.dat] *args` in a child under the cap on its address space."""
    (tmp_path / "m.mod").write_text(textwrap.dedent(model).strip() + "\n")
    files = ["m.mod"]
    if data is not None:
        (tmp_path / "m.dat").write_text(data + "\n")
        files.append("m.dat")
    code = ("import resource, sys; resource.setrlimit(resource.RLIMIT_AS, ({0}, {0})); "
            "from zarvo.zarvo_cli import run; sys.exit(run())").format(ADDRESS_SPACE)
    return subprocess.run([sys.executable, "-c", code, "solve", *files, *args], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env=dict(os.environ, PYTHONPATH=SRC))


def test_the_command_line_ends_at_once_with_one_line(tmp_path):
    # The road users run: one error line and status 1, under the same cap.
    done = _cli(tmp_path, CASES[0][1], None)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines()[-1] == "Error during solve/export: " + _sparse(CASES[0][3])
    assert "Traceback" not in done.stderr


# Loops walked without a list of their members: the child's address space is capped
# 64 MiB above what it holds once loaded (and once a first model is solved), below what a
# list of the members of each loop (16 bytes a member and more) takes, so that a walk
# that lists them fails there. Each model is solved against its optimum.
HEADROOM = 64 << 20
WALKED_N = 3_000_000
WALKED = [
    ("forall whose filter keeps no member",
     f"dvar float+ x;\nminimize x;\nsubject to {{ x >= 1; forall(i in 1..{WALKED_N}: i < 0) x >= i; }}\n", 1.0),
    ("filtered forall whose inner range reads the outer iterator",
     f"dvar float+ x;\nminimize x;\nsubject to {{ x >= 1; forall(i in 1..2, j in i..{WALKED_N // 2}: j < 0) x >= j; }}\n",
     1.0),
    ("sum over a range in a constraint",
     f"dvar float+ x[1..2];\nminimize x[1];\nsubject to {{ x[2] >= 1; x[1] >= sum(i in 1..{WALKED_N}) x[2]; }}\n",
     float(WALKED_N)),
    ("sum of data",
     f"float c = sum(i in 1..{WALKED_N}) i;\ndvar float+ x;\nminimize x;\nsubject to {{ x >= c; }}\n",
     WALKED_N * (WALKED_N + 1) / 2),
]

_WALK_RUNNER = textwrap.dedent("""
    import json, os, resource, sys, tempfile
    import zarvo
    from zarvo.zarvo_core import parse_model_and_data
    from zarvo.gurobi_backend import GurobiCodeGenerator
    folder = tempfile.mkdtemp()
    def solve(text):
        path = os.path.join(folder, "m.mod")
        with open(path, "w") as f:
            f.write(text)
        return zarvo.solve(path, None, solver="scipy")
    solve("dvar float+ x;\\nminimize x;\\nsubject to {{ x >= 1; }}\\n")
    with open("/proc/self/statm") as f:
        cap = int(f.read().split()[0]) * resource.getpagesize() + {headroom}
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    out = {{}}
    for key, model in json.load(sys.stdin):
        try:
            result = solve(model)
            out[key] = [result["status"], result["objective_value"]]
        except Exception as error:
            out[key] = type(error).__name__ + ": " + str(error)
        if key == "sum of data":
            ast, data = parse_model_and_data(model, None)
            out["gurobi script"] = GurobiCodeGenerator(ast, data).generate_code()
    print(json.dumps(out))
""").format(headroom=HEADROOM)


@pytest.fixture(scope="module")
def walked():
    done = subprocess.run([sys.executable, "-c", _WALK_RUNNER], input=json.dumps([c[:2] for c in WALKED]),
                          capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, PYTHONPATH=SRC, MALLOC_ARENA_MAX="1", OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("key, model, optimum", WALKED, ids=[c[0] for c in WALKED])
def test_a_loop_walks_its_range_without_a_list_of_its_members(walked, key, model, optimum):
    assert walked[key] == ["OPTIMAL", pytest.approx(optimum)]


def test_a_sum_of_data_is_one_number_in_the_gurobi_script(walked):
    script = walked["gurobi script"]
    assert f"range(1, {WALKED_N} + 1)" not in script
    assert "x >= (4500001500000)" in script


# The Gurobi back end refuses the loops before it writes its script, on the road
# that writes the script and on the one that runs it.
ROAD_CASES = [c for c in CASES if c[0] in (
    "sum over one long range", "sum in a constraint", "forall whose inner domain depends on the outer iterator")]
# Ends written in parentheses, with a unary minus or computed from the data are read as the
# script's loops read them: each loop is refused as 0..3000000000 is, where the script would
# walk every member (a filter that keeps none makes no row to stop it sooner).
_FILTERED_FORALL = """
    dvar float+ x;
    minimize x;
    subject to {{ x >= 1; forall(i in {}: i < 0) x >= i; }}
"""
ROAD_CASES += [
    ("forall over a range whose start is in parentheses", _FILTERED_FORALL.format("(0)..3000000000"), None,
     f"Semantic Error (Line 3): The forall over (i in (0)..3000000000) has 3000000001 members, {MEMBERS}"),
    ("forall over a range whose start is a negative number in parentheses",
     _FILTERED_FORALL.format("(-1)..3000000000"), None,
     f"Semantic Error (Line 3): The forall over (i in (-1)..3000000000) has 3000000002 members, {MEMBERS}"),
    ("forall over a range whose ends the data computes", """
        int n = ...;
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in -(n)..(n * 3): i < 0) x >= i; }
     """, "n = 1000000000;",
     f"Semantic Error (Line 4): The forall over (i in -(n)..(n * 3)) has 4000000001 members, {MEMBERS}"),
    ("forall over the declared range of every 64-bit int", """
        range R = (-9223372036854775807 - 1)..9223372036854775807;
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in R: i < 0) x >= 1; }
     """, None,
     "Semantic Error (Line 4): The forall over (i in R) has more than 18446744073709551614 members, " + MEMBERS),
    ("inner range whose end is a double negation", """
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 1..3, j in (i)..-(-3000000000): j < 0) x >= 1; }
     """, None, f"Semantic Error (Line 3): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
    ("sum over a range whose start is in parentheses", """
        dvar float+ x;
        minimize x;
        subject to { x >= 1; x >= sum(i in (1)..3000000000) x; }
     """, None, f"Semantic Error (Line 3): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
    ("forall over a range whose end is a conditional of the data", """
        int n = ...;
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 0..(n > 0 ? 3000000000 : 1): i < 0) x >= 1; }
     """, "n = 1;",
     "Semantic Error (Line 4): The forall over (i in 0..(n > 0 ? 3000000000 : 1)) has 3000000001 "
     f"members, {MEMBERS}"),
    ("forall over a range whose end is a count of a set", """
        {int} S = {1, 2, 3};
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 0..card(S) * 1000000000: i < 0) x >= 1; }
     """, None,
     f"Semantic Error (Line 4): The forall over (i in 0..card(S) * 1000000000) has 3000000001 members, {MEMBERS}"),
    ("sum whose range reads the enclosing forall's variable", """
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 1..2) x >= sum(j in 0..i * 3000000000: j < 0) x; }
     """, None, f"Semantic Error (Line 3): The range 0..3000000000 has 3000000001 members, {MEMBERS}"),
    ("sum in a forall whose conditional end reads the forall's variable", """
        dvar float+ x[1..2];
        dvar float+ y;
        minimize x[1] + x[2];
        subject to { y >= 1; forall(j in 1..2) x[j] >= sum(i in 0..(j > 0 ? 3000000000 : 1): i <= 2) y; }
     """, None, f"Semantic Error (Line 4): The range 0..3000000000 has 3000000001 members, {MEMBERS}"),
    ("sum in a forall whose conditional end counts a set", """
        {int} S = {1, 2, 3};
        dvar float+ x[1..2];
        dvar float+ y;
        minimize x[1] + x[2];
        subject to { y >= 1; forall(j in 1..2) x[j] >= sum(i in 0..(j > 0 ? card(S) * 1000000000 : 1): i <= 2) y; }
     """, None, f"Semantic Error (Line 5): The range 0..3000000000 has 3000000001 members, {MEMBERS}"),
    ("data sum in a forall starting at the forall's variable", """
        dvar float+ x;
        minimize x;
        subject to { forall(j in 1..2) x >= sum(i in j..3000000000: i <= 3) 1; }
     """, None, f"Semantic Error (Line 3): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
    ("data sum in a forall ending at a count of a set", """
        {int} S = {1, 2, 3};
        dvar float+ x;
        minimize x;
        subject to { forall(j in 1..2) x >= sum(i in j..card(S) * 1000000000: i <= 3) 1; }
     """, None, f"Semantic Error (Line 4): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
    ("sum in a forall's filter over a range of the data", """
        int n = 3000000000;
        dvar float+ x;
        minimize x;
        subject to { forall(i in 1..3: i <= sum(k in 1..n) 1) x >= i; }
     """, None, f"Semantic Error (Line 4): The range 1..3000000000 has 3000000000 members, {MEMBERS}"),
    ("forall over a range whose end is a count of an inline range", """
        int n0 = 1;
        int n1 = 3;
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 0..card(n0..n1) * 1000000000: i < 0) x >= 1; }
     """, None,
     f"Semantic Error (Line 5): The forall over (i in 0..card(n0..n1) * 1000000000) has 3000000001 members, "
     f"{MEMBERS}"),
    ("forall over a count of a set whose end overflows", """
        {int} S = {1, 2, 3};
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 0..card(S) * 3074457345618258603: i < 0) x >= 1; }
     """, None, "Semantic Error (Line 4): The range end 'card(S) * 3074457345618258603' overflows 64-bit integers."),
    ("forall over a conditional whose end overflows", """
        int n = 0;
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 0..(n == 1 ? 3 : 9223372036854775807) * 2: i < 0) x >= 1; }
     """, None,
     "Semantic Error (Line 4): The range end '(n == 1 ? 3 : 9223372036854775807) * 2' overflows 64-bit integers."),
    ("forall over a count of an inline range whose end overflows", """
        int n0 = 1;
        int n1 = 3;
        dvar float+ x;
        minimize x;
        subject to { x >= 1; forall(i in 0..card(n0..n1) * 3074457345618258603: i < 0) x >= 1; }
     """, None,
     "Semantic Error (Line 5): The range end 'card(n0..n1) * 3074457345618258603' overflows 64-bit integers."),
    ("variable over a range whose start is in parentheses", """
        dvar float+ x[(0)..3000000000];
        minimize x[0];
        subject to { x[0] >= 1; }
     """, None, f"Semantic Error (Line 1): Decision variable 'x' asks for 3000000001 columns, {COLUMNS}"),
]


@pytest.mark.parametrize("out", [[], ["--out", "py"]], ids=["solve", "script"])
@pytest.mark.parametrize("key, model, data, expected", ROAD_CASES, ids=[c[0] for c in ROAD_CASES])
def test_the_gurobi_roads_refuse_a_loop_too_long_before_the_script(tmp_path, out, key, model, data, expected):
    done = _cli(tmp_path, model, data, "--solver", "gurobi", *out)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines()[-1] == "Error during solve/export: " + expected
    assert not list(tmp_path.glob("*.py"))


# A range end whose arithmetic leaves the 64-bit ints is refused in words on every road, in a
# forall and in a sum alike, before any loop runs to it (the Gurobi script would compute it as
# a Python int and walk past 2**63 members).
OVERFLOW_ENDS = [
    ("forall", "subject to { forall(i in 1..n * 2: i <= 3) x >= i; }", 4),
    ("objective sum", "minimize sum(i in 1..n * 2: i <= 3) x;\nsubject to { x >= 1; }", 3),
]


@pytest.mark.parametrize("road", ["highs", "highs script", "lp", "gurobi", "gurobi script"])
@pytest.mark.parametrize("key, body, line", OVERFLOW_ENDS, ids=[c[0] for c in OVERFLOW_ENDS])
def test_a_range_end_past_64_bits_is_refused_in_words_on_every_road(tmp_path, road, key, body, line):
    model = "int n = 9223372036854775807;\ndvar float x in 0..10;\n"
    if key == "forall":
        model += "minimize x;\n"
    done = _cli(tmp_path, model + body, None, *{
        "highs": [], "highs script": ["--out", "py"], "lp": ["--out", "lp", "--out-file", "m.lp"],
        "gurobi": ["--solver", "gurobi"], "gurobi script": ["--solver", "gurobi", "--out", "py"]}[road])
    where = f" (Line {line})" if road.startswith("gurobi") else ""
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines()[-1] == (
        f"Error during solve/export: Semantic Error{where}: The range end 'n * 2' overflows 64-bit integers.")
    assert not list(tmp_path.glob("*.py")) and not (tmp_path / "m.lp").exists()


# Ranges at the 64-bit limits: the length end - start + 1 that a named range asks of its data is
# taken without overflowing (0..9223372036854775807 expects 2**63 items, the range of every
# 64-bit int 2**64; a range that ends below its start expects that length, -1 for 5..3, which
# no data has), a dimension written a..b holds its members (1..n with n the least 64-bit int
# is empty), and a range that ends at 9223372036854775807 is walked to that end and no
# further. Every road reads the data through these lengths.
ROADS = {
    "highs": [],
    "highs script": ["--out", "py"],
    "lp": ["--out", "lp", "--out-file", "m.lp"],
    "gurobi": ["--solver", "gurobi"],
    "gurobi script": ["--solver", "gurobi", "--out", "py"],
}
_OVER = "float p[{}] = ...;\ndvar float+ x;\nminimize x;\nsubject to {{ x >= {}; }}"
# (id, model, data, the sparse back end's error, the Gurobi back end's error, or the optimum
# where the model builds)
LIMIT_CASES = [
    ("1..n with n the least 64-bit int is empty",
     "int n = ...;\n" + _OVER.format("1..n", 1), "n = -9223372036854775808; p = [];", None, None, 1.0),
    ("0..9223372036854775807 has 2**63 members",
     "range R = 0..9223372036854775807;\n" + _OVER.format("R", 1), "p = [1, 2];",
     "Parameter 'p' has 2 items but declared range 'R' expects 9223372036854775808.",
     "Parameter 'p' data length 2 does not match declared dimension 'R' of length 9223372036854775808 "
     "at dimension 1.", None),
    ("every 64-bit int is more than a count holds",
     "int n = ...;\nrange R = n..9223372036854775807;\n" + _OVER.format("R", 1),
     "n = -9223372036854775808; p = [1];",
     "Parameter 'p' has 1 items but declared range 'R' expects 18446744073709551616.",
     "Parameter 'p' data length 1 does not match declared dimension 'R' of length "
     "18446744073709551616 at dimension 1.", None),
    ("a range two below its start refuses no items",
     "range R = 5..3;\n" + _OVER.format("R", 1), "p = [];",
     "Parameter 'p' has 0 items but declared range 'R' expects -1.",
     "Parameter 'p' data length 0 does not match declared dimension 'R' of length -1 at dimension 1.", None),
    ("a range two below its start refuses one item",
     "range R = 5..3;\n" + _OVER.format("R", 1), "p = [4];",
     "Parameter 'p' has 1 items but declared range 'R' expects -1.",
     "Parameter 'p' data length 1 does not match declared dimension 'R' of length -1 at dimension 1.", None),
    ("a range one below its start takes no items",
     "range R = 5..4;\n" + _OVER.format("R", 1), "p = [];", None, None, 1.0),
    ("a range that ends at the largest 64-bit int",
     "range R = 9223372036854775806..9223372036854775807;\n" + _OVER.format("R", "p[9223372036854775807]"),
     "p = [1, 2];", None, None, 2.0),
    ("rows over a set and a range that ends at the largest 64-bit int",
     '{string} S = {"a", "b"};\nrange R = 9223372036854775806..9223372036854775807;\n'
     + _OVER.format("S][R", 'p["b"][9223372036854775806] + p["a"][9223372036854775807]'),
     "p = [[1, 2], [3, 4]];", None, None, 5.0),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("key, model, data, sparse_error, gurobi_error, optimum", LIMIT_CASES,
                         ids=[c[0] for c in LIMIT_CASES])
def test_a_range_at_the_64_bit_limits_has_its_exact_length_on_every_road(
        tmp_path, request, road, key, model, data, sparse_error, gurobi_error, optimum):
    if road == "gurobi" and optimum is not None:
        request.getfixturevalue("gurobipy")
    done = _cli(tmp_path, model, data, *ROADS[road])
    error = gurobi_error if road.startswith("gurobi") else sparse_error
    if error is not None:
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr.splitlines()[-1] == "Error during solve/export: Semantic Error: " + error
        return
    assert done.returncode == 0, done.stderr[-3000:]
    if road in ("highs", "gurobi"):
        result = json.loads(done.stdout)
        assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum))
    elif road == "lp":
        assert f"x >= {optimum:g}" in (tmp_path / "m.lp").read_text()
    else:
        compile(done.stdout, "m.py", "exec")


# Keyed rows over a range of a billion members with rows of two values: each row's length is
# compared with the range's count before any member is listed (a list of the members would
# take far more than the cap).
KEYED_ROWS_MODEL = """
    int n = ...;
    {string} S = ...;
    range R = 1..n;
    float p[S][R] = ...;
    dvar float x in 0..1;
    maximize x;
    subject to { x <= 1; }
"""
KEYED_ROWS_DATA = 'n = 1000000000;\nS = {"a"};\np = #["a": [1, 2]]#;'
_SPARSE_ROW_LENGTH = "Semantic Error: Parameter 'p' has 2 items in dimension 2 but declared range expects 1000000000."


@pytest.mark.parametrize("out", [[], ["--out", "py"]], ids=["solve", "script"])
def test_keyed_rows_over_a_long_range_are_refused_by_their_length_at_once(tmp_path, out):
    # The Gurobi back end refuses rows that do not fill the range, by their length.
    done = _cli(tmp_path, KEYED_ROWS_MODEL, KEYED_ROWS_DATA, "--solver", "gurobi", *out)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines()[-1] == ("Error during solve/export: Semantic Error: Parameter 'p' has 2 values "
                                            "at dimension 2, where 'R' has 1000000000 members.")


@pytest.mark.parametrize("out", [[], ["--out", "py"], ["--out", "lp", "--out-file", "m.lp"]], ids=["solve", "script", "lp"])
def test_short_keyed_rows_over_a_long_named_range_are_kept_as_given_at_once(tmp_path, out):
    # Over a set and a named range, the sparse back end keeps rows shorter than the range as
    # given (each value at its place from the range's start), without listing the range's
    # members: the model solves under the cap (LP and MPS are written from that problem,
    # whichever solver is named).
    done = _cli(tmp_path, KEYED_ROWS_MODEL, KEYED_ROWS_DATA, *out)
    assert done.returncode == 0, done.stderr[-2000:]
    if not out:
        assert json.loads(done.stdout)["objective_value"] == pytest.approx(1.0)


def test_keyed_rows_over_a_range_declared_in_the_array_are_refused_by_their_length(tmp_path):
    model = KEYED_ROWS_MODEL.replace("float p[S][R]", "float p[S][1..n]")
    done = _cli(tmp_path, model, KEYED_ROWS_DATA, "--solver", "gurobi")
    assert done.stderr.splitlines()[-1] == ("Error during solve/export: Semantic Error: Parameter 'p' has 2 values at "
                                            "dimension 2, where the range 1..1000000000 has 1000000000 members.")
    done = _cli(tmp_path, model, KEYED_ROWS_DATA)
    assert done.stderr.splitlines()[-1] == "Error during solve/export: " + _SPARSE_ROW_LENGTH
