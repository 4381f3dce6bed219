"""Reading .dat text into the data dictionary."""

import math
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zarvo._native import parse_data
from zarvo.diagnostics import SemanticError


def typed(value):
    """The value with every number tagged by its type, so 1 and 1.0 differ."""
    if isinstance(value, bool) or not isinstance(value, (int, float, list, tuple, dict)):
        return value
    if isinstance(value, (int, float)):
        return (type(value).__name__, value)
    if isinstance(value, list):
        return [typed(v) for v in value]
    if isinstance(value, tuple):
        return tuple(typed(v) for v in value)
    return [(typed(k), typed(v)) for k, v in value.items()]


def rng(a, b):
    return {"type": "range_data", "start": a, "end": b}


# --- values as read, without a model -------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("n = 3;", {"n": 3}),
    ("x = 2.5;", {"x": 2.5}),
    ("x = -4;", {"x": -4}),
    ("x = +4;", {"x": 4}),
    ("x = 1e3;", {"x": 1000.0}),
    ("x = -1.5E-2;", {"x": -0.015}),
    ("x = .5; y = 5.;", {"x": 0.5, "y": 5.0}),
    ("x = 1e999;", {"x": math.inf}),
    ('s = "Oslo";', {"s": "Oslo"}),
    (r's = "a\"b\\c\n\t\u00e9";', {"s": 'a"b\\c\n\té'}),
    ('s = "";', {"s": ""}),
    ("s = north;", {"s": "north"}),
    ("A = [1, 2, 3];", {"A": [1, 2, 3]}),
    ("A = [1 2 3];", {"A": [1, 2, 3]}),
    ("A = [1, -2 -3];", {"A": [1, -2, -3]}),
    ("A = [];", {"A": []}),
    ("M = [[1, 2], [3.5, 4]];", {"M": [[1, 2], [3.5, 4]]}),
    ("M = [[[1], [2]], [[3], [4]]];", {"M": [[[1], [2]], [[3], [4]]]}),
    ('S = {"a", "b", "c"};', {"S": ["a", "b", "c"]}),
    ("S = {};", {"S": []}),
    ("S = {3, 1, 2};", {"S": [3, 1, 2]}),
    ('T = {<1, "a">, <2, "b">};', {"T": [(1, "a"), (2, "b")]}),
    ('T = {<1 "a"> <2 "b">};', {"T": [(1, "a"), (2, "b")]}),
    ('T = [<1, <2, "x">>];', {"T": [(1, (2, "x"))]}),
    ("t = <1, 2.5>;", {"t": (1, 2.5)}),
    ('K = #[a: 1, "b": 2.5, 3: 4]#;', {"K": {"a": 1, "b": 2.5, 3: 4}}),
    ('K = #[<1, "x">: 7, <2, "y">: 8]#;', {"K": {(1, "x"): 7, (2, "y"): 8}}),
    ("K = #[a: [1, 2], b: [3, 4]]#;", {"K": {"a": [1, 2], "b": [3, 4]}}),
    ("K = #[a: #[x: 1]#, b: #[x: 2]#]#;", {"K": {"a": {"x": 1}, "b": {"x": 2}}}),
    ("K = #[]#;", {"K": {}}),
    ("R = 1..5;", {"R": rng(1, 5)}),
    ("R = -2..-1;", {"R": rng(-2, -1)}),
    ("R = 0 .. 3;", {"R": rng(0, 3)}),
    ("a = 1; // the rest of the line\nb = 2; /* a\nblock */ c = 3;", {"a": 1, "b": 2, "c": 3}),
    ("", {}),
    ("  // only a comment\n", {}),
])
def test_values_as_read(text, expected):
    assert typed(parse_data(text)) == typed(expected)
    assert typed(parse_data(text, None)) == typed(expected)


def test_entries_keep_file_order():
    data = parse_data("z = 1; a = 2; m = 3;")
    assert list(data) == ["z", "a", "m"]


def test_million_numbers_read_exactly():
    values = [random.Random(3).randint(-10**9, 10**9) for _ in range(1000)] * 1000
    text = "big = [" + " ".join(map(str, values)) + "];"
    assert parse_data(text)["big"] == values


def test_floats_read_back_exactly():
    values = [random.Random(5).uniform(-1e6, 1e6) for _ in range(2000)] + [5e-324, 1.7976931348623157e308]
    text = "f = [" + ", ".join(map(repr, values)) + "];"
    assert parse_data(text)["f"] == values


# --- shaping by the model's declarations ------------------------------------

def ast(*decls):
    return {"declarations": list(decls), "objective": None, "constraints": []}


def decl(type_, name, **extra):
    return {"type": type_, "name": name, **extra}


def over_set(name):
    return {"type": "named_set_dimension", "name": name}


