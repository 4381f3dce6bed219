"""Materialisation of set members, above all of sets of tuples."""

from zarvo._native import TupleSetHelper

__all__ = ["TupleSetHelper"]
