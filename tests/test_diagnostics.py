"""SemanticError: message enrichment with repair hints, error text, lineno."""

import pickle
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zarvo.diagnostics import SemanticError, _with_repair_hint

# The hint table as patterns (Python re syntax) and hint texts, in order.
HINT_TABLE = [
    (r"^Syntax error in \.dat file at end of file",
     "Hint: the .dat file is likely missing a closing delimiter such as ';', '}', ']', or ')'. "
     "Check the most recent assignment."),
    (r"^Syntax error in \.dat file at or near token",
     "Hint: .dat files must contain plain data assignments such as 'x = 3;', 'S = { ... };', or "
     "'A = [ ... ];' (no 'dvar', 'param', 'minimize', or 'subject to')."),
    (r"^Syntax error at or near token",
     "Hint: rewrite the construct using simpler supported Zarvo syntax. In particular, avoid "
     "filtered declarations, advanced inline indexing, and OPL-only shorthand that is not part of "
     "this implementation."),
    (r"^Syntax error at end of file",
     "Hint: the model or data is likely missing a closing delimiter such as ';', '}', ']', or ')'. "
     "Check the most recent declaration or constraint block."),
    (r"^Illegal character in \.dat file",
     "Hint: use plain Zarvo .dat syntax, not escaped JSON text or unsupported OPL-specific "
     "formatting."),
    (r"^Unsupported index expression type",
     "Hint: precompute the needed lookup table in the model/data and index it directly with "
     "iterator variables instead of indexing one indexed expression with another."),
    (r"(Undeclared symbol|Unknown name|Unknown symbol|not found in environment|Parameter '.*' not "
     r"found|AST parameter '.*' with indices .* not found)",
     "Hint: declare the symbol explicitly in the model or provide matching data with the expected "
     "name and index structure."),
    (r"(Range bounds must be integer-valued|Index range bounds must be integer-valued|Range bound "
     r"must be integer-valued)",
     "Hint: use integer-valued literals, parameters, or expressions for all range bounds."),
    (r"(Range bounds must be non-negative literals|Negative literal indices are not allowed)",
     "Hint: rewrite the index or range using non-negative bounds supported by this compiler."),
    (r"(Type mismatch in arithmetic|Type mismatch in comparison)",
     "Hint: make both sides type-compatible before combining them. Do not mix strings, booleans, "
     "and numeric expressions in the same arithmetic or comparison context."),
    (r"^Unsupported function",
     "Hint: use only the functions supported by this implementation, or precompute the value in "
     "data or an auxiliary parameter."),
    (r"(Non-ground boolean|Condition does not evaluate to boolean)",
     "Hint: boolean comparisons cannot be used as arithmetic values. Rewrite them as explicit "
     "constraints or binary-variable linkages."),
    (r"Division by zero",
     "Hint: guard the denominator or rewrite the expression so the divisor is guaranteed nonzero "
     "at compile time."),
    (r"^Unsupported ",
     "Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler."),
]


def hint(row):
    return HINT_TABLE[row - 1][1]


def oracle(message):
    if "Hint:" in message:
        return message
    for pattern, text in HINT_TABLE:
        if re.search(pattern, message):
            return message + " " + text
    return message


# (message, row whose hint is appended, or None for no hint)
HINT_CASES = [
    ("Syntax error in .dat file at end of file", 1),
    ("Syntax error in .dat file at or near token '}'", 2),
    ("Syntax error at or near token 'dvar'", 3),
    ("Syntax error at end of file", 4),
    ("Illegal character in .dat file: '@'", 5),
    ("Unsupported index expression type: call", 6),
    ("Undeclared symbol 'x'", 7),
    ("Unknown name y", 7),
    ("Unknown symbol z", 7),
    ("Name 'i' not found in environment.", 7),
    ("Parameter 'cost' not found", 7),
    ("Parameter '' not found", 7),
    ("AST parameter 'd' with indices (1, 2) not found", 7),
    ("Range bounds must be integer-valued", 8),
    ("Index range bounds must be integer-valued: 1.5", 8),
    ("bad: Range bound must be integer-valued", 8),
    ("Range bounds must be non-negative literals", 9),
    ("Negative literal indices are not allowed", 9),
    ("Type mismatch in arithmetic: str + int", 10),
    ("Type mismatch in comparison", 10),
    ("Unsupported function 'sqrt'", 11),
    ("Non-ground boolean comparison outside constraint build context", 12),
    ("Condition does not evaluate to boolean", 12),
    ("Division by zero", 13),
    ("Unsupported constant type list", 14),
    # first matching row wins, at most one hint
    ("Type mismatch in comparison; later Division by zero", 10),
    ("Unsupported function foo: Division by zero", 11),
    ("Syntax error in .dat file at end of file", 1),
    # anchoring: '^' only at the very start of the whole message
    ("Unsupported", None),
    ("Error: Unsupported thing", None),
    ("first line\nUnsupported thing", None),
    ("first line\nSyntax error at end of file", None),
    ("Semantic Error: Unsupported operator in expr: ^", None),
    # unanchored rows match anywhere, also on a later line
    ("first line\nDivision by zero", 13),
    # '.' does not match a line break: the quoted name must stay on one line
    ("Parameter 'a\nb' not found", None),
    ("AST parameter 'p' with indices (1,\n2) not found", None),
    ("Parameter 'a\nb' not found\nParameter 'c' not found", 7),
    # "\r" is an ordinary character for '.'
    ("Parameter 'a\rb' not found", 7),
    # case-sensitive
    ("division by zero", None),
    ("syntax error at end of file", None),
    # rows 1 and 2 need the plain ".dat"
    ("Syntax error in xdat file at end of file", None),
    ("Syntax error in \\.dat file at end of file", None),
    ("Nothing to see here", None),
    ("", None),
    ("Parameter 'é∑' not found", 7),
]


