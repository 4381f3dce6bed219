"""Objective lines, the constraint-matrix block of the script and the bound
pre-pass of the sparse generator, end to end through the script and the
LinearProblem."""

import pytest

from zarvo._native import parse_model
from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator

from ast_nodes import name, num


def dvar(n, var_type):
    return {"type": "dvar", "name": n, "var_type": var_type}


def dvar_range(n, var_type, start, end):
    return {"type": "dvar_indexed", "name": n, "var_type": var_type,
            "dimensions": [{"type": "range_index", "start": num(start), "end": num(end)}]}


def cons(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def x_of(i):
    return {"type": "indexed_name", "name": "x", "dimensions": [{"type": "name_reference_index", "name": i}]}


def forall(i, rng, inner):
    return {"type": "forall_constraint", "iterators": [{"iterator": i, "range": rng}], "constraint": inner}


def model(decls, constraints=(), objective=num(0), sense="minimize"):
    return {"declarations": list(decls), "objective": {"type": sense, "expression": objective},
            "constraints": list(constraints)}


def run(code):
    ns = {}
    exec(compile(code, "<zarvo script>", "exec"), ns)
    return ns


def test_matrix_block_and_objective_lines():
    gen = SciPyCSCCodeGenerator(model([dvar("x", "float+"), dvar("y", "boolean")], objective=num(5),
                                      sense="maximize"))
    lines = gen.generate_code().split("\n")
    start = lines.index("# Objective vector c")
    assert lines[start:start + 15] == [
        "# Objective vector c",
        "c = [-0.0, -0.0]",
        "objective_offset = 5.0",
        "# Constraints (sparse)",
        "from scipy.sparse import csr_matrix",
        "A_eq_rows = []", "A_eq_cols = []", "A_eq_data = []", "b_eq = []",
        "A_ub_rows = []", "A_ub_cols = []", "A_ub_data = []", "b_ub = []",
        "A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(0, 2)) if len(b_eq) > 0 else None",
        "A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(0, 2)) if len(b_ub) > 0 else None",
    ]
    assert gen.c == [-0.0, -0.0] and gen.obj_const_offset == 5.0
    out = run("\n".join(lines))["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL" and out["objective_value"] == 5.0
    problem = SciPyCSCCodeGenerator(model([dvar("x", "float+")], objective=num(5))).build_problem()
    assert problem.objective_offset == 5.0 and problem.A_ub == [] and problem.A_eq == []


R = {"type": "range_specifier", "start": num(1), "end": num(3)}


@pytest.mark.parametrize("decls, constraints, expected", [
    ([dvar("x", "float+")], [cons("<=", name("x"), num(10))], [[0, 10.0]]),
    ([dvar("x", "float+")], [cons(">=", name("x"), num(3)), cons(">=", name("x"), num(2))], [[3.0, None]]),
    ([dvar("x", "int+")], [cons("<=", name("x"), num(4.5))], [[0, 4.5]]),
    # Strict comparisons, a variable on the right and a constant on the left narrow nothing.
    ([dvar("x", "float+")], [cons("<", name("x"), num(5)), cons(">=", num(10), name("x"))], [[0, None]]),
    ([dvar("x", "float+")], [cons("==", name("x"), num(4))], [[4.0, 4.0]]),
    ([dvar("b", "boolean")], [cons("<=", name("b"), num(0))], [[0, 0.0]]),
    ([dvar_range("x", "float", 1, 3)], [forall("i", R, cons("<=", x_of("i"), num(10)))],
     [[None, 10.0]] * 3),
    ([{"type": "range_declaration_inline", "name": "S", "start": num(2), "end": num(3)},
      dvar_range("x", "float", 1, 3)],
     [forall("i", {"type": "named_range", "name": "S"}, cons(">=", x_of("i"), num(-1)))],
     [[None, None], [-1.0, None], [-1.0, None]]),
    ([dvar_range("x", "float", 1, 3)],
     [forall("i", {"type": "range_specifier", "start": num(3), "end": num(1)}, cons("<=", x_of("i"), num(1)))],
     [[None, None]] * 3),
])
def test_pre_pass_narrows_declared_bounds(decls, constraints, expected):
    gen = SciPyCSCCodeGenerator(model(decls, constraints))
    lines = gen.generate_code().split("\n")
    assert gen.bounds == expected
    assert "bounds = " + repr(expected) in lines
    assert SciPyCSCCodeGenerator(model(decls, constraints)).build_problem().bounds == [
        [lo, hi] for lo, hi in expected]


def test_equality_outside_the_bounds_keeps_the_model_infeasible():
    # y == -1 on an int+ column must not widen the lower bound 0.
    gen = SciPyCSCCodeGenerator(model([dvar("y", "int+")], [cons("==", name("y"), num(-1))]))
    code = gen.generate_code()
    assert gen.bounds == [[0, -1.0]]
    assert run(code)["results_container"]["scipy_output"]["status"] == "INFEASIBLE"


def test_constraint_build_starts_a_fresh_auxiliary_list():
    gen = SciPyCSCCodeGenerator(model([dvar("x", "float+")]))
    with pytest.raises(AttributeError):
        gen.aux_created
    gen.build_problem()
    assert gen.aux_created == []


def objective_block(code):
    lines = code.split("\n")
    start = lines.index("# Objective vector c")
    end = next(k for k in range(start, len(lines)) if lines[k].startswith("objective_offset = "))
    return lines[start:end + 1]


# Single-variable bounds reach the columns through the pre-pass; with no rows
# to compile, each optimum below sits at those bounds.
@pytest.mark.parametrize("source, data, block, optimum", [
    ("dvar float+ x; dvar float+ y; maximize 3*x + 2*y + 5; subject to { x <= 4; y <= 2; }", None,
     ["# Objective vector c", "c = [-3.0, -2.0]", "objective_offset = 5.0"], 21.0),
    ("int n = 3; float p[1..n] = ...; dvar float x[1..n] in 0..10; dvar float+ y;"
     "maximize sum(i in 1..n : i != 2) p[i] * x[i] - sum(i in 1..n) x[i] + 2*y + 7;"
     "subject to { y <= 2.5; }", {"p": [1.0, 4.0, 3.0]},
     ["# Objective vector c", "c = [-0.0, 1.0, -2.0, -2.0]", "objective_offset = 7.0"], 32.0),
    ("int n = 3; {string} S = ...; float p[1..n] = ...; dvar float x[1..n] in 1..10; dvar float+ z[S];"
     "minimize sum(i in 1..n : i != 2) (p[i] * x[i] + 1) + sum(s in S) z[s];",
     {"p": [1.0, 4.0, 3.0], "S": ["a", "b"]},
     ["# Objective vector c",
      "# Symbolic objective: sum((((p[i] * x[i]) + 1)) for i in range(1, n + 1))",
      "# Symbolic objective: sum(z[s] for s in S)",
      "c = [1.0, 0.0, 3.0, 1.0, 1.0]", "objective_offset = 2.0"], 6.0),
    ("dvar float x in -3..3; minimize 10 - sum(i in 1..2) i * x;", None,
     ["# Objective vector c", "# Symbolic objective: sum((i * x) for i in range(1, 2 + 1))", "c = [-3.0]",
      "objective_offset = 10.0"], 1.0),
])
def test_objective_end_to_end(source, data, block, optimum):
    gen = SciPyCSCCodeGenerator(parse_model(source), data)
    code = gen.generate_code()
    assert objective_block(code) == block
    out = run(code)["results_container"]["scipy_output"]
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(optimum)
    problem = SciPyCSCCodeGenerator(parse_model(source), data).build_problem()
    assert problem.objective_offset == float(block[-1].split(" = ")[1])


@pytest.mark.parametrize("source, message", [
    ("dvar float x; dvar float y; minimize x * y;", None),
    ("dvar float x; minimize x + q;", "q"),
    ("dvar float x[1..2]; minimize sum(i in 1..2) x[i] * 2 * sum(j in 1..2) x[j];", None),
    # Only + and - combine a sum operand of the objective with anything. The parser
    # writes k * sum(...) as k * (sum(...)), so this tree is built by hand.
    ({"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "float",
                        "dimensions": [{"type": "range_index", "start": {"type": "number", "value": 1},
                                        "end": {"type": "number", "value": 2}}]}],
      "objective": {"type": "minimize", "expression": {
          "type": "binop", "op": "*", "left": {"type": "number", "value": 2},
          "right": {"type": "sum", "iterators": [{"iterator": "i", "range": {
              "type": "range_specifier", "start": {"type": "number", "value": 1},
              "end": {"type": "number", "value": 2}}}],
              "expression": {"type": "indexed_name", "name": "x",
                             "dimensions": [{"type": "name_reference_index", "name": "i"}]}}}},
      "constraints": []}, "Unsupported operator in objective binop: \\*"),
])
def test_objective_errors(source, message):
    with pytest.raises(SemanticError, match=message):
        SciPyCSCCodeGenerator(parse_model(source) if isinstance(source, str) else source).generate_code()
