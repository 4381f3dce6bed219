"""The sparse back end: compiles a model AST and its data into a SciPy/HiGHS script.

The generator itself is native (``zarvo._native``); this module offers it under its
documented name together with the back end's constants, its logger and the two records
of a constraint build.
"""

import itertools  # noqa: F401  (Cartesian products of iterator domains)
import logging
from collections import defaultdict  # noqa: F401  (coefficient accumulators)
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Union, cast  # noqa: F401

from .diagnostics import SemanticError  # noqa: F401
from .linear_problem import LinearProblem, ObjectiveSense  # noqa: F401
from .sparse_base import SciPyCodeGeneratorBase  # noqa: F401
from .tuple_domains import TupleSetHelper  # noqa: F401

from ._native import BIG_M_DEFAULT, BOOL_EPS  # noqa: E402  (the shared numeric rules' constants)


@dataclass
class _ConstraintBuildState:
    """Sparse row store of one constraint build (coordinate triplets per block)."""

    A_eq_rows: List[int] = field(default_factory=list)
    A_eq_cols: List[int] = field(default_factory=list)
    A_eq_data: List[float] = field(default_factory=list)
    b_eq: List[float] = field(default_factory=list)
    A_ub_rows: List[int] = field(default_factory=list)
    A_ub_cols: List[int] = field(default_factory=list)
    A_ub_data: List[float] = field(default_factory=list)
    b_ub: List[float] = field(default_factory=list)
    eq_row_idx: int = 0
    ub_row_idx: int = 0


@dataclass
class _ConstraintBuildContext:
    """What the row emitters and truth-variable builders of one constraint build share."""

    state: _ConstraintBuildState
    comparison_truth_cache: Dict[Any, Any]
    subtree_var_cache: Dict[Any, Any]
    expr_memo: Dict[Any, Any] = field(default_factory=dict)
    neg_cache: Dict[Any, Any] = field(default_factory=dict)


# The module's logger writes to standard error unless the host has a handler for it
# (on it or on a logger above it); its level is left to the host.
logger = logging.getLogger(__name__)
if not logger.hasHandlers():
    handler = logging.StreamHandler()
    handler.setLevel(logging.DEBUG)
    formatter = logging.Formatter("[%(levelname)s] %(name)s: %(message)s")
    handler.setFormatter(formatter)
    logger.addHandler(handler)

from ._native import SciPyCSCCodeGenerator  # noqa: E402

__all__ = ["SciPyCSCCodeGenerator", "LinearProblem", "BIG_M_DEFAULT", "BOOL_EPS"]
