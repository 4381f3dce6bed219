"""The .mod parser: model text -> model AST (plain dicts and lists).

Each table gives a model snippet and the AST fragment it must produce, in the
node kinds and keys that the back ends read.
"""

import importlib.resources
import random

import pytest

from zarvo._native import parse_model
from zarvo.diagnostics import SemanticError


def num(v):
    return {"type": "number", "value": v}


def name(v, sem=None):
    d = {"type": "name", "value": v}
    if sem:
        d["sem_type"] = sem
    return d


def idx(n, *dims, sem=None):
    d = {"type": "indexed_name", "name": n, "dimensions": list(dims)}
    if sem:
        d["sem_type"] = sem
    return d


def ref(n):
    return {"type": "name_reference_index", "name": n}


def binop(op, left, right, boolean=None):
    d = {"type": "binop", "op": op, "left": left, "right": right}
    if boolean is None:
        boolean = op in ("==", "!=", "<", "<=", ">", ">=")
    if boolean:
        d["sem_type"] = "boolean"
    return d


def named_set(n):
    return {"type": "named_set", "name": n}


def it(var, rng):
    return {"iterator": var, "range": rng}


TRUE = {"type": "boolean_literal", "value": True, "sem_type": "boolean"}


# ---------------------------------------------------------------------------
# Declarations: the last declaration of each snippet

