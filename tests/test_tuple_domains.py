"""TupleSetHelper: set members from data first, then from declarations."""

from collections import OrderedDict

import pytest

from zarvo.tuple_domains import TupleSetHelper


def decl(name, kind, **members):
    return {"name": name, "type": kind, **members}


def ast_of(*decls):
    return {"declarations": list(decls)}


PAIRS = [{"elements": [1, "a"]}, {"elements": [2, "b"]}]

# (data entry for "S", declarations, expected members)
CASES = [
    ([1, 2, 2, 3], [], [1, 2, 2, 3]),
    ((3, 1, 3), [], [3, 1, 3]),
    ([[1, "a"], [2, "b"]], [], [(1, "a"), (2, "b")]),
    ({"elements": PAIRS}, [], [(1, "a"), (2, "b")]),
    ({"value": PAIRS}, [], [(1, "a"), (2, "b")]),
    ({"value": [[1, [2, 3]]]}, [], [(1, (2, 3))]),
    ({"elements": [1], "value": [2]}, [], [1]),
    ({"elements": ("x", "y")}, [], ["x", "y"]),
    ([], [decl("S", "set", elements=[9])], []),
    # a mapping without a member list is no set: the declarations decide
    ({"a": 1.0}, [decl("S", "set", elements=[9])], [9]),
    ({"a": 1.0}, [], []),
    # members: texts stay whole, mapping leaves stay, tuples are rebuilt
    (["ab", {"x": 1}, ([1, 2],)], [], ["ab", {"x": 1}, ((1, 2),)]),
    ([{"elements": [{"elements": []}, None, True]}], [], [((), None, True)]),
]


@pytest.mark.parametrize("entry, decls, expected", CASES)
def test_members_from_data(entry, decls, expected):
    data = {"T": [0], "S": entry}
    result = TupleSetHelper.get_tuple_set("S", ast_of(*decls), data)
    assert result == expected
    assert [type(m) for m in result] == [type(m) for m in expected]
    assert data["S"] is entry  # arguments are left as they were


# (declarations, expected members) with no data entry for "S"
DECL_CASES = [
    ([], []),
    ([decl("S", "set", elements=[1, 2])], [1, 2]),
    ([decl("S", "set_of_tuples", value=[[1, "a"]])], [(1, "a")]),
    ([decl("S", "set_of_tuples_external", elements=[{"elements": [1, 2]}])], [(1, 2)]),
    ([decl("S", "set", elements=[1], value=[2])], [1]),
    ([decl("S", "typed_set", elements=[1])], []),
    ([decl("S", "set_declaration", elements=[1])], []),
    ([decl("S", "typed_set_external", value=[1])], []),
    ([decl("S", "set_of_tuples_array_external", value=[1])], []),
    ([decl("R", "set", elements=[1])], []),
    # the first candidate with a member list wins; others are passed over
    ([decl("S", "set"), decl("S", "set_of_tuples", value=[[5, 6]])], [(5, 6)]),
    ([decl("S", "typed_set", elements=[0]), decl("S", "set", elements=[7]),
      decl("S", "set", elements=[8])], [7]),
    ([{"type": "set", "elements": [1]}, decl("S", "set", elements=[2])], [2]),
]


@pytest.mark.parametrize("decls, expected", DECL_CASES)
def test_members_from_declarations(decls, expected):
    assert TupleSetHelper.get_tuple_set("S", ast_of(*decls), {"T": [0]}) == expected


def test_no_declarations_key_gives_empty_list():
    assert TupleSetHelper.get_tuple_set("S", {}, {}) == []
    assert TupleSetHelper.get_tuple_set(set_name="S", ast={}, data_dict={}) == []


def test_results_are_new_lists():
    members = [1, 2]
    first = TupleSetHelper.get_tuple_set("S", {}, {"S": members})
    first.append(3)
    assert members == [1, 2]
    assert TupleSetHelper.get_tuple_set("S", {}, {"S": members}) == [1, 2]


class Odd:
    pass


