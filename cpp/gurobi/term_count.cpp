#include "gurobi/term_count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/node_search.hpp"
#include "core/size_limits.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "gurobi/monotone_filter.hpp"
#include "gurobi/reification.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/generator.hpp"
#include "sparse/rows/compiled_loops.hpp"
#include "sparse/node_access.hpp"
#include "sparse/vars/variables.hpp"

namespace zarvo::gurobi {

namespace {

using sparse::mentions;
using sparse::node_type;
using sparse::unwrap_paren;

constexpr std::uint64_t kHeld = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kHeld - b ? kHeld : a + b; }

// Nothing to count here: the script's own run decides.
struct Uncounted {};

// A sum whose domain, at a member of the loops around it that the filters
// keep, has more members than a loop can have: the script would run it.
struct SumLoopTooLong {
  LoopSizeError error;
};

// The count has passed `stop`: at least `n` (see Counter::stop_at).
struct Past {
  std::uint64_t n;
};

// Doubles hold every whole number below this exactly: a compiled filter
// compares numbers under it, the evaluator any other.
constexpr double kExact = 9007199254740992.0;

// Counts terms over the loops of sums and foralls under an environment of
// the iterators bound so far. `exact`: every filter is evaluated; else a
// filter that narrows no range is taken to keep every member, which gives
// an upper bound without walking the members. A filter built of comparisons
// of an iterator with data (joined by &&, || and !) keeps intervals of its
// range, counted by their ends.
class Counter {
 public:
  Counter(GurobiCodeGenerator& g, sparse::SciPyCSCCodeGenerator& gen, bool exact, std::uint64_t columns)
      : g_(g), gen_(gen), exact_(exact), columns_(columns) {}

  // Stops the count with Past as soon as `base` and what has been counted
  // pass `stop`: the counts only grow as members are added, except under a
  // min (a conditional's branches, a row's entries at its columns), where
  // the walk runs on.
  void stop_at(std::uint64_t stop, std::uint64_t base) {
    stop_ = stop;
    base_ = base;
  }

  // The terms of an expression: a decision variable is one, a sum its body's
  // terms over its kept members; data adds none.
  std::uint64_t terms(const Value& e, Value& env) {
    if (!over_columns(e)) return 0;
    const std::string_view kind = node_type(e);
    if (kind == "parenthesized_expression") return terms(e.get_or("expression", Value()), env);
    if (kind == "uminus") return terms(e.get_or("value", Value()), env);
    if (kind == "sum") return sum_terms(e, env);
    if (kind == "binop") {
      const Value l = e.get_or("left", Value()), r = e.get_or("right", Value());
      const Value op = e.get_or("op", Value());
      if (op == Value::str("*") && !over_columns(l)) return terms(r, env);
      if ((op == Value::str("*") || op == Value::str("/")) && !over_columns(r))
        return terms(l, env);
      if (op == Value::str("+") || op == Value::str("-")) return add(terms(l, env), terms(r, env));
    }
    if (kind == "conditional") {
      const Value cond = e.get_or("condition", Value());
      const Value a = e.get_or("then", Value());
      const Value b = e.get_or("else", Value());
      if (std::optional<double> v = number(cond, env)) return terms(*v != 0.0 ? a : b, env);
      UnderMin under(*this);
      return std::min(terms(a, env), terms(b, env));
    }
    return 1;  // a column, or a value the script ties to one
  }

  // The entries that the rows of a constraint keep: a row keeps one for
  // each column it holds, at most its terms.
  std::uint64_t entries(const Value& c, Value& env) {
    const std::string_view kind = node_type(c);
    if (kind == "constraint") {
      UnderMin under(*this);
      return std::min(columns_, add(terms(c.get_or("left", Value()), env), terms(c.get_or("right", Value()), env)));
    }
    if (kind == "forall_constraint") {
      Value body = Value::list();
      if (const Value* one = c.get("constraint"); one && one->is_dict()) body.items().push_back(*one);
      if (const Value* many = c.get("constraints"); many && many->is_sequence())
        for (const Value& child : many->items()) body.items().push_back(child);
      return loop(c.get_or("iterators", Value()), c.get_or("index_constraint", Value()), body,
                  [&](Value& inner) {
                    std::uint64_t n = 0;
                    for (const Value& child : body.items()) n = add(n, entries(child, inner));
                    return n;
                  },
                  env);
    }
    return 0;
  }

 private:
  // Whether `e` reads a decision variable, worked out once a node.
  bool over_columns(const Value& e) {
    const auto [it, added] = over_columns_.try_emplace(e.identity(), false);
    if (added) it->second = g_.reification().depends_on_decision_var(e);
    return it->second;
  }