DECLARATIONS = [
    ("int n = 3;", {"type": "parameter_inline", "name": "n", "value": 3, "lineno": 1}),
    ("int n = 2;\nfloat f = n * 1.5 - 1;",
     {"type": "parameter_inline", "name": "f", "value": 2.0, "lineno": 2}),
    ('string s = "a\\"b";', {"type": "parameter_inline", "name": "s", "value": 'a"b', "lineno": 1}),
    ("boolean on = true;", {"type": "parameter_inline", "name": "on", "value": True, "lineno": 1}),
    ("float c = ...;", {"type": "parameter_external_explicit", "name": "c", "value_type": "float", "lineno": 1}),
    ("float c;", {"type": "parameter_external", "name": "c", "value_type": "float", "lineno": 1}),
    ("{string} S = ...;\nfloat c[S][S] = ...;",
     {"type": "parameter_external_explicit_indexed", "name": "c",
      "dimensions": [{"type": "named_set_dimension", "name": "S"}] * 2, "value_type": "float", "lineno": 2}),
    ("{string} S = ...;\nint c[S];",
     {"type": "parameter_external_indexed", "name": "c",
      "dimensions": [{"type": "named_set_dimension", "name": "S"}], "value_type": "int", "lineno": 2}),
    ("float c[1..3] = [1, 2, -3];",
     {"type": "parameter_inline_indexed", "name": "c",
      "dimensions": [{"type": "range_index", "start": num(1), "end": num(3)}],
      "value": [1.0, 2.0, -3.0], "lineno": 1}),
    ("{string} S = {\"a\", \"b\"};\nint d[S][1..2] = [[1, 2], [3, 4]];",
     {"type": "parameter_inline_indexed", "name": "d",
      "dimensions": [{"type": "named_set_dimension", "name": "S"},
                     {"type": "range_index", "start": num(1), "end": num(2)}],
      "value": [[1, 2], [3, 4]], "lineno": 2}),
    ("int n = 4;\nrange R = 1..n-1;",
     {"type": "range_declaration_inline", "name": "R", "start": num(1),
      "end": binop("-", name("n"), num(1)), "lineno": 2}),
    ("range R = ...;", {"type": "range_declaration_external", "name": "R", "lineno": 1}),
    ("{int} S = {1, 2, 3};", {"type": "typed_set", "name": "S", "value": [1, 2, 3], "lineno": 1}),
    ("{string} S = ...;", {"type": "typed_set_external", "name": "S", "element_type": "string", "lineno": 1}),
    ("{string} S;", {"type": "set_declaration", "name": "S", "element_type": "string", "lineno": 1}),
    ("tuple T {\n  key int a;\n  string b;\n}",
     {"type": "tuple_type", "name": "T",
      "fields": [{"name": "a", "type": "int"}, {"name": "b", "type": "string"}], "lineno": 1}),
    ("tuple T { int a; string b; }\n{T} TS = ...;",
     {"type": "set_of_tuples_external", "name": "TS", "tuple_type": "T", "lineno": 2}),
    ("tuple T { int a; float b; }\n{T} TS = {<1, 2>, <3, 4.5>};",
     {"type": "set_of_tuples", "name": "TS", "tuple_type": "T",
      "value": [{"type": "tuple_literal", "elements": [1, 2.0]},
                {"type": "tuple_literal", "elements": [3, 4.5]}], "lineno": 2}),
    ("tuple T { int a; }\n{string} S = ...;\nT arr[S] = ...;",
     {"type": "tuple_array_external", "name": "arr", "tuple_type": "T", "index_set": "S", "lineno": 3}),
    ("tuple T { int a; }\nrange R = 1..2;\nT arr[R] = [<5>, <6>];",
     {"type": "tuple_array", "name": "arr", "tuple_type": "T", "index_set": "R",
      "value": [{"type": "tuple_literal", "elements": [5]},
                {"type": "tuple_literal", "elements": [6]}], "lineno": 3}),
    ("tuple T { int a; }\n{string} S = ...;\n{T} A[S] = ...;",
     {"type": "set_of_tuples_array_external", "name": "A", "tuple_type": "T",
      "dimensions": [{"type": "named_set_dimension", "name": "S"}], "lineno": 3}),
    ("dvar float x;", {"type": "dvar", "name": "x", "var_type": "float", "lineno": 1}),
    ("dvar float+ x;", {"type": "dvar", "name": "x", "var_type": "float+", "lineno": 1}),
    ("dvar int x;", {"type": "dvar", "name": "x", "var_type": "int", "lineno": 1}),
    ("dvar int+ x;", {"type": "dvar", "name": "x", "var_type": "int+", "lineno": 1}),
    ("dvar boolean x;", {"type": "dvar", "name": "x", "var_type": "boolean", "lineno": 1}),
    ("range R = 2..5;\ndvar int+ y[R][1..2];",
     {"type": "dvar_indexed", "name": "y", "var_type": "int+",
      "dimensions": [{"type": "named_range_dimension", "name": "R", "start": num(2), "end": num(5)},
                     {"type": "range_index", "start": num(1), "end": num(2)}], "lineno": 2}),
    ("range R = ...;\ndvar float y[R];",
     {"type": "dvar_indexed", "name": "y", "var_type": "float",
      "dimensions": [{"type": "named_range_dimension", "name": "R"}], "lineno": 2}),
    ("{string} S = ...;\nfloat u[S] = ...;\ndvar float b[i in S] in -1..u[i];",
     {"type": "dvar_indexed", "name": "b", "var_type": "float",
      "dimensions": [{"type": "named_set_dimension", "name": "S"}],
      "iterators": [it("i", named_set("S"))],
      "lower_bound": num(-1), "upper_bound": idx("u", ref("i")), "lineno": 3}),
    ("int n = 3;\ndvar boolean z[i in 1..n];",
     {"type": "dvar_indexed", "name": "z", "var_type": "boolean",
      "dimensions": [{"type": "range_index", "start": num(1), "end": name("n")}],
      "iterators": [it("i", {"type": "range_specifier", "start": num(1), "end": name("n")})],
      "lineno": 2}),
    ("dvar float x;\ndexpr float d = 2 * x;",
     {"type": "dexpr", "name": "d", "var_type": "float", "expression": binop("*", num(2), name("x")),
      "lineno": 2}),
]


@pytest.mark.parametrize("src, expected", DECLARATIONS, ids=[s.split("\n")[-1] for s, _ in DECLARATIONS])
def test_declaration_records(src, expected):
    ast = parse_model(src)
    assert ast["declarations"][-1] == expected
    assert list(ast) == ["declarations", "objective", "constraints"]


def test_declaration_keys_keep_source_order():
    ast = parse_model("{string} S = ...;\nfloat u[S] = ...;\ndvar float b[i in S] in 0..u[i];")
    assert list(ast["declarations"][-1]) == [
        "type", "name", "var_type", "dimensions", "iterators", "lower_bound", "upper_bound", "lineno"]


def test_model_without_objective_minimises_zero():
    ast = parse_model("dvar float x;\nsubject to { x >= 1; }")
    assert ast["objective"] == {"type": "minimize", "expression": num(0)}


# ---------------------------------------------------------------------------
# Expressions: the objective expression under a fixed set of declarations

