"""The Gurobi back end's implication constraints: the rows of each lowering road, then small
models whose optimum, known by enumeration, sits at the antecedent's boundary, solved with
gurobipy and with the sparse back end."""

import contextlib
import io
import itertools

import pytest

import zarvo
from gurobi_script import constraint_section
from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.gurobi_backend import EPS, GurobiCodeGenerator

DECLS = "dvar int x in 0..5;\ndvar int y in 0..5;\ndvar boolean b;\ndvar float z in 0..5;\n"


def script(model_text):
    return GurobiCodeGenerator(_native.parse_model(model_text), {}).generate_code()


def rows(constraint):
    return constraint_section(script(DECLS + f"maximize x;\nsubject to {{ {constraint}; }}\n"))


def run_gurobi(model_text):
    results_container = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(script(model_text), "<gurobi script>", "exec"), {"results_container": results_container})
    return results_container["gurobi_output"]


def run_sparse(tmp_path, model_text):
    model = tmp_path / "m.mod"
    model.write_text(model_text)
    with contextlib.redirect_stdout(io.StringIO()):
        return zarvo.solve(str(model))


# ---------------------------------------------------------------- rows of each road

@pytest.mark.parametrize("constraint, lines", [
    # a composite side: a binary per comparison and per operator, tied to its operands, and
    # one row; each comparison's rows carry an M from the reach of its difference
    ("(x >= 2 && y >= 2) => x + y <= 5",
     ["cmp_b1_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b1_c0')",
      "model.addConstr(x - 2 >= -4.0 * (1 - cmp_b1_c0), name='c0_aux_ge_cmp_b1_c0')",
      "model.addConstr(x - 2 <= -1e-05 + 4.0 * cmp_b1_c0, name='c0_aux_ge_relax_cmp_b1_c0')",
      "cmp_b2_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b2_c0')",
      "model.addConstr(y - 2 >= -4.0 * (1 - cmp_b2_c0), name='c0_aux_ge_cmp_b2_c0')",
      "model.addConstr(y - 2 <= -1e-05 + 4.0 * cmp_b2_c0, name='c0_aux_ge_relax_cmp_b2_c0')",
      "and_b3_c0 = model.addVar(vtype=GRB.BINARY, name='and_b3_c0')",
      "model.addConstr(and_b3_c0 <= cmp_b1_c0, name='c0_and1_and_b3_c0' )",
      "model.addConstr(and_b3_c0 <= cmp_b2_c0, name='c0_and2_and_b3_c0' )",
      "model.addConstr(and_b3_c0 >= cmp_b1_c0 + cmp_b2_c0 - 1, name='c0_and3_and_b3_c0' )",
      "cmp_b4_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b4_c0')",
      "model.addConstr((x + y) - 5 <= 6.0 * (1 - cmp_b4_c0), name='c0_aux_le_cmp_b4_c0')",
      "model.addConstr((x + y) - 5 >= 1e-05 - 6.0 * cmp_b4_c0, name='c0_aux_le_relax_cmp_b4_c0')",
      "model.addConstr(and_b3_c0 <= cmp_b4_c0, name='c0_impl_bin')"]),
    # a binary consequent: one indicator on the contrapositive
    ("x > 2 => b == 1", ["model.addGenConstrIndicator(b, 0, x <= 2, name='c0_indicator_contra')"]),
    # a binary consequent at 0 is no contrapositive: the antecedent flag, the consequent's rows
    ("x >= 3 => b == 0",
     ["implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true",
      "model.addGenConstrIndicator(implication_flag_c0, 1, (x - 3) >= 0, name='c0_ant_ge_ind1')",
      "model.addGenConstrIndicator(implication_flag_c0, 0, (x - 3) <= -1e-05, name='c0_ant_ge_ind0')",
      "model.addConstr(b - 0 <= 2.0 * (1 - implication_flag_c0), name='c0_cons_eq1')",
      "model.addConstr(0 - b <= 2.0 * (1 - implication_flag_c0), name='c0_cons_eq2')",
      "model.addConstr(b - 0 >= -2.0 * (1 - implication_flag_c0), name='c0_cons_eq3')",
      "model.addConstr(0 - b >= -2.0 * (1 - implication_flag_c0), name='c0_cons_eq4')"]),
    # a negated side is composite: its comparison's binary, a "not" binary, the other side's binary
    ("!(x <= 3) => z >= 1",
     ["cmp_b1_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b1_c0')",
      "model.addConstr(x - 3 <= 4.0 * (1 - cmp_b1_c0), name='c0_aux_le_cmp_b1_c0')",
      "model.addConstr(x - 3 >= 1e-05 - 4.0 * cmp_b1_c0, name='c0_aux_le_relax_cmp_b1_c0')",
      "not_b2_c0 = model.addVar(vtype=GRB.BINARY, name='not_b2_c0')",
      "model.addConstr(not_b2_c0 + cmp_b1_c0 == 1, name='c0_notlink_not_b2_c0' )",
      "cmp_b3_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b3_c0')",
      "model.addConstr(z - 1 >= -5.0 * (1 - cmp_b3_c0), name='c0_aux_ge_cmp_b3_c0')",
      "model.addConstr(z - 1 <= -1e-05 + 5.0 * cmp_b3_c0, name='c0_aux_ge_relax_cmp_b3_c0')",
      "model.addConstr(not_b2_c0 <= cmp_b3_c0, name='c0_impl_bin')"]),
    # the rows of "==" keep "0 +" above and "-0 -" below, and the second row of "<" its
    # "0 -"; the binary of an equality at 0 holds the sides apart, on a side binary
    ("(x == 2 || y < 1) => z <= 3",
     ["cmp_b1_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b1_c0')",
      "model.addConstr(x - 2 <= 0 + 4.0 * (1 - cmp_b1_c0), name='c0_aux_eq1_cmp_b1_c0')",
      "model.addConstr(2 - x <= 0 + 4.0 * (1 - cmp_b1_c0), name='c0_aux_eq2_cmp_b1_c0')",
      "model.addConstr(x - 2 >= -0 - 4.0 * (1 - cmp_b1_c0), name='c0_aux_eq3_cmp_b1_c0')",
      "model.addConstr(2 - x >= -0 - 4.0 * (1 - cmp_b1_c0), name='c0_aux_eq4_cmp_b1_c0')",
      "cmp_b1_c0_eq_side = model.addVar(vtype=GRB.BINARY)",
      "model.addConstr(x - 2 >= 1e-05 - 4.0 * (1 - cmp_b1_c0_eq_side) - 4.0 * cmp_b1_c0, "
      "name='c0_aux_eq5_cmp_b1_c0')",
      "model.addConstr(2 - x >= 1e-05 - 4.0 * cmp_b1_c0_eq_side - 4.0 * cmp_b1_c0, name='c0_aux_eq6_cmp_b1_c0')",
      "cmp_b2_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b2_c0')",
      "model.addConstr(y - 1 <= -1e-05 + 5.0 * (1 - cmp_b2_c0), name='c0_aux_lt_cmp_b2_c0')",
      "model.addConstr(y - 1 >= 0 - 5.0 * cmp_b2_c0, name='c0_aux_lt_relax_cmp_b2_c0')",
      "or_b3_c0 = model.addVar(vtype=GRB.BINARY, name='or_b3_c0')",
      "model.addConstr(or_b3_c0 >= cmp_b1_c0, name='c0_or1_or_b3_c0' )",
      "model.addConstr(or_b3_c0 >= cmp_b2_c0, name='c0_or2_or_b3_c0' )",
      "model.addConstr(or_b3_c0 <= cmp_b1_c0 + cmp_b2_c0, name='c0_or3_or_b3_c0' )",
      "cmp_b4_c0 = model.addVar(vtype=GRB.BINARY, name='cmp_b4_c0')",
      "model.addConstr(z - 3 <= 4.0 * (1 - cmp_b4_c0), name='c0_aux_le_cmp_b4_c0')",
      "model.addConstr(z - 3 >= 1e-05 - 4.0 * cmp_b4_c0, name='c0_aux_le_relax_cmp_b4_c0')",
      "model.addConstr(or_b3_c0 <= cmp_b4_c0, name='c0_impl_bin')"]),
    # a binary antecedent: one indicator
    ("b == 1 => x <= 2", ["model.addGenConstrIndicator(b, 1, x <= 2, name='c0_indicator')"]),
    ("!b => x <= 2", ["model.addGenConstrIndicator(b, 0, x <= 2, name='c0_indicator')"]),
    ("b == 1 => z > 4", ["model.addGenConstrIndicator(b, 1, z >= (4) + 1e-05, name='c0_indicator')"]),
    # any other: an antecedent flag tied both ways by indicators, the consequent on it
    ("x >= 3 => y <= 1",
     ["implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true",
      "model.addGenConstrIndicator(implication_flag_c0, 1, (x - 3) >= 0, name='c0_ant_ge_ind1')",
      "model.addGenConstrIndicator(implication_flag_c0, 0, (x - 3) <= -1e-05, name='c0_ant_ge_ind0')",
      "model.addConstr(y - 1 <= 5.0 * (1 - implication_flag_c0), name='c0_cons_le')"]),
    # a strict antecedent fails at 0.0
    ("x > 2 => y <= 1",
     ["implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true",
      "model.addGenConstrIndicator(implication_flag_c0, 1, (x - 2) >= 1e-05, name='c0_ant_gt_ind1')",
      "model.addGenConstrIndicator(implication_flag_c0, 0, (x - 2) <= 0.0, name='c0_ant_gt_ind0')",
      "model.addConstr(y - 1 <= 5.0 * (1 - implication_flag_c0), name='c0_cons_le')"]),
    # a continuous side: the same pair
    ("z >= 3 => y <= 1",
     ["implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true",
      "model.addGenConstrIndicator(implication_flag_c0, 1, (z - 3) >= 0, name='c0_ant_ge_ind1')",
      "model.addGenConstrIndicator(implication_flag_c0, 0, (z - 3) <= -1e-05, name='c0_ant_ge_ind0')",
      "model.addConstr(y - 1 <= 5.0 * (1 - implication_flag_c0), name='c0_cons_le')"]),
    # an equality antecedent: equal where the flag is 1, and two rows on a side binary that
    # hold the sides apart where it is 0; an equal consequent held exactly
    ("x == 3 => y == 0",
     ["implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true",
      "model.addConstr((x - 3) <= 1e-06 + 4.0 * (1 - implication_flag_c0), name='c0_ant_eq1')",
      "model.addConstr(-(x - 3) <= 1e-06 + 4.0 * (1 - implication_flag_c0), name='c0_ant_eq2')",
      "model.addConstr((x - 3) >= -1e-06 - 4.0 * (1 - implication_flag_c0), name='c0_ant_eq3')",
      "model.addConstr(-(x - 3) >= -1e-06 - 4.0 * (1 - implication_flag_c0), name='c0_ant_eq4')",
      "implication_flag_c0_side = model.addVar(vtype=GRB.BINARY)",
      "model.addConstr((x - 3) >= 1e-05 - 4.0 * (1 - implication_flag_c0_side) - 4.0 * implication_flag_c0, "
      "name='c0_ant_eq5')",
      "model.addConstr(-(x - 3) >= 1e-05 - 4.0 * implication_flag_c0_side - 4.0 * implication_flag_c0, "
      "name='c0_ant_eq6')",
      "model.addConstr(y - 0 <= 6.0 * (1 - implication_flag_c0), name='c0_cons_eq1')",
      "model.addConstr(0 - y <= 6.0 * (1 - implication_flag_c0), name='c0_cons_eq2')",
      "model.addConstr(y - 0 >= -6.0 * (1 - implication_flag_c0), name='c0_cons_eq3')",
      "model.addConstr(0 - y >= -6.0 * (1 - implication_flag_c0), name='c0_cons_eq4')"]),
    # (c) == false is the negation of c
    ("(x >= 3) == false => y <= 1",
     ["implication_flag_c0 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c0')  # 1 if antecedent true",
      "model.addGenConstrIndicator(implication_flag_c0, 1, (x - 3) <= -1e-05, name='c0_ant_lt_ind1')",
      "model.addGenConstrIndicator(implication_flag_c0, 0, (x - 3) >= 0.0, name='c0_ant_lt_ind0')",
      "model.addConstr(y - 1 <= 5.0 * (1 - implication_flag_c0), name='c0_cons_le')"]),
    # inside a forall the flag is made on every pass, unnamed; the rows keep one name, and the
    # M covers every value of the loop variable
    ("forall(k in 1..2) x >= k => y <= k",
     ["for k in range(1, 2 + 1):",
      "    implication_flag_c0_k = model.addVar(vtype=GRB.BINARY)  # 1 if antecedent true (auto-named inside loop)",
      "    model.addGenConstrIndicator(implication_flag_c0_k, 1, (x - k) >= 0, name='c0_k_ant_ge_ind1')",
      "    model.addGenConstrIndicator(implication_flag_c0_k, 0, (x - k) <= -1e-05, name='c0_k_ant_ge_ind0')",
      "    model.addConstr(y - k <= 5.0 * (1 - implication_flag_c0_k), name='c0_k_cons_le')"]),
], ids=["composite", "binary-consequent", "binary-consequent-0", "composite-not", "composite-texts",
        "binary-antecedent", "not-binary-antecedent", "binary-antecedent-strict", "flag", "flag-strict",
        "flag-continuous", "equality", "false-antecedent", "forall"])
