/*
 * Evaluates the numeric functions a model may apply to data, checks that the end of a range is a
 * 64-bit integer, and spells bound expressions as text for error messages. A data function reports
 * failure through the text in its result, while a bad range end throws a SemanticError that quotes
 * the expression. The text and the float test walk the expression tree by recursion and stop past
 * depth 200. The same range-end rule is also emitted as Python source, so the two must change
 * together.
 */
#include "core/data_functions.hpp"

#include <cmath>
#include <cstdint>

#include "core/add_chain.hpp"
#include "core/errors.hpp"
#include "core/pyformat.hpp"

namespace zarvo {

namespace {

// Data reach the back end's evaluator as floats: a whole float in the int
// range counts as an int.
bool whole_int(const Value& v) {
  // The limit 9.2e18 lies just under 2^63 (about 9.223e18), so a float that passes can be cast to
  // int64. 3.0 passes; 3.5, infinity and NaN do not.
  if (v.is_int() || v.is_bool()) return true;
  return v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float()) &&
         std::fabs(v.as_float()) < 9.2e18;
}

// A float must have passed whole_int first: casting one outside the int64 range is undefined
// behaviour.
std::int64_t int_of(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_float()) return static_cast<std::int64_t>(v.as_float());
  return v.as_int();
}

// The second part of a result is the error text; successful results leave it empty.
DataFunctionResult fail(std::string text) { return {Value(), std::move(text)}; }

DataFunctionResult int_from(double d, const std::string& name) {
  // Tested before the cast, which is undefined for NaN, infinities and values beyond int64.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fail(name + "() of a value outside the int range");
  return {Value::integer(static_cast<std::int64_t>(d)), {}};
}

}  // namespace

bool is_data_function(const std::string& name) { return data_function_arity(name) > 0; }

// Zero doubles as the answer for an unknown name, which is_data_function relies on. A new function
// needs an entry here and its own branch in apply_data_function, where a two-argument name without
// one would be computed as mod.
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
    // Integers are negated as integers, not through x: a double cannot hold every integer above
    // 2^53, so 9007199254740993 would come back as 9007199254740992.
    if (args[0].is_int() || args[0].is_bool()) {
      std::int64_t i = int_of(args[0]);
      // -INT64_MIN does not fit in 64 bits, and negating it is undefined.
      if (i == INT64_MIN) return fail("abs() of a value outside the int range");
      return {Value::integer(i < 0 ? -i : i), {}};
    }
    return {Value::real(std::fabs(x)), {}};
  }
  if (name == "ceil") return {Value::real(std::ceil(x)), {}};
  if (name == "floor") return {Value::real(std::floor(x)), {}};
  // Halves go away from zero, so 2.5 gives 3.0 and -2.5 gives -3.0, unlike Python's round. Like
  // ceil and floor, the result stays a float.
  if (name == "round") return {Value::real(std::round(x)), {}};
  // Drops the fraction towards zero: -2.7 gives the integer -2.
  if (name == "ftoi") return int_from(std::trunc(x), name);
  if (name == "sqrt") {
    // Written as a negated comparison so that NaN fails too.
    if (!(x >= 0.0)) return fail("sqrt() of a negative value");
    return {Value::real(std::sqrt(x)), {}};
  }
  if (name == "pow") {
    double r = std::pow(x, args[1].to_double());
    // Catches overflow, zero to a negative power, and the NaN of a negative base with a fractional
    // exponent.
    if (!std::isfinite(r)) return fail("pow() has no finite value here");
    return {Value::real(r), {}};
  }
  // div and mod
  if (!whole_int(args[0]) || !whole_int(args[1])) return fail(name + "() needs whole numbers (int)");
  const std::int64_t a = int_of(args[0]), b = int_of(args[1]);
  if (b == 0) return fail(name + "() by zero");
  // The quotient would be 2^63, one past the largest int64; in C++ the remainder is undefined for
  // this pair as well.
  if (a == INT64_MIN && b == -1) return fail(name + "() of a value outside the int range");
  // C++ truncates towards zero: -7 and 2 give div -3 and mod -1, where Python's // and % give -4
  // and 1.
  return {Value::integer(name == "div" ? a / b : a % b), {}};
}

