"""Constructs of the wider model surface on the Gurobi back end: membership tests, tuple
patterns and the functions of data. Each model's optimum is worked by hand in its comment
and solved on both back ends, which must agree with it."""

from __future__ import annotations

import contextlib
import io
import math
import re

import pytest

import zarvo
from gurobi_route import requires_gurobi
from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.gurobi_backend import GurobiCodeGenerator
from zarvo.sparse_backend import SciPyCSCCodeGenerator
from model_files import model_files


def solve_both(tmp_path, model, data=""):
    """(status, objective) of the model on the HiGHS road and on the Gurobi road."""
    mod, dat = model_files(tmp_path, model, data)
    answers = []
    for solver in ("scipy", "gurobi"):
        with contextlib.redirect_stdout(io.StringIO()):
            result = zarvo.solve(mod, dat, solver=solver)
        answers.append((result["status"], result["objective_value"]))
    return answers


PAIRS = "tuple P { int a; int b; }\n{P} S = {<1, 2>, <2, 3>, <3, 1>};\nrange R = 1..3;\n"

MEMBERSHIP_CASES = [
    # Members of S = {1, 3} get 1, the others 5: 1 + 5 + 1 = 7.
    ("in and not in, forall filters", "{int} S = {1, 3};\nrange R = 1..3;\ndvar float+ x[R];\n"
     "maximize sum(i in R) x[i];\nsubject to {\n  forall(i in R: i in S) x[i] <= 1;\n"
     "  forall(i in R: i not in S) x[i] <= 5;\n}", "", 7),
    # Sum filters: members 1, 3 at 0.5 (the if) count once, 2 and 4 at 1 count twice: 1 + 4 = 5.
    ("in and not in, sum filters and if", "{int} S = {1, 3};\nrange R = 1..4;\ndvar float+ x[R];\n"
     "maximize sum(i in R: i in S) x[i] + sum(i in R: i not in S) 2 * x[i];\n"
     "subject to {\n  forall(i in R) x[i] <= 1;\n  forall(i in R) if (i in S) { x[i] <= 0.5; }\n}", "", 5),
    # As values: members weigh 3, the others 1 + 1: 3 + 2 + 3 + 2 = 10.
    ("in as a value and in a conditional", "{int} S = {1, 3};\nrange R = 1..4;\ndvar float+ x[R];\n"
     "maximize sum(i in R) ((i in S) ? 3 : 1) * x[i] + sum(i in R) (i not in S) * x[i];\n"
     "subject to { forall(i in R) x[i] <= 1; }", "", 10),
    # The three pairs of S in the 3 x 3 grid at most 2, the six others at most 1: 6 + 6 = 12.
    ("a tuple in a set of tuples", PAIRS + "dvar float+ x[R][R];\nmaximize sum(i in R, j in R) x[i][j];\n"
     "subject to {\n  forall(i in R, j in R: <i, j> in S) x[i][j] <= 2;\n"
     "  forall(i in R, j in R: <i, j> not in S) x[i][j] <= 1;\n}", "", 12),
    # The same with the set from the data, and only the members bounded tighter: 3 * 2 + 6 * 10 = 66.
    ("a tuple in a set of tuples from the data", "tuple P { int a; int b; }\n{P} S = ...;\nrange R = 1..3;\n"
     "dvar float+ x[R][R];\nmaximize sum(i in R, j in R) x[i][j];\n"
     "subject to {\n  forall(i in R, j in R: <i, j> in S) x[i][j] <= 2;\n"
     "  forall(i in R, j in R) x[i][j] <= 10;\n}", "S = {<1, 2>, <2, 3>, <3, 1>};", 66),
    # Members 1 and 3 at most 2 (the implication's antecedent is data), the others 4; the count
    # over the members allows one of x[1], x[3] above 0: 4 + 4 + 2 + 0 = 10.
    ("in as an antecedent and in a count's filter", "{int} S = {1, 3};\nrange R = 1..4;\n"
     "dvar int x[R] in 0..5;\nmaximize sum(i in R) x[i];\nsubject to {\n  forall(i in R) (i in S) => x[i] <= 2;\n"
     "  forall(i in R) x[i] <= 4;\n  sum(i in R: i in S) (x[i] >= 1) <= 1;\n}", "", 10),
    # A member compared with a tuple of loop indices: the three cells of S at most 2, the six
    # others at most 10: 6 + 60 = 66 (90 if no member ever equalled its tuple of indices).
    ("a member equal to a tuple of indices", PAIRS + "dvar float+ x[R][R];\n"
     "maximize sum(i in R, j in R) x[i][j];\nsubject to {\n"
     "  forall(s in S, i in R, j in R: s == <i, j>) x[i][j] <= 2;\n  forall(i in R, j in R) x[i][j] <= 10;\n}",
     "", 66),
    # A tuple loop variable in another set, an index in a range: x[<2,3>] <= 5 and the other
    # two <= 1; y[2], y[3] <= 2 and y[1], y[4] <= 3; no arc of E has its reverse in E: 7 + 10.
    ("members of tuple sets and of ranges", "tuple P { int a; int b; }\n{P} E = {<1, 2>, <2, 3>, <3, 1>};\n"
     "{P} F = {<2, 3>};\nrange R = 2..3;\ndvar float+ x[E];\ndvar float+ y[1..4];\n"
     "maximize sum(e in E) x[e] + sum(i in 1..4) y[i];\nsubject to {\n  forall(e in E: e in F) x[e] <= 5;\n"
     "  forall(e in E: e not in F) x[e] <= 1;\n  forall(i in 1..4: i in R) y[i] <= 2;\n"
     "  forall(i in 1..4: i not in 2..3) y[i] <= 3;\n  forall(<a, b> in E: <b, a> in E) x[<a, b>] <= 0;\n}",
     "", 17),
    # Texts from the data: a, c -> 1 and b -> 7: 9.
    ("texts in a set from the data", '{string} S = ...;\n{string} T = ...;\ndvar float+ x[T];\n'
     "maximize sum(t in T) x[t];\nsubject to {\n  forall(t in T) {\n    if (t in S) {\n      x[t] <= 1;\n"
     "    } else {\n      x[t] <= 7;\n    }\n  }\n}", 'S = {"a", "c"};\nT = {"a", "b", "c"};', 9),
]

