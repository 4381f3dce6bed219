"""Both back ends give the same answers on the same models.

A table of small models, each with an optimum worked out by hand (the comment beside it
says how), solved by the sparse back end and by the Gurobi one; a model that one back end
refuses is refused by the other too, with the same kind of error, save where the table
gives each back end its own outcome. Then random data
sections (sets of ints and texts in random order, ranges starting below 1, positional,
keyed and nested data, per-element bounds, sets of tuples of two and three fields) whose
optimum follows from the data alone: every variable sits at the bound the objective pushes
it to, so the optimum is a sum over the data that the generator computes itself.
"""

from __future__ import annotations

import itertools
import random

import pytest

import zarvo
from model_files import model_files
from zarvo.diagnostics import SemanticError

SOLVERS = ["scipy", "gurobi"]
NO_DATA_FOR_A = ("Semantic Error (Line 1): Parameter 'a' declared in .mod but not found in .dat file. Add '= ...;' "
                 "to explicitly declare it as external if intended.")


@pytest.fixture(params=SOLVERS)
def solver(request):
    """Each back end in turn; the Gurobi one through the `gurobipy` fixture (skipped or
    failed as it says when gurobipy cannot be imported)."""
    if request.param == "gurobi":
        request.getfixturevalue("gurobipy")
    return request.param


def solve(tmp_path, model, data, solver):
    mod, dat = model_files(tmp_path, model, data)
    return zarvo.solve(mod, dat, solver=solver)


ARCS = ("tuple Arc { string o; string d; } {Arc} Arcs = ...; {int} T = ...; float c[Arcs][T] = ...;\n"
        "dvar float x[Arcs][T] in 0..1;\nmaximize sum(a in Arcs, t in T) c[a][t]*x[a][t] + c[<\"b\",\"c\">][2];")

X_SPELLED_ALIKE = "{string} A = {\"a_b\", \"a\"}; {string} B = {\"c\", \"b_c\"};\ndvar int x[A][B] in 0..10;\n"

