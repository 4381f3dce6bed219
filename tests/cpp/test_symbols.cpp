// Name lookups of the sparse generator: the chain's precedence, parameters
// from every data form, decision-variable columns and their domains, inline
// parameters, declarations, column spellings, tuple fields and the
// index-shape utilities.
#include <gtest/gtest.h>

#include <cmath>

#include "core/pyformat.hpp"
#include "symbol_host.hpp"

using namespace zarvo;
using namespace zarvo::sparse;
using zarvo::sparse::testing::lit;
using zarvo::sparse::testing::semantic_message;
using zarvo::sparse::testing::TestHost;

namespace {

Value S(const char* s) { return Value::str(s); }

// Folds the three fields of a LookupResult into one tuple and takes its repr, so a single string
// comparison pins the variable flag, the value and the symbolic flag. The repr also keeps types
// apart: 1 and 1.0, or 'x' and a bare x, give different texts.
std::string result_repr(const LookupResult& r) {
  return py_repr(Value::tuple_of({Value::boolean(r.is_variable), r.value_or_varname, Value::boolean(r.is_symbolic)}));
}

// --- parameters from the data ---------------------------------------------

struct ParamCase {
  // Spliced as text into a dict literal under 'declarations', so it has to be a complete list
  // literal; "[]" means the parameter is undeclared.
  const char* decls;  // declarations list
  const char* data;
  const char* name;
  const char* indices;  // list literal or None
  // The word "missing" cannot collide with a real result, because each repr built by result_repr
  // starts with a parenthesis.
  const char* expected; // repr of the LookupResult, or "missing"
};

// Holds no state; each case builds its own host. The instantiated suite is named with the "Table/"
// prefix, which keeps it apart from the plain TEST cases that also use the name ResolveParameter.
class ResolveParameter : public ::testing::TestWithParam<ParamCase> {};

// Calls resolve_parameter directly instead of going through lookup_var_or_param, with an empty
// environment, so a value can come only from the data and the declarations given in the row.
TEST_P(ResolveParameter, ReadsEveryDataForm) {
  const ParamCase& c = GetParam();
  TestHost host;
  host.ast = lit((std::string("{'declarations': ") + c.decls + "}").c_str());
  host.data = lit(c.data);
  Symbols symbols(host);
  Value indices = lit(c.indices);
  // Absence is reported by a SemanticError, not by an empty result, so these rows check the throw
  // and have no value to compare.
  if (std::string(c.expected) == "missing") {
    EXPECT_THROW(symbols.resolve_parameter(S(c.name), indices, Value::dict()), SemanticError);
  } else {
    EXPECT_EQ(result_repr(symbols.resolve_parameter(S(c.name), indices, Value::dict())), c.expected);
  }
}

// Dimension 1..3: an index reads list position index - 1, so [2] on [10, 20, 30] gives 20.
const char* kRange1 = "[{'type': 'parameter_external', 'name': 'cost', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'number', 'value': 3}}]}]";
// Dimension 0..2: the same index [2] now reads position 2 and gives 30, which shows that the
// declared start is honoured and not a fixed 1.
const char* kRange0 = "[{'type': 'parameter_external', 'name': 'cost', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 0}, 'end': {'type': 'number', 'value': 2}}]}]";
// The dimension refers to a range by name, so its start is found through a second declaration.
// With R = 5..7, index 6 is position 6 - 5 = 1 and gives 20.
const char* kNamedInline = "[{'type': 'range_declaration_inline', 'name': 'R', 'start': {'type': 'number', 'value': 5}, 'end': {'type': 'number', 'value': 7}}, {'type': 'parameter_external', 'name': 'cost', 'dimensions': [{'type': 'named_range_dimension', 'name': 'R'}]}]";
// The declaration of R carries no bounds here; the row using it must supply an 'R' entry of type
// 'range_data' in the data.
const char* kNamedExternal = "[{'type': 'range_declaration_external', 'name': 'R'}, {'type': 'parameter_external', 'name': 'cost', 'dimensions': [{'type': 'named_range_dimension', 'name': 'R'}]}]";

// Undeclared lists count from 1. Whole floats and booleans work as integers, so [2.0] is 2 and
// [True] is 1, while [2.5] finds nothing. A scalar read with an empty index list turns into a
// float: True becomes 1.0. When 'p__map' exists it alone answers for p, so a key it lacks is
// missing even though p itself has data. An index text is evaluated with data values: 'i+1' with i
// = 1 reads position 2 of [5, 6], giving 6, and without i it is missing.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveParameter,
    ::testing::Values(
        ParamCase{"[]", "{'cap': 40}", "cap", "None", "(False, 40, False)"},
        ParamCase{"[]", "{'mode': 'fast'}", "mode", "None", "(False, 'fast', False)"},
        ParamCase{"[]", "{'flag': True}", "flag", "None", "(False, True, False)"},
        ParamCase{"[]", "{'flag': True}", "flag", "[]", "(False, 1.0, False)"},
        ParamCase{"[]", "{'cost': [10, 20]}", "cost", "None", "missing"},
        ParamCase{kRange1, "{'cost': [10, 20, 30]}", "cost", "[2]", "(False, 20, False)"},
        ParamCase{kRange0, "{'cost': [10, 20, 30]}", "cost", "[2]", "(False, 30, False)"},
        ParamCase{kNamedInline, "{'cost': [10, 20, 30]}", "cost", "[6]", "(False, 20, False)"},
        // An external range is read from its data's start.
        ParamCase{kNamedExternal, "{'R': {'type': 'range_data', 'start': 0, 'end': 2}, 'cost': [10, 20, 30]}", "cost",
                  "[0]", "(False, 10, False)"},
        ParamCase{"[]", "{'cost': [10, 20, 30]}", "cost", "[2]", "(False, 20, False)"},
        // Positions below the start do not wrap to the end of the list.
        ParamCase{kRange1, "{'cost': [10, 20, 30]}", "cost", "[0]", "missing"},
        ParamCase{kRange1, "{'cost': [10, 20, 30]}", "cost", "[-1]", "missing"},
        ParamCase{kRange1, "{'cost': [10, 20, 30]}", "cost", "[4]", "missing"},
        ParamCase{kRange1, "{'cost': [10, 20, 30]}", "cost", "[2.0]", "(False, 20, False)"},
        ParamCase{kRange1, "{'cost': [10, 20, 30]}", "cost", "[True]", "(False, 10, False)"},
        ParamCase{kRange1, "{'cost': [10, 20, 30]}", "cost", "[2.5]", "missing"},
        ParamCase{"[]", "{'d': [[1, 2], [3, 4]]}", "d", "[2, 1]", "(False, 3, False)"},
        ParamCase{"[]", "{'d': [[1, 2], [3, 4]]}", "d", "[2]", "(False, [3, 4], False)"},
        ParamCase{"[]", "{'cost': {'a': {'x': 1}}}", "cost", "['a', 'x']", "(False, 1, False)"},
        ParamCase{"[]", "{'cost': {'a': {'x': 1}}}", "cost", "['a']", "(False, {'x': 1}, False)"},
        ParamCase{"[]", "{'cost': {2: 7}}", "cost", "[2.0]", "(False, 7, False)"},
        ParamCase{"[]", "{'p__map': {('a', 1): 5.0}, 'p': [9]}", "p", "['a', 1]", "(False, 5.0, False)"},
        ParamCase{"[]", "{'p__map': {('a', 1): 5.0}, 'p': [9]}", "p", "['a', 2]", "missing"},
        ParamCase{"[]", "{'p__map': {('a', 1): 5.0}, 'p': 9}", "p", "None", "missing"},
        ParamCase{"[]", "{'p': {('a', 1): None}}", "p", "[('a', 1)]", "(False, None, False)"},
        ParamCase{"[]", "{'p': {('a',): 3}}", "p", "['a']", "(False, 3, False)"},
        ParamCase{"[]", "{'p': {('a', 1): 4}}", "p", "['(\\'a\\', 1)']", "(False, 4, False)"},
        ParamCase{"[]", "{'w': ['a', 1, 'b', 2]}", "w", "['b']", "(False, 2, False)"},
        ParamCase{"[]", "{'w': [['a', 'b'], 3]}", "w", "[('a', 'b')]", "(False, 3, False)"},
        ParamCase{"[]", "{'w': [['a', 1], ['b', 2]]}", "w", "['b']", "(False, 2, False)"},
        ParamCase{"[]", "{'w': [[1, 10], [2, 20]]}", "w", "[2, 2]", "(False, 20, False)"},
        ParamCase{"[]", "{'t': ('x', 'y')}", "t", "[1]", "(False, 'y', False)"},
        ParamCase{"[]", "{'t': [('x', 'y')]}", "t", "[1, -1]", "missing"},
        ParamCase{"[]", "{}", "cost", "[2, 'b']", "missing"},
        ParamCase{"[]", "{'c': [5, 6], 'i': 1}", "c", "['i+1']", "(False, 6, False)"},
        ParamCase{"[]", "{'c': [5, 6]}", "c", "['i+1']", "missing"}));

