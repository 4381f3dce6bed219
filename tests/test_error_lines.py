"""Bad models and data through `zarvo solve`: each ends with one error line and exit status 1;
never an internal message such as a bare key, a codec error or a doubled prefix. The Gurobi
back end and the parsers name the line of the construct at fault (a model line, or the
entry's line of the .dat file); the sparse back end's errors carry no line."""

from __future__ import annotations

import json

import pytest

from script_roads import solve_on
from zarvo import zarvo_cli as cli

PREFIX = "Error during solve/export: "
OUT_OF_DOMAIN = "No value is given for {name}[{key}]: the index is outside the data or the declared range of '{name}'."
RANGE_HINT = " Hint: use integer-valued literals, parameters, or expressions for all range bounds."
UNSUPPORTED_HINT = " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler."
ZERO_HINT = (" Hint: guard the denominator or rewrite the expression so the divisor is guaranteed "
             "nonzero at compile time.")
NOT_FOUND_HINT = (" Hint: declare the symbol explicitly in the model or provide matching data with the "
                  "expected name and index structure.")

RANGE_MODEL = """range R = 1..3;
float p[R] = ...;
dvar float+ x[R];
minimize sum(i in R) x[i];
subject to {
  forall(i in R) x[i] >= p[i];
}
"""
SET_MODEL = """{string} S = ...;
float p[S] = ...;
dvar float+ x[S];
minimize sum(s in S) x[s];
subject to {
  forall(s in S) x[s] >= p[s];
}
"""

# p reads only p[1]: a size check of the data alone meets the range's end.
FRACTIONAL_END_MODEL = ("float n = ...;\nrange R = 1..n;\nfloat p[R] = ...;\ndvar float x in 0..10;\nmaximize x;\n"
                        "subject to { x <= p[1]; }\n")
FRACTIONAL_END_DATA = "n = 2.5;\np = [1, 2];\n"

TUPLE_MODEL = """tuple T { int a; int b; }
{T} S = ...;
dvar float+ x[S];
minimize sum(s in S) x[s];
subject to {
  forall(s in S) x[s] >= s.a;
}
"""

