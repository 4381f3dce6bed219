/*
 * Pins down how a set named by a string resolves against the data dict: list entries come back
 * with their dicts shared, a plain string comes back as it is, and a list holding itself raises an
 * error.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/tuple_sets.hpp"

using zarvo::TupleSetHelper;
using zarvo::Value;

TEST(TupleSets, LeafMembersAreSharedNotCopied) {
  Value leaf = Value::dict();
  leaf.as_dict().set("x", Value::integer(1));
  Value data = Value::dict();
  data.as_dict().set("S", Value::list_of({leaf, Value::tuple_of({leaf})}));
  Value members = TupleSetHelper::get_tuple_set(Value::str("S"), Value::dict(), data);
  // Fatal on mismatch, so the indexing below cannot run past the end.
  ASSERT_EQ(members.items().size(), 2u);
  // Identity, because an equal copy would pass EXPECT_EQ.
  EXPECT_TRUE(members.items()[0].same_object(leaf));
  EXPECT_TRUE(members.items()[1].items()[0].same_object(leaf));
}

TEST(TupleSets, OtherDataEntryIsReturnedItself) {
  Value data = Value::dict();
  data.as_dict().set("S", Value::str("abc"));
  Value ast = Value::list();  // never read: the data entry decides
  EXPECT_EQ(TupleSetHelper::get_tuple_set(Value::str("S"), ast, data), Value::str("abc"));
}

TEST(TupleSets, SelfContainingMemberIsARecursionError) {
  Value cyclic = Value::list();
  // Copying a Value shares its list, so this makes the list its own first item.
  cyclic.as_list().items.push_back(cyclic);
  EXPECT_THROW(TupleSetHelper::to_tuple_recursive(cyclic), zarvo::RecursionError);
  cyclic.as_list().items.clear();  // break the cycle so the list is freed
}
