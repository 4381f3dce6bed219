"""Starts the modelling MCP server "Zarvo MCP" (`zarvo._zarvo_mcp`) over standard input
and output: `python -m zarvo.zarvo_mcp` or the command `zarvo-mcp`."""

from zarvo._zarvo_mcp import mcp


def main() -> None:
    from zarvo._log_setup import configure_logging

    configure_logging()
    mcp.run()


if __name__ == "__main__":
    main()
