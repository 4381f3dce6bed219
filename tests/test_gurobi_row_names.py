"""The Gurobi script written by `zarvo solve --out py` runs on its own in a fresh interpreter,
and names its rows from the constraint's place in the model: rows made in the passes of a
loop carry the same name on every pass (a label template names each pass), rows of one form
their own suffixes. Each model is solved on both back ends to its optimum, worked out by
enumeration, so the rows keep the model's feasible set."""

import contextlib
import io
import itertools
import re
import subprocess
import sys

import pytest

import zarvo
from gurobi_script import constraint_section
from model_files import model_files
from zarvo import _native
from zarvo.gurobi_backend import GurobiCodeGenerator

X = range(4)

# (model text, optimum by enumeration)
MODELS = {
    # plain rows in a forall of two indices, a labelled forall and a label template
    "plain": ("""
        range I = 1..3;
        range J = 1..2;
        dvar float x[I][J] in 0..10;
        maximize sum(i in I, j in J) x[i][j];
        subject to {
          forall(i in I, j in J) x[i][j] <= i + j;
          cap: forall(i in I) x[i][1] >= 0;
          forall(i in I) forall(j in J) ct: x[i][j] + 1 <= 12;
        }""", sum(i + j for i in (1, 2, 3) for j in (1, 2))),
    # disequalities (a flag each; two binaries differ by one row), implications on a binary
    # consequent and on an equality antecedent, in the passes of loops
    "logic": ("""
        dvar int x[1..3] in 0..3;
        dvar boolean b[1..3];
        maximize sum(i in 1..3) (x[i] + b[i]);
        subject to {
          forall(i in 1..3) x[i] != i;
          forall(i in 1..3) x[i] >= 2 => b[i] == 0;
          forall(i in 1..2) b[i] != b[i + 1];
          forall(i in 1..3) x[i] == 0 => b[i] >= 1;
        }""", max(sum(x) + sum(b) for x in itertools.product(X, X, X) for b in itertools.product((0, 1), repeat=3)
                  if all(x[i] != i + 1 for i in range(3)) and all(x[i] < 2 or b[i] == 0 for i in range(3))
                  and b[0] != b[1] and b[1] != b[2] and all(x[i] != 0 or b[i] >= 1 for i in range(3)))),
    # counts bounded by a number and binaries tied to counts, in the passes of a loop
    "counts": ("""
        dvar int y[1..2][1..3] in 0..2;
        dvar boolean r[1..2];
        maximize sum(i in 1..2, j in 1..3) y[i][j] - 4 * sum(i in 1..2) r[i];
        subject to {
          forall(i in 1..2) sum(j in 1..3) (y[i][j] >= 2) <= i;
          forall(i in 1..2) r[i] == (sum(j in 1..3) (y[i][j] >= 1) > 2.5);
        }""", sum(max(sum(row) - 4 * (min(row) >= 1) for row in itertools.product(range(3), repeat=3)
                      if sum(v >= 2 for v in row) <= i) for i in (1, 2))),
    # truth trees with two nodes of one kind, and truth values compared with each other
    "trees": ("""
        dvar int x[1..2] in 0..3;
        dvar int y[1..2] in 0..3;
        maximize sum(i in 1..2) (x[i] + 2 * y[i]);
        subject to {
          forall(i in 1..2) (x[i] >= 2 && y[i] >= 2) || (x[i] <= 1 && y[i] <= 1);
          forall(i in 1..2) (x[i] >= 3) != (y[i] >= 3);
        }""", 2 * max(x + 2 * y for x in X for y in X
                      if ((x >= 2 and y >= 2) or (x <= 1 and y <= 1)) and (x >= 3) != (y >= 3))),
    # an implication whose consequent is an equality, with a flag made in every pass
    "flags": ("""
        dvar int x[1..2] in 0..3;
        dvar int y[1..2] in 0..3;
        maximize sum(i in 1..2) (x[i] + y[i]);
        subject to {
          forall(i in 1..2) x[i] >= i => y[i] == 1;
        }""", sum(max(x + y for x in X for y in X if x < i or y == 1) for i in (1, 2))),
}