PATTERN_CASES = [
    # Two units from s to t: s -> a -> t costs 1 + 2 = 3 a unit, s -> t 5: 6.
    ("flow over arcs", "tuple Arc { string o; string d; float c; }\n{Arc} E = ...;\n{string} N = ...;\n"
     "dvar float+ f[E];\nminimize sum(<o, d, c> in E) c * f[<o, d, c>];\nsubject to {\n"
     '  forall(n in N: n != "s" && n != "t")\n'
     "    sum(<o, d, c> in E: d == n) f[<o, d, c>] == sum(<o, d, c> in E: o == n) f[<o, d, c>];\n"
     '  sum(<o, d, c> in E: o == "s") f[<o, d, c>] == 2;\n}',
     'N = {"s", "a", "t"};\nE = {<"s", "a", 1>, <"a", "t", 2>, <"s", "t", 5>};', 6),
    # The fields index a grid: x[a][b] <= a + b over S gives 3 + 5 + 4, and the diagonal
    # members of T = {1, 2} add 1 each: 14 (x[b][a] <= 1 for a < b leaves the objective alone).
    ("fields as indexes, a filter on the fields", PAIRS + "{int} T = {1, 2};\ndvar float+ x[R][R];\n"
     "maximize sum(<a, b> in S) x[a][b] + sum(i in R: i in T) x[i][i];\nsubject to {\n"
     "  forall(<a, b> in S) x[a][b] <= a + b;\n  forall(<a, b> in S: a < b) x[b][a] <= 1;\n"
     "  forall(i in R) x[i][i] <= 1;\n}", "", 14),
    # f[<1,2>] <= 2, f[<2,3>] <= 3 but <= 2 through the filtered sum (b in {3}); y[1] <= 10,
    # y[2] <= 20: 2 + 2 + 10 + 20 = 34.
    ("a variable over the set, with a membership filter", "tuple P { int a; int b; }\n"
     "{P} S = {<1, 2>, <2, 3>};\n{int} T = {3};\ndvar float+ f[S];\ndvar float+ y[1..3];\n"
     "maximize sum(<a, b> in S) (f[<a, b>] + y[a]);\nsubject to {\n  forall(<a, b> in S) f[<a, b>] <= b;\n"
     "  forall(<a, b> in S) y[a] <= a * 10;\n  sum(<a, b> in S: b in T) f[<a, b>] <= 2;\n}", "", 34),
    # Two members of S need x >= 2, and each x >= 1 sets y of its first field (cost 5); the
    # first fields differ: 2 * (2 + 5) = 14.
    ("a count and an implication over a pattern", PAIRS + "dvar int x[R][R] in 0..3;\ndvar boolean y[R];\n"
     "minimize sum(i in R, j in R) x[i][j] + 5 * sum(i in R) y[i];\nsubject to {\n"
     "  sum(<a, b> in S) (x[a][b] >= 2) >= 2;\n  forall(<a, b> in S) x[a][b] >= 1 => y[a] >= 1;\n}", "", 14),
    # Out of a at most 4 and of b at most 2, each arc at most the capacity of its head, and an
    # arc out of a either >= 3 or <= 1 (f[ab] = 1, f[ac] = 3): 4 + 2 = 6.
    ("patterns with a data index and a logical row", "tuple Arc { string o; string d; }\n"
     '{string} N = {"a", "b", "c"};\n{Arc} E = {<"a", "b">, <"b", "c">, <"a", "c">};\n'
     "float cap[N] = [4, 2, 7];\ndvar float+ f[E];\nmaximize sum(<o, d> in E) f[<o, d>];\nsubject to {\n"
     "  forall(n in N) sum(<o, d> in E: o == n) f[<o, d>] <= cap[n];\n"
     "  forall(<o, d> in E) f[<o, d>] <= cap[d];\n"
     '  forall(<o, d> in E: o == "a") (f[<o, d>] >= 3) + (f[<o, d>] <= 1) >= 1;\n}', "", 6),
]


# (construct, model, data, the model's optimum worked by hand, the function the Gurobi back end
# refuses first): both back ends refuse these calls of functions of data
FUNCTION_CASES = [
    # round, ceil, floor, ftoi of 2.5, -2.5, 0.5, -1.5 weighted 1, 10, 100, 1000:
    # 3 + 30 + 200 + 2000 = 2233; -3 - 20 - 300 - 2000 = -2323; 1 + 10 = 11;
    # -2 - 10 - 200 - 1000 = -1212; in all -1291.
    ("round ceil floor ftoi at halves", "range R = 1..4;\nfloat d[R] = ...;\ndvar float y[R];\n"
     "minimize sum(i in R) y[i];\nsubject to {\n"
     "  forall(i in R) y[i] >= round(d[i]) + 10 * ceil(d[i]) + 100 * floor(d[i]) + 1000 * ftoi(d[i]);\n}",
     "d = [2.5, -2.5, 0.5, -1.5];", -1291, "round"),
    # 10 div + mod of (7, 2), (-7, 2), (7, -2), (-7, -2): 31, -31, -29, 29, weighted by i:
    # 31 - 62 - 87 + 116 = -2 (floor division would give 31 - 78 - 123 + 116 = -54).
    ("div and mod of negative operands", "range R = 1..4;\nint k[R] = ...;\nint m[R] = ...;\n"
     "dvar float y[R];\nminimize sum(i in R) i * y[i];\n"
     "subject to { forall(i in R) y[i] == 10 * div(k[i], m[i]) + k[i] % m[i]; }",
     "k = [7, -7, 7, -7];\nm = [2, 2, -2, -2];", -2, "div"),
    # abs(-2) + pow(-2, 2) + (-2) ^ 3 = 2 + 4 - 8 = -2.
    ("abs pow and ^", "int d = ...;\ndvar float y;\nminimize y;\n"
     "subject to { y >= abs(d) + pow(d, 2) + d ^ 3; }", "d = -2;", -2, "abs"),
    # Indexes: x[i % 3 + 1] <= i over i = 1..6 leaves x = 3, 1, 2; y <= c[div(5, 2)] = 6; the
    # filter i <= ceil(5 / 2) keeps z[1..3] at 1 and z[4], z[5] at 2: 6 + 6 + 7 = 19.
    ("functions in indexes and filters", "int n = ...;\nrange R = 1..3;\nfloat c[R] = [5, 6, 7];\n"
     "dvar float+ x[R];\ndvar float+ y;\ndvar float+ z[1..5] in 0..2;\n"
     "maximize sum(i in R) x[i] + y + sum(j in 1..5) z[j];\nsubject to {\n"
     "  forall(i in 1..6) x[(i % 3) + 1] <= i;\n  y <= c[div(n, 2)];\n"
     "  forall(i in 1..5: i <= ceil(n / 2)) z[i] <= 1;\n}", "n = 5;", 19, "mod"),
    # Odd i weigh 3, even 1; |d| >= 2 caps x[1] and x[3] at 0.5: 1.5 + 1 + 1.5 + 1 = 5.
    ("functions in sum filters", "range R = 1..4;\nfloat d[R] = [-3, 1, 2.5, -0.5];\n"
     "dvar float+ x[R] in 0..1;\nmaximize sum(i in R: i % 2 == 1) 2 * x[i] + sum(i in R) x[i];\n"
     "subject to { forall(i in R: abs(d[i]) >= 2) x[i] <= 0.5; }", "", 5, "mod"),
    # Thresholds ceil(|d|) = 2, 4, 2 and two of them reached: x = 2, 0, 2; the computed array
    # e = round(d) + ftoi(d) = -4, 7, 2 (worked out into data) adds 5: 9.
    ("functions in a count and a computed array", "range R = 1..3;\nfloat d[R] = [-2, 3.6, 1.2];\n"
     "float e[i in R] = round(d[i]) + ftoi(d[i]);\ndvar int x[R] in 0..5;\n"
     "minimize sum(i in R) x[i] + sum(i in R) e[i];\n"
     "subject to { sum(i in R) (x[i] >= ceil(abs(d[i]))) >= 2; }", "", 9, "ceil"),
    # Bounds over the declaration's own loop variable: x <= ftoi(2 |d|) = 5, 7, 3 and y <= round(3.5)
    # = 4; round(-2.5) < 0 caps x[1] at 1 and |d| > 2 leaves x[3] at 2: 1 + 7 + 2 + 4 = 14.
    ("functions in declared bounds and conditions", "range R = 1..3;\nfloat d[R] = [-2.5, 3.5, 1.5];\n"
     "dvar int x[i in R] in 0..ftoi(abs(d[i]) * 2);\ndvar float y in 0..round(d[2]);\n"
     "maximize sum(i in R) x[i] + y;\nsubject to {\n  forall(i in R) if (round(d[i]) < 0) x[i] <= 1;\n"
     "  forall(i in R) x[i] <= 10 * ((abs(d[i]) > 2) ? 1 : 0) + 2;\n}", "", 14, "ftoi"),
    # Bounds that compute with two loop variables and with a tuple's field: x = 1.5, 2.5, 2.5,
    # 4.5 and f = ceil(1.5), ceil(2.5) = 2, 3: 11 + 5 = 16.
    ("bounds over several loop variables and fields", "tuple Arc { string o; string d; float cap; }\n"
     '{Arc} E = {<"a", "b", 1.5>, <"b", "c", 2.5>};\n{string} S = {"p", "q"};\nfloat c[S] = [1, 2];\n'
     "range R = 1..2;\ndvar float x[i in R][s in S] in 0..i * c[s] + 0.5;\n"
     "dvar float f[e in E] in 0..ceil(e.cap);\nmaximize sum(i in R, s in S) x[i][s] + sum(e in E) f[e];", "",
     16, "ceil"),
    # A sum of data inside a function: round(sum d) = round(2.5) = 3 and sqrt(sum d + 1.5) = 2.
    ("a sum of data as an argument", "range R = 1..2;\nfloat d[R] = [1, 1.5];\ndvar float y;\nminimize y;\n"
     "subject to { y >= round(sum(i in R) d[i]) + sqrt(sum(i in R) d[i] + 1.5); }", "", 5, "round"),
]


