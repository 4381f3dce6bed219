/*
 * Writes rows into the store, narrows recorded bounds, and answers shape questions about
 * expression nodes. The build's counters are the authority on row numbers: store appends and truth
 * builders run inside synced, while hand-written rows advance the counters directly, so calling
 * the store outside synced would number rows from a stale count. The node predicates read through
 * kind_is and entry, which turn a wrong shape or an absent key into a plain "no"; flatten instead
 * fails on a chain node without its operands.
 */
#include "sparse/cbuild_blocks.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/data_values.hpp"

namespace zarvo::sparse {

// ------------------------------------------------------------ row appenders

void BuildRows::append_eq_row(const std::vector<double>& row, double rhs) {
  synced([&] { append_sparse_row(state_, row, rhs, "eq"); });
}

void BuildRows::append_ub_row(const std::vector<double>& row, double rhs) {
  synced([&] { append_sparse_row(state_, row, rhs, "ub"); });
}

void BuildRows::append_by_hand(const char* sense, const SparseEntries& entries, double rhs) {
  RowBlock& block = state_.block(sense);
  // The block's address picks the counter, so the number always belongs to the block that the
  // sense resolved to.
  std::int64_t& counter = &block == &state_.eq ? eq_row_idx : ub_row_idx;
  for (const auto& [col, v] : entries) {
    // Written as a negated "greater than" so that a NaN coefficient is dropped too.
    if (!(std::fabs(v) > kCoefCutoff)) continue;
    block.rows.push_back(counter);
    block.cols.push_back(col);
    block.data.push_back(v);
  }
  // The right side is stored even when every entry was dropped; skipping it would shift the right
  // sides of all later rows against their numbers.
  block.rhs.push_back(rhs);
  ++counter;
}

// -------------------------------------------------- recorded-bound tightening

void tighten_lower_bound(SparseState& gen, const std::string& symbol, double val) {
  // The first value for a symbol is taken as it is; after that 2, 5, 3 leaves 5.
  auto [it, fresh] = gen.collected_lbs.emplace(symbol, val);
  if (!fresh && val > it->second) it->second = val;
}

void tighten_upper_bound(SparseState& gen, const std::string& symbol, double val) {
  auto [it, fresh] = gen.collected_ubs.emplace(symbol, val);
  if (!fresh && val < it->second) it->second = val;
}

void tighten_bounds(SparseState& gen, const std::string& symbol, double val) {
  tighten_lower_bound(gen, symbol, val);
  tighten_upper_bound(gen, symbol, val);
}

std::string var_name(EvalServices& eval, const Value& node, const Value& env) {
  // The type test comes second because is_var has already established that "type" is present and a
  // string.
  if (cbuild::is_var(node) && node.get("type")->as_str() == "indexed_name")
    return eval.multi_indexed_var_name(node, env.is_dict() ? env : Value::dict(), false);
  return py_str(subscript(node, "value"));
}

Interval bounds_expr(Bounds& bounds, const Value& expr) {
  try {
    return bounds.linear_bounds_safe(expr);
  } catch (const std::exception&) {
    // An empty interval object means no bound on either side, so a failure only loses tightness.
    return {};
  }
}

// ---------------------------------------------- node predicates and unwrappers

namespace cbuild {

namespace {

bool kind_is(const Value& v, std::string_view kind) {
  if (!v.is_dict()) return false;
  const Value* t = v.get("type");
  return t && t->is_str() && t->as_str() == kind;
}

// An absent key, a stored None and a node that is not a mapping all come back as None, so callers
// need no separate checks.
Value entry(const Value& v, std::string_view key) {
  const Value* e = v.is_dict() ? v.get(key) : nullptr;
  return e ? *e : Value();
}

bool value_equals(const Value& node, double k) {
  const Value v = entry(node, "value");
  return v.is_number() && v.to_double() == k;
}

}  // namespace

bool is_num(const Value& n) { return kind_is(n, "number"); }
bool is_one(const Value& n) { return is_num(n) && value_equals(n, 1.0); }
bool is_number_01(const Value& node) { return is_num(node) && (value_equals(node, 0.0) || value_equals(node, 1.0)); }

bool is_number_literal(const Value& node, std::initializer_list<double> vals) {
  if (!is_num(node)) return false;
  for (double v : vals)
    if (value_equals(node, v)) return true;
  return false;
}

bool is_bool_lit(const Value& node) { return kind_is(node, "boolean_literal"); }
bool is_var(const Value& n) { return kind_is(n, "name") || kind_is(n, "indexed_name"); }
bool is_and_or(const Value& node) { return kind_is(node, "and") || kind_is(node, "or"); }

// The operands are tested as they stand: a parenthesized variable or number does not match unless
// the caller unwraps it first.
Value is_var_eq_one(const Value& cnode) {
  if (!kind_is(cnode, "constraint")) return Value();
  const Value op = entry(cnode, "op");
  if (!(op.is_str() && op.as_str() == "==")) return Value();
  const Value left = entry(cnode, "left"), right = entry(cnode, "right");
  if (is_var(left) && is_one(right)) return left;
  if (is_var(right) && is_one(left)) return right;
  return Value();
}

Value unwrap_paren(const Value& n) {
  Value cur = n;
  while (kind_is(cur, "parenthesized_expression")) cur = entry(cur, "expression");
  return cur;
}

namespace {

void flatten_into(const Value& node, const std::string& op_type, std::vector<Value>& out, int depth) {
  // Tested before the kind, so operands count as a level too: 10000 nested operators pass, one
  // more throws instead of exhausting the stack.
  if (depth > 10000) throw RecursionError("maximum recursion depth exceeded while flattening a boolean chain");
  if (kind_is(node, op_type)) {
    flatten_into(subscript(node, "left"), op_type, out, depth + 1);
    flatten_into(subscript(node, "right"), op_type, out, depth + 1);
  } else {
    // Any other kind ends the descent, parentheses included: "a and (b and c)" gives two operands
    // when the parentheses are a node of their own.
    out.push_back(node);
  }
}

}  // namespace

std::vector<Value> flatten(const Value& op_node, const std::string& op_type) {
  std::vector<Value> out;
  flatten_into(op_node, op_type, out, 0);
  return out;
}

bool is_num01(const Value& x) { return is_number_01(x); }

bool is_true(const Value& x) {
  if (!kind_is(x, "boolean_literal")) return false;
  const Value v = entry(x, "value");
  return v.is_bool() && v.as_bool();
}

// Every mapping other than a variable node passes, so number and boolean literals count as
// composite here.
bool is_composite_boolean(const Value& expr_node) {
  if (!expr_node.is_dict()) return false;
  return !is_var(expr_node);
}

bool is_atomic_bool(const Value& node) {
  if (!kind_is(node, "constraint")) return false;
  const Value op = entry(node, "op");
  if (!(op.is_str() && op.as_str() == "==")) return false;
  const Value left = entry(node, "left"), right = entry(node, "right");
  if (is_var(left) && is_number_01(right)) return true;
  return is_var(right) && is_number_01(left);
}

}  // namespace cbuild

// ------------------------------------------------------------ context bridges

std::string TruthBridge::comparison_truth_var(const Value& node, const Value& env) {
  return rows_.synced([&] { return truth_.comparison_truth_var(node, env, ctx_); });
}

std::string TruthBridge::bool_expr_var(const Value& node, const Value& env) {
  return rows_.synced([&] { return truth_.bool_expr_var(node, env, ctx_); });
}

std::optional<std::string> TruthBridge::try_expr(const Value& node, const Value& env) {
  try {
    return bool_expr_var(node, env);
  } catch (const std::exception&) {
    // By now synced has already copied the counters back during unwinding, so the caller can go on
    // appending after rows the failed attempt left.
    return std::nullopt;
  }
}

}  // namespace zarvo::sparse
