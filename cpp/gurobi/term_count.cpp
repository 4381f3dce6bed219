#include "gurobi/term_count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/node_search.hpp"
#include "core/size_limits.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "gurobi/reification.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/generator.hpp"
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

  // The terms of an expression: a decision variable is one, a sum its body's
  // terms over its kept members; data adds none.
  std::uint64_t terms(const Value& e, Value& env) {
    if (!g_.reification().depends_on_decision_var(e)) return 0;
    const std::string_view kind = node_type(e);
    if (kind == "parenthesized_expression") return terms(e.get_or("expression", Value()), env);
    if (kind == "uminus") return terms(e.get_or("value", Value()), env);
    if (kind == "sum")
      return loop(e.get_or("iterators", Value()), e.get_or("index_constraint", Value()), e.get_or("expression", Value()),
                  [&](Value& inner) { return terms(e.get_or("expression", Value()), inner); }, env);
    if (kind == "binop") {
      const Value l = e.get_or("left", Value()), r = e.get_or("right", Value());
      const Value op = e.get_or("op", Value());
      if (op == Value::str("*") && !g_.reification().depends_on_decision_var(l)) return terms(r, env);
      if ((op == Value::str("*") || op == Value::str("/")) && !g_.reification().depends_on_decision_var(r))
        return terms(l, env);
      if (op == Value::str("+") || op == Value::str("-")) return add(terms(l, env), terms(r, env));
    }
    if (kind == "conditional") {
      const Value cond = e.get_or("condition", Value());
      const Value a = e.get_or("then", Value());
      const Value b = e.get_or("else", Value());
      if (std::optional<double> v = number(cond, env)) return terms(*v != 0.0 ? a : b, env);
      return std::min(terms(a, env), terms(b, env));
    }
    return 1;  // a column, or a value the script ties to one
  }

  // The entries that the rows of a constraint keep: a row keeps one for
  // each column it holds, at most its terms.
  std::uint64_t entries(const Value& c, Value& env) {
    const std::string_view kind = node_type(c);
    if (kind == "constraint")
      return std::min(columns_, add(terms(c.get_or("left", Value()), env), terms(c.get_or("right", Value()), env)));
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
  template <class Body>
  std::uint64_t loop(const Value& iterators, const Value& filter, const Value& body_node, Body&& body, Value& env) {
    if (!iterators.is_sequence()) throw Uncounted{};
    std::vector<Value> conjuncts;
    split_and(filter, conjuncts);
    return walk(iterators.items(), 0, conjuncts, body_node, body, env);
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
    const Value name = specs[k].get_or("iterator", Value());
    const Value rng = specs[k].get_or("range", Value());
    if (!name.is_str()) throw Uncounted{};
    std::vector<Value> later;  // this iterator and the ones after it
    for (std::size_t j = k; j < specs.size(); ++j) later.push_back(specs[j].get_or("iterator", Value()));
    sparse::LoopMembers domain;
    try {
      if (std::optional<sparse::LoopMembers> whole = gen_.domains().whole_members(rng, env, true)) {
        domain = *whole;
      } else {
        Value d = gen_.domains().dynamic_domain(rng, env);
        if (!d.is_list() && !d.is_tuple()) throw Uncounted{};
        domain = sparse::LoopMembers::listed(std::move(d));
      }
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
      std::vector<Value> rest;
      for (const Value& c : conjuncts)
        if (!mentions(c, later)) rest.push_back(c);
      conjuncts = std::move(rest);
    }
    std::uint64_t size = domain.is_whole() ? 0 : domain.size();
    for (const Interval& in : kept) size = add(size, range_count(in.lo, in.hi));
    if (size == 0) return 0;
    // The count is the same for every member: one member, times their number.
    bool read = count_reads(body_node, name) ||
                std::any_of(conjuncts.begin(), conjuncts.end(), [&](const Value& c) { return mentions(c, {name}); });
    for (std::size_t j = k + 1; j < specs.size() && !read; ++j) read = mentions(specs[j].get_or("range", Value()), {name});
    if (!read) {
      const std::uint64_t one = walk(specs, k + 1, conjuncts, body_node, body, env);
      return saturating_product(one, size);
    }
    const Value* before = env.as_dict().find(name);
    const Value saved = before ? *before : Value();
    const bool had = before != nullptr;
    std::uint64_t total = 0;
    auto member = [&](const Value& v) {
      poll_interrupt();
      env.as_dict().set(name, v);
      total = add(total, walk(specs, k + 1, conjuncts, body_node, body, env));
    };
    if (domain.is_whole()) {
      for (const Interval& in : kept)
        for_each_range_member(in.lo, in.hi, [&](std::int64_t v) { member(Value::integer(v)); });
    } else {
      for (std::size_t m = 0; m < domain.size(); ++m) member(domain[m]);
    }
    if (had) env.as_dict().set(name, saved);
    else env.as_dict().erase(name);
    return total;
  }

  struct Interval {
    std::int64_t lo, hi;
  };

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
    Value other;
    if (is_name(l)) {
      other = r;
    } else if (is_name(r)) {
      other = l;
      if (op == "<") op = ">";
      else if (op == ">") op = "<";
      else if (op == "<=") op = ">=";
      else if (op == ">=") op = "<=";
    } else {
      return std::nullopt;
    }
    if (op != "<" && op != ">" && op != "<=" && op != ">=" && op != "==" && op != "!=") return std::nullopt;
    if (mentions(other, unbound)) return std::nullopt;
    const std::optional<double> v = number(other, env);
    if (!v || !std::isfinite(*v) || std::fabs(*v) > 9.0e18) return std::nullopt;
    const double f = std::floor(*v), cl = std::ceil(*v);
    constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
    std::vector<Interval> one;
    if (op == ">=") one.push_back({static_cast<std::int64_t>(cl), kHigh});
    else if (op == ">") one.push_back({static_cast<std::int64_t>(f) + 1, kHigh});
    else if (op == "<=") one.push_back({kLow, static_cast<std::int64_t>(f)});
    else if (op == "<") one.push_back({kLow, static_cast<std::int64_t>(cl) - 1});
    else if (f == *v) one.push_back({static_cast<std::int64_t>(f), static_cast<std::int64_t>(f)});
    const std::vector<Interval> equal = meet(all, one);
    return op == "!=" ? minus(all, f == *v ? equal : std::vector<Interval>{}) : equal;
  }

  // The number an expression of data has under `env`; nullopt where it has
  // none here.
  std::optional<double> number(const Value& e, Value& env) {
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
};

