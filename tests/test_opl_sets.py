"""Sets and arrays computed from data (union, inter, diff, symdiff, set literals, set and
array comprehensions), arrays of sets, single tuples and infinity in the data: read onto the
node kinds the back ends take (snippet -> AST fragment), solved on both back ends (snippet
-> optimum), refused with their line, and whole models in these styles solved to optima
worked out by hand or by enumeration."""

import itertools
import pathlib
import re

import pytest

from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.zarvo_core import OPLCompiler, solve
from model_files import model_files



def solve_text(tmp_path, model, data="", solver="scipy"):
    mod, dat = model_files(tmp_path, model, data)
    result = solve(mod, dat, solver=solver)
    return result["status"], result.get("objective_value")


def compiled(model, data=""):
    """(ast, data) as the back ends receive them."""
    ast, _code, data_dict = OPLCompiler().compile_model(model, data or None)
    return ast, data_dict


def decl_named(ast, name):
    return next(d for d in ast["declarations"] if d.get("name") == name)


# ---------------------------------------------------------------------------
# snippet -> what the parser writes

def test_a_set_expression_is_a_computed_set_declaration():
    ast = _native.parse_model("{int} A = {1, 2};\n{int} B = {2};\n{int} C = A diff B;")
    assert ast["declarations"][2] == {
        "type": "computed_set", "name": "C", "element_type": "int",
        "expression": {"type": "set_operation", "op": "diff",
                       "left": {"type": "named_set", "name": "A"},
                       "right": {"type": "named_set", "name": "B"}},
        "lineno": 3}


def test_operators_apply_left_to_right_and_parentheses_group():
    ast = _native.parse_model("{int} A = {1};\n{int} B = {2};\n{int} C = A union B diff A;\n"
                              "{int} D = A union (B diff A);")
    c, d = ast["declarations"][2]["expression"], ast["declarations"][3]["expression"]
    assert (c["op"], c["left"]["op"]) == ("diff", "union")
    assert (d["op"], d["right"]["op"]) == ("union", "diff")


def test_braces_alone_still_list_the_members():
    ast = _native.parse_model('{string} S = {"a", "b"};')
    assert ast["declarations"][0] == {"type": "typed_set", "name": "S", "value": ["a", "b"], "lineno": 1}


def test_a_fixed_set_expression_as_a_loop_domain_is_a_set_of_its_own():
    ast = _native.parse_model("{int} A = {1};\n{int} B = {2};\ndvar float x;\n"
                              "minimize sum(i in A union B) i * x;")
    hidden = ast["declarations"][-1]
    assert hidden["type"] == "computed_set" and hidden["expression"]["op"] == "union"
    domain = ast["objective"]["expression"]["iterators"][0]["range"]
    assert domain == {"type": "named_set", "name": hidden["name"]}


def test_the_same_set_expression_written_twice_is_one_set():
    ast = _native.parse_model("{int} A = {1};\n{int} B = {2};\ndvar float x[1..3];\n"
                              "minimize sum(i in A union B) x[i] + sum(j in A union B) x[j] + sum(j in B union A) x[j];")
    hidden = [d["name"] for d in ast["declarations"] if d["type"] == "computed_set"]
    assert len(hidden) == 2  # B union A orders its members otherwise


def test_a_set_literal_removed_inside_a_loop_is_a_filter():
    ast = _native.parse_model("range R = 1..3;\ndvar float x[R];\n"
                              "subject to { forall(i in R) sum(j in R diff {i}) x[j] <= 1; }")
    total = ast["constraints"][0]["constraint"]["left"]
    assert total["iterators"][0]["range"] == {"type": "named_range", "name": "R"}
    assert total["index_constraint"] == {
        "type": "not", "sem_type": "boolean",
        "value": {"type": "binop", "op": "==", "sem_type": "boolean",
                  "left": {"type": "name", "value": "j"}, "right": {"type": "name", "value": "i"}}}


def test_a_set_that_moves_with_the_loop_is_worked_out_where_the_loop_runs():
    ast = _native.parse_model("{int} A[1..2] = ...;\ndvar float x[1..3];\n"
                              "minimize sum(i in 1..2, j in A[i] union {i}) x[j];")
    domain = ast["objective"]["expression"]["iterators"][1]["range"]
    assert domain["type"] == "set_expression"
    assert domain["expression"]["op"] == "union"
    assert domain["expression"]["left"]["type"] == "indexed_set"


def rng(start, end):
    return {"type": "range_specifier", "start": {"type": "number", "value": start},
            "end": {"type": "number", "value": end}}


def name_of(n):
    return {"type": "name", "value": n}


def single(name):
    return {"type": "indexed_name", "name": name, "dimensions": [{"type": "number_literal_index", "value": 1}],
            "sem_type": "T"}


# (construct, model text, path into the AST, fragment)
AST_CASES = [
    ("a keyed array comprehension", "float c[1..2] = [t : 2 * t | t in 1..2: t > 0];", ("declarations", 0),
     {"type": "computed_array", "name": "c", "value_type": "float",
      "dimensions": [{"type": "range_index", "start": {"type": "number", "value": 1},
                      "end": {"type": "number", "value": 2}}],
      "iterators": [{"iterator": "t", "range": rng(1, 2)}],
      "index_constraint": {"type": "binop", "op": ">", "left": name_of("t"), "right": {"type": "number", "value": 0},
                           "sem_type": "boolean"},
      "key": name_of("t"),
      "expression": {"type": "binop", "op": "*", "left": {"type": "number", "value": 2}, "right": name_of("t")},
      "lineno": 1}),
    ("an array of sets computed per index", "{int} U[i in 1..2] = {j | j in 1..2: j > i};", ("declarations", 0),
     {"type": "computed_set_array", "name": "U", "element_type": "int",
      "dimensions": [{"type": "range_index", "start": {"type": "number", "value": 1},
                      "end": {"type": "number", "value": 2}}],
      "iterators": [{"iterator": "i", "range": rng(1, 2)}],
      "expression": {"type": "set_comprehension", "iterators": [{"iterator": "j", "range": rng(1, 2)}],
                     "index_constraint": {"type": "binop", "op": ">", "left": name_of("j"), "right": name_of("i"),
                                          "sem_type": "boolean"},
                     "expression": name_of("j"), "lineno": 1},
      "lineno": 1}),
    ("an array of sets from the data", "{string} S[1..2] = ...;", ("declarations", 0),
     {"type": "set_of_tuples_array_external", "name": "S", "element_type": "string",
      "dimensions": [{"type": "range_index", "start": {"type": "number", "value": 1},
                      "end": {"type": "number", "value": 2}}], "lineno": 1}),
    ("a single tuple is a tuple array over one position", "tuple T { int a; }\nT p = ...;", ("declarations",),
     [{"type": "tuple_type", "name": "T", "fields": [{"name": "a", "type": "int"}], "lineno": 1},
      {"type": "range_declaration_inline", "name": "one#1", "start": {"type": "number", "value": 1},
       "end": {"type": "number", "value": 1}, "lineno": 2},
      {"type": "tuple_array_external", "single": True, "name": "p", "tuple_type": "T", "index_set": "one#1",
       "lineno": 2}]),
    ("a set field as a loop domain and an array field read by index",
     "tuple T { {int} m; int w[0..1]; }\nT t = ...;\ndvar float x[1..2];\nminimize sum(k in t.m) t.w[k] * x[k];",
     ("objective", "expression"),
     {"type": "sum",
      "iterators": [{"iterator": "k", "range": {"type": "field_set", "expression": {
          "type": "field_access", "base": single("t"), "field": "m", "sem_type": "{int}"}}}],
      "expression": {"type": "binop", "op": "*",
                     "left": {"type": "tuple_field_element",
                              "base": {"type": "field_access", "base": single("t"), "field": "w"},
                              "index": name_of("k"), "start": 0, "size": 2},
                     "right": {"type": "indexed_name", "name": "x",
                               "dimensions": [{"type": "name_reference_index", "name": "k"}]}}}),
]


