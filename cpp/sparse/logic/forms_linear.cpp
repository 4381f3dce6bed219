// Linear forms of the dispatcher: the general linear row, and conjunctions
// and disjunctions of linear comparisons.
#include <cmath>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/logic/dispatcher.hpp"
#include "sparse/logic/lower_common.hpp"
#include "sparse/logic/recognisers.hpp"

namespace zarvo::sparse {

namespace {

std::string coef_map_text(const Coeffs& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, v] : m.items()) {
    if (!first) out += ", ";
    first = false;
    str_repr_into(out, name);
    out += ": " + float_repr(v);
  }
  return out + "}";
}

// A new flag column: the first free name among base, base_1, base_2, ...
// (numbered, so a long run of disjunctions costs O(1) per flag and short
// names).
std::string new_flag(ConstraintBuild& b, const std::string& base, std::int64_t* column = nullptr) {
  const std::string name = b.gen.next_free_name(base);
  const std::int64_t at = b.add_binary_column(name);
  if (column) *column = at;
  return name;
}

SparseEntries entries_of(ConstraintBuild& b, const Coeffs& coefs, double sign) {
  SparseEntries out;
  out.reserve(coefs.size() + 2);
  for (const auto& [name, v] : coefs.items()) out.emplace_back(b.column_of(name, "a disjunction"), sign * v);
  return out;
}

// Rows of one comparison of an alternative whose flag column is `z`: when
// z = 1 the comparison holds; when z = 0 the rows hold for every point within
// the bounds that M covers.
void disjunct_rows(ConstraintBuild& b, const Value& comp, const Value& env, std::int64_t z, std::int64_t dj_idx) {
  LinearSide d;
  const Value& left = subscript(comp, "left");
  const Value& right = subscript(comp, "right");
  const Value* number = right.is_dict() && node_type(right) == "number" ? right.get("value") : nullptr;
  if (node_type(left) == "indexed_name" && number && number->is_number()) {
    // x[i] <= 2: the value of x[i] is evaluated once (the evaluation is most
    // of a disjunction's cost).
    const LinearForm value = b.gen.eval_services().eval_expr(left, env);
    d = b.gen.linear_forms().side_of_evaluated(value);
    LinearSide number_side;
    number_side.set_constant(*number);
    d.subtract_constant(number_side);
  } else {
    d = lower::difference(b, left, right, env);
  }
  // Each row's big-M covers what that row relaxes, from the bounds on that
  // side only (a margin of 1 above every separation the row carries).
  Bounds bounds = b.gen.bound_tools();
  auto cover = [&](const Coeffs& coefs, double sign, double constant) {
    Coeffs c = coefs;
    c.scale(sign);
    return bounds.cover(c, constant, static_cast<std::int64_t>(b.state.ub.rhs.size()), 1.0);
  };
  const std::string op = py_str(subscript(comp, "op"));
  auto le_row = [&] {  // d.x + k <= 0
    const double M = cover(d.coeffs, 1.0, d.constant);
    SparseEntries e = entries_of(b, d.coeffs, 1.0);
    e.emplace_back(z, M);
    b.append_ub_row(std::move(e), M - d.constant);
  };
  auto ge_row = [&] {  // d.x + k >= 0
    const double M = cover(d.coeffs, -1.0, -d.constant);
    SparseEntries e = entries_of(b, d.coeffs, -1.0);
    e.emplace_back(z, M);
    b.append_ub_row(std::move(e), M + d.constant);
  };
  if (op == "<=") return le_row();
  if (op == ">=") return ge_row();
  if (op == "==") {
    le_row();
    ge_row();
    return;
  }
  if (op == "!=") {
    // z = 1 forces d.x + k < 0 (w = 0) or d.x + k > 0 (w = 1), each
    // separated from 0 by the shared rule (rounded on whole-valued sides).
    const rules::Gap gap = rules::separation(d.constant, whole_scale(b.gen, d.coeffs));
    std::int64_t w = 0;
    new_flag(b, "or_ne_flag_" + std::to_string(dj_idx), &w);
    double M = cover(d.coeffs, 1.0, d.constant + gap.below);
    SparseEntries lo = entries_of(b, d.coeffs, 1.0);
    lo.emplace_back(z, M);
    lo.emplace_back(w, -M);
    b.append_ub_row(std::move(lo), M - d.constant - gap.below);
    M = cover(d.coeffs, -1.0, gap.above - d.constant);
    SparseEntries hi = entries_of(b, d.coeffs, -1.0);
    hi.emplace_back(z, M);
    hi.emplace_back(w, M);
    b.append_ub_row(std::move(hi), 2 * M + d.constant - gap.above);
    return;
  }
  throw SemanticError("Unsupported comparison operator " + py_repr(subscript(comp, "op")) + " in a disjunction");
}

