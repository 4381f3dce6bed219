"""What README.md and the grammar document say each back end refuses, and in which words:
each quoted error is the one the solve of such a model ends in, and each form the documents
say is taken solves to the optimum worked out by hand on both back ends."""

import pathlib
import re

import pytest

from zarvo import solve
from model_files import model_files

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENTS = {"README": ROOT / "README.md",
             "grammar": ROOT / "src" / "zarvo" / "grammars" / "Zarvo grammar.md"}

HEAD = ("dvar int x in 0..10;\ndvar int y in 0..10;\ndvar int z in 0..10;\ndvar boolean b;\n"
        "dvar boolean b2;\ndvar int xs[1..2] in 0..10;\nmaximize x + y + z;\nsubject to {\n  ")


def constraint(text: str) -> str:
    return HEAD + text + "\n}\n"


def one_line(text: str) -> str:
    return " ".join(text.split())


# (back end, model, the words quoted in both documents)
REFUSALS = [
    # implications on HiGHS: consequents that are formulas reach the lowering as `formula == true`
    ("scipy", constraint("x >= 2 => (y <= 1 && z <= 1);"), "Equality consequent not yet supported"),
    ("scipy", constraint("x >= 2 => !(y <= 3);"), "Equality consequent not yet supported"),
    ("scipy", constraint("x >= 2 => (y >= 1 => z <= 1);"), "Equality consequent not yet supported"),
    ("scipy", constraint("x >= 2 => false;"), "Equality consequent not yet supported"),
    ("scipy", constraint("x >= 2 => y == 5;"), "Equality consequent not yet supported"),
    ("scipy", constraint("x >= 1 => b == 1;"), "Equality consequent not yet supported"),
    ("scipy", constraint("b == 1 => (y <= 1 && z <= 1);"), "Unsupported implication consequent form"),
    ("scipy", constraint("b == 1 => y == 5;"), "Unsupported implication consequent form"),
    ("scipy", constraint("b == 1 => y != 1;"), "Unsupported implication consequent form"),
    ("scipy", constraint("x != 3 => y <= 1;"), "Unsupported implication comparison operator"),
    ("scipy", constraint("x >= 2 => y != 1;"), "Unsupported implication comparison operator"),
    ("scipy", constraint("!(x < 2) => y <= 1;"), "Unsupported linear expression form in implication"),
    ("scipy", constraint("(x >= 1 || y < 2) => z <= 1;"),
     "Unsupported linear expression form in implication"),
    ("scipy", constraint("b => y <= 1;"),
     "Implication antecedent must be boolean var == 1 or linear constraint"),
    # a count of strict comparisons as the consequent, as a sum or written out
    ("scipy", constraint("x >= 2 => (y > 2) + (z > 2) >= 1;"),
     "Unsupported linear expression form in implication"),
    ("scipy", constraint("x >= 2 => sum(i in 1..2) (xs[i] > 2) >= 1;"),
     "Unsupported linear expression form in implication"),
    # a division in an index on HiGHS (Gurobi takes it where the value is whole, below)
    ("scipy", "dvar float x[1..3] in 0..10;\nminimize sum(j in 1..3) x[j];\nsubject to { forall(i in 4..4) x[i/2] >= 5; }",
     "Unsupported operator in index: /"),
    # a conditional at the end of a loop's range, read as every range end is
    ("scipy", "int n = 3;\ndvar int x[1..5] in 0..10;\nmaximize sum(i in 1..5) x[i];\n"
              "subject to { forall(i in 1..(n > 2 ? 4 : 5)) x[i] <= 3; }",
     "Semantic Error: Unsupported expr in index bound type: conditional"),
    # a boolean variable alone inside && or || whose column is not found by its index
    ("scipy", "{string} S = {\"a\", \"b\"};\ndvar boolean x[S];\nmaximize x[\"a\"] + x[\"b\"];\n"
              "subject to { x[\"a\"] && !x[\"b\"]; }", "Unsupported boolean leaf type"),
    ("scipy", "dvar boolean x[1..2];\nmaximize x[1] + x[2];\nsubject to { forall(i in 1..1) x[1] || x[i+1]; }",
     "Unsupported boolean leaf type"),
    # a conditional on a boolean variable alone
    ("scipy", "dvar int x in -3..3;\ndvar boolean b;\nmaximize x + b;\nsubject to { x == (b ? 2 : -1); }",
     "Semantic Error: Unsupported conditional type: non-ground condition"),
    # strict comparisons as truth values on HiGHS
    ("scipy", constraint("(x > 2) + (y > 2) >= 2;"),
     "Unsupported or non-resolvable boolean expression node type: binop"),
    ("scipy", constraint("sum(i in 1..2) (xs[i] > 2) <= 1;"),
     "Unsupported or non-resolvable boolean expression node type: binop"),
    ("scipy", constraint("b == (x < 2);"),
     "Unsupported or non-resolvable boolean expression node type: binop"),
    ("scipy", constraint("(x > 2) == true;"),
     "Unsupported or non-resolvable boolean expression node type: binop"),
    ("scipy", constraint("(x < 2) || (y >= 8);"), "Unsupported boolean leaf type"),
    ("scipy", constraint("b == (sum(i in 1..2) (xs[i] > 2) == 2);"),
     "Not a supported comparison binop for truth var"),
    # functions of data and aggregates on HiGHS
    ("scipy", constraint("forall(i in 1..2) x <= abs(i - 3);"),
     "Expression type 'funcall' is not supported by the SciPy code generator."),
    ("scipy", constraint("x <= sqrt(4);"),
     "Expression type 'funcall' is not supported by the SciPy code generator."),
    ("scipy", constraint("z <= minl(x, y);"), "Non-ground argument in minl()"),
    ("scipy", constraint("z <= max(x, y);"), "Non-ground argument in maxl()"),
    ("scipy", constraint("forall(i in 1..3) xs[i % 2 + 1] <= 1;"),
     "Unsupported index expr type: funcall"),
    ("scipy", constraint("forall(i in 1..2: i % 2 == 0) xs[i] <= 1;"),
     "Filters may use data and loop indices only."),
    ("scipy", "int c[1..2] = [3, 7];\n" + constraint("x <= max(i in 1..2) c[i];"),
     "Expression type 'max_agg' is not supported by the SciPy code generator."),
    ("scipy", "dvar int v[1..3] in 0..5;\nmaximize sum(i in 1..3) (v[i] >= 2);\n"
              "subject to { sum(i in 1..3) v[i] <= 5; }",
     "Non-ground boolean comparison outside constraint build context"),
    ("scipy", constraint("(sum(i in 1..2) xs[i] <= 15) + (y >= 2) >= 1;"),
     "Semantic Error: Unsupported operator in binop-with-sum: <="),
    ("scipy", "range T = ...;\ndvar float v[T];\nmaximize sum(t in T) v[t];\n"
              "subject to { forall(t in T) v[t] <= 1; }\n----T = 1..2;",
     "Not found: range 'T'"),
    # both back ends
    *((backend, model, words) for backend in ("scipy", "gurobi") for model, words in [
        (constraint("z <= max(i in 1..2) xs[i];"),
         "max(i in ...) applies to data only, not to decision variables."),
        (constraint("abs(x) <= 3;"), "the function abs() applies to data only, not to decision variables."),
        ("dvar int t in 0..1;\n" + constraint("t => y <= 1;"),
         "a constraint must be a comparison (==, !=, <, <=, >, >=), a logical expression or an implication"),
        (constraint("x <= " + "(" * 101 + "1" + ")" * 101 + ";"), "nesting too deep (100 brackets open)"),
    ]),
    # parameters computed with functions of data, and whole numbers past 64 bits
    *((backend, model, words) for backend in ("scipy", "gurobi") for model, words in [
        ("int n = ...;\nint m = ...;\nint half = div(n, m);\n" + constraint("x >= half;") + "\n----n = 6; m = 0;",
         "div() by zero."),
        ("int n = ...;\nint h = abs(n / 2);\n" + constraint("x >= h;") + "\n----n = 5;",
         "Parameter 'h' is declared int, but its formula gives the value 2.5, which is not a whole number."),
        ("int n = ...;\nint h = n / 2;\n" + constraint("x >= h;") + "\n----n = 6;",
         "the int parameter 'h' is computed with '/'."),
        (constraint("x >= 9223372036854775808;"), "integer out of range"),
        ("int p = ...;\n" + constraint("x >= p;") + "\n----p = 9223372036854775808;",
         "integer does not fit in 64 bits"),
    ]),
    ("scipy", "range R = 4611686018427387903..4611686018427387904;\n" + constraint("forall(i in R: 2 * i > 0) x >= 1;"),
     "The whole-number result of 2 * 4611686018427387904 is outside the 64-bit range "
     "(-9223372036854775808..9223372036854775807)."),
    ("scipy", constraint("x >= 9223372036854775807 + 1;"),
     "Whole numbers add up to a value outside the 64-bit range"),
    ("scipy", constraint("x * y <= 3;"), "Unsupported nonlinear term type: variable * variable"),
    ("gurobi", constraint("x <= 1 / y;"), "Unsupported nonlinear term type: division by variable"),
    ("gurobi", "int c[1..2] = [3, 7];\n" + constraint("xs[max(i in 1..2) c[i] - 5] <= 1;"),
     "Unsupported index expr type: max_agg"),
    ("scipy", "int c[1..2] = [3, 7];\n" + constraint("xs[max(i in 1..2) c[i] - 5] <= 1;"),
     "Unsupported index expr type: max_agg"),
    # Gurobi
    ("gurobi", constraint("b => y <= 1;"), "Implication constraints must be between constraints or binops."),
    ("gurobi", constraint("x + sqrt(y) <= 3;"),
     "sqrt of an expression over decision variables is not supported by the Gurobi code "
     "generator (the model must stay linear)."),
    ("gurobi", constraint("forall(i in 1..2) x <= abs(i - 3);"),
     "Unsupported function call 'abs' in expression."),
    ("gurobi", constraint("3 * ((x >= 2) => (y <= 1)) >= 1;"),
     "Expression type 'implies' is not supported by the Gurobi code generator."),
    ("gurobi", constraint("x >= 2 => (y >= 1 => z <= 1);"),
     "Expression type 'implies' is not supported by the Gurobi code generator."),
    ("gurobi", constraint("!((x >= 2) => (y <= 1));"),
     "Unsupported boolean expression type for Gurobi constraint: implies."),
    ("gurobi", constraint("x != 3 => y <= 1;"), "Unsupported antecedent operator in implication: !=."),
    ("gurobi", constraint("x >= 2 => y != 1;"), "Unsupported consequent operator in implication: !=."),
    ("gurobi", constraint("(x != 3 || y >= 1) => z <= 1;"),
     "Unsupported comparison operator in boolean linearization: !=."),
    ("gurobi", constraint("b && !b2;"), "Unsupported boolean expression type for Gurobi constraint: name."),
    ("gurobi", "dvar int t in 0..1;\n" + constraint("t || y <= 1;"),
     "Unsupported boolean expression type for Gurobi constraint: name."),
    ("gurobi", constraint("(b || y >= 4) => z <= 1;"),
     "Unsupported boolean expression type for auxiliary binary: name."),
    ("gurobi", constraint("x != 3 => (y <= 1 || z <= 1);"),
     "Unsupported boolean expression type for auxiliary binary: constraint."),
    ("gurobi", constraint("z <= minl(x, y);"),
     "minl over decision variables is not supported by the Gurobi code generator; bound the variables "
     "with constraints instead."),
    ("gurobi", "float p;\n" + constraint("x <= 1;") + "\n----q = 1;",
     "Parameter 'p' declared in .mod but not found in .dat file."),
    ("gurobi", "float p = ...;\n" + constraint("x <= 1;") + "\n----q = 1;",
     "Parameter 'p' declared with '= ...' in .mod but not found in .dat file."),
    ("gurobi", "{int} S;\n" + constraint("x <= 1;") + "\n----q = 1;",
     "Set 'S' declared in .mod but not found in .dat file."),
    ("gurobi", constraint("z == (x <= 4 ? 1 : 0);"),
     "A conditional expression whose condition depends on decision variables is not supported "
     "by the Gurobi code generator; write it with an implication or a comparison used as a value."),
    ("gurobi", constraint("if (x >= 2) { y <= 5; }"),
     "an 'if' whose condition depends on decision variables is not supported."),
    ("gurobi", "range T = ...;\ndvar float v[1..2];\nmaximize sum(t in T) v[t];\n"
               "subject to { forall(t in T) v[t] <= 1; }\n----T = 1..2;",
     "Range 'T' declared as external. Ranges must be defined in the model with explicit bounds "
     "(e.g., range Items = 1..N;)"),
]


