"""FastMCP server exposing Tavrin functionality as MCP tools.

This module can be run as a standalone server or integrated into an existing
MCP setup. It exposes tools for:

- listing LLM models and generative methods
- generating model/data files from natural-language prompts
- requesting feedback on an existing model/data pair
- the end-to-end insight workflow: generate, solve, summarize

Example VS Code MCP config (.vscode/mcp.json):

{
  "servers": {
    "Tavrin MCP": {
      "type": "stdio",
      "command": "${workspaceFolder}/venv/bin/python",
      "args": ["-m", "zarvo.tavrin_mcp"]
    }
  },
  "inputs": []
}
"""

# Provider credentials (OPENAI_API_KEY, GEMINI_API_KEY, OLLAMA_HOST, ...) are read from the
# environment by the providers' SDKs; this module neither reads nor reports them.

from __future__ import annotations

import asyncio
import concurrent.futures
import json
import tempfile
from datetime import datetime
from functools import partial
from pathlib import Path
from typing import Any, Callable, Coroutine, Optional, TypeVar, Union

from mcp.server.mcpserver import MCPServer

from . import generative_feedback, generative_solve, solve
from ._entry_common import METHODS
from ._mcp_common import _normalize_solver, _solve_backend, declared_kinds, register_tool
from .genai._strategy_base import (
    LLMProvider,
    list_gemini_models,
    list_ollama_models,
    list_openai_models,
)

PathLike = Union[str, Path]
T = TypeVar("T")

DEFAULT_SOLVER = "highs"
DEFAULT_PROVIDER = "openai"
DEFAULT_MODEL = "gpt-5"

mcp = MCPServer("Tavrin MCP")

_FEEDBACK_REQUEST = (
    "Translate the following optimization solution into clear, non-technical language for a "
    "lay user. Include key findings and suggested next steps.")


@declared_kinds
def _normalize_provider(provider: Optional[str]) -> str:
    """Normalize supported LLM provider names."""
    if provider is None or provider == "":
        return DEFAULT_PROVIDER
    provider_aliases = {"openai": "openai", "google": "google", "gemini": "google",
                        "ollama": "ollama"}
    normalized = provider.strip().lower()
    if normalized in provider_aliases:
        return provider_aliases[normalized]
    raise ValueError("Unsupported provider '" + provider + "'. Expected one of: "
                     + ", ".join(sorted(provider_aliases)) + ".")


@declared_kinds
def _build_llm_kwargs(llm_model: Optional[str] = None,
                      provider: Optional[str] = None) -> dict[str, str]:
    """Build kwargs for generative helper calls."""
    kwargs: dict[str, str] = {}
    if llm_model:
        kwargs["model_name"] = llm_model
    if provider:
        kwargs["llm_provider"] = _normalize_provider(provider)
    return kwargs


