"""Logging of the entry points: where progress lines and warnings go.

Importing the package sets no level, and no handler but the one that `zarvo.sparse_backend`
attaches to its own logger when no handler would take its records; the IDE and the MCP
servers call `configure_logging` once they start (the command line configures nothing: the
core prints its progress while a solve runs). This module imports nothing of the
native core, so an entry point that does not compile a model stays light.
"""

from __future__ import annotations

import logging
import sys


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever `sys.stderr` is at the time of each record."""

    def __init__(self):
        super().__init__(sys.stderr)

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, _value):
        pass


def configure_logging() -> None:
    """Shows the phases' progress lines ("[zarvo] ...") and the back ends' warnings
    ("[WARNING] zarvo.sparse_backend: ...") on standard error.

    The IDE and the MCP servers call it; a program that uses the library keeps its own
    logging configuration. Calling it again changes nothing.
    """
    for name, text, level in (("zarvo.zarvo_core", "[zarvo] %(message)s", logging.INFO),
                              ("zarvo.sparse_backend", "[%(levelname)s] %(name)s: %(message)s", None),
                              ("zarvo.gurobi_backend", "[%(levelname)s] %(name)s: %(message)s", None)):
        target = logging.getLogger(name)
        if any(isinstance(h, _StderrHandler) for h in target.handlers):
            continue
        if name == "zarvo.sparse_backend" and target.handlers:
            continue  # the handler the module attached when it loaded
        handler = _StderrHandler()
        handler.setFormatter(logging.Formatter(text))
        target.addHandler(handler)
        if level is not None:
            target.setLevel(level)


