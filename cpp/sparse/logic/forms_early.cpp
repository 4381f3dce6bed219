// The early forms of the dispatcher: boolean trees and implications compared
// with constants, the disequality truth variable, and the bounds recorded
// from single-variable constraints.
#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/logic/dispatcher.hpp"
#include "sparse/logic/recognisers.hpp"

namespace zarvo::sparse {

namespace {

// Pins the column by an equality row with coefficient 1, so the value is enforced by the row store
// and not by a recorded bound.
void fix_column(ConstraintBuild& b, const std::string& aux, double value) {
  b.append_eq_row({{b.column_of(aux, "a boolean constraint"), 1.0}}, value);
}

// Boolean literals count here as well as numbers, so `tree == true` and `tree == 1` take the same
// short path.
bool is_constant_operand(const Value& n) { return rec::is_num(n) || rec::is_bool_lit(n); }

// The constant of a number or boolean literal node (a missing value counts as 0).
double constant_of(const Value& n) {
  Value v = n.get_or("value", Value::integer(0));
  if (!v.is_number()) throw SemanticError("Expected a numeric constant, got " + py_repr(v));
  return v.to_double();
}

}  // namespace

// Gives the whole tree one auxiliary column through bool_expr_var, then turns the comparison into
// at most one row on that column. Operator and tree are checked first, because nodes that fail
// must pass on before an auxiliary is requested.
FormOutcome form_bool_tree_vs_constant(Dispatcher& d, ConstraintCall& call) {
  const Value& c = call.constr;
  if (!type_is(c, "constraint")) return FormOutcome::Next;
  const Value op_v = field(c, "op");
  const std::string op = op_v.is_str() ? op_v.as_str() : std::string();
  if (op != "==" && op != ">=" && op != "<=" && op != "!=") return FormOutcome::Next;
  const Value left = field(c, "left");
  const Value right = field(c, "right");
  if (!rec::is_bool_tree(left)) return FormOutcome::Next;
  ConstraintBuild& b = d.build;
  const std::string aux = b.bool_expr_var(left, call.env);
  b.log_debug([&] { return "[DEBUG] Created auxiliary " + aux + " for boolean expr: " + py_repr(left); });
  // A comparison the auxiliary meets by itself needs no row. This test comes first, so the cases
  // below see only comparisons that restrict something.
  if (rec::is_tautology_bool_aux(op, right)) {
    b.log_debug([&] { return "[DEBUG] Skipping tautological constraint: " + aux + " " + op + " " + py_repr(right); });
    return FormOutcome::Done;
  }
  if (op == "==") {
    if (is_constant_operand(right)) {
      fix_column(b, aux, constant_of(right));
    } else {
      // The tree's truth value equals a linear expression (a boolean
      // variable, for example): aux - right == 0.
      const LinearSide r = b.fold(right, call.env);
      // The constant stays on the right while the coefficients change sign: for `tree == 2*y + 3`
      // the row is aux - 2*y == 3.
      SparseEntries row{{b.column_of(aux, "a boolean constraint"), 1.0}};
      for (const auto& [name, v] : r.coeffs.items()) row.emplace_back(b.column_of(name, "a boolean constraint"), -v);
      b.append_eq_row(std::move(row), r.constant);
    }
    return FormOutcome::Done;
  }
  // A truth value is 0 or 1, so being at least 1 leaves only 1.
  if (op == ">=" && rec::is_number_literal(right, {1.0})) {
    fix_column(b, aux, 1.0);
    return FormOutcome::Done;
  }
  if (op == "!=" && rec::is_number_literal(right, {0.0})) {
    fix_column(b, aux, 1.0);
    return FormOutcome::Done;
  }
  // Comparisons such as `tree <= 0` arrive here with no row written; the node goes on unchanged to
  // the later forms.
  return FormOutcome::Next;
}

// Works by side effects only and answers Next on every path, so a later form still has to lower
// the node. Errors raised while trying are swallowed for the same reason, though anything recorded
// before the error stays.
FormOutcome form_bool_diseq_and_bounds(Dispatcher& d, ConstraintCall& call) {
  const Value& c = call.constr;
  if (!type_is(c, "constraint")) return FormOutcome::Next;
  ConstraintBuild& b = d.build;
  const Value op_v = field(c, "op");
  const std::string op = op_v.is_str() ? op_v.as_str() : std::string();
  const Value left = field(c, "left");
  const Value right = field(c, "right");
  try {
    // The whole disequality is passed, not its sides, and the returned name is dropped: the call
    // matters for what it registers.
    if (op == "!=" && rec::is_bool_expr(left) && rec::is_bool_expr(right)) b.bool_expr_var(c, call.env);
    if (op == ">=" || op == "<=" || op == "==") {
      // Bounds of one column (its instance key only). A bound recorded for
      // one element is never applied to the other elements of its array.
      Value var, num;
      std::string sense = op;
      if (is_var(left) && rec::is_num(right)) {
        var = left;
        num = right;
      } else if (rec::is_num(left) && is_var(right)) {
        var = right;
        num = left;
        // Moving the variable to the left mirrors the operator: `5 >= x` is recorded as x <= 5.
        // Equality needs no change.
        if (op == ">=") sense = "<=";
        else if (op == "<=") sense = ">=";
      }
      if (!var.is_none()) {
        const Value name = b.var_name(var, call.env);
        const double val = py_float(subscript(num, "value"));
        if (name.is_str()) {
          // Equality passes both tests and so tightens both bounds to the same value.
          if (sense == ">=" || sense == "==") b.tighten_lower_bound(name.as_str(), val);
          if (sense == "<=" || sense == "==") b.tighten_upper_bound(name.as_str(), val);
        }
      }
    }
  } catch (const SemanticError&) {
  } catch (const PyLikeError&) {
  }
  return FormOutcome::Next;
}

// Fixes the truth column of an implication compared with true, false, 1 or 0; any other right side
// is passed on before the operator is looked at.
FormOutcome form_implies_as_value(Dispatcher& d, ConstraintCall& call) {
  const Value& c = call.constr;
  if (!type_is(c, "constraint")) return FormOutcome::Next;
  const Value left = field(c, "left");
  if (!type_is(left, "implies")) return FormOutcome::Next;
  ConstraintBuild& b = d.build;
  const Value right = field(c, "right");
  const Value op = field(c, "op");
  const bool is_true = rec::is_true_literal(right) || rec::is_number_literal(right, {1.0});
  const bool is_false = (rec::is_bool_lit(right) && field(right, "value") == Value::boolean(false) &&
                         field(right, "value").is_bool()) ||
                        rec::is_number_literal(right, {0.0});
  if (!is_true && !is_false) return FormOutcome::Next;
  // Only equality fixes the implication's truth value; another operator
  // against 0/1 is refused rather than read as equality.
  if (!(op == Value::str("=="))) {
    // `!=` is accepted because, between two truth values, it is equality with the opposite
    // constant.
    if (!(op == Value::str("!=")))
      throw SemanticError("An implication compared by " + py_repr(op) +
                          " with a constant is not supported; compare it with == true or == false.");
  }
  const std::string aux = b.bool_expr_var(left, call.env);
  b.log_debug([&] { return "[DEBUG] Created auxiliary " + aux + " for implies expr: " + py_repr(left); });
  // `== true` and `!= false` give 1; `== false` and `!= true` give 0. Exactly one of is_true and
  // is_false is expected to hold here.
  const bool holds = (op == Value::str("==")) ? is_true : is_false;
  fix_column(b, aux, holds ? 1.0 : 0.0);
  return FormOutcome::Done;
}

}  // namespace zarvo::sparse