PRELUDE = """
{string} I = ...;
float c[I] = ...;
tuple T { int a; string b; }
{T} TS = ...;
dvar float x;
dvar boolean b;
dvar float+ y[I];
dvar boolean z[I];
dvar float w[TS];
"""

TS_ITER = it("t", named_set("TS"))

EXPRESSIONS = [
    ("x + 2 * x - 1", binop("-", binop("+", name("x"), binop("*", num(2), name("x"))), num(1))),
    ("x / 4.5", binop("/", name("x"), num(4.5))),
    ("-3", num(-3)),
    ("-x", {"type": "uminus", "value": name("x")}),
    ("+x", name("x")),
    ("(x + 1) * 2", binop("*", {"type": "parenthesized_expression",
                                "expression": binop("+", name("x"), num(1))}, num(2))),
    ("x <= 3", binop("<=", name("x"), num(3))),
    ("x != 3", binop("!=", name("x"), num(3))),
    ("b", name("b", "boolean")),
    ("z[\"a\"]", idx("z", {"type": "string_literal", "value": "a"}, sem="boolean")),
    ("!b", {"type": "not", "value": name("b", "boolean"), "sem_type": "boolean"}),
    ("b && x >= 1 || x <= 0",
     {"type": "or", "left": {"type": "and", "left": name("b", "boolean"),
                             "right": binop(">=", name("x"), num(1)), "sem_type": "boolean"},
      "right": binop("<=", name("x"), num(0)), "sem_type": "boolean"}),
    ("b => x >= 1", {"type": "implies", "left": name("b", "boolean"),
                     "right": binop(">=", name("x"), num(1)), "sem_type": "boolean"}),
    ("(x >= 1)", {"type": "parenthesized_expression", "expression": binop(">=", name("x"), num(1)),
                  "sem_type": "boolean"}),
    ("b ? 1 : x", {"type": "conditional", "condition": name("b", "boolean"), "then": num(1),
                   "else": name("x")}),
    ("true", TRUE),
    ("sum(i in I: c[i] > 0) c[i] * y[i] + 1",
     binop("+", {"type": "sum", "iterators": [it("i", named_set("I"))],
                 "expression": binop("*", idx("c", ref("i")), idx("y", ref("i"))),
                 "index_constraint": binop(">", idx("c", ref("i")), num(0))}, num(1))),
    ("sum(i in I, j in 1..3: i != \"a\") y[i]",
     {"type": "sum", "iterators": [it("i", named_set("I")),
                                   it("j", {"type": "range_specifier", "start": num(1), "end": num(3)})],
      "expression": idx("y", ref("i")),
      "index_constraint": binop("!=", name("i"), {"type": "string_literal", "value": "a"})}),
    ("sum(i in I: c[i] > 0, j in I: j != i) y[j]",
     {"type": "sum", "iterators": [it("i", named_set("I")), it("j", named_set("I"))],
      "expression": idx("y", ref("j")),
      "index_constraint": {"type": "and", "left": binop(">", idx("c", ref("i")), num(0)),
                           "right": binop("!=", name("j"), name("i")), "sem_type": "boolean"}}),
    ("sum(i in I) (y[i] >= 1)",
     {"type": "sum", "iterators": [it("i", named_set("I"))],
      "expression": {"type": "parenthesized_expression", "expression": binop(">=", idx("y", ref("i")), num(1)),
                     "sem_type": "boolean"}}),
    ("min(x, 2)", {"type": "minl", "args": [name("x"), num(2)]}),
    ("max(x, 2, 3)", {"type": "maxl", "args": [name("x"), num(2), num(3)]}),
    ("minl(x, 1)", {"type": "minl", "args": [name("x"), num(1)]}),
    ("maxl(x, 1)", {"type": "maxl", "args": [name("x"), num(1)]}),
    ("sqrt(x)", {"type": "funcall", "name": "sqrt", "args": [name("x")]}),
    ("sum(t in TS) w[t]", {"type": "sum", "iterators": [TS_ITER], "expression": idx("w", ref("t"))}),
    ("sum(t in TS) t.a * x",
     {"type": "sum", "iterators": [TS_ITER],
      "expression": binop("*", {"type": "field_access", "base": name("t", "T"), "field": "a"}, name("x"))}),
    ("sum(t in TS) y[t.b]",
     {"type": "sum", "iterators": [TS_ITER],
      "expression": idx("y", {"type": "field_access_index", "base": name("t", "T"), "field": "b"})}),
    ("w[<1, \"a\">]",
     idx("w", {"type": "tuple_literal", "elements": [{"type": "number_literal_index", "value": 1},
                                                      {"type": "string_literal", "value": "a"}]})),
    ("sum(i in 1..2) c[i + 1]",
     {"type": "sum", "iterators": [it("i", {"type": "range_specifier", "start": num(1), "end": num(2)})],
      "expression": idx("c", binop("+", name("i"), num(1)))}),
]