  struct Interval {
    std::int64_t lo, hi;
  };

  // What a loop's k-th iterator reads and is read by, the same at every
  // member of the loops around it: worked out once a loop.
  struct Level {
    Value name, rng;
    std::vector<Value> later;  // this iterator and the ones after it
    std::vector<Value> after;  // the ones after it
    bool body_reads = false;   // the terms counted in the body may change with it
    bool ranges_read = false;  // a later domain reads it
  };

  const Level& level_of(const std::vector<Value>& specs, std::size_t k, const Value& body_node) {
    std::vector<Level>& levels = levels_[&specs];
    if (levels.empty()) {
      for (std::size_t j = 0; j < specs.size(); ++j) {
        Level l;
        l.name = specs[j].get_or("iterator", Value());
        l.rng = specs[j].get_or("range", Value());
        if (!l.name.is_str()) throw Uncounted{};
        for (std::size_t m = j; m < specs.size(); ++m) l.later.push_back(specs[m].get_or("iterator", Value()));
        l.after.assign(l.later.begin() + 1, l.later.end());
        l.body_reads = count_reads(body_node, l.name);
        for (std::size_t m = j + 1; m < specs.size() && !l.ranges_read; ++m)
          l.ranges_read = mentions(specs[m].get_or("range", Value()), {l.name});
        levels.push_back(std::move(l));
      }
    }
    return levels[k];
  }

  struct UnderMin {
    explicit UnderMin(Counter& c) : c_(c) { ++c_.under_min_; }
    ~UnderMin() { --c_.under_min_; }
    Counter& c_;
  };

  // Past once `counted` (a part of the count so far) passes the stop.
  void check_stop(std::uint64_t counted) const {
    if (under_min_ == 0 && add(base_, counted) > stop_) throw Past{add(base_, counted)};
  }

  // The terms of a sum. A sum that reads no loop variable bound here has
  // the same terms wherever it stands: its exact count is kept, so that it
  // is walked once for all the counts that read it.
  std::uint64_t sum_terms(const Value& e, Value& env) {
    bool fixed = env.as_dict().empty();
    if (!fixed) {
      std::vector<Value> bound;
      for (const auto& [key, v] : env.as_dict().items()) bound.push_back(key);
      fixed = !mentions(e, bound);
    }
    if (fixed)
      if (auto it = g_.counted_sum_terms.find(e.identity()); it != g_.counted_sum_terms.end()) return it->second.second;
    const std::uint64_t drops = drops_;
    std::uint64_t n = 0;
    try {
      n = loop(e.get_or("iterators", Value()), e.get_or("index_constraint", Value()), e.get_or("expression", Value()),
               [&](Value& inner) { return terms(e.get_or("expression", Value()), inner); }, env);
    } catch (const LoopSizeError& error) {
      // Every filter read: the script reaches this loop.
      if (exact_) throw SumLoopTooLong{error};
      throw;
    }
    // A count that dropped no filter is exact on either pass.
    if (fixed && (exact_ || drops_ == drops)) g_.counted_sum_terms.emplace(e.identity(), std::make_pair(e, n));
    return n;
  }

  template <class Body>
  std::uint64_t loop(const Value& iterators, const Value& filter, const Value& body_node, Body&& body, Value& env) {
    if (!iterators.is_sequence()) throw Uncounted{};
    std::vector<Value> conjuncts;
    split_and(filter, conjuncts);
    return walk(iterators.items(), 0, conjuncts, body_node, body, env);
  }

  // A filter compiled over the loop variables: comparisons of numbers joined
  // by &&, || and !, each side a compiled expression of the data and the
  // loop variables. Read in place for each member, without the evaluator's
  // environment; a member whose numbers it cannot hold exactly goes to the
  // evaluator.
  // + - * of numbers, of the loop variables' values and of numbers of the
  // data, in doubles: exact while every value stays under 2^53.
  struct Arith {
    enum Kind { Num, Slot, Add, Sub, Mul, Neg } kind = Num;
    double num = 0.0;
    std::size_t slot = 0;
    std::vector<Arith> kids;
  };

  struct Test {
    enum Kind { Less, LessEq, Greater, GreaterEq, Equal, NotEqual, And, Or, Not } kind = Less;
    std::unique_ptr<sparse::CompiledExpr> left, right;
    std::optional<Arith> left_arith, right_arith;
    std::vector<Test> kids;
  };

