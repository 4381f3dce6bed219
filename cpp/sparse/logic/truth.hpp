// Truth columns of the sparse generator: the 0/1 column that stands for the
// truth of one linear comparison ("cmp_flag_<n>") or of a boolean tree
// (auxiliary "_baux<n>" columns), tied to its operands by big-M and logic
// rows, and shared through structural caches so that one comparison or one
// subtree gets one column and one set of rows.
//
// Every column made here is an exact reification: its value equals the truth
// of what it stands for in every feasible point (comparisons of continuous
// sides up to the strictness margin BOOL_EPS), so a truth column may be used
// positively, negated, or inside exclusive or without changing the model.
//
// Keys are plain Values (tuples) compared with Python equality, so 3 and 3.0
// are one key element. Node identities inside keys stay valid for the life
// of the generator: a node whose identity was taken is kept alive in the
// generator's state.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/logging.hpp"
#include "core/value.hpp"
#include "sparse/eval/eval_services.hpp"
#include "sparse/rows/rows.hpp"
#include "sparse/state.hpp"

namespace zarvo::sparse {

// One constraint build's view of the truth caches. The two key caches are
// the generator's own (shared Value dicts that outlive the build); the memo
// and the negation cache belong to the build.
struct ConstraintBuildContext {
  ConstraintBuildContext(ConstraintBuildState& state_, Value comparison_truth_cache_, Value subtree_var_cache_)
      : state(state_),
        comparison_truth_cache(std::move(comparison_truth_cache_)),
        subtree_var_cache(std::move(subtree_var_cache_)) {}

  ConstraintBuildState& state;
  Value comparison_truth_cache;  // comparison key -> flag column name
  Value subtree_var_cache;       // structure key -> truth column name
  Value expr_memo = Value::dict();  // (node identity, binding) -> truth column name
  std::unordered_map<std::string, std::string> neg_cache;  // column -> its negation column
};

// Total order over key values: None < numbers (by value) < texts (by code
// point) < tuples/lists (lexicographic) < anything else (by printed form).
bool key_less(const Value& a, const Value& b);

class TruthVars {
 public:
  // `debug`: whether DEBUG traces are written (asked once per build by the
  // generator).
  TruthVars(SparseState& gen, EvalServices& eval, LogSink& log, bool debug);

  // --- comparison keys
  // Operand key of one comparison side under `env` (see the table in truth.cpp).
  Value bound_key(const Value& part, const Value& env);
  // ("cmp", op, A, B); the sides of "==" and "!=" in key order.
  Value comparison_key(const Value& node, const Value& env);

  // --- comparison truth variables
  // The flag of a linear comparison ("<=", ">=", "==", "!="), made with its
  // linking rows on first request and cached under its comparison key.
  std::string comparison_truth_var(const Value& node, const Value& env, ConstraintBuildContext& ctx);
  // The rows that make the existing 0/1 column `z` the truth of a comparison
  // binop of any operator, strict ones included; no cache is read or written.
  void comparison_rows_on(const std::string& z, const Value& node, const Value& env, ConstraintBuildContext& ctx);

  // --- atoms and auxiliary truth columns
  // A fresh 0/1 column "_baux<len(aux_created)>", recorded in aux_created.
  std::string new_bool_aux_var();
  // (column, 1) for "v == 1", (column, -1) for "v == 0" (a "constraint" node).
  std::pair<std::string, int> atomic_bool_var(const Value& node, const Value& env);
  static bool is_bool_var_node(const Value& node);
  // The column of a variable reference that stands alone as its own truth
  // value: a 0/1 column; nullopt for any other node, and for a reference
  // whose column is not found or not 0/1.
  std::optional<std::string> own_truth_column(const Value& node, const Value& env);
  static bool is_bool_composite_node(const Value& node, bool include_not = false);
  // (variable node, composite node) of "b == g" (binop, either order), else nullopt.
  static std::optional<std::pair<Value, Value>> extract_bool_var_equality(const Value& node);

  // --- boolean trees
  Value bool_struct_key(const Value& node, const Value& env);
  // `xor_base`, when given, names the column of an exclusive or at the top
  // of `node` (the first free of xor_base, xor_base_1, ...) in place of the
  // next auxiliary column.
  std::string bool_expr_var(const Value& node, const Value& env, ConstraintBuildContext& ctx,
                            const char* xor_base = nullptr);

 private:
  struct Difference {
    Coeffs coefs;
    double constant = 0.0;
  };
  Difference comparison_difference(const Value& node, const Value& env);
  void comparison_rows(const std::string& z, const std::string& op, const Difference& d, ConstraintBuildContext& ctx);
  std::optional<std::vector<std::string>> sum_comparison_truth_vars(const Value& sum_node, const Value& env,
                                                                    ConstraintBuildContext& ctx);
  std::optional<double> ground_numeric_value(const Value& expr, const Value& env);
  std::string conjunction_flag(const std::vector<std::string>& z_names, const Value& key,
                               ConstraintBuildContext& ctx);
  // Registers a 0/1 column outside aux_created (flags and their helpers).
  std::int64_t register_flag_column(const std::string& name);
  // Integrality 1 and bounds exactly [0, 1].
  bool is_zero_one_column(const std::string& name) const;
  std::int64_t column_of(const std::string& name);
  // Appends one row given as (column name, coefficient) pairs; entries of
  // one column are summed.
  void add_row(ConstraintBuildContext& ctx, const std::vector<std::pair<std::string, double>>& entries, double rhs,
               const char* sense);
  void add_coef_row(ConstraintBuildContext& ctx, const Coeffs& coefs, double rhs, const char* sense);
  Value identity_of(const Value& node);
  Value env_memo_key(const Value& node, const Value& env);
  Value binding_snapshot(const Value& env, const std::vector<std::string>& skip) const;
  // binding_snapshot(env, {}), made once per outermost tree walk for its binding.
  Value full_binding_snapshot(const Value& env);
  Value compute_bound_key(const Value& part, const Value& env);
  Value compute_bool_struct_key(const Value& node, const Value& env);
  std::string variable_column(const Value& var_node, const Value& env);

  SparseState& gen_;
  EvalServices& eval_;
  LogSink& log_;
  bool debug_;
  int depth_ = 0;
  // The iterators of the sums whose body bound_key is keying: unbound there,
  // so an index that reads one is keyed by its text, not evaluated.
  std::vector<Value> sum_locals_;

  // The keys of one outermost bool_expr_var call. A tree's key is made of its
  // subtrees' keys, and each subtree and comparison below asks for its own key
  // again under the same binding: the keys made under the call's binding are
  // kept for the rest of the call, by node identity. The nodes and the binding
  // are held, so that no identity is reused by another node meanwhile.
  using KeyTable = std::unordered_map<const void*, std::pair<Value, Value>>;  // node -> (node, key)
  struct KeyScope {
    Value env;
    std::optional<Value> snapshot;
    KeyTable bound_keys;
    KeyTable struct_keys;
  };
  KeyScope* scope_ = nullptr;
  // The scope's key table for `node` under `env`, or null where keys are not
  // kept: no open scope, another binding, a node without identity, or a key
  // made inside a sum's body (it depends on the sum's iterators).
  KeyTable* scoped_keys(KeyTable KeyScope::*table, const Value& node, const Value& env) const;
  // The key that `compute` makes for `node` under `env`, kept in the scope's
  // `table` where scoped_keys keeps keys.
  Value kept_key(KeyTable KeyScope::*table, Value (TruthVars::*compute)(const Value&, const Value&),
                 const Value& node, const Value& env);
};

}  // namespace zarvo::sparse
