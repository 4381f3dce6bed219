// Python semantics on data values, as data ingestion needs them: int() and
// float() conversion, len(), iteration, ordering of keys, mapping access by
// subscript and by get(); and the small integer evaluators of range bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace zarvo::sparse {

// d[key]: KeyError when absent, TypeError when `d` is no mapping.
const Value& subscript(const Value& d, Key key);
// d.get(key) (None when absent); AttributeError when `d` is no mapping.
Value get(const Value& d, Key key);
Value get(const Value& d, const Value& key);
bool has_key(const Value& d, Key key);

std::int64_t py_int(const Value& v);   // int(v)
double py_float(const Value& v);       // float(v)
std::size_t py_len(const Value& v);    // len(v)
std::vector<Value> py_iter(const Value& v);  // list(v)
bool py_less(const Value& a, const Value& b);  // a < b, TypeError when unordered
// A list/tuple becomes a tuple of its items (a tuple stays the same object).
Value as_tuple_key(const Value& v);
// Whole number (bool included) or text.
bool is_whole_or_text(const Value& v);

// Keyed data (a mapping, possibly holding rows) whose values sit deeper than
// `dims` levels: the first such value (a list, tuple or mapping where a
// single value belongs), or nullptr. Keys that begin with "__" mark entries
// of the data dictionary's own and are passed over.
const Value* value_nested_deeper(const Value& data, std::size_t dims);

// Whether a one-dimensional parameter's keyed data is checked by its own
// message ("declared as 1-D over 'S' ..."): a dimension over a named set or
// range that the model wrote. A set written in place (`float d[{"a"}]`)
// stands under a name the model never wrote ("set#1"), which a message must
// not show; its data is checked like deeper arrays.
bool one_dim_over_named(const std::vector<Value>& dims);

// Range-bound expression evaluators ("number", "name", "binop" over the data
// dictionary, integer results). The variants differ in how strictly they
// read a node, which operators they accept and in their error texts.
enum class BoundEval {
  Full,        // expr["type"]; + - * /; detailed messages
  LocalLenient,// get("type"); + - * /; bare "Unsupported range bound expr"
  FloorRest,   // expr["type"]; + - *, any other operator floor-divides
};
// A range end as the evaluators read it: a number, a name of data, or
// + - * / of those; every other form is refused in the words of `mode`. An
// end that may compute a float (a division, a float literal or a name whose
// data is a float) is computed as a number and must be whole
// (whole_range_end, its error at `line`); int() would truncate it.
std::int64_t eval_range_bound(const Value& expr, const Value& data_dict, BoundEval mode,
                              const Value& line = Value());
// Whether a range bound may compute a float over this data (see above).
bool range_bound_may_be_float(const Value& expr, const Value& data_dict);

// a + b, a - b or a * b (`op` '+', '-' or '*') as Python computes them on
// numbers: int op int stays int (OverflowError(overflow_message) when the
// result does not fit in 64 bits), a float operand gives a float; other
// operands raise Python's TypeError.
Value number_op(char op, const Value& a, const Value& b, const char* overflow_message);

// a / b on numbers, a float as in Python (ZeroDivisionError for b == 0).
Value true_divide(const Value& a, const Value& b);

// A function of data (abs, ceil, ..., pow, div, mod) in a range bound,
// applied to its evaluated arguments; where it has no value for them, a
// SemanticError with its reason.
Value bound_function(const Value& call, const std::vector<Value>& args);

// The number a range-bound expression computes over the data dictionary
// (numbers, names of data, + - * /, unary minus, parentheses and the
// functions of data), without rounding: the arguments of a function in a
// range bound. A name that the data lacks raises KeyError.
Value eval_bound_number(const Value& expr, const Value& data_dict);

// A range end in every form the model's ranges take (eval_bound_number),
// which must be whole (whole_range_end, its error at `line`): the ends of a
// dimension written a..b, and those the Gurobi script's loops compute.
std::int64_t eval_whole_range_end(const Value& expr, const Value& data_dict, const Value& line = Value());

// Python's floor division of integers.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

// The reason of a failed conversion to a whole number (py_int's Python texts:
// "invalid literal for int() ...", "cannot convert float infinity to
// integer", "integer ... does not fit in 64 bits") in words for a user; other
// texts are returned unchanged.
std::string whole_number_reason(const std::string& python_text);

}  // namespace zarvo::sparse
