"""HiGHS model building and LP/MPS export of a :class:`~zarvo.linear_problem.LinearProblem`.

The HiGHS model carries the problem in its own sense: a maximisation is passed as a
maximisation with the model's coefficients (the record's minimisation-form ``c``
negated back) and the record's ``objective_offset`` unchanged, so HiGHS reports the
model's objective value and the LP and MPS files read like the model. HiGHS writes the
sense ("max" in LP files, an OBJSENSE section in MPS files) and the offset (a constant
term in LP files, the negated right-hand side of the objective row in MPS files), and its
readers restore both.

Column names: HiGHS writes a name only when every name suits the format; otherwise it
silently replaces *all* of them by c0, c1, ... (LP) or turns spaces into underscores,
which can make two names equal (MPS), and it writes an LP file that it cannot read back
when a name starts with a digit. The export therefore rewrites each unsuitable name on
its own: every character that the format refuses becomes "_", an LP name starting with a
digit gets a leading "_", and a name that collides with another one gets the first free
suffix "_1", "_2", ...; a warning tells how many names changed.

Integer markers in MPS files: HiGHS writes a column that has no matrix entry and no
objective coefficient without opening or closing the integer section, so such a column
takes the integrality of its neighbours when the file is read again (a continuous
column between integer ones even becomes binary). The export rewrites the markers of the
COLUMNS section from the record's integrality.

Columns that appear nowhere: HiGHS's LP writer leaves out a continuous column that has
no objective coefficient, no matrix entry and the default bounds [0, inf), so the file
would read back with fewer columns than the model declares. The export writes such a
column into the bounds section as "name >= 0", which declares it with its own bounds.
(The MPS writer keeps every column.)

HiGHS drops matrix coefficients smaller than its ``small_matrix_value`` (1e-9), as it
does when SciPy's ``linprog`` calls it; that does not change the optimum.
"""

from __future__ import annotations

import logging
import os
import re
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

# Characters that HiGHS's LP writer refuses in a name, besides everything outside
# printable ASCII (spaces included).
_LP_REFUSED = set("'*+-/:<=>[\\]^`|")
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
    if chars and chars[0].isdigit():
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


_MARKER = re.compile(r"^\s+\S+\s+'MARKER'\s+'INT(ORG|END)'\s*$")


def _fix_mps_markers(path: Path, col_names: list[str], integrality: list[int]) -> None:
    """Rewrites the integer markers of the COLUMNS section from ``integrality``."""
    is_integer = dict(zip(col_names, integrality))
    lines = path.read_text(encoding="utf-8").split("\n")
    out: list[str] = []
    section = ""
    inside = False
    current = None
    count = 0

    def marker(kind: str) -> str:
        nonlocal count
        text = f"    MARK{count:04d}  'MARKER'                 '{kind}'"
        count += 1
        return text

    for line in lines:
        if line and line[0] not in " \t":
            if section == "COLUMNS" and inside:
                out.append(marker("INTEND"))
                inside = False
            section = line.split()[0]
            out.append(line)
            continue
        if section != "COLUMNS" or not line.strip():
            out.append(line)
            continue
        if _MARKER.match(line):
            continue
        column = line.split()[0]
        if column != current:
            current = column
            if is_integer[column] and not inside:
                out.append(marker("INTORG"))
                inside = True
            elif not is_integer[column] and inside:
                out.append(marker("INTEND"))
                inside = False
        out.append(line)
    path.write_text("\n".join(out), encoding="utf-8")


def _unused_default_columns(lp: highspy.HighsLp) -> list[int]:
    """Columns of ``lp`` that are continuous, cost nothing, have no matrix entry and the
    bounds [0, inf): the ones HiGHS's LP writer leaves out."""
    n = lp.num_col_
    matrix = lp.a_matrix_
    count = int(matrix.start_[-1]) if len(matrix.start_) else 0
    if matrix.format_ == highspy.MatrixFormat.kColwise:
        entries = np.diff(np.asarray(matrix.start_, dtype=np.int64))
    else:
        entries = np.bincount(np.asarray(matrix.index_[:count], dtype=np.int64), minlength=n)
    cost = np.asarray(lp.col_cost_, dtype=float)
    lower = np.asarray(lp.col_lower_, dtype=float)
    upper = np.asarray(lp.col_upper_, dtype=float)
    unused = (entries[:n] == 0) & (cost == 0) & (lower == 0) & (upper == highspy.kHighsInf)
    integrality = list(lp.integrality_)
    if integrality:
        unused &= np.array([kind == highspy.HighsVarType.kContinuous for kind in integrality])
    return [int(j) for j in np.flatnonzero(unused)]


_LP_SECTIONS = ("bounds", "bin", "binary", "binaries", "gen", "general", "generals",
                "semi", "semi-continuous", "sos", "end")


def _declare_lp_columns(path: Path, names: list[str]) -> None:
    """Adds a "name >= 0" line per name to the bounds section of the LP file at ``path``
    (opening one before the first later section when the file has none)."""
    lines = path.read_text(encoding="utf-8").split("\n")
    added = [f" {name} >= 0" for name in names]
    keywords = [line.strip().lower() if line[:1] not in (" ", "\t") else "" for line in lines]
    if "bounds" in keywords:
        at = keywords.index("bounds") + 1
    else:
        at = next((k for k, word in enumerate(keywords) if word in _LP_SECTIONS), len(lines))
        added.insert(0, "bounds")
    lines[at:at] = added
    path.write_text("\n".join(lines), encoding="utf-8")


def export_linear_problem(problem: LinearProblem, path: Union[str, os.PathLike]) -> Path:
    """Writes ``problem`` to ``path`` as an LP or MPS file and returns the path.

    The format follows the suffix, compared in lower case: ".lp" or ".mps". Any other
    suffix raises ``ValueError``; a file that cannot be written raises ``OSError``.
    Column names that the format cannot hold are rewritten (see the module notes).
    """
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix not in _FORMATS:
        shown = repr(path.suffix) if path.suffix else "no suffix"
        raise ValueError(f"cannot export to {str(path)!r}: unknown file suffix {shown}; "
                         f"use '.lp' (LP format) or '.mps' (MPS format)")
    names = list(problem.var_names)
    # The common case, checked in the core: every name fits as it is.
    fits = _native._names_writable_as_they_are(names, suffix == ".lp")
    col_names = names if fits else _writable_names(names, suffix)
    highs = _pass(problem, col_names, False)
    # HiGHS answers a plain warning here when it invents row names, which the record lacks.
    if highs.writeModel(str(path)) == highspy.HighsStatus.kError:
        raise OSError(f"HiGHS could not write the model to {str(path)!r}")
    # The names as written: HiGHS replaces them all when it still dislikes one.
    if suffix == ".mps" and any(problem.integrality):
        _fix_mps_markers(path, list(highs.getLp().col_names_), problem.integrality)
    if suffix == ".lp":
        lp = highs.getLp()
        unused = _unused_default_columns(lp)
        if unused:
            written = list(lp.col_names_)
            _declare_lp_columns(path, [written[j] for j in unused])
    return path
