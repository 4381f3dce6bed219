"""What the sparse (HiGHS) back end refuses, and with which words: its errors name no model
line, a function call reaching its evaluator is no expression it knows, a decision variable
cannot be indexed by a range that the data gives, and a sum folds into a linear form only
when it is added or subtracted. The Gurobi back end keeps the lines of its declarations."""

from __future__ import annotations

import logging

import pytest

from ast_nodes import binop, name, num
from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator
from zarvo.zarvo_core import OPLCompiler

UNSUPPORTED_HINT = " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler."
ZERO_HINT = (" Hint: guard the denominator or rewrite the expression so the divisor is guaranteed "
             "nonzero at compile time.")
NON_GROUND_HINT = (" Hint: boolean comparisons cannot be used as arithmetic values. Rewrite them as explicit "
                   "constraints or binary-variable linkages.")
NOT_FOUND_HINT = (" Hint: declare the symbol explicitly in the model or provide matching data with the "
                  "expected name and index structure.")
FUNCALL = "Expression type 'funcall' is not supported by the SciPy code generator."

SCALAR = "float p = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= %s;\n}\n"

# (id, model, data, error type, the error's text): the model is compiled for the sparse back end.
REFUSED = [
    ("variable index outside its domain",
     "dvar float+ x[1..3];\nminimize sum(i in 1..3) x[i];\nsubject to {\n  x[5] >= 1;\n}\n", None,
     SemanticError, "Semantic Error: Index [5] for 'x' is out of declared domain (5 not in [1..3])"),
    ("parameter index outside its data",
     "float p[1..3] = [1, 2, 3];\ndvar float+ x[1..3];\nminimize sum(i in 1..3) x[i];\nsubject to {\n"
     "  forall(i in 1..3) x[i] >= p[i+1];\n}\n", None,
     SemanticError, "Semantic Error: Parameter or variable 'p' with indices [4] not found in environment."
     + NOT_FOUND_HINT),
    ("product of two variables",
     "dvar float+ x;\ndvar float+ y;\nminimize x;\nsubject to {\n  x * y >= 1;\n}\n", None,
     SemanticError, "Semantic Error: Unsupported nonlinear term type: variable * variable" + UNSUPPORTED_HINT),
    ("division by zero",
     "dvar float+ x;\nminimize x;\nsubject to {\n  x >= 0;\n  x / 0 >= 1;\n}\n", None,
     SemanticError, "Semantic Error: Division by zero" + ZERO_HINT),
    ("comparison over a variable used as a number in the objective",
     "dvar float+ x;\nmaximize (x >= 2);\nsubject to {\n  x <= 5;\n}\n", None,
     SemanticError, "Semantic Error: Non-ground boolean comparison outside constraint build context"
     + NON_GROUND_HINT),
    ("parameter declared with '= ...' without data",
     "float p = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= p;\n}\n", "q = 1;\n",
     SemanticError, "Semantic Error: Parameter 'p' is declared with '= ...', but the data gives no value for it. "
     "Add 'p = ...;' to the .dat file."),
    # functions: the parser works out those of constants; of data they reach the evaluator
    ("sqrt of a constant", SCALAR % "sqrt(4)", "p = 2;\n", NotImplementedError, FUNCALL),
    *[(f"{fn} of data", SCALAR % call, "p = -2.5;\n", NotImplementedError, FUNCALL)
      for fn, call in [("sqrt", "sqrt(p)"), ("abs", "abs(p)"), ("ceil", "ceil(p)"), ("floor", "floor(p)"),
                       ("round", "round(p)"), ("ftoi", "ftoi(p)"), ("pow", "pow(p, 2)"), ("^", "p ^ 2"),
                       ("div", "div(p, 2)"), ("mod", "mod(p, 2)"), ("%", "p % 2")]],
    ("function of data in the objective",
     "float p = ...;\ndvar float+ x;\nminimize x + abs(p);\nsubject to {\n  x >= 1;\n}\n", "p = -2;\n",
     NotImplementedError, FUNCALL),
    ("dimension over a range given by the data",
     "range R = ...;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\nsubject to {\n  forall(i in R) x[i] >= 1;\n}\n",
     "R = 1..3;\n", SemanticError, "Semantic Error: Not found: range 'R'"),
    # an index is whole-number arithmetic: a quotient in it is refused, whatever its value
    *[(f"quotient in an index: {text}",
       "int n = 4;\nfloat p[1..4] = [1, 2, 3, 4];\ndvar float x[1..4] in 0..10;\nminimize sum(i in 1..4) x[i];\n"
       "subject to {\n  " + text + ";\n}\n", None,
       SemanticError, "Semantic Error: Unsupported operator in index: /" + UNSUPPORTED_HINT)
      for text in ["forall(i in 4..4) x[i/2] >= 5", "x[4/2] >= 5", "x[n/2] >= 1", "forall(i in 2..3) x[i] >= p[i/2]",
                   "forall(i in 1..1) x[(i+3)/2] >= 1"]],
    # the ends written in a variable's own dimension are + - * of numbers and data
    ("quotient at a variable's range end", "dvar float+ x[1..8/2];\nminimize sum(i in 1..4) x[i];\n", None,
     SemanticError, "Semantic Error: Unsupported operator in index bound binop: /" + UNSUPPORTED_HINT),
    ("function at a variable's range end",
     "int n = 9;\ndvar float+ x[1..ftoi(sqrt(n))];\nminimize sum(i in 1..3) x[i];\n", None,
     SemanticError, "Semantic Error: Unsupported expr in index bound type: funcall" + UNSUPPORTED_HINT),
    ("power at a variable's range end", "int n = ...;\ndvar int x[1..n ^ 2] in 0..3;\n"
     "maximize sum(i in 1..4) x[i];\n", "n = 2;\n",
     SemanticError, "Semantic Error: Unsupported expr in index bound type: funcall" + UNSUPPORTED_HINT),
    ("second dimension over a range given by the data",
     "range T = ...;\ndvar float+ x[1..2][T];\nminimize sum(i in 1..2, t in T) x[i][t];\n", "T = 1..3;\n",
     SemanticError, "Semantic Error: Not found: range 'T'"),
]


