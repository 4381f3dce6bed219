"""The linear-problem record, its HiGHS model and its LP/MPS export."""

import copy
import math
import pickle

import highspy
import numpy as np
import pytest
import scipy.sparse as sp

from zarvo.linear_problem import LinearProblem, ObjectiveSense
from zarvo.linear_problem_highs import build_highs_model, export_linear_problem

INF = math.inf


def _record(**changes):
    """Three columns, two equality rows and one inequality row; `changes` override."""
    kwargs = dict(sense="minimize", var_names=["x", "y", "z"],
                  bounds=[[0, None], (None, 4), [-INF, INF]], integrality=[0, 1, 0],
                  c=[1, 2, 0], A_eq=[[1, 0, 2], [0, 0, 0]], b_eq=[1, 0],
                  A_ub=[[0, -3.5, 1]], b_ub=[7], objective_offset=3)
    kwargs.update(changes)
    return LinearProblem(**kwargs)


def _csr_parts(matrix):
    return (matrix.shape, matrix.data.tolist(), matrix.indices.tolist(), matrix.indptr.tolist())


# --- the record -------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    pytest.param(lambda: _record(A_eq=sp.csr_matrix([[1, 0, 2], [0, 0, 0]]),
                                 A_ub=sp.csr_matrix([[0, -3.5, 1]])), id="csr_matrix"),
    # COO input with a duplicate entry (summed) and an explicit zero (dropped).
    pytest.param(lambda: _record(A_eq=sp.coo_matrix(([1.0, 1.5, 0.5, 0.0], ([0, 0, 0, 1], [0, 2, 2, 1])),
                                                    shape=(2, 3)),
                                 A_ub=sp.csc_matrix([[0, -3.5, 1]])), id="coo_csc"),
    pytest.param(lambda: LinearProblem.from_csr(
        sense="minimize", var_names=["x", "y", "z"], bounds=[[0, None], (None, 4), [-INF, INF]],
        integrality=[0, 1, 0], c=[1, 2, 0],
        A_eq=([2.0, 1.0], [2, 0], [0, 2, 2]), b_eq=[1, 0],
        A_ub=(np.array([-3.5, 1.0]), np.array([1, 2]), np.array([0, 2])), b_ub=[7],
        objective_offset=3), id="from_csr"),
])
def test_sparse_forms_store_the_same_csr_as_dense_rows(make):
    dense, sparse = _record(), make()
    for name in ("A_eq_csr", "A_ub_csr"):
        assert _csr_parts(getattr(sparse, name)) == _csr_parts(getattr(dense, name))
    assert sparse.A_eq == dense.A_eq == [[1.0, 0.0, 2.0], [0.0, 0.0, 0.0]]
    assert sparse.A_ub == dense.A_ub == [[0.0, -3.5, 1.0]]


def test_record_normalises_and_copies_its_input():
    names, bounds, rows = ["x", "y", "z"], [[0, None], (None, 4), [-INF, INF]], [[0, -3.5, 1]]
    problem = _record(var_names=names, bounds=bounds, A_ub=rows, sense=ObjectiveSense.MAXIMIZE)
    names.append("w")
    bounds[0][0] = 99
    rows[0][0] = 99
    assert problem.var_names == ["x", "y", "z"]
    assert problem.bounds == [[0.0, None], [None, 4.0], [None, None]]
    assert problem.A_ub == [[0.0, -3.5, 1.0]]
    assert problem.sense is ObjectiveSense.MAXIMIZE and problem.sense == "maximize"
    assert _record(sense="maximize").sense is ObjectiveSense.MAXIMIZE
    assert problem.objective_offset == 3.0 and isinstance(problem.objective_offset, float)
    assert (problem.c, problem.b_eq, problem.b_ub, problem.integrality) == (
        [1.0, 2.0, 0.0], [1.0, 0.0], [7.0], [0, 1, 0])
    empty = _record(A_eq=None, b_eq=None, A_ub=[], b_ub=[])
    assert (empty.A_eq, empty.b_eq, empty.A_ub, empty.b_ub) == ([], [], [], [])
    assert empty.A_eq_csr.shape == (0, 3)


