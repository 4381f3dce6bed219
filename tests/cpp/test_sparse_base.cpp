#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "sparse/base.hpp"

using zarvo::Value;
using zarvo::sparse::NameIndex;
using zarvo::sparse::SciPyCodeGeneratorBase;

namespace {
struct OwnStateGenerator : SciPyCodeGeneratorBase {
  OwnStateGenerator() { data_dict = Value::dict(); }
  std::string generate_code() override { return "script"; }
};
}  // namespace

TEST(SparseBase, DerivedGeneratorLeavesPhaseStateAbsent) {
  OwnStateGenerator gen;
  EXPECT_FALSE(gen.integrality.has_value());
  EXPECT_FALSE(gen.tuple_types.has_value());
  SciPyCodeGeneratorBase& base = gen;
  EXPECT_EQ(base.generate_code(), "script");
}

TEST(SparseBase, KeepsNonEmptyDataAndAst) {
  Value ast = Value::dict();
  Value data = Value::dict();
  data.as_dict().set("n", Value::integer(1));
  SciPyCodeGeneratorBase gen(ast, data);
  EXPECT_TRUE(gen.ast.same_object(ast));
  EXPECT_TRUE(gen.data_dict.same_object(data));
  SciPyCodeGeneratorBase empty(ast, Value::dict());
  EXPECT_TRUE(empty.data_dict.is_dict());
  EXPECT_TRUE(empty.integrality.has_value() && empty.integrality->empty());
  EXPECT_THROW(empty.generate_code(), zarvo::NotImplementedError);
}

TEST(SparseBase, NameIndexKeepsInsertionOrder) {
  NameIndex index;
  index.set("y", 0);
  index.set("x", 1);
  index.set("y", 5);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.items()[0].first, "y");
  EXPECT_EQ(*index.find("y"), 5);
  EXPECT_EQ(index.find("z"), nullptr);
}
