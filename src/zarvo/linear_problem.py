"""Solver-neutral record of a linear or mixed-integer program.

The sparse back end hands its finished problem over as a :class:`LinearProblem`; the
LP/MPS writer (:mod:`zarvo.linear_problem_highs`) turns it into a HiGHS model or a file.

Conventions of the record:

* ``c`` is the objective in minimisation form: for a maximisation it holds the negated
  coefficients, so that minimising ``c @ x`` optimises the model.
* ``objective_offset`` is the constant part of the objective in the model's own sense and
  is never negated. The model's objective value at ``x`` is therefore
  ``c @ x + objective_offset`` for a minimisation and ``-(c @ x) + objective_offset`` for
  a maximisation.
* ``bounds`` holds one ``[lower, upper]`` pair per column, ``None`` for an unbounded side
  (infinite bounds given on input are stored as ``None`` as well).
* ``integrality`` holds 1 for an integer column and 0 for a continuous one.
* The rows are ``A_eq @ x == b_eq`` and ``A_ub @ x <= b_ub``.

The matrices are stored in compressed sparse row form only. Reading ``A_eq`` or ``A_ub``
builds the dense rows (a list of lists of floats) at that moment and does not keep them,
so a large problem never holds dense rows unless someone asks for them; ``A_eq_csr`` and
``A_ub_csr`` give the stored sparse matrices (treat them as read-only).

Two ways to build a record:

* ``LinearProblem(sense=..., var_names=..., bounds=..., integrality=..., c=...,
  A_eq=..., b_eq=..., A_ub=..., b_ub=..., objective_offset=0.0)`` where each matrix is
  ``None``, a sequence of dense rows (one float per column), or a ``scipy.sparse``
  matrix of any format;
* ``LinearProblem.from_csr(...)`` with the same keywords, where each matrix is ``None`` or
  a CSR triple ``(data, indices, indptr)``.

The record copies what it is given, so later changes of the caller's lists do not reach it.
"""

from __future__ import annotations

import enum
import math
from typing import Any, Optional, Sequence

import numpy as np

__all__ = ["LinearProblem", "ObjectiveSense"]


class ObjectiveSense(str, enum.Enum):
    """Direction of the objective; the members compare equal to their texts."""

    MINIMIZE = "minimize"
    MAXIMIZE = "maximize"

    def __str__(self) -> str:
        return self.value


def _sense(value: Any) -> ObjectiveSense:
    try:
        return ObjectiveSense(value)
    except ValueError:
        raise ValueError(
            f"sense must be 'minimize' or 'maximize', got {value!r}") from None


def _float_vector(values: Optional[Sequence[Any]], name: str) -> list[float]:
    if values is None:
        return []
    try:
        result = [float(v) for v in values]
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} must be a sequence of numbers: {exc}") from None
    # HiGHS takes NaN without complaint and then reports nonsense as an optimum.
    if any(map(math.isnan, result)):
        i = next(i for i, value in enumerate(result) if math.isnan(value))
        raise ValueError(f"{name}[{i}] is NaN")
    return result


def _bounds(pairs: Sequence[Any], n: int) -> list[list[Optional[float]]]:
    if len(pairs) != n:
        raise ValueError(f"bounds has {len(pairs)} entries; expected {n} (one per column)")
    result = []
    append = result.append
    # One pass per column of a large problem: the entry's name is only spelled out when
    # the entry is refused.
    for j, pair in enumerate(pairs):
        try:
            lower, upper = pair
        except (TypeError, ValueError):
            raise ValueError(f"bounds[{j}] must be a [lower, upper] pair, got {pair!r}") from None
        if lower is not None:
            lower = float(lower)
            if lower != lower:
                raise ValueError(f"bounds[{j}] lower is NaN")
            if lower == -math.inf:
                lower = None
        if upper is not None:
            upper = float(upper)
            if upper != upper:
                raise ValueError(f"bounds[{j}] upper is NaN")
            if upper == math.inf:
                upper = None
        append([lower, upper])
    return result


def _integrality(flags: Sequence[Any], n: int) -> list[int]:
    if len(flags) != n:
        raise ValueError(f"integrality has {len(flags)} entries; expected {n} (one per column)")
    result = []
    for j, flag in enumerate(flags):
        if flag not in (0, 1):
            raise ValueError(
                f"integrality[{j}] is {flag!r}; expected 0 (continuous) or 1 (integer)")
        result.append(int(flag))
    return result