def test_implication_rows(constraint, lines):
    assert rows(constraint) == lines


@pytest.mark.parametrize("antecedent, same_as", [
    # a binary at least 1 or at most 0 is the binary at that value: one indicator
    ("b >= 1", "b == 1"), ("b >= 1.0", "b == 1"), ("b <= 0", "b == 0"), ("b <= 0.0", "b == 0"),
])
def test_binary_bound_antecedent_is_one_indicator(antecedent, same_as):
    assert rows(f"{antecedent} => x <= 2") == rows(f"{same_as} => x <= 2") == [
        f"model.addGenConstrIndicator(b, {same_as[-1]}, x <= 2, name='c0_indicator')"]


# a binary indicator needs the variable on the left: a constant on the left takes the flag
@pytest.mark.parametrize("antecedent", ["b >= 0", "b <= 1", "x >= 1", "y <= 0", "1 == b", "1 <= b", "0 >= b"])
def test_other_bounds_take_the_antecedent_flag(antecedent):
    assert rows(f"{antecedent} => z <= 2")[0].startswith("implication_flag_c0 = model.addVar(")


def road(lines):
    """Which lowering wrote an implication's lines."""
    if lines[-1].endswith("name='c0_impl_bin')"):
        return "composite"
    if any(line.startswith("implication_flag_c0 = model.addVar(") for line in lines):
        return "flag"
    assert len(lines) == 1 and lines[0].startswith("model.addGenConstrIndicator(b, "), lines
    return "indicator"