def test_arrays_from_the_back_end_read_as_lists():
    """The back end hands bounds over as an (n, 2) array and c and the right sides as
    arrays; readers see the same pairs and lists, and the solver gets the same arrays,
    as for a record built from lists."""
    class Names:
        """The back end's names: counted, and made into a list of texts on request."""

        def __init__(self, texts):
            self.texts = texts

        def __len__(self):
            return len(self.texts)

        def tolist(self):
            return list(self.texts)

    pairs = _record()
    names = Names(["x", "y", "z"])
    columns = LinearProblem.from_checked_csr(
        sense="minimize", var_names=names,
        bounds=np.array([[0.0, INF], [-INF, 4.0], [-INF, INF]]), integrality=[0, 1, 0],
        c=np.array([1.0, 2.0, 0.0]), A_eq=([1.0, 2.0], [0, 2], [0, 2, 2]),
        b_eq=np.array([1.0, 0.0]), A_ub=([-3.5, 1.0], [1, 2], [0, 2]), b_ub=np.array([7.0]),
        objective_offset=3.0)
    assert columns._column_count() == 3 and "columns=3" in repr(columns)
    assert vars(columns)["_var_names"] is names  # not made into a list by counting
    for name in ("c", "b_eq", "b_ub"):
        assert columns._floats(name).tolist() == pairs._floats(name).tolist()
    for name in ("var_names", "c", "b_eq", "b_ub"):
        assert type(getattr(columns, name)) is list
        assert getattr(columns, name) == getattr(pairs, name)
    # Once read, a list is the record's: a change shows on the solver's side.
    columns.c[1] = 5.0
    assert columns._floats("c").tolist() == [1.0, 5.0, 0.0]
    assert columns._bounds_columns().tolist() == pairs._bounds_columns().tolist() == [
        [0.0, INF], [-INF, 4.0], [-INF, INF]]
    assert columns.bounds == pairs.bounds == [[0.0, None], [None, 4.0], [None, None]]
    # Once read, the pairs are the record's bounds: a change shows in the columns.
    columns.bounds[0][1] = 9.0
    assert columns._bounds_columns()[0].tolist() == [0.0, 9.0]


def test_dense_rows_exist_only_when_read(tmp_path, monkeypatch):
    calls = []
    original = sp.csr_matrix.toarray
    monkeypatch.setattr(sp.csr_matrix, "toarray",
                        lambda self, *a, **k: calls.append(1) or original(self, *a, **k))
    problem = _record()
    build_highs_model(problem)
    export_linear_problem(problem, tmp_path / "m.lp")
    assert calls == []
    held_rows = [key for key, value in vars(problem).items() if key not in ("bounds", "_bounds")
                 and isinstance(value, list) and value and isinstance(value[0], list)]
    assert held_rows == []
    rows = problem.A_eq
    assert calls == [1]
    rows[0][0] = 42.0  # each read builds new lists; the record stays as it was
    assert problem.A_eq[0][0] == 1.0


@pytest.mark.parametrize("changes, message", [
    (dict(sense="max"), "sense must be 'minimize' or 'maximize'"),
    (dict(bounds=[[0, 1]] * 2), "bounds has 2 entries; expected 3"),
    (dict(bounds=[[0, 1], [0, 1], [0]]), r"bounds\[2\] must be a \[lower, upper\] pair"),
    (dict(bounds=[[0, 1], [0, 1], [math.nan, 1]]), r"bounds\[2\] lower is NaN"),
    (dict(integrality=[0, 1]), "integrality has 2 entries; expected 3"),
    (dict(integrality=[0, 2, 0]), r"integrality\[1\] is 2; expected 0 \(continuous\) or 1"),
    (dict(c=[1, 2]), "c has 2 entries; expected 3"),
    (dict(var_names=["x", "y", 3]), r"var_names\[2\] must be a text"),
    (dict(A_eq=[[1, 0, 2], [0, 0]]), "A_eq row 1 has 2 entries; expected 3"),
    (dict(A_ub=[[0, [1], 1]]), "A_ub row 0 must be a sequence of numbers"),
    (dict(A_ub=[5]), r"A_ub row 0 is not a flat row of numbers \(shape \(\)\)"),
    (dict(A_ub=sp.csr_matrix((1, 4))), r"A_ub has shape \(1, 4\); expected 3 columns"),
    (dict(b_eq=[1]), "b_eq has 1 entries but A_eq has 2 rows"),
    (dict(c=[1, math.nan, 0]), r"c\[1\] is NaN"),
    (dict(A_eq=sp.csr_matrix([[1, 0, 0], [0, math.nan, 0]])), "A_eq row 1 holds NaN"),
    (dict(objective_offset=math.nan), "objective_offset is NaN"),
    (dict(A_ub=None), "b_ub has 1 entries but A_ub has 0 rows"),
])
def test_shape_errors(changes, message):
    with pytest.raises(ValueError, match=message):
        _record(**changes)