@pytest.mark.parametrize("construct, text, path, fragment", AST_CASES, ids=[c[0] for c in AST_CASES])
def test_constructs_read_onto_their_nodes(construct, text, path, fragment):
    node = _native.parse_model(text)
    for key in path:
        node = node[key]
    assert node == fragment


# ---------------------------------------------------------------------------
# snippet -> optimum, on both back ends

SETS = "{int} A = {1, 2, 3};\n{int} B = {2, 3, 4};\n"

SOLVE_CASES = [
    # x[c] in 0..1 for c in the set, maximise the sum of c * x[c]: the sum of the members.
    ("union keeps each member once", SETS + "{int} C = A union B;\n", "", 10),
    ("inter", SETS + "{int} C = A inter B;\n", "", 5),
    ("diff", SETS + "{int} C = A diff B;\n", "", 1),
    ("symdiff", SETS + "{int} C = A symdiff B;\n", "", 5),
    ("a chain with parentheses", SETS + "{int} C = (A union B) diff {2, 9};\n", "", 8),
    ("a set literal of data", "int n = ...;\n{int} C = {n, n + 1} union {};\n", "n = 4;", 9),
    ("another set's name", SETS + "{int} C = B;\n", "", 9),
    ("a set from the data", "{int} D = ...;\n{int} C = D diff {1};\n", "D = {1, 5, 6};", 11),
    ("a comprehension with a condition", "{int} C = {i | i in 1..6: i % 2 == 0};\n", "", 12),
    ("a comprehension over a computed element", "{int} C = {2 * i | i in 1..3};\n", "", 12),
    ("a comprehension filtered by data", "float d[1..4] = ...;\n{int} C = {i | i in 1..4: d[i] > 2};\n",
     "d = [3, 1, 5, 2];", 4),
    ("a comprehension of a comprehension", "{int} C = {i | i in {j | j in 1..5: j > 2}: i < 5};\n", "", 7),
]


@pytest.mark.parametrize("construct, head, data, optimum", SOLVE_CASES, ids=[c[0] for c in SOLVE_CASES])
def test_computed_sets_of_ints_solve(tmp_path, solver, construct, head, data, optimum):
    model = head + "dvar float+ x[C] in 0..1;\nmaximize sum(c in C) c * x[c];\n"
    assert solve_text(tmp_path, model, data, solver) == ("OPTIMAL", pytest.approx(optimum))


