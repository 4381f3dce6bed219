"""The value core's printed forms, JSON text and number parsing, checked
against the interpreter itself."""

import json
import math
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zarvo import _native as native

# Unicode version of the generated printable table (tools/gen_printable.py).
TABLE_UNICODE = "14.0.0"


def outcome(fn, *args):
    """Result of a call, or the type and text of the error it raised."""
    try:
        return fn(*args)
    except Exception as exc:  # noqa: BLE001 - the error is the result compared
        return (type(exc).__name__, str(exc))


def short(v):
    return repr(v)[:40]


def cli_dumps(v):
    return json.dumps(v, indent=2, sort_keys=True, default=str)


FLOATS = [
    1e16, 1e15, 9999999999999998.0, 1e-05, 0.0001, 1.5e-07, 1e22, 5e-324, 2.2250738585072014e-308,
    1.7976931348623157e308, 0.0, -0.0, 0.1 + 0.2, 1 / 3, 123.456, 100.0, -2.5, 12345678901234567.0,
    math.inf, -math.inf, math.nan,
    # Whole numbers, on both sides of 2**53 (where the doubles begin to lie 2 apart) and of 1e16.
    2.0**53, 2.0**53 + 2, -(2.0**53 + 4), 2.0**52 + 1, 9999999999999996.0, 1e16 + 2, -1e15, 7.0, -500.0,
    123456789012345.0,
]

TEXTS = [
    "", "plain", "it's", 'say "hi"', "both ' and \"", "back\\slash", "\n\r\t", "\x00\x1f\x7f",
    "\x80\x9f\xa0\xad", "é ß € 中文", "\u200b\u2028\u2029\ufeff", "\U0001F600 \U00010000 \U000E0001",
    "\U0010FFFF", "\ud800", "\udfff lone", "\ud83d\ude00", "\x85\u3000", "\U000F0000",
]

CONTAINERS = [
    (1,), (), [], {}, [1, 2.5, "a", None, True, False], (1, (2,), [3]),
    {(1, 2): [1, "a"]}, {"k": {"n": {1: (None,)}}}, [[], {}, ()], {1.5: -0.0, None: "x", False: 1},
    {"a'": ['"', "é\n"]}, [math.inf, -math.inf, 1e100],
]


@pytest.mark.parametrize("value", FLOATS + TEXTS + CONTAINERS + [None, True, False, 0, -7, 2**63 - 1, -(2**63)],
                         ids=short)
def test_repr_and_str_match_python(value):
    assert native._py_repr(value) == repr(value)
    assert native._py_str(value) == str(value)


@pytest.mark.parametrize("value", FLOATS + TEXTS + CONTAINERS + [None, True, 0, -(2**63)], ids=short)
def test_json_matches_python(value):
    assert outcome(native._json_dumps, value) == outcome(json.dumps, value)
    assert outcome(native._json_dumps, value, True) == outcome(cli_dumps, value)


@pytest.mark.parametrize("value", [
    {1: 1, "a": 2}, {"a": 1, 1: 2}, {None: 1, "b": 2}, {"b": 1, "a": 2, 3: 0},
    {(1, 2): 1, (1, "a"): 2}, {(2,): 1, (1,): 2}, {1: 1, (1,): 2},
    {3: "c", 1.5: "b", True: "t", -2: "a"}, {"b": {"d": [], "c": {}}, "a": [{"z": 1, "y": 2}]},
    {math.nan: 1, math.inf: 2, -math.inf: 3}, {str(k): k for k in range(70, 0, -1)},
    {k: k for k in list(range(40)) + ["x"]},
], ids=short)
def test_json_keys_convert_sort_and_fail_as_in_python(value):
    assert outcome(native._json_dumps, value) == outcome(json.dumps, value)
    assert outcome(native._json_dumps, value, True) == outcome(cli_dumps, value)


def test_self_containing_values():
    lst = []
    lst.append(lst)
    tup = ([],)
    tup[0].append(tup)
    dct = {}
    dct["me"] = [dct]
    for value in (lst, tup, dct):
        assert native._py_repr(value) == repr(value)
        assert outcome(native._json_dumps, value) == outcome(json.dumps, value)
    again = native._roundtrip(lst)
    assert again[0] is again
    again = native._roundtrip(tup)
    assert again[0][0] is again
    again = native._roundtrip(dct)
    assert again["me"][0] is again


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_deep_nesting_is_a_recursion_error_not_a_crash():
    ok = nested(1999)
    assert native._py_repr(ok) == "[" * 1999 + "]" * 1999
    assert native._json_dumps(ok) == "[" * 1998 + "[]" + "]" * 1998
    for fn in (native._py_repr, native._json_dumps, native._roundtrip):
        with pytest.raises(RecursionError):
            fn(nested(5000))


def test_roundtrip_keeps_values_and_sharing():
    shared = [1, "a"]
    value = {"x": (shared, shared), "y": shared, (1, 2): {"z": [shared]}, "s": "\ud800\U0001F600"}
    back = native._roundtrip(value)
    assert back == value
    assert back["x"][0] is back["x"][1] is back["y"] is back[(1, 2)]["z"][0]
    assert back["y"] is not shared
    # Shared only from inside the value: no outside reference.
    back = native._roundtrip({"rows": [[0, 1]] * 3, "one": [[2]]})
    assert back["rows"][0] is back["rows"][2]
    assert back == {"rows": [[0, 1]] * 3, "one": [[2]]}


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 10**5000, [1, {"k": 2**64}]],
                         ids=["2**63", "-2**63-1", "10**5000", "nested 2**64"])
