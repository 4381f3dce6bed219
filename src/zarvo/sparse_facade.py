"""Public face of the sparse back end: the generator factory and the names it works with."""

from .linear_problem_highs import build_highs_model, export_linear_problem
from .sparse_base import SciPyCodeGeneratorBase
from .sparse_backend import LinearProblem, SciPyCSCCodeGenerator
from .diagnostics import SemanticError


class SciPyCodeGenerator:
    """Factory: ``SciPyCodeGenerator(ast, data_dict, mode="csc")`` returns the sparse generator."""

    def __new__(cls, ast, data_dict=None, mode="csc"):
        if mode == "csc":
            return SciPyCSCCodeGenerator(ast, data_dict)
        raise ValueError("Unknown mode: " + str(mode))


__all__ = [
    "SciPyCodeGenerator",
    "SciPyCSCCodeGenerator",
    "LinearProblem",
    "build_highs_model",
    "export_linear_problem",
    "SciPyCodeGeneratorBase",
    "SemanticError",
]
