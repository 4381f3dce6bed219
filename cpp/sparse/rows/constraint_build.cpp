#include "sparse/rows/constraint_build.hpp"

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/logic/dispatcher.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/generator.hpp"
#include "sparse/node_access.hpp"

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
    struct BuildGuard {
      ConstraintBuild*& slot;
      ConstraintBuild* saved;
      ~BuildGuard() { slot = saved; }
    } build_guard{gen.active_build_, gen.active_build_};
    gen.active_build_ = this;
    // A model without a constraint list has no constraints.
    const std::vector<Value> constraints = py_iter(gen.ast.get_or("constraints", Value::list()));
    const opl::PlainRowStore* stored = gen.plain_rows.get();
    opl::in_model_order(
        stored, constraints.size(),
        [&](std::size_t k) {
          const Value& node = constraints[k];
          const Value line = node.is_dict() ? node.get_or("lineno", Value()) : Value();
          gen.constraint_line = line.is_number() ? static_cast<std::int64_t>(line.to_double()) : 0;
          dispatcher.handle_top_level(node);
        },
        [&](std::size_t first, std::size_t count) {
          for (std::size_t r = first; r < first + count; ++r) {
            gen.constraint_line = stored->rows[r].line;
            dispatcher.handle_stored_row(*stored, r);
          }
        });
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

namespace {

struct NodeEntry {
  Key key;
  Value value;
};

Value node_of(std::initializer_list<NodeEntry> entries) {
  Value out = Value::dict();
  for (const auto& [k, v] : entries) out.as_dict().set(k, v);
  return out;
}

Value negation(const Value& inner) { return node_of({{"type", Value::str("not")}, {"value", inner}}); }

bool is_truth_literal(const Value& node, bool& value) {
  const Value t = node.get_or("type", Value());
  const Value v = node.get_or("value", Value());
  if (text_is(t, "boolean_literal")) {
    value = v.truthy();
    return true;
  }
  if (text_is(t, "number") && v.is_number() && (v.to_double() == 0.0 || v.to_double() == 1.0)) {
    value = v.to_double() == 1.0;
    return true;
  }
  return false;
}

Value unparen(const Value& node) {
  const Value* n = &node;
  while (n->is_dict() && text_is(n->get_or("type", Value()), "parenthesized_expression")) n = &subscript(*n, "expression");
  return *n;
}

}  // namespace

// The truth-column builder takes comparisons <=, >=, ==, != of linear sides,
// exclusive or, and/or/not/implication and a boolean variable equal to a
// condition. Other truth values are first written in those terms: a truth
// value compared with true or 1 is itself, with false or 0 its negation; two
// truth values equal is the negation of their exclusive or. A strict
// comparison stays as it is, so the truth-column builder refuses it.
Value ConstraintBuild::truth_normal_form(const Value& node_in) {
  const Value node = unparen(node_in);
  if (!node.is_dict()) return node;
  const Value t = node.get_or("type", Value());
  if (text_is(t, "not")) return negation(truth_normal_form(subscript(node, "value")));
  if (text_is(t, "and") || text_is(t, "or") || text_is(t, "implies"))
    return node_of({{"type", t},
                    {"left", truth_normal_form(subscript(node, "left"))},
                    {"right", truth_normal_form(subscript(node, "right"))}});
  if (!text_is(t, "binop")) return node;
  const Value op = node.get_or("op", Value());
  const Value left = subscript(node, "left"), right = subscript(node, "right");
  const bool lt = ExpressionEvaluator::is_truth_node(left), rt = ExpressionEvaluator::is_truth_node(right);
  if (text_is(op, "==") || text_is(op, "!=")) {
    const bool eq = text_is(op, "==");
    bool lit = false;
    if (lt && is_truth_literal(unparen(right), lit)) {
      const Value inner = truth_normal_form(left);
      return lit == eq ? inner : negation(inner);
    }
    if (rt && is_truth_literal(unparen(left), lit)) {
      const Value inner = truth_normal_form(right);
      return lit == eq ? inner : negation(inner);
    }
    if (lt || rt) {
      const Value xor_node = node_of({{"type", Value::str("binop")},
                                      {"op", Value::str("!=")},
                                      {"left", lt ? truth_normal_form(left) : left},
                                      {"right", rt ? truth_normal_form(right) : right},
                                      {"sem_type", Value::str("boolean")}});
      if (!eq) return xor_node;
      // b == condition for a boolean variable b has its own link.
      if (!(lt && rt)) {
        Value same = xor_node;
        same.as_dict().set("op", Value::str("=="));
        return same;
      }
      return negation(xor_node);
    }
    return node;
  }
  return node;
}

std::optional<std::string> SciPyCSCCodeGenerator::truth_column(const Value& node, const Value& env) {
  if (!active_build_) return std::nullopt;
  // "!=" between two truth values (comparisons, logical nodes, boolean
  // literals or variables) read as a number is an exclusive or whose column
  // is named xor_flag, xor_flag_1, ...
  auto truth_operand = [](const Value& operand) {
    const Value o = unparen(operand);
    return ExpressionEvaluator::is_bool_expr(o) || ExpressionEvaluator::is_truth_node(o) ||
           ((type_is(o, "name") || type_is(o, "indexed_name")) && text_is(o.get_or("sem_type", Value()), "boolean"));
  };
  const Value n = unparen(node);
  const bool xor_of_truths = type_is(n, "binop") && text_is(n.get_or("op", Value()), "!=") &&
                             truth_operand(n.get_or("left", Value())) && truth_operand(n.get_or("right", Value()));
  return active_build_->bool_expr_var(ConstraintBuild::truth_normal_form(node), env.is_dict() ? env : Value::dict(),
                                      xor_of_truths ? "xor_flag" : nullptr);
}

std::string ConstraintBuild::bool_expr_var(const Value& node, const Value& env, const char* xor_base) {
  return gen.truth_tools().bool_expr_var(node, env, ctx, xor_base);
}
std::string ConstraintBuild::comparison_truth_var(const Value& node, const Value& env) {
  return gen.truth_tools().comparison_truth_var(node, env, ctx);
}
void ConstraintBuild::comparison_rows_on(const std::string& z, const Value& node, const Value& env) {
  gen.truth_tools().comparison_rows_on(z, node, env, ctx);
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
