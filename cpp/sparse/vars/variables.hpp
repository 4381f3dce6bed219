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

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "sparse/base.hpp"

namespace zarvo::sparse {

class SciPyCSCCodeGenerator;

// Result of the static expansion: loop-variable names and one domain (a list
// or a tuple) per iterator, position by position.
struct UnrolledIterators {
  std::vector<Value> loop_vars;
  std::vector<Value> loop_ranges;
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

  // The members of a range declared external whose bounds the data gives
  // ("R = 1..4;"); None when `name` is no such range.
  Value external_range(const Value& name) const;
  // The bounds of such a range without its members; false when `name` is no
  // such range.
  bool external_range_bounds(const Value& name, std::int64_t& start, std::int64_t& end) const;
  // The members of one iterator range under `env`, as a dynamic expansion
  // walks them (named sets and ranges once per build).
  Value dynamic_domain(const Value& rng, const Value& env);

 private:
  Value eval_bound_at(const Value& expr, int depth);
  Value eval_bound_dynamic_at(const Value& expr, const Value& env, int depth);
  Value static_domain(const Value& rng, const Value& env);
  Value int_range(const Value& start_expr, const Value& end_expr, const Value& decl = Value());
  Value named_static_domain(const Value& name);
  Value indexed_set_domain(const Value& rng, const std::vector<Value>& indices, bool stop_early);
  Value dynamic_named_set(const Value& name);
  Value dynamic_named_range(const Value& name);

  // Domains that depend on the iterator header alone, by the
  // identity of its range node; the node is kept so the identity stays valid.
  struct Cached {
    Value node;
    Value domain;
  };
  std::unordered_map<const void*, Cached> static_cache_;
  std::unordered_map<const void*, Cached> dynamic_cache_;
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
