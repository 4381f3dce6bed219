/*
 * Checks the counting of range members, products and columns at the edges of 64-bit integers,
 * where plain arithmetic would overflow or wrap. Counts that do not fit are held at the largest
 * unsigned value, while range lengths keep their sign and full size. Column totals are tested on
 * both sides of the solver limit. The last test interrupts a name index while it spells out a
 * grid, through a process-wide check function, and then reads the index again to see that it is
 * whole.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "core/size_limits.hpp"
#include "sparse/base.hpp"

using zarvo::count_text;
using zarvo::range_count;
using zarvo::saturating_product;

namespace {
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// A count that reaches this value may stand for anything larger, so it is read as a lower limit
// and not as an exact number.
constexpr std::uint64_t kHeld = std::numeric_limits<std::uint64_t>::max();
}  // namespace

TEST(SizeLimits, RangeCountIsExactOverAllBounds) {
  struct Case {
    std::int64_t start, end;
    std::uint64_t count;
  };
  // The difference end - start does not fit a signed 64-bit integer for the widest ranges:
  // kMin..-1 has 2**63 members, one more than kMax.
  const Case cases[] = {
      {1, 0, 0},           {5, -5, 0},         {1, 1, 1},
      {-3, 3, 7},          {1, 1000000000000000, 1000000000000000},
      {kMin, kMin, 1},     {kMax, kMax, 1},    {kMin, -1, std::uint64_t{1} << 63},
      {0, kMax, std::uint64_t{1} << 63},       {kMin, kMax, kHeld},  // 2**64 members: held
      {kMax, kMin, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(range_count(c.start, c.end), c.count) << c.start << ".." << c.end;
}

TEST(SizeLimits, RangeMembersAreWalkedToTheLimitsAndNoFurther) {
  struct Case {
    std::int64_t start, end;
    std::vector<std::int64_t> members;
  };
  // Ranges that end at kMax matter most: a plain loop that steps while v <= end would have to
  // increment past the largest value.
  const Case cases[] = {
      {1, 0, {}},
      {kMax, kMin, {}},
      {-1, 1, {-1, 0, 1}},
      {kMax - 2, kMax, {kMax - 2, kMax - 1, kMax}},
      {kMax, kMax, {kMax}},
      {kMin, kMin + 1, {kMin, kMin + 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> seen;
    zarvo::for_each_range_member(c.start, c.end, [&](std::int64_t v) { seen.push_back(v); });
    EXPECT_EQ(seen, c.members) << c.start << ".." << c.end;
    EXPECT_EQ(range_count(c.start, c.end), c.members.size()) << c.start << ".." << c.end;
  }
}

TEST(SizeLimits, RangeLengthIsEndMinusStartPlusOneOverAllBounds) {
  struct Case {
    std::int64_t start, end;
    const char* length;
  };
  // Unlike range_count, the length goes below zero: 5..3 gives 3 - 5 + 1 = -1, where the count is
  // 0. The extremes need more than 64 bits, so lengths are compared as text.
  const Case cases[] = {
      {1, 3, "3"},
      {5, 4, "0"},
      {5, 3, "-1"},
      {1, kMin, "-9223372036854775808"},
      {kMax, kMin, "-18446744073709551614"},
      {0, kMax, "9223372036854775808"},
      {kMin, kMax, "18446744073709551616"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zarvo::length_text(zarvo::range_length(c.start, c.end)), c.length) << c.start << ".." << c.end;
  }
  EXPECT_TRUE(zarvo::has_length(0, zarvo::range_length(5, 4)));
  // Both 5..4 and 5..3 have no members, but only the first has length 0, so a list of no items
  // fits just that one.
  EXPECT_FALSE(zarvo::has_length(0, zarvo::range_length(5, 3)));
}

TEST(SizeLimits, ProductsHoldAtTheTopInsteadOfWrapping) {
  EXPECT_EQ(saturating_product(50000, 50000), 2500000000u);
  EXPECT_EQ(saturating_product(0, kHeld), 0u);
  // 2**32 * 2**32 is 2**64, which would wrap to 0 in 64 bits and pass as a small count.
  EXPECT_EQ(saturating_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kHeld);
  EXPECT_EQ(saturating_product(1000000000000000, 1000000000000000), kHeld);
  EXPECT_EQ(count_text(2500000000u), "2500000000");
  // The text names kHeld - 1, the largest count that is still exact.
  EXPECT_EQ(count_text(kHeld), "more than 18446744073709551614");
}

TEST(SizeLimits, ColumnCountsAtTheLimitPassAndOneMoreIsRefused) {
  EXPECT_NO_THROW(zarvo::check_column_count("x", zarvo::kMaxModelCount, 0, zarvo::Value()));
  // The limit applies to the sum: 7 new columns and kMaxModelCount - 7 earlier ones reach it
  // exactly. One column more, below, gives 2147483648 and throws.
  EXPECT_NO_THROW(zarvo::check_column_count("x", 7, zarvo::kMaxModelCount - 7, zarvo::Value()));
  try {
    zarvo::check_column_count("y", 8, zarvo::kMaxModelCount - 7, zarvo::Value::integer(4));
    FAIL() << "no error";
  } catch (const zarvo::SemanticError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Semantic Error (Line 4): Decision variable 'y' asks for 8 columns, 2147483648 with the columns "
              "declared before it, more than the 2147483647 that the solvers can number.");
  }
}

namespace {
int g_checks = 0;
int g_stop_after = 0;
// The check is installed as a plain function pointer and can capture nothing, so its state is
// global. With g_stop_after = 3 the first three calls return false, and the fourth and later ones
// true.
bool stop_after_some_checks() { return ++g_checks > g_stop_after; }
}  // namespace

TEST(SizeLimits, AnIndexInterruptedWhileSpellingAGridStaysWhole) {
  using zarvo::sparse::NameGrid;
  using zarvo::sparse::NameIndex;
  NameIndex index;
  index.set("y", 0);
  ASSERT_TRUE(index.add_grid(NameGrid{"x", {1}, {100000}}, 1));
  g_checks = 0;
  g_stop_after = 3;
  zarvo::set_interrupt_check(&stop_after_some_checks);
  // The grid was added unspelled; this lookup starts spelling its 100000 names and is cut off on
  // the way.
  EXPECT_THROW(index.find("x_5"), zarvo::Interrupted);
  // The counter stays past its limit, so with the check left in place the lookups below would be
  // interrupted too.
  zarvo::set_interrupt_check(nullptr);
  // The names of the grid are still to come, once each; the name before them kept its place.
  ASSERT_NE(index.find("x_100000"), nullptr);
  // The grid's values start at 1 with x_1, so x_k maps to k.
  EXPECT_EQ(*index.find("x_100000"), 100000);
  EXPECT_EQ(*index.find("y"), 0);
  // One y and 100000 grid names: names entered before the interrupt and again after it would raise
  // this number.
  EXPECT_EQ(index.items().size(), 100001u);
  EXPECT_EQ(index.items()[1].first, "x_1");
}