  std::optional<Arith> compile_arith(const Value& node, const std::vector<Value>& slots, int depth = 0) {
    if (depth > 64) return std::nullopt;
    const std::string_view kind = node_type(node);
    Arith a;
    if (kind == "number") {
      const Value v = node.get_or("value", Value());
      if (!v.is_number() || !(std::fabs(v.to_double()) < kExact)) return std::nullopt;
      a.num = v.to_double();
      return a;
    }
    if (kind == "name") {
      const Value name = node.get_or("value", Value());
      for (std::size_t k = 0; k < slots.size(); ++k)
        if (slots[k] == name) {
          a.kind = Arith::Slot;
          a.slot = k;
          return a;
        }
      const Value* data = gen_.data_dict.is_dict() ? gen_.data_dict.as_dict().find(name) : nullptr;
      if (!data || !data->is_number() || data->is_bool() || !(std::fabs(data->to_double()) < kExact))
        return std::nullopt;
      a.num = data->to_double();
      return a;
    }
    if (kind == "parenthesized_expression") return compile_arith(node.get_or("expression", Value()), slots, depth + 1);
    if (kind == "uminus") {
      std::optional<Arith> v = compile_arith(node.get_or("value", Value()), slots, depth + 1);
      if (!v) return std::nullopt;
      a.kind = Arith::Neg;
      a.kids.push_back(std::move(*v));
      return a;
    }
    if (kind != "binop") return std::nullopt;
    const std::string op = py_str(node.get_or("op", Value()));
    if (op == "+") a.kind = Arith::Add;
    else if (op == "-") a.kind = Arith::Sub;
    else if (op == "*") a.kind = Arith::Mul;
    else return std::nullopt;
    for (const Value& side : {node.get_or("left", Value()), node.get_or("right", Value())}) {
      std::optional<Arith> v = compile_arith(side, slots, depth + 1);
      if (!v) return std::nullopt;
      a.kids.push_back(std::move(*v));
    }
    return a;
  }

  // The value of `a` at the loop values `at`; NaN once a value leaves the
  // doubles' exact whole numbers.
  static double run_arith(const Arith& a, const std::vector<double>& at) {
    double v = 0.0;
    switch (a.kind) {
      case Arith::Num: return a.num;
      case Arith::Slot: v = at[a.slot]; break;
      case Arith::Neg: return -run_arith(a.kids[0], at);
      case Arith::Add: v = run_arith(a.kids[0], at) + run_arith(a.kids[1], at); break;
      case Arith::Sub: v = run_arith(a.kids[0], at) - run_arith(a.kids[1], at); break;
      case Arith::Mul: v = run_arith(a.kids[0], at) * run_arith(a.kids[1], at); break;
    }
    return std::fabs(v) < kExact ? v : std::nan("");
  }

  std::optional<Test> compile_test(const Value& node, const std::vector<Value>& slots) {
    const Value c = unwrap_paren(node);
    const std::string_view kind = node_type(c);
    Test t;
    if (kind == "and" || kind == "or" || kind == "not") {
      t.kind = kind == "and" ? Test::And : kind == "or" ? Test::Or : Test::Not;
      const std::vector<Value> sides = kind == "not" ? std::vector<Value>{c.get_or("value", Value())}
                                                     : std::vector<Value>{c.get_or("left", Value()),
                                                                          c.get_or("right", Value())};
      for (const Value& side : sides) {
        std::optional<Test> kid = compile_test(side, slots);
        if (!kid) return std::nullopt;
        t.kids.push_back(std::move(*kid));
      }
      return t;
    }
    if (kind != "binop" && kind != "constraint") return std::nullopt;
    const std::string op = py_str(c.get_or("op", Value()));
    if (op == "<") t.kind = Test::Less;
    else if (op == "<=") t.kind = Test::LessEq;
    else if (op == ">") t.kind = Test::Greater;
    else if (op == ">=") t.kind = Test::GreaterEq;
    else if (op == "==") t.kind = Test::Equal;
    else if (op == "!=") t.kind = Test::NotEqual;
    else return std::nullopt;
    t.left_arith = compile_arith(c.get_or("left", Value()), slots);
    t.right_arith = compile_arith(c.get_or("right", Value()), slots);
    if (t.left_arith && t.right_arith) return t;
    t.left_arith.reset();
    t.right_arith.reset();
    t.left = sparse::CompiledExpr::compile(gen_, c.get_or("left", Value()), slots, false);
    t.right = sparse::CompiledExpr::compile(gen_, c.get_or("right", Value()), slots, false);
    if (!t.left || !t.right || t.left->slot_count() > slots.size() || t.right->slot_count() > slots.size())
      return std::nullopt;
    return t;
  }