# (name, model, data, optimum); an optimum that is a text is the start of the error
# message both back ends give instead.
CASES = [
    # --- bounds: each element's own bound
    ("bound over a set in its own order",  # x[3] <= cap[3] = 7
     "{int} T = {3, 1, 2}; float cap[1..3] = ...;\n"
     "dvar float x[i in T] in 0..cap[i]; maximize x[3];", "cap = [5, 6, 7];", 7),
    ("bound over a range starting at 2",  # x[3] + x[4] at 6 + 7
     "range R = 2..4; float cap[R] = [5, 6, 7];\n"
     "dvar float x[i in R] in 0..cap[i]; maximize sum(i in R) x[i] - x[2];", None, 13),
    ("bound over another range",  # cap[1] + cap[2]
     "float cap[0..2] = [5, 6, 7];\ndvar float x[i in 1..2] in 0..cap[i]; maximize sum(i in 1..2) x[i];",
     None, 13),
    ("bound shifted along a range",  # 5 + 6 + 7
     "range R = 0..2; float cap[1..3] = [5, 6, 7];\n"
     "dvar float x[i in R] in 0..cap[i+1]; maximize sum(i in R) x[i];", None, 18),
    ("bounds on two dimensions",  # lower bounds 1+2+3+4, and x["a"][2] once more
     "{string} S = {\"b\", \"a\"}; float cap[S][1..2] = [[1, 2], [3, 4]];\n"
     "dvar float x[s in S][t in 1..2] in cap[s][t]..10*cap[s][t];\n"
     "minimize sum(s in S, t in 1..2) x[s][t] + x[\"a\"][2];", None, 14),
    ("bound over a set of tuples",  # 1*3 + 2*4
     "tuple P { int a; string b; } {P} S = {<1, \"a\">, <2, \"b\">}; float cap[S] = [3, 4];\n"
     "dvar float x[s in S] in 0..cap[s]; maximize sum(s in S) s.a*x[s];", None, 11),
    ("bound read on one dimension of two",  # 2 * (7 + 5 + 6)
     "{int} T = {3, 1, 2}; float cap[1..3] = [5, 6, 7];\n"
     "dvar int x[i in T][1..2] in 0..cap[i]; maximize sum(i in T, j in 1..2) x[i][j];", None, 36),
    ("bound read on the second dimension of two",  # 2 * (7 + 5 + 6)
     "{int} T = {3, 1, 2}; float cap[1..3] = [5, 6, 7];\n"
     "dvar int x[1..2][i in T] in 0..cap[i]; maximize sum(i in T, j in 1..2) x[j][i];", None, 36),
    ("keyed bound with a key missing",
     "{int} T = {3, 1, 2}; float cap[T] = ...;\n"
     "dvar float x[i in T] in 0..cap[i]; maximize sum(i in T) x[i];", "cap = #[1: 5, 2: 6]#;",
     {"scipy": "Semantic Error:", "gurobi": "Semantic Error (Line 2)"}),
    # --- arrays of sets read at a literal or computed index
    ("array of sets at a literal index",  # 3 + 4
     "{int} S[1..2] = [{1, 2}, {3, 4}]; dvar float x[1..4] in 0..1; maximize sum(j in S[2]) j*x[j];", None, 7),
    ("array of sets at a computed index",  # 3 + 4, then x[1] + x[2] once more... over S[k]
     "{int} S[1..2] = [{1, 2}, {3, 4}]; int k = 1; dvar float x[1..4] in 0..1;\n"
     "maximize sum(j in S[k + 1]) j*x[j] + sum(j in S[k]) x[j];", None, 9),
    ("array of sets over a range from 0",  # 3 + 4 + (x1 + x2) + card(S[0])
     "{int} S[0..1] = [{1, 2}, {3, 4}]; int k = 1; dvar float x[1..4] in 0..1;\n"
     "maximize sum(j in S[k]) j*x[j] + sum(j in S[k-1]) x[j] + card(S[0]);", None, 11),
    ("array of sets of two dimensions",  # x[3] only
     "{int} S[1..2][0..1] = [[{1}, {2}], [{3}, {4}]]; dvar float x[1..4] in 0..1;\n"
     "maximize sum(j in S[2][0]) j*x[j];", None, 3),
    ("array of sets from the data",  # 3 + 4
     "{int} S[1..2] = ...; dvar float x[1..4] in 0..1; maximize sum(j in S[2]) j*x[j];",
     "S = [{1, 2}, {3, 4}];", 7),
    # --- keyed data nested over a set of tuples of two fields
    ("keyed rows over a set of tuples and a set",  # T = {2, 1}: rows by position, 1+2+3+4 and c[<b,c>][2] = 3
     ARCS, 'Arcs = {<"a","b">, <"b","c">}; T = {2, 1}; c = #[<"a","b">: [1, 2], <"b","c">: [3, 4]]#;', 13),
    ("keyed data nested over a set of tuples",  # 1+2+3+4 and c[<b,c>][2] = 4
     ARCS, 'Arcs = {<"a","b">, <"b","c">}; T = {2, 1};\n'
     'c = #[<"b","c">: #[2: 4, 1: 3]#, <"a","b">: #[1: 1, 2: 2]#]#;', 14),
    ("keyed data nested over a set of tuples and a range",  # 1+2+3+4 and c[<b,c>][2] = 4
     ARCS.replace("{int} T = ...;", "range T = 1..2;"),
     'Arcs = {<"a","b">, <"b","c">}; c = #[<"a","b">: #[1: 1, 2: 2]#, <"b","c">: #[1: 3, 2: 4]#]#;', 14),
    ("positional data over a set of tuples and a set",  # as the keyed rows
     ARCS, 'Arcs = {<"a","b">, <"b","c">}; T = {2, 1}; c = [[1, 2], [3, 4]];', 13),
    ("nested keyed data without a member",
     ARCS, 'Arcs = {<"a","b">, <"b","c">}; T = {2, 1}; c = #[<"a","b">: #[1: 1, 2: 2]#]#;',
     {"scipy": "Semantic Error:", "gurobi": "Semantic Error (Line 3)"}),
    # --- tuples of numbers and loop indices as an index
    ("a tuple of numbers as an index",  # x[<2, 3>] at its bound
     "tuple P { int a; int b; } {P} S = {<2, 3>, <1, 2>}; dvar float x[S] in 0..5; maximize x[<2, 3>];", None, 5),
    ("tuples of loop indices as an index",  # x[<1,2>] <= 4, x[<2,3>] <= 5
     "tuple P { int a; int b; } {P} S = {<1, 2>, <2, 3>}; float f[S] = [4, 5]; dvar float x[S] in 0..9;\n"
     "maximize x[<2, 3>] + x[<1, 2>]; subject to { forall(i in 1..2) x[<i, i+1>] <= f[<i, i+1>]; }", None, 9),
    ("a tuple of a text and data as an index",  # x[<v,3>] <= f[<u,2>] = 4, x[<u,2>] <= 1
     "tuple P { string a; int b; } {P} S = {<\"u\", 2>, <\"v\", 3>}; float f[S] = [4, 5]; int k = 3;\n"
     "dvar float x[S] in 0..100; maximize sum(s in S) x[s];\n"
     "subject to { x[<\"v\", k>] <= f[<\"u\", k-1>]; x[<\"u\", 2>] <= 1; }", None, 5),
    # --- arrays of tuples over a set of tuples
    ("an array of tuples over a set of tuples written in the model",  # 6 + 8 + 5
     "tuple P { int a; int b; } {P} S = {<1, 2>, <2, 3>}; P arr[S] = [<5, 6>, <7, 8>];\n"
     "dvar float x in 0..100; maximize x; subject to { x <= sum(s in S) arr[s].b + arr[<1, 2>].a; }", None, 19),
    ("an array of tuples over a set of tuples from keyed data",  # as above
     "tuple P { int a; int b; } {P} S = ...; P arr[S] = ...;\n"
     "dvar float x in 0..100; maximize x; subject to { x <= sum(s in S) arr[s].b + arr[<1, 2>].a; }",
     "S = {<1, 2>, <2, 3>}; arr = #[<2, 3>: <7, 8>, <1, 2>: <5, 6>]#;", 19),
    # --- the shape of data written in the model; parameters nobody gives or reads
    ("ragged data over a set written in the model",
     "{int} S = {1, 2}; float a[S][1..2] = [[1, 2], [3]]; dvar float x in 0..1; maximize x;", None,
     "Semantic Error: Parameter 'a'"),  # data that does not fit: no line
    ("ragged data over two sets written in the model",
     "{string} S = {\"a\", \"b\"}; float a[S][S] = [[1, 2], [3]]; dvar float x in 0..1; maximize x;", None,
     "Semantic Error: Parameter 'a'"),
    # a parameter without data: the Gurobi back end refuses it at its declaration, read or not
    ("an unused array without data",  # x at 1
     "float a[1..2]; dvar float x in 0..1; maximize x;", None, {"scipy": 1, "gurobi": NO_DATA_FOR_A}),
    ("an unused number without data",  # x at 1
     "float a; dvar float x in 0..1; maximize x;", None, {"scipy": 1, "gurobi": NO_DATA_FOR_A}),
    ("a read of an array without data",
     "float a[1..2]; dvar float x in 0..1; maximize x;\nsubject to { forall(i in 1..2) x <= a[i]; }", None,
     {"scipy": "Semantic Error:", "gurobi": NO_DATA_FOR_A}),
    # --- && and || of data are truth values 0 or 1
    ("1 && 2 is 1",  # x >= 5
     "int a = 2; dvar float x in 0..100; minimize x; subject to { x >= (1 && a) * 5; }", None, 5),
    ("0 || 2 is 1, 2 && 3 is 1",  # x >= 5 + 1
     "int a = 2; int b = 0; dvar float x in 0..100; minimize x;\n"
     "subject to { x >= (b || a) * 5 + (a && 3); }", None, 6),
    ("truth values of data in filters and products",  # x[3] in the filter, x[1] + x[3] weighted 1, 100 for !a[2]
     "int a[1..3] = [2, 0, 3]; dvar float x[1..3] in 0..10;\n"
     "maximize sum(i in 1..3: a[i] && i > 1) x[i] + sum(i in 1..3) (a[i] || 0) * x[i] + (!a[2]) * 100;", None, 130),
    # --- written-out sums, names of builtins, nonlinear terms
    ("a sum of 200 written-out terms",  # every x at 1
     "dvar float x[1..200] in 0..1;\nmaximize " + " + ".join(f"x[{i}]" for i in range(1, 201)) + ";", None, 200),
    ("a chain of + and - written out",  # x = 3: 3 - (2 - 3) - 3 + (3 - 1)
     "dvar int x in 0..3; maximize x - (2 - x) - 3 + (x - 1);\n"
     "subject to { x - 1 - 1 + 2 * (x - 1) <= 5; }", None, 3),
    ("a variable named all",  # x is 0 or 2; all >= 1 needs x <= 1: all = 3, x = 0 (3) beats all < 1, x = 2
     "dvar float all in 0..3; dvar int x in 0..2; maximize all + x;\n"
     "subject to { x != 1; all >= 1 => x <= 1; }", None, 3),
    ("names of other builtins",  # 1 + 2 + 3
     "int sorted = 1; int next = 2; dvar float any in 0..3; maximize sorted + next + any;", None, 6),
    # a parameter spelled as a column of an array is the parameter, not the column
    ("a parameter named as an element's column",  # x[1] >= 7 - 5, x[2] >= 5 + 1: 2 * 2 + 6
     "float x_1 = 5; dvar float+ x[1..2]; minimize 2 * x[1] + x[2];\n"
     "subject to { x[1] + x_1 >= 7; x[2] >= x_1 + 1; }", None, 10),
    ("a parameter named as an element's column, integers and a strict row",  # x[1] > 2: 2 * 3 + 6
     "float x_1 = 5; dvar int x[1..2] in 0..10; minimize 2 * x[1] + x[2];\n"
     "subject to { x[1] + x_1 > 7; x[2] >= x_1 + 1; }", None, 12),
    ("a parameter named as an element's column over texts",  # x["a"] >= 3 - 1, x["b"] >= 2 * 1
     "{string} S = {\"a\", \"b\"}; int x_a = 1; dvar float+ x[S]; minimize sum(s in S) x[s];\n"
     "subject to { x[\"a\"] + x_a >= 3; x[\"b\"] >= 2 * x_a; }", None, 4),
    # reads outside the range that a filter or a condition skips are not errors
    ("a shifted read behind a filter",  # x[1] >= 1 + x[2], x[2] >= 1 + x[3]: 2 + 1 + 0
     "dvar float+ x[1..3]; minimize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..3: i < 3) x[i] >= 1 + x[i+1]; }", None, 3),
    ("a shifted read behind a condition",  # the same rows, the last one x[3] >= 0
     "dvar float+ x[1..3]; minimize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..3) x[i] >= (i < 3 ? 1 + x[i+1] : 0); }", None, 3),
    # a tuple pattern naming a parameter selects the members whose field equals it, whatever
    # computes the parameter: only the arcs out of 2 share 0.5 (0.25), the other three at 1
    # (the HiGHS back end refuses max over a domain in a parameter the constraints read)
    *[(f"a tuple pattern naming a parameter computed by {how}",
       "tuple Arc { int a; int b; } {int} V = {1, 2, 3}; int q[1..3] = [5, 2, 7];\n"
       "{Arc} A = {<1, 2>, <1, 3>, <2, 3>, <3, 1>, <2, 2>};\n"
       f"int s2 = {how};\ndvar float+ f[A] in 0..1; maximize sum(a in A) f[a];\n"
       "subject to { sum(<s2, k> in A) 2*f[<s2, k>] <= 0.5; }", None, optimum)
      for how, optimum in (("card(V) - 1", 3.25), ("q[2]", 3.25),
                           ("max(v in V) v - 1",
                            {"scipy": "Expression type 'max_agg' is not supported by the SciPy code generator.",
                             "gurobi": 3.25}))],
    ("a tuple pattern naming a computed parameter in a set comprehension",  # J = {3, 2}: 5 + 2
     "tuple Arc { int a; int b; } {int} V = {1, 2, 3};\n"
     "{Arc} A = {<1, 2>, <1, 3>, <2, 3>, <3, 1>, <2, 2>};\nint s2 = card(V) - 1;\n"
     "{int} J = {j | <s2, j> in A};\ndvar float+ f[A] in 0..1; maximize sum(a in A) f[a] + card(J);", None, 7),
    # a divisor summed over data is a number: the model stays linear, with more columns than a
    # size-limited Gurobi licence takes in a nonlinear model (251 * 50/251 * 4/4)
    ("a coefficient divided by a sum over data",
     "range K = 1..3; float w[K] = [1, 2, 1]; range I = 1..251;\ndvar float x[I] in 0..1;\n"
     "maximize sum(i in I) x[i] * (50 / 251) * (1 / (sum(k in K) w[k])) * 4;", None, 50),
    ("a variable divided by a sum over data",  # x <= 2 * 4, so x / 4 = 2
     "range K = 1..3; float w[K] = [1, 2, 1];\ndvar float x in 0..8;\n"
     "maximize x / (sum(k in K) w[k]);", None, 2),
    # a set holds each member once, the first of those written alike
    ("a member written twice in the model", "{int} S = {1, 1, 2};\ndvar float x; minimize x;\n"
     "subject to { x >= card(S); }", None, 2),
    ("a tuple written twice in the model",  # f over the two arcs, 3 + card
     "tuple Arc { int a; int b; } {Arc} A = {<1, 2>, <2, 1>, <1, 2>};\n"
     "dvar float+ f[A] in 0..1; maximize sum(a in A) f[a] + card(A);", None, 4),
    ("a member written twice in the data",  # x["a"] + x["b"] + card(S)
     "{string} S = ...;\ndvar float x[S] in 0..1; maximize sum(s in S) x[s] + card(S);",
     'S = {"a", "a", "b"};', 4),
    ("a tuple written twice in the data",
     "tuple Arc { string o; string d; } {Arc} A = ...;\n"
     "dvar float+ f[A] in 0..1; maximize sum(a in A) f[a] + card(A);",
     'A = {<"a", "b">, <"b", "a">, <"a", "b">};', 4),
    # keyed data for a key outside its set is refused, at any level of the data
    ("keyed data outside the first set of two dimensions",
     "{string} A = {\"a\", \"b\"}; float c[A][1..2] = ...;\ndvar float x; minimize x;\n"
     "subject to { x >= c[\"a\"][1]; }", "c = #[a: [1, 2], b: [3, 4], z: [5, 6]]#;",
     "Semantic Error: Parameter 'c' has data for 'z', which is not a member of"),
    ("keyed data outside the second set of two dimensions",
     "{string} A = {\"a\", \"b\"}; {string} B = {\"c\", \"d\"}; float c[A][B] = ...;\n"
     "dvar float x; minimize x;\nsubject to { x >= c[\"a\"][\"c\"]; }",
     "\nc = #[a: #[c: 1, d: 2]#, b: #[c: 3, q: 4]#]#;",
     "Semantic Error: Parameter 'c' has data for 'q', which is not a member of"),
    # two elements spelled alike by their indices (x_a_b_c): each is its own column; were
    # they one, the rows on it would leave the other at 10 (18 or more)
    ("elements spelled alike, rows written out",  # 1 + 2 + 3 + 4
     X_SPELLED_ALIKE + "maximize sum(a in A, b in B) x[a][b];\n"
     "subject to { x[\"a_b\"][\"c\"] <= 1; x[\"a\"][\"b_c\"] <= 2; x[\"a_b\"][\"b_c\"] <= 3;"
     " x[\"a\"][\"c\"] <= 4; }", None, 10),
    ("elements spelled alike, rows of a loop",  # the sum of cap
     X_SPELLED_ALIKE + "float cap[A][B] = [[1, 3], [4, 2]];\nmaximize sum(a in A, b in B) x[a][b];\n"
     "subject to { forall(a in A, b in B) x[a][b] <= cap[a][b]; }", None, 10),
    ("elements spelled alike, bounds of their own",
     "{string} A = {\"a_b\", \"a\"}; {string} B = {\"c\", \"b_c\"}; float cap[A][B] = [[1, 3], [4, 2]];\n"
     "dvar int x[a in A][b in B] in 0..cap[a][b];\nmaximize sum(a in A, b in B) x[a][b];", None, 10),
    # x["a"]["b_c"] >= 1 caps x["a_b"]["c"] at 2: 2 + 10 + 3 + 4 beats 10 + 0 + 3 + 4
    ("elements spelled alike in implications",
     X_SPELLED_ALIKE + "maximize sum(a in A, b in B) x[a][b];\n"
     "subject to { x[\"a\"][\"b_c\"] >= 1 => x[\"a_b\"][\"c\"] <= 2;"
     " x[\"a_b\"][\"c\"] >= 3 => x[\"a\"][\"b_c\"] <= 4; x[\"a_b\"][\"b_c\"] <= 3; x[\"a\"][\"c\"] <= 4; }",
     None, 19),
    # a model's own variable spelled as a comparison's flag: 5 + 7 + 10
    ("a variable named as a comparison's flag",
     "dvar float cmp_flag_0 in 0..5; dvar float x in 0..10; dvar float y in 0..10;\n"
     "maximize cmp_flag_0 + x + y;\nsubject to { y <= 10 * (x >= 4) + 1; x <= 7; }", None, 22),
    # 3 * 5 + 7 + 10 + (3 + 5 * (x == 7))
    ("an array spelled as comparisons' flags",
     "dvar float cmp_flag[0..2] in 0..5; dvar float x in 0..10; dvar float y in 0..10; dvar float z in 0..10;\n"
     "maximize sum(i in 0..2) cmp_flag[i] + x + y + z;\n"
     "subject to { y <= 10 * (x >= 4) + 1; x <= 7; z <= 3 + 5 * (x == 7); }", None, 40),
    # a parameter takes one value: written in the model and again in the data is refused
    ("a parameter given in the model and in the data", "int n = 3;\ndvar float x; minimize x;\n"
     "subject to { x >= n; }", "n = 4;",
     "Semantic Error (Line 1): Parameter 'n' is given a value in the model and again in the data."),
    ("an array given in the model and in the data", "float c[1..2] = [1, 2];\ndvar float x; minimize x;\n"
     "subject to { x >= c[1]; }", "\nc = [3, 4];",
     "Semantic Error (Line 2): Parameter 'c' is given a value in the model and again in the data."),
    ("a computed parameter given in the data", "int m = 2; int n = m + 1;\ndvar float x; minimize x;\n"
     "subject to { x >= n; }", "n = 4;",
     "Semantic Error (Line 1): Parameter 'n' is given a value in the model and again in the data."),
    ("division by a variable", "dvar float x in 1..2; minimize 1 / x;", None,
     {"scipy": "Semantic Error: Unsupported nonlinear term type: division by variable",
      "gurobi": "Semantic Error (Line 1): Unsupported nonlinear term type: division by variable"}),
    ("product of variables", "dvar float x in 1..2; dvar float y in 1..2; maximize x*y;", None,
     {"scipy": "Semantic Error: Unsupported nonlinear term type: variable * variable",
      "gurobi": "Semantic Error (Line 1): Unsupported nonlinear term type: variable * variable"}),
    ("product of a truth value and a variable",
     "dvar int x in 0..3; dvar int y in 0..3; maximize y;\n"
     "subject to { (x >= 1) * y <= 2; }", None,
     {"scipy": "Semantic Error: Unsupported nonlinear term type: variable * variable",
      "gurobi": "Semantic Error (Line 2): Unsupported nonlinear term type: variable * variable"}),
]


