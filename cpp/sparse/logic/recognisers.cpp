/*
 * Matches the shape of expression and constraint nodes and takes matching ones apart for the code
 * that lowers constraints to rows. Small tests on type, operator and literal value are combined
 * into larger ones for disjunctions, implications, weighted sums and boolean trees. A mismatch is
 * normally answered with false, None or an empty optional, while disjuncts, is_zero_number and
 * resolve_var_and_polarity can also throw. Nothing is remembered between calls, so they can run in
 * any order, but tests that take the build depend on the declarations, data and columns it holds
 * at that moment.
 */
#include "sparse/logic/recognisers.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"

namespace zarvo::sparse::rec {

namespace {

// Equality here is exact, without a tolerance: a stored 0.9999999 does not match 1.0. A value that
// is not a number matches nothing.
bool value_in(const Value& v, std::initializer_list<double> vals) {
  if (!v.is_number()) return false;
  for (double x : vals)
    if (v == Value::real(x)) return true;
  return false;
}

// A node that is not a dict, has no "op", or has an "op" that is not text yields false, so callers
// need not check the shape first.
bool op_is(const Value& n, std::string_view op) {
  const Value* o = n.is_dict() ? n.get("op") : nullptr;
  return o && o->is_str() && o->as_str() == op;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options)
    if (s == o) return true;
  return false;
}

}  // namespace

bool is_num(const Value& n) { return type_is(n, "number"); }
bool is_num01(const Value& n) { return is_num(n) && value_in(field_at(n, "value"), {0.0, 1.0}); }
bool is_bool_lit(const Value& n) { return type_is(n, "boolean_literal"); }
bool is_true_literal(const Value& n) {
  if (!is_bool_lit(n)) return false;
  Value v = field(n, "value");
  // The stored value must itself be a boolean; a literal node holding anything else is not taken
  // as true.
  return v.is_bool() && v.as_bool();
}
bool is_and_or(const Value& n) { return type_is(n, "and") || type_is(n, "or"); }
bool is_number_literal(const Value& n, std::initializer_list<double> vals) {
  return is_num(n) && value_in(field_at(n, "value"), vals);
}
// Any node other than the two reference kinds gives None, which callers must test before using the
// result as a name.
Value base_name(const Value& n) {
  if (type_is(n, "name")) return field(n, "value");
  if (type_is(n, "indexed_name")) return field(n, "name");
  return Value();
}

// --- conjunctions, disjunctions, unbound parameters -----------------------------

bool is_unbound_param_node(ConstraintBuild& b, const Value& node) {
  if (!is_var(node)) return false;
  Value symbol = base_name(node);
  if (symbol.is_none()) return false;
  Value decl = b.find_decl(symbol);
  if (decl.is_none()) return false;
  std::string_view kind = node_type(decl);
  // Declarations of other kinds, decision variables included, are never reported as unbound.
  if (!one_of(kind, {"parameter_inline", "parameter_inline_indexed", "parameter_external",
                     "parameter_external_indexed", "parameter_external_explicit",
                     "parameter_external_explicit_indexed"}))
    return false;
  // An inline parameter with a value in its declaration is bound whatever the data says. External
  // kinds skip this test and depend on the data alone.
  if ((kind == "parameter_inline" || kind == "parameter_inline_indexed") && !field(decl, "value").is_none())
    return false;
  // A missing entry and an entry stored as None count alike: both leave the parameter unbound.
  const Value* entry = b.gen.data_dict.as_dict().find(symbol);
  return !entry || entry->is_none();
}

bool is_comparison_op(const Value& op) {
  static const char* kOps[] = {"<", "<=", ">", ">=", "==", "!="};
  if (!op.is_str()) return false;
  for (const char* o : kOps)
    if (op.as_str() == o) return true;
  return false;
}

