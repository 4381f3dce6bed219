"""Reading the Gurobi back end's scripts in tests."""

from __future__ import annotations


def constraint_section(script: str) -> list[str]:
    """The lines of a script's constraint section: from "# Constraints" to where the queued
    logical rows are added (or, without any, to the solver settings or the model's update),
    blank lines at the end left out."""
    lines = script.split("\n")
    start = lines.index("# Constraints") + 1
    if "_zv_flush()" in lines[start:]:
        end = lines.index("_zv_flush()", start)
    else:
        end = next(k for k in range(start, len(lines)) if lines[k].startswith("model.Params.")
                   or lines[k] == "model.update()")
    while lines[end - 1] == "":
        end -= 1
    return lines[start:end]