@pytest.mark.parametrize("name, model, data, optimum", CASES, ids=[c[0] for c in CASES])
def test_hand_worked_optimum_on_both_back_ends(tmp_path, capfd, solver, name, model, data, optimum):
    if isinstance(optimum, dict):  # the sparse back end's errors name no line
        optimum = optimum[solver]
    if isinstance(optimum, str):
        with pytest.raises((SemanticError, NotImplementedError)) as error:
            solve(tmp_path, model, data, solver)
        assert str(error.value).startswith(optimum)
        return
    result = solve(tmp_path, model, data, solver)
    assert result["status"] == "OPTIMAL", result
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-6)


@pytest.mark.parametrize("members", [
    ["café", "b"],
    ["Zürich", "Genève"],
    ["😀", "b"],
    ["a\\0b", "a\\0c"],  # differ after a NUL
], ids=["accent", "two accents", "emoji", "NUL"])
def test_results_keyed_by_the_models_own_names(tmp_path, capfd, solver, members):
    written = ", ".join(f'"{m}"' for m in members)
    model = (f"{{string}} C = {{{written}}};\ndvar float x[c in C] in 0..1; dvar int y[C][1..2] in 0..2;\n"
             "maximize sum(c in C) x[c] + sum(c in C, k in 1..2) y[c][k];")
    result = solve(tmp_path, model, None, solver)
    assert result["status"] == "OPTIMAL" and result["objective_value"] == pytest.approx(2 + 8)
    texts = [m.replace("\\0", "\0") for m in members]
    solution = result["solution"]
    assert len(solution) == 2 + 4
    values = sorted(float(v) for v in solution.values())
    assert values == [1, 1, 2, 2, 2, 2]
    if solver == "gurobi":  # gurobipy's spelling, with the texts as they are
        assert set(solution) == {f"x[{t}]" for t in texts} | {f"y[{t},{k}]" for t in texts for k in (1, 2)}
    else:
        assert set(solution) == {f"x_{t}" for t in texts} | {f"y_{t}_{k}" for t in texts for k in (1, 2)}