// A flat list of alternating keys and values is turned into a mapping on lookup, and the mapping
// replaces the list in the host's data. Code holding on to the old list shape after a lookup would
// therefore see a different form.
TEST(ResolveParameter, FlatListIsStoredBackAsAMappingAndTraced) {
  TestHost host;
  host.data = lit("{'w': ['a', 1, 'b', 2]}");
  Symbols symbols(host);
  // The returned value is dropped on purpose: the effect on host.data and the trace line are what
  // is checked here.
  symbols.resolve_parameter(S("w"), lit("['b']"), Value::dict());
  EXPECT_EQ(py_repr(*host.data.get("w")), "{'a': 1, 'b': 2}");
  EXPECT_TRUE(host.log.has(kDebug, "[resolve_parameter] Converted flat KV list to dict for param 'w': {'a': 1, 'b': 2}"));
}

// With neither data nor declarations, the failure must name the parameter and its indices in the
// error and also leave a debug trace.
TEST(ResolveParameter, NotFoundMessageAndTrace) {
  TestHost host;
  Symbols symbols(host);
  // The hint is computed with with_repair_hint and its leading phrase is cut off, because the
  // message already contains that phrase. This way a change to the hint's wording does not break
  // the test, but a change to the message itself does.
  EXPECT_EQ(semantic_message([&] { symbols.resolve_parameter(S("cost"), lit("[2, 'b']"), Value::dict()); }),
            "Parameter or variable 'cost' with indices [2, 'b'] not found in environment. " +
                with_repair_hint("not found in environment").substr(std::string("not found in environment ").size()));
  EXPECT_TRUE(host.log.has(kDebug, "[resolve_parameter] Param not found: cost, indices=[2, 'b']"));
  EXPECT_TRUE(host.log.has(kDebug, "[resolve_parameter] Found scalar param: 40") == false);
}