CAP = "range R = 1..3;\nint cap[R] = ...;\n"

FUNCALL = "Expression type 'funcall' is not supported by the SciPy code generator."
MAX_AGG = "Expression type 'max_agg' is not supported by the SciPy code generator."
INDEX_FUNCALL = ("Semantic Error: Unsupported index expr type: funcall Hint: rewrite this construct using the "
                 "supported Zarvo subset implemented by this compiler.")

# Ranges whose ends the data gives: the Gurobi back end takes only ranges written in the
# model and refuses them; the sparse back end refuses a decision variable over one.
RANGES_FROM_THE_DATA = [
    ("a range given by the data", "range T = ...;\ndvar float+ x[T];\nmaximize sum(t in T) x[t];\n"
     "subject to { forall(t in T) x[t] <= t; }", "T = 1..5;", 15),
    # A range from the data indexing an array by position, and its members as values: w = 2, 3, 7
    # over 3..5, and y <= t for each t: 12 + 3.
    ("a range from the data indexing data", "range T = ...;\nfloat w[T] = ...;\n"
     "dvar float+ x[T] in 0..1;\ndvar float+ y;\nmaximize sum(t in T) w[t] * x[t] + y;\n"
     "subject to { forall(t in T) y <= t; }", "T = 3..5;\nw = [2, 3, 7];", 15),
]