def _dense_rows_to_csr(rows: Sequence[Sequence[Any]], n: int, name: str) -> sp.csr_matrix:
    import scipy.sparse as sp

    # Row by row, so that no dense two-dimensional copy of the matrix is ever made.
    data: list[np.ndarray] = []
    indices: list[np.ndarray] = []
    indptr = [0]
    for i, row in enumerate(rows):
        try:
            values = np.asarray(row, dtype=float)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"{name} row {i} must be a sequence of numbers: {exc}") from None
        if values.ndim != 1:
            raise ValueError(f"{name} row {i} is not a flat row of numbers (shape {values.shape})")
        if values.shape[0] != n:
            raise ValueError(f"{name} row {i} has {values.shape[0]} entries; "
                             f"expected {n} (one per column)")
        nonzero = np.flatnonzero(values)
        data.append(values[nonzero])
        indices.append(nonzero)
        indptr.append(indptr[-1] + nonzero.size)
    return sp.csr_matrix(
        (np.concatenate(data) if data else np.zeros(0),
         np.concatenate(indices) if indices else np.zeros(0, dtype=np.int32),
         np.asarray(indptr)),
        shape=(len(indptr) - 1, n))


def _matrix(value: Any, n: int, name: str) -> sp.csr_matrix:
    import scipy.sparse as sp

    if value is None:
        matrix = sp.csr_matrix((0, n), dtype=float)
    elif sp.issparse(value):
        if value.ndim != 2 or value.shape[1] != n:
            raise ValueError(
                f"{name} has shape {value.shape}; expected {n} columns (one per variable)")
        matrix = sp.csr_matrix(value, dtype=float, copy=True)
    else:
        matrix = _dense_rows_to_csr(value, n, name)
    # One canonical form, whatever the input: sorted indices, no duplicates, no stored zeros.
    matrix.sum_duplicates()
    matrix.eliminate_zeros()
    matrix.sort_indices()
    if np.isnan(matrix.data).any():
        row = int(np.searchsorted(matrix.indptr, np.flatnonzero(np.isnan(matrix.data))[0],
                                  side="right")) - 1
        raise ValueError(f"{name} row {row} holds NaN")
    return matrix


def _csr_from_triple(triple: Any, n: int, name: str) -> Optional[sp.csr_matrix]:
    if triple is None:
        return None
    try:
        data, indices, indptr = triple
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a (data, indices, indptr) triple") from None
    import scipy.sparse as sp

    indptr = np.asarray(indptr)
    if indptr.ndim != 1 or indptr.size == 0:
        raise ValueError(f"{name} indptr must be a non-empty one-dimensional sequence")
    data, indices = np.asarray(data, dtype=float), np.asarray(indices)
    if not data.size == indices.size == indptr[-1]:
        # SciPy would silently cut entries beyond indptr[-1]; a short indptr is a mistake.
        raise ValueError(f"{name} has {data.size} values and {indices.size} column indices, "
                         f"but its indptr ends at {indptr[-1]}")
    try:
        matrix = sp.csr_matrix((data, indices, indptr),
                               shape=(indptr.size - 1, n))
        matrix.check_format(full_check=True)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} is not a valid CSR triple for {n} columns: {exc}") from None
    return matrix


def _canonical_csr(triple: Any, n: int) -> sp.csr_matrix:
    """A CSR matrix on arrays that are known to be in canonical form (see `from_checked_csr`)."""
    import scipy.sparse as sp

    data, indices, indptr = triple
    matrix = sp.csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, n), copy=False)
    matrix.has_canonical_format = True
    return matrix


class _CanonicalRows:
    """Rows held as CSR arrays in canonical form (see `from_checked_csr`); the SciPy matrix
    on them is made when someone first asks for it. The solve reads the arrays, so that
    a command that only solves never imports SciPy's sparse module (a fifth of a second
    of the command's start)."""

    __slots__ = ("data", "indices", "indptr", "shape", "_csr")

    def __init__(self, triple: Any, n: int) -> None:
        self.data, self.indices, self.indptr = triple
        self.shape = (len(self.indptr) - 1, n)
        self._csr = None

    @property
    def nnz(self) -> int:
        return int(self.indptr[-1]) if len(self.indptr) else 0

    def csr(self) -> sp.csr_matrix:
        if self._csr is None:
            self._csr = _canonical_csr((self.data, self.indices, self.indptr), self.shape[1])
        return self._csr


