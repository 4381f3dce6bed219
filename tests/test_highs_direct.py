"""The direct HiGHS hand-over answers exactly as `linprog(method='highs')` does."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

from zarvo import highs_direct
from zarvo.highs_direct import linprog_highs

INF = math.inf
FIELDS = ("status", "message", "success", "nit", "crossover_nit", "fun")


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
    "crossed bounds": _small([1.0], bounds=[[2.0, 1.0]]),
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
    b_ub, b_eq = problem["b_ub"], problem["b_eq"]
    return linprog(problem["c"], A_ub=problem["A_ub"], b_ub=b_ub, A_eq=problem["A_eq"],
                   b_eq=b_eq, bounds=problem["bounds"], method="highs", options={"disp": False},
                   **extra)


def _assert_same(direct, expected):
    for field in FIELDS:
        assert direct[field] == expected[field] or (
            isinstance(expected[field], float) and math.isnan(expected[field])
            and math.isnan(direct[field])), field
    for field in ("x", "slack", "con"):
        if expected[field] is None:
            assert direct[field] is None, field
        else:
            assert np.array_equal(direct[field], expected[field]), field


@pytest.mark.parametrize("name", list(CASES))
def test_answers_as_linprog(name):
    problem = CASES[name]
    _assert_same(linprog_highs(**problem), _by_linprog(problem))


@pytest.mark.parametrize("missing", ["modules", "in-place passModel"])
def test_without_scipys_bindings_linprog_answers(missing, monkeypatch):
    if missing == "modules":
        monkeypatch.setattr(highs_direct, "_scipy_highs", lambda: None)
    else:
        # Bindings that take a HiGHS model record only (linprog's own way).
        highs = highs_direct._scipy_highs().core._Highs
        original = highs.passModel

        def model_record_only(self, *args):
            if len(args) > 1:
                raise TypeError("passModel(): incompatible function arguments")
            return original(self, *args)

        monkeypatch.setattr(highs, "passModel", model_record_only)
    problem = CASES["mip"]
    _assert_same(linprog_highs(**problem), _by_linprog(problem))


@pytest.mark.parametrize("field, value", [("c", [1.0, math.inf]), ("b_ub", [math.nan])])
def test_input_that_linprog_refuses_raises_its_error(field, value):
    problem = _small([1.0, 1.0], A_ub=[[1.0, 1.0]], b_ub=[1.0])
    problem[field] = np.array(value)
    with pytest.raises(ValueError) as expected:
        _by_linprog(problem)
    with pytest.raises(ValueError, match=expected.value.args[0][:40]):
        linprog_highs(**problem)