DATA_SIDE_CASES = [
    # A range to a parameter of the data: over 1..n with n = 4, 10.
    ("a range to a parameter of the data", "int n = ...;\nrange R = 1..n;\ndvar float+ x[R];\n"
     "maximize sum(t in R) x[t];\nsubject to { forall(t in R) x[t] <= t; }", "n = 4;", 10),
    # cap = 4, 9, 2: max 9 as computed data; 9 - cap[i] per cell: 5 + 0 + 7.
    ("max over data as computed data", CAP + "int m = max(i in R) cap[i];\ndvar float+ x;\nmaximize x;\n"
     "subject to { x <= m; }", "cap = [4, 9, 2];", 9),
    ("max over data in a constraint", CAP + "dvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
     "subject to { forall(i in R) x[i] <= max(j in R) cap[j] - cap[i]; }", "cap = [4, 9, 2];", 12),
    # Only the largest cell (2) is held at 0.5; min over the others than i bounds x: 2 + 2 + 4.
    ("max in a filter, min with a filter in a bound", CAP + "dvar float+ x[R] in 0..10;\n"
     "maximize sum(i in R) x[i];\nsubject to {\n  forall(i in R: cap[i] == max(j in R) cap[j]) x[i] <= 0.5;\n"
     "  forall(i in R) x[i] <= min(j in R: j != i) cap[j];\n}", "cap = [4, 9, 2];", 2 + 0.5 + 4),
    # Aggregates in computed data: e = 5, 0, 7 bounds x: 12; B = {2, 3} (the largest) at 0.5: 2.
    ("max over data in a computed array", CAP + "float e[i in R] = max(j in R) cap[j] - cap[i];\n"
     "dvar float+ x[R];\nmaximize sum(i in R) x[i];\nsubject to { forall(i in R) x[i] <= e[i]; }",
     "cap = [4, 9, 2];", 12),
    ("max over data in a computed set's filter", CAP + "{int} B = {i | i in R: cap[i] == max(j in R) cap[j]};\n"
     "dvar float+ x[R] in 0..1;\nmaximize sum(i in R) x[i];\nsubject to { forall(i in B) x[i] <= 0.5; }",
     "cap = [4, 9, 9];", 2),
    # Cells above card(S) = 2 are fixed at 0: 2.
    ("card in a filter", "{int} S = ...;\nrange R = 1..4;\ndvar float+ x[R] in 0..1;\nmaximize sum(i in R) x[i];\n"
     "subject to { forall(i in R: i > card(S)) x[i] == 0; }", "S = {5, 7};", 2),
    # Range ends aggregating data: min..max = 2..9 less card(S) = 2: 2..7, six cells.
    ("min, sum and card at range ends", CAP + "{int} S = {1, 2};\n"
     "range Q = min(i in R) cap[i]..sum(i in R) cap[i] - card(S) - 6;\ndvar float+ x[Q] in 0..1;\n"
     "maximize sum(q in Q) x[q];", "cap = [4, 9, 2];", 6),
    # Q = 1..max cap = 1..3 indexes w by position: 1 + 2 + 4.
    ("a range to max over data indexing data", CAP + "range Q = 1..max(i in R) cap[i];\nfloat w[Q] = ...;\n"
     "dvar float+ x[Q] in 0..1;\nmaximize sum(q in Q) w[q] * x[q];", "cap = [1, 3, 2];\nw = [1, 2, 4];", 7),
    # A range to a computed parameter, a domain and a dimension from aggregates: Q = 1..6,
    # y in 2..6 and z over 2..4: 6 + 6 + 3.
    ("ranges to computed aggregates in domains and dimensions", CAP + "int m = max(i in R) cap[i] + 2;\n"
     "range Q = 1..m;\nrange D = min(i in R) cap[i]..m;\ndvar float+ x[Q] in 0..1;\ndvar int y in D;\n"
     "dvar float+ z[min(i in R) cap[i]..max(i in R) cap[i]] in 0..1;\n"
     "maximize sum(q in Q) x[q] + y + sum(k in 2..4) z[k];", "cap = [2, 4, 3];", 15),
    # A dimension 1..max cap = 1..3 of data given by position, and a loop to max cap: 1 + 2 + 4,
    # then the cells 1..3 of y at 0.5: 1.5 + 6.
    ("max over data at the ends of a dimension and of a loop", CAP + "float w[1..max(i in R) cap[i]] = ...;\n"
     "dvar float+ x[1..3] in 0..1;\ndvar float+ y[1..9] in 0..1;\n"
     "maximize sum(q in 1..3) w[q] * x[q] + sum(q in 1..9) y[q];\n"
     "subject to { forall(q in 1..max(i in R) cap[i]) y[q] <= 0.5; }", "cap = [1, 3, 2];\nw = [1, 2, 4];", 14.5),
    # card(S) = 3 as a loop's end in a constraint (y[1..3] at 0.5) and in the objective: 1.5 + 6 + 3.
    ("card at the end of a loop's range", "{int} S = ...;\ndvar float+ y[1..9] in 0..1;\n"
     "dvar float+ x[1..9] in 0..1;\nmaximize sum(q in 1..9) y[q] + sum(q in 1..card(S)) x[q];\n"
     "subject to { forall(q in 1..card(S)) y[q] <= 0.5; }", "S = {4, 5, 6};", 10.5),
    # Sums moving with the loop: row i runs to c[1] + ... + c[i] = 1, 3, 6 and is held at 0 in
    # the constraint's copy: 10 in the objective, 27 - 10 in the other.
    ("a sum over data as a loop's end", CAP.replace("cap", "c") + "dvar float+ x[R][1..9] in 0..1;\n"
     "maximize sum(i in R, q in 1..sum(j in R: j <= i) c[j]) x[i][q];", "c = [1, 2, 3];", 10),
    ("a sum over data as a loop's end in a constraint", CAP.replace("cap", "c") +
     "dvar float+ x[R][1..9] in 0..1;\nmaximize sum(i in R, q in 1..9) x[i][q];\n"
     "subject to { forall(i in R, q in 1..sum(j in R: j <= i) c[j]) x[i][q] <= 0; }", "c = [1, 2, 3];", 17),
    # An end that moves with the loop: row i runs to the largest cap among 1..i, 4, 6, 6: 16.
    ("max over data as a loop's end", CAP + "dvar float+ x[R][1..9] in 0..1;\n"
     "maximize sum(i in R, q in 1..max(j in R: j <= i) cap[j]) x[i][q];", "cap = [4, 6, 5];", 16),
    # Membership of set expressions in filters: 1 and 3 held at 0.5 (union), 1 and 2 kept
    # at 1 (not in the diff {1, 2} is 3 and 4 at 0.5).
    ("in a union in a filter", "{int} A = {1};\n{int} B = {3};\nrange R = 1..4;\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i in R) x[i];\nsubject to { forall(i in R: i in A union B) x[i] <= 0.5; }", "", 3),
    ("not in a diff in a filter", "{int} A = ...;\n{int} B = {3};\nrange R = 1..4;\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i in R) x[i];\nsubject to { forall(i in R: i not in A diff B) x[i] <= 0.5; }", "A = {1, 2, 3};", 3),
    # Texts: "a" (from A) and "c" (in B) at 0.5, "b" at 1: 2.
    ("texts in a union in a filter", '{string} A = ...;\n{string} B = {"c"};\n{string} N = {"a", "b", "c"};\n'
     "dvar float+ x[N] in 0..1;\nmaximize sum(n in N) x[n];\n"
     "subject to { forall(n in N: n in A union B) x[n] <= 0.5; }", 'A = {"a"};', 2),
    # Tuple sets written with fields from the data: <3, 1>, <4, 2> capped at a + b: 4 + 6.
    ("a tuple set with fields from the data", "tuple P { int a; int b; }\nint n = ...;\n"
     "{P} S = {<n, 1>, <n + 1, 2>};\ndvar float+ x[S];\nmaximize sum(s in S) x[s];\n"
     "subject to { forall(s in S) x[s] <= s.a + s.b; }", "n = 3;", 10),
    # The repeated member is one member: <"a", 1.5>, <"b", 3>: 4.5.
    ("a tuple set with fields from the data and a repeat", 'tuple P { string s; float c; }\nfloat h = ...;\n'
     '{P} S = {<"a", h>, <"b", h * 2>, <"a", h>};\ndvar float+ x[S];\nmaximize sum(s in S) x[s];\n'
     "subject to { forall(s in S) x[s] <= s.c; }", "h = 1.5;", 4.5),
    # Data by position over it (w = 2, 5) and a pattern over it: y[3] <= 1, y[4] <= 2,
    # y[1], y[2] = 0, y[5] <= 10: 7 + 13.
    ("a tuple set from the data's fields, data over it and a pattern", "tuple P { int a; int b; }\n"
     "int n = ...;\n{P} S = {<n, 1>, <n + 1, 2>};\nfloat w[S] = ...;\ndvar float+ x[S] in 0..1;\n"
     "dvar float+ y[1..5] in 0..10;\nmaximize sum(s in S) w[s] * x[s] + sum(i in 1..5) y[i];\n"
     "subject to {\n  forall(<a, b> in S) y[a] <= b;\n  forall(i in 1..5: i < n) y[i] <= 0;\n}",
     "n = 3;\nw = [2, 5];", 20),
    # A text field from the data with quotes and a backslash in it: b = 1 and 2: 3.
    ("a tuple set with a text field from the data", 'tuple P { string s; int b; }\nstring nm = ...;\n'
     '{P} S = {<nm, 1>, <"z", 2>};\ndvar float+ x[S];\nmaximize sum(s in S) x[s];\n'
     "subject to { forall(s in S) x[s] <= s.b; }", 'nm = "q\'\\"\\\\";', 3),
    # Comprehensions over an outer loop variable as domains: i in {1, 2}, j in {1 + i, 2 + i}
    # = {2, 3}, {3, 4}, each x[j] <= j / 4: 0.5 + 0.75 + 1; x[1] stays free at 1.
    ("a comprehension over an outer loop variable", "{int} S = {1, 2};\ndvar float+ x[1..4] in 0..1;\n"
     "maximize sum(i in 1..4) x[i];\nsubject to { forall(i in S, j in {k + i | k in S}) x[j] <= 0.25 * j; }",
     "", 3.25),
    # With a filter and data: i in 1..3, j in {k * i | k in D: k * i <= 4} for D = {1, 2}:
    # j = 1, 2; 2, 4; 3 - the cells hit get weight once per hit: x1 + 2 x2 + x3 + x4 = 5.
    ("a filtered comprehension over data and an outer loop variable", "{int} D = ...;\n"
     "dvar float+ x[1..4] in 0..1;\nmaximize sum(i in 1..3, j in {k * i | k in D: k * i <= 4}) x[j];", "D = {1, 2};",
     5),
    # Over texts with quotes and a backslash: each member is held at 0.9 by the other: 1.8.
    ("a comprehension of texts over an outer loop variable", "{string} N = ...;\ndvar float+ x[N] in 0..1;\n"
     "maximize sum(n in N) x[n];\nsubject to { forall(m in N, n in {k | k in N: k != m}) x[n] <= 0.9; }",
     'N = {"a\'\\\\", "b\\""};', 1.8),
    # Fields of tuples as members: for i = 1, 2 the b of the member whose a is i (2, 3) at 0.5: 2.
    ("a comprehension of tuple fields over an outer loop variable", "tuple P { int a; int b; }\n"
     "{P} S = {<1, 2>, <2, 3>};\ndvar float+ x[1..3] in 0..1;\nmaximize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..2, b in {s.b | s in S: s.a == i}) x[b] <= 0.5; }", "", 2),
]


@requires_gurobi
@pytest.mark.parametrize("construct, model, data, optimum", DATA_SIDE_CASES, ids=[c[0] for c in DATA_SIDE_CASES])
def test_data_side_constructs_solve_to_their_optimum_on_both_back_ends(tmp_path, construct, model, data, optimum):
    if construct in HIGHS_REFUSES_DATA_SIDE:
        mod, dat = model_files(tmp_path, model, data)
        with pytest.raises(SemanticError if "filter" in construct else NotImplementedError,
                           match=re.escape(MAX_AGG)), contextlib.redirect_stdout(io.StringIO()):
            zarvo.solve(mod, dat, solver="scipy")
        with contextlib.redirect_stdout(io.StringIO()):
            result = zarvo.solve(mod, dat, solver="gurobi")
        assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum))
        return
    assert solve_both(tmp_path, model, data) == [("OPTIMAL", pytest.approx(optimum))] * 2


