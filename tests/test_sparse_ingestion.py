"""Sparse data ingestion: checks, keyed rewrites, tuple data and the data section."""

import math

import pytest

from zarvo.diagnostics import SemanticError
from zarvo.sparse_backend import SciPyCSCCodeGenerator

from ast_nodes import binop, name, num

OBJ = {"type": "minimize", "expression": {"type": "number", "value": 0}}


def set_dim(n):
    return {"type": "named_set_dimension", "name": n}


def range_dim(n, start=None, end=None):
    node = {"type": "named_range_dimension", "name": n}
    if start is not None:
        node["start"], node["end"] = start, end
    return node


def param(n, *dims, kind="parameter_external_indexed", **extra):
    return {"type": kind, "name": n, "dimensions": list(dims), **extra}


def inline_range(n, start, end):
    return {"type": "range_declaration_inline", "name": n, "start": start, "end": end}


def build(decls, data):
    gen = SciPyCSCCodeGenerator({"declarations": decls, "objective": OBJ, "constraints": []}, data)
    gen.build_problem()
    return gen


def data_section(gen):
    """The lines from "# Data from .dat file" up to the empty line that closes it."""
    lines = gen.scipy_code_lines
    start = lines.index("# Data from .dat file")
    return lines[start + 1:lines.index("", start)]


# ---------------------------------------------------------------- keyed rewrites

REWRITES = [
    pytest.param(  # flat key/value list of a dimensioned parameter
        [param("p", set_dim("S"))], {"p": ["a", 1, "b", 2.5]}, "p", {"a": 1, "b": 2.5}, id="flat-kv"),
    pytest.param(
        [param("p", set_dim("S"), range_dim("R", num(1), num(3)))],
        {"S": ["a", "b"], "p": [[1, 2, 3], [4, 5, 6]]},
        "p", {"a": {1: 1.0, 2: 2.0, 3: 3.0}, "b": {1: 4.0, 2: 5.0, 3: 6.0}}, id="set-range-rows"),
    pytest.param(
        [param("p", set_dim("S"), range_dim("R", num(1), name("n")))],
        {"n": 3, "S": ["a", "b"], "p": {"a": [1, 2, 3], "b": {"2": 7}}},
        "p", {"a": {1: 1.0, 2: 2.0, 3: 3.0}, "b": {2: 7.0}}, id="set-range-keyed"),
    pytest.param(
        [param("p", set_dim("S"), range_dim("R", num(0), num(1)))],
        {"S": ["a", "b"], "p": {"a": [5, 6], "b": [7]}},
        "p", {"a": {0: 5.0, 1: 6.0}}, id="set-range-short-row-skipped"),
    # A bound that the set-by-range rewrite does not evaluate leaves the rows to the rewrite of
    # keyed rows, which reads every form of range end (-1..3 here).
    pytest.param(
        [param("p", set_dim("S"), range_dim("R", {"type": "uminus", "value": num(1)}, num(3)))],
        {"S": ["a"], "p": {"a": [1, 2, 3, 4, 5]}},
        "p", {"a": {-1: 1.0, 0: 2.0, 1: 3.0, 2: 4.0, 3: 5.0}}, id="set-range-unary-minus-bound"),
    # Keyed rows none of which fits the range, all shorter, stay as given (each value at its
    # place from the range's start; a place they do not reach has no entry).
    pytest.param(
        [param("p", set_dim("S"), range_dim("R", num(1), num(3)))],
        {"S": ["a", "b"], "p": {"a": [1, 2], "b": [3]}},
        "p", {"a": [1, 2], "b": [3]}, id="set-range-short-rows-as-given"),
    pytest.param(
        [param("p", set_dim("S"), range_dim("R", {"type": "uminus", "value": num(1)}, num(3)))],
        {"S": ["a"], "p": {"a": [1, 2, 3]}},
        "p", {"a": [1, 2, 3]}, id="set-range-unary-minus-bound-short-row-as-given"),
    pytest.param(
        [param("p", set_dim("S"), set_dim("T"))],
        {"S": ["a", "b"], "T": ["x", "y"], "p": [[1, 2], [3, 4]]},
        "p", {"a": {"x": 1.0, "y": 2.0}, "b": {"x": 3.0, "y": 4.0}}, id="set-set-rows"),
    pytest.param(
        [param("p", set_dim("S"), set_dim("T"))],
        {"S": [["a", 1], ["b", 2]], "T": ["x"], "p": {("a", 1): [1], ("b", 2): {"x": 2}}},
        "p", {("a", 1): {"x": 1.0}, ("b", 2): {"x": 2.0}}, id="set-set-keyed-tuple-members"),
    pytest.param(  # phase 5: rows keyed by the members of a set of tuples
        [{"type": "set_of_tuples_external", "name": "S"},
         param("p", set_dim("S"), range_dim("R")), inline_range("R", num(1), num(3))],
        {"S": [["a", 1], ["b", 2]], "p": [[1, 2, 3], [4, 5, 6]]},
        "p", {("a", 1): {1: 1.0, 2: 2.0, 3: 3.0}, ("b", 2): {1: 4.0, 2: 5.0, 3: 6.0}}, id="tuple-set-rows"),
    pytest.param(
        [param("p", set_dim("S"), range_dim("R")), inline_range("R", num(1), num(2))],
        {"S": ["a", "b"], "p": [[1, 2], [3, 4]]},
        "p", {("a",): {1: 1.0, 2: 2.0}, ("b",): {1: 3.0, 2: 4.0}}, id="plain-members-one-tuples"),
    pytest.param(
        [{"type": "range_declaration_external", "name": "R"},
         param("p", set_dim("S"), range_dim("R"))],
        {"S": ["a"], "R": {"type": "range_data", "start": 0, "end": 1}, "p": [[1, 2]]},
        "p", {("a",): {0: 1.0, 1: 2.0}}, id="tuple-set-range-data"),
]


