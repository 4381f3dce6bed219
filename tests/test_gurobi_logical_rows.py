"""The logical rows of the Gurobi script, line by line, for one example of each family:
reified comparisons, disequality flags, counts, the indicator forms of implications, the
antecedent flag and the binaries of an implication's truth tree. Every big-M is a number
written into the row when the script is generated; no helper works it out when the script
runs."""

import pytest

from gurobi_script import constraint_section
from zarvo import _native
from zarvo.gurobi_backend import GurobiCodeGenerator


def script(model_text):
    return GurobiCodeGenerator(_native.parse_model(model_text), {}).generate_code()


def rows(decls, constraints):
    return constraint_section(script(decls + "minimize 0;\nsubject to {\n" + constraints + "\n}\n"))


XY = "dvar int x in 0..7;\ndvar int y in 0..0;\ndvar boolean b;\n"


@pytest.mark.parametrize("constraint, lines", [
    # x - y reaches 7: M is 7 plus the margin that the separation of EPS needs
    ("b == (x >= y);",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (x >= y) -> _cmp_expr_1 with M=8.0",
      "model.addConstr(x - y >= 0 - 8.0 * (1 - _cmp_expr_1), name='aux_reify_ge1__cmp_expr_1' )",
      "model.addConstr(x - y <= -1e-05 + 8.0 * _cmp_expr_1, name='aux_reify_ge2__cmp_expr_1' )",
      "model.addConstr(b == _cmp_expr_1, name='c0')"]),
    ("b == (x != y);",
     ["_cmp_expr_1 = model.addVar(vtype=GRB.BINARY)",
      "# Reify (x != y) -> _cmp_expr_1 with M=8.0",
      "_cmp_expr_1_neq_side = model.addVar(vtype=GRB.BINARY)",
      "model.addConstr(x - y >= 1e-05 - 8.0 * (1 - _cmp_expr_1_neq_side) - 8.0 * (1 - _cmp_expr_1), "
      "name='aux_reify_neq1__cmp_expr_1' )",
      "model.addConstr(y - x >= 1e-05 - 8.0 * _cmp_expr_1_neq_side - 8.0 * (1 - _cmp_expr_1), "
      "name='aux_reify_neq2__cmp_expr_1' )",
      "model.addConstr(x - y <= 0 + 8.0 * _cmp_expr_1, name='aux_reify_neq_eq1__cmp_expr_1' )",
      "model.addConstr(y - x <= 0 + 8.0 * _cmp_expr_1, name='aux_reify_neq_eq2__cmp_expr_1' )",
      "model.addConstr(b == _cmp_expr_1, name='c0')"]),
    # a count of comparisons above 2 is a count of at least 3
    ("sum(i in 1..4) (q[i] >= 1) > 2;",
     ["_cmp_sum_list_1 = []  # auxiliaries for sum of comparisons",
      "for i in range(1, 4 + 1):",
      "    cmp_aux_1_i = model.addVar(vtype=GRB.BINARY)  # reified (q[i] >= 1)",
      "    # Reify (q[i] >= 1) -> cmp_aux_1_i with M=3.0",
      "    model.addConstr(q[i] - 1 >= 0 - 3.0 * (1 - cmp_aux_1_i), name='aux_reify_ge1_cmp_aux_1_i' )",
      "    model.addConstr(q[i] - 1 <= -1e-05 + 3.0 * cmp_aux_1_i, name='aux_reify_ge2_cmp_aux_1_i' )",
      "    _cmp_sum_list_1.append(cmp_aux_1_i)",
      "_cmp_sum_list_1_len = len(_cmp_sum_list_1)  # cardinality of comparison terms",
      "model.addConstr(gp.quicksum(_cmp_sum_list_1) >= 3, name='c0_card')"]),
    # a disequality of a variable in 0..10 and a binary: M = 1 - (0 - 1) or 1 + (10 - 0)
    ("w != b;",
     ["neq_flag_c0 = model.addVar(vtype=GRB.BINARY, name='neq_flag_c0')",
      "model.addConstr(w - b + 11.0 * neq_flag_c0 >= 1, name='c0_neq1')",
      "model.addConstr(b - w + 11.0 * (1 - neq_flag_c0) >= 1, name='c0_neq2')"]),
], ids=["reify", "reify-neq", "count", "disequality"])
def test_rows_of_comparisons(constraint, lines):
    assert rows(XY + "dvar int q[1..4] in 0..3;\ndvar int w in 0..10;\n", constraint) == lines


