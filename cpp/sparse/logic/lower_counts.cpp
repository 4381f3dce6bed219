// Weighted boolean sums and counts of comparisons.
//
// Every term of a sum gets the exact truth column of its boolean body (the
// term flags of a sum of comparisons for every comparison operator, strict
// ones included; the other sums for what bool_expr_var takes), so a count is
// a sum of 0/1 columns and takes whole values only: a strict bound on it is
// the neighbouring whole bound (count > 2.5 is count >= 3), never a bound
// moved by a tolerance.
#include <cmath>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/logic/dispatcher.hpp"
#include "sparse/logic/lower_common.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/rows/rows.hpp"

namespace zarvo::sparse {

namespace {

using lower::eq_row;
using lower::truth_of;
using lower::ub_row;

const Coeffs kNone;

using rules::is_whole;

// sum(weight * boolean) op rhs as one row over the truth columns.
void weighted_sum_row(ConstraintBuild& b, const rec::WeightedBoolSum& wb, const std::string& op, double rhs,
                      const Value& env) {
  Coeffs row;
  bool whole_weights = true;
  for (const Value& env2 : lower::sum_environments(b, wb.sum, env)) {
    const LinearForm w = b.eval(wb.weight, env2);
    if (!w.coeffs.empty() || w.value.is_str() || w.value.is_tuple())
      throw SemanticError("Weighted boolean sums require numeric weights");
    const double weight = py_float(w.value);
    if (!is_whole(weight)) whole_weights = false;
    row.add(truth_of(b, wb.boolean, env2), weight);
  }
  // The sum of whole weights over 0/1 columns is whole: a strict bound is
  // the next whole bound. Other sums are separated by BOOL_EPS.
  rhs = rules::strict_bound(op, rhs, whole_weights);
  if (op == ">=" || op == ">") {
    row.scale(-1.0);
    ub_row(b, row, {}, -rhs);
  } else if (op == "<=" || op == "<") {
    ub_row(b, row, {}, rhs);
  } else {
    eq_row(b, row, {}, rhs);
  }
}

bool weighted_op(const std::string& op) { return op == ">=" || op == "==" || op == "<=" || op == ">" || op == "<"; }

// One truth column per kept term of a sum whose body is a comparison.
std::vector<std::string> count_terms(ConstraintBuild& b, const Value& sum_node, const Value& env) {
  const Value body = unwrap_paren(field(sum_node, "expression"));
  std::vector<std::string> terms;
  for (const Value& env2 : lower::sum_environments(b, sum_node, env)) terms.push_back(truth_of(b, body, env2));
  return terms;
}

// The term flags of the count and indicator forms of a sum of comparisons:
// a new 0/1 column per kept term ("cmp_sum", "cmp_sum_1", ...), held to the
// exact truth of the term's comparison, strict operators included.
std::vector<std::string> comparison_sum_flags(ConstraintBuild& b, const Value& sum_node, const Value& env) {
  const Value body = unwrap_paren(field(sum_node, "expression"));
  const Value term = lower::comparison_binop(op_of(body), subscript(body, "left"), subscript(body, "right"));
  std::vector<std::string> terms;
  for (const Value& env2 : lower::sum_environments(b, sum_node, env)) {
    const std::string z = b.gen.bound_tools().ensure_aux_binary("cmp_sum");
    b.comparison_rows_on(z, term, env2);
    terms.push_back(z);
  }
  return terms;
}

double number_value(const Value& num_node) {
  const Value v = field(num_node, "value");
  if (!v.is_number()) throw SemanticError("The bound of a count must be a number: " + py_repr(num_node));
  return v.to_double();
}

// count op k over the term columns.
void count_row(ConstraintBuild& b, const std::vector<std::string>& terms, const std::string& op, double k) {
  Coeffs row;
  for (const std::string& z : terms) row.add(z, 1.0);
  k = rules::strict_bound(op, k, true);  // a count is whole-valued
  if (op == ">=" || op == ">") {
    row.scale(-1.0);
    ub_row(b, row, {}, -k);
  } else if (op == "<=" || op == "<") {
    ub_row(b, row, {}, k);
  } else {
    eq_row(b, row, {}, k);
  }
}

// y is 1 exactly when at least t of the terms hold (t whole). A y that is
// not a 0/1 column is tied to a 0/1 stand-in, since y == (count >= t)
// allows y only the values 0 and 1.
void indicator_rows(ConstraintBuild& b, std::string y, const std::vector<std::string>& terms, double t) {
  if (!lower::is_binary_column(b, y)) {
    const std::string stand_in = b.gen.bound_tools().ensure_aux_binary("cmp_sum");
    eq_row(b, kNone, {{y, 1.0}, {stand_in, -1.0}}, 0.0);
    y = stand_in;
  }
  const double n = static_cast<double>(terms.size());
  std::vector<std::pair<std::string, double>> a{{y, t}};
  std::vector<std::pair<std::string, double>> c;
  for (const std::string& z : terms) {
    a.emplace_back(z, -1.0);
    c.emplace_back(z, 1.0);
  }
  ub_row(b, kNone, a, 0.0);  // t*y - count <= 0
  c.emplace_back(y, -(n - t + 1.0));
  ub_row(b, kNone, c, t - 1.0);  // count - (n - t + 1)*y <= t - 1
}

double threshold(const std::string& op, double k) { return op == ">" ? std::floor(k) + 1.0 : std::ceil(k); }

std::string target_column(ConstraintBuild& b, const Value& var, const Value& env) {
  Value name = b.var_name(var, env);
  if (!name.is_str() || !b.gen.var_indices.contains(name.as_str()))
    throw SemanticError("Variable " + py_repr(name) +
                        " set equal to a count is not a decision variable. Declare it, for example "
                        "'dvar boolean " + py_str(name) + ";'.");
  return name.as_str();
}

}  // namespace

// --- weighted boolean sums against a constant ---------------------------------------

FormOutcome form_weighted_bool_sum_early(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  std::optional<rec::WeightedBoolSum> wb = rec::weighted_bool_sum_early(call.left);
  if (!wb) return FormOutcome::Next;
  std::optional<LinearForm> rhs;
  try {
    rhs = b.eval(call.right, call.env.is_dict() ? call.env : Value::dict());
  } catch (const SemanticError&) {
  } catch (const PyLikeError&) {
  }
  const std::string op = op_of(call.constr);
  if (!weighted_op(op) || !rhs || !rhs->coeffs.empty() || !rhs->value.is_number()) return FormOutcome::Next;
  weighted_sum_row(b, *wb, op, rhs->value.to_double(), call.env);
  return FormOutcome::Done;
}

// --- counts of comparisons; a name equal to a count ----------------------------------------

FormOutcome form_sums_of_comparisons(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  const std::string op = call.op_sym_top.is_str() ? call.op_sym_top.as_str() : std::string();
  {
    const Value l = unwrap_paren(call.left);
    const Value r = unwrap_paren(call.right);
    if ((op == ">=" || op == "==") && type_is(l, "sum") && type_is(r, "number") &&
        rec::is_simple_comparison(unwrap_paren(field(l, "expression")))) {
      count_row(b, comparison_sum_flags(b, l, call.env), op, number_value(r));
      return FormOutcome::Done;
    }
  }
  if (op != "==" || !type_is(call.left, "name")) return FormOutcome::Next;
  const Value r_un = unwrap_paren(call.right);
  const std::string r_op = op_of(r_un);
  if (!type_is(r_un, "binop") || (r_op != ">=" && r_op != ">")) return FormOutcome::Next;
  const Value sum_side = unwrap_paren(field(r_un, "left"));
  const Value k_node = field(r_un, "right");
  if (!type_is(sum_side, "sum") || !type_is(k_node, "number")) return FormOutcome::Next;
  if (!rec::is_simple_comparison(unwrap_paren(field(sum_side, "expression")))) return FormOutcome::Next;
  const std::vector<std::string> terms = comparison_sum_flags(b, sum_side, call.env);
  indicator_rows(b, target_column(b, call.left, call.env), terms, threshold(r_op, number_value(k_node)));
  return FormOutcome::Done;
}

// --- late forms: sides without parentheses ---------------------------------------------------

FormOutcome form_late_weighted_sums_and_counts(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  call.left = unwrap_paren(call.left);
  call.right = unwrap_paren(call.right);
  const std::string op = op_of(call.constr);
  if (!weighted_op(op) || !type_is(call.right, "number")) return FormOutcome::Next;
  if (std::optional<rec::WeightedBoolSum> wb = rec::weighted_bool_sum(call.left)) {
    weighted_sum_row(b, *wb, op, py_float(field(call.right, "value")), call.env);
    return FormOutcome::Done;
  }
  if (rec::sum_of_comparisons(call.left)) {
    count_row(b, count_terms(b, call.left, call.env), op, number_value(call.right));
    return FormOutcome::Done;
  }
  return FormOutcome::Next;
}

FormOutcome form_var_eq_count(Dispatcher& d, ConstraintCall& call) {
  ConstraintBuild& b = d.build;
  if (op_of(call.constr) != "==") return FormOutcome::Next;
  if (!is_var(call.left) && !is_var(call.right)) return FormOutcome::Next;
  if (is_var(call.right)) std::swap(call.left, call.right);
  const Value count = unwrap_paren(call.right);
  const std::string c_op = op_of(count);
  if (!type_is(count, "binop") || (c_op != ">=" && c_op != ">")) return FormOutcome::Next;
  const Value sum = field(count, "left");
  const Value k_node = field(count, "right");
  if (!rec::sum_of_comparisons(sum) || !type_is(k_node, "number")) return FormOutcome::Next;
  const std::vector<std::string> terms = count_terms(b, sum, call.env);
  indicator_rows(b, target_column(b, call.left, call.env), terms, threshold(c_op, number_value(k_node)));
  return FormOutcome::Done;
}

}  // namespace zarvo::sparse
