"""The direct solve road: a finished problem goes to HiGHS through highspy's public API.

`linprog_highs` takes the arguments of `scipy.optimize.linprog` (method 'highs') in the
form a `LinearProblem` holds them and answers with linprog's result fields (`x`, `fun`,
`slack`, `con`, `status`, `message`, `success`, `nit`, `crossover_nit`), with linprog's
status numbers and message texts, so that the results record is the one the emitted
script makes. The model goes over in one hand-over that reads the arrays in place.

What this road adds to a plain solve, so that a reported optimum is one:

- An LP runs once, with HiGHS's own settings. A MIP is solved to a zero relative gap.
  One whose rows hold integer columns only runs first with HiGHS's default tolerances and
  its presolve: tighter tolerances have cost such optima (HiGHS with an integrality
  tolerance of 1e-9 has reported a wrong dual bound and a zero gap on wide integer
  domains). One with a row over a continuous column runs with tolerances far below the
  BOOL_EPS separations of its continuous sides, which the defaults would swallow.
  Presolve goes first and settles infeasible models at once: its claim of infeasible
  stands, one of unbounded once the MIP is shown to have a point.
- A MIP answer is verified: its integer columns are rounded and fixed, the continuous
  rest is solved again with feasibility tolerances far below the separations the back
  end writes (`zarvo._native.PRIMAL_FEASIBILITY_TOLERANCE`: a big-M row is then held as
  written), and every row and bound is checked at that point. Only a point that passes
  is reported optimal; the objective is the one of that point. The point's objective is
  held against the solver's dual bound: where they differ, and where the point fails
  the check or the run ends in a solver error, the MIP is tried again with other settings
  (see `mip_attempts`); the best verified point of all the attempts made is the answer.
- HiGHS's "infeasible or unbounded" is decided: a MIP is tested for a feasible point
  with a zero objective (feasible means unbounded); an LP is solved again without
  presolve first.
- An objective that is not finite is never reported as an optimum.
- A matrix value of 1e15 or more in size, which HiGHS refuses, is refused
  before the solve in words naming it and the limit; any other model HiGHS refuses (its
  "model error") is an ERROR, never infeasible.
- An objective coefficient of 1e20 or more in size, which HiGHS reads as infinite, is
  refused before the solve in words naming it and the limit. A right side of a
  less-or-equal row or a bound of 1e20 or more in size, which HiGHS reads as no limit,
  is refused in those words where the answer may rest on its being dropped: a claim of
  unbounded, or an optimum that misses it.
- A run that runs out of memory, or that ends in an error leaving HiGHS's model failing
  HiGHS's own validation, ends the solve in words (an ERROR): that object never runs
  again, neither to decide "infeasible or unbounded" nor to verify a point.
"""

from __future__ import annotations

import math
import threading
import time
from types import SimpleNamespace
from typing import NamedTuple

import highspy
import numpy as np

from zarvo import _cancel, _native
from zarvo._checked_solve import refuse_large_coefficients, refuse_large_costs, refuse_sides_read_as_infinite
from zarvo.linear_problem_highs import _index_array, _new_highs

__all__ = ["linprog_highs", "RowArrays"]

#: Relative tolerance of the check of a verified MIP point: a row may miss its right
#: side by this much times the row's magnitude at that point (at least 1).
CHECK_TOLERANCE = _native.CHECK_TOLERANCE

_MS = highspy.HighsModelStatus

#: The words of a solve that ran out of memory, in place of linprog's "status code was not
#: recognized" for HiGHS's memory limit.
OUT_OF_MEMORY = "The solver ran out of memory. "

#: The words of a model that HiGHS refuses (its "model error": a value it does not take, such
#: as a bound it reads as infinite on the wrong side).
MODEL_REFUSED = "The solver refused the model. "