# max/min over a domain is worked out where the data is computed (computed sets and arrays,
# range ends and dimensions); the HiGHS back end's own evaluation has no handler for it, so a
# constraint, a filter, a parameter computed from the data or a loop's end that holds one is
# refused there.
HIGHS_REFUSES_DATA_SIDE = {"max over data as computed data", "max over data in a constraint",
                           "max in a filter, min with a filter in a bound",
                           "max over data at the ends of a dimension and of a loop", "max over data as a loop's end"}


@requires_gurobi
@pytest.mark.parametrize("construct, model, data, optimum", RANGES_FROM_THE_DATA,
                         ids=[c[0] for c in RANGES_FROM_THE_DATA])
def test_a_range_from_the_data_as_a_dimension_is_refused_on_both_back_ends(tmp_path, construct, model, data,
                                                                          optimum):
    mod, dat = model_files(tmp_path, model, data)
    with pytest.raises(SemanticError) as raised, contextlib.redirect_stdout(io.StringIO()):
        zarvo.solve(mod, dat, solver="scipy")
    assert str(raised.value) == "Semantic Error: Not found: range 'T'"
    with pytest.raises(SemanticError) as raised, contextlib.redirect_stdout(io.StringIO()):
        zarvo.solve(mod, dat, solver="gurobi")
    assert str(raised.value) == ("Semantic Error: Range 'T' declared as external. Ranges must be defined in the "
                                 "model with explicit bounds (e.g., range Items = 1..N;)")


def test_a_sum_over_a_range_from_the_data_has_exactly_its_members(tmp_path):
    # T = 3..5 from the data: the sum leaves out 1 and 2, so 3 of the 5 columns count.
    (tmp_path / "m.mod").write_text("range T = ...;\ndvar float+ x[1..5] in 0..1;\nmaximize sum(t in T) x[t];\n",
                                    encoding="utf-8")
    (tmp_path / "m.dat").write_text("T = 3..5;", encoding="utf-8")
    with contextlib.redirect_stdout(io.StringIO()):
        result = zarvo.solve(str(tmp_path / "m.mod"), str(tmp_path / "m.dat"), solver="scipy")
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(3))


@requires_gurobi
@pytest.mark.parametrize("model, data, message", [
    # An aggregate at a range end must give a whole number.
    (CAP.replace("int cap", "float cap") + "range Q = 1..max(i in R) cap[i];\ndvar float+ x[Q];\nmaximize 0;\n",
     "cap = [4, 6.5, 5];", "The end of range 'Q' is 6.5, not a whole number."),
    # Fields from the data are checked against the tuple type.
    ("tuple P { int a; int b; }\nfloat n = ...;\n{P} S = {<n, 1>};\ndvar float+ x[S];\nmaximize 0;\n", "n = 2.5;",
     "Set 'S' is declared {P}, but its expression gives the member (2.5, 1), whose field 'a' is not a whole "
     "number."),
    ('tuple P { string s; int b; }\nint n = ...;\n{P} S = {<n, 1>};\ndvar float+ x[S];\nmaximize 0;\n', "n = 2;",
     "whose field 's' is not a text."),
    ("dvar float+ y;\ndvar float+ x[1..9] in 0..1;\nmaximize sum(q in 1..9) x[q];\n"
     "subject to { forall(q in 1..sum(i in 1..2) y) x[q] <= 0.5; }", "",
     "Syntax error at or near token '1': the ends of a range are data: they cannot use decision variables."),
    # A range sum over decision variables has no value before the solve.
    ("dvar float+ y;\nrange Q = 1..sum(i in 1..2) y;\ndvar float+ x[Q];\nmaximize 0;\n", "",
     "Syntax error at or near token '1': the ends of a range are data: they cannot use decision variables."),
    # A tuple field written from the data beside an array field.
    ("int m = ...;\ntuple T { int a; float w[1..2]; }\n{T} S = {<m, [1, 2]>};\ndvar float+ x;\nmaximize x;\n",
     "m = 1;", "a tuple whose fields come from the data cannot have array or set fields. Hint: give the set in the "
     "data"),
    ("range R = 1..3;\nint cap[R] = ...;\ndvar float+ x;\nmaximize x;\n"
     "subject to { x <= max(i in R: cap[i] > 10) cap[i]; }", "cap = [4, 6, 5];",
     {"scipy": MAX_AGG, "gurobi": "max(i in ...) over an empty domain has no value."}),
    ("range R = 1..3;\ndvar float+ x[R] in 0..1;\nmaximize max(i in R) x[i];\n", "",
     "max(i in ...) applies to data only, not to decision variables. Hint: bound the expression with a new "
     "variable and one constraint per member instead."),
    # A range from the data that the data leaves out.
    ("range T = ...;\ndvar float+ x[T];\nmaximize sum(t in T) x[t];\n", "n = 1;", None),
])
def test_data_side_constructs_without_a_value_are_refused_on_both_back_ends(tmp_path, model, data, message):
    (tmp_path / "m.mod").write_text(model, encoding="utf-8")
    (tmp_path / "m.dat").write_text(data or "int_unused = 0;", encoding="utf-8")
    for solver in ("scipy", "gurobi"):
        with pytest.raises((SemanticError, ValueError, NotImplementedError)) as raised, \
                contextlib.redirect_stdout(io.StringIO()):
            zarvo.solve(str(tmp_path / "m.mod"), str(tmp_path / "m.dat") if data else None, solver=solver)
        expected = message.get(solver) if isinstance(message, dict) else message
        if expected is not None:
            assert expected in str(raised.value), (solver, str(raised.value))


@requires_gurobi
@pytest.mark.parametrize("construct, model, data, optimum", MEMBERSHIP_CASES + PATTERN_CASES,
                         ids=[c[0] for c in MEMBERSHIP_CASES + PATTERN_CASES])
def test_constructs_solve_to_their_optimum_on_both_back_ends(tmp_path, construct, model, data, optimum):
    assert solve_both(tmp_path, model, data) == [("OPTIMAL", pytest.approx(optimum))] * 2


def gurobi_refusal(model, data=""):
    """The error of the Gurobi back end's script for the model and its data."""
    ast = _native.parse_model(model)
    ast, data = _native.resolve_computed_data(ast, dict(_native.parse_data(data, ast)) if data else {})
    with pytest.raises(NotImplementedError) as raised:
        GurobiCodeGenerator(ast, dict(data)).generate_code()
    return str(raised.value)


@pytest.mark.parametrize("construct, model, data, optimum, refused", FUNCTION_CASES,
                         ids=[c[0] for c in FUNCTION_CASES])
def test_functions_of_data_are_refused_on_both_back_ends(tmp_path, construct, model, data, optimum, refused):
    mod, dat = model_files(tmp_path, model, data)
    with pytest.raises((NotImplementedError, SemanticError)) as raised, contextlib.redirect_stdout(io.StringIO()):
        zarvo.solve(mod, dat, solver="scipy")
    # a call in an index is no index node the sparse evaluator knows
    assert str(raised.value) == (INDEX_FUNCALL if construct == "functions in indexes and filters" else FUNCALL)
    assert gurobi_refusal(model, data) == f"Unsupported function call '{refused}' in expression."


# ---------------------------------------------------------------------------
# The functions of data as the compiler folds them


@pytest.mark.parametrize("name, args, value", [
    # OPL's round takes halves away from zero, div and mod truncate (the remainder has the
    # dividend's sign), ftoi truncates: none of them is Python's own operator.
    ("round", [2.5], 3), ("round", [-2.5], -3), ("round", [0.49999999999999994], 0), ("round", [-0.5], -1),
    ("div", [-7, 2], -3), ("div", [7, -2], -3), ("mod", [-7, 2], -1), ("mod", [7, -2], 1),
    ("ftoi", [-2.7], -2), ("ceil", [-2.5], -2), ("floor", [-2.5], -3), ("abs", [-4], 4), ("pow", [-2, 3], -8),
])
def test_the_sign_rules_of_the_functions_of_data(name, args, value):
    assert _native._data_function(name, args) == value


