"""Pieces shared by the two MCP servers (`zarvo._zarvo_mcp`, `zarvo._tavrin_mcp`).

- `declared_kinds`: the argument and result tests that every server function applies on
  entry and on return, read from its annotation texts.
- `_normalize_solver` and `_solve_backend`: solver names as clients write them, turned into
  the back-end keys "scipy" and "gurobi".
- `register_tool`: registers a function as a tool whose failures reach the client as the
  tool's error with the exception's own text on one line, and whose solve stops when the
  client cancels the request or goes away (`run_cancellable`).

Standard output: the SDK's stdio transport writes the protocol on a private duplicate of
descriptor 1 and points descriptor 1 itself at standard error for as long as the server
runs, so whatever a solver, the C++ core or a generated script writes to descriptor 1
lands on standard error. What such code leaves in the buffers of `sys.stdout` or of the
C library would still be written out when the process ends, after the transport has put
descriptor 1 back on the wire; every tool call therefore flushes both buffers before it
returns, while descriptor 1 still points at standard error.
"""

from __future__ import annotations

import functools
import inspect
import numbers
import sys
from typing import Any, Callable, Optional

import anyio
import anyio.lowlevel
import anyio.to_thread
from mcp.server.mcpserver.exceptions import ToolError

from . import _cancel
from ._entry_common import flush_c_stdio

__all__ = ["declared_kinds", "register_tool", "run_cancellable", "_normalize_solver", "_solve_backend"]

_ARGUMENT_ERROR = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
_RESULT_ERROR = "Expected %s, got %.200s"

# Result annotation texts that are tested on return, and the exact type each demands.
_RESULT_KINDS = {
    "list": list,
    "list[tuple[str, str]]": list,
    "dict": dict,
    "dict[str, str]": dict,
    "str": str,
}


def _check_text(name: str, value: Any, optional: bool) -> None:
    if type(value) is str or (optional and value is None):
        return
    raise TypeError(_ARGUMENT_ERROR % (name, "str", type(value).__name__))


def _whole_number(name: str, value: Any) -> int:
    if type(value) is int:
        return value
    if isinstance(value, numbers.Real):
        return int(value)  # a fraction loses its fractional part; inf and nan raise
    raise TypeError(_ARGUMENT_ERROR % (name, "int", type(value).__name__))


def _same_shape(fn: Callable[..., Any], signature: inspect.Signature) -> Callable[..., None]:
    """A function that does nothing and takes exactly the arguments that `fn` takes, under
    `fn`'s name: a call of the wrong shape makes the interpreter raise its own TypeError for
    that call ("f() takes 3 positional arguments but 4 were given", "f() got multiple values
    for argument 'x'", ...), worded as for `fn` itself. `inspect.Signature.bind` refuses the
    same calls, but with texts of its own ("too many positional arguments")."""
    bare = signature.replace(
        parameters=[p.replace(annotation=p.empty, default=p.empty if p.default is p.empty else None)
                    for p in signature.parameters.values()],
        return_annotation=signature.empty)
    namespace: dict = {}
    # Only parameter names, which are identifiers, reach the text that is compiled.
    exec(f"def shape{bare}:\n    pass\n", namespace)
    shape = namespace["shape"]
    shape.__name__, shape.__qualname__ = fn.__name__, fn.__qualname__
    return shape


def declared_kinds(fn: Callable[..., Any]) -> Callable[..., Any]:
    """Test `fn`'s arguments against its annotation texts on every call, and its result.

    "str" takes exactly a text (a subclass of text is refused), "Optional[str]" a text or
    None, "int" an integer, another real number being converted with `int()`; the integer
    parameters are tested first, then the texts in parameter order. A result annotated
    "list", "dict" or "str" (with or without element types) must be exactly of that type
    or None. Other annotations are not tested. A call of the wrong shape raises the
    interpreter's own TypeError before any test.
    """
    signature = inspect.signature(fn)
    shape = _same_shape(fn, signature)
    numbers_first = [name for name, p in signature.parameters.items() if p.annotation == "int"]
    texts = [(name, p.annotation == "Optional[str]")
             for name, p in signature.parameters.items()
             if p.annotation in ("str", "Optional[str]")]
    result_kind = _RESULT_KINDS.get(signature.return_annotation)
    result_name = None if result_kind is None else result_kind.__name__

    @functools.wraps(fn)
    def checked(*args: Any, **kwargs: Any) -> Any:
        shape(*args, **kwargs)  # a call of the wrong shape raises here
        bound = signature.bind(*args, **kwargs)
        arguments = bound.arguments
        for name in numbers_first:
            if name in arguments:
                arguments[name] = _whole_number(name, arguments[name])
        for name, optional in texts:
            if name in arguments:
                _check_text(name, arguments[name], optional)
        result = fn(*bound.args, **bound.kwargs)
        if result_kind is not None and result is not None and type(result) is not result_kind:
            raise TypeError(_RESULT_ERROR % (result_name, type(result).__name__))
        return result

    return checked