  // The test's truth in `f`; nullopt where it holds a value it cannot
  // compare exactly (the evaluator decides then).
  std::optional<bool> run_test(const Test& t, sparse::LoopFrame& f) {
    switch (t.kind) {
      case Test::And:
      case Test::Or: {
        const std::optional<bool> l = run_test(t.kids[0], f);
        if (!l) return std::nullopt;
        if (*l == (t.kind == Test::Or)) return l;
        return run_test(t.kids[1], f);
      }
      case Test::Not: {
        const std::optional<bool> v = run_test(t.kids[0], f);
        if (!v) return std::nullopt;
        return !*v;
      }
      default: break;
    }
    double l = 0.0, r = 0.0;
    if (t.left_arith) {
      l = run_arith(*t.left_arith, numbers_);
      r = run_arith(*t.right_arith, numbers_);
    } else {
      if (!t.left->eval(f, scratch_l_) || !t.right->eval(f, scratch_r_)) return std::nullopt;
      if (!scratch_l_.terms.empty() || !scratch_r_.terms.empty()) return std::nullopt;
      l = scratch_l_.value;
      r = scratch_r_.value;
    }
    if (!(std::fabs(l) < kExact) || !(std::fabs(r) < kExact)) return std::nullopt;
    switch (t.kind) {
      case Test::Less: return l < r;
      case Test::LessEq: return l <= r;
      case Test::Greater: return l > r;
      case Test::GreaterEq: return l >= r;
      case Test::Equal: return l == r;
      default: return l != r;
    }
  }

  // The members of `kept` (the last loop, named `name`) that `conjuncts`
  // keep, each filter compiled and read in place; nullopt where a filter
  // does not compile. Stops with Past once `each` terms a member pass the
  // stop.
  std::optional<std::uint64_t> kept_members(const std::vector<Interval>& kept, const Value& name,
                                            const std::vector<Value>& conjuncts, Value& env, std::uint64_t each) {
    std::vector<Value> slots;
    std::vector<Value> values;
    for (const auto& [key, v] : env.as_dict().items())
      if (!(key == name)) {
        slots.push_back(key);
        values.push_back(v);
      }
    const std::size_t at = slots.size();
    slots.push_back(name);
    values.push_back(Value::integer(0));
    std::vector<Test> tests;
    for (const Value& c : conjuncts) {
      std::optional<Test> t = compile_test(c, slots);
      if (!t) return std::nullopt;
      tests.push_back(std::move(*t));
    }
    std::size_t width = slots.size();
    for (const Test& t : tests) width = std::max({width, slot_width(t)});
    values.resize(width);
    // The loop values as doubles, where the whole filter is + - * (NaN for
    // one that is no number: a comparison with it goes to the evaluator).
    numbers_.assign(slots.size(), std::nan(""));
    for (std::size_t j = 0; j < at; ++j)
      if (values[j].is_number() && !values[j].is_bool() && std::fabs(values[j].to_double()) < kExact)
        numbers_[j] = values[j].to_double();
    sparse::LoopFrame frame(slots, std::move(values));
    const bool compiled_only = std::any_of(tests.begin(), tests.end(), [](const Test& t) { return uses_compiled(t); });
    std::uint64_t n = 0;
    for (const Interval& in : kept)
      for_each_range_member(in.lo, in.hi, [&](std::int64_t v) {
        poll_interrupt();
        numbers_[at] = std::fabs(static_cast<double>(v)) < kExact ? static_cast<double>(v) : std::nan("");
        if (compiled_only) {
          frame.slots[at] = Value::integer(v);
          frame.changed();
        }
        for (std::size_t j = 0; j < tests.size(); ++j) {
          std::optional<bool> keep = run_test(tests[j], frame);
          if (!keep) {
            env.as_dict().set(name, Value::integer(v));
            const std::optional<double> general = number(conjuncts[j], env);
            if (!general) throw Uncounted{};
            keep = *general != 0.0;
          }
          if (!*keep) return;
        }
        ++n;
        check_stop(saturating_product(n, each));
      });
    return n;
  }

  static bool uses_compiled(const Test& t) {
    if (t.left) return true;
    return std::any_of(t.kids.begin(), t.kids.end(), [](const Test& k) { return uses_compiled(k); });
  }

  static std::size_t slot_width(const Test& t) {
    std::size_t w = 0;
    if (t.left) w = std::max(t.left->slot_count(), t.right->slot_count());
    for (const Test& k : t.kids) w = std::max(w, slot_width(k));
    return w;
  }

