#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/pyformat.hpp"

using zarvo::Value;

namespace {
Value nested_lists(int depth) {
  Value v = Value::list();
  for (int k = 1; k < depth; ++k) v = Value::list_of({v});
  return v;
}
}  // namespace

// Values built in C++ are not bounded by the conversion from Python, so the
// renderers guard their own depth.
TEST(PyFormat, DeepValuesRaiseRecursionError) {
  Value deep = nested_lists(100000);
  EXPECT_THROW(zarvo::py_repr(deep), zarvo::RecursionError);
  EXPECT_THROW(zarvo::json_dumps(deep), zarvo::RecursionError);
  EXPECT_THROW(zarvo::json_dumps(deep, zarvo::JsonStyle::CliPretty), zarvo::RecursionError);
  // Unlink iteratively: the chain is too deep for a recursive destructor.
  while (!deep.as_list().items.empty()) {
    Value inner = deep.as_list().items[0];
    deep.as_list().items.clear();
    deep = inner;
  }
}

// Text that is not UTF-8 reads as U+FFFD, one per maximal invalid
// subsequence, as Python's errors="replace" decodes it; lone surrogates in
// their three-byte form are code points of their own.
TEST(PyFormat, InvalidUtf8ReadsAsReplacementCharacters) {
  struct Case {
    std::string text;
    std::size_t length;
    std::string repr;
    std::string json;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4, "'a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'",
       "\"a\\u00e9\\u20ac\\ud83d\\ude00\""},
      {"\xFF\xFE", 2, "'\xEF\xBF\xBD\xEF\xBF\xBD'", "\"\\ufffd\\ufffd\""},
      {"\xE2\x82", 1, "'\xEF\xBF\xBD'", "\"\\ufffd\""},
      {"\xC0\x80x", 3, "'\xEF\xBF\xBD\xEF\xBF\xBDx'", "\"\\ufffd\\ufffdx\""},
      {"\xF4\x90\x80\x80", 4, "'\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'",
       "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", 1, "'\\ud800'", "\"\\ud800\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zarvo::utf8_length(c.text), c.length) << c.repr;
    EXPECT_EQ(zarvo::utf8_decode(c.text).size(), c.length) << c.repr;
    EXPECT_EQ(zarvo::str_repr(c.text), c.repr);
    EXPECT_EQ(zarvo::json_dumps(Value::str(c.text)), c.json);
    EXPECT_EQ(zarvo::py_str(Value::str(c.text)), c.text);
  }
  EXPECT_FALSE(zarvo::parse_py_int("1\xFF"));
  EXPECT_FALSE(zarvo::parse_py_float("1\xFF"));
}