// The leaf an and/or tree is refused for. A boolean variable that is its own
// 0/1 column is a leaf the truth columns take: a tree holding one reaches
// this form only when another leaf stopped them, and that leaf is named, the
// first one in the order of the source that is neither such a variable nor a
// linear comparison (in `x[1] || x[i+1]`, the x[i+1] whose column the truth
// columns do not find). Any other refused leaf is named as it is.
Value refused_leaf(ConstraintBuild& b, const Value& tree, const Value& env, const Value& leaf) {
  TruthVars truth = b.gen.truth_tools();
  if (!truth.own_truth_column(leaf, env)) return leaf;
  std::vector<const Value*> stack{&tree};
  while (!stack.empty()) {
    const Value* cur = stack.back();
    stack.pop_back();
    while (type_is(*cur, "parenthesized_expression")) cur = &field_at(*cur, "expression");
    if (rec::is_and_or(*cur)) {
      stack.push_back(&field_at(*cur, "right"));
      stack.push_back(&field_at(*cur, "left"));
    } else if (type_is(*cur, "not")) {
      stack.push_back(&field_at(*cur, "value"));
    } else if (!rec::is_linear_comparison(*cur) && !truth.own_truth_column(*cur, env)) {
      return *cur;
    }
  }
  return leaf;
}

}  // namespace

void emit_conj(Dispatcher& d, const Value& node_in, const Value& env) {
  Value node = unwrap_paren(node_in);
  if (!node.is_dict()) return;
  std::string_view t = node_type(node);
  if (t == "and") {
    emit_conj(d, field(node, "left"), env);
    emit_conj(d, field(node, "right"), env);
  } else if (t == "not" || t == "or") {
    d.handle_constraint(lower::constraint_node(Value::str("=="), node, lower::bool_literal(true)), env);
  } else if (rec::is_linear_comparison(node)) {
    d.handle_constraint(
        lower::constraint_node(subscript(node, "op"), subscript(node, "left"), subscript(node, "right")), env);
  } else {
    throw rec::boolean_leaf_error(node);
  }
}

FormOutcome form_and_or_linear(Dispatcher& d, ConstraintCall& call) {
  // (a or b) == true: the tree is looked at through its parentheses.
  const Value left = unwrap_paren(call.left);
  if (!rec::is_and_or(left) || !text_is(field_at(call.constr, "op"), "==")) return FormOutcome::Next;
  // Compared with true (or 1) the tree must hold. Compared with anything
  // else (false, 0, a variable) its 0/1 truth column equals that side.
  const Value& right = call.right;
  const bool holds = rec::is_true_literal(right) || rec::is_number_literal(right, {1.0});
  if (!holds) {
    ConstraintBuild& b = d.build;
    const std::optional<std::string> t = b.gen.truth_column(left, call.env);
    if (!t) throw SemanticError("An and/or of comparisons has no truth column here");
    const LinearSide r = b.fold(right, call.env);
    SparseEntries row{{b.column_of(*t, "an and/or of comparisons"), 1.0}};
    for (const auto& [name, v] : r.coeffs.items()) row.emplace_back(b.column_of(name, "an and/or of comparisons"), -v);
    b.append_eq_row(std::move(row), r.constant);
    return FormOutcome::Done;
  }
  ConstraintBuild& b = d.build;
  std::vector<std::vector<Value>> alternatives;
  try {
    if (type_is(left, "and")) {
      emit_conj(d, left, call.env);
      return FormOutcome::Done;
    }
    alternatives = rec::disjuncts(left);
  } catch (const rec::BooleanLeafError& e) {
    throw rec::boolean_leaf_error(refused_leaf(b, left, call.env, e.leaf()));
  }
  std::vector<std::int64_t> flags;
  for (std::size_t dj = 0; dj < alternatives.size(); ++dj) {
    std::int64_t z = 0;
    new_flag(b, "or_flag_" + std::to_string(dj), &z);
    flags.push_back(z);
    for (const Value& comp : alternatives[dj]) disjunct_rows(b, comp, call.env, z, static_cast<std::int64_t>(dj));
  }
  if (!flags.empty()) {
    SparseEntries at_least_one;
    for (std::int64_t z : flags) at_least_one.emplace_back(z, -1.0);
    b.append_ub_row(std::move(at_least_one), -1.0);
  }
  return FormOutcome::Done;
}

