/*
 * Gives Value objects the behaviour of Python's built-in operations (lookup, int, float, len,
 * iteration, comparison, arithmetic), with failures raised as the matching exception types, and
 * builds the evaluation of range ends on top. A range end is an expression tree of dicts tagged by
 * "type", whose names are looked up in the data dictionary. Two recursive evaluators walk it: one
 * truncates every leaf to a 64-bit integer, the other keeps floats and divides exactly.
 * eval_range_bound picks between them for each expression and turns overflow into an error that
 * carries the expression and its line. No state is kept between calls.
 */
#include "sparse/ingest/data_values.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/node_search.hpp"
#include "core/pyformat.hpp"

namespace zarvo::sparse {

// The result refers into `d`, so it is valid only while `d` lives and that entry stays in place. A
// missing key throws KeyError, unlike get().
const Value& subscript(const Value& d, Key key) {
  if (!d.is_dict()) throw TypeError(std::string("'") + d.type_name() + "' object is not subscriptable by name");
  const Value* v = d.get(key);
  if (!v) throw KeyError(Value::str(std::string(key.text())));
  return *v;
}

// A missing key gives a default Value, so the caller cannot tell it from an entry that holds one;
// has_key makes that distinction. A non-dict throws rather than counting as empty.
Value get(const Value& d, Key key) {
  if (!d.is_dict()) throw AttributeError(std::string("'") + d.type_name() + "' object has no attribute 'get'");
  return d.get_or(key, Value());
}

// Same contract for a key that is itself a Value, such as a number or a tuple, which the text Key
// cannot express.
Value get(const Value& d, const Value& key) {
  if (!d.is_dict()) throw AttributeError(std::string("'") + d.type_name() + "' object has no attribute 'get'");
  const Value* v = d.as_dict().find(key);
  return v ? *v : Value();
}

// Unlike get() and subscript(), accepts a non-dict and answers false.
bool has_key(const Value& d, Key key) { return d.is_dict() && d.get(key) != nullptr; }

// Two integers stay an integer and are checked for overflow; one float operand makes the result a
// float, so 2 + 3 gives 5 but 2 + 3.0 gives 5.0. An operator other than '+' or '-' multiplies, so
// callers must pass only '+', '-' or '*'.
Value number_op(char op, const Value& a, const Value& b, const char* overflow_message) {
  if (!a.is_number() || !b.is_number())
    throw TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
  if (!a.is_float() && !b.is_float()) {
    std::int64_t x = a.as_int(), y = b.as_int(), r = 0;
    // The builtins report overflow through their return value; plain signed arithmetic that
    // overflows would be undefined behaviour.
    bool overflow = op == '+' ? __builtin_add_overflow(x, y, &r)
                    : op == '-' ? __builtin_sub_overflow(x, y, &r)
                                : __builtin_mul_overflow(x, y, &r);
    if (overflow) throw OverflowError(overflow_message);
    return Value::integer(r);
  }
  // `overflow_message` plays no part here: a float result that is too large becomes infinity
  // without an exception.
  double x = a.to_double(), y = b.to_double();
  return Value::real(op == '+' ? x + y : op == '-' ? x - y : x * y);
}

namespace {

// Depth-first search for the first container sitting where a scalar belongs, `level` counting the
// containers already entered. With dims = 1, {a: 5, b: [1, 2]} yields the list under b, since it
// is met at level 1. Data that ends too early is not reported.
const Value* nested_deeper_at(const Value& v, std::size_t level, std::size_t dims) {
  const bool container = v.is_list() || v.is_tuple() || v.is_dict();
  if (level == dims) return container ? &v : nullptr;
  if (v.is_dict()) {
    for (const auto& [key, item] : v.as_dict().items()) {
      // Keys starting with "__" are passed over with everything below them, so their values may be
      // nested to any depth.
      if (key.is_str() && key.as_str().rfind("__", 0) == 0) continue;
      if (const Value* deep = nested_deeper_at(item, level + 1, dims)) return deep;
    }
  } else if (v.is_list() || v.is_tuple()) {
    for (const Value& item : v.items())
      if (const Value* deep = nested_deeper_at(item, level + 1, dims)) return deep;
  }
  return nullptr;
}

}  // namespace

// The pointer refers into `data`. Without the test for zero dimensions the search would stop at
// level 0 and report `data` itself.
const Value* value_nested_deeper(const Value& data, std::size_t dims) {
  if (!data.is_dict() || dims == 0) return nullptr;
  return nested_deeper_at(data, 0, dims);
}

// True only for a single dimension that refers to a named set or range. A '#' in the name makes it
// false, while a name that is not text still counts as named.
bool one_dim_over_named(const std::vector<Value>& dims) {
  if (dims.size() != 1 || !dims[0].is_dict()) return false;
  const Value type = dims[0].get_or("type", Value());
  if (!type.is_str() || (type.as_str() != "named_set_dimension" && type.as_str() != "named_range_dimension"))
    return false;
  const Value name = dims[0].get_or("name", Value());
  return !(name.is_str() && name.as_str().find('#') != std::string::npos);
}

// Truncates floats toward zero, so 2.9 gives 2 and -2.9 gives -2. whole_number_reason matches the
// wording of these messages, so the two must change together.
std::int64_t py_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: {
      double d = v.as_float();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      double t = std::trunc(d);
      // The upper test is >= because 2^63 is exact as a double while 2^63 - 1 is not. Casting a
      // value outside this range would be undefined behaviour, so the check must come before the
      // cast.
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        throw OverflowError("integer " + float_repr(t) + " does not fit in 64 bits");
      return static_cast<std::int64_t>(t);
    }
    case Value::Kind::Str: {
      if (auto parsed = parse_py_int(v.as_str())) return *parsed;
      throw ValueError("invalid literal for int() with base 10: " + py_repr(v));
    }
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                      v.type_name() + "'");
  }
}

