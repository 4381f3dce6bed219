#include "sparse/rows/filter_ranges.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The members of `a` that `b` holds as well (both sorted, apart).
Ranges meet(const Ranges& a, const Ranges& b) {
  Ranges out;
  for (const auto& [alo, ahi] : a)
    for (const auto& [blo, bhi] : b) {
      const std::int64_t lo = std::max(alo, blo), hi = std::min(ahi, bhi);
      if (lo <= hi) out.emplace_back(lo, hi);
    }
  return out;
}

// The members of `all` that `b` does not hold.
Ranges minus(const Ranges& all, const Ranges& b) {
  Ranges out = all;
  for (const auto& [blo, bhi] : b) {
    Ranges next;
    for (const auto& [lo, hi] : out) {
      if (bhi < lo || blo > hi) {
        next.emplace_back(lo, hi);
        continue;
      }
      if (lo < blo) next.emplace_back(lo, blo - 1);
      if (bhi < hi) next.emplace_back(bhi + 1, hi);
    }
    out = std::move(next);
  }
  return out;
}

// Whether a truth value stands anywhere in the subtree: a comparison, a
// logical node or a truth literal. Such an operand of arithmetic may be
// given a truth column by the evaluator; these are left to the general walk.
bool holds_truth(const Value& root) {
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* cur = stack.back();
    stack.pop_back();
    if (cur->is_dict()) {
      const std::string_view t = node_type(*cur);
      if (t == "and" || t == "or" || t == "not" || t == "implies" || t == "boolean_literal" || t == "sum" ||
          (t == "binop" && (text_is(field(*cur, "sem_type"), "boolean") || rec::is_comparison_op(cur->get_or("op", Value())))))
        return true;
      for (const auto& [k, v] : cur->as_dict().items()) stack.push_back(&v);
    } else if (cur->is_sequence()) {
      for (const Value& v : cur->items()) stack.push_back(&v);
    }
  }
  return false;
}

// Whether `e` is a monotone function of `name`: the name itself, or +, -, *
// with one operand monotone in it and the other not reading it, / of such an
// expression by one that does not read it, a negation of one.
bool monotone_in(const Value& node, const Value& name, int depth = 0) {
  if (depth > 64) return false;
  const Value e = unwrap_paren(node);
  const std::string_view t = node_type(e);
  if (t == "name") return field(e, "value") == name;
  if (t == "uminus") return monotone_in(field(e, "value"), name, depth + 1);
  if (t != "binop" || text_is(field(e, "sem_type"), "boolean")) return false;
  const std::string op = op_of(e);
  const Value l = field(e, "left"), r = field(e, "right");
  const bool ml = mentions(l, {name}), mr = mentions(r, {name});
  if (ml == mr) return false;
  if (op == "/") return ml && monotone_in(l, name, depth + 1);
  if (op != "+" && op != "-" && op != "*") return false;
  return monotone_in(ml ? l : r, name, depth + 1);
}

class Narrower {
 public:
  Narrower(const NodeEval& eval, const Value& env) : eval_(eval), env_(env) {}

  // The truth of `node` with `name` bound to `v` (no binding for a None
  // name); nullopt where the evaluator fails or gives no number.
  std::optional<bool> truth(const Value& node, const Value& name, std::int64_t v) {
    Value env = Value::dict();
    for (const auto& [k, value] : env_.as_dict().items()) env.as_dict().set(k, value);
    if (!name.is_none()) env.as_dict().set(name, Value::integer(v));
    try {
      const LinearForm f = eval_(node, env);
      if (!f.coeffs.empty() || !f.value.is_number()) return std::nullopt;
      return f.value.truthy();
    } catch (const SemanticError&) {
    } catch (const PyLikeError&) {
    }
    return std::nullopt;
  }