# ---------------------------------------------------------------- random data sections
#
# A model draws a few index domains (sets of ints or texts in random order, ranges that
# start below 1, sets of tuples of two or three fields), arrays over one or two of them
# with per-element bounds (sometimes over one of two dimensions only, the other declared
# without an iterator) and objective weights, and gives every array in a form drawn at
# random: written in the model, positional, keyed, keyed rows, or nested keyed data. Each
# variable sits at the bound its weight pushes it to, so the optimum is the sum over the
# elements of weight * bound, computed here from the drawn numbers alone.

TEXTS = ["a", "b", "c d", "é", "Zürich", "x1", "_y", "Q"]


def _text(value):
    return '"' + value + '"'


def _member_text(member):
    if isinstance(member, tuple):
        return "<" + ", ".join(_member_text(m) for m in member) + ">"
    return _text(member) if isinstance(member, str) else repr(member)


def _number_text(value):
    return repr(int(value)) if float(value).is_integer() else repr(value)


class Domain:
    def __init__(self, name, kind, members, declaration, data=None):
        self.name, self.kind, self.members = name, kind, members
        self.declaration, self.data = declaration, data


def random_domain(rng, k, tuple_types):
    name = f"D{k}"
    kind = rng.choice(["ints", "texts", "range", "tuples"])
    external = rng.random() < 0.5
    if kind == "range":
        start = rng.randint(-3, 1)
        members = list(range(start, start + rng.randint(1, 3)))
        return Domain(name, kind, members, f"range {name} = {start}..{members[-1]};")
    if kind == "ints":
        members = rng.sample(range(-4, 9), rng.randint(1, 4))  # random order
        element = "int"
    elif kind == "texts":
        members = rng.sample(TEXTS, rng.randint(1, 4))
        element = "string"
    else:
        fields = rng.choice([2, 3])
        type_name = f"T{k}"
        kinds = ["int", "string", "int"][:fields]
        tuple_types.append(f"tuple {type_name} {{ " + " ".join(f"{t} f{n};" for n, t in enumerate(kinds)) + " }")
        members = set()
        while len(members) < rng.randint(1, 4):
            members.add(tuple(rng.randint(-2, 3) if t == "int" else rng.choice(TEXTS[:4]) for t in kinds))
        members = rng.sample(sorted(members, key=repr), len(members))
        element = type_name
    written = "{" + ", ".join(_member_text(m) for m in members) + "}"
    if external:
        return Domain(name, kind, members, f"{{{element}}} {name} = ...;", f"{name} = {written};")
    return Domain(name, kind, members, f"{{{element}}} {name} = {written};")