@pytest.mark.parametrize("decls, data, key, expected", REWRITES)
def test_keyed_rewrites(decls, data, key, expected):
    caller_data = dict(data)
    gen = build(decls, data)
    assert gen.data_dict[key] == expected
    assert data == caller_data  # the caller's mapping is never rewritten


# ---------------------------------------------------------------- data section lines

SECTIONS = [
    pytest.param([], {"n": 3, "S": ["a", "b"], "w": [1.5, 2.0], "city": "Oslo",
                      "R": {"type": "range_data", "start": 1, "end": 3}},
                 ["n = 3", "S = ['a', 'b']", "S_index = {v: i for i, v in enumerate(S)}",
                  "w = [1.5, 2.0]", "city = 'Oslo'"], id="plain-entries"),
    pytest.param([], {"x": 2.5, "flag": True, "z": None, "m": {"a": 1.0}, "t": (1, 2), "mix": [True, "x", 3],
                      "f": [1, 2.0], "empty": []},
                 ["x = 2.5", "flag = True", "z = None", "m = {'a': 1.0}", "t = (1, 2)", "mix = [True, 'x', 3]",
                  "mix_index = {v: i for i, v in enumerate(mix)}", "f = [1, 2.0]", "empty = []"], id="value-kinds"),
    pytest.param([], {"w": [1.0, math.inf, -math.inf, math.nan], "big": 1e308 * 10},
                 ["w = [1.0, float('inf'), float('-inf'), float('nan')]", "big = float('inf')"], id="non-finite"),
    pytest.param([{"type": "set_of_tuples", "name": "T",
                   "value": [{"elements": ["a", 1]}, {"elements": ["b", 2]}]}], {},
                 ["T = [('a', 1), ('b', 2)]", "T = [('a', 1), ('b', 2)]"], id="set-of-tuples-twice-no-index"),
    pytest.param([{"type": "typed_set", "name": "S", "value": [3, 4]}], {},
                 ["S = [3, 4]", "S_index = {v: i for i, v in enumerate(S)}",
                  "S = [3, 4]", "S_index = {v: i for i, v in enumerate(S)}"], id="typed-set-inline"),
    pytest.param([{"type": "typed_set_external", "name": "S"}], {"S": (1, 2)},
                 ["S = (1, 2)", "S = [1, 2]", "S_index = {v: i for i, v in enumerate(S)}"], id="typed-set-tuple"),
    pytest.param([{"type": "typed_set", "name": "S"}], {},
                 ["S = []", "S_index = {v: i for i, v in enumerate(S)}", "S = []"], id="typed-set-empty"),
    pytest.param([{"type": "typed_set_external", "name": "F"}], {"F": [1.5]},
                 ["F = [1.5]", "F = [1.5]"], id="typed-set-floats"),
    pytest.param(
        [{"type": "tuple_type", "name": "P", "fields": [{"name": "n"}, {"name": "s"}]},
         {"type": "tuple_array_external", "name": "A", "tuple_type": "P", "index_set": "I"}],
        {"A": {"b": [2, "y"], "a": {"s": "x", "z": 0}}},
        ["A = {'a': {'s': 'x'}, 'b': {'n': 2, 's': 'y'}}"], id="tuple-array-mapping-sorted"),
    pytest.param(
        [{"type": "tuple_type", "name": "P", "fields": [{"name": "n"}, {"name": "s"}]},
         {"type": "tuple_array_external", "name": "A", "tuple_type": "P", "index_set": "I"}],
        {"I": ["p", "q"], "A": [[1, "x"], [2, "y"]]},
        ["A = {'p': {'n': 1, 's': 'x'}, 'q': {'n': 2, 's': 'y'}}", "I = ['p', 'q']",
         "I_index = {v: i for i, v in enumerate(I)}"], id="tuple-array-by-index-set"),
    pytest.param(
        [{"type": "tuple_array_external", "name": "A", "tuple_type": "P", "index_set": "I"},
         {"type": "tuple_type", "name": "P", "fields": [{"name": "n"}]}],
        {"A": [[1]]}, [], id="tuple-array-before-its-type"),
    pytest.param(
        [{"type": "set_of_tuples", "name": "T", "value": [{"elements": ["a", 1]}, {"elements": ["b", 2]},
                                                           {"elements": ["c", 3]}]},
         param("q", set_dim("T"), kind="parameter_inline_indexed", value=[5, 7])], {},
        ["T = [('a', 1), ('b', 2), ('c', 3)]", "q = {('a', 1): 5, ('b', 2): 7}",
         "T = [('a', 1), ('b', 2), ('c', 3)]"], id="inline-indexed-over-tuple-set"),
    pytest.param(
        [param("q", range_dim("R"), kind="parameter_inline_indexed", value=[5, 7])],
        {"R": {"type": "range_data", "start": 1, "end": 2}},
        ["q = [5, 7]", "q = [5, 7]", "q_index = {v: i for i, v in enumerate(q)}"], id="inline-indexed-plain"),
]