double py_float(const Value& v) {
  if (v.is_number()) return v.to_double();
  if (v.is_str()) {
    if (auto parsed = parse_py_float(v.as_str())) return *parsed;
    throw ValueError("could not convert string to float: " + py_repr(v));
  }
  throw TypeError(std::string("float() argument must be a string or a real number, not '") + v.type_name() + "'");
}

// Text is measured with utf8_length, not by its bytes, in line with py_iter, which yields one
// element per character.
std::size_t py_len(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Tuple: return v.items().size();
    case Value::Kind::Dict: return v.as_dict().size();
    case Value::Kind::Str: return utf8_length(v.as_str());
    default: throw TypeError(std::string("object of type '") + v.type_name() + "' has no len()");
  }
}

// Returns copies, so the caller may change the source while looping. A dict yields its keys, not
// its values.
std::vector<Value> py_iter(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List:
    case Value::Kind::Tuple: return v.items();
    case Value::Kind::Dict: {
      std::vector<Value> keys;
      keys.reserve(v.as_dict().size());
      for (const auto& item : v.as_dict().items()) keys.push_back(item.first);
      return keys;
    }
    case Value::Kind::Str: {
      std::vector<Value> chars;
      const std::string& s = v.as_str();
      for (std::size_t k = 0; k < s.size();) {
        std::size_t n = 1;
        auto lead = static_cast<unsigned char>(s[k]);
        // The lead byte tells how many bytes the character takes: 0xC3 starts a pair, 0xE2 a group
        // of three. substr stops at the end of the text, so a cut-off last character yields a
        // shorter piece.
        if (lead >= 0xF0) n = 4;
        else if (lead >= 0xE0) n = 3;
        else if (lead >= 0xC0) n = 2;
        chars.push_back(Value::str(s.substr(k, n)));
        k += n;
      }
      return chars;
    }
    default: throw TypeError(std::string("'") + v.type_name() + "' object is not iterable");
  }
}

