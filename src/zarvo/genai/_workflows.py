"""Model generation with a repair loop, and feedback on an existing model.

`generative_solve` asks an LLM for a Zarvo model and its data, compiles and solves the
answer with `zarvo.solve`, and feeds every failure (syntax or semantic error, solver error,
a model without an optimal solution, an answer without a model) back into the same
conversation until a model solves to optimality or the iterations are spent.
"""

from __future__ import annotations

import contextlib
import datetime
import importlib.resources
import logging
import operator
import os
import re
import sys
import threading
import time
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .._entry_common import read_text_file
from ._strategy_base import (
    DEFAULT_ITERATIONS,
    DEFAULT_MODELS,
    GenerativeError,
    LLMProvider,
    connect,
    resolve_provider,
)

__all__ = ["generative_solve", "generative_feedback", "extract_model_and_data"]

logger = logging.getLogger("zarvo.genai")

_GRAMMAR_RESOURCE = ("grammars", "Zarvo grammar.md")

_GENERATE_SYSTEM = """\
You write optimisation models for Zarvo, a compiler for a subset of the OPL modelling \
language. Use only what the grammar below accepts.

Answer with two fenced code blocks: first the complete model in a block opened with \
```mod, then its complete data in a block opened with ```dat (leave the data block empty \
when the model holds all its data). Every answer must repeat both blocks in full.

Zarvo grammar:

{grammar}
"""

_REVIEW_SYSTEM = """\
You review optimisation models written for Zarvo, a compiler for a subset of the OPL \
modelling language; its grammar follows. Answer the request about the model and data that \
you are given in plain language, concretely and briefly.

Zarvo grammar:

{grammar}
"""

_REPAIR_REQUEST = """\
{problem}

{detail}

Correct the model and the data and answer again with both blocks in full."""

_FENCE = re.compile(r"```[ \t]*([^\n`]*)\n(.*?)```", re.DOTALL)


def _grammar() -> str:
    resource = importlib.resources.files("zarvo")
    for part in _GRAMMAR_RESOURCE:
        resource = resource.joinpath(part)
    try:
        return resource.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise GenerativeError(
            "The Zarvo grammar (zarvo/grammars/Zarvo grammar.md) is missing from this "
            "installation; reinstall zarvo."
        ) from None


def extract_model_and_data(answer: str) -> tuple[str, str] | None:
    """The model and data texts of an answer, or None when it holds no code block.

    Blocks tagged mod/model and dat/data are taken by their tag; otherwise the first block
    is the model and the second, if any, the data.
    """
    blocks = [(info.lower().split(), body.strip()) for info, body in _FENCE.findall(answer)]
    if not blocks:
        return None
    model = next((body for tags, body in blocks if {"mod", "model"} & set(tags)), None)
    data = next((body for tags, body in blocks if {"dat", "data"} & set(tags)), None)
    if model is None:
        untagged = [body for tags, body in blocks if not {"dat", "data"} & set(tags)]
        if not untagged:
            return None
        model = untagged[0]
        if data is None and len(untagged) > 1:
            data = untagged[1]
    return model, data or ""


