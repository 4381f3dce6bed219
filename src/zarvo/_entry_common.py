"""Helpers shared by the entry points: the command line (`zarvo.zarvo_cli`) and the two MCP
servers (`zarvo._zarvo_mcp`, `zarvo._tavrin_mcp`). Imports nothing of the package, so that
an entry point can load it whatever else is installed."""

from __future__ import annotations

import os
import stat
from typing import Any

#: The largest model or data file that is read (1 GiB): the whole text is parsed in memory,
#: and a larger file is a mistake (a device, a log, a dump) rather than a model.
MAX_INPUT_BYTES = 1 << 30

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


class InputFileError(OSError):
    """A model or data path that is no file to read: a folder, a device or a pipe, or a file
    larger than MAX_INPUT_BYTES. Its text is one line that names the file."""


def _kind_problem(info: os.stat_result, path, kind: str) -> str | None:
    """Why a file of this status is no model or data file to read, or None."""
    if stat.S_ISDIR(info.st_mode):
        return f"the {kind} path {path} is a folder, not a file"
    if stat.S_ISFIFO(info.st_mode):  # a pipe (`<(...)`): read once, up to the limit
        return None
    if not stat.S_ISREG(info.st_mode):
        return f"the {kind} path {path} is not a regular file or a pipe (a device or a socket)"
    if info.st_size > MAX_INPUT_BYTES:
        return (f"the {kind} file {path} has {info.st_size} bytes, more than the "
                f"{MAX_INPUT_BYTES} ({MAX_INPUT_BYTES >> 30} GiB) that Zarvo reads")
    return None


def read_text_file(path) -> str:
    """The text of a model or data file, read as UTF-8 with universal line ends (a leading
    byte-order mark is kept for the parser, which skips it). Bytes that are not UTF-8 raise
    the decoding error.

    A path that is no regular file or pipe, or a file larger than MAX_INPUT_BYTES, raises
    `InputFileError` before anything is read (a pipe, when it gives more): reading a device
    such as /dev/zero would never end.
    """
    try:
        info = os.stat(path)
    except OSError:  # open() below raises it with the file's name
        info = None
    problem = None if info is None else _kind_problem(info, path, "input")
    if problem is not None:
        raise InputFileError(problem[0].upper() + problem[1:])
    if info is None or not stat.S_ISFIFO(info.st_mode):
        with open(path, encoding="utf-8") as handle:
            return _read_naming(handle, path)
    with open(path, "rb") as handle:
        raw = _read_naming(handle, path, MAX_INPUT_BYTES + 1)
    if len(raw) > MAX_INPUT_BYTES:
        raise InputFileError(f"The input pipe {path} gives more than the {MAX_INPUT_BYTES} "
                             f"({MAX_INPUT_BYTES >> 30} GiB) bytes that Zarvo reads")
    # Lines end as the text reader ends them: "\r\n", "\r" or "\n".
    return raw.decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")


def _read_naming(handle, path, size=-1):
    """`handle.read(size)`; an OS error of the read (a file such as /proc/self/mem opens but
    cannot be read) names the file, as the error of opening it does."""
    try:
        return handle.read(size)
    except OSError as error:
        if error.filename is not None or error.errno is None:
            raise
        raise OSError(error.errno, error.strerror, os.fspath(path)) from None


def check_model_text(text: str, path) -> str:
    """`text`, the model file's text, unless it holds nothing: an empty model file is a
    mistake (a file not saved, a wrong name), not a model without variables to solve."""
    if not text.strip():
        raise InputFileError(f"The model file {path} is empty")
    return text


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