def _run_in_thread(func: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """Run a synchronous callable in a dedicated worker thread."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        call = partial(func, *args, **kwargs)
        return pool.submit(call).result()


def _run_coro_in_thread(coro_factory: Callable[[], Coroutine[Any, Any, T]]) -> T:
    """Run an async coroutine safely from a sync context in a worker thread."""

    def _runner() -> T:
        return asyncio.run(coro_factory())

    return _run_in_thread(_runner)


def _try_import_brisel():
    """Try to import async Brisel generation implementation."""
    try:
        from .genai.zarvo_generative_brisel import generative_solve_async
    except Exception:
        return None
    return generative_solve_async


def _plain_mapping(value: Any) -> Any:
    if value is not None and type(value) is not dict:
        raise TypeError("Expected %s, got %.200s" % ("dict", type(value).__name__))
    return value


@declared_kinds
def _generate_with_best_available_backend(prompt: str, model_file: str, data_file: str, *,
                                          iterations: int = 5, llm_model: Optional[str] = None,
                                          provider: Optional[str] = None) -> dict:
    """Use async Brisel if available, otherwise fall back to sync generation."""
    llm_kwargs = _build_llm_kwargs(llm_model=llm_model, provider=provider)
    generative_solve_async = _try_import_brisel()
    if generative_solve_async is None:
        return _run_in_thread(generative_solve, prompt, model_file, data_file,
                              iterations=iterations, return_statistics=True, **llm_kwargs)

    async def _coro() -> dict:
        stats = await generative_solve_async(
            prompt, model_file, data_file,
            model_name=llm_kwargs.get("model_name", DEFAULT_MODEL),
            iterations=iterations, return_statistics=True,
            llm_provider=llm_kwargs.get("llm_provider", DEFAULT_PROVIDER))
        return _plain_mapping(stats)

    return _run_coro_in_thread(_coro)


@declared_kinds
def _ask_for_feedback(prompt: str, model_file: str, data_file: str, *,
                      llm_model: Optional[str] = None,
                      provider: Optional[str] = None) -> dict | str:
    """Get feedback on an existing model/data pair."""
    llm_kwargs = _build_llm_kwargs(llm_model=llm_model, provider=provider)
    return _run_in_thread(generative_feedback, prompt, model_file, data_file, **llm_kwargs)


@declared_kinds
def list_providers() -> list:
    """List supported LLM providers."""
    try:
        return [member.value for member in LLMProvider]
    except Exception:
        return ["openai", "google", "ollama"]


@declared_kinds
def list_models(provider: Optional[str] = DEFAULT_PROVIDER, prefix: Optional[str] = None) -> list:
    """List available models for a given provider."""
    provider_id = _normalize_provider(provider)
    if provider_id == "openai":
        lister = list_openai_models
    elif provider_id == "google":
        lister = list_gemini_models
    else:
        lister = list_ollama_models
    return lister(prefix=prefix) if prefix else lister()


@declared_kinds
def list_providers_tool() -> list:
    """Return supported LLM provider identifiers.

    Returns a list of canonical provider names (strings), e.g.
    `['openai', 'google', 'ollama']`.

    Returns:
        A list of provider name strings.
    """
    return list_providers()


register_tool(mcp, list_providers_tool)


@declared_kinds
def list_models_tool(provider: Optional[str] = DEFAULT_PROVIDER,
                     prefix: Optional[str] = None) -> list:
    """List available LLM models for a provider.

    The provider argument is normalised, so aliases such as ``gemini`` for
    ``google`` are accepted. When a prefix is supplied, only the model names
    that start with it are returned.

    Args:
        provider: Provider identifier (for example ``openai``, ``google`` or
            ``ollama``).
        prefix: Optional prefix for filtering model names.

    Returns:
        A list of model names (strings); their exact form depends on the
        provider.

    Raises:
        ValueError: if an unsupported provider is supplied.
    """
    return list_models(provider=provider, prefix=prefix)


register_tool(mcp, list_models_tool)


@declared_kinds
def list_methods_tool() -> list[tuple[str, str]]:
    """List available generative method choices.

    Returns:
        A list of ``(display name, method id)`` tuples: a human-friendly label
        and the identifier by which an MCP client selects the method.
    """
    return METHODS


register_tool(mcp, list_methods_tool)


@declared_kinds
def generate_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None,
                  provider: Optional[str] = None, iterations: int = 5) -> dict:
    """Generate an OPL model and data file from a natural-language prompt.

    This is a potentially long-running operation: a generative LLM writes a
    model file (``.mod``) and a data file (``.dat``) at the given output paths,
    as a side effect, and the tool returns statistics and metadata of the
    generation and refinement process.

    Important:
        The generative backends need their environment variables to be set,
        for example ``OPENAI_API_KEY`` or ``GEMINI_API_KEY``.

    Args:
        prompt: Natural-language description of the optimization problem.
        model_file: Path where the generated model file will be written.
        data_file: Path where the generated data file will be written.
        llm_model: Optional LLM model name.
        provider: Optional LLM provider (``openai``, ``google``/``gemini``,
            ``ollama``).
        iterations: Number of refinement iterations to run.

    Returns:
        A dictionary of generation statistics and metadata (typically timing,
        the chosen model and per-iteration diagnostics), depending on the
        backend.

    Raises:
        Exceptions of the LLM client and of input/output operations are
        propagated to the caller.
    """
    return _generate_with_best_available_backend(prompt, model_file, data_file,
                                                 iterations=iterations, llm_model=llm_model,
                                                 provider=provider)


register_tool(mcp, generate_tool)


@declared_kinds
def ask_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None,
             provider: Optional[str] = None) -> dict | str:
    """Ask an LLM for feedback on an existing OPL model and data file.

    The tool reads the model and data from the supplied filesystem paths
    and sends a feedback request to the configured LLM provider. The
    returned value may be a plain string (text feedback) or a structured
    dictionary containing richer metadata (for example, score, suggested
    edits, or structured comments) depending on the backend.

    Args:
        prompt: Question or feedback request about the supplied model/data pair.
        model_file: Path to an existing `.mod` file (read by the tool).
        data_file: Path to an existing `.dat` file (read by the tool).
        llm_model: Optional model name to use.
        provider: Optional LLM provider.

    Returns:
        A feedback string or a structured dictionary, backend-dependent.

    Raises:
        Exceptions from file I/O or the LLM client are propagated.
    """
    return _ask_for_feedback(prompt, model_file, data_file, llm_model=llm_model,
                             provider=provider)


register_tool(mcp, ask_tool)


@declared_kinds
def insight_tool(prompt: str, provider: Optional[str] = None, llm_model: Optional[str] = None,
                 iterations: int = 5, solver: str = DEFAULT_SOLVER) -> dict:
    """Generate, solve, and provide insights on an optimization problem from a prompt.

    This tool creates a model/data pair in a persistent temporary directory,
    attempts to solve the generated problem, and produces a non-technical summary
    of the results.

    Returns:
        A dictionary containing:
            - model_path: Path to the generated `.mod` file.
            - data_path: Path to the generated `.dat` file.
            - stats: Generation statistics.
            - results: Solver output or an error payload.
            - feedback: LLM-generated explanation or an error payload.
            - markdown: A human-readable markdown summary.

        Retention and cleanup:
                - Artifacts are written into a persistent directory under the system
                    temporary directory (see `tempfile.gettempdir()`) and are named with
                    the prefix ``zarvo_mcp_``. Example on macOS: ``/var/folders/.../T/zarvo_mcp_*``.
                - The directories and files are intentionally persistent and are NOT
                    removed automatically by this function so the MCP client can access
                    the produced `.mod`/`.dat` files after the call returns.
                - The returned ``model_path`` and ``data_path`` point to the exact
                    files; callers are responsible for removing the artifact directory
                    when it is no longer needed (either manually or via an explicit
                    cleanup tool).
    """
    # The directory is new for every call and the file names come from the clock alone,
    # so neither the prompt nor a model name can place a file anywhere else.
    artifact_dir = Path(tempfile.mkdtemp(prefix="zarvo_mcp_"))
    timestamp = datetime.now().strftime("%Y-%m-%d_%H-%M-%S")
    base_name = "gen_zarvo_" + timestamp
    model_path = artifact_dir / (base_name + ".mod")
    data_path = artifact_dir / (base_name + ".dat")

    stats = _generate_with_best_available_backend(prompt, str(model_path), str(data_path),
                                                  iterations=iterations, llm_model=llm_model,
                                                  provider=provider)
    try:
        results = solve(str(model_path), str(data_path), solver=_solve_backend(solver))
    except Exception as exc:
        results = {"error": "Error solving generated model: " + str(exc)}

    solution_json = json.dumps(results, indent=2, sort_keys=True, default=str)
    feedback_prompt = _FEEDBACK_REQUEST + "\n\nSolution:\n" + solution_json
    try:
        feedback = _ask_for_feedback(feedback_prompt, str(model_path), str(data_path),
                                     llm_model=llm_model, provider=provider)
    except Exception as exc:
        feedback = {"error": "Error generating feedback: " + str(exc)}

    if isinstance(feedback, dict):
        summary = (feedback.get("feedback") or feedback.get("summary")
                   or json.dumps(feedback, indent=2, default=str))
    else:
        summary = str(feedback)
    markdown = "\n".join(["# GenAI Insight", "", "## Problem Description", "", prompt, "",
                          "## Insight", "", summary, ""])
    return {
        "model_path": str(model_path),
        "data_path": str(data_path),
        "stats": stats,
        "results": results,
        "feedback": feedback,
        "markdown": markdown,
    }


register_tool(mcp, insight_tool)


if __name__ == "__main__":
    from zarvo._log_setup import configure_logging

    configure_logging()
    mcp.run()
