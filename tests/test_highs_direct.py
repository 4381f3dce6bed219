"""The direct HiGHS road: linprog's answers and statuses, with a verified MIP optimum."""

import math
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

from zarvo import highs_direct
from zarvo.highs_direct import linprog_highs

INF = math.inf


def _random_problem(seed, n=40, m_ub=25, m_eq=8, mip=False):
    """A feasible, bounded problem with ties in the objective (several optima)."""
    rng = np.random.default_rng(seed)
    point = rng.uniform(0, 3, n).round()
    a_ub = sp.random(m_ub, n, density=0.2, random_state=rng, format="csr")
    a_ub.data = rng.integers(-3, 4, a_ub.nnz).astype(float)
    a_ub.eliminate_zeros()
    a_eq = sp.random(m_eq, n, density=0.2, random_state=rng, format="csr")
    a_eq.data = rng.integers(1, 3, a_eq.nnz).astype(float)
    b_ub = a_ub @ point + rng.integers(0, 3, m_ub)
    b_eq = a_eq @ point
    c = rng.integers(-2, 3, n).astype(float)
    bounds = np.column_stack([np.zeros(n), np.full(n, 5.0)])
    bounds[::7, 0] = -INF
    bounds[3::7, 1] = INF
    bounds[5] = [2.0, 2.0]
    integrality = (rng.uniform(size=n) < 0.4).astype(int).tolist() if mip else None
    return dict(c=c, A_ub=a_ub, b_ub=b_ub, A_eq=a_eq, b_eq=b_eq, bounds=bounds,
                integrality=integrality)


def _small(c, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds=None, integrality=None):
    n = len(c)
    return dict(c=np.asarray(c, dtype=float),
                A_ub=None if A_ub is None else sp.csr_matrix(np.asarray(A_ub, dtype=float)),
                b_ub=b_ub, A_eq=None if A_eq is None else sp.csr_matrix(np.asarray(A_eq, dtype=float)),
                b_eq=b_eq, bounds=np.array(bounds if bounds is not None else [[0.0, INF]] * n, dtype=float),
                integrality=integrality)


CASES = {
    "lp": _random_problem(1),
    "lp, other data": _random_problem(2, n=60, m_ub=40, m_eq=0),
    "mip": _random_problem(3, mip=True),
    "infeasible": _small([1.0], A_ub=[[1.0]], b_ub=[-1.0]),
    "unbounded": _small([-1.0, 0.0], A_ub=[[0.0, 1.0]], b_ub=[1.0]),
    "infeasible mip": _small([1.0, 1.0], A_eq=[[2.0, 2.0]], b_eq=[3.0], bounds=[[0, 5], [0, 5]],
                             integrality=[1, 1]),
    "no rows": _small([1.0, -1.0], bounds=[[-2.0, 4.0], [-1.0, 3.0]]),
    "equalities only": _small([1.0, 2.0, 0.0], A_eq=[[1.0, 1.0, 1.0]], b_eq=[4.0]),
    "empty row": _small([1.0, 1.0], A_ub=[[0.0, 0.0], [-1.0, -1.0]], b_ub=[2.0, -3.0]),
    "NaN bounds (unbounded sides)": _small([1.0, -1.0], A_ub=[[1.0, 1.0]], b_ub=[3.0],
                                           bounds=[[math.nan, 2.0], [0.0, math.nan]]),
    "one column": _small([-3.0], A_ub=[[2.0]], b_ub=[5.0], integrality=[1]),
    # Rows whose entries are out of column order or repeated (x0 + x0 in the last row).
    "rows not in canonical form": dict(
        c=np.array([-1.0, -2.0, 1.0]),
        A_ub=sp.csr_matrix((np.array([1.0, 1.0, 3.0, 1.0, 0.5, 0.5]), np.array([2, 1, 0, 1, 0, 0]),
                            np.array([0, 2, 4, 6])), shape=(3, 3)),
        b_ub=np.array([4.0, 9.0, 2.0]), A_eq=None, b_eq=None,
        bounds=np.array([[0.0, INF]] * 3), integrality=None),
}


def _by_linprog(problem):
    mip = problem["integrality"] is not None and any(problem["integrality"])
    extra = {"integrality": problem["integrality"]} if mip else {}
    return linprog(problem["c"], A_ub=problem["A_ub"], b_ub=problem["b_ub"], A_eq=problem["A_eq"],
                   b_eq=problem["b_eq"], bounds=problem["bounds"], method="highs",
                   options={"disp": False}, **extra)