@pytest.mark.parametrize("entry", [5, 2.5, "abc", None, True, {1, 2}, frozenset(), Odd()])
def test_other_data_entries_are_returned_themselves(entry):
    ast = ast_of(decl("S", "set", elements=[1]))
    assert TupleSetHelper.get_tuple_set("S", ast, {"S": entry}) is entry


def test_derived_containers_count_as_mappings_and_lists():
    class MyList(list):
        pass

    class MyDict(dict):
        pass

    data = OrderedDict(S=MyDict(elements=MyList([MyList([1, 2])])))
    assert TupleSetHelper.get_tuple_set("S", {}, data) == [(1, 2)]


@pytest.mark.parametrize("val, expected", [
    ({"elements": [1, [2, {"elements": ["a"]}]], "other": 0}, (1, (2, ("a",)))),
    ([1, "b"], (1, "b")),
    (([1, 2],), ((1, 2),)),
    ({"x": 1}, {"x": 1}),
    ("abc", "abc"),
    (4, 4),
    (None, None),
    ([], ()),
])
def test_to_tuple_recursive(val, expected):
    result = TupleSetHelper._to_tuple_recursive(val)
    assert result == expected
    assert type(result) is type(expected)


def test_leaves_of_any_type_are_returned_themselves():
    leaf = Odd()
    assert TupleSetHelper._to_tuple_recursive(leaf) is leaf
    assert TupleSetHelper._to_tuple_recursive(val=leaf) is leaf


@pytest.mark.parametrize("where", ["data list", "data elements", "declaration"])
def test_leaf_members_are_the_callers_own_objects(where):
    # a mapping member, a text and a large number come back as the very objects given,
    # at the top and inside a tuple
    mapping, text, number = {"x": 1}, "".join(["a", "b"]), 10 ** 30
    members = [mapping, text, number, [mapping, text]]
    data = {"data list": {"S": members}, "data elements": {"S": {"elements": members}},
            "declaration": {}}[where]
    ast = ast_of(decl("S", "set_of_tuples", elements=members))
    result = TupleSetHelper.get_tuple_set("S", ast, data)
    assert result == [{"x": 1}, "ab", 10 ** 30, ({"x": 1}, "ab")]
    assert result[0] is mapping and result[1] is text and result[2] is number
    assert result[3][0] is mapping and result[3][1] is text
    assert TupleSetHelper._to_tuple_recursive([mapping, [text]])[0] is mapping


def test_member_list_is_iterated_as_python_iterates_it():
    # a text yields its characters, a mapping its keys
    assert TupleSetHelper.get_tuple_set("S", {}, {"S": {"elements": "aé"}}) == ["a", "é"]
    ast = ast_of(decl("S", "set", elements={"k": 1, "m": 2}))
    assert TupleSetHelper.get_tuple_set("S", ast, {}) == ["k", "m"]


@pytest.mark.parametrize("set_name, ast, data, error", [
    ("S", ast_of(decl("S", "set", elements=None)), {}, TypeError),
    ("S", {}, {"S": {"elements": 3}}, TypeError),
    ("S", {"declarations": None}, {}, TypeError),
    ("S", {"declarations": ["decl"]}, {}, AttributeError),
    ("S", [], {}, AttributeError),
    ("S", {}, None, TypeError),
    ("S", {}, ["S"], TypeError),
    (["S"], {}, {}, TypeError),
])
def test_wrong_shapes_raise_the_type_errors(set_name, ast, data, error):
    with pytest.raises(error):
        TupleSetHelper.get_tuple_set(set_name, ast, data)


def test_data_entry_decides_before_the_ast_is_read():
    assert TupleSetHelper.get_tuple_set("S", {"declarations": None}, {"S": [1]}) == [1]


def test_deep_nesting_is_a_clear_error():
    val = [1]
    for _ in range(1500):
        val = [val]
    with pytest.raises(RecursionError):
        TupleSetHelper._to_tuple_recursive(val)


@pytest.mark.parametrize("args", [("S", {}), ("S", {}, {}, 1)])
def test_argument_count(args):
    with pytest.raises(TypeError):
        TupleSetHelper.get_tuple_set(*args)


def test_class_surface():
    assert TupleSetHelper.__module__ == "zarvo.tuple_domains"
    assert TupleSetHelper.__name__ == "TupleSetHelper"
