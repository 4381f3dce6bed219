"""The Gurobi back end: compiles a model AST and its data into a gurobipy script.

The generator itself is native (``zarvo._native``); this module offers it under its
documented name together with the back end's tolerances and its logger. The module
configures no level, handler or format on its logger: its records reach whatever the
host has set up for "zarvo.gurobi_backend" or its parents.
"""

import json  # noqa: F401  (keyed data literals of the data section)
import logging
import re  # noqa: F401

from .diagnostics import SemanticError  # noqa: F401
from .tuple_domains import TupleSetHelper  # noqa: F401

logger = logging.getLogger(__name__)

from ._native import GUROBI_EPS as EPS  # noqa: E402
from ._native import GUROBI_EQ_TOL as EQ_TOL  # noqa: E402
from ._native import GurobiCodeGenerator  # noqa: E402

__all__ = ["GurobiCodeGenerator", "EPS", "EQ_TOL", "logger"]