  // The members of lo..hi that `node` keeps, with `name` bound to each;
  // nullopt for a filter of another shape.
  std::optional<Ranges> kept(const Value& node, const Value& name, std::int64_t lo, std::int64_t hi, int depth = 0) {
    if (depth > 64) return std::nullopt;
    const Ranges all{{lo, hi}};
    const Value c = unwrap_paren(node);
    const std::string_view kind = node_type(c);
    if (kind == "and" || kind == "or") {
      const std::optional<Ranges> l = kept(field(c, "left"), name, lo, hi, depth + 1);
      if (!l) return std::nullopt;
      const std::optional<Ranges> r = kept(field(c, "right"), name, lo, hi, depth + 1);
      if (!r) return std::nullopt;
      if (kind == "and") return meet(*l, *r);
      return minus(all, meet(minus(all, *l), minus(all, *r)));
    }
    if (kind == "not") {
      const std::optional<Ranges> v = kept(field(c, "value"), name, lo, hi, depth + 1);
      if (!v) return std::nullopt;
      return minus(all, *v);
    }
    if (kind != "binop" || !rec::is_comparison_op(c.get_or("op", Value()))) return std::nullopt;
    const Value l = field(c, "left"), r = field(c, "right");
    if (holds_truth(l) || holds_truth(r)) return std::nullopt;
    const bool ml = mentions(l, {name}), mr = mentions(r, {name});
    if (!ml && !mr) {
      const std::optional<bool> t = truth(c, name, lo);
      if (!t) return std::nullopt;
      return *t ? all : Ranges{};
    }
    if (ml == mr || !monotone_in(ml ? l : r, name)) return std::nullopt;
    const std::string op = op_of(c);
    if (op != "==" && op != "!=") return threshold(c, name, lo, hi);
    // Equal where neither "<" nor ">" holds: one interval, since the two
    // sides compare monotonically along the range; the comparison itself
    // then decides there (a value that equals nothing, NaN, keeps none).
    std::optional<Ranges> below = threshold(with_op(c, "<"), name, lo, hi);
    if (!below) return std::nullopt;
    std::optional<Ranges> above = threshold(with_op(c, ">"), name, lo, hi);
    if (!above) return std::nullopt;
    const Ranges between = minus(minus(all, *below), *above);
    if (between.size() > 1) return std::nullopt;
    Ranges equal;
    if (!between.empty()) {
      const std::optional<bool> first = truth(with_op(c, "=="), name, between[0].first);
      const std::optional<bool> last = truth(with_op(c, "=="), name, between[0].second);
      if (!first || !last || *first != *last) return std::nullopt;
      if (*first) equal = between;
    }
    const Ranges out = op == "==" ? equal : minus(all, equal);
    // The comparison as written agrees at both ends of the range.
    for (const std::int64_t v : {lo, hi}) {
      const std::optional<bool> t = truth(c, name, v);
      if (!t || *t != !meet(out, Ranges{{v, v}}).empty()) return std::nullopt;
    }
    return out;
  }

 private:
  static Value with_op(const Value& node, const char* op) {
    Value out = Value::dict();
    for (const auto& [k, v] : node.as_dict().items()) out.as_dict().set(k, v);
    out.as_dict().set(Value::str("op"), Value::str(op));
    return out;
  }

  // The members of lo..hi that an order comparison of a monotone expression
  // keeps: a first or last stretch of the range, found by halving between
  // the ends where its truth changes.
  std::optional<Ranges> threshold(const Value& c, const Value& name, std::int64_t lo, std::int64_t hi) {
    const std::optional<bool> at_lo = truth(c, name, lo);
    const std::optional<bool> at_hi = truth(c, name, hi);
    if (!at_lo || !at_hi) return std::nullopt;
    if (*at_lo == *at_hi) return *at_lo ? Ranges{{lo, hi}} : Ranges{};
    // truth(a) == *at_lo and truth(b) == *at_hi, a < b.
    std::int64_t a = lo, b = hi;
    while (static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a) > 1) {
      const auto mid = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                                 (static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)) / 2);
      const std::optional<bool> t = truth(c, name, mid);
      if (!t) return std::nullopt;
      (*t == *at_lo ? a : b) = mid;
    }
    return *at_hi ? Ranges{{b, hi}} : Ranges{{lo, a}};
  }

  const NodeEval& eval_;
  const Value& env_;
};