def _feasible(problem, x, tol=1e-7):
    ok = True
    if problem["A_ub"] is not None:
        ok &= bool(np.all(problem["A_ub"] @ x <= np.asarray(problem["b_ub"]) + tol))
    if problem["A_eq"] is not None:
        ok &= bool(np.allclose(problem["A_eq"] @ x, problem["b_eq"], atol=tol))
    lower = np.nan_to_num(problem["bounds"][:, 0], nan=-INF)
    upper = np.nan_to_num(problem["bounds"][:, 1], nan=INF)
    if problem["integrality"] is not None:
        ints = np.flatnonzero(problem["integrality"])
        ok &= bool(np.all(x[ints] == np.round(x[ints])))
    return ok and bool(np.all(x >= lower - tol) and np.all(x <= upper + tol))


@pytest.mark.parametrize("name", list(CASES))
def test_answers_as_linprog(name):
    """Same status, message head and optimum as linprog; the point is feasible and its
    slacks are those of the rows (the optimal point itself may be another of several)."""
    problem = CASES[name]
    direct, expected = linprog_highs(**problem), _by_linprog(problem)
    assert (direct.status, direct.success) == (expected.status, expected.success)
    assert direct.message.split("(HiGHS")[0] == expected.message.split("(HiGHS")[0]
    if expected.status != 0:
        assert direct.x is None and direct.fun is None
        return
    assert direct.fun == pytest.approx(expected.fun, rel=1e-9, abs=1e-9)
    assert _feasible(problem, direct.x)
    assert direct.fun == pytest.approx(float(problem["c"] @ direct.x))
    if problem["A_ub"] is not None:
        assert np.allclose(direct.slack, problem["b_ub"] - problem["A_ub"] @ direct.x)


def _facilities(capacity1, capacity2, integer_flow=False):
    """Two facilities with fixed costs 800 and 900 and capacities that make big-M rows:
    7 units of demand; the optimum opens the first one (807)."""
    # columns: open1, open2, x1, x2
    return _small([800.0, 900.0, 1.0, 1.0],
                  A_ub=[[-capacity1, 0, 1, 0], [0, -capacity2, 0, 1]], b_ub=[0.0, 0.0],
                  A_eq=[[0, 0, 1, 1]], b_eq=[7.0], bounds=[[0, 1], [0, 1], [0, INF], [0, INF]],
                  integrality=[1, 1, int(integer_flow), int(integer_flow)])


@pytest.mark.parametrize("integer_flow", [False, True])
def test_large_big_m_rows_reach_the_true_optimum(integer_flow):
    result = linprog_highs(**_facilities(1e7, 2e7, integer_flow))
    assert result.status == 0
    assert result.fun == pytest.approx(807.0)
    assert result.x.tolist() == [1.0, 0.0, 7.0, 0.0]


class _AnswersWith(highs_direct.highspy.Highs):
    """HiGHS whose MIP answers are replaced by `point` on the first `times` runs, as a
    solver that leaves a binary a tolerance away from 0 or 1 would answer."""

    point, times = None, 0

    def getSolution(self):
        solution = super().getSolution()
        if _AnswersWith.times > 0 and self.getInfo().mip_node_count >= 0:
            _AnswersWith.times -= 1
            solution.col_value = list(_AnswersWith.point)
        return solution


# A binary at 1.75e-7 opens 3.5 units of a capacity of 2e7: rounded, nothing is open,
# and no flow meets the demand.
_BAD = [0.0, 1.75e-7, 3.5, 3.5]


@pytest.mark.parametrize("point, times, status", [
    # Integer columns a hair off their values: rounded and fixed, the rest solved again.
    ([1.0 - 1e-10, 1e-10, 7.0, 0.0], 1, 0),
    # An answer that fails once rounded is tried again with other settings.
    (_BAD, 1, 0),
    # One that fails every time is not reported optimal.
    (_BAD, len(highs_direct.mip_attempts()), 4),
])
def test_a_mip_answer_is_verified_once_rounded(monkeypatch, point, times, status):
    monkeypatch.setattr(highs_direct, "_new_highs", _AnswersWith)
    monkeypatch.setattr(_AnswersWith, "point", point)
    monkeypatch.setattr(_AnswersWith, "times", times)
    result = linprog_highs(**_facilities(1e7, 2e7))
    assert result.status == status
    if status:
        assert "does not pass the check of the model" in result.message and result.x is None
    else:
        assert result.fun == pytest.approx(807.0) and result.x.tolist() == [1.0, 0.0, 7.0, 0.0]