DOMAIN_CASES = [
    # forall i: the other two sum to at most 2, so x = (1, 1, 1): 3.
    ("a literal removed inside a loop",
     "range R = 1..3;\ndvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
     "subject to { forall(i in R) sum(j in R diff {i}) x[j] <= 2; }", "", 3),
    # A union B = 1..4 runs the sum; x[i] <= i: 10.
    ("a fixed union as a loop domain",
     SETS + "dvar float+ x[1..4];\nmaximize sum(i in A union B) x[i];\n"
     "subject to { forall(i in A union B) x[i] <= i; }", "", 10),
    # Each i: the members of S[i] other than those in T. S[1] - T = {2}, S[2] - T = {}: x[2] <= 4.
    ("a named set removed inside a loop",
     "{int} T = {1, 3};\n{int} S[1..2] = ...;\ndvar float+ x[1..3] in 0..4;\n"
     "maximize sum(i in 1..2, j in S[i] diff T) x[j];", "S = [{1, 2}, {3}];", 4),
    # Pairs j > i over 1..3: 2 x2 + 3 x3 + 3 x3.
    ("a comprehension of its own loop variable inside a loop",
     "range R = 1..3;\ndvar float+ x[R] in 0..1;\nmaximize sum(i in R, j in {k | k in R: k > i}) j * x[j];", "", 8),
    # p = 1, 2, 3 by position over {a, b, c} bounds x; y over {z, a, b} only costs.
    ("set expressions as dimensions",
     '{string} A = {"a", "b"};\n{string} B = ...;\nfloat p[A union B] = ...;\n'
     'dvar float+ x[s in A union B] in 0..p[s];\ndvar float+ y[{"z"} union A];\n'
     "maximize sum(s in A union B) x[s] - sum(s in A) y[s];", 'B = {"b", "c"};\np = [1, 2, 3];', 6),
    # i = 1: {1} | {1}, i = 2: {2, 3} | {2}, i = 3: {} | {3} weighted by j: x1 + 2 x2 + 6 x3;
    # symdiff with {1, 2}: {2}, {3, 1}, {1, 2}: 2 x1 + 2 x2 + x3; {i, i} = {i}: x1 + x2 + x3.
    ("unions, symdiffs and braces that move with the loop",
     "{int} A[1..3] = [{1}, {2, 3}, {}];\nrange R = 1..3;\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i in R, j in A[i] union {i}) j * x[j] + sum(i in R, j in A[i] symdiff {1, 2}) x[j]\n"
     "  + sum(i in R, j in {i, i}) x[j];\nsubject to { forall(i in R, j in A[i] union {i}) x[j] <= 1; }", "", 17),
    # (1 + 2) x1 + (2 + 3) x2 over the union, plus card({<2, 3>}).
    ("a tuple pattern over a union and card of a symdiff of tuple sets",
     "tuple E { int a; int b; }\n{E} E1 = {<1, 2>};\n{E} E2 = {<2, 3>, <1, 2>};\ndvar float+ x[1..3] in 0..1;\n"
     "maximize sum(<a, b> in E1 union E2) (a + b) * x[a] + card(E1 symdiff E2);", "", 9),
    # card(A inter B) = 2 bounds y.
    ("card of an intersection",
     SETS + "dvar float+ y;\nmaximize y;\nsubject to { y <= card(A inter B); }", "", 2),
    # symdiff = {1, 4}; the constraint over it bounds x[1] and x[4] by 1, the others by 5: 12.
    ("symdiff as a loop domain and a data membership test",
     SETS + "dvar float+ x[1..4] in 0..5;\nmaximize sum(i in 1..4) x[i];\n"
     "subject to { forall(i in A symdiff B) x[i] <= 1; }", "", 12),
    # Pairs i < j over 1..3 as tuples: f[p] <= 1, weight a * b: 2 + 3 + 6 = 11.
    ("a comprehension of tuples",
     "tuple E { int a; int b; }\n{E} P = {<i, j> | i in 1..3, j in 1..3: i < j};\n"
     "dvar float+ f[P] in 0..1;\nmaximize sum(p in P) p.a * p.b * f[p];", "", 11),
    # <1,2> twice is one member: weights 3 and 5.
    ("a union of tuple sets",
     "tuple E { int a; int b; }\n{E} E1 = {<1, 2>};\n{E} E2 = ...;\n{E} U = E1 union E2;\n"
     "dvar float+ f[U] in 0..1;\nmaximize sum(e in U) (e.a + e.b) * f[e];", "E2 = {<1, 2>, <2, 3>};", 8),
    # M = {"a", "b", "c"}; y bounded by its size.
    ("a union of texts from the data",
     '{string} N = ...;\n{string} M = N union {"c", "a"};\ndvar float+ y[M] in 0..1;\n'
     "dvar float+ z;\nmaximize sum(m in M) y[m] + z;\nsubject to { z <= card(M); }",
     'N = {"a", "b"};', 6),
    # 2 * 1 + 2 * 2 + 2 * 3 over x in 0..1.
    ("an array comprehension by position",
     "range R = 1..3;\nfloat c[R] = [2 * i | i in R];\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i in R) c[i] * x[i];", "", 12),
    # The values keyed by the tuples' names: p = 4, q = 7; x bounded by them: 11.
    ("a keyed array comprehension",
     "tuple Item { string name; float v; }\n{Item} Items = ...;\n{string} Names = ...;\n"
     "float val[Names] = [t.name : t.v | t in Items];\ndvar float+ x[Names];\n"
     "maximize sum(n in Names) x[n];\nsubject to { forall(n in Names) x[n] <= val[n]; }",
     'Items = {<"q", 7>, <"p", 4>};\nNames = {"p", "q"};', 11),
    # S[1] = {a, b}, S[2] = {c}: 2 * x1 + x2 with x <= 10: 30.
    ("an array of sets by position",
     "{string} S[1..2] = ...;\ndvar float+ x[1..2] in 0..10;\nmaximize sum(i in 1..2, s in S[i]) x[i];",
     'S = [{"a", "b"}, {"c"}];', 30),
    ("an array of sets by key",
     "{string} S[1..2] = ...;\ndvar float+ x[1..2] in 0..10;\nmaximize sum(i in 1..2, s in S[i]) x[i];",
     'S = #[2: {"c"}, 1: {"a", "b"}]#;', 30),
    ("an array of sets over a set of texts",
     "{string} K = ...;\n{int} T[K] = ...;\ndvar float+ x[K] in 0..10;\n"
     "maximize sum(k in K, t in T[k]) t * x[k];", 'K = {"p", "q"};\nT = #[q: {3}, p: {1, 2}]#;', 60),
    ("an array of sets in the model",
     '{string} S[1..2] = [{"a", "b"}, {"c"}];\ndvar float+ x[1..2] in 0..10;\n'
     "maximize sum(i in 1..2, s in S[i]) x[i];", "", 30),
    # U[1] = {2, 3}, U[2] = {3}, U[3] = {}: x2 + 2 * x3 with x <= 10: 30.
    ("an array of sets computed per index",
     "{int} U[i in 1..3] = {j | j in 1..3: j > i};\ndvar float+ x[1..3] in 0..10;\n"
     "maximize sum(i in 1..3, j in U[i]) x[j];", "", 30),
    # Out[1] holds two arcs of which one may be used (cost 5), Out[2] one (cost 1); the
    # successors of 1 are 2 and 3, of 2 only 3: 6 + 8.
    ("arrays of sets of tuples and of values computed from a set of tuples",
     "tuple Arc { int from; int to; float cost; }\n{Arc} Arcs = ...;\nrange Nodes = 1..3;\n"
     "{Arc} Out[i in Nodes] = {a | a in Arcs: a.from == i};\n{int} Succ[i in Nodes] = {a.to | a in Arcs: a.from == i};\n"
     "dvar float+ f[Arcs] in 0..1;\n"
     "maximize sum(i in Nodes, a in Out[i]) a.cost * f[a] + sum(i in Nodes, j in Succ[i]) j;\n"
     "subject to { forall(i in Nodes) sum(a in Out[i]) f[a] <= 1; }",
     "Arcs = {<1, 2, 5>, <1, 3, 4>, <2, 3, 1>};", 14),
    # Some = <1,2>, <2,3> with w = 10, 20 by position; Heavy = <2,3>: 30 + 3.
    ("data by position over a computed set of tuples",
     "tuple E { int a; int b; }\n{E} Base = ...;\n{E} Some = {e | e in Base: e.a < 3};\nfloat w[Some] = ...;\n"
     "{E} Heavy = {e | e in Some: w[e] > 15};\ndvar float+ f[Some] in 0..1;\n"
     "maximize sum(e in Some) w[e] * f[e] + sum(e in Heavy) e.b;",
     "Base = {<1, 2>, <5, 1>, <2, 3>};\nw = [10, 20];", 33),
    # p = <1, 2.5>, q = <3, 0.5>: x <= 2.5 + 1.5.
    ("a single tuple by position and one in the model",
     "tuple P { int a; float b; }\nP p = ...;\nP q = <3, 0.5>;\ndvar float+ x;\nmaximize x;\n"
     "subject to { x <= p.a * p.b + q.a * q.b; }", "p = <1, 2.5>;", 4),
    ("a single tuple as a record",
     "tuple P { int a; float b; }\nP p = ...;\ndvar float+ x;\nmaximize x;\nsubject to { x <= p.a * p.b; }",
     "p = #<b: 2.5, a: 2>#;", 5),
    # hop[1] over the range 0..1 is the second tuple: cost 5; hk["q"] cost 50.
    ("tuple arrays over a range from 0 and a set of texts",
     'tuple Arc { string f; string t; float cost; }\nrange H = 0..1;\n{string} K = ...;\nArc hop[H] = ...;\n'
     "Arc hk[K] = ...;\nArc own[H] = [<\"a\", \"b\", 1>, <\"b\", \"c\", 7>];\ndvar float+ x;\nmaximize x;\n"
     'subject to { x <= hop[1].cost + hk["q"].cost + own[1].cost; }',
     'K = {"p", "q"};\nhop = [<"a", "b", 1>, <"b", "c", 5>];\nhk = #[q: <"b", "c", 50>, p: <"a", "b", 10>]#;',
     62),
]

TEAM_HEAD = """tuple Team { string name; {int} members; }
{Team} Teams = ...;
Team lead = ...;
range P = 1..4;
dvar float+ x[P] in 0..1;
dvar float+ y[Teams] in 0..10;
"""
TEAM_DATA = 'Teams = {<"a", {1, 2}>, <"b", {4}>};\nlead = #<members: {2, 3}, name: "L">#;'
DOMAIN_CASES += [
    # y[a] <= 1 + 2, y[b] <= 4.
    ("a set-valued field summed", TEAM_HEAD + "maximize sum(t in Teams) y[t];\n"
     "subject to { forall(t in Teams) y[t] <= sum(m in t.members) m; }", TEAM_DATA, 7),
    # Members 1, 2 and 4 are capped at 0.5, member 3 is not.
    ("a set-valued field as a loop domain", TEAM_HEAD + "maximize sum(p in P) x[p];\n"
     "subject to { forall(t in Teams, m in t.members) x[m] <= 0.5; }", TEAM_DATA, 2.5),
    # lead.members = {2, 3}; the set written in the model gives {1, 3}: x2 + x3 + x1 + x3.
    ("set fields of a single tuple and of tuples in the model", TEAM_HEAD +
     'tuple Fix { string name; {int} members; }\n{Fix} Fixed = {<"z", {1, 3}>};\n'
     "maximize sum(m in lead.members) x[m] + sum(f in Fixed, m in f.members) x[m];\n"
     "subject to { card(lead.members) <= 2; }", TEAM_DATA, 4),
]

JOBS_HEAD = """tuple Job { string name; int w[1..3]; }
{Job} Jobs = ...;
Job fixed = <"f", [1, 2, 3]>;
dvar float+ x[1..3] in 0..1;
"""
DOMAIN_CASES += [
    # Weights per k: 1 + 0, 0 + 5, 2 + 1; fixed.w[3] = 3: 1 + 5 + 3 + 3.
    ("an array-valued field", JOBS_HEAD + "maximize sum(j in Jobs, k in 1..3) j.w[k] * x[k] + fixed.w[3];",
     'Jobs = {<"a", [1, 0, 2]>, <"b", [0, 5, 1]>};', 12),
    ("an array-valued field in a record", JOBS_HEAD + "maximize sum(j in Jobs, k in 1..3) j.w[k] * x[k];",
     'Jobs = {#<w: [1, 0, 2], name: "a">#};', 3),
    # An array field over a named range from 0: w[0] = 4.
    ("an array-valued field over a range", "range R = 0..1;\ntuple T { float w[R]; }\nT t = ...;\n"
     "dvar float+ y;\nmaximize y;\nsubject to { y <= t.w[0]; }", "t = <[4, 9]>;", 4),
]

