// Interim evaluation services of the generator until the expression
// evaluator is wired in: constant expressions over the data, and literal or
// named index values.
#include <cmath>

#include "core/errors.hpp"
#include "sparse/data_values.hpp"
#include "sparse/eval_gateway.hpp"
#include "sparse/generator.hpp"

namespace zarvo::sparse {

// A bare name found in the data keeps its entry: a number becomes a real, so an integer 3 yields
// 3.0, and other kinds pass through as they are. Every other node must reduce to a number. The
// environment is ignored here, so iterator bindings have no effect.
LinearForm SciPyCSCCodeGenerator::eval_expr(const Value& expr, const Value&) {
  if (get(expr, "type") == Value::str("name"))
    if (const Value* entry = data_dict.as_dict().find(subscript(expr, "value"))) return LinearForm(entry->is_number() ? Value::real(entry->to_double()) : *entry);
  return LinearForm(Value::real(eval_constant_expr(expr, data_dict)));
}

// An environment binding hides a data entry of the same name, and a name found in neither stands
// for itself.
Value SciPyCSCCodeGenerator::eval_index_expr(const Value& dim_expr, const Value& env) {
  if (!dim_expr.is_dict()) throw TypeError(std::string("dim_expr must be a dict, not ") + dim_expr.type_name());
  if (!env.is_dict()) throw TypeError(std::string("env must be a dict, not ") + env.type_name());
  Value v;
  Value t = get(dim_expr, "type");
  if (t == Value::str("name_reference_index") || t == Value::str("name")) {
    Value name = get(dim_expr, t == Value::str("name") ? "value" : "name");
    if (const Value* bound = env.as_dict().find(name)) v = *bound;
    else if (const Value* entry = data_dict.as_dict().find(name)) v = *entry;
    else v = name;
  } else {
    v = subscript(dim_expr, "value");
  }
  // Infinities equal their own truncation, so the finite test must keep them from the integer
  // conversion. 2.0 becomes 2, while 2.5 stays.
  if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::trunc(v.as_float()))
    return Value::integer(py_int(v));
  return v;
}

}  // namespace zarvo::sparse
