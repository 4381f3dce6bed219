/*
 * Tests the state that the generator base class starts with, and the two containers of column
 * names: NameIndex maps a name to its column, and ColumnNameList keeps names by position. Both can
 * take a whole NameGrid at once, a head with a first subscript and a count for each dimension,
 * instead of names one by one. The tests mix grids with single names and check that lookup, order
 * and size come out as if each name had been entered alone, and that a grid which might repeat a
 * name is refused.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "sparse/base.hpp"

using zarvo::Value;
using zarvo::sparse::NameIndex;
using zarvo::sparse::SciPyCodeGeneratorBase;

namespace {
struct OwnStateGenerator : SciPyCodeGeneratorBase {
  // Runs the base's default constructor, which leaves the optional members absent; the
  // two-argument constructor used further down makes integrality present but empty.
  OwnStateGenerator() { data_dict = Value::dict(); }
  std::string generate_code() override { return "script"; }
};
}  // namespace

TEST(SparseBase, DerivedGeneratorLeavesPhaseStateAbsent) {
  OwnStateGenerator gen;
  EXPECT_FALSE(gen.integrality.has_value());
  EXPECT_FALSE(gen.tuple_types.has_value());
  // The call goes through a base reference to show that generate_code is virtual.
  SciPyCodeGeneratorBase& base = gen;
  EXPECT_EQ(base.generate_code(), "script");
}

TEST(SparseBase, KeepsNonEmptyDataAndAst) {
  Value ast = Value::dict();
  Value data = Value::dict();
  // The entry makes the dict non-empty, the case in which the generator must hold the caller's own
  // object and not a copy.
  data.as_dict().set("n", Value::integer(1));
  SciPyCodeGeneratorBase gen(ast, data);
  EXPECT_TRUE(gen.ast.same_object(ast));
  EXPECT_TRUE(gen.data_dict.same_object(data));
  SciPyCodeGeneratorBase empty(ast, Value::dict());
  EXPECT_TRUE(empty.data_dict.is_dict());
  EXPECT_TRUE(empty.integrality.has_value() && empty.integrality->empty());
  // The base has no script of its own: a generator that does not override generate_code throws
  // here.
  EXPECT_THROW(empty.generate_code(), zarvo::NotImplementedError);
}

TEST(SparseBase, NameIndexKeepsInsertionOrder) {
  NameIndex index;
  index.set("y", 0);
  index.set("x", 1);
  // Setting a known name again changes its value but not its place, so y stays first and the size
  // stays 2.
  index.set("y", 5);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.items()[0].first, "y");
  EXPECT_EQ(*index.find("y"), 5);
  EXPECT_EQ(index.find("z"), nullptr);
}

TEST(SparseBase, GridNamesAreFoundAndReadInColumnOrder) {
  using zarvo::sparse::ColumnNameList;
  using zarvo::sparse::NameGrid;
  // Subscripts start at -1 and 3 with 2 and 3 values each, so they run over -1..0 and 3..5. That
  // makes six names, the last subscript moving fastest.
  const NameGrid grid{"x", {-1, 3}, {2, 3}};
  NameIndex index;
  ColumnNameList names;
  index.add_new("a", 0);
  names.push_back("a");
  ASSERT_TRUE(index.add_grid(grid, 1));
  names.append_grid(grid);
  EXPECT_EQ(index.size(), 7u);
  EXPECT_EQ(names.size(), 7u);
  // Read by position without spelling, then in full.
  EXPECT_TRUE(names.name_is(2, "x_-1_4"));
  EXPECT_FALSE(names.name_is(2, "x_-1_3"));
  EXPECT_TRUE(names.name_is(6, "x_0_5"));
  EXPECT_TRUE(names.may_have_prefix("x_0"));
  EXPECT_FALSE(names.may_have_prefix("y"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "x_-1_3", "x_-1_4", "x_-1_5", "x_0_3", "x_0_4", "x_0_5"}));
  ASSERT_NE(index.find("x_0_4"), nullptr);
  // x_0_4 is the fifth name of the grid; with the first at value 1 it has 1 + 4 = 5.
  EXPECT_EQ(*index.find("x_0_4"), 5);
  EXPECT_EQ(index.find("x_1_4"), nullptr);
  EXPECT_EQ(index.items().back().first, "x_0_5");
  // After the grid, names go on in order.
  EXPECT_TRUE(index.add_new("b", 7));
  // A name that came in through a grid counts as present, so it is not added and the size stays 8.
  EXPECT_FALSE(index.add_new("x_-1_3", 8));
  EXPECT_EQ(index.size(), 8u);
}

TEST(SparseBase, GridIsRefusedWhereANamePresentCouldBeOneOfItsNames) {
  using zarvo::sparse::NameGrid;
  struct Case {
    std::vector<std::string> present;  // entered one by one
    std::vector<NameGrid> grids;       // entered before the last grid
    NameGrid last;
    bool accepted;
  };
  // The refusal goes by the head of the names and not by exact overlap. x_5..x_7 shares nothing
  // with x_1..x_3, and x_7 lies outside 1..3, yet both are turned down; "xy" is accepted because
  // x_ does not begin its names.
  const std::vector<Case> cases = {
      {{}, {{"x", {1}, {3}}}, {"y", {1}, {3}}, true},
      {{}, {{"x", {1}, {3}}}, {"x_1", {1}, {3}}, false},   // x_1_1 can be both's
      {{}, {{"x_1", {1}, {3}}}, {"x", {1, 1}, {3, 3}}, false},
      {{}, {{"x", {1}, {3}}}, {"x", {5}, {3}}, false},
      {{}, {{"x", {1}, {3}}}, {"xy", {1}, {3}}, true},
      {{"x_7"}, {}, {"x", {1}, {3}}, false},               // any spelled name under the grid's head
      {{"x"}, {}, {"x", {1}, {3}}, true},
      {{}, {}, {"x", {1}, {0}}, false},                    // no names: nothing to hold
  };
  for (const Case& c : cases) {
    NameIndex index;
    for (const std::string& n : c.present) index.add_new(n, static_cast<std::int64_t>(index.size()));
    for (const NameGrid& g : c.grids) ASSERT_TRUE(index.add_grid(g, static_cast<std::int64_t>(index.size())));
    const std::size_t before = index.size();
    EXPECT_EQ(index.add_grid(c.last, static_cast<std::int64_t>(before)), c.accepted) << c.last.base;
    // A refused grid must leave the index as it was, so the caller can still enter the names one
    // by one.
    EXPECT_EQ(index.size(), before + (c.accepted ? c.last.count() : 0));
  }
}