@pytest.mark.parametrize("implication, expected", [
    # an and, or or not side (as the parser writes a truth side: stated equal to true) makes
    # both sides binaries
    ("(x >= 2 && y >= 2) => x <= 3", "composite"),
    ("(x >= 2 || y >= 2) => x <= 3", "composite"),
    ("!(x <= 3) => z >= 1", "composite"),
    ("x >= 1 => (y <= 1 || z >= 2)", "composite"),
    ("x >= 1 => !(y >= 2)", "composite"),
    # a truth literal on the left of the tree's equality is no composite side
    ("true == (x >= 2 && y >= 2) => x + y <= 5", "flag"),
    # a comparison stated false is its negation, an equality and truths compared, the flag
    ("(x >= 3) == false => y <= 1", "flag"),
    ("(x >= 3) == (y >= 2) => z <= 1", "flag"),
    ("b == 1 => x <= 2", "indicator"),
    ("x > 2 => b == 1", "indicator"),
])
def test_the_road_of_an_implication_follows_the_shape_of_its_sides(implication, expected):
    assert road(rows(implication)) == expected


def with_side(side, node):
    def change(ast):
        ast["constraints"][0][side] = node
    return change


@pytest.mark.parametrize("model, error, message", [
    # an implication has no value in an expression, nor in a tree stated true
    (DECLS + "maximize x + y + 3 * ((x >= 2) => (y <= 1));\nsubject to { x <= 4; }\n", NotImplementedError,
     "Expression type 'implies' is not supported by the Gurobi code generator."),
    (DECLS + "maximize x;\nsubject to { (x >= 3 => y <= 2) == true; }\n", NotImplementedError,
     "Expression type 'implies' is not supported by the Gurobi code generator."),
    (DECLS + "maximize x;\nsubject to { (x >= 3) => ((y >= 1) => (z <= 1)); }\n", NotImplementedError,
     "Expression type 'implies' is not supported by the Gurobi code generator."),
    (DECLS + "maximize x;\nsubject to { !(x >= 1 => y <= 1); }\n", ValueError,
     "Unsupported boolean expression type for Gurobi constraint: implies"),
    # a boolean variable inside a not/and/or tree stated true or false
    (DECLS + "maximize x;\nsubject to { (b && x >= 4) == false; }\n", ValueError,
     "Unsupported boolean expression type for Gurobi constraint: name"),
    # "!=" on a side of an implication, or inside one of its and/or/not sides; a boolean
    # variable inside such a side
    (DECLS + "maximize x;\nsubject to { x != 2 => y <= 1; }\n", ValueError,
     "Unsupported antecedent operator in implication: !="),
    (DECLS + "maximize x;\nsubject to { x >= 2 => y != 1; }\n", ValueError,
     "Unsupported consequent operator in implication: !="),
    (DECLS + "maximize x;\nsubject to { b == 1 => y != 1; }\n", ValueError,
     "Unsupported consequent operator in implication: !="),
    (DECLS + "maximize x;\nsubject to { (x != 2 || y >= 1) => z <= 3; }\n", ValueError,
     "Unsupported comparison operator in boolean linearization: !="),
    (DECLS + "maximize x;\nsubject to { (b || y >= 1) => z <= 3; }\n", ValueError,
     "Unsupported boolean expression type for auxiliary binary: name"),
    (DECLS + "maximize x;\nsubject to { (x >= 2 && y >= 2) => z != 3; }\n", ValueError,
     "Unsupported boolean expression type for auxiliary binary: constraint"),
    # a side that is neither a constraint nor a comparison
    (with_side("antecedent", {"type": "name", "value": "b"}), ValueError,
     "Implication constraints must be between constraints or binops."),
    (with_side("consequent", {"type": "parenthesized_expression",
                              "expression": {"type": "boolean_literal", "value": True}}), ValueError,
     "Implication constraints must be between constraints or binops."),
], ids=["implies-in-objective", "implies-stated-true", "nested-implies", "negated-implies", "variable-in-tree",
        "neq-antecedent", "neq-consequent", "neq-consequent-of-binary", "neq-in-composite", "variable-in-composite",
        "neq-beside-composite", "name-side", "parenthesized-literal-side"])