// Runs three lookups through the chain and then checks their traces together: a scalar from the
// data, a column, and an indexed read that fails in both steps.
TEST(ResolveParameter, TracesNameEachStep) {
  TestHost host;
  host.data = lit("{'cap': 40, 'cost': [10, 20, 30]}");
  host.add_column("x");
  Symbols symbols(host);
  // The column step runs before the data step, so a successful parameter read still leaves "Scalar
  // variable not found: cap" in the log.
  symbols.lookup_var_or_param(S("cap"));
  symbols.lookup_var_or_param(S("x"));
  // The index 2.5 is first spelled into the column name cost_2.5, which does not exist. The list
  // read then needs an integer and fails; that inner failure is traced, and the caller sees only a
  // SemanticError.
  EXPECT_THROW(symbols.lookup_var_or_param(S("cost"), lit("[2.5]")), SemanticError);
  // Checks only that each line is present, not the order of the lines. The omitted arguments show
  // up in the traces as indices=None and env={}.
  for (const char* line : {"[resolve_parameter] Lookup param: cap, indices=None, val=40, env={}",
                           "[resolve_parameter] Found scalar param: 40",
                           "[resolve_variable] Scalar variable not found: cap",
                           "[resolve_variable] Found scalar variable: x",
                           "[resolve_variable] Trying indexed variable: cost_2.5 (indices=[2.5])",
                           "[resolve_variable] Indexed variable not found: cost_2.5 (indices=[2.5])",
                           "[resolve_parameter] Non-int index: idx_eval=2.5 (type=<class 'float'>)",
                           "[resolve_parameter] Param not found: cost, indices=[2.5]"})
    EXPECT_TRUE(host.log.has(kDebug, line)) << line;
  bool exception_traced = false;
  // rfind with position 0 is a starts-with test, so whatever follows the parameter name in the
  // traced exception is left open. The |= keeps a hit from an earlier line.
  for (const auto& [level, text] : host.log.lines)
    exception_traced |= text.rfind("[resolve_parameter] Exception during lookup: Index '2.5' could not be resolved to int (got 2.5) for param 'cost'", 0) == 0;
  EXPECT_TRUE(exception_traced);
}

// Wrong argument types raise TypeError, which keeps a caller's mistake distinct from a name that
// cannot be resolved.
TEST(ResolveParameter, ArgumentTypes) {
  TestHost host;
  Symbols symbols(host);
  EXPECT_THROW(symbols.resolve_parameter(Value::integer(1), Value(), Value::dict()), TypeError);
  // Indices must be a list or None; a tuple is refused even though it holds the same values.
  EXPECT_THROW(symbols.resolve_parameter(S("p"), lit("(1,)"), Value::dict()), TypeError);
  // None is no valid environment here, whereas lookup_var_or_param accepts it, as the inline-value
  // test below shows.
  EXPECT_THROW(symbols.resolve_parameter(S("p"), Value(), Value()), TypeError);
}

// --- the lookup chain -------------------------------------------------------

TEST(LookupChain, PrecedenceOfMeanings) {
  TestHost host;
  // q is known only from this declaration, so it shows the last step of the chain.
  host.ast = lit("{'declarations': [{'type': 'parameter_inline', 'name': 'q', 'value': 7}]}");
  // i has three meanings in this test: 3 in the environment, 9 in the data and a column. x has
  // two, a column and the data value 5, while p exists only in the data.
  host.data = lit("{'i': 9, 'x': 5, 'p': [10, 20, 30]}");
  host.add_column("x");
  host.add_column("i");
  Symbols symbols(host);
  Value env = lit("{'i': 3}");
  // A loop variable read without indices hides everything of its name.
  EXPECT_EQ(result_repr(symbols.lookup_var_or_param(S("i"), Value(), env)), "(False, 3, False)");
  // With indices the environment is not consulted for the name itself.
  EXPECT_EQ(result_repr(symbols.lookup_var_or_param(S("p"), lit("[1]"), env)), "(False, 10, False)");
  // Index texts read the loop variables of the environment.
  EXPECT_EQ(result_repr(symbols.lookup_var_or_param(S("p"), lit("['i']"), env)), "(False, 30, False)");
  // A column hides a data entry of the same name.
  EXPECT_EQ(result_repr(symbols.lookup_var_or_param(S("x"))), "(True, 'x', False)");
  // Data first, then the inline declaration.
  EXPECT_EQ(result_repr(symbols.lookup_var_or_param(S("q"))), "(False, 7, False)");
  // Falling through from one step to the next, as q does, is normal and must not be logged as an
  // error; only a lookup that fails altogether is.
  EXPECT_EQ(host.log.count(kError), 0);
}

// When the whole chain fails, the same text is both logged at error level and thrown.
TEST(LookupChain, UnresolvedNameIsLoggedAndRaised) {
  TestHost host;
  Symbols symbols(host);
  std::string msg = semantic_message([&] { symbols.lookup_var_or_param(S("q")); });
  // Compared as a prefix because a repair hint follows the sentence.
  EXPECT_EQ(msg.rfind("Parameter or variable 'q' with indices None not found in environment.", 0), 0u) << msg;
  EXPECT_TRUE(host.log.has(kError, "[resolve_param_value] SemanticError: Parameter or variable 'q' with indices None not found in environment."));
  // The argument check wins over the failed lookup: q is unknown here as well, yet the tuple of
  // indices gives a TypeError and not a SemanticError.
  EXPECT_THROW(symbols.lookup_var_or_param(S("q"), lit("(1,)")), TypeError);
}

// Inline values answer through the full chain, both when indexed by a set of tuples and when
// indexed by position.
TEST(LookupChain, InlineValuesAnswerAndAMissingNameIsAnError) {
  TestHost host;
  host.ast = lit(
      "{'declarations': ["
      "{'type': 'set_of_tuples', 'name': 'Arcs', 'tuple_type': 'Arc', 'value': [{'elements': [1, 'a']}, {'elements': [2, 'b']}]},"
      "{'type': 'parameter_inline_indexed', 'name': 'w', 'dimensions': [{'type': 'named_set_dimension', 'name': 'Arcs'}], 'value': [5, 6]},"
      "{'type': 'parameter_inline_indexed', 'name': 'a', 'dimensions': [], 'value': [10, 20, 30]}]}");
  Symbols symbols(host);
  // The values of w run parallel to the members of Arcs. The tuple (2, 'b') is the second member,
  // so it takes the second value, 6.
  EXPECT_EQ(result_repr(symbols.lookup_var_or_param(S("w"), lit("[(2, 'b')]"), Value())), "(False, 6, False)");
  // An empty dimension list leaves the default start of 1, so [2] is the second value.
  EXPECT_EQ(result_repr(symbols.lookup_var_or_param(S("a"), lit("[2]"), Value())), "(False, 20, False)");
  EXPECT_EQ(host.log.count(kError), 0);
  // Never read as zero: a name without data or declaration is an error.
  EXPECT_EQ(semantic_message([&] { symbols.lookup_var_or_param(S("nothing"), Value(), Value()); })
                .rfind("Parameter or variable 'nothing' with indices None not found in environment.", 0),
            0u);
  // Index 4 is past the three values. The chain reports its own "Parameter or variable" text, not
  // the "AST parameter" text that resolve_ast_parameter gives when called directly.
  EXPECT_EQ(semantic_message([&] { symbols.lookup_var_or_param(S("a"), lit("[4]"), Value()); })
                .rfind("Parameter or variable 'a' with indices [4] not found in environment.", 0),
            0u);
}

