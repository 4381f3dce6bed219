"""Zarvo: compiles OPL optimisation models into solver programs and runs them."""

__version__ = "0.1.0"

from .genai import generative_feedback, generative_solve  # noqa: E402
