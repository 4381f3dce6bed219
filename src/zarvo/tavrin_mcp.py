"""Starts the assistant MCP server "Tavrin MCP" (`zarvo._tavrin_mcp`) over standard input
and output: `python -m zarvo.tavrin_mcp` or the command `tavrin-mcp`."""

from zarvo._tavrin_mcp import mcp


def main() -> None:
    from zarvo._log_setup import configure_logging

    configure_logging()
    mcp.run()


if __name__ == "__main__":
    main()