# (id, model text, data text or None, {back end: the error after "Error during solve/export: "}).
# A back end left out does not reach the error (the Gurobi back end solves x*y itself).
CASES = [
    ("parameter index outside its range",
     "range R = 1..3;\nfloat p[R] = [1, 2, 3];\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
     "subject to {\n  forall(i in R) x[i] >= p[i+1];\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [4] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 6): " + OUT_OF_DOMAIN.format(name="p", key=4)}),
    ("index outside its range in a block of a nested loop",
     "range R = 1..2;\nfloat p[R] = [1, 2];\ndvar float+ x[R][R];\nminimize sum(i in R, j in R) x[i][j];\n"
     "subject to {\n  forall(i in R)\n    forall(j in R) {\n      x[i][j] >= 0;\n      x[i][j] >= p[i+j];\n"
     "    }\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [3] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 9): " + OUT_OF_DOMAIN.format(name="p", key=3)}),
    # data the script reads by position: the array is named, the index (counted from 0 there) is not
    ("index outside a list given in the model",
     "float p[1..3] = [1, 2, 3];\ndvar float+ x[1..3];\nminimize sum(i in 1..3) x[i];\nsubject to {\n"
     "  forall(i in 1..3)\n    x[i] >= p[i+1];\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [4] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 6): An index of 'p' is outside its data or its declared range."}),
    # below the range's start the position is negative, which Python reads from the list's end
    ("index before a list given in the model",
     "float p[1..3] = [1, 2, 3];\ndvar float+ x[1..3];\nminimize sum(i in 1..3) x[i];\nsubject to {\n"
     "  forall(i in 1..3)\n    x[i] >= p[i-1];\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [0] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 6): An index of 'p' is outside its data or its declared range."}),
    # an index past the largest position over a range from below zero (the distance to the
    # range's start does not fit a whole number)
    ("index near the largest whole number into a list over a range from below zero",
     "float p[-3..3] = [1, 2, 3, 4, 5, 6, 7];\ndvar float+ x[1..2];\nminimize sum(i in 1..2) x[i];\n"
     "subject to {\n  forall(i in 1..2)\n    x[i] >= p[i+9223372036854775800];\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [9223372036854775801] not found "
               "in environment." + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 6): An index of 'p' is outside its data or its declared range."}),
    ("variable index near the largest whole number over a range from below zero",
     "dvar float+ x[-3..3];\nminimize sum(i in -3..3) x[i];\nsubject to {\n  forall(i in 1..2)\n"
     "    x[i+9223372036854775800] >= 1;\n}\n", None,
     {"highs": "Semantic Error: Index [9223372036854775801] for 'x' is out of declared domain "
               "(9223372036854775801 not in [-3..3])",
      "gurobi": "Semantic Error (Line 5): " + OUT_OF_DOMAIN.format(name="x", key=9223372036854775801)}),
    # a text is never read as the whole number it spells
    ("text as a whole-number index of list data",
     "float c[1..3] = [10, 20, 30];\ndvar float x;\nminimize x;\nsubject to { x >= c[\"2\"]; }\n", None,
     {"highs": "Semantic Error: Parameter or variable 'c' with indices ['2'] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 4): An index of 'c' is outside its data or its declared range."}),
    ("text as the second whole-number index",
     "range R = 1..3;\nfloat d[R][R] = [[1, 2, 3], [4, 5, 6], [7, 8, 9]];\ndvar float x;\nminimize x;\n"
     "subject to { x >= d[2][\"3\"]; }\n", None,
     {"highs": "Semantic Error: Parameter or variable 'd' with indices [2, '3'] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 5): An index of 'd' is outside its data or its declared range."}),
    ("text as a whole-number index of a variable",
     "dvar float y[1..3] in 0..5;\ndvar float x;\nminimize x;\nsubject to { x >= y[\"2\"]; }\n", None,
     {"highs": "Semantic Error: Parameter or variable 'y' with indices ['2'] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 4): " + OUT_OF_DOMAIN.format(name="y", key="'2'")}),
    ("second index before its range",
     "range R = 1..2;\nfloat p[R][R] = [[1, 2], [3, 4]];\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
     "subject to {\n  forall(i in R)\n    x[i] >= p[2][i-1];\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [2, 0] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 7): An index of 'p' is outside its data or its declared range."}),
    ("cell missing from keyed data over a set",
     "{int} I = ...;\nrange R = 1..2;\nint cost[I][R] = ...;\ndvar float+ x[I][R] in 0..1;\n"
     "maximize sum(i in I, j in R) cost[i][j] * x[i][j];\n", "I = {1, 0};\ncost = #[0: #[1: 5, 2: 6]#, 1: #[1: 5]#]#;\n",
     {"highs": "Semantic Error: Parameter or variable 'cost' with indices [1, 2] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 5): An index of 'cost' is outside its data or its declared range."}),
    ("index outside a two-dimensional array",
     "range R = 1..2;\nfloat p[R][R] = ...;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\nsubject to {\n"
     "  forall(i in R)\n    x[i] >= p[i][i+1];\n}\n", "p = [[1, 2], [3, 4]];\n",
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [2, 3] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 7): An index of 'p' is outside its data or its declared range."}),
    ("variable index outside its range",
     "range R = 1..3;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\nsubject to {\n"
     "  forall(i in R) x[i+1] >= 1;\n}\n", None,
     {"highs": "Semantic Error: Index [4] for 'x' is out of declared domain (4 not in [1..3])",
      "gurobi": "Semantic Error (Line 5): " + OUT_OF_DOMAIN.format(name="x", key=4)}),
    # The first member in the loop's order at which a read leaves its range, and the first read
    # there: checked from the ranges before any row is built, the same error as the loop's.
    ("first member outside in a two-index loop",
     "dvar float+ x[1..3][1..3];\nminimize sum(i in 1..3, j in 1..3) x[i][j];\nsubject to {\n"
     "  forall(i in 1..3, j in 1..3)\n    x[i+1][j] + x[i][j+1] >= 0;\n}\n", None,
     {"highs": "Semantic Error: Index [1, 4] for 'x' is out of declared domain (4 not in [1..3])",
      "gurobi": "Semantic Error (Line 5): " + OUT_OF_DOMAIN.format(name="x", key="1, 4")}),
    ("the read that leaves first, not the first read written",
     "int n = 400000;\nfloat c[1..n] = [i : i | i in 1..n];\ndvar float+ x[1..n];\n"
     "minimize sum(i in 1..n) x[i];\nsubject to {\n  forall(i in 1..n) {\n    x[i] >= 0;\n"
     "    x[i] + c[i+2] - x[i+1] >= 0;\n  }\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'c' with indices [400001] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 8): " + OUT_OF_DOMAIN.format(name="c", key=400001)}),
    ("a read before the range at the first member of a later block",
     "range R = 1..5;\nfloat p[R] = [1, 2, 3, 4, 5];\ndvar float+ x[R];\nminimize sum(i in R) x[i];\n"
     "subject to {\n  forall(i in R) x[i] >= 1;\n  forall(t in 2..5, i in R) x[i] >= p[t-2] - 3;\n}\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [0] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 7): " + OUT_OF_DOMAIN.format(name="p", key=0)}),
    ("keyed data without a member's key", SET_MODEL, 'S = {"a", "b"};\np = #["a": 1]#;\n',
     {"highs": "Semantic Error: Parameter or variable 'p' with indices ['b'] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 6): " + OUT_OF_DOMAIN.format(name="p", key="'b'")}),
    ("product of two variables in a constraint",
     "dvar float+ x;\ndvar float+ y;\nminimize x;\nsubject to {\n  x * y >= 1;\n}\n", None,
     {"highs": "Semantic Error: Unsupported nonlinear term type: variable * variable" + UNSUPPORTED_HINT}),
    ("product of two variables in the objective",
     "dvar float+ x;\ndvar float+ y;\n\nminimize x * y;\nsubject to {\n  x >= 1;\n}\n", None,
     {"highs": "Semantic Error: Unsupported nonlinear term type: variable * variable" + UNSUPPORTED_HINT}),
    ("division by a variable",
     "dvar float+ x;\nminimize x;\nsubject to {\n  x >= 0;\n  1 / x >= 1;\n}\n", None,
     {"highs": "Semantic Error: Unsupported nonlinear term type: division by variable" + UNSUPPORTED_HINT}),
    ("division by zero",
     "dvar float+ x;\nminimize x;\nsubject to {\n  x >= 0;\n\n  x / 0 >= 1;\n}\n", None,
     {"highs": "Semantic Error: Division by zero" + ZERO_HINT,
      "gurobi": "Semantic Error (Line 6): Division by zero" + ZERO_HINT}),
    ("parameter declared with '= ...' without data", SET_MODEL, 'S = {"a", "b"};\n',
     {"highs": "Semantic Error: Parameter 'p' is declared with '= ...', but the data gives no value for "
               "it. Add 'p = ...;' to the .dat file.",
      "gurobi": "Semantic Error (Line 2): Parameter 'p' declared with '= ...' in .mod but not found in .dat file."}),
    ("parameter used in a range without data",
     "int n = ...;\nfloat p[1..n] = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= p[1];\n}\n",
     "p = [1, 2];\n",
     {"highs": "Semantic Error: Parameter 'n' is declared with '= ...', but the data gives no value for "
               "it. Add 'n = ...;' to the .dat file.",
      # the data section comes first: p's data cannot be read without n (no line: data)
      "gurobi": "Semantic Error: Parameter 'p': its data cannot be read against its declaration ('n' has "
                "no value in the data)."}),
    # the Gurobi back end refuses it at its declaration, read or not
    ("parameter declared without a value in a constraint",
     "float p;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= 1;\n  x >= p;\n}\n", "q = 1;\n",
     {"highs": "Semantic Error: Constraint references parameter with no data provided: 'p'",
      "gurobi": "Semantic Error (Line 1): Parameter 'p' declared in .mod but not found in .dat file. Add '= ...;' to "
                "explicitly declare it as external if intended."}),
    # data that does not fit its declaration: the data ingestion's errors carry no line
    ("array data one item short", RANGE_MODEL, "// costs\n\n\n\np = [1, 2];\n",
     {"highs": "Semantic Error: Parameter 'p' has 2 items but declared range 'R' expects 3.",
      "gurobi": "Semantic Error: Parameter 'p' data length 2 does not match declared dimension 'R' "
                "of length 3 at dimension 1."}),
    ("keyed data for a non-member", SET_MODEL,
     'S = {"a", "b"};\n\n\np = #["a": 1, "c": 2, "b": 3]#;\n',
     {solver: "Semantic Error: Parameter 'p' has data for 'c', which is not a member of set 'S'."
      for solver in ("highs", "gurobi")}),
    ("product of variables in an implication",
     "dvar boolean b;\ndvar float+ x;\ndvar float+ y;\nminimize x;\nsubject to {\n  x <= 10;\n"
     "  b == 1 => x * y >= 1;\n}\n", None,
     {"highs": "Semantic Error: Unsupported nonlinear term type: variable * variable" + UNSUPPORTED_HINT,
      "gurobi": "Semantic Error (Line 7): Unsupported nonlinear term type: variable * variable" + UNSUPPORTED_HINT}),
    ("keyed data with arrays for single values", SET_MODEL, 'S = {"a"};\n\np = #["a": [1, 2]]#;\n',
     {solver: "Semantic Error: Parameter 'p' declared as 1-D over 'S' expects scalar values per key, "
              "but data provides an array for key 'a'. Use scalar values (e.g., 2.0), not [2.0]."
      for solver in ("highs", "gurobi")}),
    ("tuple member with a value too many", TUPLE_MODEL, "// arcs\nS = {<1, 2>,\n     <1, 2, 3>};\n",
     {solver: "Semantic Error (Line 2): Set 'S' has the member <1, 2, 3> with 3 values, but tuple type 'T' has "
              "2 fields." for solver in ("highs", "gurobi")}),
    ("tuple member with a text for an int field", TUPLE_MODEL, '\n\nS = {<"q", 2>};\n',
     {solver: "Semantic Error (Line 3): Field 'a' of tuple type 'T' (set 'S') is declared int, but the data gives "
              "the value 'q'." for solver in ("highs", "gurobi")}),
    # numbers the data makes overflow or cancel (1e308 * 10 is inf, inf - inf is nan)
    ("right side that is not a number",
     "float p = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= 0;\n  x <= p * 10 - p * 10;\n}\n",
     "p = 1e308;\n",
     {"highs": "Semantic Error: A constraint's right side is not a number (infinity minus infinity, "
               "or nan in the data).",
      "gurobi": "Semantic Error (Line 6): Constant is Nan."}),
    ("infinite coefficient in a constraint",
     "float p = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  p * 10 * x <= 1;\n}\n", "p = 1e308;\n",
     {"highs": "Semantic Error: A decision variable is multiplied by infinity: infinity may stand as a "
               "bound or as a right side, never as a coefficient.",
      "gurobi": "Semantic Error (Line 5): A decision variable is multiplied by infinity or nan (from the data): "
                "infinity may stand as a bound or as a right side, never as a coefficient."}),
    ("infinite coefficient in the objective",
     "float p = ...;\ndvar float+ x;\nminimize p * 10 * x;\nsubject to {\n  x >= 1;\n}\n", "p = 1e308;\n",
     {"highs": "Semantic Error: A decision variable is multiplied by infinity: infinity may stand as a "
               "bound or as a right side, never as a coefficient."}),
    ("objective constant that is not a number",
     "float p = ...;\ndvar float+ x;\nminimize x + p * 10 - p * 10;\nsubject to {\n  x >= 1;\n}\n",
     "p = 1e308;\n",
     {"highs": "Semantic Error: The objective computes a coefficient or constant that is not a finite "
               "number (inf or nan) from its data."}),
    # range bounds
    ("range bound with a form it cannot read",
     "int n = ...;\nrange R = 1..maxl(n, 1);\nfloat p[R] = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n"
     "  x >= p[1];\n}\n", "n = 2;\np = [1, 2];\n",
     # refused as a plain error, the form it does not take named (the node itself on Gurobi)
     {"highs": "Unsupported range bound expr",
      "gurobi": "Unsupported range bound expr: {'type': 'maxl', 'args': [{'type': 'name', 'value': 'n'}, "
                "{'type': 'number', 'value': 1}]}"}),
    ("range bound in parentheses",
     "int n = ...;\nrange R = 1..(n+1);\nfloat p[R] = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n"
     "  x >= p[1];\n}\n", "n = 2;\np = [1, 2, 3];\n",
     {"highs": "Unsupported range bound expr",
      "gurobi": "Unsupported range bound expr: {'type': 'parenthesized_expression', 'expression': {'type': 'binop', "
                "'op': '+', 'left': {'type': 'name', 'value': 'n'}, 'right': {'type': 'number', 'value': 1}}}"}),
    ("range bound that is a text",
     "string n = ...;\nrange R = 1..n;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\nsubject to {\n"
     "  forall(i in R) x[i] >= 1;\n}\n", 'n = "abc";\n',
     {"highs": "Semantic Error: Range bound must be integer-valued: n is 'abc'." + RANGE_HINT}),
    ("range bound too large for an int",
     "float n = ...;\nrange R = 1..n;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\nsubject to {\n"
     "  forall(i in R) x[i] >= 1;\n}\n", "n = 1e308;\n",
     {"highs": "Semantic Error: Range bound must be integer-valued: n is 1e+308, beyond the 64-bit int "
               "range." + RANGE_HINT,
      "gurobi": "Semantic Error (Line 2): Range bound must be integer-valued: n is 1e+308, beyond the 64-bit int "
                "range." + RANGE_HINT}),
    # a range end from the data that is not whole is refused, never truncated (to 1..2 here)
    ("range bound from the data that is not whole", FRACTIONAL_END_MODEL, FRACTIONAL_END_DATA,
     {"highs": "Semantic Error: Range bound must be integer-valued: n is 2.5." + RANGE_HINT,
      "gurobi": "Semantic Error (Line 2): Range bound must be integer-valued: n is 2.5." + RANGE_HINT}),
    ("loop over a range too large for an int",
     "float n = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  forall(i in 1..n) x >= i;\n}\n",
     "n = 1e308;\n",
     {"highs": "Semantic Error: Range bound must be integer-valued: n is 1e+308, beyond the 64-bit int "
               "range." + RANGE_HINT,
      "gurobi": "Semantic Error (Line 5): Range bound must be integer-valued: n is 1e+308, beyond the 64-bit int "
                "range." + RANGE_HINT}),
    ("index that is not a whole number",
     "float p[1..3] = [1, 2, 3];\nfloat k = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n"
     "  x >= p[k];\n}\n", "k = 1.5;\n",
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [1.5] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 6): An index has a fractional value; indices must be whole numbers."}),
    # a fractional index into an array written in the model: named with the index, never a
    # host error about list indices
    *[(f"fractional index {index} into an array written in the model",
       "range S = 1..3;\nfloat p[S] = [10, 30, 20];\ndvar float x in 0..1;\nmaximize p[" + index + "] * x;\n"
       "subject to { x <= 1; }\n", None,
       {"highs": f"Semantic Error: Parameter or variable 'p' with indices [{shown}] not found in environment."
                 + NOT_FOUND_HINT,
        "gurobi": "Semantic Error (Line 4): " + OUT_OF_DOMAIN.format(name="p", key=shown)})
      for index, shown in [("3.5", "3.5"), ("0.0", "0.0"), ("1e15", "1000000000000000.0")]],
    ("loop index plus a half into an array written in the model",
     "range S = 1..3;\nfloat p[S] = [10, 30, 20];\ndvar float x[S] in 0..1;\n"
     "maximize sum(s in S) p[s + 0.5] * x[s];\nsubject to { forall(s in S) x[s] <= 1; }\n", None,
     {"highs": "Semantic Error: Parameter or variable 'p' with indices [1.5] not found in environment."
               + NOT_FOUND_HINT,
      "gurobi": "Semantic Error (Line 4): " + OUT_OF_DOMAIN.format(name="p", key=1.5)}),
    # an array of sets read at an index outside its declared range, as a loop's domain
    *[(f"array of sets read at {k}",
       "{int} S[1..2] = [{1,2},{3}];\ndvar float+ y[1..3];\nmaximize sum(k in " + k + ", j in S[k]) y[j];\n"
       "subject to { forall(j in 1..3) y[j] <= 1; }\n", None,
       {solver: prefix + OUT_OF_DOMAIN.format(name="S", key=key)
        for solver, prefix in (("highs", "Semantic Error: "), ("gurobi", "Semantic Error (Line 3): "))})
      for k, key in [("0..0", 0), ("3..3", 3)]],
    # an array computed from another written in the model, read below that one's range
    ("array computed from a read below another's range",
     "int a[5..7] = [10, 20, 30];\nfloat d[1..3] = [a[i] * 2 | i in 1..3];\ndvar float x in 0..100;\nminimize x;\n"
     "subject to { x >= d[2]; }\n", None,
     {solver: "Semantic Error (Line 2): Parameter or variable 'a' with indices [1] not found in environment."
              + NOT_FOUND_HINT for solver in ("highs", "gurobi")}),
    # an array computed by a formula over its range: a fixed index outside the range is no
    # member, never the formula worked at that index
    *[(f"array computed by a formula read at {index}",
       "int k = 8;\nfloat c[i in 5..7][j in 1..2] = 10 * i + j;\ndvar float x in 0..1000;\nminimize x;\n"
       "subject to { x >= c[" + index + "]; }\n", None,
       {solver: f"Semantic Error (Line 5): No value is given for c[{shown}]: the index is outside the declared "
                "range of 'c'." for solver in ("highs", "gurobi")})
      for index, shown in [("2][1", "2, 1"), ("k][1", "8, 1"), ("6][3", "6, 3"), ("5.5][1", "5.5, 1")]],
    ("array of sets read at a fractional index",
     "{int} S[1..2] = [{1,2},{3}];\nfloat f = 1.5;\ndvar float+ y[1..3];\nmaximize sum(j in S[f]) y[j];\n"
     "subject to { forall(j in 1..3) y[j] <= 1; }\n", None,
     {solver: prefix + OUT_OF_DOMAIN.format(name="S", key=1.5)
      for solver, prefix in (("highs", "Semantic Error: "), ("gurobi", "Semantic Error (Line 4): "))}),
]


