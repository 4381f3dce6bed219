/*
 * Checks how Symbols::eval_expr folds expression nodes into a linear form: coefficients by column
 * name plus a constant that may be a number, a text or a tuple. Small helpers write nodes as
 * Python-style literal text, lit() parses them, and the Ops fixture evaluates them against Host,
 * an in-memory model with three columns. ev() renders a result as text and err() returns the
 * message of a SemanticError, so the cases mostly compare strings. Host also holds the symbolic
 * flag, which decides whether an undecided comparison is an error or stays open as text, and a
 * count of domain expansions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/eval/index_text.hpp"
#include "sparse/eval/symbols.hpp"

using zarvo::Value;
using zarvo::sparse::LinearForm;
using zarvo::sparse::Symbols;
using zarvo::sparse::UnrolledIterators;

namespace {

// A malformed node text throws std::runtime_error, which the SemanticError handler in err() does
// not catch, so a typing slip in a case can't pass as an expected evaluation error.
Value lit(const std::string& text) {
  std::optional<Value> v = zarvo::sparse::literal_eval_text(text);
  if (!v) throw std::runtime_error("not a literal: " + text);
  return *v;
}

// Node texts, to keep the cases readable.
std::string n(const std::string& v) { return "{'type': 'number', 'value': " + v + "}"; }
// The name is pasted between single quotes without escaping, so it must not contain a quote or a
// backslash. The same holds for s() and the other helpers that quote their argument.
std::string nm(const std::string& v) { return "{'type': 'name', 'value': '" + v + "'}"; }
std::string s(const std::string& v) { return "{'type': 'string_literal', 'value': '" + v + "'}"; }
std::string b(bool v) { return std::string("{'type': 'boolean_literal', 'value': ") + (v ? "True" : "False") + "}"; }
// With boolean set, the node also carries 'sem_type': 'boolean', which marks a comparison used as
// a truth value inside another node. Operands are finished node texts, so calls nest freely.
std::string bin(const std::string& op, const std::string& l, const std::string& r, bool boolean = false) {
  return "{'type': 'binop', 'op': '" + op + "', 'left': " + l + ", 'right': " + r +
         (boolean ? ", 'sem_type': 'boolean'" : "") + "}";
}
std::string conn(const std::string& kind, const std::string& l, const std::string& r) {
  return "{'type': '" + kind + "', 'left': " + l + ", 'right': " + r + "}";
}
std::string neg(const std::string& v) { return "{'type': 'not', 'value': " + v + "}"; }
std::string tup(const std::string& members) { return "{'type': 'tuple_literal', 'elements': [" + members + "]}"; }
std::string call(const std::string& fn, const std::string& args) {
  return "{'type': '" + fn + "', 'args': [" + args + "]}";
}
std::string range_it(const std::string& var, int from, int to) {
  return "{'iterator': '" + var + "', 'range': {'type': 'range_specifier', 'start': " + n(std::to_string(from)) +
         ", 'end': " + n(std::to_string(to)) + "}}";
}
std::string set_it(const std::string& var, const std::string& set) {
  return "{'iterator': '" + var + "', 'range': {'type': 'named_set', 'name': '" + set + "'}}";
}
// Without a filter the 'index_constraint' key is left out altogether instead of being written with
// an empty value.
std::string sum(const std::string& iters, const std::string& body, const std::string& filter = "") {
  return "{'type': 'sum', 'iterators': [" + iters + "], 'expression': " + body +
         (filter.empty() ? "" : ", 'index_constraint': " + filter) + "}";
}

// Columns x, y and z; data sets as lists; ranges with number bounds.
struct Host : zarvo::sparse::SymbolHost {
  // z is missing from these declarations but has a column in names and index below; the long chain
  // case uses it as a variable.
  Value ast = lit("{'declarations': [{'type': 'dvar', 'name': 'x'}, {'type': 'dvar', 'name': 'y'}]}");
  Value data = lit("{'S': ['a', 'b'], 'p': 2.5, 'word': 'w'}");
  std::vector<std::string> names{"x", "y", "z"};
  // Must agree with names: each number is the position of that name in the vector.
  std::unordered_map<std::string, std::int64_t> index{{"x", 0}, {"y", 1}, {"z", 2}};
  std::optional<Value> tuple_types;
  zarvo::NullLogSink log;
  // Returned by allow_symbolic_bool(). While false, a comparison that depends on a column raises a
  // "Non-ground boolean" error; while true, it yields a text constant such as '(0.0) <= (3.0)'.
  bool symbolic = false;
  int unrolls = 0;

  const Value& model_ast() const override { return ast; }
  Value& model_data() override { return data; }
  // Returns a pointer into the map, or null for a name without a column. The pointer stays good
  // because no case changes index.
  const std::int64_t* column_index(std::string_view name) const override {
    auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : &it->second;
  }
  std::size_t column_count() const override { return names.size(); }
  const std::string& column_name(std::size_t k) const override { return names[k]; }
  const std::optional<Value>& tuple_type_registry() const override { return tuple_types; }
  zarvo::LogSink& sparse_log() override { return log; }
  bool allow_symbolic_bool() const override { return symbolic; }
  // Fills loop_vars and loop_ranges in step: the range at position k belongs to the variable at
  // position k, so each iterator must push exactly one of both. The environment argument is
  // ignored, which works because range bounds here are number nodes whose 'value' is read
  // directly.
  UnrolledIterators unroll_iterators(const Value& iterators, const Value&) override {
    ++unrolls;
    UnrolledIterators u;
    for (const Value& spec : iterators.items()) {
      const Value& rng = zarvo::sparse::subscript(spec, "range");
      u.loop_vars.push_back(zarvo::sparse::subscript(spec, "iterator"));
      // A named set is taken whole from the model data, so 'S' gives the members 'a' and 'b'.
      if (zarvo::sparse::get(rng, "type") == Value::str("named_set")) {
        u.loop_ranges.push_back(zarvo::sparse::LoopMembers::listed(
            zarvo::sparse::subscript(data, zarvo::sparse::subscript(rng, "name").as_str())));
        continue;
      }
      std::vector<Value> values;
      // The end bound is included: 1 to 3 gives 1, 2, 3. For 3 to 1 the loop body never runs and
      // an empty list is still pushed, which keeps the two vectors in step.
      for (std::int64_t k = zarvo::sparse::subscript(zarvo::sparse::subscript(rng, "start"), "value").as_int();
           k <= zarvo::sparse::subscript(zarvo::sparse::subscript(rng, "end"), "value").as_int(); ++k)
        values.push_back(Value::integer(k));
      u.loop_ranges.push_back(zarvo::sparse::LoopMembers::listed(Value::list(std::move(values))));
    }
    return u;
  }
};

// GoogleTest builds a new fixture for each test, so the flag and the counter start afresh. host
// must be declared before symbols, because members are initialized in declaration order and
// symbols is constructed from host.
struct Ops : ::testing::Test {
  Host host;
  Symbols symbols{host};
  // "({'x': 3.0}, 0.0)"-style text of an evaluation.
  std::string ev(const std::string& node, const std::string& env = "{}") {
    LinearForm f = symbols.eval_expr(lit(node), lit(env));
    std::string out = "({";
    bool first = true;
    for (const auto& [column, coef] : f.coeffs) {
      if (!first) out += ", ";
      first = false;
      out += "'" + column + "': " + zarvo::float_repr(coef);
    }
    // py_repr keeps the kind of the constant visible: 6 is an integer, 6.0 a float, and a text
    // appears in quotes. The expected strings therefore check the type as well as the value.
    return out + "}, " + zarvo::py_repr(f.value) + ")";
  }
  // The message of the SemanticError that the evaluation raises.
  std::string err(const std::string& node, const std::string& env = "{}") {
    try {
      ev(node, env);
    } catch (const zarvo::SemanticError& e) {
      return e.message();
    }
    // Returned when the evaluation succeeds, so a case that expected an error fails with a
    // readable text. Exceptions of other kinds pass through to the test.
    return "<no SemanticError>";
  }
  // Runs f with open truth values allowed. The flag is cleared after f returns, so a case that
  // expects a SemanticError calls err() inside f, which turns it into text.
  std::string during_build(const std::function<std::string()> f) {
    host.symbolic = true;
    std::string out = f();
    host.symbolic = false;
    return out;
  }
};

const std::string kNonlinear = "Unsupported nonlinear term type: variable * variable"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.";

}  // namespace

TEST_F(Ops, Products) {
  EXPECT_EQ(ev(bin("*", n("2"), n("3"))), "({}, 6)");
  EXPECT_EQ(ev(bin("*", n("3"), nm("x"))), "({'x': 3.0}, 0.0)");
  EXPECT_EQ(ev(bin("*", bin("+", nm("x"), n("2")), n("3"))), "({'x': 3.0}, 6)");
  // A zero coefficient keeps its column in the map. That is why (0 * x) * y in the next case still
  // counts as variable times variable.
  EXPECT_EQ(ev(bin("*", n("0"), nm("x"))), "({'x': 0.0}, 0.0)");
  EXPECT_EQ(err(bin("*", bin("*", n("0"), nm("x")), nm("y"))), kNonlinear);
  EXPECT_EQ(err(bin("*", nm("x"), nm("y"))), kNonlinear);
  // A text operand turns the product into a text with both sides in parentheses; the number 2 is
  // written as the float 2.0.
  EXPECT_EQ(ev(bin("*", s("a"), n("2"))), "({}, '(a) * (2.0)')");
  EXPECT_EQ(ev(bin("*", tup(n("1") + ", " + n("2")), s("a"))), "({}, '((1, 2)) * (a)')");
}

TEST_F(Ops, TextOrTupleNeverDropsAColumn) {
  for (const std::string& node : {bin("*", s("a"), nm("x")), bin("*", nm("x"), tup(n("1"))), bin("/", s("a"), nm("x")),
                                  bin("/", bin("+", nm("x"), s("a")), n("2"))})
    EXPECT_NE(err(node).find("cannot"), std::string::npos) << node;
}

TEST_F(Ops, Quotients) {
  EXPECT_EQ(ev(bin("/", nm("x"), n("4"))), "({'x': 0.25}, 0.0)");
  EXPECT_EQ(ev(bin("/", bin("+", bin("*", n("2"), nm("x")), n("4")), n("4"))), "({'x': 0.5}, 1.0)");
  // The quotient is the left side times the reciprocal: 49 * (1 / 49) gives 0.9999999999999999 in
  // double arithmetic, where a direct division would give exactly 1.0.
  EXPECT_EQ(ev(bin("/", n("49"), n("49"))), "({}, 0.9999999999999999)");
  // 1e-12 is still accepted as a divisor, while 1e-13 in the loop below is reported as zero; these
  // two cases pin the tolerance from both sides.
  EXPECT_EQ(ev(bin("/", nm("x"), n("1e-12"))), "({'x': 1000000000000.0}, 0.0)");
  // With a text on the left no arithmetic takes place, so a zero divisor raises nothing and just
  // becomes part of the text.
  EXPECT_EQ(ev(bin("/", s("a"), n("0"))), "({}, '(a) / (0.0)')");
  const std::string by_var = "Unsupported nonlinear term type: division by variable"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.";
  EXPECT_EQ(err(bin("/", n("3"), nm("x"))), by_var);
  // 0 * y still carries the column y, so the error names division by a variable even though the
  // divisor's numeric value is zero.
  EXPECT_EQ(err(bin("/", nm("x"), bin("*", n("0"), nm("y")))), by_var);
  for (const char* zero : {"0", "1e-13"})
    EXPECT_EQ(err(bin("/", nm("x"), n(zero))).rfind("Division by zero Hint:", 0), 0u) << zero;
}

TEST_F(Ops, OrderedComparisonsAndInequality) {
  EXPECT_EQ(ev(bin("<", n("2"), n("3"))), "({}, 1.0)");
  EXPECT_EQ(ev(bin("<=", n("3"), n("3.0"))), "({}, 1.0)");
  EXPECT_EQ(ev(bin(">", n("3"), n("3"))), "({}, 0.0)");
  EXPECT_EQ(ev(bin(">=", b(true), n("1"))), "({}, 1.0)");
  EXPECT_EQ(ev(bin("!=", n("2"), n("2.0"))), "({}, 0.0)");
  EXPECT_EQ(ev(bin("!=", s("a"), s("b"))), "({}, 1.0)");
  EXPECT_EQ(ev(bin("!=", s("a"), s("a"))), "({}, 0.0)");
  const std::string non_ground = "Non-ground boolean comparison outside constraint build context";
  // Texts of the data are ordered by their character codes.
  EXPECT_EQ(ev(bin("<", s("a"), s("b"))), "({}, 1.0)");
  EXPECT_EQ(ev(bin(">=", s("a"), s("b"))), "({}, 0.0)");
  // rfind(prefix, 0) looks only at position 0, so a result of 0 means that the message starts with
  // the prefix; the rest of the message is left unchecked.
  EXPECT_EQ(err(bin("<=", nm("x"), n("3"))).rfind(non_ground, 0), 0u);
  EXPECT_EQ(err(bin("!=", tup(n("1")), n("1"))).rfind(non_ground, 0), 0u);
  EXPECT_EQ(during_build([&] { return ev(bin("<", s("a"), s("b"))); }), "({}, 1.0)");
  // The open text shows only the constant parts: x contributes 0.0, and its column appears neither
  // in the text nor in the coefficients.
  EXPECT_EQ(during_build([&] { return ev(bin("<=", nm("x"), n("3"))); }), "({}, '(0.0) <= (3.0)')");
  EXPECT_EQ(err(bin("%", n("1"), n("2"))), "Unsupported operator in binop: %"
            " Hint: rewrite this construct using the supported Zarvo subset implemented by this compiler.");
  EXPECT_THROW(ev("{'type': 'binop', 'left': " + n("1") + ", 'right': " + n("2") + "}"), zarvo::KeyError);
}

TEST_F(Ops, Equality) {
  EXPECT_EQ(ev(bin("==", n("3"), n("3.0"))), "({}, 1.0)");
  // The name i is found in the environment passed as the second argument, the way a loop index is,
  // and its integer 2 equals the float 2.0.
  EXPECT_EQ(ev(bin("==", nm("i"), n("2.0")), "{'i': 2}"), "({}, 1.0)");
  EXPECT_EQ(ev(bin("==", tup(s("a")), tup(s("a")))), "({}, 1.0)");
  // Tuples compare member by member, numbers by value: a tuple of loop
  // indices (floats here) is the member (1, 2) of a set of tuples.
  EXPECT_EQ(ev(bin("==", nm("t"), nm("u")), "{'t': (1, 2), 'u': (1.0, 2.0)}"), "({}, 1.0)");
  EXPECT_EQ(ev(bin("==", nm("t"), nm("u")), "{'t': (1, 2), 'u': (1.0, 3.0)}"), "({}, 0.0)");
  EXPECT_EQ(ev(bin("==", nm("t"), nm("u")), "{'t': (1, 'a'), 'u': (1.0, 'b')}"), "({}, 0.0)");
  const std::string non_ground = "Non-ground boolean == outside constraint build context";
  // A number never equals a text, at any time.
  EXPECT_EQ(ev(bin("==", n("2"), s("2"))), "({}, 0.0)");
  EXPECT_EQ(ev(bin("==", s("a"), s("a"))), "({}, 1.0)");
  EXPECT_EQ(err(bin("==", nm("x"), n("1"))).rfind(non_ground, 0), 0u);
  EXPECT_EQ(during_build([&] { return ev(bin("==", n("2"), s("2"))); }), "({}, 0.0)");
  EXPECT_EQ(during_build([&] { return ev(bin("==", s("a"), s("a"))); }), "({}, 1.0)");
  // Two different variables are not "equal" because both constant parts
  // are 0.0: the truth value stays open.
  EXPECT_EQ(during_build([&] { return ev(bin("==", nm("x"), nm("y"))); }), "({}, '(0.0) == (0.0)')");
}

TEST_F(Ops, InequalityOfTruthValues) {
  EXPECT_EQ(ev(bin("!=", b(true), bin("<", n("1"), n("2"), true))), "({}, 0.0)");
  EXPECT_EQ(ev(bin("!=", b(true), b(false))), "({}, 1.0)");
  // The prefix stops before the operator, so a refusal from either the inner or the outer
  // comparison satisfies this check.
  EXPECT_EQ(err(bin("!=", b(true), bin("<=", nm("x"), n("1"), true))).rfind("Non-ground boolean ", 0), 0u);
  // During the build the truth value stays open (never decided from texts):
  // whoever reads it as a value gives the node its truth column.
  EXPECT_EQ(during_build([&] { return ev(bin("!=", b(true), bin("<=", nm("x"), n("1"), true))); }),
            "({}, '(1.0) != ((0.0) <= (1.0))')");
  EXPECT_EQ(host.names.size(), 3u);  // no column was created
}

TEST_F(Ops, MinimumAndMaximum) {
  EXPECT_EQ(ev(call("minl", n("3") + ", " + n("1") + ", " + n("2"))), "({}, 1)");
  EXPECT_EQ(ev(call("maxl", n("3") + ", " + n("1") + ", " + n("2"))), "({}, 3)");
  // A text argument is read as a number with the surrounding blanks ignored, and the result is the
  // number 2.5, not the text.
  EXPECT_EQ(ev(call("maxl", n("2") + ", " + s(" 2.5 "))), "({}, 2.5)");
  // 0 and -0.0 compare equal, so the first argument wins a tie. Swapping the order, as in the next
  // case, changes the result to -0.0.
  EXPECT_EQ(ev(call("minl", n("0") + ", " + n("-0.0"))), "({}, 0)");
  EXPECT_EQ(ev(call("minl", n("-0.0") + ", " + n("0"))), "({}, -0.0)");
  EXPECT_EQ(err(call("minl", "")), "minl() requires at least one argument");
  EXPECT_EQ(err("{'type': 'maxl'}"), "maxl() requires at least one argument");
  EXPECT_EQ(err(call("minl", n("1") + ", " + nm("x"))), "Non-ground argument in minl()");
  EXPECT_EQ(err(call("minl", s("abc"))), "Non-numeric argument 'abc' in minl()");
  EXPECT_EQ(err(call("maxl", tup(n("1")))).rfind("Unsupported argument type in maxl(): <class 'tuple'>", 0), 0u);
}

TEST_F(Ops, Connectives) {
  // Any nonzero number counts as true, negative ones included, and the result is normalized to 1.0
  // or 0.0 instead of returning an operand.
  EXPECT_EQ(ev(conn("and", n("2.0"), n("-1.0"))), "({}, 1.0)");
  EXPECT_EQ(ev(conn("and", n("0.0"), n("7"))), "({}, 0.0)");
  EXPECT_EQ(ev(conn("or", n("0.0"), n("3.0"))), "({}, 1.0)");
  // A tuple counts by its length: the empty one is false here, while (0,) in the next case is true
  // although its member is zero.
  EXPECT_EQ(ev(conn("or", n("0.0"), tup(""))), "({}, 0.0)");
  EXPECT_EQ(ev(conn("and", n("1e-12"), tup(n("0")))), "({}, 1.0)");
  EXPECT_EQ(ev(neg(n("5.0"))), "({}, 0.0)");
  EXPECT_EQ(ev(neg(n("0.0"))), "({}, 1.0)");
  EXPECT_EQ(ev(conn("implies", b(true), b(false))), "({}, 0.0)");
  EXPECT_EQ(ev(conn("implies", b(false), b(false))), "({}, 1.0)");
  // A false right operand does not settle the result when the left one is open; in the next case,
  // a true left operand does not settle an OR either.
  EXPECT_EQ(err(conn("and", nm("x"), n("0.0"))).rfind("Non-ground boolean AND outside constraint build context", 0), 0u);
  EXPECT_EQ(err(conn("or", n("1.0"), nm("x"))).rfind("Non-ground boolean OR", 0), 0u);
  EXPECT_EQ(err(neg(nm("x"))).rfind("Non-ground boolean NOT", 0), 0u);
  // An implication is worked out as (not left) or right, so an open left operand is reported by
  // the NOT step. The build texts further down show the same shape.
  EXPECT_EQ(err(conn("implies", nm("x"), n("1"))).rfind("Non-ground boolean NOT", 0), 0u);
  // The right operand is always evaluated.
  EXPECT_NE(err(conn("and", n("0"), nm("nowhere"))).find("nowhere"), std::string::npos);
  EXPECT_EQ(during_build([&] { return ev(conn("and", conn("and", nm("x"), nm("y")), n("1.0"))); }),
            "({}, '((0.0) && (0.0)) && (1.0)')");
  EXPECT_EQ(during_build([&] { return ev(conn("implies", nm("x"), nm("y"))); }), "({}, '(!(0.0)) || (0.0)')");
  // The left side is known, so its negation is already the number 0.0; only the OR with y stays
  // open.
  EXPECT_EQ(during_build([&] { return ev(conn("implies", b(true), nm("y"))); }), "({}, '(0.0) || (0.0)')");
}

TEST_F(Ops, Sums) {
  EXPECT_EQ(ev(sum(range_it("i", 1, 3), bin("*", nm("i"), nm("x")))), "({'x': 6.0}, 0)");
  // Three values of i times two members of S make six terms: x gets 6 * 1.0, and the constant is 2
  // * (1 + 2 + 3) = 12.
  EXPECT_EQ(ev(sum(range_it("i", 1, 3) + ", " + set_it("s", "S"), bin("+", nm("x"), nm("i")))), "({'x': 6.0}, 12)");
  EXPECT_EQ(ev(sum(range_it("i", 1, 3), bin("*", nm("i"), nm("x")), bin("!=", nm("i"), n("2")))), "({'x': 4.0}, 0)");
  // Terms that cancel leave the column in place with coefficient 0.0.
  EXPECT_EQ(ev(sum(range_it("i", 1, 2), bin("-", nm("x"), nm("x")))), "({'x': 0.0}, 0)");
  // Empty domains and a filter that keeps nothing: nothing is evaluated.
  EXPECT_EQ(ev(sum(range_it("i", 3, 1), nm("nowhere"))), "({}, 0)");
  EXPECT_EQ(ev(sum(range_it("i", 1, 2), nm("nowhere"), bin("<", nm("i"), n("0")))), "({}, 0)");
  // With no iterators there is exactly one empty combination, so the body is evaluated once.
  EXPECT_EQ(ev(sum("", n("4"))), "({}, 4)");
  // Text constants join in one nested text.
  EXPECT_EQ(ev(sum(set_it("s", "S"), nm("s"))), "({}, '((0.0) + (a)) + (b)')");
  EXPECT_EQ(ev(sum(range_it("i", 1, 2), nm("word"))), "({}, '((0.0) + (w)) + (w)')");
  // Nested sums see the outer loop values; the caller's environment is kept.
  Value env = lit("{'i': 'outer'}");
  LinearForm f = symbols.eval_expr(lit(sum(range_it("i", 1, 2), sum(range_it("j", 1, 2), bin("*", nm("i"), nm("y"))))), env);
  // The inner loop adds i twice for each i: 1 + 1 + 2 + 2 = 6. The outer value 'outer' of i is
  // hidden by the loop and is intact afterwards.
  EXPECT_EQ(*f.coeffs.find("y"), 6.0);
  EXPECT_EQ(zarvo::py_repr(env), "{'i': 'outer'}");
}

TEST_F(Ops, SumTermsAndFiltersThatFailAreReported) {
  // A term that cannot be evaluated is an error, not a zero.
  EXPECT_EQ(err(sum(range_it("i", 1, 2), bin("*", nm("x"), nm("y")))), kNonlinear);
  EXPECT_NE(err(sum(range_it("i", 1, 2), nm("nowhere"))).find("nowhere"), std::string::npos);
  // A filter that cannot be evaluated, or is not a constant, is an error.
  EXPECT_NE(err(sum(range_it("i", 1, 2), nm("x"), bin("<", nm("i"), nm("nowhere")))).find("nowhere"),
            std::string::npos);
  // With the flag set, x <= 1 comes back as an open text instead of raising, so the error checked
  // here must come from the sum's own test of its filter.
  host.symbolic = true;
  EXPECT_NE(err(sum(range_it("i", 1, 2), nm("x"), bin("<=", nm("x"), n("1")))).find("The filter of a sum depends on decision variables"), std::string::npos);
  host.symbolic = false;
}

TEST_F(Ops, SumDomainsAreExpandedOncePerEvaluation) {
  ev(sum(range_it("i", 1, 3) + ", " + range_it("j", 1, 3), bin("*", nm("i"), nm("x"))));
  // The two iterators are expanded together in one call, not once per value of i. The nine terms
  // would add up the same either way, so only the counter shows a repeated expansion.
  EXPECT_EQ(host.unrolls, 1);
}

TEST_F(Ops, LongChainsStayLinearInSize) {
  // x + 1*z + 1*y + ... (left-deep): the map is moved along the chain.
  auto node = [](std::initializer_list<std::pair<std::string_view, Value>> fields) {
    Value d = Value::dict();
    for (const auto& [k, v] : fields) d.as_dict().set(k, v);
    return d;
  };
  Value chain = lit(nm("x"));
  // Odd k adds y and even k adds z, so 300 steps give each of them 150.0; with the starting x that
  // makes three columns.
  for (int k = 0; k < 300; ++k)
    chain = node({{"type", Value::str("binop")}, {"op", Value::str("+")}, {"left", chain},
                  {"right", lit(bin("*", n("1"), nm(k % 2 ? "y" : "z")))}});
  LinearForm f = symbols.eval_expr(chain, Value::dict());
  EXPECT_EQ(f.coeffs.size(), 3u);
  EXPECT_EQ(*f.coeffs.find("z"), 150.0);
  EXPECT_EQ(*f.coeffs.find("y"), 150.0);
}

TEST_F(Ops, UndecidedConditionsAndVariablesInTuplesAreErrors) {
  std::string cond = "{'type': 'conditional', 'condition': " + bin("<=", nm("x"), n("1"), true) + ", 'then': " + n("1") +
                     ", 'else': " + n("2") + "}";
  // Without truth columns (this host makes none) such a condition is refused.
  EXPECT_EQ(during_build([&] { return err(cond); }).rfind("Unsupported conditional type: non-ground condition", 0), 0u);
  EXPECT_EQ(ev("{'type': 'conditional', 'condition': " + bin("<", n("1"), n("2")) + ", 'then': " + n("1") +
               ", 'else': " + n("2") + "}"),
            "({}, 1)");
  // Tuple members must be constants: 1 and 'a' are fine in the case below, but x has a column and
  // is refused.
  EXPECT_NE(err(tup(n("1") + ", " + nm("x"))).find("cannot be a member of a tuple"), std::string::npos);
  EXPECT_EQ(ev(tup(n("1") + ", " + s("a"))), "({}, (1, 'a'))");
}
