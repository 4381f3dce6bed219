"""Reading the Gurobi back end's scripts in tests."""

from __future__ import annotations


def constraint_section(script: str) -> list[str]:
    """The lines of a script's constraint section: from "# Constraints" to where the queued
    logical rows are added (or, without any, to the model's update), blank lines at the
    end left out."""
    lines = script.split("\n")
    start = lines.index("# Constraints") + 1
    end = lines.index("_zv_flush()", start) if "_zv_flush()" in lines[start:] else lines.index("model.update()", start)
    while lines[end - 1] == "":
        end -= 1
    return lines[start:end]