def _is_mip(highs):
    return any(int(kind) for kind in highs.getLp().integrality_)


class _FailsToRun(highs_direct.highspy.Highs):
    """HiGHS whose first `times` runs of a MIP end in an error without solving, as a
    solver error would end them; the runs that check an answer go through."""

    times = 0

    def run(self):
        if _FailsToRun.times > 0 and _is_mip(self):
            _FailsToRun.times -= 1
            return highs_direct.highspy.HighsStatus.kError
        return super().run()


# The plain MIP that HiGHS once ended in a solve error: max -3x with 3x + y == 1,
# x in [-1.5, -0.5], y in 1..5 integer; y = 5, x = -4/3 gives 4.
_PLAIN_MIP = _small([3.0, 0.0], A_eq=[[3.0, 1.0]], b_eq=[1.0], bounds=[[-1.5, -0.5], [1, 5]], integrality=[0, 1])


@pytest.mark.parametrize("failures", [1, 2])
def test_a_solver_error_is_tried_again_with_other_settings(monkeypatch, failures):
    monkeypatch.setattr(highs_direct, "_new_highs", _FailsToRun)
    monkeypatch.setattr(_FailsToRun, "times", failures)
    result = linprog_highs(**_PLAIN_MIP)
    assert (result.status, result.fun) == (0, pytest.approx(-4.0))
    assert result.x.tolist() == [pytest.approx(-4 / 3), 5.0]


def test_a_solver_error_on_every_attempt_is_an_error(monkeypatch):
    monkeypatch.setattr(highs_direct, "_new_highs", _FailsToRun)
    monkeypatch.setattr(_FailsToRun, "times", len(highs_direct.mip_attempts()))
    result = linprog_highs(**_PLAIN_MIP)
    assert (result.status, result.success, result.x) == (4, False, None)
    assert result.message == "(HiGHS Status 0: model_status is Not Set; primal_status is None)"
    assert _FailsToRun.times == 0  # every attempt was made


class _Records(highs_direct.highspy.Highs):
    """HiGHS that records the presolve setting, the tolerances and the model status of
    every run (MIP or LP)."""

    runs = []

    def run(self):
        status = super().run()
        options = tuple(self.getOptionValue(name)[1] for name in (
            "presolve", "primal_feasibility_tolerance", "mip_feasibility_tolerance", "mip_rel_gap"))
        _Records.runs.append((_is_mip(self),) + options + (self.getModelStatus(),))
        return status


_MS = highs_direct.highspy.HighsModelStatus
_DEFAULTS = highs_direct.highspy.Highs()
_DEFAULT_PRIMAL = _DEFAULTS.getOptionValue("primal_feasibility_tolerance")[1]
_DEFAULT_INTEGRALITY = _DEFAULTS.getOptionValue("mip_feasibility_tolerance")[1]
_DEFAULT_GAP = _DEFAULTS.getOptionValue("mip_rel_gap")[1]
_TIGHT = highs_direct._native.PRIMAL_FEASIBILITY_TOLERANCE


_TIGHT_INTEGRALITY = highs_direct._native.INTEGRALITY_TOLERANCE
# A MIP over integer columns alone: max 3n with 2n <= 5.
_WHOLE_MIP = CASES["one column"]


