"""Long forall blocks of compiled rows and long objective sums are evaluated by worker
threads over contiguous chunks of their combinations. The problem must be exactly the one
the sequential loop builds: every array bit for bit, the names, the row order, the
objective's constant, and the same error where a combination raises one. A combination a
worker cannot take (a column found only by its name, an error) hands the rest of the loop
back to the sequential road, which lowers it as before."""

import contextlib
import io
import logging

import numpy as np
import pytest

import zarvo
from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator

from model_files import model_files

N = 150  # N * N = 22,500 combinations: above the size from which a loop runs in parallel

HEAD = """
int N = ...;
range I = 1..N;
float w[I] = ...;
{int} G = ...;
dvar float x[I][I];
dvar float y[I][I];
dvar float+ z[I];
"""


def data(big_last=False):
    weights = [round(0.37 * i - 20.1, 3) for i in range(1, N + 1)]
    if big_last:
        weights[-1] = 1e300
    gaps = list(range(1, N)) + [N + 350]
    return (f"N = {N};\nw = [{', '.join(map(str, weights))}];\n"
            f"G = {{{', '.join(map(str, gaps))}}};\n")


CASES = {
    "the bench LP": """
        minimize sum(i in I, j in I) (2 * x[i][j] + y[i][j]);
        subject to {
          forall(i in I, j in I) x[i][j] - y[i][j] >= i;
          forall(i in I, j in I) x[i][j] + y[i][j] >= 0;
        }""",
    "parameters, constants, repeated columns, both senses in one block": """
        minimize sum(i in I, j in I) (w[j] * z[j] + 0.1 * x[i][j] - w[i] * 0.7 + 0.3);
        subject to {
          forall(i in I, j in I) {
            0.1 * x[i][j] + w[i] * y[i][j] - 0.3 * x[i][j] + z[i] <= w[j] + i * 0.3;
            x[i][j] + y[j][i] == w[i] - 1.25;
            0.7 * y[i][j] - z[j] - x[i][j] + x[i][j] >= -w[j];
          }
        }""",
    "shifted indices and sums on a side": """
        minimize sum(i in I, j in I) (x[i][j] - y[j][i]);
        subject to {
          forall(i in 2..N, j in I) x[i][j] - x[i - 1][j] <= w[i];
          forall(i in I, j in 1..140) sum(k in 1..3) x[i][k] - y[i][j] + z[i] >= j - 0.5;
        }""",
    "a filtered block and a filtered objective": """
        maximize sum(i in I, j in I: i != j) (x[i][j] - 0.5 * y[i][j]);
        subject to {
          forall(i in I, j in I: i != j) x[i][j] + y[j][i] <= 1;
          forall(i in I, j in I) x[i][j] >= -1 + y[i][j];
        }""",
    "nested blocks": """
        minimize sum(i in I) z[i];
        subject to {
          forall(k in 1..2) forall(i in I, j in I) x[i][j] + z[k] >= k + w[j];
          forall(i in I) forall(j in I) y[i][j] - z[i] <= i;
        }""",
    "labelled constraints": """
        minimize sum(i in I, j in I) x[i][j];
        subject to {
          cover: forall(i in I, j in I) row: x[i][j] - y[i][j] >= w[i];
          forall(i in I, j in I) { cap: y[i][j] + z[j] <= 10; }
        }""",
}