def _write_text(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


_stdout_lock = threading.Lock()
_stdout_users = 0
_stdout_saved: Any = None


@contextlib.contextmanager
def _stdout_to_stderr():
    """Send standard output to standard error while solving.

    Callers write their results (JSON, an MCP session) on standard output, and the solve
    may print. Generations can run in several threads at once (the MCP server), so the
    stream is swapped by the first user and restored by the last, never left swapped.
    """
    global _stdout_users, _stdout_saved
    with _stdout_lock:
        if _stdout_users == 0:
            _stdout_saved = sys.stdout
            sys.stdout = sys.stderr
        _stdout_users += 1
    try:
        yield
    finally:
        with _stdout_lock:
            _stdout_users -= 1
            if _stdout_users == 0:
                sys.stdout = _stdout_saved
                _stdout_saved = None


def _is_model_error(exc: BaseException) -> bool:
    """A syntax or semantic error in the model or data (the compiler's SemanticError)."""
    try:
        from zarvo.diagnostics import SemanticError
    except ImportError:
        return False
    return isinstance(exc, SemanticError)


def _error_text(exc: BaseException) -> str:
    text = str(exc)
    # SemanticError's text already says what it is; name the type of anything else.
    if _is_model_error(exc):
        return text
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _number(value: Any) -> float | None:
    try:
        return None if value is None else float(value)
    except (TypeError, ValueError):
        return None


def _attempt(model_path: Path, data_path: Path, model_text: str,
             data_text: str) -> dict[str, Any]:
    """Write one candidate pair and solve it; the outcome record of the iteration."""
    _write_text(model_path, model_text + "\n")
    _write_text(data_path, data_text + "\n" if data_text else "")
    import zarvo

    solve = zarvo.solve
    try:
        with _stdout_to_stderr():
            record = solve(str(model_path), str(data_path) if data_text else None,
                           solver="scipy")
    except Exception as exc:  # any failure of the candidate goes back to the model
        return {"outcome": "model_error" if _is_model_error(exc)
                else "solve_error", "status": None, "error": _error_text(exc)}
    if not isinstance(record, Mapping):
        return {"outcome": "solve_error", "status": None,
                "error": f"the solver returned {type(record).__name__}, not a results record"}
    status = str(record.get("status"))
    if status == "OPTIMAL":
        return {"outcome": "optimal", "status": status, "error": None,
                "objective_value": _number(record.get("objective_value"))}
    message = record.get("message") or (record.get("stats") or {}).get("message") or ""
    return {"outcome": "solve_error" if status == "ERROR" else "not_optimal",
            "status": status, "error": f"solver status {status}" + (f": {message}"
                                                                    if message else "")}


def _repair_request(result: dict[str, Any]) -> str:
    outcome = result["outcome"]
    if outcome == "format_error":
        problem = "Your answer did not contain the model in a fenced ```mod code block."
    elif outcome == "model_error":
        problem = "The model or the data does not compile:"
    elif outcome == "not_optimal":
        problem = ("The model compiles, but it has no optimal solution, so it does not "
                   "describe the problem correctly:")
    else:
        problem = "Solving the model failed:"
    return _REPAIR_REQUEST.format(problem=problem, detail=result["error"] or "")


def _seconds(value: float) -> float:
    return round(value, 3)


def generative_solve(prompt: str, model_file: str | os.PathLike[str],
                     data_file: str | os.PathLike[str], iterations: int = DEFAULT_ITERATIONS,
                     return_statistics: bool = False, model_name: str | None = None,
                     llm_provider: LLMProvider | str | None = None) -> dict[str, Any] | None:
    """Generate a Zarvo model and data for `prompt` and write them to the two paths.

    Each iteration asks the LLM (the whole conversation so far), writes its answer to
    `model_file` and `data_file` (UTF-8, parent folders created) and solves it with
    `zarvo.solve`; a failure is sent back for repair. Stops at the first optimal solve.
    `model_name` defaults to the provider's default model ("gpt-5" for OpenAI) and
    `llm_provider` to "openai".

    Returns the statistics (a JSON-ready dict) when `return_statistics` is true, else
    None. Raises `GenerativeError` when no iteration gives an optimal solve (the last
    attempt stays at the two paths and the statistics are on the error's `statistics`),
    or when the provider cannot be used.
    """
    iterations = operator.index(iterations)
    if iterations < 1:
        raise ValueError(f"iterations must be at least 1, got {iterations}")
    provider = resolve_provider(llm_provider)
    model = model_name or DEFAULT_MODELS[provider]
    model_path, data_path = Path(model_file), Path(data_file)
    if model_path.resolve() == data_path.resolve():
        raise ValueError(f"model_file and data_file are the same path: {model_path}")

    started = time.perf_counter()
    stats: dict[str, Any] = {
        "provider": provider.value,
        "model": model,
        "model_file": str(model_path),
        "data_file": str(data_path),
        "started_at": datetime.datetime.now(datetime.timezone.utc).isoformat(
            timespec="seconds"),
        "iterations_allowed": iterations,
        "iterations_used": 0,
        "success": False,
        "final_status": None,
        "objective_value": None,
        "history": [],
        "llm_seconds": 0.0,
        "solve_seconds": 0.0,
        "total_seconds": 0.0,
    }
    system = _GENERATE_SYSTEM.format(grammar=_grammar())
    client = connect(provider)
    messages: list[dict[str, str]] = [{"role": "user", "content": prompt}]
    result: dict[str, Any] = {}
    for number in range(1, iterations + 1):
        asked = time.perf_counter()
        answer = client.chat(model, system, messages)
        answered = time.perf_counter()
        messages.append({"role": "assistant", "content": answer})
        pair = extract_model_and_data(answer)
        if pair is None:
            result = {"outcome": "format_error", "status": None,
                      "error": "no model code block in the answer"}
        else:
            result = _attempt(model_path, data_path, *pair)
        solved = time.perf_counter()
        result = {"iteration": number, **result,
                  "llm_seconds": _seconds(answered - asked),
                  "solve_seconds": _seconds(solved - answered)}
        stats["history"].append(result)
        stats["iterations_used"] = number
        stats["llm_seconds"] = _seconds(stats["llm_seconds"] + answered - asked)
        stats["solve_seconds"] = _seconds(stats["solve_seconds"] + solved - answered)
        stats["final_status"] = result["status"] or result["outcome"]
        logger.info("iteration %d/%d: %s%s", number, iterations, result["outcome"],
                    f" ({result['error']})" if result["error"] else "")
        if result["outcome"] == "optimal":
            stats["success"] = True
            stats["objective_value"] = result.get("objective_value")
            break
        if number < iterations:
            messages.append({"role": "user", "content": _repair_request(result)})
    stats["total_seconds"] = _seconds(time.perf_counter() - started)

    if not stats["success"]:
        where = (f"the last attempt is in {model_path} and {data_path}"
                 if any(r["outcome"] != "format_error" for r in stats["history"])
                 else "no model was written")
        error = GenerativeError(
            f"No working model after {iterations} iteration(s) with {provider.value} model "
            f"{model!r}; {where}. Last error: {result['error']}")
        error.statistics = stats  # type: ignore[attr-defined]
        raise error
    return stats if return_statistics else None


def generative_feedback(prompt: str, model_file: str | os.PathLike[str],
                        data_file: str | os.PathLike[str], model_name: str | None = None,
                        llm_provider: LLMProvider | str | None = None) -> dict[str, Any]:
    """Ask the LLM `prompt` about the model and data at the two paths.

    Returns {"feedback": the answer text, "provider", "model", "model_file", "data_file",
    "seconds"}. The files are read as UTF-8 (other bytes raise the decoding error); a missing
    file raises FileNotFoundError.
    """
    provider = resolve_provider(llm_provider)
    model = model_name or DEFAULT_MODELS[provider]
    model_text = read_text_file(model_file)
    data_text = read_text_file(data_file)
    system = _REVIEW_SYSTEM.format(grammar=_grammar())
    request = (f"{prompt}\n\nModel ({model_file}):\n```mod\n{model_text.rstrip()}\n```\n\n"
               f"Data ({data_file}):\n```dat\n{data_text.rstrip()}\n```")
    started = time.perf_counter()
    answer = connect(provider).chat(model, system, [{"role": "user", "content": request}])
    return {
        "feedback": answer.strip(),
        "provider": provider.value,
        "model": model,
        "model_file": str(model_file),
        "data_file": str(data_file),
        "seconds": _seconds(time.perf_counter() - started),
    }
