// The constraint phase of the sparse generator.
//
// ConstraintBuild owns what one run of the phase shares: the row store, the
// build context handed to the truth-variable linearisation, and the small
// services through which the lowering code appends rows, makes 0/1 columns
// and reads the evaluator. run() walks the model's constraints in order,
// hands each to the dispatcher (dispatcher.hpp), then finalises the matrices
// and rewrites the metadata lines that the earlier phases recorded.
//
// Rows are appended as sparse (column, coefficient) entries; the row store
// numbers them itself (one counter per block), so a row written directly by
// a form and a row written by a truth variable can never share a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/value.hpp"
#include "sparse/generator.hpp"
#include "sparse/rows/rows.hpp"
#include "sparse/logic/truth.hpp"

namespace zarvo::sparse {

class ConstraintBuild {
 public:
  explicit ConstraintBuild(SciPyCSCCodeGenerator& gen);
  ConstraintBuild(const ConstraintBuild&) = delete;
  ConstraintBuild& operator=(const ConstraintBuild&) = delete;

  // The whole phase: walk, finalise, rewrite the metadata lines.
  void run();

  SciPyCSCCodeGenerator& gen;
  ConstraintBuildState state;
  ConstraintBuildContext ctx;

  // --- rows ---------------------------------------------------------------
  // One row from (column, coefficient) entries: entries of one column are
  // summed, sums of absolute value at most 1e-12 are not stored.
  void append_eq_row(SparseEntries entries, double rhs);
  void append_ub_row(SparseEntries entries, double rhs);
  // A row from column name -> coefficient; a name that is not a column is a
  // SemanticError.
  void append_ub_coef_row(const Coeffs& coefs, double rhs);
  // Column position of a column name; a SemanticError naming `where` when
  // the name is not a column.
  std::int64_t column_of(const std::string& name, const char* where) const;

  // --- truth variables -----------------------------------------------------
  std::string bool_expr_var(const Value& node, const Value& env, const char* xor_base = nullptr);
  // A truth node in the terms bool_expr_var takes (see constraint_build.cpp).
  static Value truth_normal_form(const Value& node);
  std::string comparison_truth_var(const Value& node, const Value& env);
  void comparison_rows_on(const std::string& z, const Value& node, const Value& env);
  std::string new_aux();
  std::pair<std::string, int> atomic_bool(const Value& node, const Value& env);

  // --- columns and bounds --------------------------------------------------
  // A new 0/1 integral column with objective coefficient 0.0 under `name`
  // (the caller picks a free name); not listed in aux_created.
  std::int64_t add_binary_column(const std::string& name);
  void tighten_lower_bound(const std::string& symbol, double val);
  void tighten_upper_bound(const std::string& symbol, double val);

  // --- evaluator and model -------------------------------------------------
  // A constraint side folded into coefficients by column name and a numeric
  // constant. Every term reaches the result or raises.
  LinearSide fold(const Value& expr, const Value& env);
  // The evaluator's value of an expression under `env`.
  LinearForm eval(const Value& expr, const Value& env);
  // Column name of a variable node under `env`: the name of a "name" node,
  // the registered spelling of an "indexed_name" node (None when the node
  // names nothing known). Index evaluation errors propagate.
  Value var_name(const Value& node, const Value& env);
  // The first declaration of `name`, or None.
  Value find_decl(const Value& name);
  double big_m_for_comparison(const Value& comp, const Value& env);

  // --- logging -------------------------------------------------------------
  bool debug() const { return gen.debug_enabled(); }
  template <class MakeText>
  void log_debug(MakeText&& make_text) {
    gen.log_debug(std::forward<MakeText>(make_text));
  }

 private:
  std::unordered_map<Value, Value, ValueHash, ValueEq> decls_;
  bool decls_indexed_ = false;
};

}  // namespace zarvo::sparse
