"""Logical forms the sparse (HiGHS) back end refuses, each with its own message, and the
names of the term flags of a count and of an exclusive or read as a number; the Gurobi back
end solves the refused forms."""

import re

import pytest

zarvo = pytest.importorskip("zarvo")
from zarvo import _native  # noqa: E402
from zarvo.diagnostics import SemanticError  # noqa: E402
from zarvo.sparse_backend import SciPyCSCCodeGenerator  # noqa: E402

HEAD = ("dvar int x in 0..5; dvar int y in 0..5; dvar int z in 0..5; dvar boolean b; dvar boolean c;\n"
        "maximize x + y;\n")

REFUSED = [
    # strict comparisons are no truth values: inside and/or trees, in counts bounded from above
    ("(x > 2 && y >= 2) == true;", "Unsupported boolean leaf type: "),
    ("(x < 2) || (c == 1);", "Unsupported boolean leaf type: "),
    ("sum(i in 1..3) (x > i) <= 1;", "Unsupported or non-resolvable boolean expression node type: binop ("),
    ("sum(i in 1..3) i * (x > i) >= 2;", "Unsupported or non-resolvable boolean expression node type: binop ("),
    ("(sum(i in 1..3) (x > i) > 1) == b;", "Unsupported or non-resolvable boolean expression node type: binop ("),
    # a count of strict terms set equal to its number of terms: its truth column meets the term first
    ("b == (sum(i in 1..3) (x > i) == 3);", "Not a supported comparison binop for truth var"),
    ("(3 == sum(i in 1..3) (x > i)) == b;", "Not a supported comparison binop for truth var"),
    ("b + (sum(i in 1..3) (x > i) == 3) >= 1;", "Not a supported comparison binop for truth var"),
    # ... nor as truth values compared, set equal to a boolean or used as numbers
    ("b == (x < 2);", "Unsupported or non-resolvable boolean expression node type: binop ("),
    ("(x > 2) == b;", "Unsupported or non-resolvable boolean expression node type: binop ("),
    ("(x < 2) == true;", "Unsupported or non-resolvable boolean expression node type: binop ("),
    ("(x >= 1) != (y > 2);", "Unsupported or non-resolvable boolean expression node type: binop ("),
    ("b + (x > 1) >= 1;", "Unsupported or non-resolvable boolean expression node type: binop ("),
    ("(x >= 1 || y < 2) => z <= 1;", "Unsupported linear expression form in implication"),
    ("(x >= 1) == (y > 2) => z <= 1;", "Unsupported linear expression form in implication"),
    # implications
    ("b => x >= 3;", "Implication antecedent must be boolean var == 1 or linear constraint"),
    ("x != 3 => x <= 2;", "Unsupported implication comparison operator"),
    ("x >= 1 => y != 2;", "Unsupported implication comparison operator"),
    ("b == 1 => y != 1;", "Unsupported implication consequent form"),
    ("b == 1 => x == 5;", "Unsupported implication consequent form"),
    ("b == 1 => x != 0;", "Unsupported implication consequent form"),
    ("b == 1 => (x >= 1 || y >= 1);", "Unsupported implication consequent form"),
    ("x >= 1 => y == 2;", "Equality consequent not yet supported"),
    ("x == 1 => y == 2;", "Equality consequent not yet supported"),
    ("(x >= 2 && y >= 2) => z == 1;", "Equality consequent not yet supported"),
    ("x >= 1 => (y >= 1 || z <= 1);", "Equality consequent not yet supported"),
    ("x >= 1 => (y >= 1 => z <= 1);", "Equality consequent not yet supported"),
    ("x * y >= 1 => x <= 2;", "Unsupported linear expression form in implication"),
    ("x >= 1 => x * y <= 2;", "Unsupported linear expression form in implication"),
]


def write(tmp_path, constraint):
    path = tmp_path / "m.mod"
    path.write_text(HEAD + "subject to { " + constraint + " }")
    return str(path)


@pytest.mark.parametrize("constraint,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_the_sparse_back_end_refuses_the_form_in_its_words(tmp_path, capsys, constraint, message):
    with pytest.raises(SemanticError, match=re.escape(message)):
        zarvo.solve(write(tmp_path, constraint), solver="scipy")


# The forms the Gurobi back end refuses too, in its own words; it solves the others.
GUROBI_REFUSED = {
    "b => x >= 3;": "Implication constraints must be between constraints or binops.",
    "x != 3 => x <= 2;": "Unsupported antecedent operator in implication: !=",
    "x >= 1 => y != 2;": "Unsupported consequent operator in implication: !=",
    "b == 1 => y != 1;": "Unsupported consequent operator in implication: !=",
    "b == 1 => x != 0;": "Unsupported consequent operator in implication: !=",
    "x >= 1 => (y >= 1 => z <= 1);": "Expression type 'implies' is not supported by the Gurobi code generator.",
}


@pytest.mark.parametrize("constraint", [r[0] for r in REFUSED if "x * y" not in r[0]])
def test_the_gurobi_back_end_solves_the_forms_it_takes(tmp_path, capsys, gurobipy, constraint):
    if constraint in GUROBI_REFUSED:
        with pytest.raises(SemanticError, match=re.escape(GUROBI_REFUSED[constraint])):
            zarvo.solve(write(tmp_path, constraint), solver="gurobi")
        return
    assert zarvo.solve(write(tmp_path, constraint), solver="gurobi")["status"] == "OPTIMAL"


@pytest.mark.parametrize("constraint,sign,expected", [
    # x >= 0 holds at x = 0 too, and 0 > x, 0 >= x are read as written
    ("x >= 0 => b == 1;", 1, -1.0),
    ("0 > x => b == 1;", -1, 0.0),
    ("0 >= x => b == 1;", -1, -1.0),
])
def test_demand_shapes_hold_where_the_antecedent_holds(tmp_path, capsys, solver, constraint, sign, expected):
    path = tmp_path / "m.mod"
    path.write_text(f"dvar int x in -3..3; dvar boolean b; maximize {sign}*x - 10*b;\nsubject to {{ {constraint} }}")
    result = zarvo.solve(str(path), solver=solver)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected)


