"""The constraint phase of the sparse generator: the build driver, the
dispatcher frame (guard, forall expansion, unknown kinds), the recorded
bounds of single-variable constraints and the boolean trees compared with
constants. Models whose optimum shows the lowering are solved through the
emitted script."""


import pytest

from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator

from ast_nodes import name, num


def lit(var, v):
    """The atomic literal var == v as a constraint node."""
    return {"type": "constraint", "op": "==", "left": name(var), "right": num(v)}


def cons(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def boolean(n):
    return {"type": "dvar", "name": n, "var_type": "boolean"}


def model(decls, constraints, objective=num(0), sense="minimize"):
    return {"declarations": list(decls), "objective": {"type": sense, "expression": objective},
            "constraints": list(constraints)}


def plus(*terms):
    out = terms[0]
    for t in terms[1:]:
        out = {"type": "binop", "op": "+", "left": out, "right": t}
    return out


def run(code):
    ns = {"results_container": {}}
    exec(compile(code, "<zarvo script>", "exec"), ns)
    return ns["results_container"]["scipy_output"]


def opl(text, data=None):
    ast = _native.parse_model(text)
    return SciPyCSCCodeGenerator(ast, _native.parse_data(data, ast) if data else {})


def test_no_constraints_give_empty_blocks_after_the_comment_line():
    gen = SciPyCSCCodeGenerator(model([boolean("b")], []))
    lines = gen.generate_code().split("\n")
    start = lines.index("# Constraints (sparse)")
    assert lines[start + 1] == "from scipy.sparse import csr_matrix"
    assert "b_eq = []" in lines and "b_ub = []" in lines
    assert gen.A_eq == [] and gen.A_ub == [] and gen.aux_created == []


def test_columns_added_by_constraints_reach_the_metadata_lines():
    gen = opl("""dvar float x in 0..10; minimize x;
                 subject to { x >= 2; (x <= 1 || x >= 5) == true; }""")
    lines = gen.generate_code().split("\n")
    # a flag per comparison and the tree's truth column
    assert "var_names = ['x', 'cmp_flag_0', 'cmp_flag_1', '_baux0']" in lines
    assert "integrality = [0, 1, 1, 1]" in lines
    assert "c = [1.0, 0.0, 0.0, 0.0]" in lines
    bounds_line = next(line for line in lines if line.startswith("bounds = "))
    assert bounds_line.endswith("[0, 1], [0, 1], [0, 1]]") or bounds_line.endswith("(0, 1), (0, 1), (0, 1)]")
    # Every row of both blocks has its right-hand side: numbered without gaps.
    assert len(gen.A_ub) == len(gen.b_ub) and len(gen.A_eq) == len(gen.b_eq)
    assert run("\n".join(lines))["objective_value"] == pytest.approx(5)


def test_bounds_are_recorded_per_column_never_per_array():
    gen = opl("""range R = 1..3; dvar float x[R]; dvar float y; dvar float z; minimize y;
                 subject to { x[1] >= 2; x[2] >= 1; x[1] >= 0; x[2] <= 4; 5 >= y; 2 == z; y <= 7; }""")
    gen.generate_code()
    lbs, ubs = gen._collected_lbs, gen._collected_ubs
    x1, x2 = (k for k in sorted(lbs) if k.startswith("x"))
    assert (lbs[x1], lbs[x2], ubs[x2]) == (2.0, 1.0, 4.0)
    assert ubs["y"] == 5.0 and lbs["z"] == ubs["z"] == 2.0
    # The element bounds say nothing about the array (x[3] has none).
    assert "x" not in lbs and "x" not in ubs
    assert not any(k.endswith("3") for k in list(lbs) + list(ubs))


@pytest.mark.parametrize("constraint", ["x <= p;", "p >= x;", "x <= p + 1;"])
def test_parameter_without_data_is_an_error(constraint):
    gen = opl(f"float p = ...; dvar float x; minimize x; subject to {{ {constraint} }}")
    with pytest.raises(SemanticError, match="p"):
        gen.generate_code()


@pytest.mark.parametrize("node, message", [
    ({"type": "forall_constraint", "constraint": cons("<=", name("b"), num(1))}, "missing iterators"),
    ({"type": "forall_constraint", "iterators": []}, "missing constraint"),
])
def test_malformed_forall_is_an_error(node, message):
    with pytest.raises(SemanticError, match=message):
        SciPyCSCCodeGenerator(model([boolean("b")], [node])).generate_code()


def test_forall_without_iterators_handles_its_child_once_and_constraint_wins():
    node = {"type": "forall_constraint", "iterators": [],
            "constraint": cons(">=", name("b"), num(1)),
            "constraints": [cons("<=", name("b"), num(0))]}
    gen = SciPyCSCCodeGenerator(model([boolean("b")], [node], objective=name("b")))
    assert run(gen.generate_code())["objective_value"] == pytest.approx(1)
    assert len(gen.b_ub) == 1


@pytest.mark.parametrize("node, text", [
    ({"type": "mystery"}, "Semantic Error: Constraint type 'mystery' is not supported by the SciPy code generator."),
    # the sparse back end names no line, also where the node carries one
    ({"type": "mystery", "lineno": 7},
     "Semantic Error: Constraint type 'mystery' is not supported by the SciPy code generator."),
    ({"type": "forall_constraint", "iterators": [{"iterator": "i", "range": {"type": "range_specifier",
      "start": num(1), "end": num(2)}}], "constraint": {"type": "mystery", "lineno": 3}},
     "Semantic Error: Constraint type 'mystery' is not supported by the SciPy code generator."),
])
def test_unknown_constraint_kind_is_an_error(node, text):
    gen = SciPyCSCCodeGenerator(model([boolean("b")], [node]))
    with pytest.raises(SemanticError) as caught:
        gen.generate_code()
    assert str(caught.value) == text


@pytest.mark.parametrize("flt", ["1 / (i - 2) > 0", "x[i] >= 1"])
def test_filter_that_fails_or_reads_variables_is_an_error(flt):
    gen = opl(f"range R = 1..3; dvar float+ x[R]; minimize sum(i in R) x[i];"
              f"subject to {{ forall(i in R: {flt}) x[i] <= 5; }}")
    with pytest.raises(SemanticError):
        gen.generate_code()


@pytest.mark.parametrize("depth, message", [(450, "constraint nested too deeply"),
                                            (2000, "value nested too deeply to convert")])
def test_deeply_nested_forall_ends_in_a_clear_error(depth, message):
    node = cons("<=", name("b"), num(1))
    for _ in range(depth):
        node = {"type": "forall_constraint", "iterators": [], "constraint": node}
    with pytest.raises(RecursionError, match=f"^{message}$"):
        SciPyCSCCodeGenerator(model([boolean("b")], [node])).generate_code()


# --- boolean trees of literals against constants ---------------------------------

B = [boolean("b1"), boolean("b2"), boolean("b3")]
TREE = {"type": "and", "left": lit("b1", 1), "right": lit("b2", 0)}


@pytest.mark.parametrize("op, right, objective, sense, expected", [
    # b1 and not b2 must hold.
    ("==", {"type": "boolean_literal", "value": True}, plus(name("b1"), name("b2")), "maximize", 1),
    ("==", num(1), plus(name("b1"), name("b2")), "maximize", 1),
    (">=", num(1), plus(name("b1"), name("b2")), "maximize", 1),
    ("!=", num(0), plus(name("b1"), name("b2")), "maximize", 1),
    # The tree must be false: b1 = 1 forces b2 = 1.
    ("==", {"type": "boolean_literal", "value": False},
     {"type": "binop", "op": "-", "left": name("b1"), "right": name("b2")}, "maximize", 0),
    # Always true: nothing is written for the comparison.
    (">=", num(0), plus(name("b1"), name("b2")), "maximize", 2),
    ("<=", num(1), plus(name("b1"), name("b2")), "maximize", 2),
    # Equal to another boolean: b3 is the truth of the tree, never fixed to 0.
    ("==", name("b3"), plus(name("b3"), name("b3"), name("b3"), name("b2")), "maximize", 3),
])
def test_boolean_tree_against_a_constant(op, right, objective, sense, expected):
    gen = SciPyCSCCodeGenerator(model(B, [cons(op, TREE, right)], objective=objective, sense=sense))
    out = run(gen.generate_code())
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(expected)


def test_each_disjunction_numbers_its_flags_afresh():
    # Columns without an upper bound: the disjunctions' own flags, not truth columns.
    gen = opl("""dvar float x; dvar float y; minimize x + y;
                 subject to { (x <= 1 || x >= 5) == true; (y <= 2 || y >= 6) == true; x >= 3; y >= 0; }""")
    out = run(gen.generate_code())
    flags = [n for n in gen.var_names if n.startswith("or_flag")]
    assert flags == ["or_flag_0", "or_flag_1", "or_flag_0_1", "or_flag_1_1"]
    assert gen.aux_created == []
    assert out["objective_value"] == pytest.approx(5)


# ------------------------------------------------ disjunctions of x[i] op number

@pytest.mark.parametrize("declaration", [
    "dvar float x[I] in 0..10;",        # bounded: M from the bounds
    "dvar float x[I];",                 # unbounded: the assumed big-M and its note
    "dvar int x[I] in -5..5;",          # whole-valued: separations rounded
])
@pytest.mark.parametrize("disjunction", [
    "x[i] <= {a} || x[i] >= {b}",
    "x[i] == {a} || x[i] != {b}",
    "x[i] >= {a} || x[i] <= {b} || x[i] == {a}",
    "x[i] <= {a} || 2 * x[i] >= {b}",   # one side of another shape
])
def test_a_disjunction_on_a_number_side_builds_as_written_with_an_expression(declaration, disjunction):
    """`x[i] op 2` reads x[i] once for its big-M and its row; the same disjunction with the
    numbers written as expressions (`(1 + 1)`) takes the general road: the records agree,
    the big-M values, their notes and the flag columns included."""
    from build_roads import build

    def text(a, b):
        return ("int N = ...;\nrange I = 1..N;\n" + declaration + "\ndvar boolean f[I];\n"
                "minimize sum(i in I) (x[i] + f[i]);\nsubject to {\n"
                "  forall(i in I) " + disjunction.format(a=a, b=b) + ";\n}\n")

    direct = build(text("2", "8"), "N = 3;\n", False, "problem only")
    general = build(text("(1 + 1)", "(4 + 4)"), "N = 3;\n", False, "problem only")
    assert not direct.startswith("error") and direct == general


# --------------------------------- variable elements found by their array's position

@pytest.mark.parametrize("declarations, constraint", [
    # 2-D over shifted and negative ranges, read in logical forms (the evaluator's road)
    ("dvar float x[-2..1][3..4] in 0..9; dvar boolean b[-2..1];",
     "forall(i in -2..1) b[i] == 1 => x[i][4] >= 3 || x[i][3] <= 1;"),
    # indices shifted by the loop, at the grid's edge, and a boolean index
    ("dvar float x[1..4] in 0..9; dvar boolean b[1..4];",
     "forall(i in 2..4) x[i - 1] <= 2 || x[i] >= 8; x[true] <= 4 || b[2] == 1;"),
    # a whole float as an index, and a set of texts (no grid)
    ("{string} S = {\"a\", \"b\"}; dvar float x[1..3] in 0..9; dvar float y[S] in 0..5;",
     "x[2.0] <= 1 || x[3] >= 2; forall(s in S) y[s] <= 1 || y[s] >= 4;"),
    # an index outside the array: the same error on every road
    ("dvar float x[1..3] in 0..9;", "forall(i in 1..4) x[i] <= 1 || x[i] >= 5;"),
])
def test_variable_elements_build_alike_on_every_road(declarations, constraint):
    """The evaluator finds an element of a whole-number array by position; with tracing on
    it takes the general lookup: both give the same record, or the same error."""
    from build_roads import assert_same_every_way

    model = f"{declarations}\nminimize 0;\nsubject to {{\n  {constraint}\n}}\n"
    assert_same_every_way(model, "", "problem")


@pytest.mark.parametrize("constraint", [
    "forall(i in S) b[i] == 1 => x[i] >= 3;",
    "forall(i in S) b[i] == 1 || x[i] >= 8;",
    "forall(i in S) b[i] == 0 => x[i] <= 2;",
    "forall(i in S, j in S: i < j) b[i] + b[j] <= 1 || x[i] + x[j] >= 5;",
    "forall(i in S) (b[i] == 1 && x[i] <= 4) || x[i] >= 6;",
])
@pytest.mark.parametrize("extra", ["", "tuple P { int a; } {P} T = {<1>, <2>}; dvar float t[T] in 0..1;"])
def test_arrays_over_a_range_build_as_over_the_same_set(constraint, extra):
    """Arrays over a range are found by position, over a set of the same numbers by name:
    the same record either way, with bracketed column names present (t[<1>]) or not."""
    from build_roads import build

    def text(domain):
        return (f"{{int}} S = {{1, 2, 3}};\n{extra}\ndvar float x[{domain}] in 0..9;\n"
                f"dvar boolean b[{domain}];\nminimize sum(i in S) (x[i] - b[i]);\n"
                f"subject to {{\n  {constraint}\n}}\n")

    by_range, by_set = build(text("1..3"), "", False, "problem only"), build(text("S"), "", False, "problem only")
    assert not by_range.startswith("error") and by_range == by_set