# ---------------------------------------------------------------------------
# Where the functions of data would have no value: each back end refuses the call itself
# before any value is worked out


NO_VALUE = ("int z = ...;\nfloat w = ...;\ndvar float y;\nminimize y;\n"
            "subject to { y >= div(7, z) + pow(w, 0.5) + w % 2; }\n")


@pytest.mark.parametrize("model, data, refused", [
    (NO_VALUE, "z = 0; w = 4;", "div"),  # div() by zero
    (NO_VALUE, "z = 2; w = -4;", "div"),  # pow() of a negative number
    (NO_VALUE, "z = 2; w = 2.5;", "div"),  # mod() of a float
    ('{string} S = ...;\ndvar float y;\nminimize y;\nsubject to { forall(s in S) y >= abs(s); }\n', 'S = {"a"};',
     "abs"),  # abs() of a text
])
def test_a_function_without_a_value_for_the_data_is_refused_as_a_call(tmp_path, model, data, refused):
    (tmp_path / "m.mod").write_text(model, encoding="utf-8")
    (tmp_path / "m.dat").write_text(data, encoding="utf-8")
    with pytest.raises(NotImplementedError) as raised, contextlib.redirect_stdout(io.StringIO()):
        zarvo.solve(str(tmp_path / "m.mod"), str(tmp_path / "m.dat"), solver="scipy")
    assert str(raised.value) == FUNCALL
    assert gurobi_refusal(model, data) == f"Unsupported function call '{refused}' in expression."


# ---------------------------------------------------------------------------
# The Gurobi back end writes sqrt of one argument and refuses every other call


def call(name, *args, lineno=7):
    return {"type": "funcall", "name": name, "args": list(args), "lineno": lineno}


X = {"type": "name", "value": "x"}
TWO = {"type": "number", "value": 2}
# one decision variable and one row x >= <call>
DATA_MODEL = "int z = ...;\nfloat w = ...;\nfloat q[1..3] = ...;\ndvar float x;\nminimize x;\nsubject to { %s; }\n"
DATA = "z = 2; w = 2.5; q = [1, -2, 3];"
# what the solve road appends to the refusal
REFUSED_CALL_HINT = (" Hint: use only the functions supported by this implementation, or precompute the value "
                     "in data or an auxiliary parameter.")


@pytest.mark.parametrize("row, refused", [
    ("x >= abs(w)", "abs"), ("x >= ceil(w)", "ceil"), ("x >= floor(w)", "floor"), ("x >= round(w)", "round"),
    ("x >= ftoi(w)", "ftoi"), ("x >= pow(w, 2)", "pow"), ("x >= div(7, z)", "div"), ("x >= mod(7, z)", "mod"),
    # the operators % and ^ are mod and pow
    ("x >= 7 % z", "mod"), ("x >= w ^ 2", "pow"),
    # where the data has no value for it, over loop indices, in an index, a filter, a sum of data
    ("x >= div(7, z - 2)", "div"), ("x >= pow(-w, 0.5)", "pow"),
    ("forall(i in 1..3) x >= abs(q[i])", "abs"), ("forall(i in 1..3) x >= q[mod(i, 3) + 1]", "mod"),
    ("forall(i in 1..3: abs(q[i]) >= 2) x >= q[i]", "abs"), ("x >= sum(i in 1..3) abs(q[i])", "abs"),
    ("x >= sum(i in 1..3: ceil(q[i]) >= 2) q[i]", "ceil"), ("forall(i in 1..ftoi(w)) x >= i", "ftoi"),
])
def test_every_function_but_sqrt_is_refused_on_gurobi(row, refused):
    assert gurobi_refusal(DATA_MODEL % row, DATA) == f"Unsupported function call '{refused}' in expression."


@pytest.mark.parametrize("expression, refused", [
    # sqrt with other than one argument, a name in capitals, a call without a name: refused,
    # and the arguments are never read (a decision variable in them makes no other error)
    (call("sqrt"), "sqrt"), (call("sqrt", TWO, TWO), "sqrt"), (call("SQRT", TWO), "SQRT"), (call(None, X), "None"),
    ({"type": "funcall", "name": "sqrt"}, "sqrt"), ({"type": "funcall"}, "None"),
    (call("div", TWO), "div"), (call("round", TWO, TWO), "round"),
    # over decision variables, as of data
    (call("abs", X), "abs"), (call("mod", TWO, {"type": "binop", "op": "+", "left": X, "right": TWO}), "mod"),
])
def test_a_call_of_another_shape_is_refused_with_its_name(expression, refused):
    ast = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float"}],
           "objective": {"type": "minimize", "expression": X},
           "constraints": [{"type": "constraint", "op": ">=", "left": X, "right": expression, "lineno": 7}]}
    with pytest.raises(NotImplementedError) as raised:
        GurobiCodeGenerator(ast, {}).generate_code()
    assert str(raised.value) == f"Unsupported function call '{refused}' in expression."


def test_the_refusal_names_the_model_line_on_the_solve_road(tmp_path):
    mod, dat = model_files(tmp_path, DATA_MODEL % "x >= 1;\n  x >= abs(w)", DATA)
    with pytest.raises(SemanticError) as raised, contextlib.redirect_stdout(io.StringIO()):
        zarvo.solve(mod, dat, solver="gurobi")
    assert str(raised.value) == ("Semantic Error (Line 7): Unsupported function call 'abs' in expression."
                                 + REFUSED_CALL_HINT)


@requires_gurobi
def test_sqrt_of_data_is_written_and_solves(gurobipy):
    # y >= sqrt(3 + 1) = 2 and x[i] >= sqrt(i * i) = i: 2 + 1 + 2 + 3.
    model = ("float q[1..3] = ...;\ndvar float y;\ndvar float x[1..3];\nminimize y + sum(i in 1..3) x[i];\n"
             "subject to { y >= sqrt(q[3] + 1); forall(i in 1..3) x[i] >= sqrt(i * i); }\n")
    ast = _native.parse_model(model)
    code = GurobiCodeGenerator(ast, dict(_native.parse_data("q = [1, -2, 3];", ast))).generate_code()
    assert "    model.addConstr(x[i] >= math.sqrt((i * i)), name='c1_i')" in code.split("\n")
    results_container = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, "<gurobi script>", "exec"), {"results_container": results_container})
    assert results_container["gurobi_output"]["objective_value"] == pytest.approx(2 + 1 + 2 + 3)


# ---------------------------------------------------------------------------
# Data nested deeper than its declaration


@pytest.mark.parametrize("model, data", [
    ("int a[1..1] = ...;\n", "a = [[5]];"),
    ("range R = 1..2;\nint a[R] = ...;\n", "a = [[1], 2];"),
    ('{string} S = ...;\nfloat a[S] = ...;\n', 'S = {"p", "q"};\na = [1, [2, 3]];'),
    ("range R = 1..2;\nint a[R][R] = ...;\n", "a = [[1, 2], [3, [4]]];"),
    ("int a[1..1] = [[5]];\n", ""),
])
def test_data_nested_deeper_than_declared_is_refused_as_on_the_sparse_back_end(model, data):
    model += "dvar float y;\nminimize y;\nsubject to { y >= 0; }\n"
    ast = _native.parse_model(model)
    parsed = _native.parse_data(data, ast) if data else {}
    with pytest.raises(SemanticError) as sparse:
        SciPyCSCCodeGenerator(ast, dict(parsed)).build_problem()
    with pytest.raises(SemanticError) as gurobi:
        GurobiCodeGenerator(ast, dict(parsed)).generate_code()
    assert gurobi.value.message == sparse.value.message
    assert "where a single value is expected" in gurobi.value.message