@declared_kinds
def _normalize_solver(solver: Optional[str]) -> str:
    """Normalize solver names for compiler/backend compatibility."""
    if solver is None or solver == "":
        return "scipy"
    normalized = solver.strip().lower()
    solver_aliases = {"highs": "scipy", "scipy": "scipy", "gurobi": "gurobi"}
    return solver_aliases.get(normalized, normalized)


@declared_kinds
def _solve_backend(solver: Optional[str]) -> str:
    """Normalize solver names for solve() backend selection."""
    return "gurobi" if _normalize_solver(solver) == "gurobi" else "scipy"


def error_line(error: BaseException) -> str:
    """The exception's text on one line (each line break a blank, every other character
    kept as it stands, so that a name quoted in it keeps its blanks), or its type name
    when it has no text."""
    line = " ".join(str(error).splitlines())
    return line if line.strip() else type(error).__name__


def _flush_standard_output() -> None:
    """Write out what `sys.stdout` and the C library hold for descriptor 1 (standard
    error while the server runs)."""
    try:
        sys.stdout.flush()
    except Exception:  # a closed or replaced stream: nothing of ours is buffered there
        pass
    flush_c_stdio()


async def run_cancellable(work: Callable[[], Any]) -> Any:
    """`work()` in a worker thread under a fresh cancel token (`zarvo._cancel`).

    When the awaiting task is cancelled (the client cancelled the request, or the session
    ended because the client went away) the token is cancelled, which stops the solve
    that `work` runs; the cancellation goes on once the thread has returned, so that the
    thread and its solve slot are free when the request ends. The SDK answers nothing for
    a request that the client cancelled.
    """
    token = _cancel.CancelToken()
    outcome: list = []

    def run() -> Any:
        with _cancel.cancellable(token):
            return work()

    async def cancel_when_abandoned() -> None:
        try:
            await anyio.sleep_forever()
        finally:
            if not outcome:  # cancelled while the thread works
                token.cancel()

    async with anyio.create_task_group() as group:
        group.start_soon(cancel_when_abandoned)
        try:
            # Not abandoned on cancellation: the wait goes on until the thread returns.
            outcome.append((True, await anyio.to_thread.run_sync(run)))
        except BaseException as exc:  # re-raised below, outside the task group
            outcome.append((False, exc))
        group.cancel_scope.cancel()
    done, result = outcome[0]
    if done:
        return result
    if isinstance(result, _cancel.Cancelled):
        # Stopped only when this task was cancelled, whose cancellation the checkpoint
        # raises; the SDK must never meet the BaseException itself.
        await anyio.lowlevel.checkpoint()
        raise ToolError(error_line(result)) from result
    raise result


def register_tool(server: Any, fn: Callable[..., Any]) -> Callable[..., Any]:
    """Register `fn` on `server` under its own name, documentation and parameters, and
    return `fn` unchanged.

    The registered callable runs `fn` in a worker thread that a cancelled request stops
    (`run_cancellable`), reports any exception of `fn` to the client as the tool's error
    with the exception's text (the SDK would otherwise withhold the text of an exception
    it did not expect), and flushes standard output before it returns.
    """

    def call(*args: Any, **kwargs: Any) -> Any:
        try:
            return fn(*args, **kwargs)
        except Exception as exc:
            raise ToolError(error_line(exc)) from exc
        finally:
            _flush_standard_output()

    @functools.wraps(fn)
    async def tool(*args: Any, **kwargs: Any) -> Any:
        return await run_cancellable(functools.partial(call, *args, **kwargs))

    server.tool()(tool)
    return fn
