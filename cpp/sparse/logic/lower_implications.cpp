// Implication constraints ("antecedent => consequent").
//
// Every implication ends here: it is normalised, classified by its
// antecedent and lowered by exactly one form, or refused with a fixed
// message. All forms keep exactly the feasible set (not A) or C:
//   - a flag column f with "A holds => f = 1" (rows that leave f free only
//     where A is false) and "f = 1 => C" (C relaxed by a big-M that covers
//     the consequent's whole range when f = 0);
//   - for a 0/1 antecedent variable the variable itself plays the flag.
// A consequent is a linear inequality (or, under a 0/1 antecedent, a
// variable fixed to 0 or 1); equality and disequality consequents, boolean
// trees as consequents and disequality antecedents are refused.
// Strict comparisons are separated by 1 when both sides take whole values
// only, else by BOOL_EPS.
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

using lower::cover_above;
using lower::difference;
using lower::negated;
using lower::relax_unless;
using lower::separation;
using lower::ub_row;

bool supported_cmp_op(const std::string& op) {
  return op == ">=" || op == ">" || op == "<=" || op == "<" || op == "==";
}

class ImplicationLowering {
 public:
  ImplicationLowering(ConstraintBuild& b, const Value& env) : b_(b), env_(env) {}

  void run(const Value& constr);

 private:
  // Column of a variable node; a SemanticError when it names no column.
  std::string column(const Value& var_node, const char* message);
  // left - right of a comparison of the two comparison forms: a side that is
  // no node, or that does not evaluate to a numeric linear form, is refused.
  LinearSide linear_difference(const Value& left, const Value& right);
  // q <= 0 exactly when the consequent comparison holds (<=, <, >=, >); an
  // equality or any other operator is refused.
  LinearSide consequent(const Value& cons);
  // q <= M * flag (the row binds when `flag` is 0).
  void relax_when_set(const LinearSide& q, const std::string& flag);

  bool zero_antecedent_bound(const Value& ant_eq_zero, const Value& cons);
  bool positive_variable_rule(const Value& ant, const Value& cons);
  void unit_antecedent(const std::string& b_col, const Value& cons);
  void equality_antecedent(const Value& ant, const Value& cons);
  void inequality_antecedent(const Value& ant, const Value& cons, bool demand = false);
  bool conjunction_antecedent(const Value& ant, const Value& cons);

  ConstraintBuild& b_;
  const Value& env_;
};

std::string ImplicationLowering::column(const Value& var_node, const char* message) {
  Value name = b_.var_name(var_node, env_);
  if (!name.is_str() || !b_.gen.var_indices.contains(name.as_str())) throw SemanticError(message);
  return name.as_str();
}

LinearSide ImplicationLowering::linear_difference(const Value& left, const Value& right) {
  auto linear = [&](const Value& side) {
    if (!side.is_dict()) throw SemanticError("Unsupported expression in implication linearization");
    try {
      return b_.fold(side, env_);
    } catch (const SemanticError&) {
      throw SemanticError("Unsupported linear expression form in implication");
    } catch (const PyLikeError&) {
      throw SemanticError("Unsupported linear expression form in implication");
    }
  };
  LinearSide d = linear(left);
  const LinearSide r = linear(right);
  for (const auto& [name, v] : r.coeffs.items()) d.coeffs.add(name, -v);
  d.subtract_constant(r);
  return d;
}

LinearSide ImplicationLowering::consequent(const Value& cons) {
  const std::string op = op_of(cons);
  if (op == "==") throw SemanticError("Equality consequent not yet supported");
  const Value l = field(cons, "left");
  const Value r = field(cons, "right");
  if (op == "<=" || op == "<") {
    LinearSide q = linear_difference(l, r);
    if (op == "<") q.constant += separation(b_, q).below;
    return q;
  }
  if (op == ">=" || op == ">") {
    LinearSide q = linear_difference(r, l);
    if (op == ">") q.constant += separation(b_, q).below;
    return q;
  }
  throw SemanticError("Unsupported consequent operator");
}