# linprog's status numbers and message texts for HiGHS's model statuses.
_SCIPY_STATUS = {
    _MS.kNotset: (4, ""),
    _MS.kLoadError: (4, ""),
    _MS.kModelError: (4, MODEL_REFUSED),  # an error, not infeasible
    _MS.kPresolveError: (4, ""),
    _MS.kSolveError: (4, ""),
    _MS.kPostsolveError: (4, ""),
    _MS.kModelEmpty: (4, ""),
    _MS.kObjectiveBound: (4, ""),
    _MS.kObjectiveTarget: (4, ""),
    _MS.kOptimal: (0, "Optimization terminated successfully. "),
    _MS.kTimeLimit: (1, "Time limit reached. "),
    _MS.kIterationLimit: (1, "Iteration limit reached. "),
    _MS.kInfeasible: (2, "The problem is infeasible. "),
    _MS.kUnbounded: (3, "The problem is unbounded. "),
    _MS.kUnboundedOrInfeasible: (4, "The problem is unbounded or infeasible. "),
    _MS.kMemoryLimit: (4, OUT_OF_MEMORY),
}


def _status_message(model_status, text: str):
    status, prefix = _SCIPY_STATUS.get(model_status, (4, "The HiGHS status code was not recognized. "))
    return status, f"{prefix}(HiGHS Status {int(model_status)}: {text})"


#: The settings of the attempts at a MIP, in order: (presolve, integrality tolerance), the
#: tolerance None for HiGHS's default tolerances, else that integrality tolerance with the
#: feasibility tolerances at PRIMAL_FEASIBILITY_TOLERANCE and DUAL_FEASIBILITY_TOLERANCE.
#: A later attempt runs only where an earlier one gave no verified point that meets its own
#: dual bound: a binary of a wide big-M row left a tolerance away from 0 or 1 (the point
#: fails the check once rounded), a solver error, or a verified point worse than the bound.
#:
#: Rows over integer columns alone (whole-valued sides, separated by rounding) start with
#: HiGHS's defaults (`WHOLE_ATTEMPTS`): with tighter tolerances HiGHS has lost their optimum
#: (a wrong dual bound at a zero gap on wide integer domains). A row with a continuous
#: column carries the BOOL_EPS separations of continuous sides, which HiGHS's default
#: tolerances (1e-6 for a MIP's rows and integrality) swallow (wrong optima, wrong dual
#: bounds, a model infeasible by 1e-6 taken for unbounded): such a MIP runs with the
#: tighter tolerances throughout (`MIXED_ATTEMPTS`). Every MIP runs with presolve first,
#: which settles infeasible models at once where a search without it can go on for minutes
#: (and a large MIP can stay at its root node).
WHOLE_ATTEMPTS = (("on", None), ("on", _native.INTEGRALITY_TOLERANCE), ("off", _native.INTEGRALITY_TOLERANCE),
                  ("off", 1e-10))
MIXED_ATTEMPTS = (("on", _native.INTEGRALITY_TOLERANCE), ("on", 1e-10), ("off", _native.INTEGRALITY_TOLERANCE),
                  ("off", 1e-10))


def mip_attempts(mixed: bool = True):
    """The settings of the attempts at a MIP, in order; `mixed` when a
    row holds a continuous column (not every row is over integer columns alone)."""
    return MIXED_ATTEMPTS if mixed else WHOLE_ATTEMPTS


def _rows_continuous(matrix, integer_mask) -> bool:
    """Whether some row holds a continuous column."""
    if not matrix.nnz:
        return False
    kinds = integer_mask[matrix.indices].astype(np.float64)
    integer = matrix._sum_rows(kinds)
    return bool(np.any(integer < np.diff(matrix.indptr)))


#: How far a verified point's objective may lie above the solver's dual bound (relative
#: to the objective's size, at least 1) and still meet it.
BOUND_TOLERANCE = 1e-6

#: Model statuses that say the run failed rather than anything about the model.
_SOLVER_FAILURES = frozenset((_MS.kNotset, _MS.kLoadError, _MS.kPresolveError, _MS.kSolveError,
                              _MS.kPostsolveError))


def _tight(highs, integrality=None) -> None:
    """Sets the feasibility tolerances far below the separations the back end writes (and
    the integrality tolerance, when given)."""
    settings = [("primal_feasibility_tolerance", _native.PRIMAL_FEASIBILITY_TOLERANCE),
                ("dual_feasibility_tolerance", _native.DUAL_FEASIBILITY_TOLERANCE)]
    if integrality is not None:
        settings.append(("mip_feasibility_tolerance", integrality))
    _set(highs, settings)


def _set(highs, settings) -> None:
    for name, value in settings:
        if highs.setOptionValue(name, value) == highspy.HighsStatus.kError:
            raise RuntimeError(f"HiGHS refused its option {name}={value!r}")