@pytest.mark.parametrize("problem, status, runs", [
    # Rows over integer columns alone: presolve, HiGHS's default tolerances and a zero gap;
    # the point is checked by an LP of the rows as written, at tight tolerances.
    (_WHOLE_MIP, 0, [(True, "on", _DEFAULT_PRIMAL, _DEFAULT_INTEGRALITY, 0.0, _MS.kOptimal),
                     (False, "off", _TIGHT, _DEFAULT_INTEGRALITY, 0.0, _MS.kOptimal)]),
    # Its "infeasible" from presolve stands: no run without presolve, which can search for
    # minutes where presolve decides at once.
    (CASES["infeasible mip"], 2, [(True, "on", _DEFAULT_PRIMAL, _DEFAULT_INTEGRALITY, 0.0, _MS.kInfeasible)]),
    # A row over a continuous column: tight tolerances (BOOL_EPS separations of continuous
    # sides would sit within the default tolerances).
    (_PLAIN_MIP, 0, [(True, "on", _TIGHT, _TIGHT_INTEGRALITY, 0.0, _MS.kOptimal),
                     (False, "off", _TIGHT, _TIGHT_INTEGRALITY, 0.0, _MS.kOptimal)]),
    # An LP runs once, with HiGHS's own settings.
    (CASES["lp"], 0, [(False, "on", _DEFAULT_PRIMAL, _DEFAULT_INTEGRALITY, _DEFAULT_GAP, _MS.kOptimal)]),
])
def test_the_solver_runs_with_its_own_tolerances_where_the_rows_allow(monkeypatch, problem, status, runs):
    monkeypatch.setattr(highs_direct, "_new_highs", _Records)
    monkeypatch.setattr(_Records, "runs", [])
    assert linprog_highs(**problem).status == status
    assert _Records.runs == runs


# min x + y with 2n + 2y == 3, n whole and y at most 0.25: no point.
_MIXED_INFEASIBLE = _small([1.0, 1.0], A_eq=[[2.0, 2.0]], b_eq=[3.0], bounds=[[0, 5], [0, 0.25]], integrality=[1, 0])


@pytest.mark.parametrize("problem, status", [
    # maximise an integer column without an upper bound
    (_small([-1.0], A_ub=[[-1.0]], b_ub=[0.0], bounds=[[-INF, INF]], integrality=[1]), 3),
    (_small([-1.0, -1.0], A_ub=[[1.0, -1.0]], b_ub=[0.5], bounds=[[0, INF], [0, INF]], integrality=[1, 1]), 3),
    (CASES["infeasible mip"], 2),
    # rows over continuous columns
    (_small([-1.0, -1.0], A_ub=[[1.0, -1.0]], b_ub=[0.5], bounds=[[0, INF], [0, INF]], integrality=[1, 0]), 3),
    (_MIXED_INFEASIBLE, 2),
    # an unbounded relaxation without any point of the MIP: 2n == 1 beside a free column
    (_small([0.0, -1.0], A_eq=[[2.0, 0.0]], b_eq=[1.0], bounds=[[0, 5], [0, INF]], integrality=[1, 0]), 2),
])
def test_a_mip_is_settled_without_a_run_that_skips_presolve(monkeypatch, problem, status):
    """Infeasible and unbounded MIPs are settled by runs with presolve: a run without it can
    search for minutes where presolve decides at once."""
    monkeypatch.setattr(highs_direct, "_new_highs", _Records)
    monkeypatch.setattr(_Records, "runs", [])
    assert linprog_highs(**problem).status == status
    assert _Records.runs and all(presolve == "on" for _mip, presolve, *_rest in _Records.runs)


@pytest.mark.parametrize("mixed, attempts", [
    (True, highs_direct.MIXED_ATTEMPTS),
    (False, highs_direct.WHOLE_ATTEMPTS),
])
def test_the_rows_of_a_mip_choose_its_attempts(mixed, attempts):
    assert highs_direct.mip_attempts(mixed) == attempts
    assert attempts[0][0] == "on"  # presolve first


def test_a_checked_point_above_the_solvers_bound_is_tried_again():
    """A point that passes the check but misses the bound HiGHS proved (807) is not the
    answer while another attempt does better."""
    result = _with_answers([0.0, 1.0, 0.0, 7.0], 1)
    assert (result.status, result.fun, result.x.tolist()) == (0, pytest.approx(807.0), [1.0, 0.0, 7.0, 0.0])


def test_the_best_checked_point_of_the_attempts_is_the_answer(monkeypatch):
    """A later attempt that does worse than an earlier one does not replace it."""
    class _WorseLater(_AnswersWith):
        def getSolution(self):
            solution = highs_direct.highspy.Highs.getSolution(self)
            if self.getInfo().mip_node_count >= 0:
                _WorseLater.calls += 1
                if _WorseLater.calls > 1:  # every attempt after the first: the dearer point
                    solution.col_value = [0.0, 1.0, 0.0, 7.0]
            return solution

        def getInfo(self):
            # a bound below every point: each attempt's point lies above it
            info = highs_direct.highspy.Highs.getInfo(self)
            info.mip_dual_bound = 0.0
            return info

    monkeypatch.setattr(_WorseLater, "calls", 0, raising=False)
    monkeypatch.setattr(highs_direct, "_new_highs", _WorseLater)
    result = linprog_highs(**_facilities(1e7, 2e7))
    assert (result.status, result.fun) == (0, pytest.approx(807.0))
    assert _WorseLater.calls == len(highs_direct.mip_attempts())