// Whether `node` has the shape Narrower::kept() reads for `name` (None: a
// part that reads no iterator), judged from the tree alone: no evaluation.
bool narrowable_part(const Value& node, const Value& name, int depth = 0) {
  if (depth > 64) return false;
  const Value c = unwrap_paren(node);
  const std::string_view kind = node_type(c);
  if (kind == "and" || kind == "or")
    return narrowable_part(field(c, "left"), name, depth + 1) && narrowable_part(field(c, "right"), name, depth + 1);
  if (kind == "not") return narrowable_part(field(c, "value"), name, depth + 1);
  if (kind != "binop" || !rec::is_comparison_op(c.get_or("op", Value()))) return false;
  const Value l = field(c, "left"), r = field(c, "right");
  if (holds_truth(l) || holds_truth(r)) return false;
  if (name.is_none()) return true;
  const bool ml = mentions(l, {name}), mr = mentions(r, {name});
  if (!ml && !mr) return true;
  return ml != mr && monotone_in(ml ? l : r, name);
}

void split_and(const Value& f, std::vector<Value>& out) {
  const Value bare = unwrap_paren(f);
  if (node_type(bare) == "and") {
    split_and(field(bare, "left"), out);
    split_and(field(bare, "right"), out);
    return;
  }
  out.push_back(bare);
}

}  // namespace

bool filter_may_narrow(const Value& filter, const std::vector<Value>& names) {
  if (!filter.is_dict()) return false;
  std::vector<Value> parts;
  split_and(filter, parts);
  for (const Value& part : parts) {
    Value name;
    for (const Value& n : names) {
      if (!mentions(part, {n})) continue;
      if (!name.is_none()) return false;  // a part that reads two iterators
      name = n;
    }
    if (!narrowable_part(part, name)) return false;
  }
  return true;
}

bool narrow_domains_by_filter(const NodeEval& eval, const Value& filter, const std::vector<Value>& names,
                              std::vector<LoopMembers>& domains, const Value& env) {
  if (!filter.is_dict() || !env.is_dict() || names.size() != domains.size()) return false;
  // No combination: the filter is never read.
  for (const LoopMembers& d : domains)
    if (d.empty()) return true;
  // A filter of another shape is refused before any member is evaluated.
  if (!filter_may_narrow(filter, names)) return false;
  std::vector<Value> parts;
  split_and(filter, parts);
  Narrower narrower(eval, env);
  std::vector<std::optional<Ranges>> kept(domains.size());
  bool none = false;
  for (const Value& part : parts) {
    std::optional<std::size_t> at;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!mentions(part, {names[k]})) continue;
      if (at) return false;  // a part that reads two iterators
      at = k;
    }
    if (!at) {
      // A part that reads no iterator has one truth for every combination.
      const std::optional<Ranges> truth = narrower.kept(part, Value(), 0, 0);
      if (!truth) return false;
      none = none || truth->empty();
      continue;
    }
    const LoopMembers& d = domains[*at];
    if (!d.is_whole()) return false;
    const std::int64_t lo = d.start(), hi = d[d.size() - 1].as_int();
    const std::optional<Ranges> part_kept = narrower.kept(part, names[*at], lo, hi);
    if (!part_kept) return false;
    kept[*at] = kept[*at] ? meet(*kept[*at], *part_kept) : *part_kept;
  }
  for (std::size_t k = 0; k < domains.size(); ++k)
    if (kept[k]) domains[k] = LoopMembers::pieces(*kept[k]);
  if (none) domains[0] = LoopMembers::whole(1, 0);
  return true;
}

}  // namespace zarvo::sparse