def _options(highs, disp: bool, mixed_integer: bool, attempt=("on", None)) -> None:
    presolve, integrality = attempt
    settings = [("output_flag", bool(disp)), ("log_to_console", bool(disp)),
                ("presolve", presolve if mixed_integer else "on")]
    if mixed_integer:
        settings.append(("mip_rel_gap", _native.MIP_RELATIVE_GAP))
    _set(highs, settings)
    if mixed_integer and integrality is not None:
        _tight(highs, integrality)


class RowArrays(NamedTuple):
    """Rows in CSR form as plain arrays: row i holds ``data[indptr[i]:indptr[i+1]]`` in the
    columns ``indices[indptr[i]:indptr[i+1]]``; `canonical` when every row holds its
    columns ascending and once each. The record hands its matrices over in this form,
    so that a solve needs no SciPy matrix (nor SciPy's sparse module)."""

    data: np.ndarray
    indices: np.ndarray
    indptr: np.ndarray
    canonical: bool


class _Rows:
    """The stacked rows of both blocks in canonical CSR form, with the two products the
    solve needs. The products add each row's terms in the order of its entries, as
    SciPy's product of a CSR matrix and a vector does."""

    def __init__(self, data, indices, indptr, n: int):
        self.data, self.indices, self.indptr = data, indices, indptr
        self.shape = (indptr.size - 1, n)
        self.nnz = int(indptr[-1]) if indptr.size else 0
        self._row_of_entry = None

    def _sum_rows(self, terms):
        if self._row_of_entry is None:
            self._row_of_entry = np.repeat(np.arange(self.shape[0]), np.diff(self.indptr))
        return np.bincount(self._row_of_entry, weights=terms, minlength=self.shape[0])

    def times(self, x):
        """The matrix times `x`."""
        return self._sum_rows(self.data * x[self.indices])

    def magnitude(self, x):
        """The entries' sizes times those of `x`, summed per row."""
        return self._sum_rows(np.abs(self.data) * np.abs(x[self.indices]))


def _block_arrays(block, n: int):
    """(data, indices, indptr) of one block in canonical CSR form, or None without rows."""
    if block is None:
        return None
    if not isinstance(block, RowArrays):
        import scipy.sparse as sp

        matrix = sp.csr_matrix(block)
        if matrix.shape[1] != n:
            raise ValueError(f"a matrix of {matrix.shape[1]} columns for {n} variables")
        block = RowArrays(matrix.data, matrix.indices, matrix.indptr, bool(matrix.has_canonical_format))
    if not block.canonical:
        import scipy.sparse as sp

        # A copy: the caller's arrays stay as they are.
        matrix = sp.csr_matrix((block.data, block.indices, block.indptr), shape=(block.indptr.size - 1, n), copy=True)
        matrix.sum_duplicates()
        block = RowArrays(matrix.data, matrix.indices, matrix.indptr, True)
    return (np.asarray(block.data, dtype=np.float64), block.indices, block.indptr)


def _stacked(A_ub, A_eq, n: int) -> _Rows:
    """Rows of both blocks (inequalities first) in canonical CSR form; a single block's
    arrays are taken as they are."""
    blocks = [b for b in (_block_arrays(A_ub, n), _block_arrays(A_eq, n)) if b is not None]
    if not blocks:
        return _Rows(np.zeros(0), np.zeros(0, dtype=np.int32), np.zeros(1, dtype=np.int32), n)
    if len(blocks) == 1:
        return _Rows(*blocks[0], n)
    (data_ub, index_ub, start_ub), (data_eq, index_eq, start_eq) = blocks
    wide = np.int64 if max(start_ub[-1] + start_eq[-1], n) > _INT32_LIMIT else np.int32
    start = np.concatenate((start_ub.astype(wide, copy=False), start_eq[1:].astype(wide) + start_ub[-1]))
    return _Rows(np.concatenate((data_ub, data_eq)),
                 np.concatenate((index_ub.astype(wide, copy=False), index_eq.astype(wide, copy=False))), start, n)


_INT32_LIMIT = np.iinfo(np.int32).max


