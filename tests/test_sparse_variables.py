"""The variable phase of the sparse generator: columns, bounds, integrality
and the variable block of the script."""

import pickle

import pytest

from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator

from ast_nodes import name, num


def dvar(n, var_type=None, **extra):
    d = {"type": "dvar", "name": n, **extra}
    if var_type is not None:
        d["var_type"] = var_type
    return d


def dvar_indexed(n, dims, var_type="float", iterators=None, **extra):
    d = {"type": "dvar_indexed", "name": n, "var_type": var_type, "dimensions": dims, **extra}
    if iterators is not None:
        d["iterators"] = [{"iterator": i} for i in iterators]
    return d


def range_dim(start, end):
    return {"type": "range_index", "start": start, "end": end}


def set_dim(n):
    return {"type": "named_set_dimension", "name": n}


def model(*decls, constraints=None):
    return {"declarations": list(decls), "objective": {"type": "minimize", "expression": num(0)},
            "constraints": constraints or []}


def built(ast, data=None):
    gen = SciPyCSCCodeGenerator(ast, data)
    code = gen.generate_code()
    return gen, code.splitlines()


def variable_block(lines):
    start = lines.index("# Variable definitions")
    end = next(k for k in range(start, len(lines)) if lines[k].startswith("integrality = "))
    return lines[start:end + 1]


def test_scalar_block_in_order():
    gen, lines = built(model(dvar("x", "boolean"), dvar("load_a", "float+"), dvar("n", "int")))
    assert variable_block(lines) == [
        "# Variable definitions",
        "var_names = ['x', 'load_a', 'n']",
        "# Alias: load['a']",
        "bounds = [[0, 1], [0, None], [None, None]]",
        "integrality = [1, 0, 1]",
    ]
    assert gen.var_indices == {"x": 0, "load_a": 1, "n": 2}


@pytest.mark.parametrize("var_type, bounds, flag", [
    ("boolean", [0, 1], 1),
    ("int+", [0, None], 1),
    ("int", [None, None], 1),
    ("float+", [0, None], 0),
    ("float", [None, None], 0),
    ("bool", [None, None], 0),
    (None, [None, None], 0),
])
def test_type_defaults(var_type, bounds, flag):
    gen, _ = built(model(dvar("v", var_type), dvar_indexed("w", [range_dim(num(1), num(1))], var_type)))
    assert gen.bounds == [bounds, bounds]
    assert gen.integrality == [flag, flag]
    assert all(type(b) is int for pair in gen.bounds for b in pair if b is not None)


def test_declarations_without_columns():
    decls = [{"type": "dexpr", "name": "e"}, {"type": "tuple_type", "name": "T", "fields": [{"name": "a"}]},
             {"type": "typed_set", "name": "S"}, {"type": "range_declaration_inline", "name": "R",
                                                  "start": num(1), "end": num(2)},
             {"type": "parameter_inline", "name": "p", "value": 3}]
    gen, lines = built(model(*decls))
    assert gen.var_names == [] and gen.integrality == []
    assert "var_names = []" in lines and "bounds = []" in lines and "integrality = []" in lines
    assert gen.tuple_types == {"T": [{"name": "a"}]}


def test_unsupported_declaration_stops_before_the_block():
    gen = SciPyCSCCodeGenerator(model(dvar("x"), {"type": "dvar_index", "name": "y"}))
    with pytest.raises(SemanticError, match="Unsupported declaration type: dvar_index"):
        gen.generate_code()
    assert not any(l.startswith("var_names = ") for l in gen.scipy_code_lines)


def test_two_columns_of_one_name_are_refused():
    with pytest.raises(SemanticError, match="Duplicate decision variable column"):
        built(model(dvar_indexed("y", [set_dim("D")])), {"D": ["a", "a"]})


def test_single_set_columns():
    decls = [dvar_indexed("x", [set_dim("S")]), dvar_indexed("t", [set_dim("P")]),
             dvar_indexed("u", [set_dim("I")]), dvar_indexed("e", [set_dim("Missing")]),
             {"type": "set_of_tuples", "name": "P", "tuple_type": "Pair"},
             {"type": "set_declaration", "name": "I", "value": [3, 1]}]
    gen, lines = built(model(*decls), {"S": ["a", 2], "P": [[1, "a"], [2, "b"]]})
    assert gen.var_names == ["x_a", "x_2", "t[(1, 'a')]", "t[(2, 'b')]", "u_3", "u_1"]
    # Only the general case writes a declaration comment.
    assert not any(l.startswith("# OPL:") for l in lines)