@pytest.mark.parametrize("model, data, message", [
    # Keyed rows whose values are arrays again, over sets and over ranges.
    ('{string} K = {"a"};\nfloat d[K][K] = ...;\n', "d = #[a: #[a: [1]]#]#;",
     "Parameter 'd' is declared with 2 dimensions, but its data has an array [1.0] where a single value is expected."),
    ('{string} K = {"a"};\nfloat d[K][K] = ...;\n', "d = #[a: [[1, 2]]]#;",
     "Parameter 'd' is declared with 2 dimensions, but its data has an array [1.0, 2.0] where a single value is "
     "expected."),
    ("range R = 1..1;\nint d[R][R] = ...;\n", "d = #[1: #[1: [7]]#]#;",
     "Parameter 'd' is declared with 2 dimensions, but its data has an array [7] where a single value is expected."),
    ("range R = 1..2;\nint d[R][R][R] = ...;\n", "d = #[1: [[1, 2], [3, 4]], 2: [[5, 6], [7, [8]]]]#;",
     "Parameter 'd' is declared with 3 dimensions, but its data has an array [8] where a single value is expected."),
    # A set written in place stands under a name the model never wrote: the positional words.
    ('float d[{"a"}] = ...;\n', "d = #[a: [1, [2]]]#;",
     "Parameter 'd' is declared with 1 dimensions, but its data has an array [1.0, [2.0]] where a single value is "
     "expected."),
    ('float d[{"a"}] = ...;\n', "d = #[a: [1]]#;",
     "Parameter 'd' is declared with 1 dimensions, but its data has an array [1.0] where a single value is expected."),
    # One dimension over a named set keeps its own words.
    ('{string} K = {"a"};\nfloat d[K] = ...;\n', "d = #[a: [1, [2]]]#;",
     "Parameter 'd' declared as 1-D over 'K' expects scalar values per key, but data provides an array for key "
     "'a'. Use scalar values (e.g., 2.0), not [2.0]."),
])
def test_keyed_data_nested_deeper_than_declared_is_refused_alike_on_both_back_ends(model, data, message):
    model += "dvar float y;\nminimize y;\nsubject to { y >= 0; }\n"
    ast = _native.parse_model(model)
    ast, parsed = _native.resolve_computed_data(ast, _native.parse_data(data, ast))
    with pytest.raises(SemanticError) as sparse:
        SciPyCSCCodeGenerator(ast, dict(parsed)).build_problem()
    with pytest.raises(SemanticError) as gurobi:
        GurobiCodeGenerator(ast, dict(parsed)).generate_code()
    assert sparse.value.message == gurobi.value.message == message


@pytest.mark.parametrize("model, data", [
    # Keyed data of the declared depth, rows inside keys included.
    ('{string} K = {"a", "b"};\nfloat d[K][K] = ...;\n', "d = #[a: #[a: 1, b: 2]#, b: #[a: 3, b: 4]#]#;"),
    ('{string} K = {"a", "b"};\nfloat d[K][K] = ...;\n', "d = #[a: [1, 2], b: [3, 4]]#;"),
    ("range R = 1..2;\nint d[R][R] = ...;\n", "d = #[1: #[1: 1, 2: 2]#, 2: #[1: 3, 2: 4]#]#;"),
])
def test_keyed_data_of_the_declared_depth_builds_on_both_back_ends(model, data):
    model += "dvar float y;\nminimize y;\nsubject to { y >= sum(i in 1..1) 0; }\n"
    ast = _native.parse_model(model)
    parsed = _native.parse_data(data, ast)
    SciPyCSCCodeGenerator(ast, dict(parsed)).build_problem()
    GurobiCodeGenerator(ast, dict(parsed)).generate_code()


# ---------------------------------------------------------------------------
# Range ends computed by the functions of data


# (construct, model, data, optimum, the function the Gurobi back end refuses first: None where
# no call reaches its expressions, folded by the parser or read by the data section)
RANGE_END_CASES = [
    # R = 1..ceil(5 / 2) = 1..3, each x at most 1: 3.
    ("a named range", "int n = ...;\nrange R = 1..ceil(n / 2);\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i in R) x[i];", "n = 5;", 3, "ceil"),
    # x[1..3] capped at 0.5, x[4], x[5] at 1: 1.5 + 2 = 3.5.
    ("a forall", "int n = ...;\ndvar float+ x[1..5] in 0..1;\nmaximize sum(i in 1..5) x[i];\n"
     "subject to { forall(i in 1..ceil(n / 2)) x[i] <= 0.5; }", "n = 5;", 3.5, "ceil"),
    # pow(2, 2) = 4.0 is the end 4: four integers up to 3: 12.
    ("pow in a variable's dimension", "dvar int x[1..pow(2, 2)] in 0..3;\nmaximize sum(i in 1..4) x[i];", "", 12, None),
    ("^ of data in a named range", "int n = ...;\nrange R = 1..n ^ 2;\ndvar int x[R] in 0..3;\n"
     "maximize sum(i in 1..4) x[i];", "n = 2;", 12, "pow"),
    # The same range written in the parameter's own dimensions, with keyed and positional data.
    ("a parameter's own dimension, keyed", "int n = ...;\nfloat d[1..ceil(n / 2)][1..2] = ...;\n"
     "dvar float+ x[1..3] in 0..1;\nmaximize sum(i in 1..3) d[i][2] * x[i];",
     "n = 5;\nd = #[1: #[1: 0, 2: 1]#, 2: #[1: 0, 2: 2]#, 3: #[1: 0, 2: 3]#]#;", 6, None),
    ("a parameter's own dimension, positional", "int n = ...;\nfloat d[1..ceil(n / 2)] = ...;\n"
     "dvar float+ x[1..3] in 0..1;\nmaximize sum(i in 1..3) d[i] * x[i];", "n = 5;\nd = [1, 2, 3];", 6, None),
    # Sizes floor(3.5) = 3, abs(-2) = 2, ftoi(3.9) = 3, div(7, 2) = 3, 7 % 4 = 3 and 8 / 2 = 4,
    # weighted by powers of ten: 3 + 20 + 300 + 3000 + 30000 + 400000 = 433323.
    ("every function and a whole quotient", "int m = ...;\nint k = ...;\nfloat f = ...;\n"
     "range A = 1..floor(m / 2);\nrange B = 1..abs(k);\nrange C = 1..ftoi(f);\nrange D = 1..div(m, 2);\n"
     "range E = 1..m % 4;\nrange F = 1..(m + 1) / 2;\ndvar float+ a[A] in 0..1;\ndvar float+ b[B] in 0..1;\n"
     "dvar float+ c[C] in 0..1;\ndvar float+ d[D] in 0..1;\ndvar float+ e[E] in 0..1;\n"
     "dvar float+ g[F] in 0..1;\nmaximize sum(i in A) a[i] + 10 * sum(i in B) b[i] + 100 * sum(i in C) c[i]"
     " + 1000 * sum(i in D) d[i] + 10000 * sum(i in E) e[i] + 100000 * sum(i in F) g[i];",
     "m = 7;\nk = -2;\nf = 3.9;", 433323, "floor"),
    # Ends over a loop variable: j in 1..ceil(i / 2) gives x1 <= 1, x1 <= 2, x1 + x2 <= 3 (twice),
    # so x1 + x2 = 3 and x3 = x4 = 10: 23.
    ("an end over a loop variable", "dvar float+ x[1..4] in 0..10;\nmaximize sum(i in 1..4) x[i];\n"
     "subject to { forall(i in 1..4) sum(j in 1..ceil(i / 2)) x[j] <= i; }", "", 23, "ceil"),
    # j in 1..i * 2 / 2 (a whole float) gives x1 <= 1, x1 + x2 <= 2, x1 + x2 + x3 <= 3: 3.
    ("a whole quotient over a loop variable", "dvar float+ x[1..3] in 0..10;\nmaximize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..3) sum(j in 1..i * 2 / 2) x[j] <= i; }", "", 3, None),
]