// Node kinds that some constraint form other than the general linear row
// looks at (truth values, counts, weighted sums of truth values): a side
// holding one of them is lowered the general way.
bool plain_linear_side(const Value& side, const std::function<bool(const Value&)>& sum_filter_ok) {
  if (!side.is_dict()) return false;
  const std::string_view top = node_type(side);
  // Parentheses disqualify a side only when they are its outermost node. (x + 1) is refused here,
  // while the inner parentheses of 2 * (x + 1) are simply walked through.
  if (top == "parenthesized_expression" || top == "boolean_literal") return false;
  // The explicit stack keeps deep expressions from using up the call stack. It holds pointers into
  // the caller's tree, so that tree must not change during the walk.
  std::vector<const Value*> stack{&side};
  while (!stack.empty()) {
    const Value* cur = stack.back();
    stack.pop_back();
    if (cur->is_dict()) {
      const std::string_view t = node_type(*cur);
      if (t == "and" || t == "or" || t == "not" || t == "implies" || t == "boolean_literal" || t == "constraint" ||
          t == "implication_constraint" || t == "forall_constraint")
        return false;
      // Comparisons (a count of them included) and other truth values.
      if (t == "binop" && is_comparison_op(cur->get_or("op", Value()))) return false;
      // A variable reference of boolean type may stay, since it stands for a column and can carry
      // a coefficient; any other boolean-typed node is a truth value that needs its own lowering.
      if (text_is(cur->get_or("sem_type", Value()), "boolean") && !is_var(*cur)) return false;
      const bool filtered_sum = sum_filter_ok && t == "sum";
      // Every field is followed, not just the operands, so a logical node inside an index or an
      // iterator also disqualifies the side.
      for (const auto& [k, v] : cur->as_dict().items()) {
        // Without the callback, a sum's filter is walked like any other field, and a comparison
        // binop such as i < 3 in it refuses the whole side. With the callback, the filter's
        // verdict replaces that walk.
        if (filtered_sum && text_is(k, "index_constraint") && !v.is_none()) {
          if (!sum_filter_ok(v)) return false;
          continue;
        }
        stack.push_back(&v);
      }
    } else if (cur->is_sequence()) {
      for (const Value& v : cur->items()) stack.push_back(&v);
    }
  }
  return true;
}

bool is_linear_comparison(const Value& node) {
  if (!type_is(node, "binop") || !text_is(field_at(node, "sem_type"), "boolean")) return false;
  // Strict < and > are left out, so disjuncts rejects a leaf that uses them.
  return one_of(op_of(node), {"<=", ">=", "==", "!="});
}

BooleanLeafError::BooleanLeafError(const Value& leaf)
    : SemanticError("Unsupported boolean leaf type: " + py_repr(leaf)), leaf_(leaf) {}

BooleanLeafError boolean_leaf_error(const Value& leaf) { return BooleanLeafError(leaf); }

// Each "or" joins the lists of its two sides, left first, and each "and" becomes one list. For
// example, (a <= 1 and b <= 2) or c >= 3 gives two alternatives, the first with two comparisons
// and the second with one.
std::vector<std::vector<Value>> disjuncts(const Value& node_or) {
  Value node = unwrap_paren(node_or);
  if (!node.is_dict()) return {};
  std::string_view t = node_type(node);
  if (t == "or") {
    auto out = disjuncts(field(node, "left"));
    auto right = disjuncts(field(node, "right"));
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }
  // An "or" below an "and" is not distributed over it; it reaches the leaf test as a leaf and
  // throws.
  if (t == "and") {
    std::vector<Value> comps;
    std::vector<const Value*> stack{&node};
    while (!stack.empty()) {
      const Value* cur = stack.back();
      stack.pop_back();
      while (type_is(*cur, "parenthesized_expression")) cur = &field_at(*cur, "expression");
      if (!cur->is_dict()) continue;
      if (type_is(*cur, "and")) {
        // The right operand is pushed last and so popped first, which lists the comparisons from
        // right to left: a and b and c comes out as c, b, a.
        stack.push_back(&field_at(*cur, "left"));
        stack.push_back(&field_at(*cur, "right"));
        continue;
      }
      if (!is_linear_comparison(*cur)) throw boolean_leaf_error(*cur);
      comps.push_back(*cur);
    }
    return {comps};
  }
  if (is_linear_comparison(node)) return {{node}};
  throw boolean_leaf_error(node);
}