def _sum(values: np.ndarray) -> float:
    """The sum of a float array, without numpy's warning when it overflows or meets
    inf - inf (the checks below read such a sum, and then look at each value)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return float(values.sum())


def _all_finite(values: np.ndarray) -> bool:
    """Whether every value of a float array is finite. NaN and the infinities carry into
    a sum, so a finite sum says so without a mask of the values; only a sum that is not
    finite (an overflow gives one too) needs the look at each value."""
    return math.isfinite(_sum(values)) or bool(np.isfinite(values).all())


def _bound_side(side, unbounded: float):
    """One side of the bounds as HiGHS takes it: NaN is an unbounded side (as in linprog)
    and an infinite side is HiGHS's infinity. The array itself when it needs neither."""
    side = np.ascontiguousarray(side, dtype=np.float64)
    # A NaN makes the sum NaN; a sum without one needs no mask (inf - inf is NaN too).
    if math.isnan(_sum(side)) and np.isnan(side).any():
        side = np.where(np.isnan(side), unbounded, side)
    if not math.isinf(unbounded):  # a HiGHS whose infinity is a finite number
        side = np.clip(side, -abs(unbounded), abs(unbounded))
    return side


def _row_sides(b_ub, b_eq, inf: float):
    """(lower, upper) of the stacked rows, inequalities first; a single block's right
    sides are taken as they are."""
    if not b_eq.size:
        return np.full(b_ub.size, -inf), b_ub
    if not b_ub.size:
        return b_eq, b_eq
    return np.concatenate((np.full(b_ub.size, -inf), b_eq)), np.concatenate((b_ub, b_eq))


def _pass(highs, n, cost, lower, upper, row_lower, row_upper, matrix, integrality):
    """Hands the model to HiGHS in place (rows in CSR form); the HiGHS status."""
    start, index = _index_array(matrix.indptr, "matrix entries"), _index_array(matrix.indices, "columns")
    value = np.ascontiguousarray(matrix.data, dtype=np.float64)
    if integrality is not None:
        return highs.passModel(n, row_upper.size, matrix.nnz, int(highspy.MatrixFormat.kRowwise),
                               int(highspy.ObjSense.kMinimize), 0.0, cost, lower, upper, row_lower, row_upper,
                               start, index, value, integrality)
    # An LP goes in without an integrality list (HiGHS warns about an all-zero one):
    # its columns, then its rows.
    empty = np.zeros(0, dtype=np.int32)
    status = highs.addCols(n, cost, lower, upper, 0, empty, empty, np.zeros(0))
    if status == highspy.HighsStatus.kError:
        return status
    return highs.addRows(row_upper.size, row_lower, row_upper, matrix.nnz, start[:-1], index, value)


def _stop_at_once(event) -> None:
    event.interrupt()


def _ask_to_stop(highs) -> None:
    """Subscribes the interrupt callbacks, which ask HiGHS to stop at its next step."""
    for callback in (highs.cbSimplexInterrupt, highs.cbIpmInterrupt, highs.cbMipInterrupt):
        callback += _stop_at_once


def _run_stoppable(highs):
    """`highs.run()`, stopped by Ctrl-C or by the cancellation of the work it runs for.

    HiGHS runs without the GIL, so Python's signal handlers would wait for the whole
    solve. In the main thread the solve runs in a helper thread instead, while this
    thread waits and takes Ctrl-C at once: HiGHS is then asked to stop through its
    interrupt callbacks (subscribed only now, so that a solve that goes on to its end pays
    nothing for them), and when it has stopped the KeyboardInterrupt goes on. Only the
    main thread receives Ctrl-C; elsewhere HiGHS runs where it is called, and a run under
    a cancel token (`zarvo._cancel`, a server's request) subscribes the same callbacks when
    the token is cancelled and then raises `Cancelled`.
    """
    if threading.current_thread() is not threading.main_thread():
        token = _cancel.current_token()
        if token is None:
            return highs.run()
        _cancel.raise_if_cancelled(token)
        with token.stopping(lambda: _ask_to_stop(highs)):
            status = highs.run()
        _cancel.raise_if_cancelled(token)
        return status
    outcome = []
    finished = threading.Event()

    def solve():
        try:
            outcome.append(highs.run())
        except BaseException as error:  # handed to the waiting thread
            outcome.append(error)
        finally:
            try:
                # HiGHS's task scheduler belongs to the thread that made it: end it here
                # (older highspy releases have no call for it).
                reset = getattr(highspy.Highs, "resetThreadScheduler", None)
                if reset is not None:
                    reset(True)
            finally:
                finished.set()

    # The wait is a loop of short waits on the event (not Thread.join: an interrupted join
    # can take a running thread for ended, and HiGHS must have stopped before Python goes
    # on); the event ends the wait as soon as HiGHS returns.
    threading.Thread(target=solve, name="zarvo-highs", daemon=True).start()
    try:
        while not finished.wait(0.02):
            pass
    except KeyboardInterrupt:
        _ask_to_stop(highs)
        while not finished.is_set():
            try:
                time.sleep(0.02)
            except KeyboardInterrupt:  # asked again while HiGHS stops: it is stopping
                pass
        raise
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