// --- inline parameters -------------------------------------------------------

struct InlineCase {
  // Holds the parameter name as well: one letter, one space, then the index list or None, as in "b
  // [2, 1]".
  const char* indices;
  const char* expected;  // repr of the result value, or "missing"
};

class InlineParameter : public ::testing::TestWithParam<InlineCase> {};

// Exercises resolve_ast_parameter alone, so neither data nor columns can supply the value.
TEST_P(InlineParameter, ReadsNestedValues) {
  TestHost host;
  // One parameter per value shape: a scalar, a list, a nested list, a mapping with plain and tuple
  // keys, and a nested list whose dimensions start at 5 and 0.
  host.ast = lit(
      "{'declarations': [{'type': 'parameter_inline', 'name': 'p', 'value': 4},"
      "{'type': 'parameter_inline_indexed', 'name': 'a', 'value': [10, 20, 30]},"
      "{'type': 'parameter_inline_indexed', 'name': 'b', 'value': [[1, 2], [3, 4]]},"
      "{'type': 'parameter_inline_indexed', 'name': 'm', 'value': {1: 5, 2: 6, ('u', 1): 8}},"
      "{'type': 'parameter_inline_indexed', 'name': 'o', 'value': [[1, 2], [3, 4]], 'dimensions': ["
      "{'type': 'range_index', 'start': {'type': 'number', 'value': 5}, 'end': {'type': 'number', 'value': 6}},"
      "{'type': 'range_index', 'start': {'type': 'number', 'value': 0}, 'end': {'type': 'number', 'value': 1}}]}]}");
  Symbols symbols(host);
  const InlineCase& c = GetParam();
  // The split is by fixed position, so "b [2, 1]" becomes the name b and the index text "[2, 1]".
  // A name longer than one letter would be cut wrongly.
  std::string spec = c.indices;
  std::string name = spec.substr(0, 1);
  Value indices = lit(spec.substr(2).c_str());
  if (std::string(c.expected) == "missing") {
    std::string msg = semantic_message([&] { symbols.resolve_ast_parameter(Value::str(name), indices); });
    // The expected text uses the repr of the parsed indices, not the raw text of the row, so
    // spacing in the table does not matter.
    EXPECT_EQ(msg.rfind("AST parameter '" + name + "' with indices " + py_repr(indices) + " not found.", 0), 0u) << msg;
  } else {
    EXPECT_EQ(py_repr(symbols.resolve_ast_parameter(Value::str(name), indices).value_or_varname), c.expected);
  }
}

// A scalar ignores its indices, so p [3] is still 4. A partial index is refused: b [2] is missing,
// whereas the same read from the data returns the inner list. The text '1+1' is worked out to 2
// and gives 20. For o, [6, 1] becomes positions 6 - 5 = 1 and 1 - 0 = 1, giving 4, while [1, 1]
// lies below the first range and is missing.
INSTANTIATE_TEST_SUITE_P(Table, InlineParameter,
                         ::testing::Values(InlineCase{"p None", "4"}, InlineCase{"p [3]", "4"},
                                           InlineCase{"a [2]", "20"}, InlineCase{"a [1]", "10"},
                                           InlineCase{"a [4]", "missing"}, InlineCase{"a [0]", "missing"},
                                           InlineCase{"a [-1]", "missing"}, InlineCase{"a None", "missing"},
                                           InlineCase{"b [2, 1]", "3"}, InlineCase{"b [2]", "missing"},
                                           InlineCase{"m [2]", "6"}, InlineCase{"m [('u', 1)]", "8"},
                                           InlineCase{"a ['1+1']", "20"},
                                           // indices that are no integers name no entry
                                           InlineCase{"a [1.5]", "missing"}, InlineCase{"a [0.0]", "missing"},
                                           InlineCase{"b [1.5, 1]", "missing"},
                                           // lists are read along the declared ranges 5..6 and 0..1
                                           InlineCase{"o [5, 0]", "1"}, InlineCase{"o [6, 1]", "4"},
                                           InlineCase{"o [1, 1]", "missing"}, InlineCase{"o [6, 2]", "missing"},
                                           InlineCase{"o [4, 0]", "missing"}));

// --- decision variables -------------------------------------------------------

const char* kDvarModel =
    "{'declarations': ["
    "{'type': 'range_declaration_inline', 'name': 'R', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'number', 'value': 3}},"
    "{'type': 'range_declaration_external', 'name': 'E'},"
    "{'type': 'dvar_indexed', 'name': 'x', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'number', 'value': 3}}]},"
    "{'type': 'dvar_indexed', 'name': 'y', 'dimensions': [{'type': 'named_range_dimension', 'name': 'R'}, {'type': 'named_set_dimension', 'name': 'S'}]},"
    "{'type': 'dvar_indexed', 'name': 'z', 'dimensions': [{'type': 'named_range_dimension', 'name': 'E'}]},"
    "{'type': 'dvar_indexed', 'name': 'u', 'dimensions': [{'type': 'named_set_dimension', 'name': 'T'}]},"
    "{'type': 'dvar_indexed', 'name': 'v', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'name', 'value': 'qq'}}]},"
    "{'type': 'parameter_external', 'name': 'cost'}]}";