def _positional(dims, values, index=()):
    level = dims[len(index)]
    parts = []
    for m in level.members:
        key = index + (m,)
        parts.append(_positional(dims, values, key) if len(key) < len(dims) else _number_text(values[key]))
    return "[" + ", ".join(parts) + "]"


def _keyed(rng, dims, values, index=(), rows=False):
    level = dims[len(index)]
    members = rng.sample(level.members, len(level.members))  # keys in any order
    parts = []
    for m in members:
        key = index + (m,)
        if len(key) == len(dims):
            inner = _number_text(values[key])
        elif rows:
            inner = _positional(dims, values, key)
        else:
            inner = _keyed(rng, dims, values, key)
        parts.append(f"{_member_text(m)}: {inner}")
    return "#[" + ", ".join(parts) + "]#"


def array_text(rng, name, dims, values):
    """(model declaration, data entry or None) of an array with its values in a drawn form."""
    head = f"float {name}" + "".join(f"[{d.name}]" for d in dims)
    form = rng.choice(["model", "positional", "keyed", "rows", "nested"])
    if form == "model":
        return f"{head} = {_positional(dims, values)};", None
    if form == "positional":
        return f"{head} = ...;", f"{name} = {_positional(dims, values)};"
    if form == "rows" and len(dims) == 2:
        return f"{head} = ...;", f"{name} = {_keyed(rng, dims, values, rows=True)};"
    return f"{head} = ...;", f"{name} = {_keyed(rng, dims, values)};"