def _solve(tmp_path, capsys, model, data, solver):
    model_path = tmp_path / "m.mod"
    model_path.write_text(model, encoding="utf-8")
    argv = ["solve", str(model_path)]
    if data is not None:
        data_path = tmp_path / "d.dat"
        data_path.write_text(data, encoding="utf-8")
        argv.append(str(data_path))
    status = cli.main(argv + ["--solver", solver])
    out, err = capsys.readouterr()
    return status, out, err


def _error_lines(err):
    return [line for line in err.splitlines() if line.startswith("Error")]


def _backend_cases():
    for case_id, model, data, expected in CASES:
        for solver, text in expected.items():
            yield pytest.param(model, data, solver, text, id=f"{case_id} [{solver}]")


def _need_solver(request, solver):
    if solver == "gurobi":
        request.getfixturevalue("gurobipy")  # skips, or fails where Gurobi is required


@pytest.mark.parametrize("model, data, solver, text", list(_backend_cases()))
def test_bad_input_gives_one_error_line(request, tmp_path, capsys, model, data, solver, text):
    _need_solver(request, solver)
    status, out, err = _solve(tmp_path, capsys, model, data, solver)
    assert (status, _error_lines(err)) == (1, [PREFIX + text])
    assert "Traceback" not in err
    assert "Semantic Error: Semantic Error" not in err