def test_refused_forms_end_in_their_error(model, error, message):
    if callable(model):
        ast = _native.parse_model(DECLS + "maximize x;\nsubject to { x >= 3 => y <= 1; }\n")
        model(ast)
        generator = GurobiCodeGenerator(ast, {})
    else:
        generator = GurobiCodeGenerator(_native.parse_model(model), {})
    with pytest.raises(error) as raised:
        generator.generate_code()
    assert str(raised.value) == message


# ---------------------------------------------------------------- optima by enumeration

X6 = range(6)


def best(objective, feasible, *domains):
    return max(objective(*p) for p in itertools.product(*domains) if feasible(*p))


def imp(a, c):
    return (not a) or c


ORDER = {">=": lambda a, k: a >= k, ">": lambda a, k: a > k, "<=": lambda a, k: a <= k,
         "<": lambda a, k: a < k, "==": lambda a, k: a == k}

CASES = {
    "composite": ("dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
                  "subject to { (x >= 2 && y >= 2) => x + y <= 5; }\n",
                  best(lambda x, y: x + y, lambda x, y: imp(x >= 2 and y >= 2, x + y <= 5), X6, X6)),
    "composite-consequent": ("dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + 2*y;\n"
                             "subject to { x >= 3 => (y <= 1 || x + y <= 6); }\n",
                             best(lambda x, y: x + 2 * y, lambda x, y: imp(x >= 3, y <= 1 or x + y <= 6), X6, X6)),
    # the optimum at the antecedent's boundary: x = 2, where x > 2 stops forcing b
    "binary-consequent": ("dvar int x in 0..5;\ndvar boolean b;\nmaximize x - 10*b;\n"
                          "subject to { x > 2 => b == 1; }\n",
                          best(lambda x, b: x - 10 * b, lambda x, b: imp(x > 2, b == 1), X6, range(2))),
    "binary-antecedent": ("dvar int x in 0..5;\ndvar boolean b;\nmaximize x + 4*b;\n"
                          "subject to { b == 1 => x <= 2; }\n",
                          best(lambda x, b: x + 4 * b, lambda x, b: imp(b == 1, x <= 2), X6, range(2))),
    # a continuous antecedent: the boundary z = 2.5 itself is allowed
    "flag-continuous": ("dvar float z in 0..5;\ndvar int y in 0..5;\nmaximize z + y;\n"
                        "subject to { z > 2.5 => y <= 1; }\n", 7.5),
    # ... and the sup of z < 2.5, reached up to EPS
    "flag-continuous-ge": ("dvar float z in 0..5;\ndvar int y in 0..5;\nmaximize z + y;\n"
                           "subject to { z >= 2.5 => y <= 1; }\n", 7.5 - EPS),
}
for _op in ORDER:
    CASES[f"flag-{_op}"] = (
        f"dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + 2*y;\nsubject to {{ x {_op} 3 => y <= 1; }}\n",
        best(lambda x, y: x + 2 * y, lambda x, y, op=_op: imp(ORDER[op](x, 3), y <= 1), X6, X6))
