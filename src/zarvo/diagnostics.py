"""The semantic error type with its repair hints."""

from zarvo._native import SemanticError, _with_repair_hint

__all__ = ["SemanticError"]