std::int64_t whole_range_end(const Value& v, const Value& expr, const Value& line) {
  if (v.is_int() || v.is_bool()) return int_of(v);
  if (v.is_float() && whole_int(v)) return int_of(v);
  // Only values that failed whole_int get here, so a finite whole float must be too big: 1e19 gets
  // the longer message, 2.5 the plain one.
  const bool too_large = v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::floor(v.as_float());
  throw SemanticError("Range bound must be integer-valued: " + bound_text(expr) + " is " + py_repr(v) +
                      (too_large ? ", beyond the 64-bit int range." : "."),
                      line);
}

RangeEndOverflow::RangeEndOverflow(const Value& expr, const Value& line)
    : SemanticError("The range end '" + bound_text(expr) + "' overflows 64-bit integers.", line) {}

namespace {

// Appends to `out` and adds no parentheses for precedence; those come from the tree's own nodes. A
// flat sum nests along its left operands, so a very long one loses its beginning to "...".
void bound_text_into(std::string& out, const Value& e, int depth) {
  if (depth > 200) {
    out += "...";
    return;
  }
  if (!e.is_dict()) {
    out += py_str(e);
    return;
  }
  // The texts of a list's items with `sep` between them.
  auto joined = [&](const Value& items, const char* sep) {
    if (!items.is_sequence()) return;
    for (std::size_t i = 0; i < items.items().size(); ++i) {
      if (i) out += sep;
      bound_text_into(out, items.items()[i], depth + 1);
    }
  };
  const Value t = e.get_or("type", Value());
  const std::string k = t.is_str() ? t.as_str() : std::string();
  if (k == "number" || k == "name") {
    out += py_str(e.get_or("value", Value()));
  } else if (k == "binop") {
    bound_text_into(out, e.get_or("left", Value()), depth + 1);
    out += ' ';
    out += py_str(e.get_or("op", Value()));
    out += ' ';
    bound_text_into(out, e.get_or("right", Value()), depth + 1);
  } else if (k == "and" || k == "or") {
    bound_text_into(out, e.get_or("left", Value()), depth + 1);
    out += k == "and" ? " && " : " || ";
    bound_text_into(out, e.get_or("right", Value()), depth + 1);
  } else if (k == "not") {
    out += '!';
    bound_text_into(out, e.get_or("value", Value()), depth + 1);
  } else if (k == "uminus") {
    out += '-';
    bound_text_into(out, e.get_or("value", Value()), depth + 1);
  } else if (k == "parenthesized_expression") {
    // card(S) and a ? b : c come in parentheses of their own (the reader's
    // for card, the conditional's text): written once, as the model does.
    const Value inner = e.get_or("expression", Value());
    const Value inner_type = inner.get_or("type", Value());
    const bool own = inner_type == Value::str("conditional") || is_card_sum(inner);
    if (!own) out += "(";
    bound_text_into(out, inner, depth + 1);
    if (!own) out += ")";
  } else if (k == "funcall" || k == "minl" || k == "maxl") {
    out += k == "funcall" ? py_str(e.get_or("name", Value())) : k;
    out += "(";
    joined(e.get_or("args", Value::list()), ", ");
    out += ")";
  } else if (is_card_sum(e)) {
    // card(S) or card(a..b), which the parser writes as a sum of 1 over it
    const Value rng = e.get_or("iterators", Value()).items()[0].get_or("range", Value());
    out += "card(";
    if (rng.get_or("type", Value()) == Value::str("range_specifier")) {
      bound_text_into(out, rng.get_or("start", Value()), depth + 1);
      out += "..";
      bound_text_into(out, rng.get_or("end", Value()), depth + 1);
    } else {
      out += py_str(rng.get_or("name", Value()));
    }
    out += ")";
  } else if (k == "conditional") {
    out += "(";
    bound_text_into(out, e.get_or("condition", Value()), depth + 1);
    out += " ? ";
    bound_text_into(out, e.get_or("then", Value()), depth + 1);
    out += " : ";
    bound_text_into(out, e.get_or("else", Value()), depth + 1);
    out += ")";
  } else if (k == "indexed_name") {
    out += py_str(e.get_or("name", Value()));
    out += '[';
    // Closing and reopening the bracket between items spells two dimensions as x[i][j].
    joined(e.get_or("dimensions", Value::list()), "][");
    out += "]";
  } else if (e.has("value")) {
    out += py_str(e.get_or("value", Value()));
  } else {
    out += "?";
  }
}

// Judges by the shape of the expression without evaluating it. A funcall counts as float whatever
// its name, even div, and a plain name counts as not float.
bool may_be_float(const Value& e, int depth) {
  if (depth > 200 || !e.is_dict()) return false;
  const Value t = e.get_or("type", Value());
  const std::string k = t.is_str() ? t.as_str() : std::string();
  if (k == "funcall") return true;
  if (k == "number") return e.get_or("value", Value()).is_float();
  // Must precede the general binop case, so that a long flat sum costs one level of depth instead
  // of one per operator.
  if (is_add_link(e)) {
    // A chain a + b - c ...: any of its operands, with a loop over its links.
    return any_add_operand(e, [&](const Value& operand) { return may_be_float(operand, depth + 1); });
  }
  if (k == "binop") {
    const Value op = e.get_or("op", Value());
    // Division counts as float even between integers, as in 4 / 2.
    if (op.is_str() && op.as_str() == "/") return true;
    return may_be_float(e.get_or("left", Value()), depth + 1) || may_be_float(e.get_or("right", Value()), depth + 1);
  }
  if (k == "uminus") return may_be_float(e.get_or("value", Value()), depth + 1);
  if (k == "parenthesized_expression") return may_be_float(e.get_or("expression", Value()), depth + 1);
  if (k == "minl" || k == "maxl") {
    const Value args = e.get_or("args", Value::list());
    if (args.is_sequence())
      for (const Value& a : args.items())
        if (may_be_float(a, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// Recognised by its single iterator, whose name must start with "card#"; rfind from position 0 is
// a prefix test. Callers may then index the first iterator without checking.
bool is_card_sum(const Value& e) {
  if (!e.is_dict() || e.get_or("type", Value()) != Value::str("sum")) return false;
  const Value iterators = e.get_or("iterators", Value());
  return iterators.is_sequence() && iterators.items().size() == 1 && iterators.items()[0].is_dict() &&
         py_str(iterators.items()[0].get_or("iterator", Value())).rfind("card#", 0) == 0;
}

std::string bound_text(const Value& expr) {
  std::string out;
  bound_text_into(out, expr, 0);
  return out;
}

bool bound_may_be_float(const Value& expr) { return may_be_float(expr, 0); }

// Mirrors whole_range_end, with the same 9.2e18 limit and wording, but raises ValueError. The
// script that receives these lines must import math.
std::vector<std::string> range_end_python_lines() {
  return {
      "def _zv_range_end(v, text):",
      "    if isinstance(v, int):",
      "        return int(v)",
      "    if isinstance(v, float) and math.isfinite(v) and v == math.floor(v) and abs(v) < 9.2e18:",
      "        return int(v)",
      "    beyond = isinstance(v, float) and math.isfinite(v) and v == math.floor(v)",
      "    raise ValueError(f'Range bound must be integer-valued: {text} is {v!r}' +",
      "                     (', beyond the 64-bit int range.' if beyond else '.'))",
      "",
  };
}

}  // namespace zarvo