# An entry of a tuple's array field in the objective or a constraint: the HiGHS back end's own
# evaluation has no handler for it (it is worked out only where the data is computed).
FIELD_ELEMENT = "Expression type 'tuple_field_element' is not supported by the SciPy code generator."


@pytest.mark.parametrize("construct, model, data, optimum", DOMAIN_CASES, ids=[c[0] for c in DOMAIN_CASES])
def test_computed_data_in_models_solves(tmp_path, solver, construct, model, data, optimum):
    if solver == "scipy" and construct.startswith("an array-valued field"):
        with pytest.raises(NotImplementedError, match=re.escape(FIELD_ELEMENT)):
            solve_text(tmp_path, model, data, solver)
        return
    assert solve_text(tmp_path, model, data, solver) == ("OPTIMAL", pytest.approx(optimum))


# A named set removed inside a loop is a membership test of data; a range from the data and
# a comprehension over an enclosing loop variable: on both back ends.
@pytest.mark.parametrize("model, data, optimum", [
    # asSet(T) = {2, 3, 4}; x[c] in 0..1 weighted by c.
    ("range T = ...;\n{int} C = asSet(T) diff {3};\ndvar float+ x[C] in 0..1;\nmaximize sum(c in C) c * x[c];",
     "T = 2..4;", 6),
    ("range T = ...;\n{int} C = asSet(T);\ndvar float+ x[C] in 0..1;\nmaximize sum(c in C) c * x[c];",
     "T = 2..4;", 9),
    # i in A union B as a filter: 1..4 of 1..5.
    (SETS + "dvar float+ x[1..5] in 0..1;\nmaximize sum(i in 1..5: i in A union B) x[i];", "", 4),
    (SETS + "dvar float+ x[1..5] in 0..1;\nmaximize sum(i in 1..5: i not in A inter B) x[i];", "", 3),
    # {k + i | k in 0..1: k + i <= 3}: {1, 2}, {2, 3}, {3}: x1 + 2 x2 + 2 x3.
    ("range R = 1..3;\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i in R, j in {k + i | k in 0..1: k + i <= 3}) x[j];", "", 5),
    # i in {k | k in R: k >= i0} for each i0: the pairs i >= i0 over 1..3, weighted by i.
    ("range R = 1..3;\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i0 in R, i in R: i in {k | k in R: k >= i0}) i * x[i];", "", 14),
])
def test_set_expressions_moving_with_a_loop_solve(tmp_path, solver, model, data, optimum):
    # On the Gurobi back end a comprehension over an enclosing loop variable is a
    # Python comprehension worked out where the script's loop runs; a range from the data
    # is refused there.
    if solver == "gurobi" and model.startswith("range T = ...;"):
        with pytest.raises(SemanticError, match="Range 'T' declared as external"):
            solve_text(tmp_path, model, data, solver)
        return
    assert solve_text(tmp_path, model, data, solver) == ("OPTIMAL", pytest.approx(optimum))


def test_computed_sets_reach_the_back_ends_as_data():
    ast, data = compiled(SETS + "{int} C = A union B;\n{int} D = {i | i in C: i > 2};\n"
                         "float w[C] = [10 * i | i in C];\n")
    assert decl_named(ast, "C") == {"type": "typed_set_external", "name": "C", "element_type": "int", "lineno": 3}
    assert (data["C"], data["D"]) == ([1, 2, 3, 4], [3, 4])
    assert decl_named(ast, "w")["type"] == "parameter_external_explicit_indexed"
    assert data["w"] == {1: 10.0, 2: 20.0, 3: 30.0, 4: 40.0}


# ---------------------------------------------------------------------------
# formulas inlined where they are read: their own loop variables never capture a name
# of the place that reads them

CUM = "range R = 1..3;\nfloat d[R] = [2, 3, 4];\nfloat cum[j in R] = sum(i in R: i <= j) d[i];\n"

# cum = 2, 5, 9 (each entry the sum of d up to it); a capture makes every entry 9.
CAPTURE_CASES = [
    ("a bound reading cum[i]", CUM + "dvar float x[i in R] in 0..cum[i];\nmaximize sum(i in R) x[i];\n"
     "subject to { x[1] <= 100; }", 16),
    ("a constraint reading cum[i]", CUM + "dvar float+ y[R];\nmaximize sum(i in R) y[i];\n"
     "subject to { forall(i in R) y[i] <= cum[i]; }", 16),
    # The formula's index is i, its sum runs over j, and it is read inside sum(j in R): 2 + 5 + 9.
    ("a nested sum over the formula's own loop variable",
     "range R = 1..3;\nfloat d[R] = [2, 3, 4];\nfloat c[i in R] = sum(j in R: j <= i) d[j];\n"
     "dvar float+ z;\nmaximize z;\nsubject to { z <= sum(j in R) c[j]; }", 16),
    # y1 <= 1, y2 <= cum[1] = 2, y3 <= cum[2] = 5.
    ("an index expression naming the loop variable", CUM + "dvar float+ y[R];\nmaximize sum(i in R) y[i];\n"
     "subject to { y[1] <= 1; forall(i in 2..3) y[i] <= cum[i-1]; }", 8),
    ("a parameter declared after the formula", CUM + "int i = 2;\ndvar float+ y;\nmaximize y;\n"
     "subject to { y <= cum[i]; }", 5),
    # The second loop's range i..3 reads the first loop variable, renamed or not.
    ("a loop range reading an earlier loop variable",
     "range R = 1..3;\nfloat d[R] = [2, 3, 4];\nfloat cum[j in R] = sum(i in R, k in i..3: k == j) d[i];\n"
     "dvar float+ y[R];\nmaximize sum(k in R) y[k];\nsubject to { forall(i in R) y[i] <= cum[i]; "
     "forall(k in R) y[k] <= cum[k]; }", 16),
    # A loop variable over tuples and a tuple pattern, each named like the reader's.
    ("a loop variable over tuples", "tuple P { int i; float v; }\n{P} S = {<1, 2>, <2, 3>, <3, 4>};\n"
     "range R = 1..3;\nfloat cum[j in R] = sum(p in S: p.i <= j) p.v;\ndvar float+ y[R];\n"
     "maximize sum(p in R) y[p];\nsubject to { forall(p in R) y[p] <= cum[p]; }", 16),
    ("a tuple pattern", "tuple P { int i; float v; }\n{P} S = {<1, 2>, <2, 3>, <3, 4>};\n"
     "range R = 1..3;\nfloat cum[j in R] = sum(<i, v> in S: i <= j) v;\ndvar float+ y[R];\n"
     "maximize sum(i in R) y[i];\nsubject to { forall(i in R) y[i] <= cum[i]; forall(v in R) y[v] <= cum[v]; }",
     16),
    # x is fixed at d: e = 2, 5, 9 over the variables.
    ("a decision expression", "range R = 1..3;\nfloat d[R] = [2, 3, 4];\ndvar float x[i in R] in d[i]..d[i];\n"
     "dexpr float e[j in R] = sum(i in R: i <= j) x[i];\ndvar float+ t[R];\nmaximize sum(i in R) t[i];\n"
     "subject to { forall(i in R) t[i] <= e[i]; }", 16),
    # The comprehension's condition for the loop variable i: the members whose sum of d up
    # to them is at least 5, {2, 3}.
    ("a comprehension's condition for a loop variable",
     "range R = 1..3;\nfloat d[R] = [2, 3, 4];\ndvar float+ y[R] in 0..1;\n"
     "maximize sum(m in 1..1, i in {k | k in R: k >= m && sum(i in R: i <= k) d[i] >= 5}) y[i];", 2),
]