// A node of another type comes back as a single operand. Parentheses are not removed, so a
// parenthesised group inside the chain also stays one operand.
std::vector<Value> flatten_bool(const Value& node, std::string_view target_type) {
  std::vector<Value> out;
  std::vector<const Value*> stack{&node};
  while (!stack.empty()) {
    const Value& cur = *stack.back();
    stack.pop_back();
    if (type_is(cur, target_type)) {
      // Pushing right before left makes the left operand pop first, which keeps the written order;
      // swapping these lines would reverse the result.
      stack.push_back(&field_at(cur, "right"));
      stack.push_back(&field_at(cur, "left"));
    } else {
      out.push_back(cur);
    }
  }
  return out;
}

// --- boolean variables --------------------------------------------------------

bool is_boolean_var_node(ConstraintBuild& b, const Value& node) {
  // Decides from the declarations alone, so it works before a column exists and needs no iterator
  // binding. is_decl_bool_var asks about the actual column instead.
  if (!is_var(node)) return false;
  Value base = base_name(node);
  const Value* decls = b.gen.ast.get("declarations");
  if (!decls || !decls->is_sequence()) return false;
  for (const Value& d : decls->items()) {
    // A declaration that fails a test does not end the search, because a later one with the same
    // name may still match.
    if (!(field(d, "name") == base)) continue;
    if (!type_is(d, "dvar") && !type_is(d, "dvar_indexed")) continue;
    if (text_is(field_at(d, "var_type"), "boolean")) return true;
  }
  return false;
}

bool is_decl_bool_var(ConstraintBuild& b, const Value& node, const Value& env) {
  if (!is_var(node)) return false;
  // The environment supplies the iterator values, so x[i] is resolved to the column of the current
  // iteration.
  Value name = b.var_name(node, env);
  if (!name.is_str()) return false;
  const std::int64_t* idx = b.gen.var_indices.find(name.as_str());
  if (!idx) return false;
  auto i = static_cast<std::size_t>(*idx);
  // The integrality list may be absent, and either list may be shorter than the index; these
  // checks must come before the element reads below.
  if (!b.gen.integrality || i >= b.gen.integrality->size() || i >= b.gen.bounds.size()) return false;
  const ColumnBounds& bd = b.gen.bounds[i];
  // The lower bound must be exactly 0. A column fixed to [1, 1] fails here, although
  // TruthVars::is_zero_one_column accepts it.
  return (*b.gen.integrality)[i] == 1 && bd.lower.is_number() && bd.lower == Value::integer(0) &&
         (bd.upper.is_none() || (bd.upper.is_number() && bd.upper == Value::integer(1)));
}

bool is_bool_expr(const Value& e) {
  if (!e.is_dict()) return false;
  std::string_view t = node_type(e);
  if (t == "boolean_literal") return true;
  if (t == "binop" && text_is(field_at(e, "sem_type"), "boolean")) return true;
  // One side being a variable reference is enough; the other side is not inspected. A bare
  // variable reference, even of boolean type, falls through to false.
  if (t == "constraint" && op_is(e, "==")) {
    if (is_var(field(e, "left")) || is_var(field(e, "right"))) return true;
  }
  return t == "and" || t == "or" || t == "not";
}

// Only the exact bound is recognised: aux >= 0 and aux <= 1 qualify, while aux >= -1 returns false
// although it holds as well.
bool is_tautology_bool_aux(std::string_view op, const Value& r) {
  if (op == ">=") return is_number_literal(r, {0.0});
  if (op == "<=") return is_number_literal(r, {1.0});
  return false;
}