FOUR = "c0: x >= 0;\nc1: x >= 0;\nc2: x >= 0;\n"


@pytest.mark.parametrize("implication, lines", [
    # a binary antecedent: one indicator, a strict consequent with its EPS
    ("b == 1 => x > 5;", ["model.addGenConstrIndicator(b, 1, x >= (5) + 1e-05, name='c3_indicator')"]),
    # a binary consequent: the contrapositive, the constant of ">=" moved by EPS
    ("x + y > 5 => b == 1;", ["model.addGenConstrIndicator(b, 0, (x + y) <= 5, name='c3_indicator_contra')"]),
    ("x + y >= 5 => b == 1;",
     ["model.addGenConstrIndicator(b, 0, (x + y) <= 4.99999, name='c3_indicator_contra_ge')"]),
    # two comparisons: the antecedent flag tied both ways, the consequent's row on it
    ("x >= y => x <= 4;",
     ["implication_flag_c3 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c3')  # 1 if antecedent true",
      "model.addGenConstrIndicator(implication_flag_c3, 1, (x - y) >= 0, name='c3_ant_ge_ind1')",
      "model.addGenConstrIndicator(implication_flag_c3, 0, (x - y) <= -1e-05, name='c3_ant_ge_ind0')",
      "model.addConstr(x - 4 <= 5.0 * (1 - implication_flag_c3), name='c3_cons_le')"]),
    # a consequent on a side without a finite bound: an indicator on the flag, no invented M
    ("x >= y => f >= 2;",
     ["implication_flag_c3 = model.addVar(vtype=GRB.BINARY, name='implication_flag_c3')  # 1 if antecedent true",
      "model.addGenConstrIndicator(implication_flag_c3, 1, (x - y) >= 0, name='c3_ant_ge_ind1')",
      "model.addGenConstrIndicator(implication_flag_c3, 0, (x - y) <= -1e-05, name='c3_ant_ge_ind0')",
      "model.addGenConstrIndicator(implication_flag_c3, 1, f - 2 >= 0, name='c3_cons_ge')"]),
    # a truth tree: a binary per comparison and per operator, one row between the sides
    ("(x >= 3 && y <= 0) => b == 1;",
     ["cmp_b1_c3 = model.addVar(vtype=GRB.BINARY, name='cmp_b1_c3')",
      "model.addConstr(x - 3 >= -5.0 * (1 - cmp_b1_c3), name='c3_aux_ge_cmp_b1_c3')",
      "model.addConstr(x - 3 <= -1e-05 + 5.0 * cmp_b1_c3, name='c3_aux_ge_relax_cmp_b1_c3')",
      "cmp_b2_c3 = model.addVar(vtype=GRB.BINARY, name='cmp_b2_c3')",
      "model.addConstr(y - 0 <= 1.0 * (1 - cmp_b2_c3), name='c3_aux_le_cmp_b2_c3')",
      "model.addConstr(y - 0 >= 1e-05 - 1.0 * cmp_b2_c3, name='c3_aux_le_relax_cmp_b2_c3')",
      "and_b3_c3 = model.addVar(vtype=GRB.BINARY, name='and_b3_c3')",
      "model.addConstr(and_b3_c3 <= cmp_b1_c3, name='c3_and1_and_b3_c3' )",
      "model.addConstr(and_b3_c3 <= cmp_b2_c3, name='c3_and2_and_b3_c3' )",
      "model.addConstr(and_b3_c3 >= cmp_b1_c3 + cmp_b2_c3 - 1, name='c3_and3_and_b3_c3' )",
      # the other side, b == 1, is a comparison bound to a binary of its own
      "cmp_b4_c3 = model.addVar(vtype=GRB.BINARY, name='cmp_b4_c3')",
      "model.addConstr(b - 1 <= 0 + 2.0 * (1 - cmp_b4_c3), name='c3_aux_eq1_cmp_b4_c3')",
      "model.addConstr(1 - b <= 0 + 2.0 * (1 - cmp_b4_c3), name='c3_aux_eq2_cmp_b4_c3')",
      "model.addConstr(b - 1 >= -0 - 2.0 * (1 - cmp_b4_c3), name='c3_aux_eq3_cmp_b4_c3')",
      "model.addConstr(1 - b >= -0 - 2.0 * (1 - cmp_b4_c3), name='c3_aux_eq4_cmp_b4_c3')",
      "cmp_b4_c3_eq_side = model.addVar(vtype=GRB.BINARY)",
      "model.addConstr(b - 1 >= 1e-05 - 2.0 * (1 - cmp_b4_c3_eq_side) - 2.0 * cmp_b4_c3, name='c3_aux_eq5_cmp_b4_c3')",
      "model.addConstr(1 - b >= 1e-05 - 2.0 * cmp_b4_c3_eq_side - 2.0 * cmp_b4_c3, name='c3_aux_eq6_cmp_b4_c3')",
      "model.addConstr(and_b3_c3 <= cmp_b4_c3, name='c3_impl_bin')"]),
], ids=["indicator", "contrapositive", "contrapositive-ge", "flag", "flag-unbounded", "tree"])
def test_rows_of_implications(implication, lines):
    got = rows(XY + "dvar float f;\n", FOUR + implication)
    assert got[3:] == lines


