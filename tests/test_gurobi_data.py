"""The Gurobi data section: every data form of the data dictionary becomes script
literals that read back as the data, keyed the way the expression translation reads
them; data that does not fit its declaration stops generation with its error."""

import contextlib
import io
import logging
import math

import pytest

from zarvo import _native
from zarvo.diagnostics import SemanticError
from zarvo.gurobi_backend import GurobiCodeGenerator


def data_section(model_text, data):
    """The data section's lines, and the namespace that running it alone leaves."""
    ast = _native.parse_model(model_text)
    g = GurobiCodeGenerator(ast, data)
    lines = g.generate_code().split("\n")
    start = lines.index("        return default") + 2
    end = lines.index("model = gp.Model('OPLModel')")
    section = lines[start:end]
    namespace = {}
    exec("\n".join(section), namespace)
    return section, namespace, g


def assignments(section, name):
    return [line for line in section if line.startswith(name + " = ")]


SETS = "{string} S = ...;\n"
RANGE3 = "range R = 1..3;\n"


@pytest.mark.parametrize("model_text, data, name, line, value", [
    # sets of tuples: list data is wrapped and written as tuples
    ("tuple A { string f; string t; }\n{A} Arcs = ...;\n", {"Arcs": [["a", "b"], ["b", "c"]]}, "Arcs",
     "Arcs = [('a', 'b'), ('b', 'c')]", [("a", "b"), ("b", "c")]),
    # typed sets with their position mapping
    (SETS, {"S": ["x", "y"]}, "S", "S = ['x', 'y']", ["x", "y"]),
    (SETS, {"S": ["x", "y"]}, "S_index", "S_index = {v:i for i,v in enumerate(S)}", {"x": 0, "y": 1}),
    ("{int} S = {3, 1};\n", {}, "S", "S = [3, 1]", [3, 1]),
    # tuple arrays: records keyed by the index set's members or by position from 1
    ("tuple E { string from; string to; }\n{string} K = ...;\nE R[K] = ...;\n",
     {"K": ["k1", "k2"], "R": [["a", "b"], ["b", "c"]]}, "R",
     "R = {'k1': {'from': 'a', 'to': 'b'}, 'k2': {'from': 'b', 'to': 'c'}}",
     {"k1": {"from": "a", "to": "b"}, "k2": {"from": "b", "to": "c"}}),
    # positional data of two dimensions: keyed by label tuples
    (SETS + "{string} T = ...;\nfloat c[S][T] = ...;\n", {"S": ["a", "b"], "T": ["x", "y"], "c": [[1, 2], [3, 4]]},
     "c", "c = {('a', 'x'): 1, ('a', 'y'): 2, ('b', 'x'): 3, ('b', 'y'): 4}",
     {("a", "x"): 1, ("a", "y"): 2, ("b", "x"): 3, ("b", "y"): 4}),
    ("float c[0..1][1..2] = ...;\n", {"c": [[1, 2], [3, 4]]},
     "c", "c = {(0, 1): 1, (0, 2): 2, (1, 1): 3, (1, 2): 4}", {(0, 1): 1, (0, 2): 2, (1, 1): 3, (1, 2): 4}),
    # keyed data with tuple keys: one tuple per cell
    (SETS + RANGE3 + "float c[S][R] = ...;\n", {"S": ["a"], "c": {("a", 1): 5, ("a", 3): 7}},
     "c", "c = {('a', 1): 5, ('a', 3): 7}", {("a", 1): 5, ("a", 3): 7}),
    # nested keyed data: rows along a range
    (SETS + RANGE3 + "float c[S][R] = ...;\n", {"S": ["a", "b"], "c": {"a": [1, 2, 3], "b": [4, 5, 6]}},
     "c", "c = {('a', 1): 1, ('a', 2): 2, ('a', 3): 3, ('b', 1): 4, ('b', 2): 5, ('b', 3): 6}",
     {("a", 1): 1, ("a", 2): 2, ("a", 3): 3, ("b", 1): 4, ("b", 2): 5, ("b", 3): 6}),
    # set by range, list data: (key, row) pairs, and rows in the set's order (plain member keys)
    (SETS + "range P = 1..2;\nfloat d[S][P] = ...;\n", {"S": ["a", "b"], "d": [["a", [1, 2]], ["b", [3, 4]]]},
     "d", "d = {('a', 1): 1, ('a', 2): 2, ('b', 1): 3, ('b', 2): 4}",
     {("a", 1): 1, ("a", 2): 2, ("b", 1): 3, ("b", 2): 4}),
    # (key, row) pairs along a range of another length than 2
    (SETS + "range P = 1..3;\nfloat d[S][P] = ...;\n", {"S": ["a", "b"], "d": [["a", [1, 2, 3]], ["b", [4, 5, 6]]]},
     "d", "d = {('a', 1): 1, ('a', 2): 2, ('a', 3): 3, ('b', 1): 4, ('b', 2): 5, ('b', 3): 6}",
     {("a", 1): 1, ("a", 2): 2, ("a", 3): 3, ("b", 1): 4, ("b", 2): 5, ("b", 3): 6}),
    # one dimension: over an inline range, a typed set, a set of tuples
    ("range P = -1..1;\nfloat cap[P] = ...;\n", {"cap": [7, 8.5, True]}, "cap",
     "cap = {-1: 7, 0: 8.5, 1: True}", {-1: 7, 0: 8.5, 1: True}),
    (SETS + "float p[S] = ...;\n", {"S": ["x", "y"], "p": [5, 7]}, "p", "p = {'x': 5, 'y': 7}", {"x": 5, "y": 7}),
    ("tuple A { int i; int j; }\n{A} Arcs = ...;\nfloat p[Arcs] = ...;\n", {"Arcs": [[1, 2], [2, 3]], "p": [5, 7]},
     "p", "p = {(1, 2): 5, (2, 3): 7}", {(1, 2): 5, (2, 3): 7}),
    # inline indexed values are written from the model
    ("{string} S = {\"a\", \"b\"};\nfloat w[S] = [1.5, 2];\n", {}, "w", "w = {'a': 1.5, 'b': 2.0}",
     {"a": 1.5, "b": 2.0}),
])
def test_data_forms_are_written_and_read_back(model_text, data, name, line, value):
    section, namespace, _ = data_section(model_text, data)
    assert assignments(section, name)[-1] == line
    assert namespace[name] == value


