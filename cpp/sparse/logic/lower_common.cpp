/*
 * Turns comparison nodes into linear quantities q, column coefficients plus a constant read
 * against 0, and writes them as rows that a 0/1 flag can switch on. A caller typically folds two
 * sides with difference, shifts the constant by a separation if the comparison is strict, and
 * passes q to relax_unless, which derives M and appends the row. Columns, bounds and rows are
 * shared through the builder b, so a flag is registered before a row names it. Boolean expressions
 * and iterated sums reach the same rows through truth columns and per-term environments.
 */
#include "sparse/logic/lower_common.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pyformat.hpp"
#include "rules/big_m.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/rows/rows.hpp"

namespace zarvo::sparse::lower {

Value constraint_node(const Value& op, const Value& left, const Value& right) {
  Value n = Value::dict();
  n.as_dict().set("type", Value::str("constraint"));
  n.as_dict().set("op", op);
  n.as_dict().set("left", left);
  n.as_dict().set("right", right);
  return n;
}

Value comparison_binop(const std::string& op, const Value& left, const Value& right) {
  Value n = Value::dict();
  n.as_dict().set("type", Value::str("binop"));
  n.as_dict().set("op", Value::str(op));
  n.as_dict().set("left", left);
  n.as_dict().set("right", right);
  n.as_dict().set("sem_type", Value::str("boolean"));
  return n;
}

Value bool_literal(bool v) {
  Value t = Value::dict();
  t.as_dict().set("type", Value::str("boolean_literal"));
  t.as_dict().set("value", Value::boolean(v));
  t.as_dict().set("sem_type", Value::str("boolean"));
  return t;
}

// --- linear quantities ---------------------------------------------------------

namespace {

// A node is folded under env, while a bare number becomes a constant with no coefficients;
// anything else is refused.
LinearSide side_of(ConstraintBuild& b, const Value& s, const Value& env) {
  if (s.is_dict()) return b.fold(s, env);
  if (s.is_number()) {
    LinearSide out;
    out.set_constant(s);
    return out;
  }
  throw SemanticError("Unsupported comparison side " + py_repr(s) + " in a logical constraint");
}


}  // namespace

LinearSide difference(ConstraintBuild& b, const Value& left, const Value& right, const Value& env) {
  LinearSide d = side_of(b, left, env);
  LinearSide r = side_of(b, right, env);
  // The right side is moved over term by term: 2x + 3 against x + 5 gives x - 2, so q <= 0 reads
  // left <= right.
  for (const auto& [name, v] : r.coeffs.items()) d.coeffs.add(name, -v);
  d.subtract_constant(r);
  return d;
}

// Works on its own copy, so a caller can still use q afterwards, as when both d and -d are relaxed
// for an equality.
LinearSide negated(LinearSide q) {
  q.coeffs.scale(-1.0);
  q.constant = -q.constant;
  return q;
}

double cover_above(ConstraintBuild& b, const LinearSide& q) {
  // Every caller writes the relaxed row next: its number is the block's size.
  return b.gen.bound_tools().cover(q.coeffs, q.constant, static_cast<std::int64_t>(b.state.ub.rhs.size()));
}

namespace {

// The bounds of an integer column, or null for a name that is no integer column.
const ColumnBounds* integer_column_bounds(ConstraintBuild& b, const std::string& name) {
  const std::int64_t* idx = b.gen.var_indices.find(name);
  if (!idx) return nullptr;
  const auto i = static_cast<std::size_t>(*idx);
  // A column that integrality or bounds does not reach counts as not integer. The result points
  // into b.gen.bounds, so do not hold it while columns are added.
  if (!b.gen.integrality || i >= b.gen.integrality->size() || i >= b.gen.bounds.size()) return nullptr;
  if ((*b.gen.integrality)[i] != 1) return nullptr;
  return &b.gen.bounds[i];
}

}  // namespace

bool is_binary_column(ConstraintBuild& b, const std::string& name) {
  const ColumnBounds* bd = integer_column_bounds(b, name);
  // The match is exact: a boolean fixed to [1, 1] fails here but passes zero_one_valued.
  return bd && bd->lower.is_number() && bd->lower.to_double() == 0.0 && bd->upper.is_number() &&
         bd->upper.to_double() == 1.0;
}

bool zero_one_valued(ConstraintBuild& b, const std::string& name) {
  const ColumnBounds* bd = integer_column_bounds(b, name);
  return bd && bd->lower.is_number() && bd->lower.to_double() >= 0.0 && bd->upper.is_number() &&
         bd->upper.to_double() <= 1.0;
}

rules::Gap separation(ConstraintBuild& b, const LinearSide& q) {
  return rules::separation(q.constant, whole_scale(b.gen, q.coeffs));
}

rules::Gap fitted_separation(ConstraintBuild& b, const LinearSide& q) {
  Bounds bounds = b.gen.bound_tools();
  // The range of q includes its constant and is built from each column's interval; its two ends
  // are what the gap is fitted to.
  const rules::LinearRange range = rules::linear_range(
      q.coeffs.items(), q.constant, [&](const std::string& name) { return bounds.column_interval(name); });
  return rules::fitted_gap(separation(b, q), range.low, range.high);
}

// --- rows --------------------------------------------------------------------

namespace {
SparseEntries entries(ConstraintBuild& b, const Coeffs& coeffs, const std::vector<std::pair<std::string, double>>& extra) {
  SparseEntries out;
  out.reserve(coeffs.size() + extra.size());
  for (const auto& [name, v] : coeffs.items()) out.emplace_back(b.column_of(name, "a logical constraint"), v);
  // Extras are appended after the coefficients, not merged with them, so a name present in both
  // gives two entries.
  for (const auto& [name, v] : extra) out.emplace_back(b.column_of(name, "a logical constraint"), v);
  return out;
}
}  // namespace

void ub_row(ConstraintBuild& b, const Coeffs& coeffs, const std::vector<std::pair<std::string, double>>& extra,
            double rhs) {
  b.append_ub_row(entries(b, coeffs, extra), rhs);
}

void eq_row(ConstraintBuild& b, const Coeffs& coeffs, const std::vector<std::pair<std::string, double>>& extra,
            double rhs) {
  b.append_eq_row(entries(b, coeffs, extra), rhs);
}

void relax_unless(ConstraintBuild& b, const LinearSide& q, const std::string& flag) {
  // M must be taken before the row is appended, because cover_above reads the row number from the
  // current block size.
  const double m = cover_above(b, q);
  // With q = x - 4, x in [0, 10] and M = 6, the row is x + 6*flag <= 10: flag 1 forces x <= 4,
  // flag 0 leaves x <= 10.
  ub_row(b, q.coeffs, {{flag, m}}, m - q.constant);
}

// --- truth columns --------------------------------------------------------------

std::string truth_of(ConstraintBuild& b, const Value& node_in, const Value& env) {
  const Value node = unwrap_paren(node_in);
  const std::string op = op_of(node);
  if (type_is(node, "constraint") && (op == "<=" || op == ">=" || op == "!=" || op == "==")) {
    // "v == 0" and "v == 1" are literals of a 0/1 column; on any other
    // variable they are comparisons.
    bool literal = false;
    if (op == "==" && rec::is_atomic_bool(node)) {
      // The variable may stand on either side of the equality.
      const Value var = is_var(subscript(node, "left")) ? subscript(node, "left") : subscript(node, "right");
      const Value name = b.var_name(var, env);
      literal = name.is_str() && is_binary_column(b, name.as_str());
    }
    // Other comparisons are rebuilt as boolean binops; a literal, and any node with another
    // operator, goes on unchanged below.
    if (!literal)
      return b.bool_expr_var(comparison_binop(op, subscript(node, "left"), subscript(node, "right")), env);
  }
  return b.bool_expr_var(node, env);
}

// --- sums over iterators ----------------------------------------------------------

std::vector<Value> sum_environments(ConstraintBuild& b, const Value& sum_node, const Value& env) {
  Value iterators = field(sum_node, "iterators");
  if (iterators.is_none()) iterators = Value::list();
  const Value filter = field(sum_node, "index_constraint");
  // With no enclosing environment the iterators start from an empty one.
  const Value outer = env.is_dict() ? env : Value::dict();
  std::vector<Value> out;
  for (const EnvSnapshot& snap : b.gen.domains().iterate_iterators_dynamic(iterators, outer)) {
    // The filter is evaluated in the snapshot, so it can use this combination's iterator values as
    // well as the outer names.
    if (!filter.is_none() && !b.gen.symbols().evaluator().sum_filter_keeps(filter, snap.env)) continue;
    out.push_back(snap.env);
  }
  return out;
}

std::string new_numbered_flag(ConstraintBuild& b, const std::string& base) {
  std::string name;
  for (std::size_t k = 0;; ++k) {
    name = base + std::to_string(k);
    if (!b.gen.var_indices.contains(name)) break;
  }
  // Registering the name here is what makes the next call with the same base move on, from base0
  // to base1.
  b.add_binary_column(name);
  return name;
}

}  // namespace zarvo::sparse::lower
