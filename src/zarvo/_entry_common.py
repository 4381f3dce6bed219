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


class NotUtf8Error(UnicodeDecodeError):
    """A model or data file that is not UTF-8 text: a decode error that names the file and
    the line of the first byte that cannot be read."""

    def __init__(self, path, byte: bytes, line: int, reason: str):
        super().__init__("utf-8", byte, 0, len(byte), reason)
        self.path, self.line = str(path), line

    def __str__(self) -> str:
        return (f"File '{self.path}' is not UTF-8 text: byte 0x{self.object[0]:02x} on line "
                f"{self.line} cannot be read ({self.reason}); save the file as UTF-8.")


def read_text_file(path) -> str:
    """The text of a model or data file, read as UTF-8 with universal line ends (a leading
    byte-order mark is kept for the parser, which skips it).

    A file that is not UTF-8 raises `NotUtf8Error`, a decode error whose text names the
    file and the line, where the codec's own text names neither.
    """
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except UnicodeDecodeError as error:
        # The text reader's error counts within its last chunk: decode the whole file
        # to find the byte.
        with open(path, "rb") as handle:
            raw = handle.read()
        try:
            raw.decode("utf-8")
            at, reason = error.start, error.reason
        except UnicodeDecodeError as whole:
            at, reason = whole.start, whole.reason
        # Lines end as the text reader ends them: "\r\n", "\r" or "\n".
        line = raw[:at].replace(b"\r\n", b"\n").replace(b"\r", b"\n").count(b"\n") + 1
        raise NotUtf8Error(path, raw[at:at + 1], line, reason) from None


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
