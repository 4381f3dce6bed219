// What the linear-form, objective and bound components need from the
// expression evaluator, the name lookups and the iterator expansion of the
// sparse generator. The components are written against this interface; the
// generator hands them its evaluation services, so they never depend on how
// the evaluator is built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/eval/symbols.hpp"

namespace zarvo::sparse {

// The members of a filtered sum's set grouped by the value of the
// iterator's field in the filter, per filter node (see LinearForms).
struct FieldGroups {
  Value filter;  // pinned, so that its identity stays unique
  Value domain;  // the members grouped, pinned
  bool usable = false;
  std::unordered_map<Value, std::vector<std::size_t>, ValueHash, ValueEq> positions;
};
using FieldGroupCache = std::unordered_map<const void*, FieldGroups>;

class SciPyCSCCodeGenerator;

class EvalServices {
 public:
  virtual ~EvalServices() = default;
  // One expression node under `env` (a mapping of iterator bindings or None).
  virtual LinearForm eval_expr(const Value& expr, const Value& env) = 0;
  // An operand read as a number: a comparison or logical node over decision
  // variables is its 0/1 truth column while the constraints are compiled.
  virtual LinearForm eval_number(const Value& expr, const Value& env) { return eval_expr(expr, env); }
  // count == k over a sum of comparisons: its truth column, built to check
  // the count's terms (the evaluator's check_count_truth); nothing elsewhere.
  virtual void check_count_truth(const Value&, const Value&) {}
  // Whether one combination passes a sum's filter; a filter over decision
  // variables or without a truth value is a SemanticError.
  virtual bool sum_filter_keeps(const Value& filter, const Value& env);
  // One index node: its value.
  virtual Value eval_index_expr(const Value& dim, const Value& env) = 0;
  virtual LookupResult lookup_var_or_param(const std::string& name, const Value& indices, const Value& env) = 0;
  // Column position of a tuple-indexed column name printed in another form.
  virtual std::optional<std::int64_t> resolve_tuple_index_varname(const std::string& vname) = 0;
  // The environment snapshots of every combination of `iterators`, in
  // nested-loop order, each holding `outer_env` plus the iterator bindings.
  virtual std::vector<Value> iterate_iterators_dynamic(const Value& iterators, const Value& outer_env) = 0;
  // The same snapshots handed to `visit` one at a time, as they are reached.
  virtual void walk_iterators_dynamic(const Value& iterators, const Value& outer_env,
                                      const std::function<void(const Value&)>& visit) {
    for (const Value& env : iterate_iterators_dynamic(iterators, outer_env)) visit(env);
  }
  // Column name addressed by an indexed name; indices evaluated under `env`
  // through eval_index_expr when `evaluate_indices`, else literal indices only.
  virtual std::string multi_indexed_var_name(const Value& expr, const Value& env, bool evaluate_indices) = 0;
  // The members of a named set that `range` iterates, shared and the same
  // for every environment, or None when the services cannot tell (then a
  // filtered sum tests its filter member by member).
  virtual Value named_set_domain(const Value& range) {
    (void)range;
    return Value();
  }
  // Whether a sum filtered on a field of its iterator may select its
  // members through a grouping (during the constraint build, where the
  // evaluator compares ground texts in a filter, and on the compiled roads).
  virtual bool filters_group_members() { return false; }
  // Where the groupings live for the generator's lifetime; nullptr: none.
  virtual FieldGroupCache* field_group_cache() { return nullptr; }
  // The generator whose evaluator these services are, for compiled loop
  // bodies; nullptr when the services are other than the generator's own.
  virtual SciPyCSCCodeGenerator* generator() { return nullptr; }
};

class SciPyCSCCodeGenerator;

// The services as the generator provides them.
class GeneratorEvalServices : public EvalServices {
 public:
  explicit GeneratorEvalServices(SciPyCSCCodeGenerator& gen) : gen_(gen) {}
  LinearForm eval_expr(const Value& expr, const Value& env) override;
  LinearForm eval_number(const Value& expr, const Value& env) override;
  void check_count_truth(const Value& expr, const Value& env) override;
  bool sum_filter_keeps(const Value& filter, const Value& env) override;
  Value eval_index_expr(const Value& dim, const Value& env) override;
  LookupResult lookup_var_or_param(const std::string& name, const Value& indices, const Value& env) override;
  std::optional<std::int64_t> resolve_tuple_index_varname(const std::string& vname) override;
  std::vector<Value> iterate_iterators_dynamic(const Value& iterators, const Value& outer_env) override;
  void walk_iterators_dynamic(const Value& iterators, const Value& outer_env,
                              const std::function<void(const Value&)>& visit) override;
  std::string multi_indexed_var_name(const Value& expr, const Value& env, bool evaluate_indices) override;
  Value named_set_domain(const Value& range) override;
  bool filters_group_members() override;
  FieldGroupCache* field_group_cache() override { return &field_groups_; }
  SciPyCSCCodeGenerator* generator() override { return &gen_; }

 private:
  SciPyCSCCodeGenerator& gen_;
  FieldGroupCache field_groups_;
};

}  // namespace zarvo::sparse