// Integers are compared as integers, since large ones would lose digits as doubles. Kinds without
// a common order, including a tuple against a list, throw, so a sort over mixed data can fail
// midway.
bool py_less(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.to_double() < b.to_double();
    return a.as_int() < b.as_int();
  }
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();  // UTF-8 byte order = code point order
  if ((a.is_tuple() && b.is_tuple()) || (a.is_list() && b.is_list())) {
    const auto& x = a.items();
    const auto& y = b.items();
    std::size_t n = std::min(x.size(), y.size());
    for (std::size_t k = 0; k < n; ++k)
      if (!(x[k] == y[k])) return py_less(x[k], y[k]);
    return x.size() < y.size();
  }
  throw TypeError(std::string("'<' not supported between instances of '") + a.type_name() + "' and '" +
                  b.type_name() + "'");
}

// Lets a row given as a list match a key stored as a tuple. Only the outer level is converted; a
// list inside the row stays a list.
Value as_tuple_key(const Value& v) {
  if (v.is_tuple()) return v;
  if (v.is_list()) return Value::tuple(v.items());
  return v;
}

// Floats are refused even when their value is whole, such as 2.0.
bool is_whole_or_text(const Value& v) { return v.is_int() || v.is_bool() || v.is_str(); }

// The result is a float even when the division comes out even: 6 / 3 gives 2.0. Comparing the
// divisor as a double catches integer and float zero alike.
Value true_divide(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number())
    throw TypeError(std::string("unsupported operand type(s) for /: '") + a.type_name() + "' and '" + b.type_name() +
                    "'");
  if (b.to_double() == 0.0) throw ZeroDivisionError("division by zero");
  return Value::real(a.to_double() / b.to_double());
}

// Arguments arrive already evaluated. They are checked before the call so that text among them is
// reported as a SemanticError naming the function.
Value bound_function(const Value& call, const std::vector<Value>& args) {
  const Value name = call.get_or("name", Value());
  const std::string fn = name.is_str() ? name.as_str() : std::string();
  if (!is_data_function(fn)) throw NotImplementedError("Unsupported function in range bound: " + py_str(name));
  for (const Value& a : args)
    if (!a.is_number())
      throw SemanticError(fn + "() needs data (numbers, parameters, loop indices) as arguments, not '" + py_str(a) +
                          "'.");
  DataFunctionResult r = apply_data_function(fn, args);
  // The function reports failure through `error`, so this must be tested before `value` is used.
  if (!r.error.empty()) throw SemanticError(r.error + ".");
  return r.value;
}

namespace {

// Keeps each leaf as the number it is, so 7 / 2 gives 3.5 here where eval_bound gives 3. `depth`
// turns extreme nesting into an exception before it can exhaust the stack.
Value bound_number_at(const Value& expr, const Value& data, int depth) {
  if (depth > 900) throw RecursionError("range bound expression nested too deeply");
  const Value& t = subscript(expr, "type");
  const std::string kind = t.is_str() ? t.as_str() : std::string();
  if (kind == "number") return subscript(expr, "value");
  if (kind == "name") {
    const Value& key = subscript(expr, "value");
    const Value* entry = data.is_dict() ? data.as_dict().find(key) : nullptr;
    if (!entry) throw KeyError(key);
    return *entry;
  }
  // Must come before the general binop case. Every operand of the chain is evaluated at depth + 1
  // however long the chain is, so a long sum does not use up the depth limit. Folding runs from
  // the left: 10 - 3 + 2 is (10 - 3) + 2 = 9.
  if (is_add_link(expr)) {
    // A chain a + b - c ...: folded from its first operand, link by link.
    return fold_add_chain(
        expr, [&](const Value& operand) { return bound_number_at(operand, data, depth + 1); },
        [](Value acc, bool minus, Value r) {
          return number_op(minus ? '-' : '+', acc, r, "integer overflow in range bound");
        });
  }
  if (kind == "binop") {
    const Value& op = subscript(expr, "op");
    Value l = bound_number_at(subscript(expr, "left"), data, depth + 1);
    Value r = bound_number_at(subscript(expr, "right"), data, depth + 1);
    const std::string o = op.is_str() ? op.as_str() : std::string();
    if (o == "+" || o == "-" || o == "*") return number_op(o[0], l, r, "integer overflow in range bound");
    if (o == "/") return true_divide(l, r);
    throw NotImplementedError("Unsupported binop in range bound expr: " + py_str(op));
  }
  // Negation is computed as 0 - x, which brings the overflow check along: the smallest 64-bit
  // integer has no positive counterpart and throws.
  if (kind == "uminus")
    return number_op('-', Value::integer(0), bound_number_at(subscript(expr, "value"), data, depth + 1),
                     "integer overflow in range bound");
  if (kind == "parenthesized_expression") return bound_number_at(subscript(expr, "expression"), data, depth + 1);
  if (kind == "funcall") {
    std::vector<Value> args;
    const Value& given = subscript(expr, "args");
    if (given.is_sequence())
      for (const Value& a : given.items()) args.push_back(bound_number_at(a, data, depth + 1));
    return bound_function(expr, args);
  }
  throw NotImplementedError("Unsupported range bound expr: " + py_repr(expr));
}

}  // namespace