  // Whether the terms counted in `node` may change with `name`: it stands
  // in the domain or the filter of a loop inside it, or in the condition of
  // a conditional.
  static bool count_reads(const Value& node, const Value& name) {
    if (node.is_sequence()) {
      for (const Value& item : node.items())
        if (count_reads(item, name)) return true;
      return false;
    }
    if (!node.is_dict()) return false;
    for (const Value* v : {node.get("iterators"), node.get("index_constraint"), node.get("condition")})
      if (v && mentions(*v, {name})) return true;
    for (const auto& [key, child] : node.as_dict().items())
      if ((child.is_dict() || child.is_sequence()) && count_reads(child, name)) return true;
    return false;
  }

  static void split_and(const Value& f, std::vector<Value>& out) {
    if (f.is_none()) return;
    const Value bare = unwrap_paren(f);
    if (node_type(bare) == "and") {
      split_and(bare.get_or("left", Value()), out);
      split_and(bare.get_or("right", Value()), out);
      return;
    }
    out.push_back(bare);
  }

  template <class Body>
  std::uint64_t walk(const std::vector<Value>& specs, std::size_t k, std::vector<Value> conjuncts,
                     const Value& body_node, Body& body, Value& env) {
    if (k == specs.size()) {
      for (const Value& c : conjuncts) {
        std::optional<double> v = number(c, env);
        if (!v) throw Uncounted{};
        if (*v == 0.0) return 0;
      }
      return body(env);
    }
    const Level& level = level_of(specs, k, body_node);
    const Value& name = level.name;
    const Value& rng = level.rng;
    const std::vector<Value>& later = level.later;
    sparse::LoopMembers domain;
    try {
      if (std::optional<sparse::LoopMembers> whole = gen_.domains().whole_members(rng, env, true)) {
        domain = *whole;
      } else {
        Value d = gen_.domains().dynamic_domain(rng, env);
        if (!d.is_list() && !d.is_tuple()) throw Uncounted{};
        domain = sparse::LoopMembers::listed(std::move(d));
      }
    } catch (const LoopSizeError&) {
      throw;
    } catch (const RangeEndOverflow&) {
      // An end past 64 bits at some member: the sparse back end refuses the
      // model there, and so does this one (the script's Python ints would
      // loop over it as it is).
      throw;
    } catch (const SemanticError&) {
      throw Uncounted{};
    } catch (const PyLikeError&) {
      throw Uncounted{};
    }
    // Comparisons of this iterator with data, joined by &&, || and !, keep
    // a set of intervals of a range: the members are counted by them.
    std::vector<Interval> kept;
    if (domain.is_whole()) {
      if (!domain.empty())
        kept.push_back({domain.start(), static_cast<std::int64_t>(static_cast<std::uint64_t>(domain.start()) +
                                                                  domain.size() - 1)});
      std::vector<Value> rest;
      for (const Value& c : conjuncts) {
        if (std::optional<std::vector<Interval>> part = intervals(c, name, later, env, kept))
          kept = meet(kept, *part);
        else
          rest.push_back(c);
      }
      conjuncts = std::move(rest);
    }
    if (!exact_) {
      // The upper bound: a filter that narrows nothing keeps every member.
      // One that reads a later iterator goes on to that iterator's loop
      // where this loop is walked anyway (a later domain or the body reads
      // its variable): there it may narrow a range without a walk.
      const bool walked = level.body_reads || level.ranges_read;
      std::vector<Value> rest;
      for (const Value& c : conjuncts)
        if (!mentions(c, later) || (walked && mentions(c, level.after))) rest.push_back(c);
      if (rest.size() < conjuncts.size()) ++drops_;
      conjuncts = std::move(rest);
    }
    std::uint64_t size = domain.is_whole() ? 0 : domain.size();
    for (const Interval& in : kept) size = add(size, range_count(in.lo, in.hi));
    if (size == 0) return 0;
    // The count is the same for every member: one member, times their number.
    const bool read = level.body_reads || level.ranges_read ||
                      std::any_of(conjuncts.begin(), conjuncts.end(), [&](const Value& c) { return mentions(c, {name}); });
    if (!read) {
      const std::uint64_t one = walk(specs, k + 1, conjuncts, body_node, body, env);
      return saturating_product(one, size);
    }
    const Value* before = env.as_dict().find(name);
    const Value saved = before ? *before : Value();
    const bool had = before != nullptr;
    struct Restore {
      Value& env;
      const Value& name;
      const Value& saved;
      bool had;
      ~Restore() {
        if (had) env.as_dict().set(name, saved);
        else env.as_dict().erase(name);
      }
    } restore{env, name, saved, had};
    // The last loop, whose filters alone read its variable: the terms of one
    // member, times the members that the filters keep, read in place.
    if (k + 1 == specs.size() && domain.is_whole() && !level.body_reads) {
      env.as_dict().set(name, Value::integer(kept.front().lo));
      const std::uint64_t one = walk(specs, k + 1, {}, body_node, body, env);
      if (one == 0) return 0;
      if (const std::optional<std::uint64_t> n = kept_members(kept, name, conjuncts, env, one))
        return saturating_product(*n, one);
    }
    std::uint64_t total = 0;
    auto member = [&](const Value& v) {
      poll_interrupt();
      env.as_dict().set(name, v);
      total = add(total, walk(specs, k + 1, conjuncts, body_node, body, env));
      check_stop(total);
    };
    if (domain.is_whole()) {
      for (const Interval& in : kept)
        for_each_range_member(in.lo, in.hi, [&](std::int64_t v) { member(Value::integer(v)); });
    } else {
      for (std::size_t m = 0; m < domain.size(); ++m) member(domain[m]);
    }
    return total;
  }