def test_general_case_names_and_comment():
    decls = [{"type": "range_declaration_inline", "name": "R", "start": num(1), "end": name("n")},
             dvar_indexed("x", [{"type": "named_range_dimension", "name": "R"}, set_dim("S")], "int"),
             dvar_indexed("f", [range_dim(num(1.0), num(3.0))]),
             dvar_indexed("g", []),
             dvar_indexed("h", [range_dim(num(3), num(1))])]
    gen, lines = built(model(*decls), {"n": 2, "S": ["a", "b"]})
    assert gen.var_names == ["x_1_a", "x_1_b", "x_2_a", "x_2_b", "f_1", "f_2", "f_3", "g_"]
    comments = [l for l in lines if l.startswith("# OPL:")]
    assert comments == ["# OPL: dvar int x[range(1, n + 1), S]", "# OPL: dvar float f[range(1.0, 3.0 + 1)]",
                        "# OPL: dvar float g[]", "# OPL: dvar float h[range(3, 1 + 1)]"]
    block = variable_block(lines)
    assert block.index(comments[0]) < block.index("var_names = " + repr(gen.var_names))


EXT = {"type": "range_declaration_external", "name": "Ext"}


@pytest.mark.parametrize("decls, dims, message", [
    # An external range without data is refused with the data it needs, before any column.
    ([EXT], [{"type": "named_range_dimension", "name": "Ext"}],
     "Range 'Ext' takes its bounds from the data, but the data gives no value for it"),
    ([], [{"type": "named_range_dimension", "name": "Ext"}], "Not found: range 'Ext'"),
    ([EXT], [range_dim(num(1), name("m"))], "Range 'Ext' takes its bounds from the data"),
    ([], [range_dim(num(1), name("m"))], "Range bound 'm' has no value in the data"),
    ([], [range_dim(num(1), {"type": "binop", "op": "<", "left": num(4), "right": num(2)})],
     "Unsupported operator in index bound binop: <"),
    # The ends written in the dimension are + - * of numbers and data: a quotient or a
    # function is refused, whatever its value.
    ([], [range_dim(num(1), {"type": "binop", "op": "/", "left": num(8), "right": num(2)})],
     "Unsupported operator in index bound binop: /"),
    ([], [range_dim(num(1), {"type": "binop", "op": "+", "left": num(1),
                             "right": {"type": "funcall", "name": "ftoi", "args": [num(3.0)]}})],
     "Unsupported expr in index bound type: funcall"),
    # Range ends are whole numbers: a fraction is refused, never cut to an int.
    ([], [range_dim(num(1.9), num(3.2))], r"Range bound must be integer-valued: 1\.9 is 1\.9\."),
])
def test_dimension_errors(decls, dims, message):
    with pytest.raises(SemanticError, match=message):
        built(model(*decls, dvar_indexed("x", dims)))


def test_declared_bounds_replace_type_defaults():
    decls = [dvar_indexed("x", [range_dim(num(1), num(2))], "float+", lower_bound=num(-5), upper_bound=name("cap")),
             dvar_indexed("y", [range_dim(num(1), num(1))], "int+", lower_bound=None),
             dvar_indexed("z", [range_dim(num(1), num(1))], "float", upper_bound=name("text_cap"))]
    gen, lines = built(model(*decls), {"cap": 10, "text_cap": " 2.5 "})
    assert gen.bounds == [[-5.0, 10.0], [-5.0, 10.0], [None, None], [None, 2.5]]
    assert gen.integrality == [0, 0, 1, 0]
    assert "bounds = [[-5.0, 10.0], [-5.0, 10.0], [None, None], [None, 2.5]]" in lines


@pytest.mark.parametrize("bound", ["abc", (1, 2)])
def test_bound_that_is_no_number_never_reaches_the_script(bound):
    decls = [dvar_indexed("x", [range_dim(num(1), num(1))], upper_bound=bound)]
    with pytest.raises(SemanticError, match="Bound of decision variable 'x_1' is not a number"):
        built(model(*decls))


@pytest.mark.parametrize("column, alias", [
    ("load_a", "# Alias: load['a']"),
    ("x_1_2", "# Alias: x['1_2']"),
    ("a_b_c", "# Alias: a['b_c']"),
    ("x_", None), ("_x", None), ("x_1.5", None), ("x_-1", None), ("plain", None),
])
def test_alias_comments(column, alias):
    _, lines = built(model(dvar(column)))
    aliases = [l for l in lines if l.startswith("# Alias:")]
    assert aliases == ([alias] if alias else [])


def test_model_text_cannot_leave_a_comment_line():
    decls = [dvar_indexed("x\nimport os", [range_dim(num(1), num(1))], "float\nimport sys")]
    _, lines = built(model(*decls))
    assert not any(l.startswith("import os") or l.startswith("import sys") for l in lines)
    assert "# OPL: dvar float\\nimport sys x\\nimport os[range(1, 1 + 1)]" in lines


