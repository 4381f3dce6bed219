// Decision variables and iteration domains of the sparse generator.
//
// DecisionVariables runs the variable phase: every decision-variable
// declaration becomes columns of the column registry with their bounds and
// integrality, the bound pre-pass narrows those bounds, and the variable
// block of the script is written (its three registry lines as metadata lines,
// so that the final refresh rewrites exactly them).
//
// IterationDomains expands iterator headers into value domains:
// statically (one domain per iterator, bounds without loop values) for sums
// and the constraint lowering, or dynamically (each domain under the values
// already bound) for the sums of linear forms and of the objective; and it
// evaluates range bounds. Domains that cannot change during a build are
// computed once per iterator header, and the domain of an array of
// sets once per distinct index tuple.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "sparse/base.hpp"

namespace zarvo::sparse {

class SciPyCSCCodeGenerator;

// The members of one loop domain as a loop walks them: a range of
// consecutive whole numbers held by its two ends, so that a walk over it
// takes no memory per member, or a list (or tuple) of values.
class LoopMembers {
 public:
  LoopMembers() = default;
  // start..end, upwards (no member when end < start). The caller has
  // checked that the range has no more members than a loop can have.
  static LoopMembers whole(std::int64_t start, std::int64_t end) {
    LoopMembers out;
    out.whole_ = true;
    out.start_ = start;
    out.count_ = end < start ? 0 : static_cast<std::size_t>(static_cast<std::uint64_t>(end) -
                                                            static_cast<std::uint64_t>(start) + 1);
    return out;
  }
  // The whole numbers of sorted, apart ranges lo..hi, walked upwards (one
  // range is held as start..end).
  static LoopMembers pieces(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    if (ranges.empty()) return whole(1, 0);
    if (ranges.size() == 1) return whole(ranges[0].first, ranges[0].second);
    LoopMembers out;
    auto pieces = std::make_shared<std::vector<std::pair<std::int64_t, std::size_t>>>();
    for (const auto& [lo, hi] : ranges) {
      pieces->emplace_back(lo, out.count_);
      out.count_ += static_cast<std::size_t>(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1);
    }
    out.pieces_ = std::move(pieces);
    return out;
  }
  static LoopMembers listed(Value list) {
    LoopMembers out;
    out.count_ = list.items().size();
    out.list_ = std::move(list);
    return out;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The k-th member (k < size()).
  Value operator[](std::size_t k) const {
    if (pieces_) {
      // The last piece that starts at or before k.
      auto it = std::upper_bound(pieces_->begin(), pieces_->end(), k,
                                 [](std::size_t at, const auto& piece) { return at < piece.second; });
      --it;
      return Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(it->first) + (k - it->second)));
    }
    if (!whole_) return list_.items()[k];
    return Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(start_) + k));
  }
  // Whether the members are consecutive whole numbers walked upwards, and
  // the first of them.
  bool is_whole() const { return whole_; }
  std::int64_t start() const { return start_; }

 private:
  bool whole_ = false;
  std::int64_t start_ = 0;
  std::size_t count_ = 0;
  Value list_;
  // pieces(): each range's first member and the place of that member.
  std::shared_ptr<const std::vector<std::pair<std::int64_t, std::size_t>>> pieces_;
};

// Result of the static expansion: loop-variable names and one domain per
// iterator, position by position.
struct UnrolledIterators {
  std::vector<Value> loop_vars;
  std::vector<LoopMembers> loop_ranges;
};

// One combination of the dynamic expansion: the environment that binds the
// outer names and every iterator, and the iterator values in order.
struct EnvSnapshot {
  Value env;
  Value idx_tuple;
};

// The bound pre-pass over single-variable constraints, provided by the
// bounds component: narrows `bounds` in place, by column position.
void tighten_bounds_from_constraints(SciPyCSCCodeGenerator& gen, std::vector<ColumnBounds>& bounds,
                                     const ColumnNameList& var_names, const Value& constraints);

class IterationDomains {
 public:
  explicit IterationDomains(SciPyCSCCodeGenerator& gen) : gen_(gen) {}