def random_data_model(seed):
    """(model text, data text, optimum) of a drawn model."""
    rng = random.Random(seed)
    tuple_types, domains = [], []
    for k in range(rng.randint(1, 3)):
        domains.append(random_domain(rng, k, tuple_types))
    declarations = tuple_types + [d.declaration for d in domains]
    data = [d.data for d in domains if d.data]
    variables, terms, optimum = [], [], 0.0
    for v in range(rng.randint(1, 3)):
        dims = rng.sample(domains, rng.randint(1, min(2, len(domains))))
        integer = rng.random() < 0.5
        # A dimension of two may go without an iterator: the bounds read the other one.
        free = rng.randrange(2) if len(dims) == 2 and rng.random() < 0.3 else None
        bound_dims = [d for n, d in enumerate(dims) if n != free]
        lower, upper, weight = {}, {}, {}
        for key in itertools.product(*(d.members for d in bound_dims)):
            lo = rng.randint(-5, 5) if integer else rng.randint(-10, 10) / 2
            lower[key], upper[key] = lo, lo + (rng.randint(0, 6) if integer else rng.randint(0, 12) / 2)
        for key in itertools.product(*(d.members for d in dims)):
            weight[key] = rng.choice([-3, -2, -1, 1, 2, 3])
            bound_key = tuple(m for n, m in enumerate(key) if n != free)
            optimum += weight[key] * (upper[bound_key] if weight[key] > 0 else lower[bound_key])
        for name, values, over in ((f"lo{v}", lower, bound_dims), (f"up{v}", upper, bound_dims),
                                   (f"w{v}", weight, dims)):
            declaration, entry = array_text(rng, name, over, values)
            declarations.append(declaration)
            if entry:
                data.append(entry)
        its = [f"i{v}_{n}" for n in range(len(dims))]
        index = "".join(f"[{i}]" for i in its)
        bound_index = "".join(f"[{i}]" for n, i in enumerate(its) if n != free)
        variables.append(f"dvar {'int' if integer else 'float'} x{v}"
                         + "".join(f"[{d.name}]" if n == free else f"[{i} in {d.name}]"
                                   for n, (i, d) in enumerate(zip(its, dims)))
                         + f" in lo{v}{bound_index}..up{v}{bound_index};")
        terms.append(f"sum({', '.join(f'{i} in {d.name}' for i, d in zip(its, dims))}) w{v}{index} * x{v}{index}")
    model = "\n".join(declarations + variables) + "\nmaximize " + " + ".join(terms) + ";\n"
    rng.shuffle(data)  # entries in any order
    return model, "\n".join(data) + "\n" if data else None, optimum