def _with_answers(point, times):
    from unittest import mock

    with mock.patch.object(highs_direct, "_new_highs", _AnswersWith), \
            mock.patch.object(_AnswersWith, "point", point), mock.patch.object(_AnswersWith, "times", times):
        return linprog_highs(**_facilities(1e7, 2e7))


@pytest.mark.parametrize("name", ["mip", "one column", "infeasible mip", "plain mip", "facilities"])
def test_the_script_tries_what_the_solve_tries(name):
    """The exported script's checked solve makes the attempts of the package's own solve."""
    from zarvo import _checked_solve

    problem = {"plain mip": _PLAIN_MIP, "facilities": _facilities(1e7, 2e7)}.get(name) or CASES[name]
    n = len(problem["c"])
    kinds = np.asarray(problem["integrality"])
    rows = highs_direct._stacked(problem["A_ub"], problem["A_eq"], n)
    solve = highs_direct.mip_attempts(highs_direct._rows_continuous(rows, kinds != 0))
    script = _checked_solve.mip_attempts(problem["A_ub"], problem["A_eq"], problem["integrality"])
    assert [(presolve == "on", tolerance) for presolve, tolerance in solve] == list(script)
    assert _checked_solve.TIGHT == {"primal_feasibility_tolerance": highs_direct._native.PRIMAL_FEASIBILITY_TOLERANCE,
                                    "dual_feasibility_tolerance": highs_direct._native.DUAL_FEASIBILITY_TOLERANCE}
    assert _checked_solve.BOUND_TOLERANCE == highs_direct.BOUND_TOLERANCE


@pytest.mark.parametrize("problem, status", [
    # maximise an integer column without an upper bound: HiGHS's presolve says
    # "infeasible or unbounded"; the road decides.
    (_small([-1.0], A_ub=[[-1.0]], b_ub=[0.0], bounds=[[-INF, INF]], integrality=[1]), 3),
    (_small([-1.0, 0.0], A_ub=[[0.0, 1.0], [0.0, -1.0]], b_ub=[0.0, -1.0], bounds=[[0, INF], [-INF, INF]],
            integrality=[1, 1]), 2),
    (_small([-1.0], A_ub=[[-1.0]], b_ub=[0.0], bounds=[[-INF, INF]]), 3),
])
def test_infeasible_or_unbounded_is_decided(problem, status):
    assert linprog_highs(**problem).status == status


@pytest.mark.parametrize("field, value", [("c", [1.0, math.inf]), ("b_ub", [math.nan])])
def test_values_that_are_not_finite_are_refused(field, value):
    problem = _small([1.0, 1.0], A_ub=[[1.0, 1.0]], b_ub=[1.0])
    problem[field] = np.array(value)
    with pytest.raises(ValueError, match="not finite"):
        linprog_highs(**problem)


@pytest.mark.parametrize("values, finite", [
    ([], True), ([1.0, -2.5], True),
    ([1e308, 1e308, -1e308], True),  # the sum overflows, every value is finite
    ([1.0, math.inf], False), ([-math.inf, 1.0], False), ([math.inf, -math.inf], False), ([0.0, math.nan], False),
])
def test_the_finiteness_check_looks_at_every_value(values, finite):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing printed on the way
        assert highs_direct._all_finite(np.array(values, dtype=float)) is finite