// An indexed column is named by the variable, an underscore and the indices joined with
// underscores. Whole floats and booleans are spelled as integers there, so [2.0] finds x_2 and
// [True] finds x_1. If that name is no column, names are compared with parentheses left out, which
// is how ['a', 'b'] reaches x_(a)_b.
TEST(ResolveVariable, FindsColumnsExactlyOrIgnoringParentheses) {
  TestHost host;
  host.ast = lit(kDvarModel);
  // The names xy_1 and x_ are near misses for x: an empty index list must find x_ and not the
  // scalar column x.
  for (const char* c : {"x", "x_1", "x_2", "x_a_1", "x_2.5", "x_(1, 2)", "x_i+1", "x_(a)_b", "xy_1", "x_"}) host.add_column(c);
  Symbols symbols(host);
  struct Case {
    const char* indices;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"None", "x"},
                                         {"[2.0]", "x_2"},
                                         {"[True]", "x_1"},
                                         {"[2.5]", "x_2.5"},
                                         {"['a', True]", "x_a_1"},
                                         {"[(1, 2)]", "x_(1, 2)"},
                                         {"['(i+1)']", "x_i+1"},
                                         {"['a', 'b']", "x_(a)_b"},
                                         {"[]", "x_"}}) {
    std::optional<LookupResult> r = symbols.resolve_variable(S("x"), lit(c.indices));
    // ASSERT and not EXPECT, because the next line dereferences the optional, which is undefined
    // when it is empty.
    ASSERT_TRUE(r.has_value()) << c.indices;
    EXPECT_EQ(r->value_or_varname.as_str(), c.expected) << c.indices;
  }
  // Columns added after a lookup are found by the symbolic match too.
  host.add_column("x_(7)");
  // 7 lies outside the declared range 1..3 of x, yet the column is returned: an existing column is
  // accepted before the domain is looked at.
  EXPECT_EQ(symbols.resolve_variable(S("x"), lit("[7]"))->value_or_varname.as_str(), "x_(7)");
  // cost is declared, but as a parameter and not as a decision variable, so the answer is an empty
  // optional and no domain error. That lets the chain go on to the data.
  EXPECT_FALSE(symbols.resolve_variable(S("cost"), lit("[1]")).has_value());
  EXPECT_FALSE(symbols.resolve_variable(S("w"), Value()).has_value());
}

// The domain is checked only after no column was found. An index outside it raises an error, while
// one inside it gives an empty optional.
TEST(ResolveVariable, IndexOutsideTheDeclaredDomainIsAnError) {
  TestHost host;
  host.ast = lit(kDvarModel);
  // Supplies what the declarations refer to by name: the members of S and T, the bounds of E, and
  // qq, a text where the upper bound of v needs a number.
  host.data = lit("{'S': ['a', 'b'], 'T': [[1, 2]], 'E': {'type': 'range_data', 'start': 0, 'end': 2}, 'qq': 'abc'}");
  // Lies outside 1..3 on purpose; it serves the check further down that an existing column wins
  // over the domain.
  host.add_column("x_5");
  Symbols symbols(host);
  struct Case {
    const char* name;
    const char* indices;
    const char* message;  // "" for no error and no column
  };
  // Each index that fails is listed in the message, joined by semicolons, as for y. T holds its
  // pair as a list, so the tuple (1, 2) is not counted as a member. The last two rows raise
  // nothing: x [2] is in its domain but has no column, and y [1] gives one index for two
  // dimensions.
  for (const Case& c : std::vector<Case>{
           {"x", "[4]", "Index [4] for 'x' is out of declared domain (4 not in [1..3])"},
           {"x", "['a']", "Index ['a'] for 'x' is out of declared domain (a not in [1..3])"},
           {"y", "[0, 'w']", "Index [0, 'w'] for 'y' is out of declared domain (0 not in [1..3]; w not in S)"},
           {"z", "[3]", "Index [3] for 'z' is out of declared domain (3 not in [0..2])"},
           {"u", "[(1, 2)]", "Index [(1, 2)] for 'u' is out of declared domain ((1, 2) not in T)"},
           {"x", "[2]", ""},
           {"y", "[1]", ""}}) {
    // Tests for a non-empty text; rows with "" expect an empty optional instead of an error.
    if (*c.message) {
      EXPECT_EQ(semantic_message([&] { symbols.resolve_variable(S(c.name), lit(c.indices)); }), c.message);
    } else {
      EXPECT_FALSE(symbols.resolve_variable(S(c.name), lit(c.indices)).has_value()) << c.name << c.indices;
    }
  }
  // A bound naming data that does not exist is an error, not a default.
  host.ast.get("declarations")->items().push_back(lit(
      "{'type': 'dvar_indexed', 'name': 'w', 'dimensions': [{'type': 'range_index', 'start': {'type': 'number', 'value': 1}, 'end': {'type': 'name', 'value': 'nmax'}}]}"));
  // The bound is resolved like any other name, so the error speaks of nmax and not of w or its
  // index.
  EXPECT_EQ(semantic_message([&] { symbols.resolve_variable(S("w"), lit("[2]")); }).rfind(
                "Parameter or variable 'nmax' with indices None not found in environment.", 0),
            0u);
  // A declared bound that does not read as a number is an error, never a
  // check passed over.
  EXPECT_THROW(symbols.resolve_variable(S("v"), lit("[9]")), ValueError);
  // A column that exists is returned whatever its index.
  EXPECT_EQ(symbols.resolve_variable(S("x"), lit("[5]"))->value_or_varname.as_str(), "x_5");
  // The chain lets the domain error through.
  EXPECT_THROW(symbols.lookup_var_or_param(S("x"), lit("[4]"), Value()), SemanticError);
}

// --- declarations -------------------------------------------------------------