def over_range(name):
    return {"type": "named_range_dimension", "name": name}


ARCS = decl("set_of_tuples_external", "Arcs")
FLOW_CAP = decl("parameter_external_indexed", "cap", dimensions=[over_set("Arcs")])


@pytest.mark.parametrize("model, text, expected", [
    # Scalars keep their own number type.
    (ast(decl("parameter_external", "n")), "n = 3;", {"n": 3}),
    (ast(decl("parameter_external", "x")), "x = 3.0;", {"x": 3.0}),
    (ast(decl("parameter_external_explicit", "city")), 'city = "Oslo";', {"city": "Oslo"}),
    # Arrays over sets and ranges stay positional: the back ends read them
    # by position (2-D by rows) or rewrite them themselves.
    (ast(decl("typed_set_external", "S"), decl("parameter_external_indexed", "p", dimensions=[over_set("S")])),
     'S = {"a", "b"}; p = [1, 2.5];', {"S": ["a", "b"], "p": [1, 2.5]}),
    (ast(decl("parameter_external_indexed", "M", dimensions=[over_range("R"), over_range("R")])),
     "M = [[1, 2], [3, 4]];", {"M": [[1, 2], [3, 4]]}),
    (ast(decl("parameter_external_indexed", "p", dimensions=[over_set("S")])),
     "p = #[a: 1, b: 2]#;", {"p": {"a": 1, "b": 2}}),
    # Over a set of tuples, positional data is keyed by the members.
    (ast(ARCS, FLOW_CAP), 'Arcs = {<"s", "a">, <"a", "t">}; cap = [4, 2.5];',
     {"Arcs": [("s", "a"), ("a", "t")], "cap": {("s", "a"): 4, ("a", "t"): 2.5}}),
    (ast(ARCS, FLOW_CAP), 'cap = [4, 2.5]; Arcs = {<"s", "a">, <"a", "t">};',
     {"cap": {("s", "a"): 4, ("a", "t"): 2.5}, "Arcs": [("s", "a"), ("a", "t")]}),
    (ast(decl("set_of_tuples", "Arcs", value=[{"type": "tuple_literal", "elements": [1, "x"]},
                                              {"type": "tuple_literal", "elements": [2, "y"]}]), FLOW_CAP),
     "cap = [5, 7];", {"cap": {(1, "x"): 5, (2, "y"): 7}}),
    (ast(ARCS, FLOW_CAP), 'Arcs = {<1, "x">}; cap = #[<1, "x">: 9]#;',
     {"Arcs": [(1, "x")], "cap": {(1, "x"): 9}}),
    # Without the members the positional form stays.
    (ast(ARCS, FLOW_CAP), "cap = [4, 2.5];", {"cap": [4, 2.5]}),
    # Ranges, sets, tuple arrays.
    (ast(decl("range_declaration_external", "R")), "R = 1..4;", {"R": rng(1, 4)}),
    (ast(decl("typed_set_external", "S")), "S = {1, 2};", {"S": [1, 2]}),
    (ast(decl("tuple_type", "P", fields=[{"name": "n"}, {"name": "q"}]),
         decl("tuple_array_external", "arr", tuple_type="P", index_set="I")),
     'arr = [<"x", 3>, <"y", 5>];', {"arr": [("x", 3), ("y", 5)]}),
    (ast(decl("set_of_tuples_array_external", "TS")), "TS = [{<1, 2>}, {}];", {"TS": [[(1, 2)], []]}),
    # Names the model does not declare are kept as read.
    (ast(decl("parameter_external", "n")), "n = 1; extra = [1, 2];", {"n": 1, "extra": [1, 2]}),
    (ast(), "R = 2..3;", {"R": rng(2, 3)}),
    # Declared types take the coercions a value written in the model takes.
    (ast(decl("parameter_external", "n", value_type="int")), "n = 5.0;", {"n": 5}),
    (ast(decl("parameter_external", "x", value_type="float")), "x = 3;", {"x": 3.0}),
    (ast(decl("parameter_external", "on", value_type="boolean")), "on = true;", {"on": True}),
    (ast(decl("parameter_external", "on", value_type="boolean")), "on = 0;", {"on": False}),
    (ast(decl("parameter_external_indexed", "p", value_type="float", dimensions=[over_set("S")])),
     "p = #[a: 1, b: 2.5]#;", {"p": {"a": 1.0, "b": 2.5}}),
    (ast(decl("typed_set_external", "S", element_type="float")), "S = {1, 2.5};", {"S": [1.0, 2.5]}),
    (ast(decl("typed_set_external", "S", element_type="string")), 'S = {"1", "n"};', {"S": ["1", "n"]}),
])
def test_shaped_by_declarations(model, text, expected):
    assert typed(parse_data(text, model)) == typed(expected)