@pytest.mark.parametrize("triple, message", [
    (([1.0], [0]), r"must be a \(data, indices, indptr\) triple"),
    (([1.0], [3], [0, 1]), "A_ub is not a valid CSR triple for 3 columns: indices must be < 3"),
    (([1.0, 2.0], [0, 1], [0, 1]), "A_ub has 2 values and 2 column indices, but its indptr ends at 1"),
])
def test_from_csr_rejects_bad_triples(triple, message):
    with pytest.raises(ValueError, match=message):
        LinearProblem.from_csr(sense="minimize", var_names=["x", "y", "z"], bounds=[[0, 1]] * 3,
                               integrality=[0, 0, 0], c=[0, 0, 0], A_ub=triple, b_ub=[1])


# --- solving and exporting --------------------------------------------------------------

def _lp_max():
    # max 3x + 2y + 10  s.t.  x + y <= 4,  x + 3y <= 6,  0 <= x <= 3,  y >= 0  ->  x=3, y=1: 21
    return LinearProblem(sense="maximize", var_names=["x", "y"], bounds=[[0, 3], [0, None]],
                         integrality=[0, 0], c=[-3, -2], A_ub=[[1, 1], [1, 3]], b_ub=[4, 6],
                         objective_offset=10), 21.0


def _mip_min():
    # min 2x + 3y + z - 1.5  s.t.  x + y >= 3.5,  z - x = 0.5,  x <= 2, x, y integer
    # -> x + y = 4 and the objective 3(x + y) + 0.5 - 1.5 = 11 (the relaxation gives 9.5)
    return LinearProblem(sense="minimize", var_names=["x", "y", "z"],
                         bounds=[[0, 2], [0, None], [None, None]], integrality=[1, 1, 0],
                         c=[2, 3, 1], A_eq=[[-1, 0, 1]], b_eq=[0.5], A_ub=[[-1, -1, 0]],
                         b_ub=[-3.5], objective_offset=-1.5), 11.0


def _knapsack_max():
    # max 5a + 4b + 3c - 2 over binaries with 2a + 3b + c <= 5 -> a = b = 1: 7 (relaxed: 9.67).
    # `gap` and `idle` appear in no row and cost nothing; `gap` is continuous in [0.25, 0.75]
    # between integer columns (as an integer column the model would be infeasible), `idle` an
    # integer column in [0, 5] between continuous ones.
    return LinearProblem(sense="maximize", var_names=["a", "gap", "b", "c", "slack", "idle", "w"],
                         bounds=[[0, 1], [0.25, 0.75], [0, 1], [0, 1], [0, None], [0, 5], [0, 2]],
                         integrality=[1, 0, 1, 1, 0, 1, 0], c=[-5, 0, -4, -3, 0, 0, 0],
                         A_ub=[[2, 0, 3, 1, 1, 0, 0]], b_ub=[5], A_eq=[[0, 0, 0, 0, 0, 0, 1]],
                         b_eq=[1.5], objective_offset=-2), 7.0


def _unused_min():
    # min x + y  s.t.  x + y >= 2 -> 2. `first`, `idle` and `last` appear nowhere with the
    # default bounds [0, inf); `faint` only with a coefficient that HiGHS drops (below 1e-9).
    # HiGHS's LP writer would leave all four out of the file.
    return LinearProblem(sense="minimize", var_names=["first", "x", "idle", "faint", "y", "last"],
                         bounds=[[0, None]] * 6, integrality=[0] * 6, c=[0, 1, 0, 0, 1, 0],
                         A_ub=[[0, -1, 0, -1e-10, -1, 0]], b_ub=[-2]), 2.0


PROBLEMS = [pytest.param(_lp_max, id="lp_max"), pytest.param(_mip_min, id="mip_min"),
            pytest.param(_knapsack_max, id="knapsack_max"),
            pytest.param(_unused_min, id="unused_columns")]


def _solve(highs):
    assert highs.run() == highspy.HighsStatus.kOk
    assert highs.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return highs.getInfo().objective_function_value


@pytest.mark.parametrize("make", PROBLEMS)
def test_highs_model_reaches_the_known_optimum(make, capfd):
    problem, optimum = make()
    highs = build_highs_model(problem)
    assert _solve(highs) == pytest.approx(optimum)
    lp = highs.getLp()
    assert list(lp.col_names_) == problem.var_names
    assert lp.offset_ == problem.objective_offset
    assert capfd.readouterr().out == ""


def _read(path):
    highs = highspy.Highs()
    highs.setOptionValue("output_flag", False)
    assert highs.readModel(str(path)) != highspy.HighsStatus.kError
    return highs