@pytest.mark.parametrize("decls, data, expected", SECTIONS)
def test_data_section(decls, data, expected):
    gen = build(decls, data)
    lines = gen.scipy_code_lines
    # Lines of the declaration pass stand before the comment line.
    first = lines.index("sense = 'minimize'") + 2 if "sense = 'minimize'" in lines else 0
    section = [line for line in lines[first:lines.index("# Build LP vectors/matrices") - 1]
               if line and line != "# Data from .dat file"]
    assert section == expected


def test_tuple_array_structures_and_tuple_types():
    decls = [{"type": "tuple_type", "name": "P", "fields": [{"name": "n"}, {"name": "s"}]},
             {"type": "tuple_array_external", "name": "A", "tuple_type": "P", "index_set": "I"},
             {"type": "tuple_array_external", "name": "B", "tuple_type": "P", "index_set": "J"}]
    gen = build(decls, {"I": ["p", "q"], "A": [[1, "x"], [2, "y"]], "J": ["u", "v"], "B": [[3, "z"], [4, "w"]]})
    assert gen.data_dict["A"] == {"p": {"n": 1, "s": "x"}, "q": {"n": 2, "s": "y"}}
    assert gen.data_dict["B"] == {"u": {"n": 3, "s": "z"}, "v": {"n": 4, "s": "w"}}
    assert gen.tuple_types == {"P": [{"name": "n"}, {"name": "s"}]}
    assert "A = {'p': {'n': 1, 's': 'x'}, 'q': {'n': 2, 's': 'y'}}" in gen.scipy_code_lines


@pytest.mark.parametrize("data, message", [
    ({"I": ["p", "q"], "A": [[1, "x"]]}, "Array of tuples 'A' has 1 items but its index 'I' has 2 members."),
    ({"I": ["p"], "A": [[1]]}, "Array of tuples 'A' has the tuple [1] with 1 fields, but tuple type 'P' has 2."),
    ({"I": ["p"], "A": [[3, "z", 9]]},
     "Array of tuples 'A' has the tuple [3, 'z', 9] with 3 fields, but tuple type 'P' has 2."),
], ids=["too-few-records", "short-tuple", "long-tuple"])
def test_tuple_arrays_that_do_not_fit_are_errors(data, message):
    decls = [{"type": "tuple_type", "name": "P", "fields": [{"name": "n"}, {"name": "s"}]},
             {"type": "tuple_array_external", "name": "A", "tuple_type": "P", "index_set": "I"}]
    with pytest.raises(SemanticError) as info:
        build(decls, data)
    assert info.value.message == message


def test_empty_data_writes_one_empty_line():
    gen = SciPyCSCCodeGenerator({"declarations": [], "objective": OBJ})
    gen.build_problem()
    assert gen.scipy_code_lines[:3] == ["", "", "# Build LP vectors/matrices"]