@pytest.mark.parametrize("construct, model, optimum", CAPTURE_CASES, ids=[c[0] for c in CAPTURE_CASES])
def test_inlined_formulas_keep_their_loop_variables_apart(tmp_path, solver, construct, model, optimum):
    assert solve_text(tmp_path, model, "", solver) == ("OPTIMAL", pytest.approx(optimum))


def test_inlined_formulas_rename_a_loop_variable_only_where_it_would_capture():
    # A decision expression is worked into each read (an array computed from data and read
    # through a loop variable is looked up among its members instead).
    inlined = CUM.replace("float cum", "dexpr float cum")

    def bound_sum(index):
        ast = _native.parse_model(inlined + f"dvar float x[{index} in R] in 0..cum[{index}];\n", [])
        return decl_named(ast, "x")["upper_bound"]["expression"]

    kept = bound_sum("k")
    assert kept["iterators"][0]["iterator"] == "i"
    assert (kept["index_constraint"]["left"]["value"], kept["index_constraint"]["right"]["value"]) == ("i", "k")
    renamed = bound_sum("i")
    fresh = renamed["iterators"][0]["iterator"]
    assert fresh != "i" and "#" in fresh
    assert (renamed["index_constraint"]["left"]["value"], renamed["index_constraint"]["right"]["value"]) == (fresh, "i")
    assert renamed["expression"]["dimensions"][0]["name"] == fresh


# ---------------------------------------------------------------------------
# infinity in the data

INFINITY_CASES = [
    # ub[1] = infinity is no bound: x1 + x2 <= 10 and x1 <= 3, x2 <= 4: 7.
    ("an upper bound", "range R = 1..2;\nfloat ub[R] = ...;\ndvar float x[i in R] in 0..ub[i];\n"
     "maximize x[1] + x[2];\nsubject to { x[1] + x[2] <= 10; x[1] <= 3; }", "ub = [infinity, 4];",
     ("OPTIMAL", 7)),
    ("a lower bound", "range R = 1..2;\nfloat lb[R] = ...;\ndvar float x[i in R] in lb[i]..5;\n"
     "minimize x[1] + x[2];\nsubject to { x[1] >= -2; }", "lb = [-infinity, 1];", ("OPTIMAL", -1)),
    ("a single-variable constraint", "float ub = ...;\ndvar float+ x;\nmaximize x;\n"
     "subject to { x <= ub; x <= 7; }", "ub = infinity;", ("OPTIMAL", 7)),
    ("a right side that always holds", "float ub = ...;\ndvar float+ x;\ndvar float+ y;\nmaximize x + y;\n"
     "subject to { x + y <= ub; x <= 2; y <= 3; }", "ub = infinity;", ("OPTIMAL", 5)),
    ("a right side that never holds", "float lb = ...;\ndvar float+ x;\ndvar float+ y;\nminimize x + y;\n"
     "subject to { x + y >= lb; x <= 2; y <= 3; }", "lb = infinity;", ("INFEASIBLE", None)),
    ("an equality with infinity", "float lb = ...;\ndvar float+ x;\ndvar float+ y;\nminimize x + y;\n"
     "subject to { x + y == lb; }", "lb = -infinity;", ("INFEASIBLE", None)),
    ("minus infinity below", "float lb = ...;\ndvar float+ x;\ndvar float+ y;\nminimize x + y;\n"
     "subject to { x + y >= lb; }", "lb = -infinity;", ("OPTIMAL", 0)),
    ("an infinite constant on the left", "float a = ...;\ndvar float+ x;\nmaximize x;\n"
     "subject to { x + a <= 4; x <= 1; }", "a = -infinity;", ("OPTIMAL", 1)),
    ("-maxint", "int a = ...;\ndvar float x;\nminimize x;\nsubject to { x >= a; }", "a = -maxint;",
     ("OPTIMAL", -2147483647)),
]


@pytest.mark.parametrize("construct, model, data, expected", INFINITY_CASES, ids=[c[0] for c in INFINITY_CASES])
def test_infinity_in_the_data(tmp_path, solver, construct, model, data, expected):
    status, objective = solve_text(tmp_path, model, data, solver)
    assert status == expected[0]
    if expected[1] is not None:
        assert objective == pytest.approx(expected[1])


BIG_FLOAT_MEMBERS = """{float} S = {1e20, 2.0, 2.5, 1e23, -3e19};
dvar float x[S] in 0..1;
dvar float y[S][1..2] in 0..1;
maximize sum(s in S) x[s] + sum(s in S, j in 1..2) y[s][j];
subject to { x[1e20] <= 0.5; forall(s in S: s >= 1e20) y[s][2] <= 0.25; x[-3e19] <= 0.125; }
"""


# Single-variable rows (read as bounds) and an implication over such elements: x[1e20] and
# x[2] at most 0.5 and 0.25, b = 0 since it only costs: 0.5 + 0.25 + 0.5.
BIG_FLOAT_BOUNDS = """{float} S = {1e20, 2.0, 2.5};
dvar float x[S] in 0..1;
dvar boolean b;
maximize sum(s in S) x[s] - b;
subject to { forall(s in S) x[s] <= 0.5; x[2.0] <= 0.25; b == 1 => x[1e20] <= 0.1; x[1e20] + x[2] >= 0; }
"""


@pytest.mark.parametrize("model, optimum", [(BIG_FLOAT_MEMBERS, 12.125), (BIG_FLOAT_BOUNDS, 1.25)],
                         ids=["members", "bounds"])
def test_whole_float_members_beyond_64_bits_name_their_columns_with_all_digits(tmp_path, solver, model, optimum):
    mod, dat = model_files(tmp_path, model, "")
    result = solve(mod, dat, solver=solver)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(optimum)
    if solver == "scipy" and model is BIG_FLOAT_MEMBERS:
        # x: 0.125 + 0.5 + 1 + 1 + 1; y: eight at 1 and two at 0.25
        assert result["solution"]["x_100000000000000000000"] == pytest.approx(0.5)
        assert result["solution"]["x_-30000000000000000000"] == pytest.approx(0.125)
        assert result["solution"]["y_99999999999999991611392_2"] == pytest.approx(0.25)
        assert {"x_2", "x_2.5", "y_2_1", "y_2.5_2"} <= set(result["solution"])


# ---------------------------------------------------------------------------
# errors: one line, with the line of the construct