@pytest.mark.parametrize("constraint, line", [
    # two binaries differ exactly when they sum to 1: one row
    ("b != c", "model.addConstr(b + c == 1, name='c0_xor')"),
    ("d: b != c", "model.addConstr(b + c == 1, name=('d' + '_xor'))"),
])
def test_disequality_of_two_binaries(constraint, line):
    model_text = f"dvar boolean b;\ndvar boolean c;\nmaximize b;\nsubject to {{ {constraint}; }}\n"
    code = GurobiCodeGenerator(_native.parse_model(model_text), {}).generate_code()
    assert constraint_section(code) == [line]


def write_script(tmp_path, model_text):
    mod, _ = model_files(tmp_path, model_text)
    script = tmp_path / "g.py"
    done = subprocess.run([sys.executable, "-m", "zarvo.zarvo_cli", "solve", mod, "--solver", "gurobi",
                           "--out", "py", "--out-file", str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return script


def run_alone(script, extra=""):
    """Runs the script in a fresh interpreter, with `extra` lines after it; its printed output."""
    if extra:
        script.write_text(script.read_text(encoding="utf-8") + "\n" + extra + "\n", encoding="utf-8")
    done = subprocess.run([sys.executable, script.name], cwd=script.parent, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def lp_row_names(path):
    """The names of the rows and general constraints of an LP file written by Gurobi."""
    names, section = [], None
    for line in path.read_text(encoding="utf-8").split("\n"):
        if line and not line[0].isspace():
            section = line.strip()
            continue
        match = re.match(r"^ ([^\s:][^\s]*): ", line)
        if match and section in ("Subject To", "General Constraints"):
            names.append(match.group(1))
    return names


@pytest.mark.parametrize("case", sorted(MODELS))
def test_the_script_runs_alone_and_names_its_rows(gurobipy, tmp_path, case):
    model_text, expected = MODELS[case]
    script = write_script(tmp_path, model_text)
    out = run_alone(script, "model.write('written.lp')")
    assert "Optimal solution found:" in out
    objective = re.findall(r"^Objective value: (\S+)$", out, re.M)
    assert len(objective) == 1 and float(objective[0]) == pytest.approx(expected, abs=1e-6)
    # every row is named, from the constraint it comes from (c<k>..., a label, or the rows of
    # a comparison's binary)
    names = lp_row_names(tmp_path / "written.lp")
    assert names and all(re.match(r"^(c\d|cap|ct|d|aux_)", name) for name in names)


SPARSE_REFUSES = {"logic": "Equality consequent not yet supported", "flags": "Equality consequent not yet supported"}


@pytest.mark.parametrize("case", sorted(MODELS))
def test_the_sparse_back_end_finds_the_same_optimum(tmp_path, case):
    model_text, expected = MODELS[case]
    mod, _ = model_files(tmp_path, model_text)
    if case in SPARSE_REFUSES:
        # an equality consequent under a comparison antecedent
        with pytest.raises(Exception, match=SPARSE_REFUSES[case]):
            with contextlib.redirect_stdout(io.StringIO()):
                zarvo.solve(mod, solver="scipy")
        return
    with contextlib.redirect_stdout(io.StringIO()):
        result = zarvo.solve(mod, solver="scipy")
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected, abs=1e-6)


def test_rows_of_a_forall_keep_one_name_and_a_template_names_each_pass(gurobipy, tmp_path):
    script = write_script(tmp_path, MODELS["plain"][0])
    out = run_alone(script, "print('ROWS', sorted(c.ConstrName for c in model.getConstrs()))")
    rows = eval(re.search(r"^ROWS (.*)$", out, re.M).group(1))
    assert rows == sorted(["c0_i_j"] * 6 + ["cap"] * 3 + [f"ct[{i},{j}]" for i in (1, 2, 3) for j in (1, 2)])