@pytest.mark.parametrize("text, expected", EXPRESSIONS, ids=[t for t, _ in EXPRESSIONS])
def test_expression_nodes(text, expected):
    ast = parse_model(PRELUDE + "maximize " + text + ";")
    assert ast["objective"] == {"type": "maximize", "expression": expected, "lineno": PRELUDE.count("\n") + 1}


def test_indices_keep_their_node_kinds():
    ast = parse_model("range R = 1..3;\ndvar float q[R][R];\nminimize q[2][3] + q[1, 2];")
    left, right = ast["objective"]["expression"]["left"], ast["objective"]["expression"]["right"]
    lit = {"type": "number_literal_index"}
    assert left["dimensions"] == [dict(lit, value=2), dict(lit, value=3)]
    assert right["dimensions"] == [dict(lit, value=1), dict(lit, value=2)]


# ---------------------------------------------------------------------------
# Constraints: the constraints list of `subject to { ... }`

def constraints(body, prelude=PRELUDE):
    return parse_model(prelude + "minimize x;\nsubject to {\n" + body + "\n}")["constraints"]


CONSTRAINT_LINE = PRELUDE.count("\n") + 3  # line of the first constraint

CONSTRAINTS = [
    ("x <= 3;", {"type": "constraint", "op": "<=", "left": name("x"), "right": num(3)}),
    ("ct: x >= 1;", {"type": "constraint", "op": ">=", "left": name("x"), "right": num(1), "label": "ct"}),
    ("(x == 2);", {"type": "constraint", "op": "==", "left": name("x"), "right": num(2)}),
    ("x != 3;", {"type": "constraint", "op": "!=", "left": name("x"), "right": num(3)}),
    ("b;", {"type": "constraint", "op": "==", "left": name("b", "boolean"), "right": num(1)}),
    ("!b;", {"type": "constraint", "op": "==", "left": name("b", "boolean"), "right": num(0)}),
    ("(x <= 1) || (x >= 5);",
     {"type": "constraint", "op": "==",
      "left": {"type": "or",
               "left": {"type": "parenthesized_expression", "expression": binop("<=", name("x"), num(1)),
                        "sem_type": "boolean"},
               "right": {"type": "parenthesized_expression", "expression": binop(">=", name("x"), num(5)),
                         "sem_type": "boolean"},
               "sem_type": "boolean"},
      "right": TRUE}),
    ("b => x >= 1;",
     {"type": "implication_constraint",
      # a bare boolean antecedent stays the variable
      "antecedent": name("b", "boolean"),
      "consequent": {"type": "constraint", "op": ">=", "left": name("x"), "right": num(1)}}),
    ("imp: x >= 2 => !b;",
     {"type": "implication_constraint",
      "antecedent": {"type": "constraint", "op": ">=", "left": name("x"), "right": num(2)},
      "consequent": {"type": "constraint", "op": "==", "left": name("b", "boolean"), "right": num(0)},
      "label": "imp"}),
    ("forall(i in I) y[i] <= c[i];",
     {"type": "forall_constraint", "iterators": [it("i", named_set("I"))],
      "constraint": {"type": "constraint", "op": "<=", "left": idx("y", ref("i")), "right": idx("c", ref("i")),
                     "lineno": CONSTRAINT_LINE}}),
    ("forall(i in I, j in I: i != j) {\n  cap: y[i] <= y[j];\n  z[i] => y[j] >= 1;\n}",
     {"type": "forall_constraint", "iterators": [it("i", named_set("I")), it("j", named_set("I"))],
      "index_constraint": binop("!=", name("i"), name("j")),
      "constraints": [
          {"type": "constraint", "op": "<=", "left": idx("y", ref("i")), "right": idx("y", ref("j")),
           "label_template": {"name": "cap", "iterators": ["i", "j"]}, "lineno": CONSTRAINT_LINE + 1},
          {"type": "implication_constraint",
           "antecedent": idx("z", ref("i"), sem="boolean"),
           "consequent": {"type": "constraint", "op": ">=", "left": idx("y", ref("j")), "right": num(1)},
           "lineno": CONSTRAINT_LINE + 2}]}),
    ("outer: forall(i in I) forall(j in I) inner: y[i] >= y[j];",
     {"type": "forall_constraint", "iterators": [it("i", named_set("I"))],
      "constraint": {"type": "forall_constraint", "iterators": [it("j", named_set("I"))],
                     "constraint": {"type": "constraint", "op": ">=", "left": idx("y", ref("i")),
                                    "right": idx("y", ref("j")),
                                    "label_template": {"name": "inner", "iterators": ["i", "j"]},
                                    "lineno": CONSTRAINT_LINE},
                     "lineno": CONSTRAINT_LINE},
      "label": "outer"}),
]