void ImplicationLowering::relax_when_set(const LinearSide& q, const std::string& flag) {
  const double m = cover_above(b_, q);
  ub_row(b_, q.coeffs, {{flag, -m}}, -q.constant);
}

// b == 0 => x <= c, b == 0 => x == 0, for a 0/1 column b: the bound binds
// while b is 0 and is relaxed by the range of x when b is 1.
bool ImplicationLowering::zero_antecedent_bound(const Value& ant_eq_zero, const Value& cons) {
  const std::string op = op_of(cons);
  const Value lc = field(cons, "left");
  const Value rc = field(cons, "right");
  if (!is_var(lc) || !rec::is_num(rc)) return false;
  const double c = py_float(rc.get_or("value", Value::real(0.0)));
  const bool le = op == "<=";
  const bool eq0 = op == "==" && std::fabs(c) < 1e-12;
  if (!le && !eq0) return false;
  const std::string bcol = column(ant_eq_zero, "Implication variables not indexed properly");
  if (!lower::is_binary_column(b_, bcol)) return false;
  LinearSide x = difference(b_, lc, Value::real(le ? c : 0.0), env_);
  relax_when_set(x, bcol);                    // x - c <= M*b
  if (eq0) relax_when_set(negated(x), bcol);  // -x <= M*b
  return true;
}

// x > 0 => y == 1 for a 0/1 column y: x <= M*y, M the largest value of x.
bool ImplicationLowering::positive_variable_rule(const Value& ant, const Value& cons) {
  if (!type_is(ant, "constraint") || op_of(ant) != ">") return false;
  const Value x_node = field(ant, "left");
  if (!is_var(x_node) || !rec::is_zero_number(field(ant, "right"))) return false;
  const Value y_node = rec::is_var_eq_one(cons);
  if (y_node.is_none()) return false;
  const std::string x = column(x_node, "Implication variables not indexed properly");
  const std::string y = column(y_node, "Implication variables not indexed properly");
  if (!lower::is_binary_column(b_, y)) return false;
  LinearSide q;
  q.coeffs.add(x, 1.0);
  relax_when_set(q, y);
  return true;
}

// b == 1 => consequent, b a 0/1 column.
void ImplicationLowering::unit_antecedent(const std::string& bcol, const Value& cons) {
  if (!type_is(cons, "constraint")) throw SemanticError("Implication consequent must be a constraint");
  const std::string op = op_of(cons);
  const Value lc = field(cons, "left");
  const Value rc = field(cons, "right");
  Value one = rec::extract_var_eq_val(cons, 1.0);
  Value zero = rec::extract_var_eq_val(cons, 0.0);
  if (one.is_none() && (op == ">=" || op == "==") && is_var(lc) && rec::is_number_literal(rc, {1.0})) one = lc;
  if (zero.is_none() && (op == "<=" || op == "==") && is_var(lc) && rec::is_number_literal(rc, {0.0})) zero = lc;
  if (!one.is_none() || !zero.is_none()) {
    const bool unit = !one.is_none();
    const std::string y = column(unit ? one : zero, "Implication variables not indexed properly");
    if (lower::is_binary_column(b_, y)) {
      if (unit) ub_row(b_, Coeffs(), {{bcol, 1.0}, {y, -1.0}}, 0.0);  // b - y <= 0
      else ub_row(b_, Coeffs(), {{bcol, 1.0}, {y, 1.0}}, 1.0);        // b + y <= 1
      return;
    }
    // y == 1 (y >= 1, y == 0, y <= 0) on a y that takes other values too: the
    // one-row link would bound y when b is 0 and let y past the value when
    // b is 1; y is held at the value by relaxed rows instead.
    const LinearSide q = difference(b_, unit ? one : zero, Value::real(unit ? 1.0 : 0.0), env_);
    if (op != "<=") relax_unless(b_, negated(q), bcol);  // y >= value
    if (op != ">=") relax_unless(b_, q, bcol);           // y <= value
    return;
  }
  if (op == "<=" || op == "<" || op == ">=" || op == ">") {
    // The sides are folded as any constraint side: their errors pass unchanged.
    const bool le = op == "<=" || op == "<";
    LinearSide q = le ? difference(b_, lc, rc, env_) : difference(b_, rc, lc, env_);
    if (op == "<" || op == ">") q.constant += separation(b_, q).below;
    relax_unless(b_, q, bcol);
    return;
  }
  throw SemanticError("Unsupported implication consequent form");
}