@pytest.mark.parametrize("flat, mapping", [
    (["a", 1, "b", 2.5], {"a": 1, "b": 2.5}),
    (["a", 1, "a", 3], {"a": 3}),
    (["a", True, "b", 0], {"a": True, "b": 0}),
])
def test_a_flat_key_value_list_stands_for_the_mapping_it_spells(flat, mapping):
    ast = _native.parse_model(SETS + "float p[S] = ...;\n")
    g = GurobiCodeGenerator(ast, {"S": ["a", "b"], "p": flat})
    lines = g.generate_code().split("\n")
    assert g.data_dict["p"] == mapping
    assert "p = " + repr(mapping) in lines


@pytest.mark.parametrize("flat", [["a", 1, "b"], ["a", 1, 2, 3], ("a", 1)])
def test_other_lists_are_not_flat_key_value_lists(flat):
    ast = _native.parse_model("range R = 1..3;\nfloat p[R] = ...;\n")
    g = GurobiCodeGenerator(ast, {"p": flat})
    if len(flat) == 3:
        g.generate_code()
        assert g.data_dict["p"] == flat
    else:
        with pytest.raises(SemanticError, match="data length"):
            g.generate_code()


def test_set_by_range_rows_share_the_key_form_of_the_expression_translation(gurobipy):
    # Rows in the set's order and (key, row) pairs give the same keys, plain members
    # (never one-element tuples), as the translation reads d[(s, p)].
    model = SETS + "range P = 1..2;\nfloat d[S][P] = ...;\ndvar float+ x[S][P] in 0..1;\n" \
                   "maximize sum(s in S, p in P) d[s][p] * x[s][p];\n"
    for rows in ([[1, 2], [3, 4]], [["a", [1, 2]], ["b", [3, 4]]], {"a": [1, 2], "b": [3, 4]}):
        section, namespace, g = data_section(model, {"S": ["a", "b"], "d": rows})
        assert namespace["d"] == {("a", 1): 1, ("a", 2): 2, ("b", 1): 3, ("b", 2): 4}
        assert "d" in g.dict_params
        results = {}
        with contextlib.redirect_stdout(io.StringIO()):
            exec(GurobiCodeGenerator(_native.parse_model(model), {"S": ["a", "b"], "d": rows}).generate_code(),
                 {"results_container": results})
        assert results["gurobi_output"]["objective_value"] == pytest.approx(10)