PARSE_ERRORS = [
    ("a membership test of such a comprehension", "range R = 1..2;\ndvar float x[R];\n"
     "minimize sum(i in R, j in R: j in {k + i | k in R}) x[j];", 3,
     "a set comprehension that uses the loop variable of an enclosing loop and computes its members cannot be "
     "tested for membership"),
    ("a set of tuples given texts", "tuple P { int a; }\n{string} S = {\"a\"};\n{P} T = S union S;", 3,
     "set 'T' is declared {P} but its expression gives members of type string"),
    ("a comprehension over a variable", "range R = 1..2;\ndvar float x[R];\nfloat c[R] = [x[i] | i in R];", 3,
     "the array 'c' is computed from decision variables"),
    ("a set comprehension filtered by a variable", "dvar float+ x[1..3];\n{int} C = {i | i in 1..3: x[i] > 0};",
     2, "a set comprehension is data: its members and condition cannot use decision variables"),
    ("a set of variables", "dvar float+ x[1..3];\n{float} C = {x[1], 2};", 2,
     "the members of a set are data: they cannot be decision variables"),
    ("a dimension over a set that moves with another dimension",
     "range R = 1..2;\nfloat c[i in R][j in R diff {i}] = i + j;", 2,
     "a dimension cannot be a set that uses the index of another dimension"),
    ("a single tuple indexed", "tuple P { int a; }\nP p = <1>;\ndvar float x;\nminimize p[1].a * x;", 4,
     "'p' is a single tuple, not an array"),
    ("a comprehension without its bar", "{int} C = {i | i in 1..2", 1, "expected '}'"),
    ("an array field of tuples", "tuple P { int a; }\ntuple T {\n  string name;\n  P w[1..2];\n}", 4,
     "an array field holds int, float, boolean or string values"),
    ("an array field over a range from the data", "range R = ...;\ntuple T { int w[R]; }", 2,
     "the range of an array field must be written in the model with constant ends"),
    ("an array field without its index", "tuple T { int w[1..2]; }\nT t = <[1, 2]>;\ndvar float x;\n"
     "minimize t.w * x;", 4, "the field 'w' is an array; write w[index]"),
    ("an array field of the wrong length in the model", "tuple T { int w[1..2]; }\nT t = <[1, 2, 3]>;", 2,
     "the array field 'w' has 2 entries, got 3"),
]


@pytest.mark.parametrize("construct, text, line, message", PARSE_ERRORS, ids=[c[0] for c in PARSE_ERRORS])
def test_parse_errors_name_the_construct_and_line(construct, text, line, message):
    with pytest.raises(SemanticError) as err:
        _native.parse_model(text)
    assert err.value.lineno == line
    assert message in err.value.message


DATA_ERRORS = [
    ("a computed set given in the data", SETS + "{int} C = A union B;\n", "C = {1};", 3,
     "'C' is computed in the model, so the data must not give it a value"),
    ("a fraction in a set of ints", "float d[1..2] = ...;\n{int} C = {d[i] | i in 1..2};\n", "d = [1, 2.5];", 2,
     "Set 'C' is declared {int}, but its expression gives the member 2.5, which is not a whole number"),
    ("an array comprehension of the wrong length", "range R = 1..3;\nfloat c[R] = [i | i in 1..2];\n", "", 2,
     "the comprehension of 'c' gives 2 values, but its dimension has 3 members"),
    ("an array comprehension of two dimensions", "range R = 1..2;\nfloat c[R][R] = [i | i in R];\n", "", 2,
     "an array comprehension gives a one-dimensional array"),
    ("a key given twice", "range R = 1..2;\nfloat c[R] = [1 : i | i in R];\n", "", 2,
     "the comprehension of 'c' gives the key 1 twice"),
    ("a key outside the dimension", "range R = 1..2;\nfloat c[R] = [i + 5 : i | i in R];\n", "", 2,
     "the comprehension of 'c' gives the key 6, which is not a member of its dimension"),
    ("a texts' comprehension into floats", '{string} S = {"a"};\nfloat c[S] = [s | s in S];\n', "", 2,
     "Parameter 'c' is declared float, but its comprehension gives the value 'a'"),
    ("data by position over a computed set of tuples of another size",
     "tuple E { int a; }\n{E} B = {<1>, <2>};\n{E} S = B diff {<2>};\nfloat w[S] = ...;\n", "w = [1, 2];", 4,
     "Parameter 'w' has 2 items but set of tuples 'S' has 1 members"),
    ("infinity as an int", "int a = ...;\n", "a = infinity;", 1,
     "Parameter 'a' is declared int, but the data gives the value inf, which is not a finite number"),
    ("a number too large for a float", "float a = ...;\n", "a = 1e400;", 1,
     "Parameter 'a' is declared float, but the data gives the value inf, which is not a finite number"),
    # data that does not fit its declaration: no line
    ("an array of sets given values", "{int} S[1..2] = ...;\n", "S = [1, 2];", None, "where a set {...} is expected"),
    ("an array of sets of ints given a text", "{int} S[1..2] = ...;\n", 'S = [{1}, {"a"}];', 1,
     "Array of sets 'S' is declared {int}, but the data gives the member 'a'"),
    ("an array of sets of ints given a fraction", "{int} S[1..2] = ...;\n", "S = #[1: {1}, 2: {2.5}]#;", 1,
     "Array of sets 'S' is declared {int}, but the data gives the member 2.5, which is not a whole number"),
]


@pytest.mark.parametrize("construct, head, data, line, message", DATA_ERRORS, ids=[c[0] for c in DATA_ERRORS])
def test_errors_of_computed_data_name_their_line(tmp_path, construct, head, data, line, message):
    model = head + "dvar float+ y;\nminimize y;\n"
    with pytest.raises(SemanticError) as err:
        solve_text(tmp_path, model, data)
    assert err.value.lineno == line
    assert message in err.value.message


@pytest.mark.parametrize("objective, data, line, message", [
    # the data's errors name their line of the data
    ("j.w[k] * x[k]", 'Jobs = {<"a", [1, 0]>};', 1,
     "Data for 'Jobs': the field 'w' of a tuple of type 'Job' is an array of 3 entries, but the data gives 2 entries"),
    ("j.w[k] * x[k]", 'Jobs = {<"a", [1, 0.5, 2]>};', 1,
     "Field 'w' of 'Jobs' is declared int, but the data gives the value 0.5, which is not a whole number"),
])
def test_array_fields_out_of_range_or_shape_are_errors(tmp_path, objective, data, line, message):
    with pytest.raises(SemanticError) as err:
        solve_text(tmp_path, JOBS_HEAD + f"maximize sum(j in Jobs, k in 1..3) {objective};", data)
    assert err.value.lineno == line
    assert message in err.value.message


def test_an_index_outside_an_array_field_stops_a_set_the_model_computes(tmp_path):
    # Where the data is computed the HiGHS back end reads the field's entries, and checks the index.
    model = JOBS_HEAD + "{int} B = {j.w[k + 1] | j in Jobs, k in 1..3};\nmaximize sum(b in B) x[1];"
    with pytest.raises(SemanticError, match=r"Index 4 is outside the array field 'w' \(1\.\.3\)") as err:
        solve_text(tmp_path, model, 'Jobs = {<"a", [1, 0, 2]>};')
    assert err.value.lineno == 5


@pytest.mark.parametrize("shift", ["k - 1", "k + 1"])
def test_an_index_outside_an_array_field_stops_the_gurobi_script(tmp_path, gurobipy, shift):
    # k - 1 = 0 would be position -1, the last entry, if nothing checked it.
    model = JOBS_HEAD + f"maximize sum(j in Jobs, k in 1..3) j.w[{shift}] * x[k];"
    with pytest.raises(SemanticError, match=r"is outside the array field 'w' \(1\.\.3\)") as err:
        solve_text(tmp_path, model, 'Jobs = {<"a", [1, 0, 2]>};', "gurobi")
    assert err.value.lineno == JOBS_HEAD.count("\n") + 1


def test_a_set_field_needs_a_set_in_the_data(tmp_path):
    with pytest.raises(SemanticError) as err:
        solve_text(tmp_path, TEAM_HEAD + "maximize sum(t in Teams) y[t];",
                   'lead = <"L", {1}>;\nTeams = {<"a", 3>};')
    assert err.value.lineno == 2
    assert ("Data for 'Teams': the field 'members' of a tuple of type 'Team' is a set, but the data gives an "
            "integer") in err.value.message


