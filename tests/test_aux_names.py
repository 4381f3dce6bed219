"""Names of the auxiliary columns: the first free name of each sequence, also when the model's
own names take some of them, and however many auxiliaries a build makes."""

import pytest

from zarvo import _native
from zarvo.sparse_backend import SciPyCSCCodeGenerator


def columns(model_text: str, data_text: str | None = None) -> list[str]:
    ast = _native.parse_model(model_text)
    data = _native.parse_data(data_text, ast) if data_text else {}
    return list(SciPyCSCCodeGenerator(ast, data).build_problem(script_text=False).var_names)


DISJUNCTIONS = "(x <= 1 || x >= 5) == true; (x <= 2 || x >= 6) == true; (x <= 3 || x >= 7) == true;"


@pytest.mark.parametrize("declared, expected", [
    # Nothing in the way: each disjunction numbers its flags from 0; a taken name gets the
    # next number (or_flag_0, or_flag_0_1, or_flag_0_2, ...).
    ("", ["or_flag_0", "or_flag_1", "or_flag_0_1", "or_flag_1_1", "or_flag_0_2", "or_flag_1_2"]),
    # The model took or_flag_0_1: the second disjunction's first flag goes on to or_flag_0_2.
    ("dvar float or_flag_0_1 in 0..1;",
     ["or_flag_0_1", "or_flag_0", "or_flag_1", "or_flag_0_2", "or_flag_1_1", "or_flag_0_3", "or_flag_1_2"]),
    # Names further along the sequence are skipped when the search reaches them.
    ("dvar float or_flag_1_2 in 0..1; dvar float or_flag_0 in 0..1;",
     ["or_flag_1_2", "or_flag_0", "or_flag_0_1", "or_flag_1", "or_flag_0_2", "or_flag_1_1", "or_flag_0_3",
      "or_flag_1_3"]),
])
def test_disjunction_flags_take_the_first_free_name(declared, expected):
    # x has no upper bound, so the disjunctions take their own flags (bounded, their truth
    # columns)
    names = columns(f"dvar float+ x; {declared} minimize x; subject to {{ {DISJUNCTIONS} }}")
    assert names[1:] == expected


def test_flags_of_many_disjunctions_in_a_loop():
    n = 300
    names = columns("int N = ...; range I = 1..N; dvar float+ x[I]; minimize sum(i in I) x[i];"
                    "subject to { forall(i in I) x[i] <= 2 || x[i] >= 8; }", f"N = {n};")
    flags = names[n:]
    assert flags == [f"or_flag_{j}" + (f"_{k}" if k else "") for k in range(n) for j in (0, 1)]


def test_alternative_with_a_disequality_names_its_side_flag():
    names = columns("dvar int+ x; dvar float or_ne_flag_0 in 0..1; minimize x; subject to {"
                    "(x != 4 || x >= 9) == true; (x != 5 || x >= 9) == true; }")
    assert names == ["x", "or_ne_flag_0", "or_flag_0", "or_ne_flag_0_1", "or_flag_1",
                     "or_flag_0_1", "or_ne_flag_0_2", "or_flag_1_1"]


@pytest.mark.parametrize("declared, expected", [
    # nothing in the way: the comparisons' flags are cmp_flag_0 and cmp_flag_1 (with its side
    # column cmp_flag_1_dir for ==)
    ("", ["cmp_flag_0", "cmp_flag_1", "cmp_flag_1_dir"]),
    # a model variable of that name: the flag takes the next free one
    ("dvar float cmp_flag_0 in 0..1;", ["cmp_flag_0_1", "cmp_flag_1", "cmp_flag_1_dir"]),
    # an array spelled cmp_flag_0 .. cmp_flag_2
    ("dvar float cmp_flag[0..2] in 0..1;", ["cmp_flag_0_1", "cmp_flag_1_1", "cmp_flag_1_1_dir"]),
    # a side column's name taken
    ("dvar float cmp_flag_1_dir in 0..1;", ["cmp_flag_0", "cmp_flag_1", "cmp_flag_1_dir_1"]),
])
def test_comparison_flags_take_a_free_name(declared, expected):
    names = columns(f"dvar float x in 0..10; dvar float y in 0..10; {declared} maximize x + y;\n"
                    "subject to { y <= 10 * (x >= 4) + 1; y <= 3 + 5 * (x == 7); }")
    own = set(columns(f"dvar float x in 0..10; dvar float y in 0..10; {declared} maximize x + y;"))
    assert [n for n in names if n not in own] == expected


def test_elements_spelled_alike_keep_the_first_spelling_and_the_later_one_its_indices():
    names = columns('{string} A = {"a_b", "a"}; {string} B = {"c", "b_c"}; dvar int x[A][B] in 0..10;'
                    "maximize sum(a in A, b in B) x[a][b];")
    assert names == ["x_a_b_c", "x_a_b_b_c", "x_a_c", "x[('a', 'b_c')]"]