@pytest.mark.parametrize("seed", range(40))
def test_random_data_section_solved_from_the_data_alone(tmp_path, capfd, solver, seed):
    model, data, optimum = random_data_model(seed)
    result = solve(tmp_path, model, data, solver)
    assert result["status"] == "OPTIMAL", (model, data, result)
    assert result["objective_value"] == pytest.approx(optimum, abs=1e-6), (model, data)


def _random_shifted_reads(seed):
    """A forall over two ranges whose rows read x[i + a][j + b] and y[i + c] (or a whole
    number for an index) with random shifts, and the first read outside its array's range
    that walking the members in order, the rows in order and each row's reads left to right
    meets: (name, index, line), or None when every read stays inside."""
    rng = random.Random(seed)
    lows = {name: rng.randint(0, 1) for name in ("x1", "x2", "y")}
    highs = {name: lows[name] + rng.randint(2, 4) for name in lows}
    l1, l2 = rng.randint(0, 2), rng.randint(0, 2)
    h1, h2 = l1 + rng.randint(0, 2), l2 + rng.randint(0, 2)

    loops = {"i": (l1, h1), "j": (l2, h2)}
    inside_only = seed % 2 == 0  # half the models read inside their ranges only, as far as they can

    def index(it, dim):
        shifts = [0, 0, 0, 0, 1, -1, 2]
        if inside_only:
            lo, hi = lows[dim], highs[dim]
            shifts = [s for s in shifts if lo <= loops[it][0] + s and loops[it][1] + s <= hi] or shifts
        elif rng.random() < 0.1:
            return ("", rng.randint(-1, 5))
        return (it, rng.choice(shifts))

    def text(ix):
        it, shift = ix
        if not it:
            return str(shift)
        return it if shift == 0 else f"{it} + {shift}" if shift > 0 else f"{it} - {-shift}"

    rows = []
    for _ in range(rng.randint(1, 3)):
        reads = []
        for _ in range(rng.randint(1, 3)):
            if rng.random() < 0.6:
                reads.append(("x", [index(rng.choice("ij"), "x1"), index(rng.choice("ij"), "x2")]))
            else:
                reads.append(("y", [index(rng.choice("ij"), "y")]))
        rows.append((reads, rng.choice([" >= 0", " <= 10"]), [rng.choice(" +-") for _ in reads]))
    lines = [f"dvar float+ x[{lows['x1']}..{highs['x1']}][{lows['x2']}..{highs['x2']}];",
             f"dvar float+ y[{lows['y']}..{highs['y']}];",
             "minimize sum(a in %d..%d, b in %d..%d) x[a][b] + sum(c in %d..%d) y[c];"
             % (lows["x1"], highs["x1"], lows["x2"], highs["x2"], lows["y"], highs["y"]),
             "subject to {", f"  forall(i in {l1}..{h1}, j in {l2}..{h2}) {{"]
    for reads, sense, signs in rows:
        terms = "".join(("- " if k and sign == "-" else "+ " if k else "") +
                        name + "".join(f"[{text(ix)}]" for ix in dims) + " "
                        for k, ((name, dims), sign) in enumerate(zip(reads, signs)))
        lines.append("    " + terms.rstrip() + sense + ";")
    lines += ["  }", "}"]
    ranges = {"x": [(lows["x1"], highs["x1"]), (lows["x2"], highs["x2"])], "y": [(lows["y"], highs["y"])]}
    for i in range(l1, h1 + 1):
        for j in range(l2, h2 + 1):
            values = {"i": i, "j": j, "": 0}
            for line, (reads, _, _) in enumerate(rows, start=6):
                for name, dims in reads:
                    at = [values[it] + shift for it, shift in dims]
                    if any(not lo <= v <= hi for v, (lo, hi) in zip(at, ranges[name])):
                        return "\n".join(lines) + "\n", (name, at, line)
    return "\n".join(lines) + "\n", None


@pytest.mark.parametrize("seed", range(40))
def test_first_read_outside_a_range_on_both_back_ends(tmp_path, solver, seed):
    model, first = _random_shifted_reads(seed)
    if first is None:
        result = solve(tmp_path, model, None, solver)
        assert result["status"] == "OPTIMAL", (model, result)
        assert result["objective_value"] == pytest.approx(0.0, abs=1e-9)
        return
    name, at, line = first
    with pytest.raises(SemanticError) as error:
        solve(tmp_path, model, None, solver)
    shown = ", ".join(map(str, at))
    # the sparse back end's error names no line, the Gurobi back end's the read's
    expected = (f"Semantic Error: Index [{shown}] for '{name}' is out of declared domain ("
                if solver == "scipy" else f"Semantic Error (Line {line}): No value is given for {name}[{shown}]: ")
    assert str(error.value).startswith(expected), model