@pytest.mark.parametrize("data", ["p = 3;", "p = [<1, 2.5>];"])
def test_a_single_tuple_needs_a_tuple_in_the_data(tmp_path, data):
    model = "tuple P { int a; float b; }\nP p = ...;\ndvar float+ x;\nmaximize x;\nsubject to { x <= p.a; }"
    with pytest.raises(SemanticError, match="Data for tuple 'p' must be a tuple <...>"):
        solve_text(tmp_path, model, data)


@pytest.mark.parametrize("objective, constraint", [("a * x", "x >= 1"), ("x", "a * x + y <= 4; x <= 5")])
def test_an_infinite_coefficient_is_a_clear_error_on_the_gurobi_road(tmp_path, gurobipy, objective, constraint):
    model = (f"float a = ...;\ndvar float+ x;\ndvar float+ y;\nmaximize {objective};\n"
             f"subject to {{\n  {constraint};\n}}")
    with pytest.raises(SemanticError, match="multiplied by infinity or nan .from the data.: infinity may stand as a "
                                            "bound or as a right side, never as a coefficient"):
        solve_text(tmp_path, model, "a = infinity;", "gurobi")


@pytest.mark.parametrize("objective, constraint", [("a * x", "x >= 1"), ("x", "a * x + y <= 4; x <= 5")])
def test_an_infinite_coefficient_is_an_error_without_a_line(tmp_path, objective, constraint):
    model = (f"float a = ...;\ndvar float+ x;\ndvar float+ y;\nmaximize {objective};\n"
             f"subject to {{\n  {constraint};\n}}")
    with pytest.raises(SemanticError) as err:
        solve_text(tmp_path, model, "a = infinity;")
    assert err.value.lineno is None  # the sparse back end names no line
    assert "multiplied by infinity: infinity may stand as a bound or as a right side, never as a coefficient" in (
        err.value.message)


# ---------------------------------------------------------------------------
# whole models

NETWORK_MOD = """// Shortest-path flow over the arcs that a comprehension keeps.
tuple Arc { int from; int to; }
int n = ...;
range Nodes = 1..n;
float dist[Nodes][Nodes] = ...;
float far = ...;
{Arc} Arcs = {<i, j> | i in Nodes, j in Nodes: i != j && dist[i][j] < far};
{int} Source = {1};
{int} Sink = {n};
{int} Inner = Nodes diff (Source union Sink);
float supply[i in Nodes] = (i in Source) - (i in Sink);
dvar float+ flow[Arcs];
minimize sum(a in Arcs) dist[a.from][a.to] * flow[a];
subject to {
  forall(i in Nodes)
    sum(a in Arcs: a.from == i) flow[a] - sum(a in Arcs: a.to == i) flow[a] == supply[i];
  forall(k in Inner) sum(a in Arcs: a.to == k) flow[a] <= 1;
}
"""
NETWORK_DAT = """n = 4;
far = 100;
dist = [[0, 4, 1, 100],
        [4, 0, 2, 1],
        [100, 2, 0, 5],
        [100, 1, 5, 0]];
"""


def shortest_path(dist, far):
    n = len(dist)
    best = float("inf")
    for k in range(0, n - 1):
        for middle in itertools.permutations(range(1, n - 1), k):
            path = (0,) + middle + (n - 1,)
            if all(dist[a][b] < far for a, b in zip(path, path[1:])):
                best = min(best, sum(dist[a][b] for a, b in zip(path, path[1:])))
    return best


# Membership tests of data in the filters: the HiGHS road.
def test_shortest_path_over_arcs_from_a_comprehension(tmp_path):
    solver = "scipy"
    dist = [[0, 4, 1, 100], [4, 0, 2, 1], [100, 2, 0, 5], [100, 1, 5, 0]]
    # 1 -> 3 -> 2 -> 4: 1 + 2 + 1 = 4, found by enumerating the simple paths.
    assert shortest_path(dist, 100) == 4
    assert solve_text(tmp_path, NETWORK_MOD, NETWORK_DAT, solver) == ("OPTIMAL", pytest.approx(4))


SHIFTS_MOD = """// Staff shifts: who may work a shift is an array of sets; a single tuple holds the limits.
tuple Limits { int maxShifts; float overtime; }
{string} Staff = ...;
range Shifts = 1..3;
{string} Able[Shifts] = ...;
{string} Senior = ...;
Limits lim = ...;
float wage[Staff] = ...;
int need[Shifts] = [2, 1, 2];
{string} Juniors = Staff diff Senior;
dvar boolean work[Staff][Shifts];
minimize sum(s in Staff, t in Shifts) wage[s] * work[s][t]
       + lim.overtime * sum(s in Juniors, t in Shifts) work[s][t];
subject to {
  forall(t in Shifts) sum(s in Able[t]) work[s][t] >= need[t];
  forall(t in Shifts, s in Staff diff Able[t]) work[s][t] == 0;
  forall(s in Staff) sum(t in Shifts) work[s][t] <= lim.maxShifts;
  forall(t in Shifts) sum(s in Senior inter Able[t]) work[s][t] >= 1;
}
"""
SHIFTS_DAT = """Staff = {"ann", "bob", "cat", "dan"};
Able = #[1: {"ann", "bob", "cat"}, 2: {"bob", "dan"}, 3: {"ann", "cat", "dan"}]#;
Senior = {"ann", "dan"};
lim = #<overtime: 0.5, maxShifts: 2>#;
wage = [3, 2, 1, 2];
"""


def shifts_by_enumeration():
    staff = ["ann", "bob", "cat", "dan"]
    able = {1: {"ann", "bob", "cat"}, 2: {"bob", "dan"}, 3: {"ann", "cat", "dan"}}
    senior = {"ann", "dan"}
    wage = dict(zip(staff, [3, 2, 1, 2]))
    need = {1: 2, 2: 1, 3: 2}
    cells = [(s, t) for s in staff for t in (1, 2, 3)]
    best = None
    for bits in itertools.product((0, 1), repeat=len(cells)):
        w = dict(zip(cells, bits))
        if any(w[s, t] and s not in able[t] for s, t in cells):
            continue
        if any(sum(w[s, t] for s in able[t]) < need[t] for t in need):
            continue
        if any(sum(w[s, t] for t in need) > 2 for s in staff):
            continue
        if any(sum(w[s, t] for s in senior & able[t]) < 1 for t in need):
            continue
        cost = sum(wage[s] * w[s, t] for s, t in cells) + 0.5 * sum(w[s, t] for s, t in cells if s not in senior)
        best = cost if best is None else min(best, cost)
    return best


def test_staff_shifts_with_arrays_of_sets_against_enumeration(tmp_path, solver):
    assert solve_text(tmp_path, SHIFTS_MOD, SHIFTS_DAT, solver) == (
        "OPTIMAL", pytest.approx(shifts_by_enumeration()))


BLEND_MOD = """// Blending over foods that set operations choose, with a single tuple of specs.
tuple Spec { float minFat; float budget; }
{string} Grains = ...;
{string} Meats = ...;
{string} Banned = ...;
{string} All = Grains union Meats;
float fat[All] = ...;
float price[All] = ...;
{string} Foods = All diff Banned;
{string} Rich = {f | f in Foods: fat[f] >= 10};
float cap[Foods] = ...;
Spec spec = ...;
dvar float+ use[f in Foods] in 0..cap[f];
minimize sum(f in Foods) price[f] * use[f];
subject to {
  sum(f in Foods) use[f] == 1;
  sum(f in Foods) fat[f] * use[f] >= spec.minFat;
  sum(f in Rich) use[f] <= 0.5;
  sum(f in Foods) price[f] * use[f] <= spec.budget;
}
"""
BLEND_DAT = """Grains = {"corn", "oats"};
Meats = {"beef", "pork"};
Banned = {"pork"};
fat = #[corn: 4, oats: 7, beef: 20, pork: 25]#;
price = #[corn: 1, oats: 2, beef: 5, pork: 3]#;
cap = #[corn: infinity, oats: infinity, beef: 0.6]#;
spec = <9, 100>;
"""


