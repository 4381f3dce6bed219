"""Compiler core: turns model and data text into a solver script and runs it.

`OPLCompiler.compile_model` parses the model (`.mod`) and its data (`.dat`),
shapes the data by the model's declarations and hands both to the back end
that the solver key selects. `solve` does the same from files and executes
the script, returning the results record that the script stores.
"""

from __future__ import annotations

from zarvo import _native

#: Back-end keys and the entry of `results_container` under which each
#: back end's script stores its results record.
RESULT_KEYS = {"scipy": "scipy_output", "gurobi": "gurobi_output"}


class OPLCompiler:
    """Parses OPL model and data text and generates the solver script."""

    def compile_model(self, model_text: str, data_text: str | None = None, solver: str = "scipy"):
        """Return (ast, code_str, data_dict) for the model, its data and the back-end key.

        Errors in the model or the data raise `SemanticError`; an unknown key
        raises `ValueError`.
        """
        if solver not in RESULT_KEYS:
            raise ValueError(
                f"Unknown solver back end {solver!r}: expected one of {', '.join(map(repr, RESULT_KEYS))}")
        ast = _native.parse_model(model_text)
        data_dict = _native.parse_data(data_text, ast) if data_text else {}
        if solver == "gurobi":
            raise NotImplementedError("The Gurobi back end is not available yet; use the solver key 'scipy'.")
        # Imported here so that parsing works without the back end loaded.
        from zarvo.sparse_backend import SciPyCSCCodeGenerator

        code_str = SciPyCSCCodeGenerator(ast, data_dict).generate_code()
        return ast, code_str, data_dict


def _read_text(path) -> str:
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def solve(model_path, data_path=None, solver: str = "scipy"):
    """Compile the model file (and data file) and run the script; return its results record."""
    model_text = _read_text(model_path)
    data_text = _read_text(data_path) if data_path else None
    _ast, code_str, _data = OPLCompiler().compile_model(model_text, data_text, solver=solver)
    results_container: dict = {}
    namespace = {"__name__": "__zarvo_script__", "results_container": results_container}
    exec(compile(code_str, "<zarvo script>", "exec"), namespace)
    key = RESULT_KEYS[solver]
    if key not in results_container:
        raise RuntimeError(f"The generated script stored no results under '{key}'.")
    return results_container[key]
