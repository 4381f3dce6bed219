"""Builds a model on one road, quietly or with the generator's debug trace on (which
turns off the build's shortcuts), for tests that compare the two."""

import logging

from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator


def build(model, data, debug, road):
    """The script ("script"), or the problem record as text with ("problem") or without
    ("problem only") the script's lines written; a SemanticError as "error: ..."."""
    ast = _native.parse_model(model)
    parsed = _native.parse_data(data, ast)
    logger = logging.getLogger("zarvo.sparse_backend")
    level = logger.level
    logger.setLevel(logging.DEBUG if debug else logging.WARNING)
    try:
        gen = SciPyCSCCodeGenerator(ast, parsed)
        if road == "script":
            return gen.generate_code()
        problem = gen.build_problem(script_text=road == "problem")
        for listed in ("bounds", "var_names", "c", "b_eq", "b_ub"):
            getattr(problem, listed)  # the lists, not what the record makes them from
        # The matrices by their entries (a sparse matrix's repr shows only its size).
        record = {key: (value.shape, value.data.tolist(), value.indices.tolist(), value.indptr.tolist())
                  if hasattr(value, "indptr") else value for key, value in vars(problem).items()}
        return repr(record)
    except SemanticError as exc:
        return f"error: {exc}"
    finally:
        logger.setLevel(level)
