#include "sparse/constraint_build.hpp"

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/data_values.hpp"
#include "sparse/dispatcher.hpp"

namespace zarvo::sparse {

ConstraintBuild::ConstraintBuild(SciPyCSCCodeGenerator& g)
    : gen(g), ctx(state, g.comparison_truth_cache, g.bool_subtree_cache) {}

void ConstraintBuild::run() {
  gen.add_code_line("# Constraints (sparse)");
  log_debug([] { return std::string("[SciPyCSCCodeGenerator] Entering _build_constraints"); });
  gen.aux_created.emplace();

  Dispatcher dispatcher(*this);
  {
    // The evaluator answers non-ground comparisons symbolically exactly
    // while the walk runs, also when a constraint raises.
    struct FlagGuard {
      bool& flag;
      bool saved;
      ~FlagGuard() { flag = saved; }
    } guard{gen.allow_symbolic_bool_, gen.allow_symbolic_bool_};
    gen.allow_symbolic_bool_ = true;
    // A model without a constraint list has no constraints.
    const Value constraints = gen.ast.get_or("constraints", Value::list());
    for (const Value& node : py_iter(constraints)) dispatcher.handle_constraint(node, Value::dict());
  }

  finalize_constraint_state(gen, state);
  // The objective vector follows the columns the constraints added.
  gen.c.resize(gen.var_names.size(), 0.0);
  // Only the metadata lines the phases recorded are rewritten: a data line
  // that merely starts like one ("c = ...", "bounds = ...") stays as written.
  if (!gen.meta_lines.empty()) gen.rewrite_metadata_lines(false);
}

// --- rows ---------------------------------------------------------------------

void ConstraintBuild::append_eq_row(SparseEntries entries, double rhs) {
  append_sparse_entries(state, entries, rhs, "eq", static_cast<std::int64_t>(gen.var_names.size()));
}

void ConstraintBuild::append_ub_row(SparseEntries entries, double rhs) {
  append_sparse_entries(state, entries, rhs, "ub", static_cast<std::int64_t>(gen.var_names.size()));
}

void ConstraintBuild::append_ub_coef_row(const Coeffs& coefs, double rhs) {
  append_sparse_coef_row(gen, state, coefs, rhs, "ub");
}

std::int64_t ConstraintBuild::column_of(const std::string& name, const char* where) const {
  if (const std::int64_t* idx = gen.var_indices.find(name)) return *idx;
  throw SemanticError("Variable '" + name + "' in " + where +
                      " is not a decision variable column; declare it as a dvar or correct the name.");
}

// --- truth variables -----------------------------------------------------------
// The truth-variable builders append through the row store, whose counters
// are the build's only row numbering: a row written by a form and a row
// written by a truth variable (also one that failed half-way) never share
// a number.

std::string ConstraintBuild::bool_expr_var(const Value& node, const Value& env) {
  return gen.truth_tools().bool_expr_var(node, env, ctx);
}
std::string ConstraintBuild::comparison_truth_var(const Value& node, const Value& env) {
  return gen.truth_tools().comparison_truth_var(node, env, ctx);
}
std::string ConstraintBuild::new_aux() { return gen.truth_tools().new_bool_aux_var(); }
std::pair<std::string, int> ConstraintBuild::atomic_bool(const Value& node, const Value& env) {
  return gen.truth_tools().atomic_bool_var(node, env);
}

// --- columns and bounds ----------------------------------------------------------

std::int64_t ConstraintBuild::add_binary_column(const std::string& name) {
  std::int64_t idx = gen.add_column(name, ColumnBounds{Value::integer(0), Value::integer(1)}, 1);
  if (gen.c.size() < gen.var_names.size()) gen.c.resize(gen.var_names.size(), 0.0);
  return idx;
}

void ConstraintBuild::tighten_lower_bound(const std::string& symbol, double val) {
  gen.bound_tools().tighten_lower_bound(symbol, val);
}
void ConstraintBuild::tighten_upper_bound(const std::string& symbol, double val) {
  gen.bound_tools().tighten_upper_bound(symbol, val);
}

// --- evaluator and model ---------------------------------------------------------

LinearSide ConstraintBuild::fold(const Value& expr, const Value& env) {
  return gen.linear_forms().accumulate_sum_to_dict(expr, env, 1.0);
}

LinearForm ConstraintBuild::eval(const Value& expr, const Value& env) { return gen.eval_expr(expr, env); }

Value ConstraintBuild::var_name(const Value& node, const Value& env) {
  if (get(node, "type") == Value::str("indexed_name"))
    return Value::str(gen.eval_services().multi_indexed_var_name(node, env, true));
  return subscript(node, "value");
}

Value ConstraintBuild::find_decl(const Value& name) {
  if (!decls_indexed_) {
    // One pass over the declarations per build; the first of a name wins.
    const Value* decls = gen.ast.get("declarations");
    if (decls && decls->is_sequence())
      for (const Value& d : decls->items()) {
        const Value* n = d.is_dict() ? d.get("name") : nullptr;
        if (n && !n->is_list() && !n->is_dict()) decls_.emplace(*n, d);
      }
    decls_indexed_ = true;
  }
  if (name.is_list() || name.is_dict()) return Value();
  auto it = decls_.find(name);
  return it == decls_.end() ? Value() : it->second;
}

double ConstraintBuild::big_m_for_comparison(const Value& comp, const Value& env) {
  return gen.bound_tools().big_m_for_comparison(comp, env);
}

}  // namespace zarvo::sparse