def test_inline_scalar_parameters_complete_the_copy():
    decls = [{"type": "parameter_inline", "name": "k", "value": 4},
             {"type": "parameter_inline", "name": "k", "value": 9},
             {"type": "parameter_inline", "name": "given", "value": 1},
             param("q", set_dim("S"), kind="parameter_inline_indexed", value=[1])]
    data = {"given": 2}
    gen = SciPyCSCCodeGenerator({"declarations": decls}, data)
    assert gen.data_dict == {"given": 2, "k": 4}
    assert data == {"given": 2}


# ---------------------------------------------------------------- errors

ERRORS = [
    pytest.param([param("p", set_dim("S"))], {"p": {"a": 1, "b": [2.0]}},
                 "Parameter 'p' declared as 1-D over 'S' expects scalar values per key, but data provides an "
                 "array for key 'b'. Use scalar values (e.g., 2.0), not [2.0].", id="keyed-array"),
    pytest.param([param("p", range_dim("R"))], {"p": {("a", 1): {"x": 1}}},
                 "Parameter 'p' declared as 1-D over 'R' expects scalar values per key, but data provides an "
                 "array for key ('a', 1). Use scalar values (e.g., 2.0), not [2.0].", id="keyed-mapping"),
    pytest.param([inline_range("R", num(1), num(3)), param("p", range_dim("R"))], {"p": [1, 2, 3, 4]},
                 "Parameter 'p' has 4 items but declared range 'R' expects 3.", id="range-size"),
    pytest.param([inline_range("R", num(1), name("n")), param("p", range_dim("R"))], {"n": 3, "p": [1, 2]},
                 "Parameter 'p' has 2 items but declared range 'R' expects 3.", id="range-size-from-data"),
    pytest.param([inline_range("R", num(5), num(4)), param("p", range_dim("R"))], {"p": [1]},
                 "Parameter 'p' has 1 items but declared range 'R' expects 0.", id="empty-range"),
    pytest.param([param("p", set_dim("S"))], {"S": ["a", "b", "c"], "p": [1.0, 2.0]},
                 "Parameter 'p' has 2 items but declared set 'S' has 3 elements.", id="set-size"),
    pytest.param([param("p", set_dim("S"))], {"S": {"elements": ["a", "b"]}, "p": [1.0, 2.0, 3.0]},
                 "Parameter 'p' has 3 items but declared set 'S' has 2 elements.", id="set-size-elements"),
    pytest.param([{"type": "typed_set", "name": "S", "value": ["a", "b"]}, param("p", set_dim("S"))],
                 {"p": [1, 2, 3]},
                 "Parameter 'p' has 3 items but declared set 'S' has 2 elements.", id="set-size-declared"),
    pytest.param([param("p", set_dim("S"))], {"S": [], "p": [1]},
                 "Parameter 'p' has 1 items but declared set 'S' has 0 elements.", id="empty-set-data-section"),
    pytest.param([param("p", set_dim("S"), set_dim("T"))], {"p": [[1, 2], [3]]},
                 "Parameter 'p' 2-D data must be rectangular (all rows same length).", id="rectangular"),
    pytest.param([inline_range("R", num(1), num(3)), param("q", range_dim("R"), kind="parameter_inline_indexed",
                                                           value=[1, 2, 3, 4])], {},
                 "Parameter 'q' has 4 items but declared range 'R' expects 3.", id="inline-range-size"),
    pytest.param([param("p", set_dim("S"), range_dim("R"))], {"S": ["a"], "p": [[1]]},
                 "Named range 'R' has no bounds.", id="range-without-bounds"),
    # Data that does not fit its dimensions is never truncated, padded or left as given.
    pytest.param([param("p", set_dim("S"), range_dim("R", num(1), num(3)))],
                 {"S": ["a", "b"], "p": [[1, 2, 3], [4, 5, 6], [7, 8, 9]]},
                 "Parameter 'p' has 3 items in dimension 1 but declared set 'S' has 2 elements.",
                 id="set-range-extra-row"),
    pytest.param([param("p", set_dim("S"), set_dim("T"))], {"S": ["a"], "T": [], "p": [[1]]},
                 "Parameter 'p' has 1 items in dimension 2 but declared set 'T' has 0 elements.",
                 id="set-set-empty-second-set"),
    pytest.param([param("p", set_dim("S"), range_dim("R")), inline_range("R", num(1), num(2))],
                 {"S": ["a", "b"], "p": [[1, 2], [3, 4], [5, 6]]},
                 "Parameter 'p' has 3 items in dimension 1 but declared set 'S' has 2 elements.",
                 id="tuple-set-row-count-mismatch"),
    pytest.param([param("p", {"type": "range_index", "start": num(1), "end": num(2)})], {"p": [1, 2, 3]},
                 "Parameter 'p' has 3 items but declared range 1..2 expects 2.", id="range-index-size"),
    # Keyed rows over a set and a range: a row longer than the range would make values readable
    # at indices beyond the range's end.
    pytest.param([param("p", set_dim("S"), range_dim("R", {"type": "uminus", "value": num(1)}, num(3)))],
                 {"S": ["a", "b"], "p": {"a": [1, 2], "b": [1, 2, 3, 4, 5, 6]}},
                 "Parameter 'p' has 6 items in dimension 2 but declared range expects 5.",
                 id="set-range-unary-minus-bound-long-row"),
    pytest.param([param("p", set_dim("S"), range_dim("R", num(1), num(3)))],
                 {"S": ["a", "b"], "p": {"a": [1, 2, 3, 4], "b": [5, 6, 7, 8]}},
                 "Parameter 'p' has 4 items in dimension 2 but declared range expects 3.",
                 id="set-range-long-rows"),
    pytest.param([{"type": "range_declaration_external", "name": "R"}, param("p", range_dim("R"))],
                 {"R": {"type": "range_data", "start": 1, "end": 2}, "p": [1, 2, 3]},
                 "Parameter 'p' has 3 items but declared range 'R' expects 2.", id="external-range"),
    pytest.param([param("p", set_dim("S"), set_dim("T"))], {"p": [[1, 2], 3]},
                 "Parameter 'p' is declared with 2 dimensions, but its data has the single value 3 where an array "
                 "over set 'T' (dimension 2) is expected.", id="rows-not-all-lists"),
    pytest.param([inline_range("R", num(1), num(2)), param("p", range_dim("R"), range_dim("R"))],
                 {"p": [[1, 2, 3], [4, 5, 6]]},
                 "Parameter 'p' has 3 items in dimension 2 but declared range 'R' expects 2.", id="2d-oversize"),
    pytest.param([inline_range("R", num(1), num(2)), param("p", range_dim("R"))], {"p": [[1], [2]]},
                 "Parameter 'p' is declared with 1 dimensions, but its data has an array [1] where a single "
                 "value is expected.", id="too-deep"),
    # A range that nothing declares or gives is an error, never a dimension left unchecked.
    pytest.param([param("q", range_dim("R"), kind="parameter_inline_indexed", value=[5, 7])], {},
                 "Named range 'R' has no bounds.", id="range-without-bounds"),
]