@pytest.mark.parametrize("message, row", HINT_CASES)
def test_repair_hint_table(message, row):
    expected = message if row is None else message + " " + hint(row)
    assert _with_repair_hint(message) == expected
    assert _with_repair_hint(message) == oracle(message)
    err = SemanticError(message)
    assert err.message == expected
    assert str(err) == "Semantic Error: " + expected


@pytest.mark.parametrize("message", [
    "Division by zero Hint: already explained",
    "Hint: Unsupported thing",
    "x\nHint:",
])
def test_message_with_hint_is_unchanged(message):
    assert _with_repair_hint(message) == message
    assert SemanticError(message).message == message


def test_hint_test_is_case_sensitive():
    message = "Division by zero hint: lower case"
    assert _with_repair_hint(message) == message + " " + hint(13)


@pytest.mark.parametrize("lineno, text_prefix", [
    (None, "Semantic Error: "),
    (0, "Semantic Error: "),
    ("", "Semantic Error: "),
    (12, "Semantic Error (Line 12): "),
    ("7", "Semantic Error (Line 7): "),
    (3.5, "Semantic Error (Line 3.5): "),
])
def test_error_text_and_lineno(lineno, text_prefix):
    enriched = "Division by zero " + hint(13)
    for err in (SemanticError("Division by zero", lineno),
                SemanticError("Division by zero", lineno=lineno)):
        assert err.message == enriched
        assert err.lineno is lineno
        assert str(err) == text_prefix + enriched
        assert err.args == (text_prefix + enriched,)


def test_default_lineno_is_none():
    err = SemanticError("x")
    assert err.lineno is None
    assert str(err) == "Semantic Error: x"


@pytest.mark.parametrize("message, text", [
    (42, "42"),
    (None, "None"),
    (["Division by zero"], "['Division by zero'] " + hint(13)),
    ("a\udc80b", "a\udc80b"),
])
def test_non_text_messages_use_their_string_form(message, text):
    err = SemanticError(message)
    assert err.message == text
    assert str(err) == "Semantic Error: " + text


def test_prefix_is_added_whatever_the_message_begins_with():
    err = SemanticError("Semantic Error: Unsupported x type: y", 3)
    assert err.message == "Semantic Error: Unsupported x type: y"
    assert str(err) == "Semantic Error (Line 3): Semantic Error: Unsupported x type: y"


def test_error_type_surface():
    assert issubclass(SemanticError, Exception)
    assert SemanticError.__module__ == "zarvo.diagnostics"
    assert SemanticError.__doc__ == "Custom exception for semantic errors."
    with pytest.raises(SemanticError) as info:
        raise SemanticError("Unknown name q", lineno=4)
    assert info.value.lineno == 4


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", 1, 2), {}), (("a",), {"line": 3})])
def test_bad_arguments_are_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        SemanticError(*args, **kwargs)


@pytest.mark.parametrize("lineno", [None, 0, 12])
def test_pickle_round_trip_keeps_message_and_text(lineno):
    err = SemanticError("Division by zero", lineno)
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is SemanticError
    assert (back.message, back.lineno, str(back)) == (err.message, err.lineno, str(err))


def test_long_messages_are_matched_without_exhausting_the_stack():
    name = "a" * 1_000_000
    assert _with_repair_hint("Parameter '" + name) == "Parameter '" + name
    message = "Parameter '" + name + "' not found"
    assert _with_repair_hint(message) == message + " " + hint(7)


FRAGMENTS = ["Syntax error ", "in ", ".dat", "\\.dat", " file", " at end of file", "at or near token",
             "Illegal character ", "Unsupported", " ", "function", "index expression type", "\n", "\r",
             "'", "Parameter ", "AST parameter ", " with indices ", " not found", "Unknown name",
             "Division by zero", "Type mismatch in comparison", "Non-ground boolean", "x", "é",
             "Hint:", "Range bound must be integer-valued", "Negative literal indices are not allowed"]


@settings(max_examples=500, deadline=None)
@given(st.lists(st.sampled_from(FRAGMENTS), max_size=8).map("".join))
def test_matches_python_regular_expressions(message):
    assert _with_repair_hint(message) == oracle(message)