FormOutcome form_general_linear_row(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  const LinearSide lhs = b.fold(call.left, call.env);
  const LinearSide rhs = b.fold(call.right, call.env);
  b.log_debug([&] {
    return "[SciPyCSCCodeGenerator] lhs_dict: " + coef_map_text(lhs.coeffs) + ", lhs_const: " + float_repr(lhs.constant);
  });
  b.log_debug([&] {
    return "[SciPyCSCCodeGenerator] rhs_dict: " + coef_map_text(rhs.coeffs) + ", rhs_const: " + float_repr(rhs.constant);
  });
  SparseEntries row;
  row.reserve(lhs.coeffs.size() + rhs.coeffs.size());
  for (const auto& [name, v] : lhs.coeffs.items()) row.emplace_back(b.column_of(name, "a constraint"), v);
  for (const auto& [name, v] : rhs.coeffs.items()) row.emplace_back(b.column_of(name, "a constraint"), -v);
  const double rhs_value = constant_gap(rhs, lhs);
  if (b.debug()) {
    std::vector<double> dense(b.gen.var_names.size(), 0.0);
    for (const auto& [side, coeffs] : {std::pair<const char*, const Coeffs*>{"LHS", &lhs.coeffs}, {"RHS", &rhs.coeffs}}) {
      const double sign = side[0] == 'L' ? 1.0 : -1.0;
      for (const auto& [name, v] : coeffs->items()) {
        const std::int64_t idx = b.column_of(name, "a constraint");
        dense[static_cast<std::size_t>(idx)] += sign * v;
        b.log_debug([&] {
          return std::string("[SciPyCSCCodeGenerator] ") + side + " vname: " + name + ", coef: " + float_repr(v) +
                 ", idx: " + std::to_string(idx);
        });
      }
    }
    b.log_debug([&] {
      std::string text = "[SciPyCSCCodeGenerator] Final constraint row: [";
      for (std::size_t j = 0; j < dense.size(); ++j) text += (j ? ", " : "") + float_repr(dense[j]);
      return text + "], rhs_value: " + float_repr(rhs_value);
    });
  }
  auto negated = [](SparseEntries e) {
    for (auto& entry : e) entry.second = -entry.second;
    return e;
  };
  const Value& op_v = subscript(call.constr, "op");
  const std::string op = op_v.is_str() ? op_v.as_str() : std::string();
  if (op == "==") {
    b.append_eq_row(std::move(row), rhs_value);
  } else if (op == "<=") {
    b.append_ub_row(std::move(row), rhs_value);
  } else if (op == ">=") {
    b.append_ub_row(negated(std::move(row)), -rhs_value);
  } else if (op == ">" || op == "<") {
    // Rounded where lhs - rhs is whole-valued in some unit 1/s, else shifted.
    Coeffs side = lhs.coeffs;
    for (const auto& [name, v] : rhs.coeffs.items()) side.add(name, -v);
    const double bound = rules::strict_bound(op, rhs_value, whole_scale(b.gen, side));
    if (op == "<") b.append_ub_row(std::move(row), bound);
    else b.append_ub_row(negated(std::move(row)), -bound);
  } else {
    // A constraint that no form can lower is refused: skipping it would
    // solve a different model.
    throw SemanticError("Unsupported comparison operator " + py_repr(op_v) + " in constraint " +
                        py_repr(call.constr) + ".");
  }
  return FormOutcome::Done;
}

}  // namespace zarvo::sparse