@pytest.mark.parametrize("side, expected", [
    ([0.0, 1e308, 1e308], [0.0, 1e308, 1e308]),
    ([-INF, 2.0], [-INF, 2.0]),
    ([INF, -INF, 1.0], [INF, -INF, 1.0]),  # inf - inf in the sum, no NaN in the side
    ([1.0, math.nan, -INF], [1.0, -INF, -INF]),
])
def test_a_nan_bound_is_an_unbounded_side(side, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert highs_direct._bound_side(np.array(side), -INF).tolist() == expected


def _as_row_arrays(matrix):
    if matrix is None:
        return None
    return highs_direct.RowArrays(matrix.data.copy(), matrix.indices.copy(), matrix.indptr.copy(),
                                  bool(matrix.has_canonical_format))


@pytest.mark.parametrize("name", list(CASES))
def test_row_arrays_answer_as_sparse_matrices(name):
    """The record's arrays handed over without a SciPy matrix: the same answer, the same
    slacks to the bit, and the caller's arrays left as they were (rows out of order too)."""
    problem = CASES[name]
    arrays = dict(problem, A_ub=_as_row_arrays(problem["A_ub"]), A_eq=_as_row_arrays(problem["A_eq"]))
    held = {key: [a.copy() for a in arrays[key][:3]] for key in ("A_ub", "A_eq") if arrays[key] is not None}
    direct, by_arrays = linprog_highs(**problem), linprog_highs(**arrays)
    assert (by_arrays.status, by_arrays.message, by_arrays.fun) == (direct.status, direct.message, direct.fun)
    for field in ("x", "slack", "con"):
        mine, theirs = getattr(by_arrays, field), getattr(direct, field)
        assert (mine is None and theirs is None) or mine.tobytes() == theirs.tobytes()
    for key, copies in held.items():
        assert all(np.array_equal(a, b) for a, b in zip(arrays[key][:3], copies))


@pytest.mark.parametrize("seed", range(4))
def test_row_products_add_as_scipy_does(seed):
    """The solve's own products of the stacked rows and a point equal SciPy's to the bit
    (the slacks and the check of a MIP point rest on them); empty rows give 0."""
    rng = np.random.default_rng(seed)
    a_ub = sp.random(30, 12, density=0.3, random_state=rng, format="csr")
    a_ub.data = rng.normal(size=a_ub.nnz) * 10.0 ** rng.integers(-6, 7, a_ub.nnz)
    a_eq = sp.random(7, 12, density=0.1, random_state=rng, format="csr")
    x = rng.normal(size=12) * 1e3
    rows = highs_direct._stacked(_as_row_arrays(a_ub), _as_row_arrays(a_eq), 12)
    stacked = sp.vstack([a_ub, a_eq], format="csr")
    assert rows.times(x).tobytes() == (stacked @ x).tobytes()
    assert rows.magnitude(x).tobytes() == (abs(stacked) @ np.abs(x)).tobytes()


@pytest.mark.parametrize("name", list(CASES))
def test_without_slacks_the_answer_is_the_same(name):
    """The command's solve does not read the slacks: asked without them, the status,
    message, point and objective are those of the full answer."""
    problem = CASES[name]
    full, lean = linprog_highs(**problem), linprog_highs(**problem, slacks=False)
    assert (lean.status, lean.message, lean.fun, lean.nit) == (full.status, full.message, full.fun, full.nit)
    assert (lean.x is None) == (full.x is None) and (lean.x is None or lean.x.tobytes() == full.x.tobytes())
    assert lean.slack is None and lean.con is None


class _GivesOut(highs_direct.highspy.Highs):
    """HiGHS whose run number `at` (counted over every object) fails as a run short of
    memory does: the run ends in an error, with the model status "Memory limit reached"
    (`emptied` False), or with "infeasible or unbounded" and the model's arrays left empty
    (`emptied`), as HiGHS leaves them when an allocation fails inside its simplex solver (a
    further run of that object then crashes the process). Every run is recorded."""

    at, emptied, runs = 0, False, []

    def run(self):
        _GivesOut.runs.append(self)
        if len(_GivesOut.runs) != _GivesOut.at:
            return super().run()
        self.gave_out = True
        return highs_direct.highspy.HighsStatus.kError

    def getModelStatus(self):
        if not getattr(self, "gave_out", False):
            return super().getModelStatus()
        return _MS.kUnboundedOrInfeasible if _GivesOut.emptied else _MS.kMemoryLimit

    def getLp(self):
        lp = super().getLp()
        if getattr(self, "gave_out", False) and _GivesOut.emptied:
            lp.col_cost_ = lp.col_lower_ = lp.col_upper_ = np.zeros(0)
        return lp


_UNBOUNDED_MIP = _small([-1.0], A_ub=[[-1.0]], b_ub=[0.0], bounds=[[-INF, INF]], integrality=[1])
_EMPTIED = ("The solver ran out of memory. (HiGHS Status 4: model_status is Solve error; primal_status is None: the "
            "run ended in an error that left HiGHS's model failing its own validation)")
_OUT_OF_MEMORY = ("The solver ran out of memory. (HiGHS Status 18: model_status is Memory limit reached; "
                  "primal_status is None)")


@pytest.mark.parametrize("problem, at, emptied, message", [
    # The first run: its "infeasible or unbounded" is not decided by a second run.
    (CASES["lp"], 1, True, _EMPTIED),
    (CASES["lp"], 1, False, _OUT_OF_MEMORY),
    # The run that looks for a point of a MIP whose relaxation is unbounded.
    (_UNBOUNDED_MIP, 2, False, _OUT_OF_MEMORY),
    # The run that checks a MIP's answer: no other attempt follows.
    (_PLAIN_MIP, 2, False, _OUT_OF_MEMORY),
    (_PLAIN_MIP, 2, True, _EMPTIED),
])
def test_a_run_short_of_memory_ends_the_solve_in_words(monkeypatch, problem, at, emptied, message):
    monkeypatch.setattr(highs_direct, "_new_highs", _GivesOut)
    monkeypatch.setattr(_GivesOut, "at", at)
    monkeypatch.setattr(_GivesOut, "emptied", emptied)
    monkeypatch.setattr(_GivesOut, "runs", [])
    result = linprog_highs(**problem)
    assert (result.status, result.success, result.x, result.message) == (4, False, None, message)
    assert len(_GivesOut.runs) == at  # nothing ran after it


_SHORT = SimpleNamespace(status=4, success=False, x=None, fun=None, nit=0, crossover_nit=None,
                         message="The HiGHS status code was not recognized. (HiGHS Status 18: Memory limit reached)")


@pytest.mark.parametrize("answers", [
    # The first attempt at the MIP: no attempt with other settings follows.
    [_SHORT],
    # The run that looks for a point of a MIP called unbounded: the claim is not reported.
    [SimpleNamespace(status=3, success=False, x=None, fun=None, nit=0, message="unbounded"), _SHORT],
    # The run that checks an answer: it is not "an answer that fails the check".
    [SimpleNamespace(status=0, success=True, x=np.array([-4 / 3, 5.0]), fun=-4.0, nit=1, mip_dual_bound=-4.0,
                     message="optimal"), _SHORT],
], ids=["attempt", "point of an unbounded MIP", "check of an answer"])
def test_the_scripts_solve_ends_where_a_run_runs_out_of_memory(monkeypatch, answers):
    import scipy.optimize

    from zarvo import _checked_solve

    calls = []

    def linprog(*args, **kwargs):
        calls.append(kwargs)
        return answers[len(calls) - 1]

    monkeypatch.setattr(scipy.optimize, "linprog", linprog)
    problem = _PLAIN_MIP
    result = _checked_solve.checked_linprog(problem["c"], None, None, sp.csr_matrix(problem["A_eq"]),
                                            problem["b_eq"], problem["bounds"], problem["integrality"], {}, 1e-9)
    assert result is _SHORT
    assert len(calls) == len(answers)  # nothing ran after it


class _UnboundedFirst(highs_direct.highspy.Highs):
    """HiGHS whose first run (over every object) calls the MIP unbounded, and whose second,
    the run that looks for a point, answers `second` (None: HiGHS's own answer)."""

    second, runs = None, []

    def run(self):
        _UnboundedFirst.runs.append(self)
        self.number = len(_UnboundedFirst.runs)
        return super().run()

    def getModelStatus(self):
        if getattr(self, "number", 0) == 1:
            return _MS.kUnbounded
        if getattr(self, "number", 0) == 2 and _UnboundedFirst.second is not None:
            return _UnboundedFirst.second
        return super().getModelStatus()


@pytest.mark.parametrize("second, status, words", [
    (None, 3, "The problem is unbounded. (HiGHS Status 10:"),  # x = 0 is a point
    (_MS.kInfeasible, 2, "The problem is infeasible. (HiGHS Status 8:"),
    (_MS.kTimeLimit, 4, "The problem is unbounded or infeasible. (HiGHS Status 9:"),  # no answer
])
def test_the_package_reports_unbounded_only_with_a_point(monkeypatch, second, status, words):
    """The second run looks for a point of a MIP called unbounded: a point makes it
    unbounded, none infeasible, and without an answer it is unbounded or infeasible."""
    monkeypatch.setattr(_UnboundedFirst, "runs", [])
    monkeypatch.setattr(_UnboundedFirst, "second", second)
    monkeypatch.setattr(highs_direct, "_new_highs", _UnboundedFirst)
    result = linprog_highs(**_UNBOUNDED_MIP)
    assert len(_UnboundedFirst.runs) == 2
    assert (result.status, result.x) == (status, None)
    assert result.message.startswith(words)


def _claim(status, highs_status, words):
    return SimpleNamespace(status=status, success=False, x=None, fun=None, nit=0, crossover_nit=None,
                           message=f"{words} (HiGHS Status {highs_status}: ...)")


_NO_POINT = _claim(3, 10, "The problem is unbounded.")
_EITHER = _claim(4, 9, "The problem is unbounded or infeasible.")
_POINT = SimpleNamespace(status=0, success=True, x=np.array([-4 / 3, 5.0]), fun=0.0, nit=1, message="optimal")
_NONE = _claim(2, 8, "The problem is infeasible.")
_LIMIT = _claim(1, 14, "Time limit reached.")


@pytest.mark.parametrize("claim, feasible, status, words", [
    (_NO_POINT, _POINT, 3, "The problem is unbounded."),
    (_EITHER, _POINT, 3, "The problem is unbounded."),
    (_NO_POINT, _NONE, 2, "The problem is infeasible."),
    (_EITHER, _NONE, 2, "The problem is infeasible."),
    # Without an answer about a point, no attempt reports the claim of unbounded.
    (_NO_POINT, _LIMIT, 4, "The problem is unbounded or infeasible."),
    (_EITHER, _LIMIT, 4, "The problem is unbounded or infeasible."),
])
def test_the_scripts_solve_reports_unbounded_only_with_a_point(monkeypatch, claim, feasible, status, words):
    """A MIP called unbounded (or unbounded or infeasible) is solved with a zero objective:
    a point makes it unbounded, none infeasible."""
    import scipy.optimize

    from zarvo import _checked_solve

    def linprog(c, **kwargs):
        return feasible if not np.any(c) else claim

    monkeypatch.setattr(scipy.optimize, "linprog", linprog)
    problem = _PLAIN_MIP
    result = _checked_solve.checked_linprog(problem["c"], None, None, sp.csr_matrix(problem["A_eq"]),
                                            problem["b_eq"], problem["bounds"], problem["integrality"], {}, 1e-9)
    assert (result.status, result.success, result.x) == (status, False, None)
    assert result.message.startswith(words)


@pytest.mark.parametrize("solve", ["script", "package"])
def test_assumed_rows_are_not_decided_by_solves_after_one_short_of_memory(monkeypatch, solve):
    """Deciding a model whose big-M rows rest on an assumed bound takes up to three solves;
    one that runs out of memory ends it, on both roads."""
    from zarvo import _checked_solve

    calls = []

    def short(*args, **kwargs):
        calls.append(args)
        return _SHORT if solve == "script" else linprog_highs(c=[1.0, 0.0], A_ub=args[0], b_ub=args[1],
                                                                bounds=args[2], integrality=args[3])

    if solve == "package":
        monkeypatch.setattr(highs_direct, "_new_highs", _GivesOut)
        monkeypatch.setattr(_GivesOut, "at", 1)
        monkeypatch.setattr(_GivesOut, "emptied", False)
        monkeypatch.setattr(_GivesOut, "runs", [])
    # x - 1000 b <= 0 with b a 0/1 flag, the 1000 an assumed bound of x.
    rows = sp.csr_matrix([[1.0, -1000.0]])
    result = _checked_solve.solve_deciding_assumed_rows(
        short, rows, np.array([0.0]), np.array([[0.0, np.nan], [0.0, 1.0]]), [0, 1], [(1000.0, ["x"], 0, 3)],
        lambda data, indices, indptr: sp.csr_matrix((data, indices, indptr), shape=(indptr.size - 1, 2)), 1e-9)
    assert (result.status, len(calls)) == (4, 1)
    assert "HiGHS Status 18" in result.message and "Memory limit reached" in result.message