CASES["flag-equality-consequent"] = (
    "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\nsubject to { x == 3 => y == 0; x <= 3; }\n",
    best(lambda x, y: x + y, lambda x, y: imp(x == 3, y == 0) and x <= 3, X6, X6))
# a binary at least 1 (at most 0): the indicator on its value 1 (0); optimum where b's value
# decides whether x is held
CASES["binary-at-least-1"] = (
    "dvar int x in 0..5;\ndvar boolean b;\nmaximize x + 4*b;\nsubject to { b >= 1 => x <= 2; }\n",
    best(lambda x, b: x + 4 * b, lambda x, b: imp(b >= 1, x <= 2), X6, range(2)))
CASES["binary-at-most-0"] = (
    "dvar int x in 0..5;\ndvar boolean b;\nmaximize 4*b - x;\nsubject to { b <= 0 => x >= 3; x >= 1; }\n",
    best(lambda x, b: 4 * b - x, lambda x, b: imp(b <= 0, x >= 3) and x >= 1, X6, range(2)))
# a negated side: composite; a binary consequent at 0 and a constant on the left of a
# binary antecedent: the flag; a comparison stated false; a tree with a literal on the left
CASES["composite-not"] = (
    "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + 2*y;\nsubject to { !(x <= 3) => y <= 1; }\n",
    best(lambda x, y: x + 2 * y, lambda x, y: imp(not x <= 3, y <= 1), X6, X6))