@pytest.mark.parametrize("value, literal", [
    (None, "None"), (math.nan, "float('nan')"), (math.inf, "float('inf')"), (-math.inf, "float('-inf')"),
    ("it's \"quoted\"", "'it\\'s \"quoted\"'"), ("\U0001F600", "'\U0001F600'"), (True, "True"), (False, "False"),
])
def test_values_are_python_literals(value, literal):
    model = "range P = 1..2;\nfloat cap[P] = ...;\n"
    section, namespace, _ = data_section(model, {"cap": [1, value]})
    assert assignments(section, "cap")[-1] == "cap = {1: 1, 2: " + literal + "}"
    read = namespace["cap"][2]
    assert read == value or (isinstance(value, float) and math.isnan(value) and math.isnan(read))


def test_tuple_members_are_keys_as_tuples():
    # Set members given as lists key the mapping as tuples, never as lists.
    model = "{string} K = ...;\nfloat p[K] = ...;\n"
    section, namespace, _ = data_section("tuple A { int i; int j; }\n{A} Arcs = ...;\nfloat p[Arcs] = ...;\n",
                                         {"Arcs": [[1, 2]], "p": [9]})
    assert namespace["p"] == {(1, 2): 9}
    section, namespace, _ = data_section(model, {"K": ["k"], "p": [9]})
    assert namespace["p"] == {"k": 9}


def test_map_forms_stand_for_their_parameter():
    model = SETS + RANGE3 + "float c[S][R] = ...;\n"
    section, namespace, _ = data_section(model, {"S": ["a"], "c": [[0, 0, 0]], "c__map": {("a", 2): 4}})
    assert namespace["c"] == {("a", 2): 4}