# The quotes that only one of the documents gives.
QUOTED_IN = {
    "integer out of range": ["README"],
    "integer does not fit in 64 bits": ["README"],
    "The whole-number result of 2 * 4611686018427387904 is outside the 64-bit range "
    "(-9223372036854775808..9223372036854775807).": ["README"],
    "Whole numbers add up to a value outside the 64-bit range": ["README"],
    "Semantic Error: Unsupported operator in binop-with-sum: <=": ["README"],
    "Not a supported comparison binop for truth var": ["README"],
    "Range 'T' declared as external. Ranges must be defined in the model with explicit bounds "
    "(e.g., range Items = 1..N;)": ["grammar"],
    "an 'if' whose condition depends on decision variables is not supported.": ["grammar"],
}


@pytest.mark.parametrize("backend, model, words", REFUSALS,
                         ids=[f"{r[0]}-{n}-{r[2][:40]}" for n, r in enumerate(REFUSALS)])
def test_a_documented_refusal_ends_in_the_quoted_words(request, tmp_path, backend, model, words):
    for name in QUOTED_IN.get(words, DOCUMENTS):
        assert f'"{words}' in one_line(DOCUMENTS[name].read_text(encoding="utf-8")), name
    if backend == "gurobi":
        request.getfixturevalue("gurobipy")
    model, _, data = model.partition("\n----")
    with pytest.raises(Exception) as info:
        solve(*model_files(tmp_path, model, data), solver=backend)
    assert words in one_line(str(info.value))