@pytest.mark.parametrize("solver", ["highs", "gurobi"])
@pytest.mark.parametrize("model_bytes, data_bytes, objective", [
    (b"\xef\xbb\xbfdvar float+ x;\nminimize x;\nsubject to {\n  x >= 1;\n}\n", None, 1.0),
    (b"float p = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= p;\n}\n", b"\xef\xbb\xbfp = 2;\n", 2.0),
], ids=["model", "data"])
def test_byte_order_mark_is_accepted(request, tmp_path, capsys, model_bytes, data_bytes, objective, solver):
    import json

    _need_solver(request, solver)
    argv = ["solve", str(tmp_path / "m.mod")]
    (tmp_path / "m.mod").write_bytes(model_bytes)
    if data_bytes is not None:
        (tmp_path / "d.dat").write_bytes(data_bytes)
        argv.append(str(tmp_path / "d.dat"))
    status = cli.main(argv + ["--solver", solver])
    out, err = capsys.readouterr()
    assert status == 0, err
    record = json.loads(out)
    assert (record["status"], record["objective_value"]) == ("OPTIMAL", pytest.approx(objective))


LATIN1_MODEL = ('// caf\xe9 \x80 \x81\r\n{string} C = {"Z\xfcrich", "Gen\xe8ve"};\r\nfloat p = ...;\r\n'
                'dvar float+ x[C] in 0..p;\r\nmaximize sum(c in C) x[c];\r\n').encode("latin-1")