TEST(FindDecl, FirstMatchByNameAndKind) {
  TestHost host;
  // Two declarations share the name d, e has no type and the last one has no name, which covers
  // duplicates and absent keys in one list.
  host.ast = lit(
      "{'declarations': [{'type': 'parameter_external', 'name': 'd'}, {'type': 'range_declaration_inline', 'name': 'd'},"
      "{'name': 'e'}, {'type': 'typed_set'}]}");
  Symbols symbols(host);
  const auto& decls = host.ast.get("declarations")->items();
  // same_object tests identity, so the result has to be the element of the list itself and not an
  // equal copy. Among duplicates the first one wins.
  EXPECT_TRUE(symbols.find_decl(S("d")).same_object(decls[0]));
  EXPECT_TRUE(symbols.find_decl(S("d"), S("range_declaration_inline")).same_object(decls[1]));
  EXPECT_EQ(symbols.find_decls(S("d")).items().size(), 2u);
  EXPECT_TRUE(symbols.find_decls(S("d"), S("typed_set")).items().empty());
  EXPECT_TRUE(symbols.find_decl(S("e")).same_object(decls[2]));
  // The name matches, but a declaration without a type does not satisfy a requested kind.
  EXPECT_TRUE(symbols.find_decl(S("e"), S("typed_set")).is_none());
  // An absent name reads as None, so searching for None finds the declaration that has no name.
  EXPECT_TRUE(symbols.find_decl(Value()).same_object(decls[3]));
  EXPECT_TRUE(symbols.find_decl(Value::integer(5)).is_none());
  // The two searches differ on a name that is not a string: find_decl answers None, while
  // find_decls raises TypeError.
  EXPECT_THROW(symbols.find_decls(Value::integer(5)), TypeError);
  // Declarations appended later are found (the index follows the list).
  host.ast.get("declarations")->items().push_back(lit("{'type': 'typed_set', 'name': 'S'}"));
  EXPECT_FALSE(symbols.find_decl(S("S")).is_none());
  // Without a 'declarations' key the two differ again: find_decls gives an empty list and
  // find_decl raises KeyError. Replacing the tree also shows that results from the former list are
  // not kept.
  host.ast = lit("{}");
  EXPECT_TRUE(symbols.find_decls(S("d")).items().empty());
  EXPECT_THROW(symbols.find_decl(S("d")), KeyError);
}

// --- error builders -------------------------------------------------------------

