"""Helpers shared by the entry points: the command line (`zarvo.zarvo_cli`) and the two MCP
servers (`zarvo._zarvo_mcp`, `zarvo._tavrin_mcp`). Imports nothing of the package, so that
an entry point can load it whatever else is installed."""

from __future__ import annotations

from typing import Any

#: The generative methods a client can choose from: (display label, method id).
METHODS = [
    ("Morvask", "zarvo_generative"),
    ("Standard", "zarvo_standard"),
    ("Chain of Thought", "zarvo_chain_of_thought"),
    ("Tree of Thoughts", "zarvo_tree_of_thoughts"),
    ("CAFA", "zarvo_cafa"),
    ("Chain of Experts", "zarvo_chain_of_experts"),
    ("Reflexion", "zarvo_reflexion"),
]


def flush_c_stdio() -> None:
    """Write out what the C library buffers for its streams.

    Native solvers print through C stdio; what sits in its buffer must reach the
    descriptor it was written for before that descriptor is switched or the process ends.
    """
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except Exception:  # no C library reachable: nothing buffered we could flush
        pass


def unpack_compile_result(result: Any) -> tuple[Any, Any, Any]:
    """The three items (ast, code_str, data_dict) of what `compile_model` returned, with the
    interpreter's own messages for a result of another length."""
    if isinstance(result, (tuple, list)):
        items = list(result)
        if len(items) > 3:
            raise ValueError("too many values to unpack (expected 3)")
    else:
        items = []
        iterator = iter(result)
        for item in iterator:
            items.append(item)
            if len(items) == 3:
                break
        if len(items) == 3:
            for _extra in iterator:
                raise ValueError("too many values to unpack (expected 3)")
    if len(items) < 3:
        count = len(items)
        plural = "" if count == 1 else "s"
        raise ValueError(f"need more than {count} value{plural} to unpack")
    return items[0], items[1], items[2]