def test_model_without_declarations_keeps_values():
    assert parse_data("x = [1];", {}) == {"x": [1]}


@pytest.mark.parametrize("model, text, message", [
    (ast(decl("parameter_external", "n")), "\nn = [1, 2];",
     "Data for scalar parameter 'n' must be a number or a string, not an array or set."),
    (ast(decl("parameter_external_indexed", "p", dimensions=[over_set("S")])), "\np = 3;",
     "Data for indexed parameter 'p' must be an array [...] or a keyed array #[...]#, not an integer."),
    (ast(decl("range_declaration_external", "R")), "\nR = [1, 2];",
     "Data for range 'R' must be a range such as 1..5, not an array or set."),
    (ast(decl("typed_set_external", "S")), "\nS = 4;", "Data for set 'S' must be a set {...}, not an integer."),
    (ast(ARCS, FLOW_CAP), '\nArcs = {<1, 2>}; cap = [1, 2];',
     "Parameter 'cap' has 2 items but set of tuples 'Arcs' has 1 members."),
    (ast(ARCS, FLOW_CAP), '\nArcs = {<1, 2>, <1, 2>}; cap = [1, 2];',
     "Set of tuples 'Arcs' lists a member twice, so parameter 'cap' cannot be matched to its members by position."),
    # A value that does not fit its declared type names what was declared and what was given.
    (ast(decl("parameter_external", "nItems", value_type="int")), "\nnItems = 5.5;",
     "Parameter 'nItems' is declared int, but the data gives the value 5.5, which is not a whole number."),
    (ast(decl("parameter_external", "n", value_type="float")), "\nn = 1e400;",
     "Parameter 'n' is declared float, but the data gives the value inf, which is not a finite number."),
    (ast(decl("parameter_external", "n", value_type="float")), "\nn = NaN;",
     "Parameter 'n' is declared float, but the data gives the value 'NaN'."),
    (ast(decl("parameter_external", "city", value_type="string")), "\ncity = 3;",
     "Parameter 'city' is declared string, but the data gives the value 3, which is not a text in double quotes."),
    (ast(decl("parameter_external", "on", value_type="boolean")), "\non = 2;",
     "Parameter 'on' is declared boolean, but the data gives the value 2."),
    (ast(decl("parameter_external_indexed", "p", value_type="int", dimensions=[over_set("S")])),
     "\np = #[a: 1, b: 2.5]#;",
     "Parameter 'p' is declared int, but the data gives the value 2.5, which is not a whole number."),
    (ast(decl("typed_set_external", "S", element_type="string")), '\nS = {"a", [1], "b"};',
     "Set 'S' is declared {string}, but the data gives the member [1], which is not a single string value."),
    (ast(decl("set_declaration", "S", element_type="int")), "\nS = {1, 2.5};",
     "Set 'S' is declared {int}, but the data gives the member 2.5, which is not a whole number."),
])
def test_data_that_does_not_fit_its_declaration(model, text, message):
    with pytest.raises(SemanticError) as err:
        parse_data(text, model)
    assert err.value.message == message
    assert err.value.lineno == 2


# --- errors ------------------------------------------------------------------

@pytest.mark.parametrize("text, message, line", [
    ("x = 1;\ndvar float y;", "Syntax error in .dat file at or near token 'float'", 2),
    ("x = 1;\n\ny = ;", "Syntax error in .dat file at or near token ';'", 3),
    ("x = [1, 2,,];", "Syntax error in .dat file at or near token ','", 1),
    ("x = [,];", "Syntax error in .dat file at or near token ','", 1),
    ("x = [1, 2]", "Syntax error in .dat file at end of file", 1),
    ("x = [1,\n2\n\n", "Syntax error in .dat file at end of file", 2),
    ("x = 5-3;", "Syntax error in .dat file at or near token '-'", 1),
    ("x = (1);", "Syntax error in .dat file at or near token '('", 1),
    ("x = 1..2.5;", "Syntax error in .dat file at or near token '2.5'", 1),
    ("x = #[[1]: 2]#;", "Syntax error in .dat file at or near token '['", 1),
    ("3 = x;", "Syntax error in .dat file at or near token '3'", 1),
    ("x = 99999999999999999999;",
     "Syntax error in .dat file at or near token '99999999999999999999': integer does not fit in 64 bits", 1),
    ('x = "' + "a" * 60 + ";", "Syntax error in .dat file at end of file", 1),
    ("x = " + "a" * 60 + " 1;", "Syntax error in .dat file at or near token '" + "1" + "'", 1),
    ("x = 1;\n/* not closed\n\n", "Syntax error in .dat file at end of file", 2),
    ("\nx = 3 @;", "Illegal character in .dat file '@'", 2),
    ("x = 'a';", "Illegal character in .dat file \"'\"", 1),
    ("x = é;", "Illegal character in .dat file U+00E9", 1),
    ("x = 1;\x00", "Illegal character in .dat file U+0000", 1),
    (r'x = "\q";', "Illegal character in .dat file '\\q' in a string (unknown escape)", 1),
    (r'x = "\u12";', "Illegal character in .dat file '\\u' in a string: expected four hexadecimal digits "
                     "of a character", 1),
    ("x = 1;\nx = 2;", "Data element 'x' is assigned more than once in the .dat file", 2),
    ("K = #[a: 1,\n a: 2]#;", "Duplicate key 'a' in a keyed array in the .dat file", 2),
    ("x = " + "[" * 1000, "Syntax error in .dat file at or near token '[': data nested more than 400 levels deep",
     1),
])
def test_errors_name_the_token_and_line(text, message, line):
    with pytest.raises(SemanticError) as err:
        parse_data(text)
    assert err.value.message.split(" Hint: ")[0] == message
    assert err.value.lineno == line