class _FailedRun(Exception):
    """A run after which the HiGHS object may not run again: it ran out of memory, or it
    ended in an error that left HiGHS's model failing HiGHS's own validation (an allocation
    that fails inside the simplex solver leaves the model's arrays empty, and a second run
    of such a model crashes the process). The solve ends with `status` and `text`."""

    def __init__(self, status, text: str):
        super().__init__(text)
        self.status, self.text = status, text


def _model_valid(highs) -> bool:
    """Whether HiGHS's model holds arrays of the sizes it declares (what HiGHS's own
    validation of the model checks first)."""
    try:
        lp = highs.getLp()
    except MemoryError:  # no memory left for the copy: the model cannot be shown sound
        return False
    n, m, matrix = lp.num_col_, lp.num_row_, lp.a_matrix_
    vectors = matrix.num_col_ if matrix.format_ == highspy.MatrixFormat.kColwise else matrix.num_row_
    return ((matrix.num_col_, matrix.num_row_) == (n, m) and len(matrix.start_) == vectors + 1
            and all(len(side) == n for side in (lp.col_cost_, lp.col_lower_, lp.col_upper_))
            and all(len(side) == m for side in (lp.row_lower_, lp.row_upper_)))


def _run(highs):
    """Runs HiGHS; returns its model status (a failed run reads as a solve error).

    Every run of the solve goes through here, so that no object runs again after a run
    that it may not follow (`_FailedRun`, raised instead of returning)."""
    failed = _run_stoppable(highs) == highspy.HighsStatus.kError
    status = highs.getModelStatus()
    if status == _MS.kMemoryLimit:
        raise _FailedRun(status, _no_point_text(highs, status))
    if not failed:
        return status
    if not _model_valid(highs):
        raise _FailedRun(_MS.kSolveError, _no_point_text(highs, _MS.kSolveError)
                         + ": the run ended in an error that left HiGHS's model failing its own validation")
    return status if status != _MS.kOptimal else _MS.kSolveError


def _no_point_text(highs, model_status) -> str:
    """The words of a run that gave no point: its model status and its primal status."""
    return (f"model_status is {highs.modelStatusToString(model_status)}; primal_status is "
            f"{highs.solutionStatusToString(highs.getInfo().primal_solution_status)}")


def _decide_unbounded_or_infeasible(highs, n: int, mixed_integer: bool):
    """HiGHS's "infeasible or unbounded" made into one of the two."""
    if mixed_integer:
        # A MIP without presolve can search for minutes: its feasibility decides.
        return _feasible_or_not(highs, n, _MS.kUnboundedOrInfeasible)
    highs.setOptionValue("presolve", "off")
    status = _run(highs)
    if status != _MS.kUnboundedOrInfeasible:
        return status
    return _feasible_or_not(highs, n, status)


def _feasible_or_not(highs, n: int, otherwise):
    """kUnbounded when the model has a point (with a zero objective, in the settings it
    ran with), kInfeasible when it has none, else `otherwise`. A MIP whose relaxation is
    unbounded is unbounded exactly when it has a point."""
    highs.changeColsCost(n, np.arange(n, dtype=np.int32), np.zeros(n))
    feasible = _run(highs)
    if feasible == _MS.kOptimal:
        return _MS.kUnbounded
    if feasible == _MS.kInfeasible:
        return _MS.kInfeasible
    return otherwise