@pytest.mark.parametrize("decls, data, message", ERRORS)
def test_data_errors(decls, data, message):
    with pytest.raises(SemanticError) as info:
        build(decls, data)
    assert info.value.message.startswith(message)
    assert info.value.lineno is None


# A bound of a form that the evaluator does not take fails with the evaluator's plain error,
# never a SemanticError; a value that is no whole number is the range's error in words. Neither
# carries a line.
@pytest.mark.parametrize("decls, data, error, message", [
    pytest.param([inline_range("R", {"type": "uminus", "value": num(1)}, num(3)), param("p", range_dim("R"))],
                 {"p": [1]}, NotImplementedError, "Unsupported range bound expr", id="shape-check-kind"),
    pytest.param([inline_range("R", num(1), binop("<", num(7), num(2))), param("p", range_dim("R"))],
                 {"p": [1, 2, 3]}, NotImplementedError, "Unsupported binop in range bound expr: <",
                 id="section-operator"),
    pytest.param([inline_range("R", num(1), name("n")), param("p", range_dim("R"))],
                 {"p": [1, 2, 3], "n": "abc"}, SemanticError,
                 "Semantic Error: The bounds of range 'R' cannot be evaluated: 'abc' is not a whole number.",
                 id="text-bound"),
])
def test_range_bound_errors(decls, data, error, message):
    with pytest.raises(error) as info:
        build(decls, data)
    assert str(info.value) == message
    assert isinstance(info.value, SemanticError) == (error is SemanticError)
    assert getattr(info.value, "lineno", None) is None


@pytest.mark.parametrize("decls, data", [
    pytest.param([param("p", set_dim("S"))], {"p": {"a": 1, "b": 2}}, id="keyed-scalars"),
    pytest.param([param("p", set_dim("S"))], {"p": (1, 2, 3), "S": ["a"]}, id="tuple-not-checked"),
    pytest.param([param("p", set_dim("S"))], {"p": [1, 2]}, id="unknown-set"),
])
def test_data_that_passes(decls, data):
    build(decls, data)