  // Constant value of a range bound, from the data alone (host numbers,
  // unconverted). A name that the data lacks is an error.
  Value eval_bound(const Value& expr);
  // Integer value of a range bound under an environment of loop values.
  std::int64_t eval_bound_dynamic(const Value& expr, const Value& env);
  // Static expansion; `env` (a mapping or None) serves only the index
  // expressions of arrays of sets.
  UnrolledIterators unroll_iterators(const Value& iterators, const Value& env);
  Value field_set_domain(const Value& rng, const Value& env);
  Value set_expression_domain(const Value& set, const Value& env);
  // Dynamic expansion: every combination, each domain computed under the
  // values bound before it. `outer_env` is never changed.
  std::vector<EnvSnapshot> iterate_iterators_dynamic(const Value& iterators, const Value& outer_env);
  // The same combinations handed to `visit` one at a time, as they are
  // reached: nothing is kept of a combination once `visit` returns.
  void walk_iterators_dynamic(const Value& iterators, const Value& outer_env,
                              const std::function<void(const EnvSnapshot&)>& visit);

  // The members of a range declared external whose bounds the data gives
  // ("R = 1..4;"); None when `name` is no such range.
  Value external_range(const Value& name) const;
  // The bounds of such a range without its members; false when `name` is no
  // such range.
  bool external_range_bounds(const Value& name, std::int64_t& start, std::int64_t& end) const;
  // The members of one iterator range under `env`, as a dynamic expansion
  // walks them (named sets and ranges once per build).
  Value dynamic_domain(const Value& rng, const Value& env);
  // The same members as a loop walks them: a range (written, or declared by
  // name) by its ends, without a list of its members.
  LoopMembers dynamic_members(const Value& rng, const Value& env);
  // A range specifier, or the name of a declared range, by its ends: nullopt
  // for any other domain. `dynamic`: the ends are worked out under `env`
  // (else from the data alone), and a declared range is looked for among
  // the model's ranges before the data's.
  std::optional<LoopMembers> whole_members(const Value& rng, const Value& env, bool dynamic);

 private:
  Value eval_bound_at(const Value& expr, int depth);
  Value eval_bound_dynamic_at(const Value& expr, const Value& env, int depth);
  Value static_domain(const Value& rng, const Value& env);
  Value int_range(const Value& start_expr, const Value& end_expr, const Value& decl = Value());
  Value named_static_domain(const Value& name);
  Value indexed_set_domain(const Value& rng, const std::vector<Value>& indices, bool stop_early);
  Value dynamic_named_set(const Value& name);
  Value dynamic_named_range(const Value& name);
  LoopMembers static_members(const Value& rng, const Value& env);

  // Domains that depend on the iterator header alone, by the
  // identity of its range node; the node is kept so the identity stays valid.
  struct Cached {
    Value node;
    Value domain;
  };
  std::unordered_map<const void*, Cached> static_cache_;
  std::unordered_map<const void*, Cached> dynamic_cache_;
  // Declared ranges walked by their ends: the ends by the range node.
  struct CachedEnds {
    Value node;
    LoopMembers members;
  };
  std::unordered_map<const void*, CachedEnds> ends_cache_;
  // Arrays of sets: per range node, the domain of each index tuple met.
  struct IndexedCached {
    Value node;
    std::unordered_map<Value, Value, ValueHash, ValueEq> by_indices;
  };
  std::unordered_map<const void*, IndexedCached> indexed_cache_;

  Value aggregate_bound(const Value& expr, const Value& env);
  SciPyCSCCodeGenerator& gen_;
};

class DecisionVariables {
 public:
  explicit DecisionVariables(SciPyCSCCodeGenerator& gen) : gen_(gen) {}

  // The variable phase.
  void build_variables();
  void handle_scalar_variable_declaration(const Value& decl, ColumnNameList& names,
                                          std::vector<ColumnBounds>& bounds, std::vector<int>& integrality);
  void handle_indexed_variable_declaration(const Value& decl, ColumnNameList& names,
                                           std::vector<ColumnBounds>& bounds, std::vector<int>& integrality);

 private:
  void add_column(const std::string& name, ColumnNameList& names);

  SciPyCSCCodeGenerator& gen_;
};

// "# Alias: base['rest']" for a column name that splits at its first "_"
// into a non-empty base and an alphanumeric rest; empty otherwise.
std::string alias_comment(const std::string& name);

}  // namespace zarvo::sparse
