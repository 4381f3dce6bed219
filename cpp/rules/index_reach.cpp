#include "rules/index_reach.hpp"

#include <algorithm>
#include <string_view>

#include "core/add_chain.hpp"

namespace zarvo::rules {

namespace {

std::string_view type_of(const Value& node) {
  const Value* type = node.is_dict() ? node.get("type") : nullptr;
  return type && type->is_str() ? std::string_view(type->as_str()) : std::string_view();
}

// One index of a read: the value of iterator `slot` plus `offset`, or the
// whole number `offset` where `slot` is -1.
struct IndexForm {
  int slot = -1;
  std::int64_t offset = 0;
};

struct Read {
  std::size_t child;
  const Value* node;
  std::vector<IndexForm> index;
  std::vector<WholeRange> ranges;
};

std::optional<std::int64_t> whole_number(const Value& node) {
  const std::string_view type = type_of(node);
  if (type != "number" && type != "number_literal_index") return std::nullopt;
  const Value* v = node.get("value");
  if (!v || !v->is_int()) return std::nullopt;
  return v->as_int();
}

int slot_of(const Value& node, const std::vector<std::pair<Value, WholeRange>>& iterators) {
  const std::string_view type = type_of(node);
  const Value* name = type == "name" ? node.get("value") : type == "name_reference_index" ? node.get("name") : nullptr;
  if (!name) return -1;
  for (std::size_t k = 0; k < iterators.size(); ++k)
    if (iterators[k].first == *name) return static_cast<int>(k);
  return -1;
}

std::optional<IndexForm> index_form(const Value& dim, const std::vector<std::pair<Value, WholeRange>>& iterators) {
  if (type_of(dim) == "parenthesized_expression") {
    const Value* inner = dim.get("expression");
    return inner ? index_form(*inner, iterators) : std::nullopt;
  }
  if (const auto n = whole_number(dim)) return IndexForm{-1, *n};
  if (const int slot = slot_of(dim, iterators); slot >= 0) return IndexForm{slot, 0};
  if (type_of(dim) != "binop") return std::nullopt;
  const Value* op = dim.get("op");
  const Value* left = dim.get("left");
  const Value* right = dim.get("right");
  if (!op || !op->is_str() || !left || !right) return std::nullopt;
  const bool minus = op->as_str() == "-";
  if (!minus && op->as_str() != "+") return std::nullopt;
  // i + c, i - c, c + i
  if (const int slot = slot_of(*left, iterators); slot >= 0) {
    const auto c = whole_number(*right);
    if (!c || (minus && *c == INT64_MIN)) return std::nullopt;
    return IndexForm{slot, minus ? -*c : *c};
  }
  if (const int slot = slot_of(*right, iterators); slot >= 0 && !minus)
    if (const auto c = whole_number(*left)) return IndexForm{slot, *c};
  return std::nullopt;
}

// The reads of `expr` that every evaluation of it makes, in the order they
// are evaluated.
void collect_reads(const Value& expr, std::vector<const Value*>& out, int depth) {
  if (depth > 200 || !expr.is_dict()) return;
  if (is_add_link(expr)) {
    const AddChain chain = add_chain(expr);
    collect_reads(*chain.first, out, depth + 1);
    for (const auto& [operand, minus] : chain.rest) collect_reads(*operand, out, depth + 1);
    return;
  }
  const std::string_view type = type_of(expr);
  if (type == "indexed_name") {
    out.push_back(&expr);
  } else if (type == "binop") {
    const Value* op = expr.get("op");
    if (!op || !op->is_str() || (op->as_str() != "*" && op->as_str() != "/")) return;
    for (const Key side : {Key("left"), Key("right")})
      if (const Value* operand = expr.get(side)) collect_reads(*operand, out, depth + 1);
  } else if (type == "parenthesized_expression") {
    if (const Value* inner = expr.get("expression")) collect_reads(*inner, out, depth + 1);
  } else if (type == "uminus") {
    if (const Value* inner = expr.get("value")) collect_reads(*inner, out, depth + 1);
  }
}

bool add_checked(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Whether index k of `read` lies outside its range at `member`; nullopt when
// the sum does not fit (not told).
std::optional<bool> outside_at(const Read& read, std::size_t k, const std::vector<std::int64_t>& member,
                               std::int64_t& value) {
  const IndexForm& f = read.index[k];
  if (!add_checked(f.slot < 0 ? 0 : member[static_cast<std::size_t>(f.slot)], f.offset, value)) return std::nullopt;
  return value < read.ranges[k].lo || value > read.ranges[k].hi;
}

}  // namespace

std::optional<ReadOutside> first_read_outside(const std::vector<std::pair<Value, WholeRange>>& iterators,
                                              const std::vector<Value>& children, const DeclaredRanges& declared) {
  for (const auto& [name, range] : iterators)
    if (range.hi < range.lo) return std::nullopt;  // no member
  std::vector<Read> reads;
  for (std::size_t c = 0; c < children.size(); ++c) {
    const Value& child = children[c];
    if (type_of(child) != "constraint") continue;
    std::vector<const Value*> nodes;
    for (const Key side : {Key("left"), Key("right")})
      if (const Value* operand = child.get(side)) collect_reads(*operand, nodes, 0);
    for (const Value* node : nodes) {
      const Value* name = node->get("name");
      const Value* dims = node->get("dimensions");
      if (!name || !dims || !dims->is_sequence() || dims->items().empty()) continue;
      bool shadowed = false;
      for (const auto& it : iterators) shadowed = shadowed || it.first == *name;
      if (shadowed) continue;
      std::optional<std::vector<WholeRange>> ranges = declared(*name);
      if (!ranges || ranges->size() != dims->items().size()) continue;
      Read read{c, node, {}, std::move(*ranges)};
      for (const Value& dim : dims->items()) {
        const auto form = index_form(dim, iterators);
        if (!form) break;
        read.index.push_back(*form);
      }
      if (read.index.size() == read.ranges.size()) reads.push_back(std::move(read));
    }
  }
  if (reads.empty()) return std::nullopt;

  // The first member outside for each index of each read: the iterators
  // before and after its own at their first values, its own at the first
  // value that leaves the range. The least of them in the loop's order is
  // the first member at which any read leaves its range.
  std::vector<std::int64_t> first(iterators.size());
  for (std::size_t k = 0; k < iterators.size(); ++k) first[k] = iterators[k].second.lo;
  std::optional<std::vector<std::int64_t>> best;
  for (const Read& read : reads) {
    for (std::size_t k = 0; k < read.index.size(); ++k) {
      const IndexForm& f = read.index[k];
      std::vector<std::int64_t> member = first;
      std::int64_t value = 0;
      const auto out = outside_at(read, k, member, value);
      if (!out) continue;
      if (!*out && f.slot >= 0) {
        // The first value of the iterator past the range's end.
        const WholeRange& its = iterators[static_cast<std::size_t>(f.slot)].second;
        std::int64_t past = 0;
        if (!add_checked(read.ranges[k].hi, 1, past) || !add_checked(past, -f.offset, past) || past > its.hi)
          continue;
        member[static_cast<std::size_t>(f.slot)] = std::max(past, its.lo);
      } else if (!*out) {
        continue;
      }
      if (!best || member < *best) best = std::move(member);
    }
  }
  if (!best) return std::nullopt;
  // The read that the loop meets first at that member.
  for (const Read& read : reads) {
    std::vector<std::int64_t> index;
    bool outside = false;
    for (std::size_t k = 0; k < read.index.size(); ++k) {
      std::int64_t value = 0;
      const auto out = outside_at(read, k, *best, value);
      if (!out) break;
      outside = outside || *out;
      index.push_back(value);
    }
    if (outside && index.size() == read.index.size())
      return ReadOutside{*best, read.child, read.node, std::move(index), read.ranges};
  }
  return std::nullopt;
}

}  // namespace zarvo::rules