Value eval_bound_number(const Value& expr, const Value& data_dict) { return bound_number_at(expr, data_dict, 0); }

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -7 / 2 truncates to -3 and becomes -4, while -6 / 2 stays -3.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  // This quotient would be 2^63, one more than the type can hold, and the plain division would be
  // undefined behaviour.
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1) throw OverflowError("integer overflow in range bound");
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

namespace {

// Runs one overflow-checked builtin; the flag is read before the result so
// the order of evaluation cannot hand back a stale value.
template <typename Op>
std::int64_t checked(Op op, std::int64_t l, std::int64_t r) {
  std::int64_t out = 0;
  if (op(l, r, &out)) throw OverflowError("integer overflow in range bound");
  return out;
}

// Works in 64-bit integers throughout: leaves go through py_int before any operator is applied,
// and division rounds down. `mode` decides which operators are accepted and how a refusal is
// worded.
std::int64_t eval_bound(const Value& expr, const Value& data, BoundEval mode, int depth) {
  if (depth > 900) throw RecursionError("range bound expression nested too deeply");
  std::string kind;
  // In this mode a node that is not a dict or has no text as its type counts as an unsupported
  // expression; the other modes let subscript() throw its TypeError or KeyError.
  if (mode == BoundEval::LocalLenient) {
    Value t = expr.is_dict() ? expr.get_or("type", Value()) : Value();
    if (!t.is_str()) throw NotImplementedError("Unsupported range bound expr");
    kind = t.as_str();
  } else {
    const Value& t = subscript(expr, "type");
    kind = t.is_str() ? t.as_str() : std::string();
  }
  if (kind == "number") return py_int(subscript(expr, "value"));
  if (kind == "name") {
    const Value& key = subscript(expr, "value");
    const Value* entry = data.is_dict() ? data.as_dict().find(key) : nullptr;
    if (!entry) throw KeyError(key);
    return py_int(*entry);
  }
  if (kind == "binop" && is_add_link(expr)) {
    // A chain a + b - c ...: folded from its first operand, link by link.
    using I = std::int64_t;
    return fold_add_chain(
        expr, [&](const Value& operand) { return eval_bound(operand, data, mode, depth + 1); },
        [&](I acc, bool minus, I r) {
          return minus ? checked([](I a, I b, I* c) { return __builtin_sub_overflow(a, b, c); }, acc, r)
                       : checked([](I a, I b, I* c) { return __builtin_add_overflow(a, b, c); }, acc, r);
        });
  }
  if (kind == "binop") {
    const Value& op = subscript(expr, "op");
    std::int64_t l = eval_bound(subscript(expr, "left"), data, mode, depth + 1);
    std::int64_t r = eval_bound(subscript(expr, "right"), data, mode, depth + 1);
    std::string o = op.is_str() ? op.as_str() : std::string();
    using I = std::int64_t;
    if (o == "+") return checked([](I a, I b, I* c) { return __builtin_add_overflow(a, b, c); }, l, r);
    if (o == "-") return checked([](I a, I b, I* c) { return __builtin_sub_overflow(a, b, c); }, l, r);
    if (o == "*") return checked([](I a, I b, I* c) { return __builtin_mul_overflow(a, b, c); }, l, r);
    // "/" is floor division in every mode. Under FloorRest so is every operator other than "+",
    // "-" and "*"; the remaining modes refuse those.
    if (o == "/" || mode == BoundEval::FloorRest) return floor_div(l, r);
    if (mode == BoundEval::Full) throw NotImplementedError("Unsupported binop in range bound expr: " + py_str(op));
    throw NotImplementedError("Unsupported range bound expr");
  }
  if (mode == BoundEval::Full) throw NotImplementedError("Unsupported range bound expr: " + py_repr(expr));
  throw NotImplementedError("Unsupported range bound expr");
}

}  // namespace

