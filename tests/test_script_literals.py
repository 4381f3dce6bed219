"""Long lists in the emitted sparse script. A list of more than 100,000 items is written as
one text that numpy or str.split turns into the same list (the bounds into the (n, 2) array
that linprog takes as their pairs), so that a large script runs without the interpreter
compiling millions of literals; a shorter list keeps its printed form."""

import contextlib
import io
import math

import numpy as np
import pytest

import zarvo
from zarvo import _native
from zarvo.sparse_backend import SciPyCSCCodeGenerator

LIMIT = 100_000

# Per i: x + 0.5 b with x + b >= 0.25, x in -1..2, b in 0..1 is least at b = 1, x = -0.75
# (-0.25); the first three x sum to -2.25 then, and z >= x[1] + 1 is least at 0.25.
# The optimum is 3 + 0.25 - 0.25 N.
MODEL = """\
int N = ...;
range I = 1..N;
dvar float x[I] in -1..2;
dvar float b[I] in 0..1;
dvar float z;
minimize sum(i in I) (x[i] + 0.5 * b[i]) + z + 3;
subject to {
  forall(i in I) x[i] + b[i] >= 0.25;
  z - x[1] >= 1;
  sum(i in I: i <= 3) x[i] == -2.25;
}
"""

LINES = ("var_names", "bounds", "integrality", "c", "A_eq_rows", "A_eq_cols", "A_eq_data", "b_eq",
         "A_ub_rows", "A_ub_cols", "A_ub_data", "b_ub")


def _script_and_problem(n):
    ast = _native.parse_model(MODEL)
    data = {"N": n}
    code = SciPyCSCCodeGenerator(ast, dict(data)).generate_code()
    problem = SciPyCSCCodeGenerator(ast, dict(data)).build_problem()
    return code, problem


def _coordinates(matrix):
    rows = np.repeat(np.arange(matrix.shape[0]), np.diff(matrix.indptr))
    return rows.tolist(), matrix.indices.tolist(), matrix.data.tolist()


def _expected_values(problem):
    eq_rows, eq_cols, eq_data = _coordinates(problem.A_eq_csr)
    ub_rows, ub_cols, ub_data = _coordinates(problem.A_ub_csr)
    return dict(var_names=problem.var_names, integrality=problem.integrality, c=problem.c,
                A_eq_rows=eq_rows, A_eq_cols=eq_cols, A_eq_data=eq_data, b_eq=problem.b_eq,
                A_ub_rows=ub_rows, A_ub_cols=ub_cols, A_ub_data=ub_data, b_ub=problem.b_ub)


@pytest.mark.parametrize("n", [LIMIT // 2 - 1, LIMIT // 2])
def test_long_lists_read_back_as_the_same_lists(n):
    """N = 49,999 gives 99,999 columns and 100,000 row entries: all printed. N = 50,000 gives
    100,001 columns and 100,002 row entries: those lists compact, the 50,001 rows printed."""
    code, problem = _script_and_problem(n)
    lines = {line.split(" = ", 1)[0]: line.split(" = ", 1)[1] for line in code.splitlines()
             if line.split(" = ", 1)[0] in LINES}
    expected = _expected_values(problem)
    sizes = {name: len(values) for name, values in expected.items()}
    sizes["bounds"] = len(problem.bounds)
    assert set(lines) == set(LINES)
    for name, text in lines.items():
        compact = sizes[name] > LIMIT
        assert text.startswith("[") != compact, name
        if not compact:
            assert text == repr(expected.get(name, problem.bounds)), name
    # The script's own values, up to the solve block.
    namespace = {}
    exec(code[:code.index("results = {}")], namespace)
    for name, values in expected.items():
        assert namespace[name] == values, name
        assert [type(v) for v in namespace[name]] == [type(v) for v in values], name
    unbounded = [[-math.inf if lo is None else lo, math.inf if hi is None else hi]
                 for lo, hi in problem.bounds]
    if sizes["bounds"] > LIMIT:
        # The (n, 2) array that linprog takes as the pairs, an infinite side as none.
        assert namespace["bounds"].shape == (len(unbounded), 2)
        assert namespace["bounds"].tolist() == unbounded
    else:
        assert namespace["bounds"] == problem.bounds


def test_a_large_script_solves_like_the_direct_road(tmp_path):
    n = LIMIT // 2 + 1
    code, _ = _script_and_problem(n)
    assert "var_names = '" in code and "bounds = np.fromstring('" in code
    namespace = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(code, namespace)
    script = namespace["results_container"]["scipy_output"]
    (tmp_path / "m.mod").write_text(MODEL)
    (tmp_path / "d.dat").write_text(f"N = {n};\n")
    direct = zarvo.solve(str(tmp_path / "m.mod"), str(tmp_path / "d.dat"))
    assert script["status"] == direct["status"] == "OPTIMAL"
    assert script["objective_value"] == pytest.approx(3.25 - 0.25 * n)
    assert direct["objective_value"] == pytest.approx(3.25 - 0.25 * n)
    assert len(script["solution"]) == 2 * n + 1
    assert script["solution"]["x_1"] == pytest.approx(-0.75)
    assert script["solution"]["z"] == pytest.approx(0.25)