def test_registry_lines_are_rewritten_at_the_end_of_the_build():
    gen = SciPyCSCCodeGenerator(model(dvar("x", "float+")))
    problem = gen.build_problem()
    assert problem.var_names == ["x"]
    assert [l for l in gen.scipy_code_lines if l.startswith(("var_names = ", "bounds = ", "integrality = "))] == [
        "var_names = ['x']", "bounds = [[0, None]]", "integrality = [0]"]


def test_variable_block_reads_back_as_the_registry():
    decls = [dvar("big", "float", ), dvar_indexed("x", [range_dim(num(1), num(2))], "float", lower_bound=num(1),
                                                  upper_bound=name("inf_cap"))]
    gen, lines = built(model(*decls), {"inf_cap": float("inf")})
    ns = {}
    exec("\n".join(variable_block(lines)), ns)
    assert ns["var_names"] == gen.var_names == ["big", "x_1", "x_2"]
    assert ns["bounds"] == gen.bounds == [[None, None], [1.0, float("inf")], [1.0, float("inf")]]
    assert ns["integrality"] == gen.integrality


# ---------------------------------------------------------------- from model text

def parse(text):
    from zarvo import _native
    return _native.parse_model(text)


def solve_script(code):
    import contextlib
    import io
    ns = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(code, ns)
    return ns["results_container"]["scipy_output"]


def test_bounds_per_column_from_the_iterator_binding():
    ast = parse("""
        {string} I = ...;
        float cap[I] = ...;
        dvar float+ x[i in I] in 0..cap[i];
        dvar int z[k in 1..3] in -k..k*2;
        maximize sum(i in I) x[i];
        subject to { }
    """)
    gen, _ = built(ast, {"I": ["a", "b"], "cap": {"a": 3, "b": 10.5}})
    assert gen.var_names == ["x_a", "x_b", "z_1", "z_2", "z_3"]
    assert gen.bounds == [[0.0, 3.0], [0.0, 10.5], [-1.0, 2.0], [-2.0, 4.0], [-3.0, 6.0]]
    assert gen.integrality == [0, 0, 1, 1, 1]


def test_triangular_sum_over_dependent_ranges():
    ast = parse("""
        int n = 3;
        dvar float+ x[i in 1..n][j in 1..n] in 0..i+j;
        maximize sum(i in 1..n, j in i..n) x[i][j];
        subject to { }
    """)
    out = solve_script(SciPyCSCCodeGenerator(ast).generate_code())
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(2 + 3 + 4 + 4 + 5 + 6)


def test_range_given_in_the_data_is_a_domain_but_no_dimension():
    # The objective sum and the forall run over a range whose bounds come from the
    # data; an empty domain here would drop terms silently.
    text = """
        range P = ...;
        float cost[P] = ...;
        dvar float+ x[%s];
        minimize sum(t in P) cost[t] * x[t];
        subject to { forall(t in P) x[t] >= t; }
    """
    data = {"P": {"type": "range_data", "start": 2, "end": 4}, "cost": [1, 2, 3]}
    gen = SciPyCSCCodeGenerator(parse(text % "2..4"), dict(data))
    out = solve_script(gen.generate_code())
    assert gen.var_names == ["x_2", "x_3", "x_4"]
    assert out["objective_value"] == pytest.approx(1 * 2 + 2 * 3 + 3 * 4)
    # A decision variable over it is refused: only a range declared with its bounds
    # in the model is a dimension.
    with pytest.raises(SemanticError) as raised:
        SciPyCSCCodeGenerator(parse(text % "P"), dict(data)).generate_code()
    assert str(raised.value) == "Semantic Error: Not found: range 'P'"


@pytest.mark.parametrize("decl, data, message", [
    ("dvar float y; dvar float x[i in 1..2] in 0..y;", {}, "Decision variables are not supported in dvar declaration bounds"),
    ("string s = ...; dvar float x[i in 1..2] in 0..s;", {"s": "high"}, "is not a number: 'high'"),
    ("int m = ...; dvar float x[i in 1..m];", {},
     "Parameter 'm' is declared with '= ...', but the data gives no value for it"),
])
def test_bound_errors_from_model_text(decl, data, message):
    ast = parse(decl + " minimize 0; subject to { }")
    with pytest.raises(SemanticError, match=message):
        built(ast, data)


def grid(n, *ranges, **extra):
    return dvar_indexed(n, [range_dim(num(a), num(b)) for a, b in ranges], **extra)


X22 = ["x#_1_1", "x#_1_2", "x#_2_1", "x#_2_2"]


