"""Debug lines of the evaluator, of field accesses, of general rows and of the Gurobi back
end's shape check: written word for word when DEBUG is on, and not at all when it is off."""

import logging

import pytest

zarvo = pytest.importorskip("zarvo")
from zarvo import _native  # noqa: E402
from zarvo.diagnostics import SemanticError  # noqa: E402
from zarvo.gurobi_backend import GurobiCodeGenerator  # noqa: E402
from zarvo.sparse_backend import SciPyCSCCodeGenerator  # noqa: E402

SPARSE = "zarvo.sparse_backend"
GUROBI = "zarvo.gurobi_backend"

# A row over a tuple's field (t.cost for the one member t = <1, 5>) and a general row.
ROW_MODEL = ("tuple T { int id; int cost; }\n{T} S = {<1, 5>};\n"
             "dvar float x; dvar float y;\nminimize x;\n"
             "subject to { forall(t in S) x <= t.cost; x <= 3*y + 1; }")


def sparse_lines(model_text, level):
    logger = logging.getLogger(SPARSE)
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    handler = Keep(level=logging.DEBUG)
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(level)
    try:
        SciPyCSCCodeGenerator(_native.parse_model(model_text), {}).build_problem()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)
    return records


T_NODE = "{'type': 'name', 'value': 't', 'sem_type': 'T'}"


@pytest.mark.parametrize("line", [
    # the evaluator's entry, result and pair traces
    "[EVAL_ENTRY] type=name, expr=" + T_NODE + ", env={'t': (1, 5)}",
    "[EVAL] Handler for type 'name' returned: ({}, (1, 5)) (type: <class 'tuple'>)",
    "[EVAL] Handler for type 'name' returned tuple: coef={}, val=(1, 5) (type(val): <class 'tuple'>)",
    "[EVAL] Handler for type 'field_access' returned: ({}, 5) (type: <class 'tuple'>)",
    "[EVAL] Handler for type 'field_access' returned tuple: coef={}, val=5 (type(val): <class 'int'>)",
    # the field access through the tuple type
    "[_eval_field_access] base expr: " + T_NODE + ", field: cost, env: {'t': (1, 5)}",
    "[_eval_field_access] eval(base) result: ({}, (1, 5))",
    "[_eval_field_access] base_val: (1, 5) (type: <class 'tuple'>)",
    "[_eval_field_access] _resolve_tuple_field result: 5",
    # the general row: x at column 0, y at column 1
    "[SciPyCSCCodeGenerator] LHS vname: x, coef: 1.0, idx: 0",
    "[SciPyCSCCodeGenerator] RHS vname: y, coef: 3.0, idx: 1",
    "[SciPyCSCCodeGenerator] Final constraint row: [1.0, -3.0], rhs_value: 1.0",
])
def test_sparse_debug_lines_are_written_as_worded(line):
    assert line in sparse_lines(ROW_MODEL, logging.DEBUG)


# A field access in an index (x[t.id]) is traced as one in an expression: its base first.
INDEX_MODEL = ("tuple T { int id; int cost; }\n{T} S = {<1, 5>};\ndvar float x[1..2];\nminimize x[1];\n"
               "subject to { forall(t in S) x[t.id] <= 3; }")


def test_a_field_access_in_an_index_writes_its_base_lines_first():
    lines = [m for m in sparse_lines(INDEX_MODEL, logging.DEBUG) if m.startswith("[_eval_field_access]")]
    assert lines[:4] == [
        "[_eval_field_access] base expr: " + T_NODE + ", field: id, env: {'t': (1, 5)}",
        "[_eval_field_access] eval(base) result: ({}, (1, 5))",
        "[_eval_field_access] base_val: (1, 5) (type: <class 'tuple'>)",
        "[_eval_field_access] _resolve_tuple_field result: 1",
    ]
    assert len(lines) % 4 == 0 and lines == lines[:4] * (len(lines) // 4)


def test_no_debug_line_is_written_when_debug_is_off():
    lines = sparse_lines(ROW_MODEL, logging.INFO)
    assert not [m for m in lines if m.startswith(("[EVAL", "[_eval_field_access]", "[SciPyCSCCodeGenerator] LHS",
                                                  "[SciPyCSCCodeGenerator] Final"))]


@pytest.mark.parametrize("model_text, data, line", [
    ("range R = 1..3;\nfloat p[R] = ...;\n", {"p": [1, 2]},
     "shape error p: data length 2 does not match declared dimension 'R' length 3 at dim 1"),
    ("{string} S = ...;\n{string} T = ...;\nfloat q[S][T] = ...;\n",
     {"S": ["a", "b"], "T": ["x", "y", "z"], "q": [[1, 2, 3], 5]},
     "shape error q: expected 1D array, got scalar at dim 2"),
])
def test_gurobi_shape_errors_are_logged_before_the_refusal(caplog, model_text, data, line):
    with caplog.at_level(logging.DEBUG, logger=GUROBI), pytest.raises(SemanticError):
        GurobiCodeGenerator(_native.parse_model(model_text), data).generate_code()
    assert line in [r.getMessage() for r in caplog.records if r.name == GUROBI]
