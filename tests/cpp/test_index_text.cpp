// Index texts are read through the literal parse and the whitelisted
// arithmetic, never executed; a text that is neither comes back unchanged.
#include <gtest/gtest.h>

#include "core/pyformat.hpp"
#include "symbol_host.hpp"

using namespace zarvo;
using namespace zarvo::sparse;
using zarvo::sparse::testing::lit;
using zarvo::sparse::testing::TestHost;

namespace {

// One row of the table: the text to read, the loop values it may use and the result it must give.
struct IndexCase {
  const char* text;
  const char* env;       // a Python literal mapping
  const char* expected;  // repr of the result; "=" for the text itself
};

// Adds nothing to the base class. It only ties the table of cases to the parameterised test body.
class EvalIndexText : public ::testing::TestWithParam<IndexCase> {};

// The host's data is the same for every row, so a name can come from the row's environment or from
// the data. "n" is 4 from the data, but 7 once the environment holds its own n.
TEST_P(EvalIndexText, ReadsWithoutExecuting) {
  const IndexCase& c = GetParam();
  TestHost host;
  host.data = lit("{'n': 4, 'label': 'x'}");
  Symbols symbols(host);
  Value text = Value::str(c.text);
  Value result = symbols.eval_index(text, lit(c.env));
  // For "=" both the type and the characters are checked, so a text that was parsed into some
  // other value cannot pass as unchanged.
  if (std::string(c.expected) == "=") {
    EXPECT_TRUE(result.is_str() && result.as_str() == c.text) << c.text << " gave " << py_repr(result);
  } else {
    EXPECT_EQ(py_repr(result), c.expected) << c.text;
  }
}

// A text that is a literal keeps its type: "2.0" stays 2.0. Arithmetic turns a whole result into
// an int: i*2 with i = 1.5 gives 3, while i+0 stays 1.5. Floor division rounds down, so -7 // 2 is
// -4. Names must stand for numbers, so "label", a text in the data, comes back as it is, and so do
// "/", "%", "**", calls and subscripts. Leading space is accepted before a literal, not before
// arithmetic. A twenty-digit number exceeds 64 bits and stays text.
INSTANTIATE_TEST_SUITE_P(
    Table, EvalIndexText,
    ::testing::Values(IndexCase{"3", "{}", "3"}, IndexCase{"-1", "{}", "-1"}, IndexCase{"2.0", "{}", "2.0"},
                      IndexCase{"(1, 2)", "{}", "(1, 2)"}, IndexCase{"[1, 2]", "{}", "[1, 2]"},
                      IndexCase{"'a'", "{}", "'a'"}, IndexCase{"True", "{}", "True"},
                      IndexCase{"None", "{}", "None"}, IndexCase{"i+1", "{'i': 2}", "3"},
                      IndexCase{"i*3-1", "{'i': 2}", "5"}, IndexCase{"-i", "{'i': 2}", "-2"},
                      IndexCase{"i - -1", "{'i': 2}", "3"}, IndexCase{"(i, i+1)", "{'i': 2}", "(2, 3)"},
                      IndexCase{"i*2", "{'i': 1.5}", "3"}, IndexCase{"i+0", "{'i': 1.5}", "1.5"},
                      IndexCase{"i", "{'i': 2.0}", "2"}, IndexCase{"n", "{}", "4"}, IndexCase{"n", "{'n': 7}", "7"},
                      IndexCase{"k", "{}", "="}, IndexCase{"(i, 'a')", "{'i': 2}", "="},
                      IndexCase{"t", "{'t': (1, 2)}", "="},
                      IndexCase{"i / 2", "{'i': 2}", "="}, IndexCase{"i % 2", "{'i': 2}", "="},
                      IndexCase{"+i", "{'i': 2}", "="}, IndexCase{"x[1]", "{'i': 2}", "="},
                      IndexCase{"f(i)", "{'i': 2}", "="}, IndexCase{"-7 // 2", "{}", "-4"},
                      IndexCase{"True + 1", "{}", "2"}, IndexCase{"2.5 * 2", "{}", "4"},
                      IndexCase{"007", "{}", "7"}, IndexCase{"", "{}", "="}, IndexCase{"1_000", "{}", "1000"},
                      IndexCase{" 3", "{}", "3"}, IndexCase{" i+1", "{'i': 2}", "="},
                      IndexCase{"'a' 'b'", "{}", "'ab'"}, IndexCase{"{'k': (1,)}", "{}", "{'k': (1,)}"},
                      IndexCase{"label", "{}", "="}, IndexCase{"in", "{'in': 3}", "="}, IndexCase{"__import__('os')", "{}", "="},
                      IndexCase{"(1).__class__", "{}", "="}, IndexCase{"lambda: 1", "{}", "="},
                      IndexCase{"1j", "{}", "="}, IndexCase{"i ** 2", "{'i': 2}", "="},
                      IndexCase{"99999999999999999999", "{}", "="}));

// The real 2.0 stays 2.0, since the turning of whole floats into ints belongs to the arithmetic on
// texts. The environment is checked even for "1", which uses no name.
TEST(EvalIndexText, NonTextComesBackUnchangedAndEnvMustBeAMapping) {
  TestHost host;
  Symbols symbols(host);
  Value tup = lit("(1, 'a')");
  EXPECT_TRUE(symbols.eval_index(tup, Value::dict()).same_object(tup));
  EXPECT_EQ(py_repr(symbols.eval_index(Value::real(2.0), Value::dict())), "2.0");
  EXPECT_THROW(symbols.eval_index(Value::str("1"), Value()), TypeError);
}

// A division by zero gives no index value: the text comes back as it is,
// like any other text that is no index arithmetic.
TEST(EvalIndexText, ADivisionByZeroKeepsTheText) {
  TestHost host;
  Symbols symbols(host);
  // With i = 2 the second divisor is 2 - 2 = 0, so the zero appears only during evaluation. A
  // float zero counts as well.
  for (const char* text : {"i // 0", "7 // (i - 2)", "i // 0.0"})
    EXPECT_EQ(py_repr(symbols.eval_index(Value::str(text), lit("{'i': 2}"))), py_repr(Value::str(text))) << text;
  // The control case: 7 // (2 - 1) is 7, so it is the zero and not the form of the text that keeps
  // the others unread.
  EXPECT_EQ(py_repr(symbols.eval_index(Value::str("7 // (i - 1)"), lit("{'i': 2}"))), "7");
}

TEST(EvalIndexText, DeepNestingIsOneClearErrorRatherThanACrash) {
  // A parser that recursed once per parenthesis without a limit could exhaust the stack on this
  // depth.
  std::string deep(100000, '(');
  deep += "1";
  deep += std::string(100000, ')');
  TestHost host;
  Symbols symbols(host);
  // The second text opens 100001 brackets and closes one. It must give the depth error too, so the
  // limit has to act before the missing brackets are noticed.
  for (const std::string& text : {deep, "[" + std::string(100000, '[') + "]"}) {
    try {
      literal_eval_text(text);
      // Reached only if nothing was thrown. It records a failure without ending the test, so the
      // second text is still tried.
      ADD_FAILURE() << "no error";
    } catch (const RecursionError& e) {
      EXPECT_STREQ(e.what(), "index text nested too deeply");
    }
    // The depth error passes through eval_index. It is not treated like other unreadable texts,
    // which come back unchanged.
    EXPECT_THROW(symbols.eval_index(Value::str(text), Value::dict()), RecursionError);
  }
  // Within the limit the text still reads.
  EXPECT_EQ(py_repr(*literal_eval_text(std::string(40, '(') + "1" + std::string(40, ')'))), "1");
}

}  // namespace