@pytest.mark.parametrize("solver", ["highs", "gurobi"])
@pytest.mark.parametrize("which, model, data, position", [
    ("model", LATIN1_MODEL, b"p = 2;\n", 6),
    ("data", b"float p = ...;\ndvar float+ x in 0..p;\nmaximize x;\n", b"// costs\n\n// \xe9t\xe9 \xff\np = 2;\n", 13),
])
def test_file_that_is_not_utf8_ends_in_the_decoding_error(request, tmp_path, capsys, solver, which, model, data,
                                                          position):
    _need_solver(request, solver)
    (tmp_path / "m.mod").write_bytes(model)
    (tmp_path / "d.dat").write_bytes(data)
    status = cli.main(["solve", str(tmp_path / "m.mod"), str(tmp_path / "d.dat"), "--solver", solver])
    out, err = capsys.readouterr()
    content = model if which == "model" else data
    assert (status, out) == (1, "")
    assert err == (f"Error during solve/export: 'utf-8' codec can't decode byte 0x{content[position]:02x} in "
                   f"position {position}: invalid continuation byte\n")


@pytest.mark.parametrize("solver", ["scipy", "gurobi"])
@pytest.mark.parametrize("data", ["// costs\n\np = [1, 2];\n", None], ids=["in the data", "in the model"])
def test_compile_reports_data_that_does_not_fit_without_a_line(solver, data):
    # Data that does not fit its declaration, given in the .dat text or in the model
    # itself: an error of the data ingestion, which carries no line.
    from zarvo.diagnostics import SemanticError
    from zarvo.zarvo_core import OPLCompiler

    model = RANGE_MODEL if data else RANGE_MODEL.replace("float p[R] = ...;", "float p[R] = [1, 2];")
    with pytest.raises(SemanticError) as raised:
        OPLCompiler().compile_model(model, data, solver=solver)
    assert raised.value.lineno is None
    assert str(raised.value).startswith("Semantic Error: Parameter 'p' ")


