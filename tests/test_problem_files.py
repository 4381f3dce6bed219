"""LP and MPS files written by the core: read back by HiGHS (and the MPS file by Gurobi),
they hold the very problem of the record and solve to its optimum."""

import math
import os
from pathlib import Path

import highspy
import numpy as np
import pytest

from zarvo import _native
from zarvo.linear_problem import LinearProblem
from zarvo.linear_problem_highs import _writable_names, build_highs_model, export_linear_problem

INF = math.inf


def _infinite_bounds():
    # min x - y + z + w + 1 with x free, y <= 4 (no lower bound), z >= -3, w fixed at 2.5;
    # x - y == 0 and x + y >= 1, plus two rows without entries (0 == 0, 0 <= 5).
    # x = y cancels, z = -3, w = 2.5: -0.5 + 1 = 0.5.
    return LinearProblem(sense="minimize", var_names=["x", "y", "z", "w"],
                         bounds=[[None, None], [None, 4], [-3, None], [2.5, 2.5]],
                         integrality=[0, 0, 0, 0], c=[1, -1, 1, 1],
                         A_eq=[[1, -1, 0, 0], [0, 0, 0, 0]], b_eq=[0, 0],
                         A_ub=[[-1, -1, 0, 0], [0, 0, 0, 0]], b_ub=[-1, 5],
                         objective_offset=1), 0.5


def _binaries_and_integers():
    # max 3a + 2b + 4k - 1.5 with a, b binary and k integer in -2..3; a + b + k <= 3.5 and
    # k - 2a <= 0.7 (k <= 0 without a, k <= 2 with it). a = 1: k = 2, b = 0 gives 11;
    # a = 0: at most 2. So 11 - 1.5 = 9.5 (the relaxation reaches 11.5). `g` is an integer
    # column in [0, inf) and `u` a continuous one in [1, 2], both in no row and free of cost.
    return LinearProblem(sense="maximize", var_names=["a", "g", "b", "k", "u"],
                         bounds=[[0, 1], [0, None], [0, 1], [-2, 3], [1, 2]],
                         integrality=[1, 1, 1, 1, 0], c=[-3, 0, -2, -4, 0],
                         A_ub=[[1, 0, 1, 1, 0], [-2, 0, 0, 1, 0]], b_ub=[3.5, 0.7],
                         objective_offset=-1.5), 9.5


def _free_integer():
    # min k + 2y with k a free integer, y >= 0; k + y >= 2.5 and k - y <= 1.
    # k = 2 needs y >= 1 (4); k = 1 needs y >= 1.5 (4); k = 3 needs y >= 2 (7): 4
    # (the relaxation reaches 3.25 at k = 1.75).
    return LinearProblem(sense="minimize", var_names=["k", "y"], bounds=[[None, None], [0, None]],
                         integrality=[1, 0], c=[1, 2], A_ub=[[-1, -1], [1, -1]], b_ub=[-2.5, 1]), 4.0


def _awkward_numbers():
    # min x/3 + 0.1 y + z + 0.123456789 with 0.1 x + y/3 + 2.5e-7 z >= 7, x, y in [0, 1e19],
    # z in [0, 4e6]. Per unit of the row y costs 0.3, x 3.33 and z 4e6: y = 21, 2.1 + 0.123...
    third = 1 / 3
    return LinearProblem(sense="minimize", var_names=["x", "y", "z"],
                         bounds=[[0, 1e19], [0, 1e19], [0, 4e6]], integrality=[0, 0, 0],
                         c=[third, 0.1, 1], A_ub=[[-0.1, -third, -2.5e-7]], b_ub=[-7],
                         objective_offset=123456.789e-6), 0.1 * 21 + 123456.789e-6


def _long_rows():
    # 300 columns with long names in one row and in the objective: min sum(x_k) with
    # sum(x_k) >= 12.5 and x_k <= 0.25 for the first 40 columns only (unbounded others): 12.5.
    n = 300
    names = [f"a_rather_long_column_name_{k:04d}" for k in range(n)]
    return LinearProblem(sense="minimize", var_names=names,
                         bounds=[[0, 0.25]] * 40 + [[0, None]] * (n - 40), integrality=[0] * n,
                         c=[1] * n, A_ub=[[-1] * n], b_ub=[-12.5]), 12.5


PROBLEMS = [pytest.param(_infinite_bounds, id="infinite_and_fixed_bounds_empty_rows"),
            pytest.param(_binaries_and_integers, id="binaries_integers_unused_columns"),
            pytest.param(_free_integer, id="free_integer"),
            pytest.param(_awkward_numbers, id="awkward_numbers"),
            pytest.param(_long_rows, id="long_rows")]


def _read(path):
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    assert highs.readModel(str(path)) == highspy.HighsStatus.kOk
    return highs


def _solve(highs):
    assert highs.run() == highspy.HighsStatus.kOk
    assert highs.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return highs.getInfo().objective_function_value