@requires_gurobi
@pytest.mark.parametrize("construct, model, data, optimum, refused", RANGE_END_CASES,
                         ids=[c[0] for c in RANGE_END_CASES])
def test_range_ends_computed_by_functions_of_data(tmp_path, construct, model, data, optimum, refused):
    if refused is None:
        assert solve_both(tmp_path, model, data) == [("OPTIMAL", pytest.approx(optimum))] * 2
        return
    mod, dat = model_files(tmp_path, model, data)
    with contextlib.redirect_stdout(io.StringIO()):
        result = zarvo.solve(mod, dat, solver="scipy")
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum))
    assert gurobi_refusal(model, data) == f"Unsupported function call '{refused}' in expression."


HINT = " Hint: use integer-valued literals, parameters, or expressions for all range bounds."
TAIL = "\ndvar float y;\nminimize y;\nsubject to { y >= 0; }\n"


# (model, data, message, line, the function the Gurobi back end refuses: None where it reads
# the end as the sparse back end does)
@pytest.mark.parametrize("model, data, message, line, refused", [
    ("int n = ...;\nrange R = 1..n / 2;\ndvar float+ x[R];\nminimize sum(i in R) x[i];", "n = 5;",
     "Range bound must be integer-valued: n / 2 is 2.5." + HINT, 2, None),
    ("float n = ...;\ndvar float+ x[1..n];\nminimize sum(i in 1..2) x[i];", "n = 2.5;",
     "Range bound must be integer-valued: n is 2.5." + HINT, 2, None),
    ("float e = ...;\nrange R = 1..pow(2, e);\ndvar float+ x[R];\nminimize sum(i in R) x[i];", "e = 0.5;",
     "Range bound must be integer-valued: pow(2, e) is 1.4142135623730951." + HINT, 2, "pow"),
    ("int n = ...;\nint z = ...;\nrange R = 1..div(n, z);\ndvar float+ x[R];\nminimize sum(i in R) x[i];",
     "n = 4;\nz = 0;", "div() by zero.", 3, "div"),
    ("float w = ...;\nrange R = 1..ftoi(w);\ndvar float+ x[R];\nminimize x[1];", "w = 1e300;",
     "ftoi() of a value outside the int range.", 2, "ftoi"),
    ("int n = ...;\ndvar float y[1..5];\nminimize sum(i in 1..5) y[i];\n"
     "subject to { forall(i in 1..n / 2) y[i] >= 1; }", "n = 5;",
     "Range bound must be integer-valued: n / 2 is 2.5." + HINT, 4, None),
])
def test_a_range_end_without_a_whole_value_is_refused_on_both_back_ends(model, data, message, line, refused):
    ast = _native.parse_model(model)
    parsed = _native.parse_data(data, ast) if data else {}
    with pytest.raises(SemanticError) as sparse:
        SciPyCSCCodeGenerator(ast, dict(parsed)).build_problem()
    assert (sparse.value.message, sparse.value.lineno) == (message, None)  # the sparse back end names no line
    if refused:
        assert gurobi_refusal(model, data) == f"Unsupported function call '{refused}' in expression."
        return
    with pytest.raises(SemanticError) as gurobi:
        GurobiCodeGenerator(ast, dict(parsed)).generate_code()
    assert (gurobi.value.message, gurobi.value.lineno) == (message, line)


# (model, data, message, line, the function the Gurobi back end refuses: None where its script
# raises the message while it runs); the sparse back end raises the message while it builds,
# and both name the model line.
LOOP_FAILURES = [
    ("int z = ...;\ndvar float y;\nminimize y;\nsubject to {\n  y >= 0;\n  forall(i in 1..2) y >= div(i, z);\n}\n",
     "z = 0;", "div() by zero.", 6, "div"),
    ("float w = ...;\ndvar float y;\nminimize y;\nsubject to { forall(i in 1..2) y >= pow(w - i, 0.5); }\n",
     "w = 1.5;", "pow() has no finite value here.", 4, "pow"),
    ("int z = ...;\ndvar float y;\nminimize y + sum(i in 1..2) div(i, z);\nsubject to { y >= 0; }\n", "z = 0;",
     "div() by zero.", 3, "div"),
    ("int z = ...;\ndvar float x[i in 1..2] in 0..div(10, z - i);\nmaximize sum(i in 1..2) x[i];\n", "z = 2;",
     "div() by zero.", 2, "div"),
    ("dvar float+ x[1..3] in 0..1;\nmaximize sum(i in 1..3) x[i];\n"
     "subject to { forall(i in 1..2) sum(j in 1..i / 2) x[j] <= 1; }\n", "",
     "Range bound must be integer-valued: i / 2 is 0.5." + HINT, 3, None),
]


@requires_gurobi
@pytest.mark.parametrize("model, data, message, line, refused", LOOP_FAILURES)
def test_a_value_of_loop_indices_without_a_value_names_its_line_on_both_back_ends(tmp_path, model, data, message,
                                                                                  line, refused):
    (tmp_path / "m.mod").write_text(model, encoding="utf-8")
    (tmp_path / "m.dat").write_text(data, encoding="utf-8")
    for solver in ("scipy", "gurobi"):
        with pytest.raises((SemanticError, NotImplementedError)) as raised, \
                contextlib.redirect_stdout(io.StringIO()):
            zarvo.solve(str(tmp_path / "m.mod"), str(tmp_path / "m.dat"), solver=solver)
        if solver == "scipy":
            # the sparse back end refuses a function call, and names no line
            if refused:
                assert (type(raised.value), str(raised.value)) == (NotImplementedError, FUNCALL)
            else:
                assert (raised.value.message, raised.value.lineno) == (message, None)
            continue
        expected = message if not refused else (f"Unsupported function call '{refused}' in expression."
                                                 + REFUSED_CALL_HINT)
        assert (raised.value.message, raised.value.lineno) == (expected, line)


@pytest.mark.parametrize("model, data", [
    # Read against its data, a parameter's dimension keeps the same rule (never 1..2 for 5 / 2).
    ("int n = ...;\nfloat d[1..n / 2] = ...;\n", "n = 5;\nd = [1, 2];"),
    ("int n = ...;\nrange R = 1..n / 2;\nfloat d[R] = ...;\n", "n = 5;\nd = [1, 2];"),
    ("int n = ...;\nfloat d[1..n / 2][1..1] = ...;\n", "n = 5;\nd = [[1], [2]];"),
])
def test_a_parameter_over_a_range_end_without_a_whole_value_is_refused_on_both_back_ends(model, data):
    model += "dvar float y;\nminimize y;\nsubject to { y >= 0; }\n"
    ast = _native.parse_model(model)
    parsed = _native.parse_data(data, ast)
    for generator in (SciPyCSCCodeGenerator(ast, dict(parsed)).build_problem,
                      GurobiCodeGenerator(ast, dict(parsed)).generate_code):
        with pytest.raises(SemanticError) as raised:
            generator()
        assert raised.value.message == "Range bound must be integer-valued: n / 2 is 2.5." + HINT
