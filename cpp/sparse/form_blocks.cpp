/*
 * Turns boolean relations and the parts of implications into sparse rows and linear quantities.
 * Comparison sides become linear forms, which are subtracted into a single quantity, and the flag
 * row then ties such coefficients to a 0/1 column. All functions work on the generator behind the
 * build object, sharing its column index, flag counter and row blocks. A flag column must be
 * created before a row can refer to it.
 */
#include "sparse/form_blocks.hpp"

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/data_values.hpp"
#include "sparse/recognisers.hpp"

namespace zarvo::sparse {

std::string emit_bool_relation(ConstraintBuild& b, std::string_view rel_op, const std::string& lhs_var,
                               const std::string& rhs_var) {
  const std::int64_t* l = b.gen.var_indices.find(lhs_var);
  if (!l) throw KeyError(Value::str(lhs_var));
  const std::int64_t* r = b.gen.var_indices.find(rhs_var);
  if (!r) throw KeyError(Value::str(rhs_var));
  const bool le = rel_op == "==" || rel_op == "<=";
  // The signs put the larger side on the right: for "<=", l = 1 and r = 0 gives 1 <= 0, which is
  // refused; for ">=" the signs flip, so l = 0 and r = 1 is refused.
  SparseEntries row{{*l, le ? 1.0 : -1.0}, {*r, le ? -1.0 : 1.0}};
  if (rel_op == "==") {
    b.append_eq_row(std::move(row), 0.0);
    return "eq";
  }
  b.append_ub_row(std::move(row), 0.0);
  return "ub";
}

// A conjunctive antecedent ((A and B) == true) is kept whole: imposing its
// conjuncts on their own would make them hold whether or not the implication
// fires, which changes the model. The implication forms lower such an
// antecedent through its truth value or refuse it.
std::pair<Value, Value> normalize_implication_nodes(Dispatcher&, const Value& ant, const Value& cons, const Value&) {
  return {rec::unwrap_bool_eq_true(ant), rec::unwrap_bool_eq_true(cons)};
}

ImplicationLinear implication_linear(ConstraintBuild& b, const Value& expr, const Value& env) {
  if (!expr.is_dict()) throw SemanticError("Unsupported expression in implication linearization");
  LinearForm f;
  // Both error families are folded into one SemanticError, so the caller sees the same message
  // whatever failed inside the evaluator.
  try {
    f = b.eval(expr, env.is_dict() ? env : Value::dict());
  } catch (const SemanticError&) {
    throw SemanticError("Unsupported linear expression form in implication");
  } catch (const PyLikeError&) {
    throw SemanticError("Unsupported linear expression form in implication");
  }
  if (!f.value.is_number()) throw SemanticError("Unsupported linear expression form in implication");
  ImplicationLinear out;
  for (const auto& [name, v] : f.coeffs.items()) out.coeffs.add(name, v);
  out.constant = f.value.to_double();
  return out;
}

ImplicationLinear implication_difference(ConstraintBuild& b, const Value& left, const Value& right,
                                         const Value& env) {
  ImplicationLinear l = implication_linear(b, left, env);
  const ImplicationLinear r = implication_linear(b, right, env);
  // With 2x + 3 on the left and x + 5 on the right, the result is x - 2.
  for (const auto& [name, v] : r.coeffs.items()) l.coeffs.add(name, -v);
  l.constant -= r.constant;
  return l;
}

std::string new_implication_flag(ConstraintBuild& b) {
  if (!b.gen.impl_counter) b.gen.impl_counter = 0;
  std::string name = "implication_flag_c" + std::to_string(*b.gen.impl_counter);
  // The counter moves on before the column is added, so a failure there cannot lead to the same
  // name being handed out again.
  ++*b.gen.impl_counter;
  b.add_binary_column(name);
  return name;
}

void implication_flag_row(ConstraintBuild& b, const Coeffs& coeffs, const std::string& flag_name, double flag_coef,
                          double rhs) {
  // The row is built apart and appended last, so an unknown name leaves the row block unchanged.
  // Only coefficients come in, so the caller must move the form's constant into rhs: 2x - 3 <=
  // 10(1 - flag) is passed as 2x with flag_coef 10 and rhs 13.
  SparseEntries row;
  row.reserve(coeffs.size() + 1);
  for (const auto& [name, v] : coeffs.items()) {
    const std::int64_t* idx = b.gen.var_indices.find(name);
    if (!idx) throw SemanticError("Variable " + str_repr(name) + " not indexed");
    row.emplace_back(*idx, v);
  }
  row.emplace_back(b.column_of(flag_name, "an implication"), flag_coef);
  b.append_ub_row(std::move(row), rhs);
}

ImplicationLinear emit_consequent(ConstraintBuild& b, const Value& cons_node, std::string_view op,
                                  const Value& env, bool shift_strict) {
  // One quantity with q <= 0 cannot express an equality, so it is refused before either side is
  // evaluated.
  if (op == "==") throw SemanticError("Equality consequent not yet supported");
  ImplicationLinear q;
  if (op == "<=" || op == "<")
    q = implication_difference(b, field(cons_node, "left"), field(cons_node, "right"), env);
  else if (op == ">=" || op == ">")
    q = implication_difference(b, field(cons_node, "right"), field(cons_node, "left"), env);
  else
    throw SemanticError("Unsupported consequent operator");
  // For x < 4 this gives x - 4 + kBoolEps <= 0, which keeps x at least kBoolEps below 4. Without
  // the shift, "<" yields the same quantity as "<=".
  if (shift_strict && (op == "<" || op == ">")) q.constant += kBoolEps;
  return q;
}

}  // namespace zarvo::sparse