class _ListOnRead:
    """A list attribute that a back end's record holds in a more compact form.

    A large record keeps `c`, `b_eq` and `b_ub` as the float arrays its back end made
    and `var_names` as the back end's own texts; the list is made on first read (and
    then kept). The solver road reads the arrays and does not need the names.
    """

    def __set_name__(self, owner, name):
        self.slot = "_" + name

    def __get__(self, record, owner=None):
        if record is None:
            return self
        value = record.__dict__[self.slot]
        if not isinstance(value, list):
            value = record.__dict__[self.slot] = value.tolist()
        return value

    def __set__(self, record, value):
        record.__dict__[self.slot] = value


class LinearProblem:
    """A linear or mixed-integer program in matrix form (see the module notes)."""

    var_names = _ListOnRead()
    c = _ListOnRead()
    b_eq = _ListOnRead()
    b_ub = _ListOnRead()

    def __init__(self, *, sense: Any, var_names: Sequence[str],
                 bounds: Sequence[Any], integrality: Sequence[Any], c: Sequence[Any],
                 A_eq: Any = None, b_eq: Optional[Sequence[Any]] = None,
                 A_ub: Any = None, b_ub: Optional[Sequence[Any]] = None,
                 objective_offset: Any = 0.0) -> None:
        self.sense = _sense(sense)
        self.var_names = list(var_names)
        for j, name in enumerate(self.var_names):
            if not isinstance(name, str):
                raise ValueError(f"var_names[{j}] must be a text, got {name!r}")
        n = len(self.var_names)
        self.bounds = _bounds(bounds, n)
        self.integrality = _integrality(integrality, n)
        self.c = _float_vector(c, "c")
        if len(self.c) != n:
            raise ValueError(f"c has {len(self.c)} entries; expected {n} (one per column)")
        self._A_eq = _matrix(A_eq, n, "A_eq")
        self._A_ub = _matrix(A_ub, n, "A_ub")
        self.b_eq = _float_vector(b_eq, "b_eq")
        self.b_ub = _float_vector(b_ub, "b_ub")
        for b_name, b, a_name, a in (("b_eq", self.b_eq, "A_eq", self._A_eq),
                                     ("b_ub", self.b_ub, "A_ub", self._A_ub)):
            if len(b) != a.shape[0]:
                raise ValueError(f"{b_name} has {len(b)} entries but {a_name} has "
                                 f"{a.shape[0]} rows")
        self.objective_offset = float(objective_offset)
        if math.isnan(self.objective_offset):
            raise ValueError("objective_offset is NaN")

    @classmethod
    def from_csr(cls, *, sense: Any, var_names: Sequence[str], bounds: Sequence[Any],
                 integrality: Sequence[Any], c: Sequence[Any],
                 A_eq: Any = None, b_eq: Optional[Sequence[Any]] = None,
                 A_ub: Any = None, b_ub: Optional[Sequence[Any]] = None,
                 objective_offset: Any = 0.0) -> "LinearProblem":
        """Builds a record whose matrices are given as ``(data, indices, indptr)`` triples.

        Row ``i`` of a triple holds the values ``data[indptr[i]:indptr[i+1]]`` in the
        columns ``indices[indptr[i]:indptr[i+1]]``; the number of rows is
        ``len(indptr) - 1`` and the number of columns that of ``var_names``.
        """
        n = len(var_names)
        return cls(sense=sense, var_names=var_names, bounds=bounds,
                   integrality=integrality, c=c,
                   A_eq=_csr_from_triple(A_eq, n, "A_eq"), b_eq=b_eq,
                   A_ub=_csr_from_triple(A_ub, n, "A_ub"), b_ub=b_ub,
                   objective_offset=objective_offset)

    @classmethod
    def from_checked_csr(cls, *, sense: Any, var_names: Any, bounds: np.ndarray, integrality: list,
                      c: np.ndarray, A_eq: Any, b_eq: np.ndarray, A_ub: Any, b_ub: np.ndarray,
                      objective_offset: float) -> "LinearProblem":
        """`from_csr` for values that their maker has already put in the record's form.

        The sparse back end hands over its column names (texts, as a list or as an object
        with ``len()`` and ``tolist()``), a new list of 0/1 flags, `c`, `b_eq` and `b_ub`
        as new NaN-free float arrays, the bounds as a NaN-free ``(n, 2)`` float array
        (infinite for an unbounded side), and the matrices as new CSR arrays already in
        canonical form (columns ascending within a row, no duplicates, no stored zeros, no
        NaN, every column in range). All are kept as given, without a per-entry pass; the
        lists of `var_names`, `c`, `b_eq` and `b_ub` and the ``[lower, upper]`` pairs of
        `bounds` are only made when read.
        """
        self = cls.__new__(cls)
        self.sense = _sense(sense)
        self.var_names = var_names
        n = len(var_names)
        if not bounds.shape == (n, 2) or not len(integrality) == len(c) == n:
            raise ValueError("bounds, integrality and c must have one entry per column")
        self._bounds, self._bounds_array = None, bounds
        self.integrality, self.c = integrality, c
        self._A_eq = _CanonicalRows(A_eq, n)
        self._A_ub = _CanonicalRows(A_ub, n)
        self.b_eq, self.b_ub = b_eq, b_ub
        for b_name, b, a_name, a in (("b_eq", b_eq, "A_eq", self._A_eq),
                                     ("b_ub", b_ub, "A_ub", self._A_ub)):
            if len(b) != a.shape[0]:
                raise ValueError(f"{b_name} has {len(b)} entries but {a_name} has "
                                 f"{a.shape[0]} rows")
        self.objective_offset = float(objective_offset)
        return self

    @property
    def bounds(self) -> list[list[Optional[float]]]:
        """One ``[lower, upper]`` pair per column, None for an unbounded side."""
        if self._bounds is None:
            lower, upper = self._bounds_array[:, 0].tolist(), self._bounds_array[:, 1].tolist()
            self._bounds = [[None if lo == -math.inf else lo, None if up == math.inf else up]
                            for lo, up in zip(lower, upper)]
            self._bounds_array = None
        return self._bounds

    @bounds.setter
    def bounds(self, value: list) -> None:
        self._bounds, self._bounds_array = value, None

    def _column_count(self) -> int:
        """The number of columns, without making the list of names."""
        return len(self.__dict__["_var_names"])

    def _floats(self, name: str) -> np.ndarray:
        """`c`, `b_eq` or `b_ub` as a float array, without making its list."""
        return np.asarray(self.__dict__["_" + name], dtype=float)

    def _bounds_columns(self) -> np.ndarray:
        """The bounds as an ``(n, 2)`` float array, infinite for an unbounded side."""
        if self._bounds is None:
            return self._bounds_array
        array = np.array(self._bounds, dtype=float).reshape(len(self._bounds), 2)
        array[np.isnan(array[:, 0]), 0] = -math.inf
        array[np.isnan(array[:, 1]), 1] = math.inf
        return array

    @property
    def A_eq(self) -> list[list[float]]:
        """Dense rows of the equality matrix, built anew at each read."""
        return self.A_eq_csr.toarray().tolist()

    @property
    def A_ub(self) -> list[list[float]]:
        """Dense rows of the inequality matrix, built anew at each read."""
        return self.A_ub_csr.toarray().tolist()

    @property
    def A_eq_csr(self) -> sp.csr_matrix:
        """The equality matrix as stored (rows by columns, CSR)."""
        return self._A_eq.csr() if isinstance(self._A_eq, _CanonicalRows) else self._A_eq

    @property
    def A_ub_csr(self) -> sp.csr_matrix:
        """The inequality matrix as stored (rows by columns, CSR)."""
        return self._A_ub.csr() if isinstance(self._A_ub, _CanonicalRows) else self._A_ub

    def _rows(self, which: str) -> tuple[np.ndarray, np.ndarray, np.ndarray, bool]:
        """The arrays of a matrix ("eq" or "ub") as stored, without a SciPy matrix made on
        the way: (data, indices, indptr, canonical), canonical when every row holds its
        columns ascending and once each."""
        held = self._A_eq if which == "eq" else self._A_ub
        if isinstance(held, _CanonicalRows):
            return held.data, held.indices, held.indptr, True
        return held.data, held.indices, held.indptr, bool(held.has_canonical_format)

    def _matrix_sizes(self) -> tuple[int, int]:
        """(rows, nonzeros) of both matrices together."""
        return (self._A_eq.shape[0] + self._A_ub.shape[0], self._A_eq.nnz + self._A_ub.nnz)

    def __repr__(self) -> str:
        return (f"LinearProblem(sense={self.sense.value!r}, columns={self._column_count()}, "
                f"equality_rows={self._A_eq.shape[0]}, inequality_rows={self._A_ub.shape[0]})")