def test_long_tokens_are_shortened_in_messages():
    with pytest.raises(SemanticError) as err:
        parse_data("x = 1 " + "b" * 100 + ";")
    assert "at or near token '" + "b" * 40 + "...'" in err.value.message


@pytest.mark.parametrize("text, hint", [
    ("x = [1", "Hint: the .dat file is likely missing a closing delimiter"),
    ("param x = 1;", "Hint: .dat files must contain plain data assignments"),
    ('{"x": 1}', "Hint: .dat files must contain plain data assignments"),
    ("x = $1;", "Hint: use plain Zarvo .dat syntax"),
])
def test_errors_carry_their_repair_hint(text, hint):
    with pytest.raises(SemanticError) as err:
        parse_data(text)
    assert hint in err.value.message


# --- robustness ----------------------------------------------------------------

VALID = '''// transport data
Warehouses = {"north", "south"};
Customers = {c1, c2, c3};
supply = [40, 60.5];
cost = [[4, 6, 9], [5, 3, 8.25e0]];
Arcs = {<"north", "c1", 4>, <"south", "c3", 8>};
mode = #["north": 1, "south": 2]#;
Periods = 1..12;
note = "a \\"quoted\\" text"; /* done */
'''


def parse_or_semantic_error(text):
    try:
        parse_data(text)
    except SemanticError as err:
        assert isinstance(err.lineno, int) and err.lineno >= 1
        assert err.message.startswith(("Syntax error in .dat file", "Illegal character in .dat file",
                                       "Data element", "Duplicate key"))


def test_every_truncation_parses_or_fails_cleanly():
    for cut in range(len(VALID) + 1):
        parse_or_semantic_error(VALID[:cut])


@settings(max_examples=400, deadline=None)
@given(st.lists(st.tuples(st.integers(0, len(VALID)), st.sampled_from(list('[]{}<>#:;,=."\\/*-+.0e a\n\x00é'))),
                max_size=6))
def test_mutated_input_parses_or_fails_cleanly(edits):
    text = VALID
    for pos, ch in edits:
        text = text[:pos] + ch + text[pos + 1:]
    parse_or_semantic_error(text)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=200))
def test_random_text_parses_or_fails_cleanly(text):
    parse_or_semantic_error(text)


def test_shaped_by_a_parsed_model():
    from zarvo import _native

    if not hasattr(_native, "parse_model"):
        pytest.skip("the model parser is not built in")
    model = _native.parse_model('''
        tuple P { int a; string b; }
        {P} S = {<1, "x">, <2, "y">};
        {P} E = ...;
        float c[S] = ...;
        float d[E] = ...;
        P arr[S] = ...;
        range R = ...;
        int n = ...;
        dvar float+ x;
        minimize x;
        subject to { x >= 0; }
    ''')
    data = parse_data('c = [5, 7]; E = {<3, "z">}; d = [1.5]; arr = [<1, "q">, <2, "r">]; R = 0..2; n = 4;',
                      model)
    assert typed(data) == typed({
        "c": {(1, "x"): 5.0, (2, "y"): 7.0},  # a float parameter holds floats
        "E": [(3, "z")],
        "d": {(3, "z"): 1.5},
        "arr": [(1, "q"), (2, "r")],
        "R": rng(0, 2),
        "n": 4,
    })


@pytest.mark.parametrize("text, value", [
    ("x = [1, 2,];", [1, 2]),
    ("x = {1, 2,};", [1, 2]),
    ("x = #[a: 1, b: 2,]#;", {"a": 1, "b": 2}),
    ("x = [[1,], [2,],];", [[1], [2]]),
    ("x = maxint;", 2147483647),
    ("x = [maxint, 1];", [2147483647, 1]),
])
def test_trailing_commas_and_maxint(text, value):
    assert parse_data(text)["x"] == value