  // The members of `a` that `b` holds as well (both sorted, apart).
  static std::vector<Interval> meet(const std::vector<Interval>& a, const std::vector<Interval>& b) {
    std::vector<Interval> out;
    for (const Interval& x : a)
      for (const Interval& y : b) {
        const std::int64_t lo = std::max(x.lo, y.lo), hi = std::min(x.hi, y.hi);
        if (lo <= hi) out.push_back({lo, hi});
      }
    return out;
  }
  // The members of `all` that `a` or `b` holds.
  static std::vector<Interval> join(const std::vector<Interval>& all, const std::vector<Interval>& a,
                                    const std::vector<Interval>& b) {
    return minus(all, meet(minus(all, a), minus(all, b)));
  }
  // The members of `all` that `b` does not hold.
  static std::vector<Interval> minus(const std::vector<Interval>& all, const std::vector<Interval>& b) {
    std::vector<Interval> out = all;
    for (const Interval& y : b) {
      std::vector<Interval> next;
      for (const Interval& x : out) {
        if (y.hi < x.lo || y.lo > x.hi) {
          next.push_back(x);
          continue;
        }
        if (x.lo < y.lo) next.push_back({x.lo, y.lo - 1});
        if (y.hi < x.hi) next.push_back({y.hi + 1, x.hi});
      }
      out = std::move(next);
    }
    return out;
  }