@pytest.mark.parametrize("body, expected", CONSTRAINTS, ids=[b.split("\n")[0] for b, _ in CONSTRAINTS])
def test_constraint_nodes(body, expected):
    got = constraints(body)
    assert got == [dict(expected, lineno=CONSTRAINT_LINE)]


def test_plain_blocks_join_the_enclosing_list():
    got = constraints("{ x >= 1; { x <= 4; } }")
    assert [c["op"] for c in got] == [">=", "<="]


def test_scalar_variable_bounds_stay_on_the_declaration():
    # The declared domain is the column's bounds: no extra constraints.
    ast = parse_model("int hi = 7;\ndvar int k in 2..hi;\nminimize k;\nsubject to { k != 3; }")
    assert ast["declarations"][-1]["lower_bound"] == num(2)
    assert ast["declarations"][-1]["upper_bound"] == name("hi")
    assert len(ast["constraints"]) == 1


def test_decision_expressions_are_expanded_where_used():
    src = """
    {string} I = ...;
    float a[I][I] = ...;
    dvar float x[I];
    dexpr float load[i in I] = sum(j in I) a[i][j] * x[j];
    dexpr float total = sum(i in I) load[i];
    minimize total;
    subject to { forall(k in I) load[k] <= 1; }
    """
    ast = parse_model(src)
    load_k = {"type": "parenthesized_expression",
              "expression": {"type": "sum", "iterators": [it("j", named_set("I"))],
                             "expression": binop("*", idx("a", ref("k"), ref("j")), idx("x", ref("j")))}}
    assert ast["constraints"][0]["constraint"]["left"] == load_k
    objective = ast["objective"]["expression"]["expression"]
    assert objective["expression"]["expression"]["expression"]["left"] == idx("a", ref("i"), ref("j"))
    assert [d["type"] for d in ast["declarations"]][-2:] == ["dexpr_indexed", "dexpr"]


def test_decision_expression_blowup_is_refused():
    src = "dvar float x;\ndexpr float d0 = x;\n"
    src += "".join(f"dexpr float d{k} = d{k - 1} + d{k - 1};\n" for k in range(1, 40))
    with pytest.raises(SemanticError) as info:
        parse_model(src + "minimize d39;")
    assert "decision expressions expand to more than" in info.value.message


# ---------------------------------------------------------------------------
# Errors: one SemanticError with the line number and a syntax-error text