def test_keyed_parameters_are_recorded_and_reported(caplog):
    model = SETS + "{string} T = ...;\nfloat c[S][T] = ...;\nfloat p[S] = ...;\nfloat q[S] = ...;\n"
    with caplog.at_level(logging.INFO, logger="zarvo.gurobi_backend"):
        _, _, g = data_section(model, {"S": ["a"], "T": ["x"], "c": [[1]], "p": [2], "q": {"a": 3}})
    assert g.dict_params == {"c", "p"}  # q's mapping is written by the declarations as it is
    assert "Emitting flattened dict for 'c' with 1 entries" in [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize("model_text, data, message", [
    (SETS + "float p[S] = ...;\n", {"S": ["a", "b", "c"], "p": [1, 2]},
     "Parameter 'p' data length 2 does not match declared dimension 'S' of length 3 at dimension 1."),
    (SETS + "{string} T = ...;\nfloat q[S][T] = ...;\n", {"S": ["a", "b"], "T": ["x", "y", "z"], "q": [[1, 2, 3], 5]},
     "Parameter 'q' expected a 1D array, got scalar at dimension 2."),
    ("range R = 1..3;\nfloat p[R] = ...;\n", {"p": [1, 2]},
     "Parameter 'p' data length 2 does not match declared dimension 'R' of length 3 at dimension 1."),
    # a range written in the declaration is checked as a named one is
    ("float p[1..1] = ...;\n", {"p": [5, 6]},
     "Parameter 'p' data length 2 does not match declared dimension '1..1' of length 1 at dimension 1."),
    (SETS + "float p[S] = ...;\n", {"S": ["a"], "p": {"a": [2.0]}},
     "Parameter 'p' declared as 1-D over 'S' expects scalar values per key, but data provides an array for "
     "key 'a'. Use scalar values (e.g., 2.0), not [2.0]."),
    # keyed rows that do not fit the dimensions they stand for
    (SETS + "range P = 1..2;\nfloat d[S][P] = ...;\n", {"S": ["a"], "d": {"a": [1, 2, 3]}},
     "Parameter 'd' has 3 values at dimension 2, where 'P' has 2 members."),
    (SETS + "range P = 1..2;\nfloat d[S][P] = ...;\n", {"S": ["a"], "d": {"a": 4}},
     "Parameter 'd' has 1 values at dimension 2, where 'P' has 2 members."),
    (SETS + "range P = 1..2;\nfloat d[S][P] = ...;\n", {"S": ["a"], "d": {"z": [1, 2]}},
     "Parameter 'd' has data for 'z', which is not a member of 'S'."),
    # a range written in the declaration is named by its members
    (SETS + "float d[S][1..3] = ...;\n", {"S": ["a"], "d": {"a": [1, 2]}},
     "Parameter 'd' has 2 values at dimension 2, where the range 1..3 has 3 members."),
    # counts that do not match the set keyed by: never a half-filled mapping
    ("{string} S = {\"a\", \"b\"};\nfloat p[S] = ...;\n", {"p": [1, 2, 3]},
     "Parameter 'p' data length 3 does not match declared dimension 'S' of length 2 at dimension 1."),
    ("tuple A { int i; int j; }\n{A} Arcs = {<1, 2>, <2, 3>};\nfloat p[Arcs] = ...;\n", {"p": [5]},
     "Parameter 'p' data length 1 does not match declared dimension 'Arcs' of length 2 at dimension 1."),
    # data nested deeper than the declared dimensions: a list where a single value stands
    ("float p[1..1] = ...;\n", {"p": [[5]]},
     "Parameter 'p' is declared with 1 dimensions, but its data has an array [5] where a single value is expected."),
    (SETS + "{string} T = ...;\nfloat q[S][T] = ...;\n", {"S": ["a"], "T": ["x", "y"], "q": [[1, [2]]]},
     "Parameter 'q' is declared with 2 dimensions, but its data has an array [2] where a single value is expected."),
    ("int n = ...;\nint p[1..n] = [1, [2]];\n", {"n": 2},
     "Parameter 'p' is declared with 1 dimensions, but its data has an array [2] where a single value is expected."),
    (SETS + "range P = 1..3;\nfloat d[S][P] = ...;\n", {"S": ["a"], "d": [["a", [1, [2], 3]]]},
     "Parameter 'd' is declared with 2 dimensions, but its data has an array [2] where a single value is expected."),
])
def test_data_that_does_not_fit_is_a_semantic_error_before_its_lines(model_text, data, message):
    ast = _native.parse_model(model_text)
    g = GurobiCodeGenerator(ast, data)
    with pytest.raises(SemanticError) as raised:
        g.generate_code()
    assert raised.value.message == message
    name = message.split("'")[1]
    # data that does not fit its declaration carries no line
    assert raised.value.lineno is None
    assert raised.value.data_entry == name
    assert not [line for line in g.gurobi_code_lines if line.startswith(name + " = ")]


@pytest.mark.parametrize("model_text, data, error, text", [
    # a form of range bound that the evaluator does not take is a plain error, not a
    # SemanticError; a name without a value is said in words; neither carries a line
    ("int n = ...;\nrange R = 1..n;\nfloat p[R] = ...;\n", {"p": [1, 2]}, SemanticError,
     "Semantic Error: Parameter 'p' is declared over the range 'R', whose bounds cannot be evaluated: 'n' has no "
     "value in the data."),
    ("int n = ...;\nrange R = 1..maxl(n, 1);\nfloat p[R] = ...;\n", {"n": 2, "p": [1, 2]}, NotImplementedError,
     "Unsupported range bound expr: {'type': 'maxl', 'args': [{'type': 'name', 'value': 'n'}, "
     "{'type': 'number', 'value': 1}]}"),
    ("int n = ...;\nrange R = 1..(n+1);\nfloat p[R] = ...;\n", {"n": 2, "p": [1, 2, 3]}, NotImplementedError,
     "Unsupported range bound expr: {'type': 'parenthesized_expression', "),
])
def test_range_bound_that_cannot_be_evaluated_is_a_plain_error(model_text, data, error, text):
    g = GurobiCodeGenerator(_native.parse_model(model_text), data)
    with pytest.raises(error) as raised:
        g.generate_code()
    assert isinstance(raised.value, SemanticError) == (error is SemanticError)
    assert str(raised.value).startswith(text)


def test_the_callers_data_is_unchanged():
    data = {"S": ["a", "b"], "p": ["a", 1, "b", 2], "Arcs": [[1, 2]]}
    model = SETS + "float p[S] = ...;\ntuple A { int i; int j; }\n{A} Arcs = ...;\n"
    g = GurobiCodeGenerator(_native.parse_model(model), data)
    g.generate_code()
    assert data == {"S": ["a", "b"], "p": ["a", 1, "b", 2], "Arcs": [[1, 2]]}
    # The generator's own copy holds the rewritten forms.
    assert g.data_dict["p"] == {"a": 1, "b": 2}
    assert g.data_dict["Arcs"] == {"elements": [[1, 2]]}


@pytest.mark.parametrize("model_text, data", [
    (SETS + "float p[S] = ...;\n", {"S": 5, "p": [1]}),                       # a set given as a number
    (SETS + "range P = 1..2;\nfloat d[S][P] = ...;\n", {"S": 5, "d": {"a": [1, 2]}}),
])
def test_unreadable_data_is_a_semantic_error_with_the_name(model_text, data):
    with pytest.raises(SemanticError) as raised:
        GurobiCodeGenerator(_native.parse_model(model_text), data).generate_code()
    assert raised.value.message.startswith(("Parameter 'p': its data cannot be read against its declaration",
                                            "Set 'S' is not given as a collection of members"))