def _violation(matrix, x, b_ub, b_eq, lower, upper) -> str | None:
    """The first row or bound missed at `x`, as a text; None when every one holds."""
    activity = matrix.times(x)
    magnitude = matrix.magnitude(x)
    m_ub = b_ub.size
    scale = np.maximum(1.0, np.maximum(magnitude, np.abs(np.concatenate((b_ub, b_eq)))))
    miss = np.concatenate((activity[:m_ub] - b_ub, np.abs(activity[m_ub:] - b_eq)))
    bad = np.flatnonzero(miss > CHECK_TOLERANCE * scale)
    if bad.size:
        row = int(bad[0])
        kind, index = ("inequality", row) if row < m_ub else ("equality", row - m_ub)
        return f"{kind} row {index} is missed by {float(miss[row]):.3g}"
    col_scale = np.maximum(1.0, np.abs(x))
    out = np.flatnonzero((x < lower - CHECK_TOLERANCE * col_scale) | (x > upper + CHECK_TOLERANCE * col_scale))
    if out.size:
        return f"column {int(out[0])} lies outside its bounds"
    return None


def _verified(highs, integer_columns, n: int):
    """The MIP answer with its integer columns rounded and fixed and the rest solved
    again; (solution, None) or (None, the reason it fails)."""
    x = np.asarray(highs.getSolution().col_value, dtype=np.float64)
    fixed = np.round(x[integer_columns]) + 0.0  # + 0.0: no -0.0 in the solution
    count = integer_columns.size
    highs.changeColsIntegrality(count, integer_columns, np.zeros(count, dtype=np.uint8))
    highs.changeColsBounds(count, integer_columns, fixed, fixed)
    highs.setOptionValue("presolve", "off")
    # The rows as written: a big-M row holds exactly once its flags are fixed, and the
    # tolerances keep it so.
    _tight(highs)
    status = _run(highs)
    if status != _MS.kOptimal:
        return None, ("with its integer columns rounded to whole values the rows admit no solution "
                      f"({highs.modelStatusToString(status)}); the big-M rows of logical constraints may be too "
                      "wide for the solver's tolerances: tighter bounds on their variables help")
    return highs.getSolution(), None