# An and/or on HiGHS names the leaf whose column its truth columns do not find, also when a
# variable they take stands before it.
LEAVES = [
    ("{string} S = {\"a\", \"b\"};\ndvar boolean x[S];\nmaximize x[\"a\"] + x[\"b\"];\n"
     "subject to { x[\"a\"] && !x[\"b\"]; }", "[{'type': 'string_literal', 'value': 'a'}]"),
    ("dvar boolean x[1..2];\nmaximize x[1] + x[2];\nsubject to { forall(i in 1..1) x[1] || x[i+1]; }",
     "'op': '+'"),
    ("dvar boolean x[1..2];\nmaximize x[1] + x[2];\nsubject to { forall(i in 1..1) x[i] || x[i+1]; }",
     "'op': '+'"),
    ("dvar boolean x[1..3];\nmaximize x[1] + x[2];\nsubject to { forall(i in 1..1) x[1] && (x[2] || !x[i+2]); }",
     "'op': '+'"),
    # a strict comparison is no leaf the truth columns take either
    ("dvar boolean b[1..2];\ndvar int y in 0..10;\nmaximize y;\nsubject to { b[1] || (y < 2); }",
     "Unsupported boolean leaf type: {'type': 'binop', 'op': '<'"),
]


@pytest.mark.parametrize("model, leaf", LEAVES, ids=[m.split("{ ")[-1].rstrip(" }") for m, _ in LEAVES])
def test_an_and_or_refusal_names_the_leaf_the_truth_columns_cannot_take(tmp_path, model, leaf):
    with pytest.raises(Exception) as info:
        solve(*model_files(tmp_path, model), solver="scipy")
    assert one_line(str(info.value)).startswith("Semantic Error: Unsupported boolean leaf type: ")
    assert leaf in str(info.value)