# Models where a combination late in the loop leaves the compiled road: a column that only
# its name finds (the spelling of x[N + 1][j] names a column of the array x_151), a value
# outside the array's grid, an infinite coefficient.
FALLS_BACK = {
    "a column found by its name in the last chunk": """
        dvar float x_151[I];
        minimize sum(i in 1..N + 1, j in I) (x[i][j] + 0.5);
        subject to { forall(i in 1..N + 1, j in I) x[i][j] + y[1][j] >= i; }""",
    "a column found by its name in the first chunk": """
        dvar float x_151[I];
        minimize sum(j in I, i in 1..N + 1) (x[i][j] + 0.5);
        subject to { forall(j in I, i in 1..N + 1) x[i][j] - z[j] <= i; }""",
    # (J skips 2: over a range of consecutive numbers the read outside is found before the loop)
    "a column found by its name in a middle chunk, after rows of other blocks": """
        dvar float x_151[I];
        {int} J = {""" + ", ".join(str(i) for i in range(1, N + 2) if i != 2) + """};
        minimize sum(i in I) z[i];
        subject to {
          forall(i in I) z[i] >= w[i];
          forall(i in I, j in I) x[i][j] + y[i][j] >= i;
          forall(k in 1..2, i in J, j in I) x[i][j] - y[k][j] <= j;
        }""",
    "an index outside the declared range": """
        minimize z[1];
        subject to { forall(i in I, g in G) x[i][g] + z[i] >= 1; }""",
    "an index outside the declared range in the objective": """
        minimize sum(i in I, g in G) x[i][g];
        subject to { forall(i in I) z[i] >= 1; }""",
    "an infinite coefficient": """
        minimize z[1];
        subject to { forall(i in I, j in I) (w[i] * 1e10) * x[i][j] + z[j] >= 1; }""",
}


def build(model, text, threads, trace=None):
    """The record (arrays as bytes) or the error, built on `threads` threads. With a list
    as `trace`, the debug trace's lines on running in parallel are appended to it."""
    logger = logging.getLogger("zarvo.sparse_backend")
    level = logger.level

    class Lines(logging.Handler):
        def emit(self, record):
            if " threads" in record.getMessage():
                trace.append(record.getMessage())

    handler = Lines()
    if trace is not None:
        logger.setLevel(logging.DEBUG)
        logger.addHandler(handler)
    _native._set_build_threads(threads)
    try:
        ast = _native.parse_model(model)
        gen = SciPyCSCCodeGenerator(ast, _native.parse_data(text, ast))
        try:
            problem = gen.build_problem(script_text=False)
        except SemanticError as exc:
            return ("error", str(exc), getattr(exc, "lineno", None))
    finally:
        _native._set_build_threads(0)
        logger.removeHandler(handler)
        logger.setLevel(level)
    record = {"names": list(problem.var_names), "bounds": problem._bounds_array.tobytes(),
              "offset": np.float64(problem.objective_offset).tobytes(), "sense": problem.sense,
              "integrality": list(problem.integrality)}
    for key in ("c", "b_eq", "b_ub"):
        array = np.asarray(getattr(problem, "_" + key))
        record[key] = (array.dtype, array.tobytes())
    for key in ("A_eq", "A_ub"):
        rows = getattr(problem, "_" + key)
        record[key] = tuple((a.dtype, a.tobytes()) for a in (rows.data, rows.indices, rows.indptr))
    return record


@pytest.fixture(autouse=True)
def quiet(caplog):
    caplog.set_level(logging.CRITICAL, logger="zarvo.sparse_backend")


@pytest.mark.parametrize("case", sorted(CASES))
def test_parallel_build_gives_the_sequential_problem(case):
    model = HEAD + CASES[case]
    sequential = build(model, data(), 1)
    assert "error" not in sequential
    lines = []
    assert build(model, data(), 4, lines) == sequential
    if "filtered" not in case:
        assert lines and all(" built on 4 threads" in line or " evaluated on 4 threads" in line for line in lines)
        assert all("of the first 22500 of 22500" in line or "of the first 22350 of 22350" in line
                   or "of the first 21000 of 21000" in line for line in lines), lines


@pytest.mark.parametrize("case", sorted(FALLS_BACK))
def test_a_combination_off_the_compiled_road_gives_the_rest_to_the_sequential_loop(case):
    model = HEAD + FALLS_BACK[case]
    text = data(big_last="infinite" in case)
    sequential = build(model, text, 1)
    lines = []
    assert build(model, text, 3, lines) == sequential
    assert lines, "the loop did not run in parallel"
    # The block that leaves the compiled road ran its first combinations only.
    assert any(not any(f"of the first {n} of {n} " in line for n in (22650, 22500, 45300)) for line in lines), lines