  // The members of `all` that `c` keeps, where `c` is built of comparisons
  // of `name` with data that reads no iterator not yet bound (`unbound`),
  // joined by &&, || and !; nullopt for any other filter.
  std::optional<std::vector<Interval>> intervals(const Value& node, const Value& name,
                                                 const std::vector<Value>& unbound, Value& env,
                                                 const std::vector<Interval>& all) {
    const Value c = unwrap_paren(node);
    const std::string_view kind = node_type(c);
    if (kind == "and" || kind == "or") {
      auto l = intervals(c.get_or("left", Value()), name, unbound, env, all);
      if (!l) return std::nullopt;
      auto r = intervals(c.get_or("right", Value()), name, unbound, env, all);
      if (!r) return std::nullopt;
      return kind == "and" ? meet(*l, *r) : join(all, *l, *r);
    }
    if (kind == "not") {
      auto v = intervals(c.get_or("value", Value()), name, unbound, env, all);
      if (!v) return std::nullopt;
      return minus(all, *v);
    }
    if (kind != "binop" && kind != "constraint") return std::nullopt;
    std::string op = py_str(c.get_or("op", Value()));
    const Value l = unwrap_paren(c.get_or("left", Value()));
    const Value r = unwrap_paren(c.get_or("right", Value()));
    auto is_name = [&](const Value& n) { return node_type(n) == "name" && n.get_or("value", Value()) == name; };
    if (op != "<" && op != ">" && op != "<=" && op != ">=" && op != "==" && op != "!=") return std::nullopt;
    auto turned = [](const std::string& o) {
      return o == "<" ? ">" : o == ">" ? "<" : o == "<=" ? ">=" : o == ">=" ? "<=" : o;
    };
    Value other;
    if (is_name(l)) {
      other = r;
    } else if (is_name(r)) {
      other = l;
      op = turned(op);
    } else {
      // An expression of the iterator compared with data: the members it
      // keeps where it is monotone on pieces of the range.
      const bool in_left = mentions(l, {name});
      if (in_left == mentions(r, {name})) return std::nullopt;
      const Value& side = in_left ? l : r;
      const Value& data_side = in_left ? r : l;
      std::vector<Value> others;
      for (const Value& u : unbound)
        if (!(u == name)) others.push_back(u);
      if (mentions(side, others) || mentions(data_side, unbound)) return std::nullopt;
      const std::optional<double> c = number(data_side, env);
      if (!c) return std::nullopt;
      const std::optional<MonotoneFilter> f =
          MonotoneFilter::compile(side, name, [&](const Value& e) { return number(e, env); });
      if (!f) return std::nullopt;
      std::vector<Interval> out;
      for (const Interval& span : all) {
        const auto part = f->kept(in_left ? op : turned(op), *c, span.lo, span.hi);
        if (!part) return std::nullopt;
        for (const auto& [lo, hi] : *part) out.push_back({lo, hi});
      }
      return out;
    }
    if (mentions(other, unbound)) return std::nullopt;
    const std::optional<double> v = number(other, env);
    if (!v) return std::nullopt;
    constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
    // A number past the 64-bit ints (1e19, infinity) lies above or below
    // every member; NaN compares false, so != keeps every member.
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (std::isnan(*v)) return op == "!=" ? all : std::vector<Interval>{};
    if (*v >= kTop || *v < -kTop) {
      const bool above = *v > 0;
      const bool keeps_all = op == "!=" || (above ? (op == "<" || op == "<=") : (op == ">" || op == ">="));
      return keeps_all ? all : std::vector<Interval>{};
    }
    const double f = std::floor(*v), cl = std::ceil(*v);
    std::vector<Interval> one;
    if (op == ">=") one.push_back({static_cast<std::int64_t>(cl), kHigh});
    else if (op == ">") one.push_back({static_cast<std::int64_t>(f) + 1, kHigh});
    else if (op == "<=") one.push_back({kLow, static_cast<std::int64_t>(f)});
    else if (op == "<" && cl > -kTop) one.push_back({kLow, static_cast<std::int64_t>(cl) - 1});
    else if (f == *v) one.push_back({static_cast<std::int64_t>(f), static_cast<std::int64_t>(f)});
    const std::vector<Interval> equal = meet(all, one);
    return op == "!=" ? minus(all, f == *v ? equal : std::vector<Interval>{}) : equal;
  }

  // The number an expression of data has under `env`; nullopt where it has
  // none here.
  std::optional<double> number(const Value& e, Value& env) {
    // A number, or a loop variable's whole value, read in place.
    const std::string_view kind = node_type(e);
    if (kind == "number") {
      const Value v = e.get_or("value", Value());
      if (v.is_number() && !v.is_bool()) return v.to_double();
    } else if (kind == "name") {
      const Value* v = env.as_dict().find(e.get_or("value", Value()));
      if (v && v->is_int()) return v->to_double();
    }
    try {
      const sparse::LinearForm f = gen_.eval_expr(e, env);
      if (!f.coeffs.empty() || !f.value.is_number()) return std::nullopt;
      return f.value.to_double();
    } catch (const SemanticError&) {
    } catch (const PyLikeError&) {
    }
    return std::nullopt;
  }