// --- implications -------------------------------------------------------------

Value unwrap_bool_eq_true(const Value& node) {
  // Whatever cannot be rewritten is returned unchanged, so callers may apply this to any node. A
  // comparison with the literal false is among those left alone.
  if (!type_is(node, "constraint") || !op_is(node, "==")) return node;
  Value left = field(node, "left"), right = field(node, "right");
  Value cand;
  if (is_true_literal(left)) cand = right;
  else if (is_true_literal(right)) cand = left;
  else return node;
  if (!type_is(cand, "parenthesized_expression") && !type_is(cand, "binop")) return node;
  // Only one layer of parentheses is removed; a doubly parenthesised comparison fails the next
  // test and the original node is returned.
  Value inner = type_is(cand, "parenthesized_expression") ? field(cand, "expression") : cand;
  if (!type_is(inner, "binop")) return node;
  // Builds a new node, so the input stays as it was: (x <= 3) == true becomes the constraint x <=
  // 3. Only these four fields are set; others, such as "sem_type", are not carried over.
  Value out = Value::dict();
  out.as_dict().set("type", Value::str("constraint"));
  out.as_dict().set("op", field(inner, "op"));
  out.as_dict().set("left", field(inner, "left"));
  out.as_dict().set("right", field(inner, "right"));
  return out;
}

Value extract_var_eq_val(const Value& node, double val) {
  if (!type_is(node, "constraint") || !op_is(node, "==")) return Value();
  const Value& left = subscript(node, "left");
  const Value& right = subscript(node, "right");
  // The number must equal val exactly. With val 0, both x == 0 and 0 == x return the node of x,
  // while x == 1 returns None.
  if (is_var(left) && is_num(right) && field(right, "value") == Value::real(val)) return left;
  if (is_var(right) && is_num(left) && field(left, "value") == Value::real(val)) return right;
  return Value();
}

bool is_zero_number(const Value& n) {
  if (!is_num(n)) return false;
  Value v = field(n, "value");
  // A number node holding a non-numeric value is an error here, whereas the value_in tests just
  // answer false.
  if (!v.is_number()) throw TypeError(std::string("bad operand type for abs(): '") + v.type_name() + "'");
  // Unlike the exact literal tests, this accepts tiny residues: 1e-13 counts as zero, 1e-11 does
  // not.
  return std::fabs(v.to_double()) < 1e-12;
}

Value is_var_eq_one(const Value& cnode) {
  if (!type_is(cnode, "constraint") || !op_is(cnode, "==")) return Value();
  Value left = field(cnode, "left"), right = field(cnode, "right");
  if (is_var(left) && is_number_literal(right, {1.0})) return left;
  if (is_var(right) && is_number_literal(left, {1.0})) return right;
  return Value();
}

// --- weighted boolean sums -----------------------------------------------------

namespace {
// Leaves out plain variable references, so a product of a weight and a boolean variable is not
// treated as a weighted truth value.
bool is_composite_boolean(const Value& e) { return e.is_dict() && !is_var(e); }

std::optional<WeightedBoolSum> weighted_from(const Value& node) {
  if (!type_is(node, "sum")) return std::nullopt;
  Value inner = unwrap_paren(field(node, "expression"));
  if (!type_is(inner, "binop") || !op_is(inner, "*")) return std::nullopt;
  // Both orders are tried, with the right factor as the boolean first; if both factors qualify,
  // the left one becomes the weight. Thus c[i] * (x[i] >= 1) and (x[i] >= 1) * c[i] both give
  // weight c[i]. Only the outermost product is split.
  const std::pair<Value, Value> candidates[2] = {{field(inner, "left"), field(inner, "right")},
                                                 {field(inner, "right"), field(inner, "left")}};
  for (const auto& [weight, boolean_raw] : candidates) {
    Value boolean = unwrap_paren(boolean_raw);
    if (boolean.is_dict() && text_is(field_at(boolean, "sem_type"), "boolean") && is_composite_boolean(boolean))
      return WeightedBoolSum{node, weight, boolean};
  }
  return std::nullopt;
}
}  // namespace