@pytest.mark.parametrize("out", [[], ["--out", "py"], ["--out", "lp", "--out-file", "m.lp"],
                                 ["--out", "mps", "--out-file", "m.mps"]],
                         ids=["json", "py", "lp", "mps"])
@pytest.mark.parametrize("model, data, text", [
    (RANGE_MODEL, "// costs\n\np = [1, 2];\n",
     "Semantic Error: Parameter 'p' has 2 items but declared range 'R' expects 3."),
    ("range R = 1..3;\nfloat p[R] = ...;\ndvar float+ x[R];\nminimize sum(i in R) x[i];\nsubject to {\n"
     "  forall(i in R) x[i] >= p[i + 1];\n}\n", "p = [1, 2, 3];\n",
     "Semantic Error: Parameter or variable 'p' with indices [4] not found in environment." + NOT_FOUND_HINT),
    ("float q = ...;\ndvar float+ x;\nminimize x;\nsubject to {\n  x >= 1;\n  x >= q * 10 - q * 10;\n}\n",
     "q = 1e308;\n",
     "Semantic Error: A constraint's right side is not a number (infinity minus infinity, or nan in the data)."),
    ("range S = 1..3;\nfloat p[S] = [10, 30, 20];\ndvar float x in 0..1;\nmaximize p[3.5] * x;\n"
     "subject to { x <= 1; }\n", "",
     "Semantic Error: Parameter or variable 'p' with indices [3.5] not found in environment." + NOT_FOUND_HINT),
    ("{int} S[1..2] = [{1,2},{3}];\ndvar float+ y[1..3];\nmaximize sum(k in 0..0, j in S[k]) y[j];\n"
     "subject to { forall(j in 1..3) y[j] <= 1; }\n", "",
     "Semantic Error: " + OUT_OF_DOMAIN.format(name="S", key=0)),
])
def test_every_road_of_the_sparse_back_end_gives_its_errors_without_a_line(tmp_path, capsys, monkeypatch, out, model, data, text):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.mod").write_text(model, encoding="utf-8")
    (tmp_path / "d.dat").write_text(data, encoding="utf-8")
    status = cli.main(["solve", "m.mod", "d.dat", *out])
    _out, err = capsys.readouterr()
    assert (status, _error_lines(err)) == (1, [PREFIX + text])


