"""HiGHS model building and LP/MPS export of a :class:`~zarvo.linear_problem.LinearProblem`.

The HiGHS model carries the problem in its own sense: a maximisation is passed as a
maximisation with the model's coefficients (the record's minimisation-form ``c``
negated back) and the record's ``objective_offset`` unchanged, so HiGHS reports the
model's objective value.

The LP and MPS files are written by the core straight from the record's arrays
(``_native._write_problem_file``) and read like the model: its sense ("max" in LP files,
an OBJSENSE section in MPS files), its own costs, its constant (a constant term in LP
files, the negated right-hand side of the objective row in MPS files), the rows "r0",
"r1", ... (the equality rows first), every column with its bounds and kind (binaries in
the "bin" section or as BV bounds, general integers in the "gen" section or between
integer markers), also a column that appears in no row and costs nothing, and every row,
also one without entries. Numbers are written in their shortest round-trip form, so a
reader gets the very doubles of the record back.

Column names: a name that the format cannot hold is rewritten on its own: every
character that the format refuses becomes "_", an LP name starting with a digit or a
period or equal to a keyword of the LP format ("end", "bounds", "inf", "st", ... in any
letter case) gets a leading "_", and a name that collides with another one gets the first
free suffix "_1", "_2", ...; a warning tells how many names changed. The common case,
where every name fits as it is, is checked in the core.
"""

from __future__ import annotations

import logging
import os
import sys
import threading
from pathlib import Path
from typing import Union

import highspy
import numpy as np

from zarvo import _native
from zarvo.linear_problem import LinearProblem, ObjectiveSense

__all__ = ["build_highs_model", "export_linear_problem"]

_log = logging.getLogger(__name__)

_FORMATS = {".lp": "LP", ".mps": "MPS"}

# Characters that the LP format gives a meaning and so refuses in a name, besides
# everything outside printable ASCII (spaces included).
_LP_REFUSED = set("'*+-/:<=>[\\]^`|")
# Words that an LP reader takes for what they say wherever a name may stand.
_LP_KEYWORDS = frozenset((
    "min", "minimize", "minimum", "max", "maximize", "maximum", "st", "s.t.", "st.", "bound",
    "bounds", "inf", "infinity", "free", "gen", "general", "generals", "bin", "binary", "binaries",
    "semi", "semis", "sos", "end"))
_INT32_MAX = np.iinfo(np.int32).max

_banner_lock = threading.Lock()
_banner_shown = False


def _new_highs() -> highspy.Highs:
    """A new HiGHS object that prints nothing on standard output.

    HiGHS prints its banner straight to file descriptor 1 when the first object of the
    process is created, before any option can be set; that first creation runs with
    descriptor 1 pointed at standard error, so that standard output stays clean.
    """
    global _banner_shown
    with _banner_lock:
        if _banner_shown:
            return highspy.Highs()
        _banner_shown = True
        try:
            sys.stdout.flush()
            saved = os.dup(1)
        except (OSError, ValueError, AttributeError):
            return highspy.Highs()
        try:
            os.dup2(2, 1)
            return highspy.Highs()
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def _index_array(values: np.ndarray, what: str) -> np.ndarray:
    if values.size and int(values.max()) > _INT32_MAX:
        raise ValueError(f"the problem has too many {what} for HiGHS (32-bit indices)")
    return np.ascontiguousarray(values, dtype=np.int32)


def _highs_lp(problem: LinearProblem, col_names: list[str]) -> highspy.HighsLp:
    n = len(problem.var_names)
    a_eq, a_ub = problem.A_eq_csr, problem.A_ub_csr
    m_eq, m_ub = a_eq.shape[0], a_ub.shape[0]
    import scipy.sparse as sp  # here: the solve, which imports this module, needs no SciPy

    matrix = sp.vstack([a_eq, a_ub], format="csr") if m_eq and m_ub else (a_eq if m_eq else a_ub)
    inf = highspy.kHighsInf
    maximize = problem.sense == ObjectiveSense.MAXIMIZE

    lp = highspy.HighsLp()
    lp.num_col_ = n
    lp.num_row_ = m_eq + m_ub
    cost = problem._floats("c")
    # The record keeps c in minimisation form; HiGHS gets the model's own coefficients.
    lp.col_cost_ = -cost if maximize else cost
    columns = problem._bounds_columns()
    lp.col_lower_ = np.maximum(columns[:, 0], -inf)
    lp.col_upper_ = np.minimum(columns[:, 1], inf)
    b_eq = problem._floats("b_eq")
    lp.row_lower_ = np.concatenate([b_eq, np.full(m_ub, -inf)])
    lp.row_upper_ = np.concatenate([b_eq, problem._floats("b_ub")])
    lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
    lp.a_matrix_.num_col_ = n
    lp.a_matrix_.num_row_ = m_eq + m_ub
    lp.a_matrix_.start_ = _index_array(matrix.indptr, "matrix entries")
    lp.a_matrix_.index_ = _index_array(matrix.indices, "columns")
    lp.a_matrix_.value_ = np.ascontiguousarray(matrix.data, dtype=float)
    lp.sense_ = highspy.ObjSense.kMaximize if maximize else highspy.ObjSense.kMinimize
    lp.offset_ = problem.objective_offset
    lp.col_names_ = col_names
    if any(problem.integrality):
        lp.integrality_ = [highspy.HighsVarType.kInteger if flag else
                           highspy.HighsVarType.kContinuous for flag in problem.integrality]
    return lp


