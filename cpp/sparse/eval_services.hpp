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

namespace zarvo::sparse {

// Column name -> coefficient, iterated in the order of first entry, with
// hashed lookup. Adding onto an absent name starts from 0.0; an entry whose
// contributions cancel stays with 0.0.
class CoefMap {
 public:
  using Item = std::pair<std::string, double>;

  void add(std::string_view name, double v) {
    auto it = pos_.find(name);
    if (it == pos_.end()) {
      pos_.emplace(std::string(name), items_.size());
      items_.emplace_back(std::string(name), v);
    } else {
      items_[it->second].second += v;
    }
  }
  const double* find(std::string_view name) const {
    auto it = pos_.find(name);
    return it == pos_.end() ? nullptr : &items_[it->second].second;
  }
  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Item> items_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> pos_;
};

// The evaluator's result: coefficients by column name and the constant part
// (a number, a text for a symbolic part, a tuple, ...).
struct LinearTerms {
  CoefMap coefs;
  Value value = Value::real(0.0);
};

// (is_variable, value_or_column, is_symbolic) of a name lookup.
struct LookupResult {
  bool is_variable = false;
  Value value;
  bool is_symbolic = false;
};

class EvalServices {
 public:
  virtual ~EvalServices() = default;
  // One expression node under `env` (a mapping of iterator bindings or None).
  virtual LinearTerms eval_expr(const Value& expr, const Value& env) = 0;
  // One index node: its value.
  virtual Value eval_index_expr(const Value& dim, const Value& env) = 0;
  virtual LookupResult lookup_var_or_param(const std::string& name, const Value& indices, const Value& env) = 0;
  // Column position of a tuple-indexed column name printed in another form.
  virtual std::optional<std::int64_t> resolve_tuple_index_varname(const std::string& vname) = 0;
  // The environment snapshots of every combination of `iterators`, in
  // nested-loop order, each holding `outer_env` plus the iterator bindings.
  virtual std::vector<Value> iterate_iterators_dynamic(const Value& iterators, const Value& outer_env) = 0;
  // Column name addressed by an indexed name; indices evaluated under `env`
  // through eval_index_expr when `evaluate_indices`, else literal indices only.
  virtual std::string multi_indexed_var_name(const Value& expr, const Value& env, bool evaluate_indices) = 0;
};

// Until the expression evaluator is wired into the generator: constant
// expressions over the data dictionary only; everything else raises
// NotImplementedError.
class ConstantEvalServices : public EvalServices {
 public:
  explicit ConstantEvalServices(const Value& data_dict) : data_(data_dict) {}
  LinearTerms eval_expr(const Value& expr, const Value& env) override;
  Value eval_index_expr(const Value& dim, const Value& env) override;
  LookupResult lookup_var_or_param(const std::string& name, const Value& indices, const Value& env) override;
  std::optional<std::int64_t> resolve_tuple_index_varname(const std::string& vname) override;
  std::vector<Value> iterate_iterators_dynamic(const Value& iterators, const Value& outer_env) override;
  std::string multi_indexed_var_name(const Value& expr, const Value& env, bool evaluate_indices) override;

 private:
  const Value& data_;
};

}  // namespace zarvo::sparse
