/*
 * Checks how iterator specifications become loop members, against one shared set of declarations
 * and data. The static path turns each iterator into its own member list, independent of the
 * others, while the dynamic path walks the combinations so that a later range can use an earlier
 * variable. Both rest on bound evaluation, which is tested separately with and without loop
 * values. Results are compared as Python repr texts, which show the difference between 2 and 2.0
 * or between a list and a tuple. Bad input is expected to raise an error that names the cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/generator.hpp"
#include "sparse/vars/variables.hpp"
#include "node_builder.hpp"

using zarvo::Value;
using zarvo::sparse::IterationDomains;
using zarvo::sparse::LoopMembers;
using zarvo::sparse::SciPyCSCCodeGenerator;
using zarvo::sparse::testing::node;

namespace {

Value str(const char* s) { return Value::str(s); }
// Whole and fractional numbers get separate builders because the kind matters: 2 and 2.0 print
// differently and the bound checks treat floats on their own.
Value i(std::int64_t v) { return Value::integer(v); }
Value f(double v) { return Value::real(v); }

Value list(std::initializer_list<Value> items) { return Value::list_of(items); }

// Takes a ready Value and not a number, so that a test can also build a malformed literal, such as
// a number node holding the text "5".
Value num(Value v) { return node({{"type", str("number")}, {"value", v}}); }
Value name(const char* n) { return node({{"type", str("name")}, {"value", str(n)}}); }
Value binop(const char* op, Value l, Value r) {
  return node({{"type", str("binop")}, {"op", str(op)}, {"left", l}, {"right", r}});
}
// Both ends belong to the range, and a start above the end means no members.
Value range_spec(Value s, Value e) { return node({{"type", str("range_specifier")}, {"start", s}, {"end", e}}); }
// The kind is a parameter because the same name is looked up as a set, a range or a set dimension,
// and the two paths do not accept the same kinds.
Value named(const char* kind, const char* n) { return node({{"type", str(kind)}, {"name", str(n)}}); }
// With no dimensions the node stands for the family itself, whose members are its keys. With one,
// it stands for the set stored under that index.
Value indexed_set(const char* n, std::initializer_list<Value> dims) {
  return node({{"type", str("indexed_set")}, {"name", str(n)}, {"dimensions", list(dims)}});
}
Value it(const char* var, Value rng) { return node({{"iterator", str(var)}, {"range", rng}}); }
// An index that is a loop variable, looked up in the environment, in contrast to the literal index
// built below.
Value ref(const char* n) { return node({{"type", str("name_reference_index")}, {"name", str(n)}}); }
Value lit(Value v) { return node({{"type", str("number_literal_index")}, {"value", v}}); }

// Owns a generator over the given declarations and data, with no constraints, and renders the
// results of both paths as text. The domains object is fetched from the generator at each use, so
// the fixture must outlive whatever it returns by reference.
struct Fixture {
  explicit Fixture(Value decls, Value data = Value::dict())
      : gen(node({{"declarations", decls}, {"constraints", list({})}}), data) {}
  SciPyCSCCodeGenerator gen;
  IterationDomains& d() { return gen.domains(); }
  // Gives the variable names and the member lists, as in "['i'] [[1, 2, 3]]". The environment is
  // None by default, as static ranges can do without loop values.
  std::string unroll(std::initializer_list<Value> specs, Value env = Value()) {
    auto u = d().unroll_iterators(list(specs), env);
    std::vector<Value> ranges;
    // Copies each member out by index, since a range may be held by its ends only. That is fine
    // for the short ranges used here; the very wide one is tested without this helper.
    for (const LoopMembers& members : u.loop_ranges) {
      std::vector<Value> items;
      for (std::size_t k = 0; k < members.size(); ++k) items.push_back(members[k]);
      ranges.push_back(Value::list(std::move(items)));
    }
    return zarvo::py_repr(Value::list(u.loop_vars)) + " " + zarvo::py_repr(Value::list(std::move(ranges)));
  }
  // Joins the index tuples in the order they are visited. No combinations give an empty text,
  // while an empty iterator list would give "()". The default environment is an empty mapping, not
  // None.
  std::string dynamic(std::initializer_list<Value> specs, Value env = Value::dict()) {
    std::string out;
    for (const auto& snap : d().iterate_iterators_dynamic(list(specs), env)) {
      if (!out.empty()) out += " ";
      out += zarvo::py_repr(snap.idx_tuple);
    }
    return out;
  }
};

// Returns the message of a SemanticError, or a marker that equals no expected message if the call
// succeeds. Other exception types are not caught, which is why TypeError is tested with
// EXPECT_THROW.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const zarvo::SemanticError& e) {
    return e.message();
  }
  return "<no SemanticError>";
}

// One declaration for each case of the lookup: a range whose end comes from the data, a range with
// neither ends nor data, sets with and without a value, a set that the data overrides, and a set
// of tuples.
Value decls() {
  return list({node({{"type", str("range_declaration_inline")}, {"name", str("R")}, {"start", num(i(1))}, {"end", name("n")}}),
               node({{"type", str("range_declaration_external")}, {"name", str("Ext")}}),
               node({{"type", str("set_declaration")}, {"name", str("Decl")}, {"value", list({str("p"), str("q")})}}),
               node({{"type", str("set_declaration")}, {"name", str("Empty")}}),
               node({{"type", str("typed_set")}, {"name", str("Typed")}, {"value", list({i(9)})}}),
               node({{"type", str("set_of_tuples")}, {"name", str("Pairs")}, {"value", list({list({i(1), str("a")})})}})});
}

// ByKey is a mapping with integer keys and ByPos a list, so the same index syntax meets both ways
// of storing a family. Scalar is no collection at all, and Keyed wraps its members under
// "elements". "Ext" and "Missing" are absent on purpose.
Value data() {
  Value d = Value::dict();
  d.as_dict().set("n", i(3));
  d.as_dict().set("Typed", list({i(4), i(5)}));
  Value by_key = Value::dict();
  by_key.as_dict().set(i(1), list({str("a")}));
  by_key.as_dict().set(i(2), list({str("b"), str("c")}));
  d.as_dict().set("ByKey", by_key);
  d.as_dict().set("ByPos", list({list({i(10)}), list({i(20), i(21)})}));
  d.as_dict().set("Scalar", i(7));
  Value keyed_set = Value::dict();
  keyed_set.as_dict().set("elements", list({str("u"), str("v")}));
  d.as_dict().set("Keyed", keyed_set);
  return d;
}

}  // namespace

TEST(StaticDomains, RangesSetsAndArraysOfSets) {
  Fixture fx(decls(), data());
  // Without iterators both lists are empty. The dynamic path differs here: it still yields one
  // empty combination.
  EXPECT_EQ(fx.unroll({}), "[] []");
  // From 5 to 3 there is nothing to visit: the variable is kept with an empty list and no error is
  // raised.
  EXPECT_EQ(fx.unroll({it("i", range_spec(num(i(5)), num(i(3))))}), "['i'] [[]]");
  // Whole floats are their ints; a fraction is refused, never cut to an int.
  EXPECT_EQ(fx.unroll({it("i", range_spec(num(f(1.0)), num(f(3.0))))}), "['i'] [[1, 2, 3]]");
  EXPECT_THROW(fx.unroll({it("i", range_spec(num(f(1.5)), num(f(3.7))))}), zarvo::SemanticError);
  // A range can be reached as a named set and a set as a named range, as the declaration decides.
  // Using i twice shows that variables are kept by position and not merged by name.
  EXPECT_EQ(fx.unroll({it("i", named("named_set", "R")), it("i", named("named_range", "Decl"))}),
            "['i', 'i'] [[1, 2, 3], ['p', 'q']]");
  // A set declared without a value is empty. For Typed the data's [4, 5] replaces the declared
  // [9].
  EXPECT_EQ(fx.unroll({it("e", named("named_set", "Empty")), it("t", named("named_set", "Typed"))}),
            "['e', 't'] [[], [4, 5]]");
  // The pair is stored as a list but comes out as a tuple, which can serve as an index key.
  EXPECT_EQ(fx.unroll({it("p", named("named_set", "Pairs"))}), "['p'] [[(1, 'a')]]");
  // In order: the keys of the mapping; the second list, as 2.0 counts as position 2; nothing for
  // an index on a plain number; nothing for an absent family used without an index. An index on an
  // absent family is an error instead.
  EXPECT_EQ(fx.unroll({it("s", indexed_set("ByKey", {})), it("s", indexed_set("ByPos", {lit(f(2.0))})),
                       it("s", indexed_set("Scalar", {lit(i(1))})), it("s", indexed_set("Missing", {}))}),
            "['s', 's', 's', 's'] [[1, 2], [20, 21], [], []]");
  Value env = Value::dict();
  env.as_dict().set("k", i(2));
  // k = 2 comes from the environment and selects the entry under key 2, not the second entry by
  // position.
  EXPECT_EQ(fx.unroll({it("s", indexed_set("ByKey", {ref("k")}))}, env), "['s'] [['b', 'c']]");
}

TEST(StaticDomains, Errors) {
  Fixture fx(decls(), data());
  EXPECT_EQ(error_text([&] { fx.unroll({it("i", named("named_range", "Ext"))}); }), "Not found: range or set 'Ext'");
  // The static path refuses this kind, although the dynamic path accepts it.
  EXPECT_EQ(error_text([&] { fx.unroll({it("i", named("named_set_dimension", "Typed"))}); }),
            "Unsupported iterator range type type: named_set_dimension"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  // A bound never sees loop values, and a name missing from the data is no
  // silent 1.
  Value env = Value::dict();
  env.as_dict().set("j", i(2));
  EXPECT_NE(error_text([&] { fx.unroll({it("i", range_spec(num(i(1)), name("j")))}, env); })
                .find("Range bound 'j' has no value in the data"),
            std::string::npos);
  // List positions start at 1: 0 and negative positions never wrap around.
  EXPECT_NE(error_text([&] { fx.unroll({it("s", indexed_set("ByPos", {lit(i(0))}))}); }).find("positions start at 1"),
            std::string::npos);
  // A position past the end, a fractional one, a key a mapping lacks, and any index of a
  // family the data lacks are refused naming the family and the index.
  EXPECT_EQ(error_text([&] { fx.unroll({it("s", indexed_set("ByPos", {lit(i(3))}))}); }),
            "No value is given for ByPos[3]: the index is outside the data or the declared range of 'ByPos'.");
  EXPECT_EQ(error_text([&] { fx.unroll({it("s", indexed_set("ByPos", {lit(f(1.5))}))}); }),
            "No value is given for ByPos[1.5]: the index is outside the data or the declared range of 'ByPos'.");
  EXPECT_EQ(error_text([&] { fx.unroll({it("s", indexed_set("ByKey", {lit(i(0))}))}); }),
            "No value is given for ByKey[0]: the index is outside the data or the declared range of 'ByKey'.");
  EXPECT_EQ(error_text([&] { fx.unroll({it("s", indexed_set("Missing", {lit(i(1))}))}); }),
            "No value is given for Missing[1]: the index is outside the data or the declared range of 'Missing'.");
  // A tuple in place of the iterator list is a wrong call and not a fault in the model, hence
  // TypeError and not SemanticError.
  EXPECT_THROW(fx.d().unroll_iterators(Value::tuple(), Value()), zarvo::TypeError);
}

TEST(StaticDomains, RangesAreHeldByTheirEnds) {
  // A loop over a range walks it by its ends: no list of its members is made.
  Fixture fx(decls(), data());
  // Calls the domains directly, because the fixture's helper would copy out every member.
  auto u = fx.d().unroll_iterators(list({it("i", range_spec(num(i(1)), name("n")))}), Value());
  ASSERT_TRUE(u.loop_ranges[0].is_whole());
  EXPECT_EQ(u.loop_ranges[0].start(), 1);
  EXPECT_EQ(u.loop_ranges[0].size(), 3u);
  EXPECT_EQ(zarvo::py_repr(u.loop_ranges[0][2]), "3");
  // The size is 100000000 + 2000000000 + 1 = 2100000001. The last position, 2100000000, is
  // computed from the start: -2000000000 + 2100000000 = 100000000. Storing the members would take
  // gigabytes.
  auto wide = fx.d().unroll_iterators(list({it("i", range_spec(num(i(-2000000000)), num(i(100000000))))}), Value());
  EXPECT_EQ(wide.loop_ranges[0].size(), 2100000001u);
  EXPECT_EQ(zarvo::py_repr(wide.loop_ranges[0][2100000000]), "100000000");
}

TEST(RangeBounds, ConstantEvaluation) {
  Fixture fx(decls(), data());
  // 7 * 0.5 gives 3.5, and no rounding takes place at this stage.
  EXPECT_EQ(zarvo::py_repr(fx.d().eval_bound(binop("*", num(i(7)), num(f(0.5))))), "3.5");
  EXPECT_EQ(zarvo::py_repr(fx.d().eval_bound(name("n"))), "3");
  Value mins = node({{"type", str("minl")}, {"args", list({num(i(3)), num(i(1)), num(i(2))})}});
  Value maxs = node({{"type", str("maxl")}, {"args", list({num(i(3)), num(i(1)), num(i(2))})}});
  EXPECT_EQ(zarvo::py_repr(fx.d().eval_bound(mins)), "1");
  EXPECT_EQ(zarvo::py_repr(fx.d().eval_bound(maxs)), "3");
  // Division as everywhere in the model; whether the end is whole is the caller's check.
  EXPECT_EQ(zarvo::py_repr(fx.d().eval_bound(binop("/", num(i(4)), num(i(2))))), "2.0");
  // 5 / 2 stays 2.5 here, whereas the dynamic variant refuses a final value that is not whole.
  EXPECT_EQ(zarvo::py_repr(fx.d().eval_bound(binop("/", num(i(5)), num(i(2))))), "2.5");
  // Only arithmetic can form a bound, so a comparison is refused by the name of its operator.
  EXPECT_EQ(error_text([&] { fx.d().eval_bound(binop("<", num(i(4)), num(i(2)))); }),
            "Unsupported operator in index bound binop: <"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  // A bare value is not an expression node. The message names its Python type because there is no
  // node type to show.
  EXPECT_EQ(error_text([&] { fx.d().eval_bound(i(5)); }),
            "Unsupported expr in index bound type: <class 'int'>"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  // The smallest of no values does not exist, so an empty argument list is refused and no default
  // is made up.
  EXPECT_EQ(error_text([&] { fx.d().eval_bound(node({{"type", str("minl")}, {"args", list({})}})); }),
            "Unsupported expr in index bound type: minl"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
}

TEST(RangeBounds, DynamicEvaluation) {
  Fixture fx(decls(), data());
  Value env = Value::dict();
  // The environment's n = 10 competes with n = 3 in the data, so the results below show which of
  // the two was read.
  env.as_dict().set("n", i(10));
  auto dyn = [&](Value e) { return fx.d().eval_bound_dynamic(e, env); };
  // A range end is a whole number: a whole quotient or float is its int, any
  // other value is refused rather than rounded.
  EXPECT_EQ(dyn(binop("/", num(i(8)), num(i(2)))), 4);
  // 7 / 2 is 3.5 on the way, and times 2 it is 7 again. Only the final value must be whole, so
  // rounding the quotient early would give a wrong 6 or 8.
  EXPECT_EQ(dyn(binop("*", binop("/", num(i(7)), num(i(2))), num(i(2)))), 7);
  EXPECT_EQ(dyn(num(f(-3.0))), -3);
  // The message quotes the expression as well as its value, so a reader can find the bound in the
  // model.
  EXPECT_EQ(error_text([&] { dyn(binop("/", num(i(7)), num(i(2)))); }),
            "Range bound must be integer-valued: 7 / 2 is 3.5. Hint: use integer-valued literals, "
            "parameters, or expressions for all range bounds.");
  EXPECT_EQ(error_text([&] { dyn(num(f(-2.9))); }),
            "Range bound must be integer-valued: -2.9 is -2.9. Hint: use integer-valued literals, "
            "parameters, or expressions for all range bounds.");
  EXPECT_EQ(dyn(name("n")), 10);  // the environment before the data
  // R ends at n, yet the result is 3 and not 10: the declared end is evaluated from the data,
  // untouched by the loop value of the same name.
  EXPECT_EQ(dyn(name("R")), 3);   // a range stands for its last value
  // A digit text inside a number node is not converted, even though it looks like a number.
  EXPECT_EQ(error_text([&] { dyn(num(str("5"))); }),
            "Unsupported number literal in index bound type: <class 'str'>"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  EXPECT_EQ(error_text([&] { dyn(name("nowhere")); }), "Unsupported name in index bound type: nowhere"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  // The right operand is missing, which makes the tree malformed, so the error is a TypeError and
  // not a message about the model.
  EXPECT_THROW(dyn(node({{"type", str("binop")}, {"op", str("+")}, {"left", num(i(1))}})), zarvo::TypeError);
}

TEST(DynamicDomains, CombinationsUnderEarlierValues) {
  Fixture fx(decls(), data());
  // The range of j starts at the current i, which gives 3 + 2 + 1 = 6 pairs. The last iterator
  // moves fastest.
  EXPECT_EQ(fx.dynamic({it("i", range_spec(num(i(1)), num(i(3)))), it("j", range_spec(name("i"), num(i(3))))}),
            "(1, 1) (1, 2) (1, 3) (2, 2) (2, 3) (3, 3)");
  // For i = 1 the range 1..0 is empty, so that value of i adds no pair and the walk goes on
  // without an error.
  EXPECT_EQ(fx.dynamic({it("i", range_spec(num(i(-1)), num(i(1)))), it("j", range_spec(name("i"), num(i(0))))}),
            "(-1, -1) (-1, 0) (0, 0)");
  // k runs over the keys of the mapping, and each key then selects the set that s walks: one
  // member under 1, two under 2.
  EXPECT_EQ(fx.dynamic({it("k", indexed_set("ByKey", {})), it("s", indexed_set("ByKey", {ref("k")}))}),
            "(1, 'a') (2, 'b') (2, 'c')");
  // The values of k serve as positions counted from 1, so k = 1 picks [10] and k = 2 picks [20,
  // 21].
  EXPECT_EQ(fx.dynamic({it("k", range_spec(num(i(1)), num(i(2)))), it("s", indexed_set("ByPos", {ref("k")}))}),
            "(1, 10) (2, 20) (2, 21)");
  // The members of Keyed are read from its "elements" entry, not from its keys. The tuple (1, 'a')
  // stays one component of the index and is not spread over two.
  EXPECT_EQ(fx.dynamic({it("a", named("named_set", "Keyed")), it("b", named("named_set_dimension", "Pairs")),
                        it("c", named("named_range", "R"))}),
            "('u', (1, 'a'), 1) ('u', (1, 'a'), 2) ('u', (1, 'a'), 3) ('v', (1, 'a'), 1) ('v', (1, 'a'), 2) "
            "('v', (1, 'a'), 3)");
  // An unknown set gives no combinations, in contrast to the unknown range below.
  EXPECT_EQ(fx.dynamic({it("a", named("named_set", "Unknown"))}), "");
  // An unknown range is an error, not an empty loop that drops its constraints.
  EXPECT_THROW(fx.dynamic({it("a", named("named_range", "Unknown"))}), zarvo::SemanticError);
}

TEST(DynamicDomains, EnvironmentsAreSnapshots) {
  Fixture fx(decls(), data());
  Value outer = Value::dict();
  outer.as_dict().set("x", str("outer"));
  outer.as_dict().set("k", i(2));
  // With no iterators there is exactly one combination, the empty one, so a body without loops is
  // still handled once.
  auto none = fx.d().iterate_iterators_dynamic(list({}), outer);
  ASSERT_EQ(none.size(), 1u);
  // Even then the environment is a copy, so a caller may change it without touching the outer one.
  EXPECT_FALSE(none[0].env.same_object(outer));
  EXPECT_EQ(zarvo::py_repr(none[0].idx_tuple), "()");
  // The end k is found in the outer environment, so x takes the values 1 and 2.
  auto snaps = fx.d().iterate_iterators_dynamic(list({it("x", range_spec(num(i(1)), name("k")))}), outer);
  ASSERT_EQ(snaps.size(), 2u);
  // An iterator hides the outer value of its name in every snapshot.
  EXPECT_EQ(zarvo::py_repr(snaps[0].env), "{'x': 1, 'k': 2}");
  // Each snapshot keeps its own x. The repr also pins the key order, which differs from the first
  // snapshot: here x stands last.
  EXPECT_EQ(zarvo::py_repr(snaps[1].env), "{'k': 2, 'x': 2}");
  // The outer mapping still holds its own x after the walk, so the iterator's value never leaks
  // out.
  EXPECT_EQ(zarvo::py_repr(outer), "{'x': 'outer', 'k': 2}");
}

TEST(DynamicDomains, Errors) {
  Fixture fx(decls(), data());
  EXPECT_EQ(error_text([&] { fx.dynamic({it("a", named("foo", "R"))}); }),
            "Unsupported iterator range type type: foo"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  // An iterator without a "range" key is reported as type None by the same message and does not
  // end in a missing-key error.
  EXPECT_EQ(error_text([&] { fx.dynamic({node({{"iterator", str("a")}})}); }),
            "Unsupported iterator range type type: None"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  // The rule on positions is the same as on the static path: -1 does not mean the last entry, as
  // it would in Python.
  EXPECT_NE(error_text([&] { fx.dynamic({it("s", indexed_set("ByPos", {lit(i(-1))}))}); }).find("positions start at 1"),
            std::string::npos);
  EXPECT_EQ(error_text([&] { fx.dynamic({it("s", indexed_set("ByPos", {lit(i(5))}))}); }),
            "No value is given for ByPos[5]: the index is outside the data or the declared range of 'ByPos'.");
  EXPECT_EQ(error_text([&] { fx.dynamic({it("s", indexed_set("ByKey", {lit(i(3))}))}); }),
            "No value is given for ByKey[3]: the index is outside the data or the declared range of 'ByKey'.");
  // An index on an absent family is an error here too. An empty loop would silently drop the
  // constraints that depend on it.
  EXPECT_EQ(error_text([&] { fx.dynamic({it("s", indexed_set("Missing", {lit(i(1))}))}); }),
            "No value is given for Missing[1]: the index is outside the data or the declared range of 'Missing'.");
}

// The switch reads false before the build and false again after it, so a value set during the
// build must not outlast it. The model has no constraints, so this holds even when there is
// nothing to build.
TEST(ConstraintBuildSwitch, OffOutsideTheConstraintBuild) {
  Fixture fx(decls(), data());
  EXPECT_FALSE(fx.gen.allow_symbolic_bool());
  fx.gen.build_constraints();
  EXPECT_FALSE(fx.gen.allow_symbolic_bool());
}