def test_ints_beyond_64_bits_are_overflow_errors(value):
    with pytest.raises(OverflowError, match="does not fit in 64 bits"):
        native._roundtrip(value)


def test_printable_table_matches_python():
    # One text holding every code point; on another Unicode version only code
    # points assigned since then may print differently.
    text = "".join(map(chr, range(0x110000)))
    if unicodedata.unidata_version == TABLE_UNICODE:
        assert native._py_repr(text) == repr(text)
        assert native._json_dumps(text) == json.dumps(text)
    else:
        differ = [cp for cp in range(0x110000) if native._py_repr(chr(cp)) != repr(chr(cp))]
        assert len(differ) < 6000
        assert all(unicodedata.category(chr(cp)) != "Cn" for cp in differ)


def python_int(text):
    try:
        return int(text)
    except ValueError:
        return None


def python_float(text):
    try:
        return float(text)
    except ValueError:
        return None


def same_float(a, b):
    if a is None or b is None:
        return a is b
    return repr(a) == repr(b)


INT_TEXTS = [
    "0", "-0", "+7", " 12 ", "\t\n42\x0b\x0c", "0123", "000", "1_000", "1__0", "_1", "1_", "- 1", "+-1", "",
    " ", "1 2", "0x10", "1.0", "9223372036854775807", "-9223372036854775808", "\u0661\u0662", "\xa01\u3000",
    "\x851\u2028", "\x1c1", "1\x00", "\u0663_\u0663", "\U0001D7D9", "1\ud800", "0" * 4300 + "1", "0" * 4299 + "1",
]

FLOAT_TEXTS = [
    "1.5", " -2.5e-3 ", ".5", "5.", ".", "e5", "1e", "1e+", "1E5", "1_0e1_0", "1_.5", "1._5", "1.5_", "in_f",
    "inf", "-Infinity", "+nan", "NaN", "iNfInItY", "infinit", "nanx", "0x10", "1e400", "-1e400", "1e-400",
    "-1e-400", "2e-324", "3e-324", "1e99999999999999999999", "0e999999999", "1" * 400, "0." + "0" * 400 + "1e400",
    "\u0661.\u0665", "\u0661\u066b\u0665", "\u20001.0\u3000", "1.5\x00", "1d", "-", "+.e1", "4.9406564584124654e-324",
    "1.7976931348623157e308", "1.7976931348623159e308", "\x1c1.0",
]


@pytest.mark.parametrize("text", INT_TEXTS, ids=short)
def test_parse_int_matches_python(text):
    expected = python_int(text)
    if expected is not None and not -(2**63) <= expected < 2**63:
        expected = None
    assert native._parse_int(text) == expected


@pytest.mark.parametrize("text", FLOAT_TEXTS, ids=short)
def test_parse_float_matches_python(text):
    assert same_float(native._parse_float(text), python_float(text))


# ---------------------------------------------------------------- properties

any_float = (st.floats(allow_nan=True, allow_infinity=True) | st.floats(min_value=-1e-3, max_value=1e-3)
             | st.integers(min_value=-(2**55), max_value=2**55).map(float))


@settings(max_examples=1000)
@given(any_float)
def test_float_forms_match_python(x):
    assert native._py_repr(x) == repr(x)
    assert native._json_dumps([x]) == json.dumps([x])
    assert same_float(native._parse_float(repr(x)), x)


def stable_chars():
    # Code points whose printability is the same in the interpreter running
    # the tests as in the generated table.
    if unicodedata.unidata_version == TABLE_UNICODE:
        return st.characters()
    return st.characters().filter(lambda c: native._py_repr(c) == repr(c))


@settings(max_examples=500)
@given(st.text(stable_chars()))
def test_text_forms_match_python(text):
    assert native._py_repr(text) == repr(text)
    assert native._json_dumps({text: text}) == json.dumps({text: text})
    assert native._roundtrip(text) == text


# Digits and blanks of the same kind in every Unicode version we run on.
NUMBER_PATTERN = r"\A[ \t\xa0\u3000]*[+-]?[0-9][0-9\u0660-\u0669_]*(\.[0-9_]*)?([eE][+-]?[0-9]+)?[ \t\u2000]*\Z"
number_chars = st.sampled_from("0123456789_+-.eEinfatyINFATY \t\u0661\u00a0x")


@settings(max_examples=500)
@given(st.text(number_chars, max_size=12) | st.from_regex(NUMBER_PATTERN))
def test_number_texts_parse_as_in_python(text):
    expected = python_int(text)
    if expected is not None and not -(2**63) <= expected < 2**63:
        expected = None
    assert native._parse_int(text) == expected
    assert same_float(native._parse_float(text), python_float(text))


@given(st.integers(min_value=-(2**63), max_value=2**63 - 1))
def test_int_texts_round_trip(i):
    assert native._parse_int(str(i)) == i
    assert native._py_repr(i) == repr(i)
    assert native._parse_int(f"{i:_}") == i