// left == right => consequent.
void ImplicationLowering::equality_antecedent(const Value& ant, const Value& cons) {
  const LinearSide d = linear_difference(field(ant, "left"), field(ant, "right"));
  const std::string f = lower::new_numbered_flag(b_, "implication_flag_c");
  // f = 1 => d == 0.
  relax_unless(b_, d, f);
  relax_unless(b_, negated(d), f);
  // d == 0 => f = 1: with f = 0 the direction column w picks d >= sep (w = 1)
  // or d <= -sep (w = 0), the gaps fitted to the values d can take.
  const rules::Gap sep = lower::fitted_separation(b_, d);
  const std::string w = b_.gen.free_name(f + "_dir");
  b_.add_binary_column(w);
  LinearSide up = negated(d);  // sep - d <= K1 * (f + 1 - w)
  up.constant += sep.above;
  const double k1 = cover_above(b_, up);
  ub_row(b_, up.coeffs, {{f, -k1}, {w, k1}}, k1 - up.constant);
  LinearSide down = d;  // d + sep <= K2 * (f + w)
  down.constant += sep.below;
  const double k2 = cover_above(b_, down);
  ub_row(b_, down.coeffs, {{f, -k2}, {w, -k2}}, -down.constant);
  relax_unless(b_, consequent(cons), f);
}

// left op right => consequent, op one of >=, >, <=, <. With `demand` the
// consequent is y == 1 (the demand rule's shape), held by two relaxed rows.
void ImplicationLowering::inequality_antecedent(const Value& ant, const Value& cons, bool demand) {
  const std::string op = op_of(ant);
  LinearSide d;
  if (op == ">=" || op == ">") d = linear_difference(field(ant, "left"), field(ant, "right"));
  else if (op == "<=" || op == "<") d = linear_difference(field(ant, "right"), field(ant, "left"));
  else throw SemanticError("Unsupported antecedent operator");
  // The antecedent reads d >= 0, or d >= sep when strict; the gaps fitted to
  // the values d can take, so that every point has a value of f.
  const bool strict = op == ">" || op == "<";
  const rules::Gap sep = lower::fitted_separation(b_, d);
  const std::string f = lower::new_numbered_flag(b_, "implication_flag_c");
  LinearSide holds = negated(d);  // f = 1 => d >= 0 (>= sep)
  if (strict) holds.constant += sep.above;
  relax_unless(b_, holds, f);
  LinearSide fails = d;  // f = 0 => d <= -sep (<= 0)
  if (!strict) fails.constant += sep.below;
  relax_when_set(fails, f);
  if (demand) {
    const LinearSide q = difference(b_, rec::is_var_eq_one(cons), Value::real(1.0), env_);
    relax_unless(b_, q, f);
    relax_unless(b_, negated(q), f);
    return;
  }
  relax_unless(b_, consequent(cons), f);
}

// The demand rule's antecedent: x > 0 or x >= 0, the variable on either side
// (0 > x and 0 >= x are read as written, not as x > 0).
bool demand_antecedent(const Value& ant) {
  if (!type_is(ant, "constraint") || (op_of(ant) != ">" && op_of(ant) != ">=")) return false;
  const Value l = field(ant, "left"), r = field(ant, "right");
  return (is_var(l) && rec::is_zero_number(r)) || (is_var(r) && rec::is_zero_number(l));
}

