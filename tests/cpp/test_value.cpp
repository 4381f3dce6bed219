#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/value.hpp"

using zarvo::Value;

TEST(Value, NumbersAreOneKeyAcrossKinds) {
  Value d = Value::dict();
  d.as_dict().set(Value::integer(1), Value::str("a"));
  d.as_dict().set(Value::real(1.0), Value::str("b"));
  d.as_dict().set(Value::boolean(true), Value::str("c"));
  ASSERT_EQ(d.as_dict().size(), 1u);
  EXPECT_EQ(d.as_dict().items()[0].first, Value::integer(1));
  EXPECT_EQ(d.as_dict().items()[0].second.as_str(), "c");
}

TEST(Value, DictKeepsInsertionOrderOnErase) {
  Value d = Value::dict();
  for (int k = 0; k < 5; ++k) d.as_dict().set(Value::integer(k), Value::integer(k * k));
  ASSERT_TRUE(d.as_dict().erase(Value::integer(2)));
  ASSERT_EQ(d.as_dict().size(), 4u);
  EXPECT_EQ(d.as_dict().items()[2].first, Value::integer(3));
  EXPECT_EQ(*d.as_dict().find(Value::integer(4)), Value::integer(16));
}

TEST(Value, ListAndTupleDiffer) {
  Value l = Value::list_of({Value::integer(1)});
  Value t = Value::tuple_of({Value::integer(1)});
  EXPECT_NE(l, t);
  EXPECT_THROW(l.hash(), zarvo::TypeError);
  EXPECT_EQ(t, Value::tuple_of({Value::real(1.0)}));
  EXPECT_EQ(t.hash(), Value::tuple_of({Value::real(1.0)}).hash());
}

TEST(Value, ContainersAreSharedByReference) {
  Value a = Value::list();
  Value b = a;
  b.as_list().items.push_back(Value::none());
  EXPECT_EQ(a.as_list().items.size(), 1u);
  EXPECT_TRUE(a.same_object(b));
}

TEST(SemanticErrorText, LineNumberAndHint) {
  zarvo::SemanticError e("Division by zero", Value::integer(12));
  EXPECT_EQ(std::string(e.what()).rfind("Semantic Error (Line 12): Division by zero Hint:", 0), 0u);
  zarvo::SemanticError z("x", Value::integer(0));
  EXPECT_STREQ(z.what(), "Semantic Error: x");
}