ERRORS = [
    ("dvar float x;\nminimize x\nsubject to { x >= 1; }", 3, "Syntax error at or near token 'subject': expected ';'"),
    ("dvar float x;\nminimize x;\nsubject to {\n x >= 1;", 4, "Syntax error at end of file: expected '}'"),
    ("dvar float x;\nminimize y;", 2, "Syntax error at or near token 'y': undeclared symbol 'y'"),
    ("int n = 1;\nint n = 2;", 2, "Syntax error at or near token 'n': 'n' is already declared"),
    ("dvar float x;\n\nminimize x # 2;", 3, "Syntax error at or near token '#': illegal character"),
    ("/* open\n\ncomment", 3, "Syntax error at end of file: unterminated comment opened on line 1"),
    ('string s = "abc\n";', 1, "Syntax error at or near token '\"abc': unterminated string"),
    ("dvar float x;\nsubject to { 1 <= x <= 2 <= 3; }", 2, "Syntax error at or near token '<=': at most two comparisons"),
    ("dvar float x;\nminimize cos(x);", 2, "Syntax error at or near token 'cos': unsupported function"),
    ("dvar float x;\nsubject to {\n  x + 1;\n}", 3, "Syntax error at or near token 'x': a constraint must be"),
    ("{string} S = ...;\ndvar float x[S];\nminimize x[\"a\"][\"b\"];", 3,
     "Syntax error at or near token 'x': 'x' has 1 dimension(s), 2 index(es) given"),
    ("{string} S = ...;\ndvar float x;\nminimize x * S;", 3,
     "Syntax error at or near token 'S': 'S' is a set; use it after 'in'"),
    ("{string} S = ...;\nfloat c[S] = ...;\nminimize c;", 3,
     "Syntax error at or near token 'c': 'c' is indexed; write c[...]"),
    ("dvar float x[J];", 1, "Syntax error at or near token 'J': undeclared range or set 'J'"),
    ("int n = 3;\ndvar float x[n];", 2, "Syntax error at or near token 'n': 'n' is a parameter, not a range or set"),
    ("foo bar;", 1, "Syntax error at or near token 'foo': unknown type 'foo'"),
    ("dvar float sum;", 1, "Syntax error at or near token 'sum': 'sum' is a reserved word"),
    ("tuple T { int a; }\n{T} S = {<1, 2>};", 2, "Syntax error at or near token '2': too many values"),
    ("int n = 2.5;", 1, "Syntax error at or near token '2.5': expected an int value"),
    # A plain field of a set's tuple may come from the data; an array field may not.
    ("float m = ...;\ntuple T { float a[1..2]; }\n{T} S = {<[m * 2, 1]>};", 3,
     "Syntax error at or near token 'm': the value must be a constant"),
    ("tuple T { int a; }\n{T} S = ...;\ndvar float x;\nsubject to { forall(s in S) s.q <= x; }", 4,
     "Syntax error at or near token 'q': tuple type 'T' has no field 'q'"),
    ("tuple T { int a; }\ndvar float x;\nsubject to { forall(T in 1..2) x >= 0; }", 3,
     "Syntax error at or near token 'T': 'T' is a tuple type; choose another loop variable name"),
    ("main { }", 1, "Syntax error at or near token 'main': 'main' blocks (flow control by script) are not "
                    "supported: scripting is not supported"),
    ("int n = 99999999999999999999;", 1, "Syntax error at or near token '99999999999999999999': integer out of range"),
    ("int n = 1;\n\ud800", 2, "Syntax error at or near token '\\xed\\xa0\\x80': illegal character"),
    ('string s = "a\ud800";', 1, "Syntax error at or near token '\\x61\\xed\\xa0\\x80': string is not valid UTF-8"),
    ("", None, None),
]


@pytest.mark.parametrize("src, line, start", ERRORS, ids=[e[2] or "empty model" for e in ERRORS])
def test_errors_carry_line_and_token(src, line, start):
    if start is None:  # the empty model is a valid (empty) model
        assert parse_model(src) == {"declarations": [], "objective": {"type": "minimize", "expression": num(0)},
                                    "constraints": []}
        return
    with pytest.raises(SemanticError) as info:
        parse_model(src)
    err = info.value
    assert err.lineno == line
    assert err.message.startswith(start)
    assert str(err).startswith(f"Semantic Error (Line {line}): {start}")
    assert "Hint:" in err.message


@pytest.mark.parametrize("src", [
    "dvar float x; minimize " + "(" * 5000 + "x" + ")" * 5000 + ";",
    "dvar float x; minimize " + "-" * 5000 + "x;",
    "dvar float x; minimize " + "!" * 5000 + "x;",
    "dvar float x; minimize " + " * ".join(["x"] * 200000) + ";",
    "dvar float x; minimize " + " * ".join(["(" + " - ".join(["x"] * 600) + ")"] * 1200) + ";",
    "dvar float x; subject to { " + "{" * 5000 + "x >= 1;" + "}" * 5000 + " }",
    "dvar float x; subject to { " + "".join(f"forall(i{k} in 1..2) " for k in range(3000)) + "x >= 1; }",
    "float c[1..2] = " + "[" * 5000 + "1" + "]" * 5000 + ";",
], ids=["parens", "minus", "not", "long-product", "long-product-of-sums", "blocks", "foralls", "data"])
def test_deep_nesting_is_a_clear_error(src):
    with pytest.raises(SemanticError) as info:
        parse_model(src)
    assert info.value.lineno == 1
    assert "deep" in info.value.message


