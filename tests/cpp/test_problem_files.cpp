// Number and name texts of the LP/MPS writer and of the long script lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sparse/base.hpp"
#include "sparse/problem_files.hpp"
#include "sparse/script_text.hpp"

using namespace zarvo::sparse;

namespace {

// append_double writes at the end of the string it is given, so an empty one yields the number's
// text alone.
std::string dbl(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

// The size test comes first because the sizes are unsigned: for a text shorter than its ending the
// subtraction would wrap, and compare would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Gives n names with the odd one last: n = 3 makes v0, v1 and odd_one. The loop tests k + 1 < n
// because n - 1 would wrap at n = 0; even then odd_one is added, so n should be at least 1.
ColumnNameList many_names(std::size_t n, const std::string& odd_one) {
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    std::string name(1, 'v');
    name.append(std::to_string(k));
    names.push_back(std::move(name));
  }
  names.push_back(odd_one);
  return ColumnNameList(std::move(names));
}

}  // namespace

TEST(ProblemFiles, NumbersReadBackExactly) {
  // Includes the smallest denormal, the largest finite double and negative zero, where a writer
  // with too few digits or a lost sign would show.
  for (double d : {0.1, 1.0 / 3.0, -2.5e-7, 1e21, 123456789012.0, 5e-324, -0.0, 1.7976931348623157e308}) {
    const std::string text = dbl(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(d)) << text;
  }
  EXPECT_EQ(dbl(2.0), "2");
  EXPECT_EQ(dbl(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(dbl(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(ProblemFiles, KeywordsInAnyLetterCase) {
  for (const char* word : {"end", "END", "Bounds", "s.t.", "st", "inf", "Infinity", "free", "bin", "GENERALS"})
    EXPECT_TRUE(is_lp_keyword(word)) << word;
  // Keywords match as whole words: "ends", "st1" and "infinite" begin with one and are still
  // ordinary names.
  for (const char* word : {"ends", "x", "semicont", "st1", "infinite", "binaryx", ""})
    EXPECT_FALSE(is_lp_keyword(word)) << word;
}

TEST(ProblemFiles, NameCheckPerFormat) {
  const std::vector<std::string_view> spaced = {"a b"}, digit = {"1x"}, twice = {"x", "x"}, fine = {"x", "y.z"};
  for (bool lp : {true, false}) {
    EXPECT_FALSE(names_writable_as_they_are(spaced, lp));
    EXPECT_FALSE(names_writable_as_they_are(twice, lp));
    EXPECT_TRUE(names_writable_as_they_are(fine, lp));
  }
  // A leading digit is refused only with lp true; spaces and repeated names are refused in both
  // formats.
  EXPECT_FALSE(names_writable_as_they_are(digit, true));
  EXPECT_TRUE(names_writable_as_they_are(digit, false));
  NameTable table;
  table.add("x");
  table.add("x");
  EXPECT_FALSE(names_writable_as_they_are(table, true));
  // With distinct set, the same table passes although it holds x twice: the caller vouches that
  // names differ, and repeats are not looked for.
  EXPECT_TRUE(names_writable_as_they_are(table, true, /*distinct=*/true));
}

TEST(ScriptLists, ShortListsKeepTheirPrintedForm) {
  std::string out;
  const std::vector<std::int64_t> ints = {0, -3, 12};
  int_list_literal_into(out, ints.data(), ints.size());
  EXPECT_EQ(out, "[0, -3, 12]");
  out.clear();
  const std::vector<double> floats = {1.0, -0.5, std::numeric_limits<double>::infinity()};
  float_list_literal_into(out, floats.data(), floats.size());
  EXPECT_EQ(out, "[1.0, -0.5, float('inf')]");
  out.clear();
  // A name with an apostrophe is put in double quotes, as Python's repr does, so the quote needs
  // no escape.
  name_list_literal_into(out, ColumnNameList({"a", "b'c"}));
  EXPECT_EQ(out, "['a', \"b'c\"]");
}

TEST(ScriptLists, LongListsBecomeOneText) {
  std::string out;
  std::vector<double> floats(kCompactListItems + 1, 2.5);
  // Inside the text an infinity is the bare word -inf, which np.fromstring parses; the printed
  // form above needs float('inf') instead.
  floats.back() = -std::numeric_limits<double>::infinity();
  float_list_literal_into(out, floats.data(), floats.size());
  EXPECT_EQ(out.rfind("np.fromstring('2.5, 2.5, ", 0), 0u);
  EXPECT_TRUE(ends_with(out, ", 2.5, -inf', sep=',').tolist()")) << out.substr(out.size() - 40);

  // Each pair adds two numbers to one flat text, an absent upper bound as inf, and reshape(-1, 2)
  // turns them back into rows.
  std::vector<ColumnBounds> bounds(kCompactListItems + 1, ColumnBounds{zarvo::Value::integer(0), zarvo::Value()});
  const std::string text = bounds_text(bounds);
  EXPECT_EQ(text.rfind("np.fromstring('0.0, inf, 0.0, inf, ", 0), 0u);
  EXPECT_TRUE(ends_with(text, ", 0.0, inf', sep=',').reshape(-1, 2)"));
  bounds.back().upper = zarvo::Value::boolean(true);  // not a number: the printed form
  EXPECT_EQ(bounds_text(bounds).rfind("[[0, None], ", 0), 0u);
}

TEST(ScriptLists, NamesSplitOnASeparatorNoNameHolds) {
  std::string out;
  name_list_literal_into(out, many_names(kCompactListItems + 1, "last"));
  // The doubled backslash stands for the two characters \n in the script text, so the literal
  // stays on one script line.
  EXPECT_EQ(out.rfind("'v0\\nv1\\n", 0), 0u);
  EXPECT_TRUE(ends_with(out, "\\nlast'.split('\\n')"));

  out.clear();
  // A newline inside a name rules it out as separator, since split would cut that name in two; the
  // tab takes its place.
  name_list_literal_into(out, many_names(kCompactListItems + 1, "two\nlines"));
  EXPECT_EQ(out.rfind("'v0\\tv1\\t", 0), 0u);
  EXPECT_TRUE(ends_with(out, "\\ttwo\\nlines'.split('\\t')"));
}
