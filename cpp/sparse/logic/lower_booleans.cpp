// Boolean relations of the dispatcher: the in-place rewrite of comparisons
// against boolean literals, disequalities and negated comparisons, a
// boolean column related to a boolean expression, thresholds on sums of
// boolean variables, boolean trees against literals, and and/or chains of
// literals equal to a value.
//
// Rows are written only on exact truth columns (their value is the truth of
// what they stand for) or, for rows written straight on variables, only on
// 0/1 columns, so each form keeps exactly the feasible set of its node.
#include <cmath>
#include <cstdint>
#include <map>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/logic/dispatcher.hpp"
#include "sparse/logic/lower_common.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/rows/rows.hpp"
#include "sparse/vars/bounds.hpp"

namespace zarvo::sparse {

namespace {

using lower::eq_row;
using lower::truth_of;
using lower::ub_row;

const Coeffs kNone;

// Column of a variable node; a SemanticError naming it when it has none.
std::string column_of_var(ConstraintBuild& b, const Value& node, const Value& env) {
  Value name = b.var_name(node, env);
  if (!name.is_str() || !b.gen.var_indices.contains(name.as_str()))
    throw SemanticError("Variable " + py_repr(name) + " of a boolean constraint is not a decision variable");
  return name.as_str();
}

// Removes every enclosing parenthesis node whose expression is a mapping.
Value strip_parens(Value n) {
  while (type_is(n, "parenthesized_expression") && field(n, "expression").is_dict())
    n = field(n, "expression");
  return n;
}

bool is_bool_comparison(const Value& n) {
  if (!type_is(n, "binop") || !text_is(field(n, "sem_type"), "boolean")) return false;
  const std::string op = op_of(n);
  return op == "<=" || op == ">=" || op == "==" || op == "!=";
}

bool is_literal(const Value& n, bool v) {
  if (!type_is(n, "boolean_literal")) return false;
  const Value x = field(n, "value");
  return x.is_bool() && x.as_bool() == v;
}

}  // namespace

// --- in-place rewrite ------------------------------------------------------------

FormOutcome form_rewrite_in_place(Dispatcher&, ConstraintCall& call) {
  Value c = call.constr;  // shares the node: the rewrite stays in the model
  DictData& node = c.as_dict();
  if (type_is(call.left, "parenthesized_expression")) {
    call.left = strip_parens(call.left);
    node.set("left", call.left);
  }
  if (type_is(call.right, "parenthesized_expression")) {
    call.right = strip_parens(call.right);
    node.set("right", call.right);
  }
  auto reread = [&] {
    call.left = subscript(c, "left");
    call.right = subscript(c, "right");
    call.op_sym_top = c.get_or("op", Value());
  };
  if (text_is(call.op_sym_top, "==") && is_literal(call.right, true) && is_bool_comparison(call.left)) {
    const Value cmp = call.left;
    node.set("op", subscript(cmp, "op"));
    node.set("left", subscript(cmp, "left"));
    node.set("right", subscript(cmp, "right"));
    reread();
  }
  if (text_is(call.op_sym_top, "==") && is_literal(call.right, false) && is_bool_comparison(call.left)) {
    const Value cmp = call.left;
    Value wrapped = lower::constraint_node(subscript(cmp, "op"), subscript(cmp, "left"), subscript(cmp, "right"));
    Value neg = Value::dict();
    neg.as_dict().set("type", Value::str("not"));
    neg.as_dict().set("value", wrapped);
    neg.as_dict().set("sem_type", Value::str("boolean"));
    node.set("left", neg);
    node.set("right", lower::bool_literal(true));
    reread();
  }
  return FormOutcome::Next;
}

// --- disequalities and negations -------------------------------------------------------

FormOutcome form_disequalities(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  const Value& left = call.left;
  const Value& right = call.right;
  if (text_is(call.op_sym_top, "!=")) {
    auto B = [&](const Value& n) { return rec::is_boolean_var_node(b, n); };
    auto N = [&](const Value& n) { return rec::is_number_literal(n, {0.0, 1.0}); };
    if (B(left) && B(right)) {
      const std::string x = column_of_var(b, left, call.env);
      const std::string y = column_of_var(b, right, call.env);
      eq_row(b, kNone, {{x, 1.0}, {y, 1.0}}, 1.0);
      b.gen.add_code_line("# encoded != (boolean xor)");
      return FormOutcome::Done;
    }
    if ((B(left) && N(right)) || (B(right) && N(left))) {
      const bool var_left = B(left);
      const Value& var = var_left ? left : right;
      const Value& lit = var_left ? right : left;
      const std::string x = column_of_var(b, var, call.env);
      eq_row(b, kNone, {{x, 1.0}}, 1.0 - subscript(lit, "value").to_double());
      b.gen.add_code_line("# encoded != (boolean var vs literal)");
      return FormOutcome::Done;
    }
    const std::string z = b.comparison_truth_var(lower::comparison_binop("!=", left, right), call.env);
    eq_row(b, kNone, {{z, 1.0}}, 1.0);
    b.gen.add_code_line("# encoded != via truth var fallback");
    return FormOutcome::Done;
  }

  if (!(text_is(call.op_sym_top, "==") && type_is(left, "not") && type_is(right, "boolean_literal")))
    return FormOutcome::Next;
  Value inner = unwrap_paren(field(left, "value"));
  const Value rv = field(right, "value");
  if (!rv.truthy()) {  // not X == false: X == true
    d.handle_constraint(lower::constraint_node(Value::str("=="), inner, lower::bool_literal(true)), call.env);
    return FormOutcome::Done;
  }
  // A comparison written inside the negation (a boolean "binop") reads like
  // the constraint node that the in-place rewrite would make of it.
  const bool comparison_binop = type_is(inner, "binop") &&
                                text_is(field(inner, "sem_type"), "boolean") &&
                                (op_of(inner) == "<" || op_of(inner) == ">");
  if (type_is(inner, "constraint") || comparison_binop) {
    const std::string op_in = op_of(inner);
    const Value l_in = field(inner, "left");
    const Value r_in = field(inner, "right");
    // not (a <= b) is a > b, written a >= b + gap with the gap that
    // separates the two sides (1 for whole-valued sides).
    auto shifted = [&](const char* sign) {
      const rules::Gap gaps = lower::separation(b, lower::difference(b, l_in, r_in, call.env));
      const double gap = sign[0] == '+' ? gaps.above : gaps.below;
      // A whole gap stays a whole number: b + 1 then adds up exactly where b
      // holds whole numbers past 2^53, which a double would round.
      const bool whole = gap == std::floor(gap) && std::fabs(gap) < 9007199254740992.0;
      Value num = Value::dict();
      num.as_dict().set("type", Value::str("number"));
      num.as_dict().set("value", whole ? Value::integer(static_cast<std::int64_t>(gap)) : Value::real(gap));
      num.as_dict().set("sem_type", Value::str(whole ? "int" : "float"));
      Value bound = Value::dict();
      bound.as_dict().set("type", Value::str("binop"));
      bound.as_dict().set("op", Value::str(sign));
      bound.as_dict().set("left", r_in);
      bound.as_dict().set("right", num);
      Value st = field(r_in, "sem_type");
      bound.as_dict().set("sem_type", st.is_none() ? Value::str("float") : st);
      return bound;
    };
    Value next;
    if (op_in == "<=") next = lower::constraint_node(Value::str(">="), l_in, shifted("+"));
    else if (op_in == ">=") next = lower::constraint_node(Value::str("<="), l_in, shifted("-"));
    else if (op_in == "<") next = lower::constraint_node(Value::str(">="), l_in, r_in);
    else if (op_in == ">") next = lower::constraint_node(Value::str("<="), l_in, r_in);
    else if (op_in == "==") {
      b.gen.add_code_line("# encoded != (NOT of ==)");
      next = lower::constraint_node(Value::str("!="), l_in, r_in);
    } else if (op_in == "!=") next = lower::constraint_node(Value::str("=="), l_in, r_in);
    if (!next.is_none()) {
      d.handle_constraint(next, call.env);
      return FormOutcome::Done;
    }
  }
  d.handle_constraint(lower::constraint_node(Value::str("=="), inner, lower::bool_literal(false)), call.env);
  return FormOutcome::Done;
}

// --- a boolean column equal to a boolean expression ----------------------------------------

FormOutcome form_bool_var_eq_expr(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  if (!text_is(call.op_sym_top, "==") || !call.left.is_dict() || !call.right.is_dict()) return FormOutcome::Next;
  auto try_expr = [&](const Value& e) -> std::optional<std::string> {
    // A plain variable on the other side is a linear equality, written by
    // the general row; it is never read as a truth value.
    if (is_var(e)) return std::nullopt;
    try {
      return truth_of(b, e, call.env);
    } catch (const SemanticError&) {
    } catch (const PyLikeError&) {
    }
    return std::nullopt;
  };
  for (int side = 0; side < 2; ++side) {
    const Value& var = side == 0 ? call.left : call.right;
    const Value& other = side == 0 ? call.right : call.left;
    if (!rec::is_decl_bool_var(b, var, call.env)) continue;
    std::optional<std::string> z = try_expr(other);
    if (!z) continue;
    const std::string vname = column_of_var(b, var, call.env);
    if (*z != vname) eq_row(b, kNone, {{vname, 1.0}, {*z, -1.0}}, 0.0);
    return FormOutcome::Done;
  }
  return FormOutcome::Next;
}

// --- threshold sums of boolean variables; boolean trees against literals ----------------------

namespace {

// A chain of "+" over boolean decision variables ("name" nodes) and numbers:
// each variable with the number of times it occurs, in first-seen order,
// and the constant.
struct BoolSum {
  std::vector<std::pair<std::string, int>> terms;
  double constant = 0.0;
};

std::optional<BoolSum> collect_bool_sum(ConstraintBuild& b, const Value& root) {
  BoolSum out;
  std::map<std::string, std::size_t> pos;
  std::vector<Value> stack{root};
  while (!stack.empty()) {
    Value n = stack.back();
    stack.pop_back();
    if (type_is(n, "binop") && op_of(n) == "+") {
      stack.push_back(subscript(n, "right"));
      stack.push_back(subscript(n, "left"));
    } else if (type_is(n, "name") && rec::is_boolean_var_node(b, n)) {
      const std::string name = py_str(subscript(n, "value"));
      auto [it, fresh] = pos.emplace(name, out.terms.size());
      if (fresh) out.terms.emplace_back(name, 1);
      else ++out.terms[it->second].second;
    } else if (type_is(n, "number") && field(n, "value").is_number()) {
      out.constant += field(n, "value").to_double();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// b == (sum >= k): b is 1 exactly when the whole-valued sum reaches k.
bool threshold_sum(ConstraintBuild& b, ConstraintCall& call) {
  const Value& left = call.left;
  const Value& right = call.right;
  auto is_ge_node = [](const Value& n) { return type_is(n, "constraint") && op_of(n) == ">="; };
  const bool var_left = rec::is_boolean_var_node(b, left) && is_ge_node(right);
  if (!var_left && !(rec::is_boolean_var_node(b, right) && is_ge_node(left))) return false;
  const Value& bool_side = var_left ? left : right;
  const Value& ineq = var_left ? right : left;
  const Value k_node = field(ineq, "right");
  if (!type_is(k_node, "number")) return false;
  std::optional<BoolSum> sum = collect_bool_sum(b, field(ineq, "left"));
  if (!sum) return false;
  const Value k = field(k_node, "value");
  if (!k.is_number()) throw SemanticError("The threshold of a boolean sum must be a number: " + py_repr(k_node));
  const double k_adj = k.to_double() - sum->constant;
  long long n = 0;
  for (const auto& t : sum->terms) n += t.second;
  const std::string v = column_of_var(b, bool_side, call.env);
  // The sum takes whole values only: reaching k_adj is reaching ceil(k_adj).
  const double t = std::ceil(k_adj - 1e-9);
  if (t <= 0) {
    eq_row(b, kNone, {{v, 1.0}}, 1.0);
    return true;
  }
  if (t > static_cast<double>(n)) {
    eq_row(b, kNone, {{v, 1.0}}, 0.0);
    return true;
  }
  std::vector<std::pair<std::string, double>> row1{{v, t}};
  std::vector<std::pair<std::string, double>> row2;
  for (const auto& [name, count] : sum->terms) {
    row1.emplace_back(name, -static_cast<double>(count));
    row2.emplace_back(name, static_cast<double>(count));
  }
  ub_row(b, kNone, row1, 0.0);  // t*b - sum <= 0
  row2.emplace_back(v, -(static_cast<double>(n) - t + 1.0));
  ub_row(b, kNone, row2, t - 1.0);  // sum - (n - t + 1)*b <= t - 1
  return true;
}

}  // namespace

FormOutcome form_bool_sums_and_trees(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  const std::string op = op_of(call.constr);
  if (op == "==" && threshold_sum(b, call)) return FormOutcome::Done;

  if (op != "==" && op != "<=" && op != ">=") return FormOutcome::Next;
  auto literal_like = [](const Value& n) { return rec::is_bool_lit(n) || rec::is_num01(n); };
  // The model parser writes the leaves of a nested tree as boolean
  // comparisons and keeps its parentheses: such a tree bounded by "<=" or
  // ">=" is taken here too.
  auto tree = [&](const Value& n) {
    if (rec::is_bool_tree(n)) return true;
    const Value u = unwrap_paren(n);
    return op != "==" && text_is(field(u, "sem_type"), "boolean") &&
           (rec::is_and_or(u) || type_is(u, "not"));
  };
  const bool tree_left = tree(call.left) && literal_like(call.right);
  const bool tree_right = !tree_left && tree(call.right) && literal_like(call.left);
  if (!tree_left && !tree_right) return FormOutcome::Next;
  std::string rel = op;
  if (tree_right) {
    std::swap(call.left, call.right);
    if (op == "<=") rel = ">=";
    else if (op == ">=") rel = "<=";
  }
  const Value& left = call.left;
  const Value& right = call.right;
  int target;
  if (rec::is_bool_lit(right)) target = field(right, "value").truthy() ? 1 : 0;
  else target = static_cast<int>(subscript(right, "value").to_double());
  std::optional<int> enforce;
  const bool and_or = rec::is_and_or(left);
  if (rel == "==") {
    if (!and_or) enforce = target;
  } else if (rel == ">=") {
    if (target == 1) enforce = 1;
  } else if (target == 0) {
    enforce = 0;
  }
  if (enforce) {
    const std::string z = b.bool_expr_var(left, call.env);
    eq_row(b, kNone, {{z, 1.0}}, static_cast<double>(*enforce));
    return FormOutcome::Done;
  }
  if (rel == "==" && and_or) return FormOutcome::Next;
  return FormOutcome::Done;  // holds for every value of the tree
}

// --- a boolean decision variable related to a boolean expression ---------------------------

FormOutcome form_bool_dvar_relation(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  const std::string op = op_of(call.constr);
  if (op != "==" && op != "<=" && op != ">=") return FormOutcome::Next;
  const bool left_is_bool = rec::is_boolean_var_node(b, call.left);
  const bool right_is_bool = rec::is_boolean_var_node(b, call.right);
  if (left_is_bool == right_is_bool) return FormOutcome::Next;
  const Value& var = left_is_bool ? call.left : call.right;
  const Value other = unwrap_paren(left_is_bool ? call.right : call.left);
  if (is_var(other)) return FormOutcome::Next;  // a linear relation of two variables
  std::string target, v;
  try {
    target = truth_of(b, other, call.env);
    Value name = b.var_name(var, call.env);
    if (!name.is_str()) return FormOutcome::Next;
    v = name.as_str();
  } catch (const SemanticError&) {
    return FormOutcome::Next;
  }
  if (target == v) return FormOutcome::Done;
  // The row reads left op right.
  const std::string l = left_is_bool ? v : target;
  const std::string r = left_is_bool ? target : v;
  if (op == "==") eq_row(b, kNone, {{l, 1.0}, {r, -1.0}}, 0.0);
  else if (op == "<=") ub_row(b, kNone, {{l, 1.0}, {r, -1.0}}, 0.0);
  else ub_row(b, kNone, {{l, -1.0}, {r, 1.0}}, 0.0);
  return FormOutcome::Done;
}

// --- and/or chains of literals equal to a value -------------------------------------------

namespace {
// Every leaf of the and/or tree (parentheses looked through) is a linear
// comparison, and some leaf reads a column without a finite lower or upper
// bound. The truth columns of such leaves rest on a big-M that the model does
// not give, so no answer could be had from them; the conjunction and
// disjunction form lowers the tree without them.
bool linear_leaves_without_bounds(ConstraintBuild& b, const Value& tree, const Value& env) {
  std::vector<const Value*> stack{&tree};
  bool unbounded = false;
  Bounds bounds = b.gen.bound_tools();
  while (!stack.empty()) {
    const Value* n = stack.back();
    stack.pop_back();
    while (type_is(*n, "parenthesized_expression")) n = &field_at(*n, "expression");
    if (rec::is_and_or(*n)) {
      stack.push_back(&field_at(*n, "left"));
      stack.push_back(&field_at(*n, "right"));
      continue;
    }
    if (!rec::is_linear_comparison(*n)) return false;
    if (unbounded) continue;
    try {
      const LinearSide q = lower::difference(b, field(*n, "left"), field(*n, "right"), env);
      for (const auto& [name, v] : q.coeffs.items()) {
        if (v == 0.0) continue;
        const auto iv = bounds.column_interval(name);
        if (!iv.first || !iv.second) unbounded = true;
      }
    } catch (const SemanticError&) {
      unbounded = true;
    }
  }
  return unbounded;
}

// Whether the conjunction and disjunction form lowers a tree whose leaves are
// all linear comparisons: an and-tree (its or-subtrees go through the
// dispatcher on their own), or an or-tree of comparisons and and-chains of
// comparisons. An or below an and below the top or is what it refuses.
bool disjunction_rows_take(const Value& tree) {
  if (type_is(tree, "and")) return true;
  std::vector<std::pair<const Value*, bool>> stack{{&tree, false}};  // (node, below an and)
  while (!stack.empty()) {
    auto [n, below_and] = stack.back();
    stack.pop_back();
    while (type_is(*n, "parenthesized_expression")) n = &field_at(*n, "expression");
    if (!rec::is_and_or(*n)) continue;
    const bool is_and = type_is(*n, "and");
    if (!is_and && below_and) return false;
    stack.push_back({&field_at(*n, "left"), below_and || is_and});
    stack.push_back({&field_at(*n, "right"), below_and || is_and});
  }
  return true;
}
}  // namespace

FormOutcome form_and_or_literals_vs_value(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  if (rec::is_bool_lit(call.left) && rec::is_and_or(call.right)) std::swap(call.left, call.right);
  const Value& left = call.left;
  const Value& right = call.right;
  if (!rec::is_and_or(left) || !rec::is_bool_lit(right) || op_of(call.constr) != "==") return FormOutcome::Next;
  const std::string bool_op = py_str(subscript(left, "type"));
  const Value* rv = right.get("value");
  const bool target = rv ? rv->truthy() : true;
  std::optional<std::vector<std::pair<std::string, int>>> literals;
  // The first leaf of the chain (the leftmost one) decides most trees without
  // listing the others.
  Value first_leaf = left;
  while (type_is(first_leaf, bool_op)) first_leaf = field(first_leaf, "left");
  if (rec::is_atomic_bool(first_leaf)) try {
    std::vector<std::pair<std::string, int>> lits;
    bool all_literals = true;
    for (const Value& a : rec::flatten_bool(left, bool_op)) {
      // A leaf of another shape (a comparison such as x <= 2) is one the resolver
      // refuses: known without its exception, which would cost more than the rest
      // of a disjunction's rows.
      if (!rec::is_atomic_bool(a)) {
        all_literals = false;
        break;
      }
      lits.push_back(rec::resolve_var_and_polarity(b, a, call.env));
    }
    if (all_literals) literals = std::move(lits);
  } catch (const SemanticError&) {
  }
  // Rows straight on the literals' columns count on 0/1 columns; otherwise
  // only the tree's truth column is fixed.
  if (literals)
    for (const auto& lit : *literals)
      if (!lower::is_binary_column(b, lit.first)) {
        literals.reset();
        break;
      }
  if (literals) {
    const double n = static_cast<double>(literals->size());
    Coeffs coef;
    double neg = 0.0;
    for (const auto& [x, pol] : *literals) {
      coef.add(x, pol == 1 ? 1.0 : -1.0);
      if (pol != 1) neg += 1.0;
    }
    if (bool_op == "and" && target) {
      for (const auto& [x, pol] : *literals) eq_row(b, kNone, {{x, 1.0}}, pol == 1 ? 1.0 : 0.0);
    } else if (bool_op == "and") {
      ub_row(b, coef, {}, (n - 1.0) - neg);
    } else if (target) {
      Coeffs m = coef;
      m.scale(-1.0);
      ub_row(b, m, {}, neg - 1.0);
      return FormOutcome::Done;
    } else {
      eq_row(b, coef, {}, -neg);
      return FormOutcome::Done;
    }
  }
  // The truth-variable step first. Where its rows would rest on a bound the
  // model does not give, the conjunction and disjunction rows take the tree
  // instead when they can: they need fewer bounds (an and-tree's comparisons
  // become rows of their own, an alternative's rows hold one way only).
  if (!literals && target && linear_leaves_without_bounds(b, left, call.env) && disjunction_rows_take(left))
    return FormOutcome::Next;
  try {
    const std::string z = truth_of(b, left, call.env);
    eq_row(b, kNone, {{z, 1.0}}, target ? 1.0 : 0.0);
  } catch (const SemanticError&) {
    return FormOutcome::Next;
  }
  return FormOutcome::Done;
}

}  // namespace zarvo::sparse