DEEP = 100000
DEEP_MODELS = [
    ("dvar float x; minimize " + "(" * DEEP + "x" + ")" * DEEP + ";", None, "nesting too deep"),
    ("dvar float x; minimize x; subject to { " + "(" * DEEP + "x >= 1" + ")" * DEEP + "; }", None,
     "nesting too deep"),
    ("dvar float x[1..2]; minimize x[" + "(" * DEEP + "1" + ")" * DEEP + "];", None, "nesting too deep"),
    ("dvar float x; minimize x; subject to { " + "!" * DEEP + "(x >= 1); }", None, "nesting too deep"),
    ("dvar boolean b; minimize b; subject to { " + "b == 1 => " * DEEP + "b == 1; }", None, "nesting too deep"),
    ("dvar float x; minimize x; subject to { " + "{" * DEEP + "x >= 1;" + "}" * DEEP + " }", None,
     "nesting too deep"),
    ("float c[1..2] = ...; dvar float x; minimize x;", "c = " + "[" * DEEP + "1" + "]" * DEEP + ";",
     "data nested more than 400 levels deep"),
]


@pytest.mark.parametrize("model, data, message", DEEP_MODELS,
                         ids=["parens", "constraint", "index", "not", "implications", "blocks", "data"])
def test_very_deep_input_through_solve_is_one_clear_error(model, data, message, tmp_path):
    import zarvo
    (tmp_path / "m.mod").write_text(model)
    files = [str(tmp_path / "m.mod")]
    if data is not None:
        (tmp_path / "m.dat").write_text(data)
        files.append(str(tmp_path / "m.dat"))
    with pytest.raises(SemanticError) as info:
        zarvo.solve(*files)
    assert info.value.lineno == 1
    assert message in info.value.message


# ---------------------------------------------------------------------------
# Robustness: mutated and truncated models end in exactly one SemanticError

ROBUST_MODEL = PRELUDE + """
int n = 3;
range R = 1..n;
dvar int+ k[R] in 0..n;
dexpr float d = sum(i in I) c[i] * y[i];
maximize d - sum(r in R) k[r];
subject to {
  forall(i in I: c[i] > 0) cap: y[i] <= c[i] * z[i];
  forall(t in TS, r in R) { w[t] >= t.a * k[r]; z[t.b] => w[t] <= 3; }
  b => x >= 2 && x <= min(5, n);
  (x <= 1) || !(x >= 3);
  sum(i in I) (y[i] >= 1) >= 2;
  x == (b ? 1 : sqrt(4));
  /* done */
}
"""

FRAGMENTS = ["(", ")", "[", "]", "{", "}", ";", ":", ",", "..", "...", "<", ">", "=>", "&&", "||", "!",
             "?", "#[", "]#", "sum", "forall", "in", "dvar", "float", "\"", "/*", "//", "x", "1", "1e",
             ".", "<=", "-", "tuple", "range", "\n", "\u00e9", "\x00", "\ud800", "min(", "sqrt(", "@"]


def mutations(count, seed=20261216):
    rng = random.Random(seed)
    for _ in range(count):
        text = ROBUST_MODEL
        for _ in range(rng.randint(1, 3)):
            pos = rng.randint(0, len(text))
            action = rng.randint(0, 3)
            if action == 0:
                text = text[:pos]
            elif action == 1:
                text = text[:pos] + rng.choice(FRAGMENTS) + text[pos:]
            elif action == 2:
                text = text[:pos] + text[pos + rng.randint(1, 12):]
            else:
                src = rng.randint(0, len(text))
                text = text[:pos] + text[src:src + rng.randint(1, 30)] + text[pos:]
        yield text


def test_unmutated_robustness_model_parses():
    ast = parse_model(ROBUST_MODEL)
    assert len(ast["constraints"]) == 6


def test_mutated_models_fail_only_with_semantic_error():
    outcomes = {"ok": 0, "error": 0}
    for text in mutations(400):
        try:
            parse_model(text)
            outcomes["ok"] += 1
        except SemanticError as err:
            assert err.message.startswith(("Syntax error at or near token ", "Syntax error at end of file"))
            assert isinstance(err.lineno, int) and 1 <= err.lineno <= text.count("\n") + 1
            outcomes["error"] += 1
    assert outcomes["error"] > 200