TEST(ErrorBuilders, MessagesAndNoLine) {
  // The builders are static and return the error instead of throwing it, so they can be checked
  // without a host.
  EXPECT_EQ(Symbols::not_found_error(S("range"), S("T")).message(), "Not found: range 'T'");
  // A missing name is spelled as the text None inside the quotes, not left empty.
  EXPECT_EQ(Symbols::not_found_error(S("tuple field"), Value()).message(), "Not found: tuple field 'None'");
  // The message has no prefix of its own: the text carries "Semantic Error: " once.
  EXPECT_EQ(std::string(Symbols::unsupported_type_error(S("expr"), Value::integer(5)).what()),
            "Semantic Error: Unsupported expr type: 5"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  EXPECT_EQ(Symbols::unsupported_operator_error(S("binop"), S("%")).message(), "Unsupported operator in binop: %"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  EXPECT_TRUE(Symbols::not_found_error(S("range"), S("T")).lineno().is_none());
}

// --- column spellings -------------------------------------------------------------

TEST(MultiIndexedVarName, TriesTheSpellingsInOrder) {
  TestHost host;
  // The columns mix the bracketed tuple spelling with the underscore spelling, so each case below
  // can match only by the form meant for it.
  for (const char* c : {"x[(1, 'a')]", "x[(1, 2)]", "x_3", "x_a", "x_2.0", "x_True", "A_1_2", "x_None"}) host.add_column(c);
  host.data = lit("{'p_4': 1}");
  Symbols symbols(host);
  // Builds an indexed_name node; dims is spliced in as the text of a list literal.
  auto node = [](const char* name, const char* dims) {
    return lit((std::string("{'type': 'indexed_name', 'name': '") + name + "', 'dimensions': " + dims + "}").c_str());
  };
  Value env = lit("{'t': (1, 'a'), 'i': 1, 'j': 2, 'k': 3, 's': 'a', 'f': 2.0, 'b': True}");
  // Returns text and not a Value, because the result is pasted into the dims text of a node.
  auto ref = [](const char* n) { return std::string("{'type': 'name_reference_index', 'name': '") + n + "'}"; };
  struct Case {
    Value node;
    const char* expected;
  };
  // One tuple and two separate indices both use the bracketed form. Unlike in resolve_variable,
  // 2.0 and True keep their own spelling: x_2.0 and x_True. An unbound name is spelled None,
  // brackets in the base name turn into underscores (A[1] with 2 gives A_1_2), and an aux_var node
  // yields its name as it stands. The c_str() pointers stay valid because node parses the text
  // before the temporary strings are destroyed.
  for (const Case& c : std::vector<Case>{
           {node("x", ("[" + ref("t") + "]").c_str()), "x[(1, 'a')]"},
           {node("x", ("[" + ref("i") + ", " + ref("j") + "]").c_str()), "x[(1, 2)]"},
           {node("x", ("[" + ref("k") + "]").c_str()), "x_3"},
           {node("x", ("[" + ref("s") + "]").c_str()), "x_a"},
           {node("x", ("[" + ref("f") + "]").c_str()), "x_2.0"},
           {node("x", ("[" + ref("b") + "]").c_str()), "x_True"},
           {node("x", ("[" + ref("missing") + "]").c_str()), "x_None"},
           {node("A[1]", "[{'type': 'number_literal_index', 'value': 2}]"), "A_1_2"},
           {node("p", "[{'type': 'number_literal_index', 'value': 4}]"), "p_4"},
           {node("q", "[]"), "q"},
           {lit("{'type': 'aux_var', 'name': 'aux_1'}"), "aux_1"}}) {
    EXPECT_EQ(py_str(symbols.multi_indexed_var_name(c.node, env)), c.expected);
  }
  // With the evaluator, index arithmetic is worked out (and stays integral).
  Value arith = node("x", "[{'type': 'binop', 'op': '+', 'left': {'type': 'name', 'value': 'j'}, 'right': {'type': 'number', 'value': 1}}]");
  // The third argument turns the evaluator on: j + 1 with j = 2 gives the integer 3, hence x_3 and
  // not x_3.0.
  EXPECT_EQ(py_str(symbols.multi_indexed_var_name(arith, env, true)), "x_3");
}

// --- tuple fields and tuple-index spellings ---------------------------------------------

TEST(TupleFields, ByDeclaredFieldOrder) {
  // A field's position in the declared tuple type selects the component, so the order of the names
  // in tuple_types matters.
  TestHost host;
  Symbols symbols(host);
  // Until the host has a registry of tuple types the read raises AttributeError; an unknown type
  // in an existing registry only gives None.
  EXPECT_THROW(symbols.resolve_tuple_field(S("Arc"), S("dst"), lit("(1, 2, 10.0)")), AttributeError);
  host.tuple_types = lit("{'Arc': [{'name': 'src'}, {'name': 'dst'}, {'name': 'cost'}]}");
  EXPECT_EQ(py_repr(symbols.resolve_tuple_field(S("Arc"), S("dst"), lit("(1, 2, 10.0)"))), "2");
  EXPECT_EQ(py_repr(symbols.resolve_tuple_field(S("Arc"), S("cost"), lit("(1, 2, 10.0)"))), "10.0");
  // A mapping is read by field name, so it may lack later fields such as cost.
  EXPECT_EQ(py_repr(symbols.resolve_tuple_field(S("Arc"), S("dst"), lit("{'src': 1, 'dst': 2}"))), "2");
  EXPECT_TRUE(symbols.resolve_tuple_field(S("Arc"), S("dst"), lit("{'src': 1}")).is_none());
  // Only a tuple is read by position; a list with the same values gives None.
  EXPECT_TRUE(symbols.resolve_tuple_field(S("Arc"), S("dst"), lit("[1, 2, 10.0]")).is_none());
  EXPECT_TRUE(symbols.resolve_tuple_field(S("Arc"), S("weight"), lit("(1, 2, 10.0)")).is_none());
  EXPECT_TRUE(symbols.resolve_tuple_field(S("Other"), S("dst"), lit("(1, 2, 10.0)")).is_none());
  // cost is the third field, so a tuple of two has no component for it, and that raises an error
  // instead of giving None.
  EXPECT_THROW(symbols.resolve_tuple_field(S("Arc"), S("cost"), lit("(1, 2)")), IndexError);
  // Lists become tuples at every depth, inside tuples too, while a scalar such as 2.0 passes
  // through unchanged.
  EXPECT_EQ(py_repr(Symbols::normalize_index(lit("[1, [2, 3]]"))), "(1, (2, 3))");
  EXPECT_EQ(py_repr(Symbols::normalize_index(lit("(1, [2])"))), "(1, (2,))");
  EXPECT_EQ(py_repr(Symbols::normalize_index(lit("[]"))), "()");
  EXPECT_EQ(py_repr(Symbols::normalize_index(lit("2.0"))), "2.0");
}

TEST(TupleIndexVarname, CanonicalSpelling) {
  TestHost host;
  // Seven filler columns put the target at position 7, so a result of 0 or 1 could not pass by
  // accident.
  for (int k = 0; k < 7; ++k) host.add_column("pad" + std::to_string(k));
  host.add_column("x[(1, 2)]");
  Symbols symbols(host);
  // Returns the column's position, not its name. The index is read and spelled again with standard
  // spacing, so (1,2) matches (1, 2).
  EXPECT_EQ(symbols.resolve_tuple_index_varname(S("x[(1,2)]")), 7);
  EXPECT_EQ(symbols.resolve_tuple_index_varname(S("x[( 1 , 2 )]]]")), 7);
  // The shape is right but a is no literal, so the result is empty; names of the wrong shape,
  // tested next, raise an error instead.
  EXPECT_FALSE(symbols.resolve_tuple_index_varname(S("x[(a, 2)]")).has_value());
  // (1) is a number in parentheses and not a tuple, so it is refused along with plain indices, a
  // bare name, a second index and a stray quote.
  for (const char* bad : {"x[(1)]", "x[1]", "x", "x[(1, 2)][3]", "'x[(1, 2)]"})
    EXPECT_EQ(semantic_message([&] { symbols.resolve_tuple_index_varname(S(bad)); }),
              std::string("Variable '") + bad + "' not found in environment. " +
                  with_repair_hint("not found in environment").substr(std::string("not found in environment ").size()));
}

// --- index-shape utilities ----------------------------------------------------------------

TEST(IndexShape, ClassifiersExtractorsAndNames) {
  TestHost host;
  // P is declared twice, first as a typed set and then as a set of tuples, to show which
  // declaration decides.
  host.ast = lit(
      "{'declarations': [{'type': 'set_of_tuples_external', 'name': 'Arcs'}, {'type': 'typed_set', 'name': 'P'},"
      "{'type': 'set_of_tuples', 'name': 'P'}]}");
  host.data = lit("{'q': 'fromdata', 'both': 'd'}");
  Symbols symbols(host);
  EXPECT_TRUE(symbols.is_tuple_indexed(lit("{'dimensions': [{'type': 'named_set_dimension', 'name': 'Arcs'}]}")));
  // The first declaration of P counts, so the later set_of_tuples does not make the dimension
  // tuple-indexed.
  EXPECT_FALSE(symbols.is_tuple_indexed(lit("{'dimensions': [{'type': 'named_set_dimension', 'name': 'P'}]}")));
  // The kind of the dimension has to match too: Arcs is a set of tuples, but it is named here by a
  // range dimension.
  EXPECT_FALSE(symbols.is_tuple_indexed(lit("{'dimensions': [{'type': 'named_range_dimension', 'name': 'Arcs'}]}")));
  EXPECT_FALSE(symbols.is_tuple_indexed(lit("{}")));
  EXPECT_FALSE(symbols.is_tuple_indexed(Value()));
  EXPECT_TRUE(Symbols::is_number_literal_index(lit("{'type': 'number_literal_index'}")));
  // A list that merely contains the type name is not a node of that type.
  EXPECT_FALSE(Symbols::is_field_access_index(lit("['field_access_index']")));

  Value env = lit("{'t': ('a', 5), 'e': (), 'm': {'cap': 3}, 'i': 3, 'both': 'env'}");
  // Builds the node for base.field; sem names the tuple type whose declared field order gives the
  // position.
  auto fa = [](const char* base, const char* field, const char* sem) {
    return lit((std::string("{'type': 'field_access_index', 'base': {'type': 'name', 'value': '") + base +
                "', 'sem_type': '" + sem + "'}, 'field': '" + field + "'}")
                   .c_str());
  };
  // Without a registry the position of cap is unknown, so the first component is returned. Unlike
  // resolve_tuple_field, this does not raise.
  EXPECT_EQ(py_repr(symbols.extract_field_access_index(fa("t", "cap", "Res"), env)), "'a'");  // no registry yet
  host.tuple_types = lit("{'Res': [{'name': 'id'}, {'name': 'cap'}]}");
  EXPECT_EQ(py_repr(symbols.extract_field_access_index(fa("t", "cap", "Res"), env)), "5");
  // A field the type does not declare also falls back to the first component, and an empty tuple
  // has none to give, so it yields None.
  EXPECT_EQ(py_repr(symbols.extract_field_access_index(fa("t", "other", "Res"), env)), "'a'");
  EXPECT_TRUE(symbols.extract_field_access_index(fa("e", "other", "Res"), env).is_none());
  // A mapping is read by its key, and a base that the environment does not hold gives None.
  EXPECT_EQ(py_repr(symbols.extract_field_access_index(fa("m", "cap", "Res"), env)), "3");
  EXPECT_TRUE(symbols.extract_field_access_index(fa("nobody", "cap", "Res"), env).is_none());

  // Covers each element form: a plain value, a bound name (i gives 3), an unbound name that stands
  // for itself (zz), and a number node.
  Value tup = lit("{'type': 'tuple_literal', 'elements': ['a', {'type': 'name_reference_index', 'name': 'i'}, {'name': 'zz'}, {'type': 'number', 'value': 2}]}");
  EXPECT_EQ(py_repr(symbols.extract_tuple_index(tup, env)), "('a', 3, 'zz', 2)");
  // A string literal is first tried as a name: in the environment, then in the data, and only then
  // is it taken as plain text. The entry 'both' exists in both places, and the environment wins.
  EXPECT_EQ(py_repr(symbols.extract_normal_index(lit("{'type': 'string_literal', 'value': 'both'}"), env)), "'env'");
  EXPECT_EQ(py_repr(symbols.extract_normal_index(lit("{'type': 'string_literal', 'value': 'q'}"), env)), "'fromdata'");
  EXPECT_EQ(py_repr(symbols.extract_normal_index(lit("{'type': 'string_literal', 'value': 'new'}"), env)), "'new'");

  // Whole floats lose their fraction and blanks become underscores, so 2.0 gives 2 and 'New York'
  // gives New_York.
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("[1, 2.0, 'New York']"), false), "x_1_2_New_York");
  // A tuple is flattened into its components, and apostrophes are dropped from texts, as the next
  // check shows.
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("[('a b', 3.0)]"), false), "x_a_b_3");
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("[\"it's\"]"), false), "x_its");
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("[]"), false), "x_");
  // The last argument selects the bracketed form, which keeps the repr of the index with its
  // quotes.
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("['a']"), true), "x['a']");
  // Booleans keep their name here, whereas resolve_variable looks for x_1 when given True.
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("[True, 2.5]"), false), "x_True_2.5");
  // A whole float beyond 64 bits is spelled with all the digits of its integer.
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("[1e20, -3e19, 1e23, 2.0]"), false),
            "x_100000000000000000000_-30000000000000000000_99999999999999991611392_2");
  EXPECT_EQ(Symbols::format_varname(S("x"), lit("[(1e20, 'a')]"), false), "x_100000000000000000000_a");
  // Infinity has no integer form, so it must bypass the whole-number spelling used for large
  // floats.
  EXPECT_EQ(Symbols::format_varname(S("x"), Value::list(std::vector<Value>{Value::real(HUGE_VAL)}), false), "x_inf");
}

}  // namespace

namespace {

// A list parameter whose dimension starts at a bound that cannot be read is
// an error: reading the list from 1 instead would take the wrong entries.
TEST(ResolveParameter, AListStartThatCannotBeReadIsAnError) {
  TestHost host;
  // The start of the dimension is the name lo, which neither the data nor a declaration defines at
  // first.
  host.ast = lit(
      "{'declarations': [{'type': 'parameter_external', 'name': 'p', 'dimensions': [{'type': 'range_index', "
      "'start': {'type': 'name', 'value': 'lo'}, 'end': {'type': 'number', 'value': 3}}]}]}");
  host.data = lit("{'p': [10, 20, 30]}");
  Symbols symbols(host);
  EXPECT_THROW(symbols.resolve_parameter(S("p"), lit("[2]"), Value::dict()), SemanticError);
  // The same Symbols object now succeeds, so the earlier failure was not remembered. With lo = 2,
  // index 2 is position 0 and gives 10; counting from 1 would have given 20.
  host.data.as_dict().set(S("lo"), Value::integer(2));
  EXPECT_EQ(result_repr(symbols.resolve_parameter(S("p"), lit("[2]"), Value::dict())), "(False, 10, False)");
}

}  // namespace