 private:
  GurobiCodeGenerator& g_;
  sparse::SciPyCSCCodeGenerator& gen_;
  bool exact_;
  std::uint64_t columns_;
  std::uint64_t stop_ = kHeld;
  std::uint64_t base_ = 0;
  int under_min_ = 0;
  std::unordered_map<const void*, std::vector<Level>> levels_;  // by the loop's iterators
  std::unordered_map<const void*, bool> over_columns_;            // by node
  std::uint64_t drops_ = 0;  // the filters the upper bound has dropped so far
  sparse::ColumnForm scratch_l_, scratch_r_;
  std::vector<double> numbers_;  // the loop values of kept_members, as doubles
};

// What a count found: `n` terms, exact where `whole`, else at least `n`
// (the walk stopped once past what fits).
struct Counted {
  std::uint64_t n;
  bool whole;
  // "n", or "more than n - 1" for a count that stopped.
  std::string text() const { return whole ? count_text(n) : "more than " + count_text(n - 1); }
};

// The count of `what` with the counter (an upper bound first, the exact
// count only where the bound is past `stop`, up to where it passes `stop`);
// nullopt where it cannot be worked out here.
template <class What>
std::optional<Counted> count(GurobiCodeGenerator& g, std::uint64_t stop, std::uint64_t columns, What&& what) {
  sparse::SciPyCSCCodeGenerator* gen = data::data_evaluator(g);
  if (!gen) return std::nullopt;
  try {
    for (const bool exact : {false, true}) {
      Counter counter(g, *gen, exact, columns);
      counter.stop_at(stop, 0);
      Value env = Value::dict();
      try {
        const std::uint64_t n = what(counter, env);
        if (exact || n <= stop) return Counted{n, true};
      } catch (const Past& past) {
        // The bound is past `stop`: the exact count decides; the exact
        // count is past it: at least that many.
        if (exact) return Counted{past.n, false};
      } catch (const SumLoopTooLong& too_long) {
        throw too_long.error;
      } catch (const LoopSizeError&) {
        // A loop too long to walk where a filter was left out: the exact
        // count decides. A forall's own is refused where its loops are
        // written.
        if (exact) return std::nullopt;
      }
    }
  } catch (const Uncounted&) {
  }
  return std::nullopt;
}

// The columns the model declares, where the model and its data fix them
// all; as many as a count can hold otherwise.
std::uint64_t known_columns(GurobiCodeGenerator& g) {
  const Value* decls = g.ast.get("declarations");
  if (!decls || !decls->is_sequence()) return kHeld;
  std::uint64_t total = 0;
  for (const Value& d : decls->items()) {
    const std::string_view kind = node_type(d);
    if (kind == "dvar") total = add(total, 1);
    if (kind != "dvar_indexed") continue;
    const std::optional<std::uint64_t> n = data::known_column_count(g, d.get_or("dimensions", Value::list()));
    if (!n) return kHeld;
    total = add(total, *n);
  }
  return total;
}

// The most items of `bytes_each` bytes that fit in the usable memory (all
// where it is not known).
std::uint64_t fitting(std::uint64_t bytes_each) {
  const std::uint64_t usable = usable_memory();
  return usable == 0 ? kHeld : usable / bytes_each;
}

}  // namespace

void check_sum_terms(GurobiCodeGenerator& g, const Value& sum_node, const std::string& subject,
                     std::uint64_t term_bytes) {
  const std::uint64_t stop = fitting(term_bytes);
  const std::optional<Counted> n =
      count(g, stop, kHeld, [&](Counter& c, Value& env) { return c.terms(sum_node, env); });
  if (!n) return;
  const std::uint64_t bytes = bytes_beyond_memory(n->n, term_bytes);
  if (!bytes) return;
  if (n->whole) throw LoopSizeError(subject, n->n, Value(), false, bytes, "whose terms need at least");
  // The count stopped once its terms passed the memory: they need more than
  // all of it, a figure the message gives once.
  throw SemanticError(subject + " has " + n->text() + " members, whose terms need more than the " +
                      gib_text(usable_memory()) + " of memory that this process can use.");
}

void check_row_entries(GurobiCodeGenerator& g, const Value& constraints) {
  if (!constraints.is_sequence()) return;
  // Only rows with a sum over decision variables can hold more entries than
  // the rows check of a forall counts.
  bool any_sum = false;
  for (const Value& c : constraints.items())
    any_sum = any_sum || any_dict_node(c, [&](const Value& n) {
                return node_type(n) == "sum" && g.reification().depends_on_decision_var(n);
              });
  if (!any_sum) return;
  const std::uint64_t columns = known_columns(g);
  const std::uint64_t stop = fitting(kGurobiRowEntryBytes);
  const std::optional<Counted> n = count(g, stop, columns, [&](Counter& c, Value& env) {
    std::uint64_t total = 0;
    for (const Value& node : constraints.items()) {
      c.stop_at(stop, total);
      try {
        total = add(total, c.entries(node, env));
      } catch (const SumLoopTooLong& too_long) {
        // Refused at the constraint's line, as where its loops are written.
        const LoopSizeError& e = too_long.error;
        throw SumLoopTooLong{LoopSizeError(e.subject(), e.members(), node.get_or("lineno", Value()), e.of_range(),
                                           e.bytes())};
      }
    }
    return total;
  });
  if (!n) return;
  if (const std::uint64_t bytes = bytes_beyond_memory(n->n, kGurobiRowEntryBytes))
    throw SemanticError("The rows of the constraints keep " + n->text() +
                        " entries of sums over decision variables in all, which need at least " + gib_text(bytes) +
                        ", more than the " + gib_text(usable_memory()) + " of memory that this process can use.");
}

}  // namespace zarvo::gurobi
