/*
 * Reduces an expression tree to one double by recursive descent. The public entry starts at depth
 * 0, and each node's type picks the branch that evaluates its children and combines their results.
 * Leaves must hold or name a number. No state is kept between calls, and failures leave as
 * exceptions.
 */
#include "sparse/eval_gateway.hpp"

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/data_values.hpp"

namespace zarvo::sparse {

namespace {

double number_of(const Value& v) {
  if (!v.is_number()) throw TypeError(std::string("expected a number, got ") + v.type_name());
  return v.to_double();
}

double eval(const Value& expr, const Value& data, int depth) {
  // The root has depth 0, so depth 900 still evaluates and 901 throws, which bounds the recursion.
  if (depth > 900) throw RecursionError("expression nested too deeply");
  const Value& type = subscript(expr, "type");
  // A type that is not a text matches no branch and ends at the final throw.
  std::string kind = type.is_str() ? type.as_str() : std::string();
  if (kind == "number") return number_of(subscript(expr, "value"));
  if (kind == "name") {
    const Value& key = subscript(expr, "value");
    const Value* entry = data.is_dict() ? data.as_dict().find(key) : nullptr;
    if (!entry) throw KeyError(key);
    return number_of(*entry);
  }
  if (kind == "uminus") return -eval(subscript(expr, "value"), data, depth + 1);
  if (kind == "parenthesized_expression") return eval(subscript(expr, "expression"), data, depth + 1);
  if (kind == "binop") {
    const Value& op = subscript(expr, "op");
    // Both operands are evaluated before the operator is checked, so their errors come first.
    double l = eval(subscript(expr, "left"), data, depth + 1);
    double r = eval(subscript(expr, "right"), data, depth + 1);
    std::string o = op.is_str() ? op.as_str() : std::string();
    if (o == "+") return l + r;
    if (o == "-") return l - r;
    if (o == "*") return l * r;
    if (o == "/") {
      // The test also catches -0.0; plain double division would give an infinity or NaN instead.
      if (r == 0.0) throw ZeroDivisionError("Division by zero in objective constant");
      return l / r;
    }
    throw NotImplementedError("operator " + py_str(op) + " in a constant expression");
  }
  throw NotImplementedError("expression kind " + py_str(type) + " in a constant expression");
}

}  // namespace

double eval_constant_expr(const Value& expr, const Value& data_dict) { return eval(expr, data_dict, 0); }

}  // namespace zarvo::sparse