def _content(lp):
    """Sense, constant, columns by name (kind, bounds, cost) and the rows as a sorted list
    of (entries by name, lower side, upper side): what a file must keep, whatever order
    it gives columns and rows."""
    names = list(lp.col_names_)
    integrality = list(lp.integrality_) or [highspy.HighsVarType.kContinuous] * lp.num_col_
    columns = {name: (int(integrality[j]), lp.col_lower_[j], lp.col_upper_[j], lp.col_cost_[j])
               for j, name in enumerate(names)}
    matrix = lp.a_matrix_
    rows = [[] for _ in range(lp.num_row_)]
    start, index, value = list(matrix.start_), list(matrix.index_), list(matrix.value_)
    for j in range(lp.num_col_):  # HiGHS keeps a read model by columns
        for k in range(start[j], start[j + 1]):
            rows[index[k]].append((names[j], value[k]))
    row_set = sorted((tuple(sorted(entries)), lp.row_lower_[i], lp.row_upper_[i])
                     for i, entries in enumerate(rows))
    return int(lp.sense_), lp.offset_, columns, row_set


def _expected(problem):
    sense = highspy.ObjSense.kMaximize if problem.sense == "maximize" else highspy.ObjSense.kMinimize
    sign = -1.0 if problem.sense == "maximize" else 1.0
    columns = {name: (flag, -INF if lo is None else float(lo), INF if up is None else float(up),
                      sign * cost + 0.0)
               for name, flag, (lo, up), cost in zip(problem.var_names, problem.integrality,
                                                     problem.bounds, problem.c)}
    rows = []
    for matrix, rhs, equal in ((problem.A_eq_csr, problem.b_eq, True),
                               (problem.A_ub_csr, problem.b_ub, False)):
        for i in range(matrix.shape[0]):
            lo, hi = matrix.indptr[i], matrix.indptr[i + 1]
            entries = tuple(sorted((problem.var_names[j], float(v))
                                   for j, v in zip(matrix.indices[lo:hi], matrix.data[lo:hi])))
            rows.append((entries, rhs[i] if equal else -INF, rhs[i]))
    return int(sense), problem.objective_offset, columns, sorted(rows)


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
@pytest.mark.parametrize("make", PROBLEMS)
def test_file_reads_back_as_the_same_problem_and_optimum(make, suffix, tmp_path):
    problem, optimum = make()
    path = export_linear_problem(problem, tmp_path / ("model" + suffix))
    highs = _read(path)
    assert _content(highs.getLp()) == _expected(problem)
    # HiGHS's MIP tolerances (integrality 1e-6) let an answer stray a little.
    direct = _solve(build_highs_model(problem))
    assert direct == pytest.approx(optimum, rel=1e-6, abs=1e-12)
    assert _solve(highs) == pytest.approx(direct, rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
@pytest.mark.parametrize("make", PROBLEMS[:3])
def test_same_optimum_as_from_the_file_highs_writes(make, suffix, tmp_path):
    problem, optimum = make()
    ours = export_linear_problem(problem, tmp_path / ("ours" + suffix))
    theirs = tmp_path / ("theirs" + suffix)
    assert build_highs_model(problem).writeModel(str(theirs)) != highspy.HighsStatus.kError
    assert _solve(_read(ours)) == pytest.approx(_solve(_read(theirs))) == pytest.approx(optimum)


@pytest.mark.parametrize("make", PROBLEMS[:4])
def test_gurobi_reads_the_mps_file_to_the_same_optimum(make, tmp_path, gurobipy):
    problem, optimum = make()
    path = export_linear_problem(problem, tmp_path / "model.mps")
    with gurobipy.Env(params={"OutputFlag": 0}) as env, gurobipy.read(str(path), env) as model:
        model.optimize()
        assert model.Status == gurobipy.GRB.OPTIMAL
        assert model.ObjVal == pytest.approx(optimum, rel=1e-9, abs=1e-9)


def test_lp_lines_stay_short(tmp_path):
    path = export_linear_problem(_long_rows()[0], tmp_path / "long.lp")
    assert max(len(line) for line in path.read_text().splitlines()) < 320


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_negative_upper_bound_over_the_default_lower_bound_is_kept(suffix, tmp_path):
    # [0, -1] is an empty domain; a reader that took the lone upper bound as freeing the
    # lower side would make the problem feasible.
    problem = LinearProblem(sense="minimize", var_names=["x", "y"], bounds=[[0, -1], [-5, -2]],
                            integrality=[0, 1], c=[1, 1])
    path = export_linear_problem(problem, tmp_path / ("m" + suffix))
    lp = _read(path).getLp()
    assert (list(lp.col_lower_), list(lp.col_upper_)) == ([0.0, -5.0], [-1.0, -2.0])


def test_negative_upper_bound_over_the_default_lower_bound_is_kept_for_gurobi(tmp_path, gurobipy):
    # Gurobi's MPS reader takes a lone negative upper bound as freeing the lower side.
    problem = LinearProblem(sense="minimize", var_names=["x", "y", "k"],
                            bounds=[[0, -1], [-5, -2], [0, -3]], integrality=[0, 0, 1], c=[1, 1, 1])
    path = export_linear_problem(problem, tmp_path / "m.mps")
    with gurobipy.Env(params={"OutputFlag": 0}) as env, gurobipy.read(str(path), env) as model:
        assert [(v.LB, v.UB) for v in model.getVars()] == [(0.0, -1.0), (-5.0, -2.0), (0.0, -3.0)]


@pytest.mark.parametrize("suffix, expected", [
    (".lp", ["_end", "_Bounds", "_inf", "_st", "_BIN", "x", "free_1", "_.5"]),
    (".mps", ["end", "Bounds", "inf", "st", "BIN", "x", "free_1", ".5"]),
])
def test_keyword_names_are_rewritten_for_lp_files(suffix, expected, tmp_path):
    # A reader takes these words for sections or numbers wherever they stand.
    names = ["end", "Bounds", "inf", "st", "BIN", "x", "free_1", ".5"]
    problem = LinearProblem(sense="maximize", var_names=names, bounds=[[0, 1]] * 8,
                            integrality=[0, 0, 0, 0, 1, 0, 0, 0], c=[-1, -2, -3, -4, -5, -6, -7, 0],
                            A_ub=[[1] * 8], b_ub=[3])
    highs = _read(export_linear_problem(problem, tmp_path / ("kw" + suffix)))
    assert list(highs.getLp().col_names_) == expected
    assert _solve(highs) == pytest.approx(18.0)  # BIN, x and free_1 at 1


@pytest.mark.parametrize("names, lp_ok", [
    (["end"], False), (["END"], False), (["s.t."], False), (["infinity"], False), ([".5"], False),
    (["ends"], True), (["x_end"], True), (["st1"], True), (["semi_x"], True),
])
def test_core_name_check_knows_the_keywords(names, lp_ok):
    assert _native._names_writable_as_they_are(names, True) is lp_ok
    assert _native._names_writable_as_they_are(names, False) is True
    assert (_writable_names(names, ".lp") == names) is lp_ok


def test_a_failed_write_is_an_os_error(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    path = tmp_path / "full.lp"
    path.symlink_to("/dev/full")
    with pytest.raises(OSError, match="could not write the model to .*full.lp"):
        export_linear_problem(_long_rows()[0], path)


def test_back_end_names_are_written_without_a_list_of_texts(tmp_path):
    """A record from the back end keeps its names as the core's texts through the export."""
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    for last, written in (("on", "on"), ("end", "_end")):
        ast = _native.parse_model(f"dvar float x[1..3][1..2] in 0..5; dvar boolean {last};\n"
                                  f"maximize sum(i in 1..3, j in 1..2) i * x[i][j] + {last};\n"
                                  "subject to { sum(i in 1..3, j in 1..2) x[i][j] <= 7; }\n")
        problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
        path = export_linear_problem(problem, tmp_path / "grid.lp")
        # Names that fit are read where the core holds them; a rewrite works on the list.
        assert isinstance(vars(problem)["_var_names"], list) == (last != written)
        highs = _read(path)
        assert sorted(highs.getLp().col_names_) == sorted(
            [f"x_{i}_{j}" for i in range(1, 4) for j in range(1, 3)] + [written])
        assert _solve(highs) == pytest.approx(3 * 7 + 1)  # 7 units on x_3_*, the binary at 1


def test_a_refused_record_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "m.lp"
    path.write_text("old content")
    with pytest.raises(ValueError, match="column out of range"):
        _native._write_problem_file(
            path, True, maximize=False, names=["k", "y"], lower=np.zeros(2),
            upper=np.ones(2), integrality=[1, 0], c=np.ones(2),
            A_eq=(np.ones(1), np.array([2], dtype=np.int32), np.array([0, 1], dtype=np.int32)),
            b_eq=np.zeros(1), A_ub=(np.zeros(0), np.zeros(0, dtype=np.int64), np.zeros(1)),
            b_ub=np.zeros(0), objective_offset=0.0, check_names=True)
    assert path.read_text() == "old content"


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
@pytest.mark.parametrize("name, optimum", [
    ("diet", 198 / 91), ("transport", 970.0), ("knapsack", 30.0), ("flow", 53.0),
    ("production", 2740.0)])
def test_example_files_from_the_command_solve_to_the_listed_optimum(name, optimum, suffix, tmp_path):
    """The example models (optima listed in examples/README.md), written by `zarvo solve
    --out lp/mps`, read back by HiGHS."""
    from zarvo import zarvo_cli

    examples = Path(__file__).resolve().parent.parent / "examples"
    out = tmp_path / (name + suffix)
    assert zarvo_cli.main(["solve", str(examples / f"{name}.mod"), str(examples / f"{name}.dat"),
                           "--out", suffix[1:], "--out-file", str(out)]) == 0
    assert _solve(_read(out)) == pytest.approx(optimum, rel=1e-6, abs=1e-6)