@pytest.mark.parametrize("decls, names", [
    ([grid("x", (1, 2), (1, 2)), dvar("x_1_2")], X22 + ["x_1_2"]),
    ([dvar("x_2_1"), grid("x", (1, 2), (1, 2))], ["x_2_1"] + X22),
    ([grid("x", (1, 2), (1, 2)), grid("x_1", (1, 2))], X22 + ["x_1_1", "x_1_2"]),
    ([grid("x_2", (1, 2)), grid("x", (1, 2), (1, 2))], ["x_2_1", "x_2_2"] + X22),
    ([dvar_indexed("x", [set_dim("S")]), grid("x_b", (0, 1))], ["x#_a", "x#_b_0", "x_b_0", "x_b_1"]),
    ([dvar_indexed("x", [set_dim("S")]), dvar("y_b")], ["x_a", "x_b_0", "y_b"]),
])
def test_array_columns_that_would_meet_other_names_are_spelled_apart_on_both_roads(decls, names):
    # An array whose columns another variable's name could spell (x_1_2 of x[1][2]) is spelled
    # from x#; the other names, and every name of a model without such a pair, stay.
    gen, _ = built(model(*decls), {"S": ["a", "b_0"]})
    problem = SciPyCSCCodeGenerator(model(*decls), {"S": ["a", "b_0"]}).build_problem(script_text=False)
    assert gen.var_names == names and problem.var_names == names


def test_array_columns_agree_on_both_roads():
    decls = [dvar("a"), grid("x", (1, 2), (0, 1), lower_bound=num(2), upper_bound=num(5)),
             dvar_indexed("s", [set_dim("S")], "boolean"), grid("y", (-1, 0), var_type="int+"),
             grid("z", (1, 3), var_type="float+")]
    names = ["a", "x_1_0", "x_1_1", "x_2_0", "x_2_1", "s_p", "s_q", "y_-1", "y_0", "z_1", "z_2", "z_3"]
    gen, _ = built(model(*decls), {"S": ["p", "q"]})
    problem = SciPyCSCCodeGenerator(model(*decls), {"S": ["p", "q"]}).build_problem(script_text=False)
    assert gen.var_names == names and problem.var_names == names
    assert gen.var_indices == {n: k for k, n in enumerate(names)}
    assert problem.bounds == gen.bounds == [[None, None]] + [[2, 5]] * 4 + [[0, 1]] * 2 + [[0, None]] * 5
    assert problem.integrality == gen.integrality == [0] * 5 + [1] * 4 + [0] * 3
    assert pickle.loads(pickle.dumps(problem)).var_names == names


@pytest.mark.parametrize("text, data, bounds", [
    ("dvar int y in 0..10;", {}, [[0.0, 10.0]]),
    ("int hi = 7; dvar int k in 2..hi;", {}, [[2.0, 7.0]]),
    ("float lo = ...; dvar float+ z in lo..2*lo;", {"lo": 1.5}, [[1.5, 3.0]]),
    ("dvar float w in -3..-1;", {}, [[-3.0, -1.0]]),
    ("dvar boolean b in 1..1;", {}, [[1.0, 1.0]]),
    ("dvar float v in -infinity..maxint;", {}, [[None, 2147483647.0]]),  # an infinite end is no bound
])
def test_scalar_columns_take_their_declared_domain(text, data, bounds):
    ast = parse(text + " minimize 0; subject to { }")
    gen, _ = built(ast, data)
    assert [[None if b is not None and abs(b) == float("inf") else b for b in pair] for pair in gen.bounds] == bounds
    problem = SciPyCSCCodeGenerator(ast, data).build_problem()
    assert [[None if b is not None and abs(b) == float("inf") else b for b in pair]
            for pair in problem.bounds] == bounds
    assert len(problem.b_ub) == 0 and len(problem.b_eq) == 0


def test_scalar_domain_is_no_row_in_the_lp_export(tmp_path):
    from zarvo.linear_problem_highs import export_linear_problem
    ast = parse("dvar int z in 2..5; dvar float+ x; maximize z + x; subject to { x + z <= 6; }")
    problem = SciPyCSCCodeGenerator(ast, {}).build_problem()
    path = tmp_path / "m.lp"
    export_linear_problem(problem, str(path))
    text = path.read_text()
    # One row (the model's), the domain among the bounds.
    assert text.count("r0") == 1 and "r1" not in text and "r2" not in text
    assert "2 <= z <= 5" in text


def test_scalar_domain_bounds_the_optimum_on_both_roads():
    # max z + x with x + z <= 6, z in 2..5, x in 0..1.5: z = 5 and x = 1 (6 - 5) give 6;
    # then with min z: z = 2.
    ast = parse("dvar int z in 2..5; dvar float x in 0..1.5; maximize z - x; subject to { x + z >= 3; }")
    out = solve_script(SciPyCSCCodeGenerator(ast).generate_code())
    assert out["status"] == "OPTIMAL"
    assert out["objective_value"] == pytest.approx(5.0)
    assert out["solution"] == {"z": pytest.approx(5.0), "x": pytest.approx(0.0)}