// Rewords the conversion messages of py_int for the reader of a model; a text that matches none of
// them is returned unchanged.
std::string whole_number_reason(const std::string& text) {
  auto after = [&](std::string_view head) -> std::optional<std::string> {
    if (text.rfind(head, 0) != 0) return std::nullopt;
    return text.substr(head.size());
  };
  if (auto value = after("invalid literal for int() with base 10: ")) return *value + " is not a whole number";
  if (text == "cannot convert float infinity to integer") return "a value is infinite where a whole number is needed";
  if (text == "cannot convert float NaN to integer") return "a value is NaN where a whole number is needed";
  // The suffix is 24 characters long and "integer " is 8, hence the 32 taken off the size:
  // "integer 1e+20 does not fit in 64 bits" has 37 characters, leaving the 5 of "1e+20".
  if (text.rfind("integer ", 0) == 0 && text.size() > 24 && text.compare(text.size() - 24, 24, " does not fit in 64 bits") == 0)
    return "the value " + text.substr(8, text.size() - 32) + " does not fit in a 64-bit whole number";
  return text;
}

// Looks at the data as well as the expression, because a name shows only through its entry whether
// it stands for a float. A name without an entry counts as not float, which leaves the KeyError to
// the evaluator.
bool range_bound_may_be_float(const Value& expr, const Value& data_dict) {
  const auto float_of_data = [&](const Value& node) {
    if (node.get_or("type", Value()) != Value::str("name") || !data_dict.is_dict()) return false;
    const Value* entry = data_dict.as_dict().find(node.get_or("value", Value()));
    return entry && entry->is_float();
  };
  return bound_may_be_float(expr) || any_dict_node(expr, float_of_data);
}

namespace {

// Whether every node of a range end is one the evaluators read: a number, a
// name of data, or an operator over those.
bool evaluator_forms_only(const Value& expr) {
  return !any_dict_node(expr, [](const Value& node) {
    const Value t = node.get_or("type", Value());
    return t != Value::str("number") && t != Value::str("name") && t != Value::str("binop");
  });
}

}  // namespace

// The order of the two tests matters: forms are checked first, so a function call is refused even
// where eval_whole_range_end could compute it. Only overflow is translated here; a missing name or
// a division by zero passes through as thrown.
std::int64_t eval_range_bound(const Value& expr, const Value& data_dict, BoundEval mode, const Value& line) {
  try {
    // Any other form (a function, a unary minus, parentheses) is refused in
    // the evaluator's words, whether the data's numbers are ints or floats.
    if (!evaluator_forms_only(expr)) return eval_bound(expr, data_dict, mode, 0);
    // A division or a float, also one the data gives for a name: worked out
    // as a number and required whole, as the other range ends of the model
    // are (int() would truncate 2.5 to 2).
    if (range_bound_may_be_float(expr, data_dict)) return eval_whole_range_end(expr, data_dict, line);
    return eval_bound(expr, data_dict, mode, 0);
  } catch (const OverflowError&) {
    throw RangeEndOverflow(expr, line);
  }
}

// Accepts the wider set of forms that bound_number_at reads, including functions, parentheses and
// unary minus.
std::int64_t eval_whole_range_end(const Value& expr, const Value& data_dict, const Value& line) {
  Value v;
  try {
    v = eval_bound_number(expr, data_dict);
  } catch (const OverflowError&) {
    throw RangeEndOverflow(expr, line);
  }
  // Outside the try block, so an error raised while checking for a whole number leaves this
  // function unchanged.
  return whole_range_end(v, expr, line);
}

}  // namespace zarvo::sparse