@pytest.mark.parametrize("out", [[], ["--out", "py"], ["--out", "lp", "--out-file", "m.lp"],
                                 ["--out", "mps", "--out-file", "m.mps"]],
                         ids=["json", "py", "lp", "mps"])
@pytest.mark.parametrize("solver", ["highs", "gurobi"])
@pytest.mark.parametrize("model, data", [
    (FRACTIONAL_END_MODEL, FRACTIONAL_END_DATA),
    (FRACTIONAL_END_MODEL, "n = 2.5;\np = #[1: 1, 2: 2]#;\n"),
    # a range that only a variable and the loops read
    ("float n = ...;\nrange R = 1..n;\ndvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
     "subject to { forall(i in R) x[i] <= 1; }\n", "n = 2.5;\n"),
], ids=["list", "keyed", "variable"])
def test_a_range_end_that_is_not_whole_is_refused_on_every_road(request, tmp_path, capsys, monkeypatch, out, solver,
                                                                model, data):
    if solver == "gurobi" and out[1:2] in ([], ["py"]):
        _need_solver(request, solver)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "m.mod").write_text(model, encoding="utf-8")
    (tmp_path / "d.dat").write_text(data, encoding="utf-8")
    status = cli.main(["solve", "m.mod", "d.dat", "--solver", solver, *out])
    _out, err = capsys.readouterr()
    # The Gurobi back end names the range's declaration; the sparse back end's errors, on the
    # LP and MPS roads too, carry no line.
    where = " (Line 2)" if solver == "gurobi" and out[1:2] in ([], ["py"]) else ""
    assert (status, _error_lines(err)) == (
        1, [PREFIX + f"Semantic Error{where}: Range bound must be integer-valued: n is 2.5." + RANGE_HINT])
    assert not (tmp_path / "m.lp").exists() and not (tmp_path / "m.mps").exists()


# A whole float of the data (n = 3.0) is read as its whole number on every road: the solve of
# each back end, the script that `--out py` writes for it, and the LP and MPS files.
WHOLE_FLOAT_ENDS = [
    # x[1..3], each at most 1: 3.
    ("named range", "float n = ...;\nrange R = 1..n;\ndvar float+ x[R];\nmaximize sum(i in R) x[i];\n"
     "subject to { forall(i in R) x[i] <= 1; }\n", 3),
    # R = 1..3 from n - 2 and n: 1 + 2 + 3 = 6.
    ("both ends", "float n = ...;\nrange R = n-2..n;\ndvar float+ x[R] in 0..1;\n"
     "maximize sum(i in R) i * x[i];\n", 6),
    ("variable's dimension", "float n = ...;\ndvar float+ x[1..n] in 0..1;\nmaximize sum(i in 1..n) x[i];\n", 3),
    # j in 1..n+i: x1..x4 sum to at most 1 and x1..x5 to at most 2, x6 at 10: 12.
    ("end over a loop variable", "float n = ...;\ndvar float+ x[1..6] in 0..10;\nmaximize sum(i in 1..6) x[i];\n"
     "subject to { forall(i in 1..2) sum(j in 1..n+i) x[j] <= i; }\n", 12),
    # p over n-2..4 = 1..4 is read at i - 1, not at i - 1.0: 1 + 2 + 3 + 4.
    ("start of an array's range", "float n = ...;\nfloat p[n-2..4] = [1, 2, 3, 4];\n"
     "dvar float x[1..4] in 0..10;\nmaximize sum(i in 1..4) p[i] * x[i];\n"
     "subject to { forall(i in 1..4) x[i] <= 1; }\n", 10),
]