@pytest.mark.parametrize("suffix", [".lp", ".mps", ".LP", ".Mps"])
@pytest.mark.parametrize("make", PROBLEMS)
def test_export_round_trip_keeps_the_model(make, suffix, tmp_path):
    problem, optimum = make()
    path = tmp_path / ("model" + suffix)
    path.write_text("old content")
    assert export_linear_problem(problem, path) == path
    highs = _read(path)
    lp = highs.getLp()
    sense = highspy.ObjSense.kMaximize if problem.sense == "maximize" else highspy.ObjSense.kMinimize
    assert (lp.sense_, lp.offset_) == (sense, problem.objective_offset)
    # Same columns with the same kind and bounds, whatever order the file gives them.
    integrality = list(lp.integrality_) or [highspy.HighsVarType.kContinuous] * lp.num_col_
    read = {name: (int(integrality[j]), lp.col_lower_[j], lp.col_upper_[j])
            for j, name in enumerate(lp.col_names_)}
    expected = {name: (flag, -INF if lo is None else lo, INF if up is None else up)
                for name, flag, (lo, up) in zip(problem.var_names, problem.integrality,
                                                problem.bounds)}
    assert read == expected
    assert _solve(highs) == pytest.approx(optimum)


@pytest.mark.parametrize("suffix, expected", [
    (".lp", ["x_(1,__a_)_", "a_b_1", "a_b", "_1st", "ok", "a_b_2"]),
    (".mps", ["x[(1,_'a')]", "a_b_1", "a_b", "1st", "ok", "a_b_2"]),
])
def test_export_rewrites_names_the_format_cannot_hold(suffix, expected, tmp_path, caplog):
    names = ["x[(1, 'a')]", "a b", "a_b", "1st", "ok", "a b"]
    problem = LinearProblem(sense="minimize", var_names=names, bounds=[[1, 2]] * 6,
                            integrality=[0] * 6, c=[1, 2, 3, 4, 5, 6])
    path = tmp_path / ("names" + suffix)
    export_linear_problem(problem, path)
    highs = _read(path)
    assert list(highs.getLp().col_names_) == expected
    assert _solve(highs) == pytest.approx(21.0)
    assert "column name(s) changed" in caplog.text


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_export_keeps_an_unused_column_under_its_written_name(suffix, tmp_path):
    # The only column appears nowhere and its name is rewritten for the format.
    problem = LinearProblem(sense="maximize", var_names=["spare one"], bounds=[[0, None]],
                            integrality=[0], c=[0])
    path = tmp_path / ("spare" + suffix)
    export_linear_problem(problem, path)
    lp = _read(path).getLp()
    assert (list(lp.col_names_), list(lp.col_lower_), list(lp.col_upper_)) == (
        ["spare_one"], [0.0], [INF])


@pytest.mark.parametrize("name, shown", [
    ("model.txt", "'.txt'"), ("model", "no suffix"), ("model.lp.gz", "'.gz'")])
def test_export_refuses_unknown_suffixes(name, shown, tmp_path):
    with pytest.raises(ValueError, match=rf"unknown file suffix {shown}; use '\.lp' .* or '\.mps'"):
        export_linear_problem(_lp_max()[0], tmp_path / name)
    assert list(tmp_path.iterdir()) == []


def test_export_reports_an_unwritable_path(tmp_path):
    with pytest.raises(OSError, match="could not write"):
        export_linear_problem(_lp_max()[0], tmp_path / "missing" / "model.lp")


def test_build_reports_a_problem_that_highs_refuses():
    problem = LinearProblem(sense="minimize", var_names=["x"], bounds=[[0, 1]], integrality=[0],
                            c=[1], A_ub=[[INF]], b_ub=[1])
    with pytest.raises(ValueError, match="HiGHS refused the problem"):
        build_highs_model(problem)


def test_a_record_from_the_back_end_copies_and_pickles():
    """Its names (still the back end's texts) travel with copies and pickles."""
    from zarvo import _native
    from zarvo.sparse_backend import SciPyCSCCodeGenerator

    if not hasattr(_native, "parse_model"):
        pytest.skip("the model parser is not built in")
    ast = _native.parse_model("dvar float+ x[1..2];\ndvar int y in 0..3;\n"
                              "minimize x[1] + y;\nsubject to { x[1] + x[2] >= 1; }\n")
    problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    assert not isinstance(vars(problem)["_var_names"], list)
    for copied in (copy.deepcopy(problem), copy.copy(problem), pickle.loads(pickle.dumps(problem))):
        assert copied.var_names == ["x_1", "x_2", "y"]
        assert copied.c == problem.c and copied.bounds == problem.bounds
    assert problem.var_names == ["x_1", "x_2", "y"]