// (A and B and ...) == true (either side order) whose conjuncts are all
// linear comparisons. Imposing the conjuncts on their own and keeping the
// last one as the antecedent would hold them where the antecedent is false;
// the truth column of the whole conjunction plays the flag instead. The
// consequent is read as it is read under the last conjunct.
bool ImplicationLowering::conjunction_antecedent(const Value& ant, const Value& cons) {
  if (!type_is(ant, "constraint") || op_of(ant) != "==") return false;
  Value left = unwrap_paren(field(ant, "left"));
  Value right = unwrap_paren(field(ant, "right"));
  if (type_is(right, "and") && rec::is_true_literal(left)) std::swap(left, right);
  if (!type_is(left, "and") || !rec::is_true_literal(right)) return false;
  Value last;
  for (const Value& leaf : rec::flatten_bool(left, "and")) {
    Value e = leaf;
    for (int k = 0; k < 2 && type_is(e, "parenthesized_expression"); ++k) e = field(e, "expression");
    if (!rec::is_linear_comparison(e)) return false;
    last = e;
  }
  if (last.is_none()) return false;
  const Value cons_u = rec::unwrap_bool_eq_true(cons);
  if (!type_is(cons_u, "constraint"))
    throw SemanticError("Implication antecedent must be boolean var == 1 or linear constraint");
  if (!supported_cmp_op(op_of(last)) || !supported_cmp_op(op_of(cons_u)))
    throw SemanticError("Unsupported implication comparison operator");
  const std::string z = lower::truth_of(b_, left, env_);
  relax_unless(b_, consequent(cons_u), z);
  return true;
}

void ImplicationLowering::run(const Value& constr) {
  const Value& ant = subscript(constr, "antecedent");
  const Value& cons = subscript(constr, "consequent");
  if (conjunction_antecedent(ant, cons)) return;
  const Value ant_u = rec::unwrap_bool_eq_true(ant);
  const Value cons_u = rec::unwrap_bool_eq_true(cons);
  const Value ant_var_node = rec::extract_var_eq_val(ant_u, 1.0);
  const Value ant_eq_zero = rec::extract_var_eq_val(ant_u, 0.0);

  if (!ant_eq_zero.is_none() && type_is(cons_u, "constraint") && zero_antecedent_bound(ant_eq_zero, cons_u))
    return;
  if (positive_variable_rule(ant_u, cons_u)) return;
  // The other shapes of the demand rule (x >= 0, 0 > x, 0 >= x => y == 1):
  // the one row x <= M*y would leave y free where the antecedent holds at
  // x = 0 and read 0 > x as x > 0; they take the antecedent flag instead.
  if (demand_antecedent(ant_u) && !rec::is_var_eq_one(cons_u).is_none()) {
    inequality_antecedent(ant_u, cons_u, true);
    return;
  }
  // b == 1 with b a 0/1 column: the unit-antecedent forms. Any other
  // antecedent variable is compared like any linear side.
  std::string unit_col;
  if (!ant_var_node.is_none()) {
    Value name = b_.var_name(ant_var_node, env_);
    if (name.is_str() && lower::zero_one_valued(b_, name.as_str())) unit_col = name.as_str();
    else if (!name.is_str() || !b_.gen.var_indices.contains(name.as_str()))
      throw SemanticError("Implication variables not indexed properly");
  }
  if (unit_col.empty()) {
    if (!type_is(ant_u, "constraint") || !type_is(cons_u, "constraint"))
      throw SemanticError("Implication antecedent must be boolean var == 1 or linear constraint");
    if (!supported_cmp_op(op_of(ant_u)) || !supported_cmp_op(op_of(cons_u)))
      throw SemanticError("Unsupported implication comparison operator");
    if (op_of(ant_u) == "==") equality_antecedent(ant_u, cons_u);
    else inequality_antecedent(ant_u, cons_u);
    return;
  }
  unit_antecedent(unit_col, cons_u);
}

}  // namespace

FormOutcome form_implications(Dispatcher& d, ConstraintCall& call) {
  if (!type_is(call.constr, "implication_constraint")) return FormOutcome::Next;
  ImplicationLowering(d.build, call.env).run(call.constr);
  return FormOutcome::Done;
}

}  // namespace zarvo::sparse
