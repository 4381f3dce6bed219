"""Helpers shared by the entry points: the command line (`zarvo.zarvo_cli`) and the two MCP
servers (`zarvo._zarvo_mcp`, `zarvo._tavrin_mcp`). Imports nothing of the package, so that
an entry point can load it whatever else is installed."""

from __future__ import annotations

import codecs
import logging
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


def _cp1252_or_latin1(error: UnicodeDecodeError):
    """Decoding errors of Windows-1252: its five unassigned bytes read as Latin-1 does."""
    return error.object[error.start:error.end].decode("latin-1"), error.end


codecs.register_error("zarvo-latin1", _cp1252_or_latin1)


def read_text_file(path) -> str:
    """The text of a model or data file, read as UTF-8 with universal line ends (a leading
    byte-order mark is kept for the parser, which skips it).

    A file that is not UTF-8 (as OPL editors save files with accents in comments and
    strings) is read as Windows-1252, Latin-1 where that has no character, with one
    warning that names the file and the line of its first byte that is not UTF-8.
    """
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except UnicodeDecodeError:
        with open(path, "rb") as handle:
            raw = handle.read()
    try:
        text = raw.decode("utf-8")  # the file changed between the two reads
    except UnicodeDecodeError as whole:
        # Lines end as the text reader ends them: "\r\n", "\r" or "\n".
        line = raw[:whole.start].replace(b"\r\n", b"\n").replace(b"\r", b"\n").count(b"\n") + 1
        logging.getLogger("zarvo.zarvo_core").warning(
            "File '%s' is not UTF-8 text (byte 0x%02x on line %d): read as Windows-1252 (Latin-1)",
            path, raw[whole.start], line)
        text = raw.decode("cp1252", errors="zarvo-latin1")
    return text.replace("\r\n", "\n").replace("\r", "\n")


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
