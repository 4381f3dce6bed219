"""The sparse build rewrites a constraint in place where its sides are in parentheses or it
compares a comparison with true or false; the caller's model holds the rewritten constraints
after the build, whether it was given as dicts or held in the core, and the model so
rewritten solves to the same optimum."""

import pytest

from zarvo import _native
from zarvo.sparse_backend import SciPyCSCCodeGenerator
from zarvo.zarvo_core import solve_problem

X = "dvar int x in 0..10;\nmaximize x;\nsubject to { "
NAME_X = {"type": "name", "value": "x"}

# (constraints, the first constraint after the build, or the forall body after it)
MODELS = [
    ("(x <= 3) == false; }",
     {"type": "constraint", "op": "==", "lineno": 3,
      "left": {"type": "not", "sem_type": "boolean",
               "value": {"type": "constraint", "op": "<=", "left": NAME_X,
                         "right": {"type": "number", "value": 3}}},
      "right": {"type": "boolean_literal", "value": True, "sem_type": "boolean"}}),
    ("(x <= 3) == true; }",
     {"type": "constraint", "op": "<=", "lineno": 3, "left": NAME_X, "right": {"type": "number", "value": 3}}),
    ("forall(i in 1..2) ((x)) <= 5; }",
     {"type": "constraint", "op": "<=", "lineno": 3, "left": NAME_X, "right": {"type": "number", "value": 5}}),
    ("forall(i in 1..1) { (x >= 1) == true; x <= 9; } }",
     {"type": "constraint", "op": ">=", "lineno": 3, "left": NAME_X, "right": {"type": "number", "value": 1}}),
]


def first(constraints):
    node = constraints[0]
    if node["type"] == "forall_constraint":
        node = node.get("constraint") or node["constraints"][0]
    return node


@pytest.mark.parametrize("held", [False, True], ids=["dicts", "held"])
@pytest.mark.parametrize("build", ["build_problem", "generate_code"])
@pytest.mark.parametrize("text, rewritten", MODELS, ids=[m for m, _ in MODELS])
def test_the_callers_model_holds_the_rewritten_constraints(held, build, text, rewritten):
    model = _native.parse_model(X + text, held=held)
    getattr(SciPyCSCCodeGenerator(model, {}), build)()
    constraints = (model.to_dict() if held else model)["constraints"]
    assert first(constraints) == rewritten


@pytest.mark.parametrize("held", [False, True], ids=["dicts", "held"])
@pytest.mark.parametrize("text, optimum", [("(x <= 3) == false; }", 10), ("(x <= 3) == true; }", 3),
                                           ("forall(i in 1..2) ((x)) <= 5; }", 5)])
def test_a_model_built_again_after_its_rewrite_has_the_same_optimum(held, text, optimum):
    model = _native.parse_model(X + text, held=held)
    for _ in range(2):
        result = solve_problem(SciPyCSCCodeGenerator(model, {}).build_problem())
        assert result["status"] == "OPTIMAL"
        assert result["objective_value"] == pytest.approx(optimum)