def test_the_fall_backs_fail_or_succeed_as_the_sequential_road_does():
    outcome = {case: build(HEAD + FALLS_BACK[case], data(big_last="infinite" in case), 1)
               for case in FALLS_BACK}
    assert {case for case, r in outcome.items() if isinstance(r, tuple)} == set(FALLS_BACK)
    # x[151][j] lies outside x's range: the columns of x are spelled apart from x_151's
    # (x#_i_j), so x[151][j] is never one of x_151's columns.
    for case in FALLS_BACK:
        if case.startswith("a column found by its name"):
            assert "Index [151, 1] for 'x' is out of declared domain (151 not in [1..150])" in outcome[case][1]


def test_the_thread_hook_reads_back():
    _native._set_build_threads(3)
    try:
        assert _native._build_threads() == 3
    finally:
        _native._set_build_threads(0)
    assert 1 <= _native._build_threads() <= 8


def test_small_loops_stay_sequential():
    model = """range I = 1..100; dvar float x[I][I];
        minimize sum(i in I, j in I) x[i][j];
        subject to { forall(i in I, j in I) x[i][j] - x[j][i] <= 1; }"""
    lines = []
    build(model, "", 4, lines)
    assert lines == []


def test_arrays_get_their_bound_pairs_on_any_number_of_threads():
    # 50,000 columns per array: a bound pair is copied into its columns by several threads.
    model = """
        dvar float a[1..50000] in -3..7.5;
        dvar int b[1..250][1..200] in 0..1;
        dvar float+ c[1..50000];
        dvar float d[1..50000];
        minimize sum(i in 1..50000) (a[i] + c[i] + d[i]) + sum(i in 1..250, j in 1..200) b[i][j];
        subject to { forall(i in 1..50000) d[i] >= a[i]; }
        """
    sequential = build(model, "", 1)
    assert build(model, "", 4) == sequential
    inf = float("inf")
    expected = [[-3.0, 7.5]] * 50000 + [[0.0, 1.0]] * 50000 + [[0.0, inf]] * 50000 + [[-inf, inf]] * 50000
    assert np.frombuffer(sequential["bounds"]).reshape(-1, 2).tolist() == expected
    assert sequential["integrality"] == [0] * 50000 + [1] * 50000 + [0] * 100000


def test_ctrl_c_stops_a_parallel_block_and_the_next_build_is_whole():
    import signal

    model = """range R = 1..1200; dvar float x[R][R]; dvar float y[R][R];
        minimize sum(i in R, j in R) (x[i][j] - y[i][j]);
        subject to { forall(i in R, j in R) x[i][j] + y[j][i] >= 1; forall(i in R, j in R) x[i][j] - y[i][j] <= i; }"""
    ast = _native.parse_model(model)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    _native._set_build_threads(4)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            while True:  # each build takes far longer than the timer
                SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        _native._set_build_threads(0)
    problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    assert problem._A_ub.indptr.size == 2 * 1200 * 1200 + 1


def test_progress_lines_come_while_a_parallel_block_runs():
    # One long block (each row sums 600 terms that cancel), the only constraint: every
    # "constraints" line comes from the thread that waits on the workers.
    model = """range R = 1..300; range K = 1..300; dvar float x[R][R]; dvar float y[R][R];
        minimize sum(i in R, j in R) y[i][j];
        subject to { forall(i in R, j in R) sum(k in K) (x[i][j] - x[i][j]) + y[i][j] >= 1; }"""
    ast = _native.parse_model(model)
    lines = []
    _native._set_build_threads(2)
    try:
        problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False, progress=lines.append, progress_every=0.0)
    finally:
        _native._set_build_threads(0)
    counts = [int(line.split()[1]) for line in lines if line.startswith("constraints: ")]
    assert counts and counts == sorted(counts) and counts[-1] < 300 * 300
    assert all(line.endswith(" rows so far") for line in lines if line.startswith("constraints: "))
    assert problem._A_ub.indptr.size == 300 * 300 + 1


