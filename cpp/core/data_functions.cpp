#include "core/data_functions.hpp"

#include <cmath>
#include <cstdint>

namespace zarvo {

namespace {

// Data reach the back end's evaluator as floats: a whole float in the int
// range counts as an int.
bool whole_int(const Value& v) {
  if (v.is_int() || v.is_bool()) return true;
  return v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float()) &&
         std::fabs(v.as_float()) < 9.2e18;
}

std::int64_t int_of(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_float()) return static_cast<std::int64_t>(v.as_float());
  return v.as_int();
}

DataFunctionResult fail(std::string text) { return {Value(), std::move(text)}; }

DataFunctionResult int_from(double d, const std::string& name) {
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fail(name + "() of a value outside the int range");
  return {Value::integer(static_cast<std::int64_t>(d)), {}};
}

}  // namespace

bool is_data_function(const std::string& name) { return data_function_arity(name) > 0; }

std::size_t data_function_arity(const std::string& name) {
  if (name == "abs" || name == "ceil" || name == "floor" || name == "round" || name == "ftoi" || name == "sqrt")
    return 1;
  if (name == "pow" || name == "div" || name == "mod") return 2;
  return 0;
}

DataFunctionResult apply_data_function(const std::string& name, const std::vector<Value>& args) {
  if (args.size() != data_function_arity(name))
    return fail(name + "() takes " + std::to_string(data_function_arity(name)) + " argument(s), got " +
                std::to_string(args.size()));
  for (const Value& a : args)
    if (!a.is_number()) return fail(name + "() needs numbers");
  const double x = args[0].to_double();
  if (name == "abs") {
    if (args[0].is_int() || args[0].is_bool()) {
      std::int64_t i = int_of(args[0]);
      if (i == INT64_MIN) return fail("abs() of a value outside the int range");
      return {Value::integer(i < 0 ? -i : i), {}};
    }
    return {Value::real(std::fabs(x)), {}};
  }
  if (name == "ceil") return {Value::real(std::ceil(x)), {}};
  if (name == "floor") return {Value::real(std::floor(x)), {}};
  if (name == "round") return {Value::real(std::round(x)), {}};
  if (name == "ftoi") return int_from(std::trunc(x), name);
  if (name == "sqrt") {
    if (!(x >= 0.0)) return fail("sqrt() of a negative value");
    return {Value::real(std::sqrt(x)), {}};
  }
  if (name == "pow") {
    double r = std::pow(x, args[1].to_double());
    if (!std::isfinite(r)) return fail("pow() has no finite value here");
    return {Value::real(r), {}};
  }
  // div and mod
  if (!whole_int(args[0]) || !whole_int(args[1])) return fail(name + "() needs whole numbers (int)");
  const std::int64_t a = int_of(args[0]), b = int_of(args[1]);
  if (b == 0) return fail(name + "() by zero");
  if (a == INT64_MIN && b == -1) return fail(name + "() of a value outside the int range");
  return {Value::integer(name == "div" ? a / b : a % b), {}};
}

}  // namespace zarvo
