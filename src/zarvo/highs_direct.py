"""SciPy's `linprog(method='highs')` for a finished problem, without linprog's copies.

`linprog` converts its arguments (bounds, right sides, the stacked constraint matrix in
column form) and its HiGHS wrapper copies the model once more into a HiGHS record that
stays alive while HiGHS runs; the wrapper fills that record element by element. For a
large problem those copies cost more memory than the problem itself and a noticeable part
of the time before the solve starts.

`linprog_highs` runs the same HiGHS build that `linprog` runs (the one inside SciPy), with
the options `linprog` sets for method 'highs', and hands the model over in one call that
reads the arrays in place. Its answer carries `linprog`'s own result fields, made by
SciPy's own status translation and solution check: `x`, `fun`, `slack`, `con`, `status`,
`message`, `success`, `nit` and `crossover_nit` (not the marginals). Where this SciPy does
not have the modules used here, or the input is one that `linprog` refuses or first
rewrites (no columns, a value that is not finite, bounds not one pair per column or with
NaN), `linprog` itself runs and answers.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, Optional

import numpy as np
import scipy.sparse as sp

__all__ = ["linprog_highs"]

#: `linprog`'s default tolerance of its solution check.
_CHECK_TOLERANCE = 1e-9


def _scipy_highs() -> Optional[SimpleNamespace]:
    """SciPy's HiGHS bindings and linprog's helpers, or None where this SciPy lacks them."""
    try:
        from scipy.optimize._highspy import _core as core
        from scipy.optimize._linprog_highs import _highs_to_scipy_status_message, _replace_inf
        from scipy.optimize._linprog_util import _check_result
    except ImportError:
        return None
    needed = ("_Highs", "HighsOptions", "kHighsInf", "HighsStatus", "HighsModelStatus", "HighsDebugLevel",
              "MatrixFormat", "ObjSense", "simplex_constants")
    if not all(hasattr(core, name) for name in needed):
        return None
    return SimpleNamespace(core=core, status_message=_highs_to_scipy_status_message,
                           replace_inf=_replace_inf, check_result=_check_result)


def _finite(values: Any) -> bool:
    return bool(np.isfinite(values).all())


def linprog_highs(c, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds=None,
                  integrality=None, disp: bool = False):
    """Solve ``min c @ x`` s.t. ``A_ub @ x <= b_ub``, ``A_eq @ x == b_eq``, bounds on x.

    The arguments are those of `scipy.optimize.linprog` with method 'highs', in the form
    a `LinearProblem` gives them: `A_ub` and `A_eq` sparse matrices or None, `bounds` an
    ``(n, 2)`` float array (infinite for an unbounded side), `integrality` 0/1 per column
    or None; `disp` is linprog's option of that name.
    """
    from scipy.optimize import OptimizeResult, linprog

    highs = _scipy_highs()
    c = np.asarray(c, dtype=np.float64)
    n = c.size
    b_ub = np.asarray(b_ub if b_ub is not None else [], dtype=np.float64)
    b_eq = np.asarray(b_eq if b_eq is not None else [], dtype=np.float64)
    blocks = [block for block in (A_ub, A_eq) if block is not None]
    mixed_integer = integrality is not None and bool(np.any(integrality))

    def by_linprog():
        keywords = {"integrality": integrality} if mixed_integer else {}
        return linprog(c, A_ub=A_ub, b_ub=b_ub if b_ub.size else None, A_eq=A_eq,
                       b_eq=b_eq if b_eq.size else None, bounds=bounds, method="highs",
                       options={"disp": disp}, **keywords)

    bounds_array = np.asarray(bounds, dtype=np.float64)
    if (highs is None or n == 0 or c.ndim != 1 or bounds_array.shape != (n, 2)
            or np.isnan(bounds_array).any()
            or not (_finite(c) and _finite(b_ub) and _finite(b_eq))
            or not all(_finite(block.data) for block in blocks)):
        return by_linprog()

    core = highs.core
    # The model as linprog's HiGHS road builds it: rows lhs <= A x <= rhs with the
    # inequality rows first, infinities as HiGHS's.
    # Read in place where the sides are contiguous already (the record's are).
    lower, upper = np.ascontiguousarray(bounds_array.T)
    lhs = np.concatenate((np.full(b_ub.size, -np.inf), b_eq))
    rhs = np.concatenate((b_ub, b_eq))
    if core.kHighsInf != np.inf:
        # HiGHS's own infinity (where it is the float's, nothing changes); on copies,
        # as the bounds may be the caller's.
        rhs, lhs = highs.replace_inf(rhs), highs.replace_inf(lhs)
        lower, upper = highs.replace_inf(lower.copy()), highs.replace_inf(upper.copy())
    # HiGHS takes the rows as they are and turns them into columns itself (as linprog's
    # conversion does: each column's entries in row order); rows with entries out of
    # order or repeated go in the column form linprog makes of them (repeats summed).
    if len(blocks) == 2:
        matrix = sp.vstack(blocks, format="csr")
    elif blocks:
        matrix = sp.csr_matrix(blocks[0])
    else:
        matrix = sp.csr_matrix((0, n))
    row_form = matrix.has_canonical_format
    if not row_form:
        matrix = sp.csc_matrix(sp.coo_matrix(matrix))
    kinds = (np.asarray(integrality, dtype=np.int32) if mixed_integer
             else np.zeros(n, dtype=np.int32))

    options = core.HighsOptions()
    options.presolve = "on"
    options.highs_debug_level = core.HighsDebugLevel.kHighsDebugLevelNone
    options.log_to_console = disp
    options.output_flag = disp
    options.simplex_strategy = core.simplex_constants.SimplexStrategy.kSimplexStrategyDual
    solver = core._Highs()
    result: dict = {"x": None, "fun": None, "slack": None, "con": None}
    if solver.passOptions(options) == core.HighsStatus.kError:
        model_status = solver.getModelStatus()
        message = solver.modelStatusToString(model_status)
        del solver
    else:
        try:
            passed = solver.passModel(
                n, rhs.size, matrix.nnz,
                int(core.MatrixFormat.kRowwise if row_form else core.MatrixFormat.kColwise),
                int(core.ObjSense.kMinimize), 0.0, c, lower, upper, lhs, rhs,
                np.asarray(matrix.indptr, dtype=np.int32), np.asarray(matrix.indices, dtype=np.int32),
                np.asarray(matrix.data, dtype=np.float64), kinds)
        except TypeError:
            # These bindings take no arrays in place: linprog's own road.
            return by_linprog()
        # HiGHS holds its own copy now; the right sides come back for the slacks.
        del matrix, lhs, rhs, lower, upper, kinds
        solution = None
        if passed == core.HighsStatus.kError:
            model_status = core.HighsModelStatus.kModelError
            message = solver.modelStatusToString(model_status)
        elif solver.run() == core.HighsStatus.kError:
            model_status = solver.getModelStatus()
            message = solver.modelStatusToString(model_status)
        else:
            model_status = solver.getModelStatus()
            message, solution = _read_run(core, solver, model_status, mixed_integer, result)
        # HiGHS's working memory goes before the solution is turned into arrays.
        del solver
        if solution is not None:
            slack = np.concatenate((b_ub, b_eq)) - np.array(solution.row_value)
            result.update(x=np.array(solution.col_value), slack=slack[:b_ub.size],
                          con=slack[b_ub.size:])
            del solution

    status, message = highs.status_message(model_status, message)
    status, message = highs.check_result(
        result["x"], result["fun"], status, result["slack"], result["con"],
        bounds_array, _CHECK_TOLERANCE, message,
        np.asarray(integrality) if mixed_integer else None)
    result.update(status=status, message=message, success=status == 0)
    result.setdefault("nit", 0)
    result.setdefault("crossover_nit", None)
    return OptimizeResult(result)


def _read_run(core, solver, model_status, mixed_integer: bool, result: dict):
    """Reads a finished run as linprog's wrapper does: fills the counts and the objective
    into `result`; returns HiGHS's text and its solution (None where it has none)."""
    info = solver.getInfo()
    result["nit"] = info.simplex_iteration_count or info.ipm_iteration_count
    result["crossover_nit"] = info.crossover_iteration_count
    stopped = (core.HighsModelStatus.kTimeLimit, core.HighsModelStatus.kIterationLimit,
               core.HighsModelStatus.kSolutionLimit)
    if mixed_integer:
        failed = (model_status not in (core.HighsModelStatus.kOptimal,) + stopped
                  or (model_status in stopped and info.objective_function_value == core.kHighsInf))
    else:
        failed = model_status != core.HighsModelStatus.kOptimal
    if failed:
        return ("model_status is " + solver.modelStatusToString(model_status)
                + "; primal_status is "
                + solver.solutionStatusToString(info.primal_solution_status)), None
    result["fun"] = info.objective_function_value
    return solver.modelStatusToString(model_status), solver.getSolution()