def linprog_highs(c, A_ub=None, b_ub=None, A_eq=None, b_eq=None, bounds=None,
                  integrality=None, disp: bool = False, *, slacks: bool = True):
    """Solve ``min c @ x`` s.t. ``A_ub @ x <= b_ub``, ``A_eq @ x == b_eq``, bounds on x.

    The arguments are those of `scipy.optimize.linprog` with method 'highs': `A_ub` and
    `A_eq` sparse matrices, `RowArrays` or None, `bounds` an ``(n, 2)`` float array (infinite for an
    unbounded side), `integrality` 0/1 per column or None; `disp` prints HiGHS's log.
    Without `slacks` the result's `slack` and `con` stay None (a caller that does not
    read them spares a pass over the rows).
    """
    # The arrays go to HiGHS as they are when they already have its form (the record's
    # own arrays do): every check reads them once and nothing is copied on the way.
    c = np.ascontiguousarray(c, dtype=np.float64)
    n = c.size
    b_ub = np.ascontiguousarray(b_ub if b_ub is not None else [], dtype=np.float64)
    b_eq = np.ascontiguousarray(b_eq if b_eq is not None else [], dtype=np.float64)
    bounds_array = np.asarray(bounds, dtype=np.float64).reshape(n, 2) if n else np.zeros((0, 2))
    if not (_all_finite(c) and _all_finite(b_ub) and _all_finite(b_eq)):
        raise ValueError("The problem holds an objective coefficient or a right side that is not finite.")
    inf = highspy.kHighsInf
    lower = _bound_side(bounds_array[:, 0], -inf)
    upper = _bound_side(bounds_array[:, 1], inf)
    matrix = _stacked(A_ub, A_eq, n)
    if not _all_finite(matrix.data):
        raise ValueError("The constraint matrix holds a value that is not finite.")
    refuse_large_coefficients(matrix.data)
    refuse_large_costs(c)
    if integrality is None:
        kinds, integer_columns = None, np.zeros(0, dtype=np.int32)
    else:
        kinds = np.asarray(integrality, dtype=np.int32)
        integer_columns = np.flatnonzero(kinds).astype(np.int32)
    mixed_integer = integer_columns.size > 0
    row_lower, row_upper = _row_sides(b_ub, b_eq, inf)

    attempts = [("on", None)]
    if mixed_integer:
        attempts = list(mip_attempts(_rows_continuous(matrix, kinds != 0)))
    best = None  # the best verified point so far: (fun, x, model status, text, iterations)
    emptied = False  # whether the last run ended with HiGHS's model failing its validation
    while attempts:
        attempt = attempts.pop(0)
        result = dict(x=None, fun=None, slack=None, con=None, nit=0, crossover_nit=None)
        highs = _new_highs()
        _options(highs, disp, mixed_integer, attempt)
        passed = _pass(highs, n, c, lower, upper, row_lower, row_upper, matrix, kinds if mixed_integer else None)
        if passed == highspy.HighsStatus.kError:
            model_status, text = _MS.kModelError, highs.modelStatusToString(_MS.kModelError)
            break
        try:
            model_status = _run(highs)
            if model_status == _MS.kUnboundedOrInfeasible:
                model_status = _decide_unbounded_or_infeasible(highs, n, mixed_integer)
            elif model_status == _MS.kUnbounded and mixed_integer:
                # HiGHS has called a MIP without any point unbounded (its relaxation is): the
                # claim stands once the MIP has a point, and without an answer to that the
                # MIP is unbounded or infeasible.
                model_status = _feasible_or_not(highs, n, _MS.kUnboundedOrInfeasible)
            info = highs.getInfo()
            # HiGHS counts -1 where a count does not apply (a MIP has no simplex count).
            result["nit"] = max(info.simplex_iteration_count, info.ipm_iteration_count, 0)
            result["crossover_nit"] = info.crossover_iteration_count
            text = highs.modelStatusToString(model_status)
            has_point = model_status == _MS.kOptimal or (
                mixed_integer and model_status in (_MS.kTimeLimit, _MS.kIterationLimit, _MS.kSolutionLimit)
                and info.objective_function_value != inf)
            if not has_point:
                text = _no_point_text(highs, model_status)
                if mixed_integer and model_status in _SOLVER_FAILURES and attempts:
                    continue
                # A claim of infeasible or unbounded stands (a verified point of an earlier
                # attempt speaks against it: that point is the answer).
                break
            bound = info.mip_dual_bound if mixed_integer else math.nan
            solution, failure = (_verified(highs, integer_columns, n) if mixed_integer
                                 else (highs.getSolution(), None))
        except _FailedRun as failed:
            # Nothing runs again: a verified point of an earlier attempt is the answer.
            model_status, text = failed.status, failed.text
            emptied = model_status != _MS.kMemoryLimit
            break
        del highs
        # highspy hands the values over as a list of floats: read into an array in one pass.
        x = None if solution is None else _native._float_array(solution.col_value)
        if failure is None:
            failure = _violation(matrix, x, b_ub, b_eq, lower, upper) if mixed_integer else None
        fun = float(c @ x) if x is not None else math.nan
        if failure is None and not math.isfinite(fun):
            failure = "the objective value is not finite"
        if failure is None:
            slack = BOUND_TOLERANCE * max(1.0, abs(fun))
            if best is None or fun < best[0] - slack:
                best = (fun, x, model_status, text, result["nit"], result["crossover_nit"])
            if not mixed_integer or model_status != _MS.kOptimal or not fun - bound > slack:
                break  # the point meets the solver's bound (or the run met a limit)
            # The verified point lies above the bound the solver proved: other settings
            # may find a better one.
            continue
        model_status = _MS.kSolveError
        text = f"the solver's answer does not pass the check of the model: {failure}"
    if best is not None:
        fun, x, model_status, text, nit, crossover_nit = best
        result.update(x=x, fun=fun, nit=nit, crossover_nit=crossover_nit)
        if slacks:
            activity = matrix.times(x)
            result.update(slack=b_ub - activity[:b_ub.size], con=b_eq - activity[b_ub.size:])
    status, message = _status_message(model_status, text)
    if emptied and best is None:
        # A model left failing its validation is what an allocation that fails inside
        # HiGHS leaves: the message says so first.
        message = OUT_OF_MEMORY + message
    result.update(status=status, message=message, success=status == 0)
    result = SimpleNamespace(**result)
    refuse_sides_read_as_infinite(result, b_ub, bounds_array, lambda x: matrix.times(x)[:b_ub.size],
                                  CHECK_TOLERANCE)
    return result