def test_a_large_builds_record_stays_whole_once_its_generator_is_gone():
    # Over a million columns and entries, built on several threads: the record holds its
    # own copies, which must keep their values once the generator's memory is freed and
    # handed out again.
    n = 710
    model = f"""
        int N = {n};
        range I = 1..N;
        dvar float+ x[I][I];
        dvar float+ y[I][I];
        minimize sum(i in I, j in I) (2 * x[i][j] + y[i][j]);
        subject to {{ forall(i in I, j in I) x[i][j] - y[i][j] >= i; }}"""
    ast = _native.parse_model(model)
    gen = SciPyCSCCodeGenerator(ast, _native.parse_data("", ast))
    problem = gen.build_problem(script_text=False)
    del gen
    cells = n * n
    scratch = [np.full(cells, -3.0) for _ in range(4)]  # memory handed out again
    del scratch
    np.testing.assert_array_equal(problem._c, np.repeat([2.0, 1.0], cells))
    rows = problem._A_ub
    np.testing.assert_array_equal(rows.data, np.tile([-1.0, 1.0], cells))
    np.testing.assert_array_equal(rows.indices, np.stack([np.arange(cells), np.arange(cells) + cells], 1).ravel())
    np.testing.assert_array_equal(rows.indptr, np.arange(0, 2 * cells + 1, 2))
    np.testing.assert_array_equal(problem._b_ub, -np.repeat(np.arange(1.0, n + 1), n))
    np.testing.assert_array_equal(problem._bounds_array, np.repeat([[0.0, np.inf]], 2 * cells, axis=0))
    assert problem.integrality == [0] * (2 * cells)


@pytest.mark.parametrize("domain, rest", [
    # Integer z, even rests: the optimum puts z at rest / 2 and x on its bound 0.
    ("int", lambda i, j: 2 * ((i + j) % 3)),
    # Continuous z, any rest: z = rest / 2, x on its bound 0.
    ("float", lambda i, j: (i + j) % 4),
], ids=["int", "float"])
@pytest.mark.parametrize("threads", [1, 4], ids=["sequential", "parallel"])
def test_a_parallel_build_solves_to_the_hand_worked_optimum(tmp_path, domain, rest, threads):
    # Per cell: minimise x - z with x - 2z >= -r, x in 0..10, z in 0..5, so x = max(0, 2z - r)
    # and the cell's least value is -r / 2 (x on its lower bound, the row tight). Worked out
    # here from the rests alone, without the compiler.
    rows, cols = 160, 130  # 20,800 combinations: the parallel road where threads allow
    model = f"""
range I = 1..{rows};
range J = 1..{cols};
int r[I][J] = ...;
dvar float x[I][J] in 0..10;
dvar {domain} z[I][J] in 0..5;
minimize sum(i in I, j in J) (x[i][j] - z[i][j]);
subject to {{
  forall(i in I, j in J) x[i][j] - 2 * z[i][j] >= -r[i][j];
}}
"""
    table = [[rest(i, j) for j in range(1, cols + 1)] for i in range(1, rows + 1)]
    data = "r = [" + ", ".join("[" + ", ".join(map(str, row)) + "]" for row in table) + "];\n"
    expected = -sum(v / 2 for row in table for v in row)
    trace = []
    assert isinstance(build(model, data, threads, trace), dict)
    assert bool(trace) == (threads > 1)
    mod, dat = model_files(tmp_path, model, data)
    _native._set_build_threads(threads)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            result = zarvo.solve(mod, dat)
    finally:
        _native._set_build_threads(0)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected, abs=1e-6)
    for i, j in ((1, 1), (rows, cols), (7, 9)):
        assert result["solution"][f"x_{i}_{j}"] == pytest.approx(0.0, abs=1e-9)
        assert result["solution"][f"z_{i}_{j}"] == pytest.approx(table[i - 1][j - 1] / 2, abs=1e-9)