CASES["composite-equality-and-strict"] = (
    "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\nsubject to { (x == 5 || y < 2) => x + y <= 4; }\n",
    best(lambda x, y: x + y, lambda x, y: imp(x == 5 or y < 2, x + y <= 4), X6, X6))
CASES["flag-binary-consequent-0"] = (
    "dvar int x in 0..5;\ndvar boolean b;\nmaximize x + 4*b;\nsubject to { x >= 3 => b == 0; }\n",
    best(lambda x, b: x + 4 * b, lambda x, b: imp(x >= 3, b == 0), X6, range(2)))
CASES["flag-constant-on-the-left"] = (
    "dvar int x in 0..5;\ndvar boolean b;\nmaximize x + 4*b;\nsubject to { 1 == b => x <= 2; }\n",
    best(lambda x, b: x + 4 * b, lambda x, b: imp(1 == b, x <= 2), X6, range(2)))
CASES["flag-stated-false"] = (
    "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + 2*y;\nsubject to { (x >= 3) == false => y <= 1; }\n",
    best(lambda x, y: x + 2 * y, lambda x, y: imp(not x >= 3, y <= 1), X6, X6))
CASES["flag-literal-on-the-left"] = (
    "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
    "subject to { true == (x >= 2 && y >= 2) => x + y <= 5; }\n",
    best(lambda x, y: x + y, lambda x, y: imp(x >= 2 and y >= 2, x + y <= 5), X6, X6))
CASES["flag-fractional"] = (
    "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + 2*y;\nsubject to { x > 2.5 => y < 1.5; }\n",
    best(lambda x, y: x + 2 * y, lambda x, y: imp(x > 2.5, y < 1.5), X6, X6))


# The sparse back end refuses an equality consequent (a tree consequent is one, stated true),
# and a strict comparison inside an antecedent's tree.
EQUALITY_CONSEQUENT = "Equality consequent not yet supported"
SPARSE_REFUSES = {"binary-consequent": EQUALITY_CONSEQUENT, "composite-consequent": EQUALITY_CONSEQUENT,
                  "flag-binary-consequent-0": EQUALITY_CONSEQUENT, "flag-equality-consequent": EQUALITY_CONSEQUENT,
                  "composite-equality-and-strict": "Unsupported linear expression form in implication"}