@pytest.mark.parametrize("road", ["highs", "highs-script", "gurobi", "gurobi-script", "lp", "mps"])
@pytest.mark.parametrize("case, model, optimum", WHOLE_FLOAT_ENDS, ids=[case[0] for case in WHOLE_FLOAT_ENDS])
def test_a_whole_float_range_end_is_its_whole_number_on_every_road(request, tmp_path, capsys, road, case, model,
                                                                    optimum):
    if road.startswith("gurobi"):
        _need_solver(request, "gurobi")
    if road in ("lp", "mps"):
        import highspy

        (tmp_path / "m.mod").write_text(model, encoding="utf-8")
        (tmp_path / "d.dat").write_text("n = 3.0;\n", encoding="utf-8")
        written = tmp_path / f"m.{road}"
        status = cli.main(["solve", str(tmp_path / "m.mod"), str(tmp_path / "d.dat"), "--out", road,
                           "--out-file", str(written)])
        assert status == 0, capsys.readouterr().err
        highs = highspy.Highs()
        highs.setOptionValue("output_flag", False)
        highs.readModel(str(written))
        highs.run()
        assert highs.getInfo().objective_function_value == pytest.approx(optimum)
        return
    result = solve_on(road, tmp_path, model, "n = 3.0;\n")
    assert (result["status"], result["objective_value"]) == ("OPTIMAL", pytest.approx(optimum))


# The ends of a range over which an array takes its values are read as numbers, names of data
# and + - * / of those; any other form is refused in the words of the reader that meets it,
# whether n is an int or a float in the data. Data given as a list is met by the shape check
# (bare text on the sparse back end); a list written in the model by the data section's size
# check (the node itself). The same ends over keyed data, which no such reader meets, solve on the
# sparse back end.
RANGE_FORM_ENDS = [
    ("1..ftoi(sqrt(n))", "n = 9;", [1, 2, 3],
     "{'type': 'funcall', 'name': 'ftoi', 'args': [{'type': 'funcall', 'name': 'sqrt', 'args': "
     "[{'type': 'name', 'value': 'n'}]}]}"),
    ("1..ceil(n / 2)", "n = 5;", [1, 2, 3],
     "{'type': 'funcall', 'name': 'ceil', 'args': [{'type': 'binop', 'op': '/', 'left': {'type': 'name', "
     "'value': 'n'}, 'right': {'type': 'number', 'value': 2}}]}"),
    ("1..(n+1)", "n = 2;", [1, 2, 3],
     "{'type': 'parenthesized_expression', 'expression': {'type': 'binop', 'op': '+', 'left': {'type': "
     "'name', 'value': 'n'}, 'right': {'type': 'number', 'value': 1}}}"),
    ("-n+4..3", "n = 2;", [1, 2], "{'type': 'uminus', 'value': {'type': 'name', 'value': 'n'}}"),
]
RANGE_FORM_TAIL = "dvar float+ x[R] in 0..1;\nmaximize sum(i in R) p[i] * x[i];\n"


@pytest.mark.parametrize("kind", ["int", "float"])
@pytest.mark.parametrize("end, n, p, node", RANGE_FORM_ENDS, ids=[case[0] for case in RANGE_FORM_ENDS])
@pytest.mark.parametrize("solver, given", [("highs", "data list"), ("highs", "model list"), ("highs", "keyed data"),
                                           ("gurobi", "data list"), ("gurobi", "model list")])
def test_a_range_end_of_another_form_is_refused_in_the_readers_words(request, tmp_path, capsys, solver, given,
                                                                    end, n, p, node, kind):
    _need_solver(request, solver)
    first = 4 - len(p) if end.startswith("-") else 1
    if given == "model list":
        model, data = f"{kind} n = ...;\nrange R = {end};\nfloat p[R] = {p};\n", n
    else:
        keyed = "#[" + ", ".join(f"{first + k}: {v}" for k, v in enumerate(p)) + "]#"
        model = f"{kind} n = ...;\nrange R = {end};\nfloat p[R] = ...;\n"
        data = f"{n}\np = {p if given == 'data list' else keyed};\n"
    status, out, err = _solve(tmp_path, capsys, model + RANGE_FORM_TAIL, data, solver)
    if given == "keyed data":
        # no reader of the range's ends meets them: each x[i] at 1, the sum of p
        assert (status, json.loads(out)["objective_value"]) == (0, pytest.approx(sum(p)))
        return
    text = "Unsupported range bound expr" if (solver, given) == ("highs", "data list") else \
        "Unsupported range bound expr: " + node
    assert (status, _error_lines(err)) == (1, [PREFIX + text])


def test_python_error_inside_a_constraint_keeps_its_type_without_a_line():
    from zarvo.diagnostics import SemanticError
    from zarvo.sparse_backend import SciPyCSCCodeGenerator
    from zarvo.zarvo_core import user_errors

    ast = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+", "lineno": 1}],
           "objective": {"type": "minimize", "expression": {"type": "name", "value": "x"}, "lineno": 2},
           # a comparison without its right side: the node's missing key is a KeyError
           "constraints": [{"type": "constraint", "op": ">=", "left": {"type": "name", "value": "x"},
                            "lineno": 4}]}
    with pytest.raises(KeyError) as raised:
        SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    assert getattr(raised.value, "lineno", None) is None
    # without a line it is no error of a model line: it passes the solve road unchanged
    with pytest.raises(KeyError) as raised, user_errors():
        SciPyCSCCodeGenerator(ast, {}).build_problem(script_text=False)
    assert not isinstance(raised.value, SemanticError)