def test_every_truncation_fails_cleanly():
    for cut in range(0, len(ROBUST_MODEL), 7):
        try:
            parse_model(ROBUST_MODEL[:cut])
        except SemanticError:
            pass


# ---------------------------------------------------------------------------
# The grammar document handed to agents ships with the package, and its
# examples are accepted.

def test_grammar_document_is_package_data():
    text = importlib.resources.files("zarvo").joinpath("grammars", "Zarvo grammar.md").read_text("utf-8")
    assert text.startswith("# Zarvo modelling language")
    assert "## 7. Data files (`.dat`)" in text


DOC_MODEL = """
int n = 3;
float rate = 1.5 * 2;
string city = "Paris";
boolean open = true;
float budget = ...;
float budget2;
range R = 1..n;
range Days = 0..n-1;
range T = ...;
{string} Cities = ...;
{int} Sizes = {1, 2, 3};
{string} Colors = {"red", "blue"};
{string} Depots;
{string} Legs = ...;
tuple Arc { string from; string to; float cost; }
{Arc} Arcs = ...;
{Arc} Some = {<"a", "b", 1.5>, <"b", "c", 2>};
{Arc} ArcsOf[Cities] = ...;
Arc route[Legs] = ...;
range H = 1..2;
Arc hop[H] = [<"a", "b", 1>, <"b", "c", 2>];
float cap[Cities] = ...;
float cost[Cities][Cities] = ...;
int demand[1..3] = [4, 5, 6];
float dist[1..2][1..2] = [[0, 1], [1, 0]];
float price[Colors] = [2.5, 3];
float w[Arcs] = ...;
float cap2[1..n] = ...;
float c[R] = ...;
float lo[R] = ...;
float hi[R] = ...;
float aa[R][R] = ...;
float M = 100;
dvar float+ x;
dvar int y in 0..10;
dvar int day in R;
dvar boolean opened[Cities];
dvar float+ flow[Cities][Cities];
dvar float+ ship[a in Arcs] in 0..a.cost;
dvar int+ k[i in 1..n] in 0..cap2[i];
dvar float+ v[R];
dvar float z;
dvar boolean b1;
dvar boolean b2;
dexpr float totalCost = sum(i in R) c[i] * v[i];
dexpr float load[i in R] = sum(j in R) aa[i][j] * v[j];
minimize totalCost + sum(i in Cities, j in Cities: i != j) cost[i][j] * flow[i][j]
         + sum(e in Arcs) w[<e.from, e.to, e.cost>] * ship[e] + sum(c0 in Cities, e in ArcsOf[c0]) ship[e]
         + sqrt(budget) + min(x, 2) + maxl(x, y) + (x >= 1 ? 1 : 0) + route["l1"].cost;
subject to {
  forall(i in R) load[i] <= c[i];
  x + y <= 10;
  capacity: sum(j in R) v[j] <= budget;
  forall(i in R) x <= sum(j in R) aa[j][i];
  forall(i in Cities, j in Cities: i != j) ct1: flow[i][j] <= M * opened[i];
  forall(i in R) {
    v[i] >= lo[i];
    v[i] <= hi[i];
  }
  forall(i in R) forall(j in R) aa[i][j] * v[j] >= 0;
  opened["Paris"] => x >= 5;
  y >= 3 => z <= 2;
  (x <= 1) || (x >= 5);
  b1 && !b2;
  x != 3;
  count: sum(i in R) (v[i] >= 1) >= 2;
  z == (x <= 4 ? 1 : 0);
  forall(i in R, j in i+1..n) v[i] <= v[j];
}
"""


def test_grammar_document_examples_parse():
    ast = parse_model(DOC_MODEL)
    assert len(ast["declarations"]) == 46
    assert ast["constraints"][-1]["iterators"][1]["range"]["type"] == "range_specifier"


def test_parameters_computed_from_data_stand_for_their_expression():
    ast = parse_model("float m = ...;\nfloat k = m * 2;\ndvar float x;\nminimize x;\nsubject to { x >= k; }")
    assert ast["declarations"][1] == {"type": "dexpr", "name": "k", "var_type": "float",
                                      "expression": binop("*", name("m"), num(2)), "lineno": 2}
    assert ast["constraints"][0]["right"] == {"type": "parenthesized_expression",
                                              "expression": binop("*", name("m"), num(2))}