def test_the_script_holds_no_run_time_big_m_helper():
    code = script(XY + "dvar int q[1..4] in 0..3;\nminimize x;\nsubject to {\n"
                  "(x >= 3 && y <= 2) => q[1] >= 1;\nb == 1 => x <= 4;\nsum(i in 1..3) (x >= i) >= 2;\n"
                  "x != q[2];\nforall(i in 1..4) (q[i] > 1) == (x >= i);\n}\n")
    for helper in ("_zv_reify", "_zv_require", "_zv_indicator", "_zv_flush", "_zv_bounds", "_zv_cover"):
        assert helper not in code


PINNED_PASSES = "float K[1..3] = [3, 2.9999997, 1];\ndvar float x in 0..10;\nminimize 0;\nsubject to { x == %s; %s }\n"


def test_a_pass_whose_side_lies_next_to_its_constant_reads_from_its_own_value():
    # x - K[1] = -2e-7 lies below 3 by less than the separation: that pass reads "fails" from
    # -2e-7 on, through a table in the script's head keyed by the loop's value; x - K[2] = 1e-7
    # holds, x - K[3] = 2 lies beyond the separation, and ">=" reads no value above 0
    text = script(PINNED_PASSES % ("2.9999998", "sum(i in 1..3) (x >= K[i]) >= 1;"))
    lines = text.splitlines()
    at = lines.index("_zv_gap_below_1 = {  # the passes whose side lies next to its constant")
    assert lines[at + 1:at + 3] == ["    (1,): 2.0000000011677344e-07,", "}"]
    assert lines.index("model = gp.Model('OPLModel')") > at
    assert ("    model.addGenConstrIndicator(cmp_aux_1_i, 0, x - K[_zv_at(((i) - 1), 'K')] <= "
            "-_zv_gap_below_1.get((i,), 1e-05), name='aux_reify_ge2_cmp_aux_1_i')") in lines
    assert "_zv_gap_above" not in text


@pytest.mark.parametrize("model", [
    # every pass lies 1e-4 or more from its constant
    PINNED_PASSES % ("2.9", "sum(i in 1..3) (x >= K[i]) >= 1;"),
    # a whole-valued side has no value between its constant and the next unit
    PINNED_PASSES.replace("float x", "int x") % ("3", "sum(i in 1..3) (x >= 3 * i) >= 1;"),
], ids=["apart", "whole"])
def test_passes_that_the_shared_gap_fits_write_no_table(model):
    assert "_zv_gap_" not in script(model)