# Forms the documents name as taken, with optima worked out by hand.
TAKEN = [
    # y is held at 1 when b is: b = 1, y = 1 gives 21, b = 0 and y = 10 only 10.
    ("dvar boolean b;\ndvar int y in 0..10;\nmaximize y + 20 * b;\nsubject to { b == 1 => y == 1; }", 21),
    ("dvar boolean c[1..2];\nmaximize c[1] + c[2];\nsubject to { c[1] == 1 => c[2] == 0; }", 1),
    # b = 1 frees y: 10 - 3; b = 0 holds y at 0.
    ("dvar boolean b;\ndvar int y in 0..10;\nmaximize y - 3 * b;\nsubject to { b == 0 => y == 0; }", 7),
    # x >= 0 always holds, so b is 1.
    ("dvar boolean b;\ndvar int x in 0..10;\nminimize b + x;\nsubject to { x >= 0 => b == 1; }", 1),
    # both above 2: 3 + 3.
    ("dvar int v[1..2] in 0..10;\nminimize v[1] + v[2];\nsubject to { sum(i in 1..2) (v[i] > 2) >= 2; }", 6),
    ("dvar int x in 0..10;\nminimize x;\nsubject to { !(x < 2); }", 2),
    # functions whose arguments are numbers or parameters the model writes: |-2| = 2, |n| = 3
    ("dvar int x in 0..10;\nminimize x;\nsubject to { x >= abs(-2); }", 2),
    ("int n = -3;\ndvar int x in 0..10;\nminimize x;\nsubject to { x >= abs(n); }", 3),
    # a count of >= comparisons as a consequent: x = 10 needs y or z at 3 at least, 10 - 3
    ("dvar int x in 0..10;\ndvar int y in 0..10;\ndvar int z in 0..10;\nmaximize x - y - z;\n"
     "subject to { x >= 2 => (y >= 3) + (z >= 3) >= 1; }", 7),
]