@pytest.mark.parametrize("case", sorted(CASES))
def test_implications_solve_to_the_enumerated_optimum_on_both_back_ends(gurobipy, tmp_path, case):
    model_text, expected = CASES[case]
    tol = 2e-5 if "continuous" in case else 1e-6
    gurobi = run_gurobi(model_text)
    assert gurobi["status"] == "OPTIMAL"
    assert gurobi["objective_value"] == pytest.approx(expected, abs=tol)
    if case in SPARSE_REFUSES:
        with pytest.raises(SemanticError, match=SPARSE_REFUSES[case]):
            run_sparse(tmp_path, model_text)
        return
    sparse = run_sparse(tmp_path, model_text)
    assert sparse["status"] == "OPTIMAL"
    assert sparse["objective_value"] == pytest.approx(expected, abs=tol)


@pytest.mark.parametrize("side", ["antecedent", "consequent"])
def test_a_deeply_nested_side_ends_in_a_clear_error(side):
    ast = _native.parse_model(DECLS + "maximize x;\nsubject to { x >= 3 => y <= 1; }\n")
    node = ast["constraints"][0][side]
    for _ in range(5000):
        node = {"type": "not", "value": node}
    ast["constraints"][0][side] = node
    with pytest.raises(RecursionError, match="nested too deeply"):
        GurobiCodeGenerator(ast, {}).generate_code()


def test_a_deeply_nested_truth_tree_in_a_constraint_ends_in_a_clear_error():
    ast = _native.parse_model(DECLS + "maximize x;\nsubject to { x >= 1 || y >= 1; }\n")
    tree = ast["constraints"][0]["left"]
    for _ in range(5000):
        tree = {"type": "or", "left": tree, "right": {"type": "boolean_literal", "value": False}}
    ast["constraints"][0]["left"] = tree
    with pytest.raises(RecursionError, match="nested too deeply"):
        GurobiCodeGenerator(ast, {}).generate_code()


@pytest.mark.parametrize("constraints, expected", [
    # x is fixed next to the constant: the gap between the flag's two readings moves off the
    # values x - 3 can take, so that x has a reading. 5e-7 below 3 fails x >= 3: y is free
    ("(x >= 3) => y <= 5; x == 2.9999995;", 8.0),
    # 5e-6 above 3 (inside the separation of EPS) holds x > 3
    ("(x > 3) => y <= 5; x == 3.000005;", 5.0),
    # the constant itself is read exactly
    ("(x >= 3) => y <= 5; x == 3;", 5.0),
    ("(x > 3) => y <= 5; x == 3;", 8.0),
    # an equality and a disequality: equal at the constant, apart 5e-7 from it
    ("(x == 3) => y <= 5; x == 3;", 5.0),
    ("(x == 3) => y <= 5; x == 3.0000005;", 8.0),
    ("!(x == 3) => y <= 5; x == 3;", 8.0),
    ("!(x == 3) => y <= 5; x == 3.0000005;", 5.0),
    # the same for comparisons held by truth values
    ("(x >= 3) == (y <= 5); x == 2.9999995;", 8.0),
    ("(x >= 3) == (y <= 5); x == 3;", 5.0),
    ("(x > 3) == (y <= 5); x == 3.0000005;", 5.0),
    ("(x == 3) == (y <= 5); x == 3;", 5.0),
    ("(x == 3) == (y <= 5); x == 2.9999995;", 8.0),
    ("(x != 3) == (y >= 6); x == 3.0000005;", 8.0),
    ("!(x >= 3) || y <= 5; x == 2.9999995;", 8.0),
    # x free: every x meets one of two complementary antecedents, never neither
    ("(x >= 3) => y <= 5; (x <= 3) => y <= 5;", 5.0),
    ("(x >= 3) => y <= 5; (x < 3) => y <= 5;", 5.0),
    ("(x == 3) => y <= 5; !(x == 3) => y <= 5;", 5.0),
])
def test_a_value_next_to_the_constant_has_a_reading(gurobipy, constraints, expected):
    result = run_gurobi("dvar float x in 0..10;\ndvar float y in 0..8;\nmaximize y;\n"
                        f"subject to {{ {constraints} }}\n")
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(expected)