def test_blend_over_set_operations(tmp_path, solver):
    # Foods = corn, oats, beef; Rich = beef. Corn and beef: 4 + 16 b >= 9 gives b = 5/16 at
    # cost 1 + 4 b = 2.25; oats has reduced cost 2 - (0 + 7 * 0.25) = 0.25 >= 0 against the
    # duals (0, 0.25) of that basis, so 2.25 is the optimum (pork, cheaper in fat, is banned).
    assert solve_text(tmp_path, BLEND_MOD, BLEND_DAT, solver) == ("OPTIMAL", pytest.approx(2.25))


# ---------------------------------------------------------------------------
# a name already bound inside a tuple pattern matches its value; membership binds
# tighter than && and ||

PATTERN_CASES = [
    # Each w needs its own member of C: h[<a, x>] = h[<b, x>] = 1.
    ("an outer loop variable selects members",
     'tuple P { string w; string d; }\n{string} W = {"a", "b"};\n{P} C = {<"a", "x">, <"b", "x">};\n'
     "dvar float+ h[C];\nminimize sum(c in C) h[c];\nsubject to { forall(w in W) sum(<w, d> in C) h[<w, d>] >= 1; }",
     "", 2),
    # The link A-B carries p1 and p2 together (at most 5), A-C carries p1 (at most 4 by its
    # own bound): 5 + 4. Read as fresh names, one row would bound all three routes by 5.
    ("two outer loop variables in a three-field pattern",
     "tuple Route { string p; string o; string d; }\n{string} Cities = ...;\n{Route} Routes = ...;\n"
     "float Capacity = 5;\ndvar float+ Trans[Routes] in 0..4;\nmaximize sum(r in Routes) Trans[r];\n"
     "subject to { forall(o, d in Cities) sum(<p, o, d> in Routes) Trans[<p, o, d>] <= Capacity; }",
     'Cities = {"A", "B", "C"};\nRoutes = {<"p1", "A", "B">, <"p2", "A", "B">, <"p1", "A", "C">};', 9),
    # Heads of the arcs out of i: {2, 3}, {3}, {}: y >= 2, 1, 0.
    ("the index of a computed array of sets",
     "{int} V = {1, 2, 3};\ntuple Arc { int i; int j; }\n{Arc} A = {<1, 2>, <1, 3>, <2, 3>};\n"
     "{int} NbsO[i in V] = {j | <i, j> in A};\ndvar float+ y[V];\nminimize sum(i in V) y[i];\n"
     "subject to { forall(i in V) y[i] >= card(NbsO[i]); }", "", 3),
    # home = 2: only the arcs out of 2 (weights 3 and 4) are bounded by 1, the others by 10.
    ("a scalar parameter selects members",
     "tuple Arc { int i; int j; }\n{Arc} A = {<1, 2>, <2, 3>, <2, 4>};\nint home = 2;\n"
     "dvar float+ f[A] in 0..10;\nmaximize sum(a in A) f[a];\n"
     "subject to { forall(<home, j> in A) f[<home, j>] <= 1; }", "", 12),
    # <i, i> keeps the loops <2, 2> and <3, 3>: their two columns at most 1, <1, 2> at 10.
    ("a name repeated inside one pattern",
     "tuple Arc { int i; int j; }\n{Arc} A = {<1, 2>, <2, 2>, <3, 3>};\ndvar float+ f[A] in 0..10;\n"
     "maximize sum(a in A) f[a];\nsubject to { sum(<i, i> in A) f[<i, i>] <= 1; }", "", 11),
    # t + 1 in S && t >= 2 keeps t = 2, 3.
    ("membership before &&",
     "{int} S = {1, 2, 3, 4, 6};\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n"
     "subject to { forall(t in S: t + 1 in S && t >= 2) x[t] >= t; }", "", 5),
    # (t + 1 in R) || (t == 6 && t not in {1}) keeps every member: 1 + 2 + 3 + 4 + 6; the
    # second loop, (t in S) == (t >= 3), asks x[t] >= 0.5 of 3, 4 and 6, which holds.
    ("membership before || and ==",
     "{int} S = {1, 2, 3, 4, 6};\nrange R = 1..5;\ndvar float+ x[S];\nminimize sum(s in S) x[s];\n"
     "subject to { forall(t in S: t + 1 in R || t == 6 && t not in {1}) x[t] >= t;\n"
     "  forall(t in S: (t in S) == (t >= 3)) x[t] >= 0.5; }", "", 16),
]


@pytest.mark.parametrize("construct, model, data, optimum", PATTERN_CASES, ids=[c[0] for c in PATTERN_CASES])
def test_bound_names_in_patterns_and_membership_in_filters(tmp_path, solver, construct, model, data, optimum):
    assert solve_text(tmp_path, model, data, solver) == ("OPTIMAL", pytest.approx(optimum))


# ---------------------------------------------------------------------------
# the grammar document's examples run as shown

def grammar_block(marker):
    text = (pathlib.Path(__file__).resolve().parent.parent / "src" / "zarvo" / "grammars" /
            "Zarvo grammar.md").read_text(encoding="utf-8")
    found = [b for b in text.split("```")[1::2] if marker in b]
    assert len(found) == 1, marker
    return found[0]


@pytest.mark.parametrize("marker, data, optimum", [
    # Odd = {1, 3}, A symdiff {1, 3} = {2}, three pairs; x2, x3 <= 0.5 (Both): 1 + 0.5 + 0.5 + 3.
    ("{int} Both = A inter B;", "B = {2, 3, 4};", 5),
    # 2 * 1.5 + 0.5.
    ("Limits lim = ...;", "lim = #<rate: 1.5, maxShifts: 2>#;", 3.5),
    # 2 x1 + x2, x1 + x2 + x3 and x2 + 2 x3: 3 (x1 + x2 + x3) with x <= 10.
    ("{string} Able[1..2] = ...;", 'Able = #[2: {"cat"}, 1: {"ann", "bob"}]#;', 90),
    # 4 + 7 + 2 + 4 + 6.
    ("float twice[R] = [2 * i | i in R];", "", 23),
    # Team a caps x1, x2 at 0.5 * 1 + 0, team b caps x4 at 0 + 3 (no cap below 1): 0.5 + 0.5 + 1 + 1.
    ("tuple Team { string name; {int} members; float w[1..2]; }",
     'Teams = {<"a", {1, 2}, [1, 0]>, <"b", {4}, [0, 3]>};', 3),
    # Into 2: <1, 2>; into 3: <1, 3> or <2, 3>; y = card(Succ) = 2, 1, 0: 2 + 3.
    ("{int} Succ[i in V] = {j | <i, j> in A};", "", 5),
    # t = 2, 3.
    ("forall(t in S: t + 1 in S && t >= 2)", "", 5),
])
def test_the_grammar_documents_examples_run(tmp_path, solver, marker, data, optimum):
    if solver == "scipy" and "float w[1..2]" in marker:  # the array field read in a constraint
        with pytest.raises(NotImplementedError, match=re.escape(FIELD_ELEMENT)):
            solve_text(tmp_path, grammar_block(marker), data, solver)
        return
    assert solve_text(tmp_path, grammar_block(marker), data, solver) == ("OPTIMAL", pytest.approx(optimum))