@pytest.mark.parametrize("model, optimum", TAKEN, ids=[m.split("{ ")[1].rstrip(" }") for m, _ in TAKEN])
def test_a_documented_form_is_taken(tmp_path, solver, model, optimum):
    result = solve(*model_files(tmp_path, model), solver=solver)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(optimum)


# Forms the documents name as taken on one back end and refused on the other (the refusal is
# in REFUSALS), with optima worked out by hand.
TAKEN_ON_ONE = [
    # b = 1 sets x to 2: 2 + 1; b = 0 sets it to -1.
    ("scipy", "dvar int x in -3..3;\ndvar boolean b;\nmaximize x + b;\nsubject to { x == (b == 1 ? 2 : -1); }", 3),
    ("gurobi", "dvar int x in 0..10;\nmaximize x;\nsubject to { x <= sqrt(4); }", 2),
    # boolean variables alone inside && and ||, indexed by numbers and loop indices:
    # x[1] = 1, x[2] = 0; and x[1] or x[2] for each i, both 1 at the maximum.
    ("scipy", "dvar boolean x[1..2];\nmaximize x[1] + x[2];\nsubject to { x[1] && !x[2]; }", 1),
    ("scipy", "dvar boolean x[1..2];\nminimize x[1] + x[2];\nsubject to { forall(i in 1..1) x[i] || x[2]; }", 1),
    # one tree per loop value: x[1] || y and x[2] || y hold both, so x[1] = x[2] = 1 (2 < 3);
    # !x[1] || y and !x[2] || y: y = 1 frees both, 2 - 1.5.
    ("scipy", "dvar boolean x[1..2];\ndvar boolean y;\nminimize x[1] + x[2] + 3 * y;\n"
              "subject to { forall(i in 1..2) x[i] || y; }", 2),
    ("scipy", "dvar boolean x[1..2];\ndvar boolean y;\nmaximize x[1] + x[2] - 1.5 * y;\n"
              "subject to { forall(i in 1..2) !x[i] || y; }", 0.5),
    # the conditional end is 4: x[1..4] at 3, x[5] at 10.
    ("gurobi", "int n = 3;\ndvar int x[1..5] in 0..10;\nmaximize sum(i in 1..5) x[i];\n"
               "subject to { forall(i in 1..(n > 2 ? 4 : 5)) x[i] <= 3; }", 22),
    # x[2] >= 5 with the others at 0.
    ("gurobi", "dvar float x[1..3] in 0..10;\nminimize sum(j in 1..3) x[j];\nsubject to { forall(i in 4..4) x[i/2] >= 5; }", 5),
]


@pytest.mark.parametrize("backend, model, optimum", TAKEN_ON_ONE, ids=[f"{b}-{m.split('{ ')[1].rstrip(' }')}"
                                                                       for b, m, _ in TAKEN_ON_ONE])
def test_a_form_documented_for_one_back_end_is_taken_there(request, tmp_path, backend, model, optimum):
    if backend == "gurobi":
        request.getfixturevalue("gurobipy")
    result = solve(*model_files(tmp_path, model), solver=backend)
    assert result["status"] == "OPTIMAL"
    assert result["objective_value"] == pytest.approx(optimum)