def _pass(problem: LinearProblem, col_names: list[str], output_flag: bool) -> highspy.Highs:
    highs = _new_highs()
    highs.setOptionValue("output_flag", bool(output_flag))
    status = highs.passModel(_highs_lp(problem, col_names))
    if status == highspy.HighsStatus.kError:
        raise ValueError("HiGHS refused the problem; a coefficient may be infinite or "
                         "larger than HiGHS accepts")
    return highs


def build_highs_model(problem: LinearProblem, *, output_flag: bool = False) -> highspy.Highs:
    """Returns a ``highspy.Highs`` object holding ``problem``, ready for ``run()``.

    The whole model goes in with one ``passModel`` call; the columns carry the record's
    names; the solver's output is off unless ``output_flag`` is true.
    """
    return _pass(problem, list(problem.var_names), output_flag)


def _lp_name(name: str) -> str:
    chars = ["_" if not ("!" <= ch <= "~") or ch in _LP_REFUSED else ch for ch in name]
    if chars and (chars[0].isdigit() or chars[0] == "." or "".join(chars).lower() in _LP_KEYWORDS):
        chars.insert(0, "_")
    return "".join(chars) or "_"


def _mps_name(name: str) -> str:
    return "".join("_" if ch.isspace() or not ch.isprintable() else ch for ch in name) or "_"


def _writable_names(names: list[str], suffix: str) -> list[str]:
    """Names that HiGHS writes as they are in the chosen format, one per column, distinct."""
    fix = _lp_name if suffix == ".lp" else _mps_name
    fixed = [fix(name) for name in names]
    kept = {name for name, new in zip(names, fixed) if name == new}
    used: set[str] = set()
    result = []
    for name, new in zip(names, fixed):
        if new != name or new in used:
            base, k = new, 1
            while new in used or new in kept:
                new = f"{base}_{k}"
                k += 1
        used.add(new)
        result.append(new)
    changed = [(old, new) for old, new in zip(names, result) if old != new]
    if changed:
        _log.warning("%d column name(s) changed to fit the %s format (for example %r became %r)",
                     len(changed), _FORMATS[suffix], *changed[0])
    return result


def _csr_arrays(matrix: sp.csr_matrix) -> tuple:
    return matrix.data, matrix.indices, matrix.indptr


def export_linear_problem(problem: LinearProblem, path: Union[str, os.PathLike]) -> Path:
    """Writes ``problem`` to ``path`` as an LP or MPS file and returns the path.

    The format follows the suffix, compared in lower case: ".lp" or ".mps". Any other
    suffix raises ``ValueError``; a file that cannot be written raises ``OSError``. The
    file is created or emptied only once the record's arrays have passed their checks.
    Column names that the format cannot hold are rewritten (see the module notes).
    """
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in _FORMATS:
        shown = repr(path.suffix) if path.suffix else "no suffix"
        raise ValueError(f"cannot export to {str(path)!r}: unknown file suffix {shown}; "
                         f"use '.lp' (LP format) or '.mps' (MPS format)")
    lp = suffix == ".lp"
    columns = problem._bounds_columns()
    arrays = dict(
        maximize=problem.sense == ObjectiveSense.MAXIMIZE,
        lower=columns[:, 0], upper=columns[:, 1], integrality=problem.integrality,
        c=problem._floats("c"), objective_offset=problem.objective_offset,
        A_eq=_csr_arrays(problem.A_eq_csr), b_eq=problem._floats("b_eq"),
        A_ub=_csr_arrays(problem.A_ub_csr), b_ub=problem._floats("b_ub"))
    try:
        # The back end's names as they are (a large record never makes its list of texts);
        # the rewrite, when some name does not fit, works on the list.
        if not _native._write_problem_file(path, lp, names=vars(problem)["_var_names"],
                                           check_names=True, **arrays):
            names = _writable_names(list(problem.var_names), suffix)
            _native._write_problem_file(path, lp, names=names, check_names=False, **arrays)
    except OSError as exc:
        error = OSError(f"could not write the model to {str(path)!r}: {exc.strerror or exc}")
        # The cause's number goes along: a caller that had the file written at a temporary
        # path tells the failure (a full disk) in words that name its own target.
        error.errno = exc.errno
        raise error from exc
    return path
