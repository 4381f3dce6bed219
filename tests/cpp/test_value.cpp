#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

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

// What rethrow_at_line makes of the error being handled, given the line of
// the construct around it.
template <class Error>
Error rethrown_at(const Value& line, const std::function<void()>& raise) {
  try {
    try {
      raise();
    } catch (...) {
      zarvo::rethrow_at_line(line);
    }
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "not the expected error type";
  throw std::logic_error("unreachable");
}

TEST(RethrowAtLine, AttachesTheLineOnlyWhereNoneIsKnown) {
  using zarvo::SemanticError;
  const Value seven = Value::integer(7);
  // a line-less SemanticError gets the line and keeps its data entry
  SemanticError moved = rethrown_at<SemanticError>(seven, [] {
    throw SemanticError("Parameter 'p' has 2 items").for_data_entry("p");
  });
  EXPECT_STREQ(moved.what(), "Semantic Error (Line 7): Parameter 'p' has 2 items");
  EXPECT_EQ(moved.data_entry(), "p");
  // a line it already has wins over the construct's
  EXPECT_EQ(rethrown_at<SemanticError>(seven, [] { throw SemanticError("x", Value::integer(3)); }).lineno(),
            Value::integer(3));
  // without a line (None or 0) the error stays as it was
  EXPECT_STREQ(rethrown_at<SemanticError>(Value(), [] { throw SemanticError("x"); }).what(), "Semantic Error: x");
  EXPECT_STREQ(rethrown_at<SemanticError>(Value::integer(0), [] { throw SemanticError("x"); }).what(),
               "Semantic Error: x");
  // a Python-like error keeps its type and text and carries the line
  zarvo::KeyError key = rethrown_at<zarvo::KeyError>(seven, [] { throw zarvo::KeyError(Value::str("n")); });
  EXPECT_STREQ(key.what(), "'n'");
  EXPECT_EQ(key.lineno, seven);
  EXPECT_TRUE(rethrown_at<zarvo::ValueError>(Value(), [] { throw zarvo::ValueError("v"); }).lineno.is_none());
  // memory that runs out is the construct's error
  EXPECT_STREQ(rethrown_at<SemanticError>(seven, [] { throw std::bad_alloc(); }).message().c_str(),
               zarvo::kOutOfMemory);
  EXPECT_EQ(rethrown_at<SemanticError>(seven, [] { std::vector<int>().reserve(std::size_t(-1)); }).lineno(), seven);
  // anything else passes unchanged
  EXPECT_STREQ(rethrown_at<std::logic_error>(seven, [] { throw std::logic_error("bug"); }).what(), "bug");
}

TEST(Value, LargeDictsIndexAndEraseLikeSmallOnes) {
  // Past a handful of keys the dict switches to a hash index; lookups by
  // Value and by text, replacement in place and erase must not notice.
  Value d = Value::dict();
  auto key = [](int k) {  // one buffer (GCC 12 misreads "k" + to_string(k) under -O3)
    std::string text = "k";
    text += std::to_string(k);
    return text;
  };
  for (int k = 0; k < 20; ++k) d.as_dict().set(Value::str(key(k)), Value::integer(k));
  d.as_dict().set(Value::str("k3"), Value::integer(-3));
  ASSERT_EQ(d.as_dict().size(), 20u);
  EXPECT_EQ(d.as_dict().items()[3].second, Value::integer(-3));
  ASSERT_TRUE(d.as_dict().erase(Value::str("k0")));
  for (int k = 1; k < 12; ++k) ASSERT_TRUE(d.as_dict().erase(Value::str(key(k))));
  ASSERT_EQ(d.as_dict().size(), 8u);
  EXPECT_EQ(d.as_dict().items()[0].first.as_str(), "k12");
  EXPECT_EQ(*d.as_dict().find(std::string_view("k19")), Value::integer(19));
  EXPECT_EQ(d.as_dict().find(std::string_view("k5")), nullptr);
  d.as_dict().set(Value::real(1.0), Value::none());
  d.as_dict().set(Value::boolean(true), Value::str("t"));
  EXPECT_EQ(d.as_dict().size(), 9u);
  EXPECT_EQ(d.as_dict().find(Value::integer(1))->as_str(), "t");
  EXPECT_THROW(d.as_dict().find(Value::list()), zarvo::TypeError);
  // An unhashable key is refused by set as well, and the dict stays as it was.
  EXPECT_THROW(d.as_dict().set(Value::tuple_of({Value::integer(1), Value::list()}), Value::none()), zarvo::TypeError);
  EXPECT_THROW(d.as_dict().set(Value::dict(), Value::none()), zarvo::TypeError);
  EXPECT_EQ(d.as_dict().size(), 9u);
  EXPECT_EQ(d.as_dict().find(Value::integer(1))->as_str(), "t");
}

TEST(Value, DeepTreesAreDestroyedWithoutRecursion) {
  // Lists, tuples and dicts nested far deeper than the stack could unwind
  // one destructor per level.
  Value v = Value::integer(1);
  for (int i = 0; i < 1000000; ++i) {
    switch (i % 3) {
      case 0: v = Value::list_of({v, Value::integer(i)}); break;
      case 1: v = Value::tuple_of({Value::str("t"), v}); break;
      default: {
        Value d = Value::dict();
        d.as_dict().set("child", v);
        v = d;
      }
    }
  }
  Value shared = v;  // a second owner: nothing is freed twice
  v = Value();
  shared = Value();
  SUCCEED();
}

TEST(Value, IsSixteenBytes) { EXPECT_EQ(sizeof(Value), 16u); }

TEST(Value, ReferencesAreCountedAndTheLastOneFrees) {
  Value a = Value::dict();
  EXPECT_EQ(a.dict_ptr().use_count(), 1);
  {
    Value b = a;
    Value c = b;
    EXPECT_EQ(a.dict_ptr().use_count(), 3);
    EXPECT_TRUE(c.same_object(a));
  }
  EXPECT_EQ(a.dict_ptr().use_count(), 1);
  Value moved = std::move(a);
  EXPECT_EQ(moved.dict_ptr().use_count(), 1);
  Value s = Value::str("text");
  Value t = s;
  t = Value::str("other");  // assignment drops the old reference
  EXPECT_EQ(s.as_str(), "text");
  EXPECT_EQ(t.as_str(), "other");
}

TEST(Value, CopiedContainerStartsItsOwnCount) {
  Value d = Value::dict();
  for (int k = 0; k < 12; ++k) d.as_dict().set(Value::integer(k), Value::integer(-k));
  zarvo::DictData copy = d.as_dict();
  copy.set(Value::integer(100), Value::none());
  EXPECT_EQ(d.as_dict().size(), 12u);
  EXPECT_EQ(copy.size(), 13u);
  EXPECT_EQ(*copy.find(Value::integer(11)), Value::integer(-11));
  EXPECT_EQ(d.dict_ptr().use_count(), 1);
}

// Lookups must find every key whatever the dict's size and reservation: a
// reserved index that is still empty, the switch from scanning to hashing,
// and erasing back below it.
TEST(Value, DictFindsKeysAcrossSizesAndReservations) {
  for (std::size_t reserved : {0u, 3u, 20u}) {
    for (int count : {1, 2, 3, 7, 8, 9, 10, 30}) {
      Value d = Value::dict();
      if (reserved) d.as_dict().reserve(reserved);
      for (int k = 0; k < count; ++k) d.as_dict().set("k" + std::to_string(k), Value::integer(k));
      ASSERT_EQ(d.as_dict().size(), static_cast<std::size_t>(count));
      for (int k = 0; k < count; ++k) {
        const Value* v = d.as_dict().find(std::string_view("k" + std::to_string(k)));
        ASSERT_NE(v, nullptr) << "reserved " << reserved << ", count " << count << ", key " << k;
        EXPECT_EQ(*v, Value::integer(k));
      }
      EXPECT_EQ(d.as_dict().find(std::string_view("missing")), nullptr);
      for (int k = 0; k < count; k += 2) ASSERT_TRUE(d.as_dict().erase(Value::str("k" + std::to_string(k))));
      for (int k = 1; k < count; k += 2) EXPECT_EQ(*d.get("k" + std::to_string(k)), Value::integer(k));
      for (int k = 0; k < count; k += 2) EXPECT_FALSE(d.has("k" + std::to_string(k)));
    }
  }
}

// Keys written in the code that are field names carry a number, and a look-up
// compares numbers where both sides have one, texts otherwise: a numbered key
// and a plain text of the same name must be one key, in every dict size (the
// linear scan below 9 entries, the hash index above), in copies, and in order.
TEST(Value, NumberedFieldNamesAreTheSameKeysAsPlainTexts) {
  using zarvo::Key;
  static constexpr Key kKeys[] = {"type", "left", "name", "op", "right", "lineno", "value",
                                  "label", "iterators", "other_text", "expression"};
  static_assert(Key("type").number() >= 0 && Key("other_text").number() < 0);
  EXPECT_LT(Key(std::string("type")).number(), 0);  // made at run time: compared by text
  for (std::size_t count = 1; count <= std::size(kKeys); ++count) {
    for (bool numbered : {true, false}) {
      Value d = Value::dict();
      for (std::size_t k = 0; k < count; ++k)
        d.as_dict().set(numbered ? Value::key(kKeys[k]) : Value::str(std::string(kKeys[k].text())),
                        Value::integer(static_cast<std::int64_t>(k)));
      const Value copy = Value::dict();
      copy.as_dict() = d.as_dict();
      for (const Value* dict : {static_cast<const Value*>(&d), &copy}) {
        SCOPED_TRACE("count " + std::to_string(count) + (numbered ? ", numbered" : ", plain"));
        for (std::size_t k = 0; k < std::size(kKeys); ++k) {
          const Key key = kKeys[k];
          const std::string text(key.text());
          const Value* by_number = dict->get(key);
          const Value* by_text = dict->get(text);
          const Value* by_value = dict->as_dict().find(Value::str(text));
          const Value* by_numbered_value = dict->as_dict().find(Value::key(key));
          if (k < count) {
            ASSERT_NE(by_number, nullptr) << text;
            EXPECT_EQ(*by_number, Value::integer(static_cast<std::int64_t>(k))) << text;
          } else {
            EXPECT_EQ(by_number, nullptr) << text;
          }
          EXPECT_EQ(by_text, by_number) << text;
          EXPECT_EQ(by_value, by_number) << text;
          EXPECT_EQ(by_numbered_value, by_number) << text;
        }
        // A field name absent from the dict, and a text as long as one present.
        EXPECT_EQ(dict->get("end"), nullptr);
        EXPECT_EQ(dict->get("typo"), nullptr);
        EXPECT_EQ(dict->get(std::string("typo")), nullptr);
      }
      // Setting the other spelling of a present key replaces its value in place.
      d.as_dict().set(numbered ? Value::str("type") : Value::key("type"), Value::str("replaced"));
      ASSERT_EQ(d.as_dict().size(), count);
      EXPECT_EQ(d.as_dict().items()[0].first, Value::str("type"));
      EXPECT_EQ(*d.get("type"), Value::str("replaced"));
      for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(d.as_dict().items()[k].first.as_str(), kKeys[k].text());
    }
  }
}

TEST(Value, NumberedFieldNamesCompareAndHashAsTheirTexts) {
  const Value type = Value::key("type");
  EXPECT_TRUE(type.same_object(Value::key("type")));  // one shared text per name
  EXPECT_EQ(type, Value::str("type"));
  EXPECT_EQ(Value::str("type"), type);
  EXPECT_NE(type, Value::key("name"));
  EXPECT_NE(type, Value::str("typo"));
  EXPECT_EQ(type.hash(), Value::str("type").hash());
  EXPECT_EQ(Value::key(zarvo::Key(std::string("type"))), type);
  EXPECT_EQ(Value::key("not_a_field_name").as_str(), "not_a_field_name");
}
