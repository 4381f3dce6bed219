"""Generative workflows: LLM-written Zarvo models, repaired until they solve, and LLM
feedback on existing models. Needs the extra ``zarvo[genai]`` for the provider SDKs."""

from ._strategy_base import (
    DEFAULT_ITERATIONS,
    DEFAULT_MODEL,
    DEFAULT_MODELS,
    DEFAULT_PROVIDER,
    GenerativeError,
    LLMProvider,
    list_gemini_models,
    list_ollama_models,
    list_openai_models,
)
from ._workflows import generative_feedback, generative_solve

__all__ = [
    "DEFAULT_ITERATIONS",
    "DEFAULT_MODEL",
    "DEFAULT_MODELS",
    "DEFAULT_PROVIDER",
    "GenerativeError",
    "LLMProvider",
    "generative_feedback",
    "generative_solve",
    "list_gemini_models",
    "list_ollama_models",
    "list_openai_models",
]
