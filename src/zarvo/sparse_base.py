"""Abstract base of the sparse back end's generators."""

from zarvo._native import SciPyCodeGeneratorBase

__all__ = ["SciPyCodeGeneratorBase"]
