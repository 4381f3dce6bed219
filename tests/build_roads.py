"""Builds a model on one road: the compiled loop bodies and grouped sum filters where they
apply (the product's road), or the general evaluator for every construct; quietly or with
the generator's debug trace on, which must never change the road or the result."""

import logging

from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator

# (compiled, debug) of every way a model is built.
WAYS = [(True, False), (True, True), (False, False), (False, True)]


def build(model, data, debug, road, compiled=True, plain_rows=False):
    """The script ("script"), or the problem record as text with ("problem") or without
    ("problem only") the script's lines written; a SemanticError as "error: ...". With
    `plain_rows`, from the model held in the core with its rows written out one by one
    kept as numbers (the solve road's parse)."""
    try:
        ast = _native.parse_model(model, held=plain_rows, plain_rows=plain_rows)
    except SemanticError as exc:
        return f"error: {exc}"
    parsed = _native.parse_data(data, ast)
    logger = logging.getLogger("zarvo.sparse_backend")
    level = logger.level
    logger.setLevel(logging.DEBUG if debug else logging.WARNING)
    try:
        gen = SciPyCSCCodeGenerator(ast, parsed)
        gen._compiled_roads = compiled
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


def build_every_way(model, data, road):
    """{(compiled, debug): build(...)} for every way in WAYS."""
    return {(compiled, debug): build(model, data, debug, road, compiled) for compiled, debug in WAYS}


def assert_same_every_way(model, data, road):
    """Builds the model every way; all must give the same text, which is returned."""
    built = build_every_way(model, data, road)
    first = built[WAYS[0]]
    for way, text in built.items():
        assert text == first, (way, text[:300], first[:300])
    return first