def flags(constraints):
    ast = _native.parse_model("dvar int x[1..3] in 0..3; dvar boolean y; maximize x[1];\n"
                              f"subject to {{ {constraints} }}")
    gen = SciPyCSCCodeGenerator(ast, {})
    gen.build_problem()
    return [n for n in gen.var_names if n.startswith(("cmp_", "_baux"))]


@pytest.mark.parametrize("constraints,expected", [
    ("sum(i in 1..3) (x[i] >= 1) >= 2;", ["cmp_sum", "cmp_sum_1", "cmp_sum_2"]),
    ("sum(i in 1..3) (x[i] > 1) == 2;", ["cmp_sum", "cmp_sum_1", "cmp_sum_2"]),
    # the numbering runs on across constraints
    ("sum(i in 1..3) (x[i] >= 1) >= 2; sum(i in 1..2) (x[i] <= 2) >= 1;",
     ["cmp_sum", "cmp_sum_1", "cmp_sum_2", "cmp_sum_3", "cmp_sum_4"]),
    ("y == (sum(i in 1..3) (x[i] >= 2) >= 2);", ["cmp_sum", "cmp_sum_1", "cmp_sum_2"]),
])
def test_the_term_flags_of_a_sum_of_comparisons_are_named_cmp_sum(constraints, expected):
    assert flags(constraints) == expected


@pytest.mark.parametrize("solver_constraint,expected", [
    # a count of strict terms from below and fixed: exact term flags
    ("sum(i in 1..3) (x[i] > 1) >= 2;", 9 - 0),
    ("sum(i in 1..3) (x[i] < 2) == 2;", 1 + 1 + 3),
])
def test_counts_of_strict_terms_from_below_or_fixed_solve(tmp_path, capsys, solver, solver_constraint, expected):
    path = tmp_path / "m.mod"
    path.write_text("dvar int x[1..3] in 0..3; maximize x[1] + x[2] + x[3];\nsubject to { " + solver_constraint + " }")
    result = zarvo.solve(str(path), solver=solver)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected)


def aux_columns(model_text):
    gen = SciPyCSCCodeGenerator(_native.parse_model(model_text), {})
    gen.build_problem()
    return gen.aux_created


XOR_HEAD = "dvar int x in 0..5; dvar int y in 0..9; dvar int z in 0..5; dvar boolean p; dvar boolean q;\n"


@pytest.mark.parametrize("constraints,expected", [
    # "!=" between two truth values read as a number: one xor_flag column each
    ("y <= 2 * (p != q) + 1;", ["xor_flag"]),
    ("y <= 2 * ((x >= 3) != (z <= 2)) + 1;", ["xor_flag"]),
    ("y <= 2 * (p != q) + 1; x <= 5 * ((y >= 3) != p);", ["xor_flag", "xor_flag_1"]),
    # the same exclusive or twice is one column
    ("y <= 2 * (p != q) + 1; x <= 4 + (p != q);", ["xor_flag"]),
])
def test_an_exclusive_or_read_as_a_number_is_named_xor_flag(constraints, expected):
    assert aux_columns(XOR_HEAD + "maximize y;\nsubject to { " + constraints + " }") == expected


@pytest.mark.parametrize("constraint,expected", [
    # x = 5 makes x >= 3 true; z <= 2 true as well leaves the xor at 0 and y <= 1 (1 + 5 - 0 + 1);
    # z = 3 would allow y = 3 but costs 3 (3 + 5 - 3 + 1)
    ("y <= 2 * ((x >= 3) != (z <= 2)) + 1;", 7),
    # p xor q allows y = 3 with p = 1 (3 + 5 - 0 + 1)
    ("y <= 2 * (p != q) + 1;", 9),
])
def test_an_exclusive_or_read_as_a_number_solves(tmp_path, capsys, solver, constraint, expected):
    path = tmp_path / "m.mod"
    path.write_text(XOR_HEAD + "maximize y + x - z + p;\nsubject to { " + constraint + " }")
    result = zarvo.solve(str(path), solver=solver)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected)