// The two entry points differ only in parentheses around the sum itself: this one looks through
// them, while weighted_bool_sum rejects such a node.
std::optional<WeightedBoolSum> weighted_bool_sum_early(const Value& node) { return weighted_from(unwrap_paren(node)); }
std::optional<WeightedBoolSum> weighted_bool_sum(const Value& node) { return weighted_from(node); }

// --- comparisons and sums of comparisons ---------------------------------------

bool is_comparison(const Value& n) {
  // The operator set differs from that of is_linear_comparison: strict operators are accepted and
  // != is not, so the two tests cannot be swapped.
  return type_is(n, "binop") && one_of(op_of(n), {">=", "<=", "==", ">", "<"});
}
bool sum_of_comparisons(const Value& node) {
  // Parentheses are removed from the body but not around the sum, and the body's "sem_type" is not
  // checked.
  return type_is(node, "sum") && is_comparison(unwrap_paren(field(node, "expression")));
}
bool is_simple_comparison(const Value& n_in) {
  Value n = unwrap_paren(n_in);
  return is_comparison(n) && text_is(field_at(n, "sem_type"), "boolean");
}

// --- boolean trees ------------------------------------------------------------

bool is_atomic_bool(const Value& n) {
  if (!type_is(n, "constraint") || !op_is(n, "==")) return false;
  const Value& l = field_at(n, "left");
  const Value& r = field_at(n, "right");
  // The variable may be on either side, but the number must be 0 or 1: x == 2 is not atomic.
  return (is_var(l) && is_num01(r)) || (is_var(r) && is_num01(l));
}

bool is_bool_tree(const Value& node) {
  // Iterative walk: deep trees never exhaust the stack.
  std::vector<const Value*> stack{&node};
  while (!stack.empty()) {
    const Value& cur = *stack.back();
    stack.pop_back();
    if (!cur.is_dict()) return false;
    std::string_view t = node_type(cur);
    if (t == "and" || t == "or") {
      stack.push_back(&field_at(cur, "right"));
      stack.push_back(&field_at(cur, "left"));
    } else if (t == "not") {
      // "not" has a single operand, stored under "value" rather than "left" and "right".
      stack.push_back(&field_at(cur, "value"));
    } else if (!is_atomic_bool(cur)) {
      // The first unsuitable leaf settles the answer. A bare boolean variable is such a leaf; it
      // has to be written as v == 1.
      return false;
    }
  }
  return true;
}

std::pair<std::string, int> resolve_var_and_polarity(ConstraintBuild& b, const Value& atom, const Value& env) {
  if (!type_is(atom, "constraint") || !op_is(atom, "=="))
    throw SemanticError("Unsupported atomic boolean term for SciPy AND/OR linearization");
  const Value& left = subscript(atom, "left");
  const Value& right = subscript(atom, "right");
  Value var, v;
  if (is_var(left) && is_num01(right)) {
    var = left;
    v = field(right, "value");
  } else if (is_num01(left) && is_var(right)) {
    var = right;
    v = field(left, "value");
  } else {
    throw SemanticError("Unsupported comparison in boolean linearization (expected v == 0/1)");
  }
  Value name = b.var_name(var, env);
  // The name must already be a registered column, so the columns have to exist before this is
  // called.
  if (!name.is_str() || !b.gen.var_indices.contains(name.as_str()))
    throw SemanticError("Variable '" + py_str(name) + "' not found for boolean linearization");
  // The number is known to be 0 or 1 by now, so anything other than 1 means 0: x == 1 gives
  // polarity 1 and x == 0 gives -1, the negated literal.
  return {name.as_str(), v == Value::integer(1) ? 1 : -1};
}

}  // namespace zarvo::sparse::rec