// The count of `what` with the counter (an upper bound first, the exact
// count only where the bound is past `stop`); nullopt where it cannot be
// worked out here.
template <class What>
std::optional<std::uint64_t> count(GurobiCodeGenerator& g, std::uint64_t stop, std::uint64_t columns, What&& what) {
  sparse::SciPyCSCCodeGenerator* gen = data::data_evaluator(g);
  if (!gen) return std::nullopt;
  try {
    for (const bool exact : {false, true}) {
      Counter counter(g, *gen, exact, columns);
      Value env = Value::dict();
      const std::uint64_t n = what(counter, env);
      if (exact || n <= stop) return n;
    }
  } catch (const Uncounted&) {
  } catch (const LoopSizeError&) {
    // A loop too long to walk: refused where the script's loops are written.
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
  const std::optional<std::uint64_t> n =
      count(g, stop, kHeld, [&](Counter& c, Value& env) { return c.terms(sum_node, env); });
  if (!n) return;
  if (const std::uint64_t bytes = bytes_beyond_memory(*n, term_bytes))
    throw LoopSizeError(subject, *n, Value(), false, bytes, "whose terms need at least");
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
  const std::optional<std::uint64_t> n = count(g, stop, columns, [&](Counter& c, Value& env) {
    std::uint64_t total = 0;
    for (const Value& node : constraints.items()) {
      total = add(total, c.entries(node, env));
    }
    return total;
  });
  if (!n) return;
  if (const std::uint64_t bytes = bytes_beyond_memory(*n, kGurobiRowEntryBytes))
    throw SemanticError("The rows of the constraints keep " + count_text(*n) +
                        " entries of sums over decision variables in all, which need at least " + gib_text(bytes) +
                        ", more than the " + gib_text(usable_memory()) + " of memory that this process can use.");
}

}  // namespace zarvo::gurobi
