"""Talking to an MCP server the way an agent does: the server started as a subprocess
and driven over its standard input and output by the SDK's own client.

`connect` yields an initialised `ClientSession`; when the session ends it checks that the
client met nothing on the server's standard output that is not a protocol message (the
client hands such lines to its message handler as exceptions).
"""

from __future__ import annotations

import contextlib
import json
import sys
from pathlib import Path
from typing import Any, AsyncIterator

from mcp.client.session import ClientSession
from mcp.client.stdio import StdioServerParameters, stdio_client

# The directory that holds the package under test, so that the server runs the same code.
from package_root import PACKAGE_ROOT


@contextlib.asynccontextmanager
async def connect(module: str, stderr_path: Path, *, env: dict[str, str] | None = None,
                  cwd: Path | None = None, code: str | None = None
                  ) -> AsyncIterator[ClientSession]:
    """Start `python -m module` (or `python -c code`) and open a session with it.

    The server's standard error goes to `stderr_path`. The server sees only the
    variables of `env` besides the SDK's safe defaults and PYTHONPATH.
    """
    faults: list[Exception] = []

    async def on_message(message: Any) -> None:
        if isinstance(message, Exception):
            faults.append(message)

    args = ["-c", code] if code is not None else ["-m", module]
    params = StdioServerParameters(command=sys.executable, args=args,
                                   env={"PYTHONPATH": PACKAGE_ROOT, **(env or {})},
                                   cwd=str(cwd) if cwd else None)
    with open(stderr_path, "w", encoding="utf-8") as errlog:
        async with stdio_client(params, errlog=errlog) as (read, write):
            async with ClientSession(read, write, message_handler=on_message) as session:
                await session.initialize()
                yield session
    assert faults == [], f"the server wrote something else than protocol messages: {faults}"


def text(result: Any) -> str:
    """The text of a tool result (its one text block)."""
    assert len(result.content) == 1, result.content
    return result.content[0].text


def texts(result: Any) -> list[str]:
    """The text blocks of a successful result (how the SDK sends a plain list)."""
    assert not result.is_error, result.content
    return [block.text for block in result.content]


def value(result: Any) -> Any:
    """What the tool function returned: the structured result, else its JSON text."""
    assert not result.is_error, text(result)
    if result.structured_content is not None:
        return result.structured_content["result"]
    return json.loads(text(result))


def error(result: Any) -> str:
    """The error text of a failed tool call, checked to be one line."""
    assert result.is_error, "the call succeeded"
    message = text(result)
    assert "\n" not in message, message
    return message