@pytest.mark.parametrize("model, data, error_type, text",
                         [pytest.param(*case[1:], id=case[0]) for case in REFUSED])
def test_sparse_back_end_refuses_without_a_line(model, data, error_type, text):
    with pytest.raises(error_type) as raised:
        OPLCompiler().compile_model(model, data, solver="scipy")
    assert type(raised.value) is error_type
    assert str(raised.value) == text
    assert getattr(raised.value, "lineno", None) is None


def _sum_of_x(body_factor=None):
    body = {"type": "indexed_name", "name": "x", "dimensions": [{"type": "name_reference_index", "name": "i"}]}
    return {"type": "sum", "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1),
                                                                       "end": num(3)}}],
            "expression": body if body_factor is None else binop("*", num(body_factor), body)}


def _model_with_side(side, op=">="):
    return {"declarations": [{"type": "dvar", "name": "y", "var_type": "float+"},
                             {"type": "dvar_indexed", "name": "x", "var_type": "float+",
                              "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}]}],
            "objective": {"type": "minimize", "expression": name("y")},
            "constraints": [{"type": "constraint", "op": op, "left": name("y"), "right": side}]}


# A sum that is a direct operand of a product, a quotient or a comparison inside a side
# (our parser writes `2 * sum(...)` with the sum in parentheses, which scales it; a
# generator given the bare tree refuses it by its operator).
@pytest.mark.parametrize("side, op", [
    (binop("*", num(2), _sum_of_x()), "*"),
    (binop("*", _sum_of_x(), num(2)), "*"),
    (binop("/", _sum_of_x(), num(2)), "/"),
    (binop("*", _sum_of_x(), _sum_of_x()), "*"),
    # a comparison with a sum operand inside a side, used as its 0/1 value
    (binop("+", {"type": "parenthesized_expression", "expression": binop("<=", _sum_of_x(), num(15))},
           name("y")), "<="),
], ids=["number times sum", "sum times number", "sum divided", "sum times sum", "sum compared inside a side"])
def test_a_sum_operand_of_an_operator_but_plus_or_minus_is_refused(side, op):
    with pytest.raises(SemanticError) as raised:
        SciPyCSCCodeGenerator(_model_with_side(side), {}).build_problem(script_text=False)
    assert str(raised.value) == "Semantic Error: Unsupported operator in binop-with-sum: " + op + UNSUPPORTED_HINT
    assert raised.value.lineno is None


@pytest.mark.parametrize("side, optimum", [
    (binop("+", _sum_of_x(), num(2)), 5.0),
    (binop("-", _sum_of_x(2), _sum_of_x()), 3.0),
    (binop("-", num(10), _sum_of_x()), 7.0),
    (binop("*", num(2), {"type": "parenthesized_expression", "expression": _sum_of_x()}), 6.0),
], ids=["sum plus number", "sum minus sum", "number minus sum", "number times parenthesised sum"])
def test_sums_added_subtracted_or_in_parentheses_still_fold(side, optimum):
    import numpy as np
    from scipy.optimize import linprog

    ast = _model_with_side(side)
    ast["constraints"] += [{"type": "constraint", "op": "==",
                            "left": {"type": "indexed_name", "name": "x",
                                     "dimensions": [{"type": "number_literal_index", "value": i}]},
                            "right": num(1)} for i in (1, 2, 3)]
    problem = SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    result = linprog(problem.c, A_ub=problem.A_ub or None, b_ub=problem.b_ub or None,
                     A_eq=problem.A_eq or None, b_eq=problem.b_eq or None, bounds=problem.bounds, method="highs")
    assert result.status == 0
    assert float(np.dot(problem.c, result.x)) == pytest.approx(optimum)


# A set the model computes from its data is data by the time a back end runs: its functions
# are worked out there, for both back ends (even members 2, 4, 6 of 1..6, each x[s] >= s:
# 12). A function in a constraint is the Gurobi back end's to take (sqrt(4): 2).
@pytest.mark.parametrize("model, data, optimum", [
    ("int n = ...;\n{int} S = {i | i in 1..n: i % 2 == 0};\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n"
     "subject to {\n  forall(s in S) x[s] >= s;\n}\n", "n = 6;\n", {"scipy": 12.0, "gurobi": 12.0}),
    ("int n = ...;\n{int} S = {i | i in 1..n: mod(i, 3) == 0};\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n"
     "subject to {\n  forall(s in S) x[s] >= s;\n}\n", "n = 7;\n", {"scipy": 9.0, "gurobi": 9.0}),
    (SCALAR % "sqrt(p)", "p = 4;\n", {"gurobi": 2.0}),
], ids=["set filtered with %", "set filtered with mod", "sqrt in a constraint"])
def test_functions_where_they_are_taken(tmp_path, solver, model, data, optimum):
    import zarvo
    from model_files import model_files

    if solver not in optimum:
        with pytest.raises(NotImplementedError, match="^" + FUNCALL + "$"):
            zarvo.solve(*model_files(tmp_path, model, data), solver=solver)
        return
    result = zarvo.solve(*model_files(tmp_path, model, data), solver=solver)
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum[solver]))


@pytest.mark.parametrize("model, data", [
    ("float p[1..3] = [1, 2, 3];\ndvar float+ x[1..3];\nminimize sum(i in 1..3) x[i];\nsubject to {\n"
     "  x[1] >= p[4];\n}\n", None),
    ("range R = 1..3;\nfloat p[R] = ...;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\nsubject to {\n"
     "  forall(i in R) x[i] >= p[i+1];\n}\n", "p = [1, 2, 3];\n"),
], ids=["single reference", "in a forall"])
def test_one_failing_reference_logs_its_error_line_once(caplog, model, data):
    with caplog.at_level(logging.ERROR, logger="zarvo.sparse_backend"), pytest.raises(SemanticError):
        OPLCompiler().compile_model(model, data, solver="scipy")
    lines = [r.getMessage() for r in caplog.records if "[resolve_param_value]" in r.getMessage()]
    assert len(lines) == 1, lines
    assert lines[0].startswith("[resolve_param_value] SemanticError: Parameter or variable 'p' with indices [4] ")
