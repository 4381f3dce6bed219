// The numeric functions that models may apply to data: abs, ceil, floor,
// round, ftoi, pow, div, mod and sqrt. The parser folds them when their
// arguments are constants of the model; the back end evaluates them once the
// data is known. Both use this one definition.
#pragma once

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace zarvo {

// Whether `name` is one of the functions above.
bool is_data_function(const std::string& name);

// The number of arguments that `name` takes.
std::size_t data_function_arity(const std::string& name);

struct DataFunctionResult {
  Value value;        // the result (a number) when `error` is empty
  std::string error;  // why the function has no value here
};

// Applies `name` to numbers. div and mod take whole numbers and truncate
// towards zero, as integer division does in C and OPL; ceil, floor and round
// give whole floats, ftoi an int (truncated).
DataFunctionResult apply_data_function(const std::string& name, const std::vector<Value>& args);

// A range end as an int: an int (or bool), or a float whose value is whole
// and within the int range (pow(2, 2) = 4.0 is 4). Anything else throws
// SemanticError "Range bound must be integer-valued: <text of expr> is
// <value>." (no line: the caller knows it).
std::int64_t whole_range_end(const Value& v, const Value& expr, const Value& line = Value());

// A range end whose arithmetic leaves the 64-bit ints (n * 2 where n is the
// largest int): SemanticError "The range end '<text of expr>' overflows
// 64-bit integers." Its own kind, so that the readers that leave an end they
// cannot work out to a later step still stop at this one: no loop can run
// to such an end.
struct RangeEndOverflow : SemanticError {
  explicit RangeEndOverflow(const Value& expr, const Value& line = Value());
};

// A function of data without a value at its arguments (div by zero, sqrt of
// a negative number): its own kind, so that the data resolver can tell it
// from a read of data that has no value there.
struct CallWithoutValue : SemanticError {
  using SemanticError::SemanticError;
};

// Whether `e` is card(...), which the parser writes as a sum of 1 over one
// iterator named "card#<n>".
bool is_card_sum(const Value& e);

// The model text of a range-bound expression (numbers, names, arithmetic,
// calls, indexed names) or of a filter (comparisons joined by && || !), for
// messages.
std::string bound_text(const Value& expr);

// Whether a range-bound expression computes with a division or a function
// of data, so that its value may be a float.
bool bound_may_be_float(const Value& expr);

// The Python form of whole_range_end, for a script that learns a range end
// only when it runs (the Gurobi script's loops): `_zv_range_end(v, text)`
// gives whole_range_end's int or raises ValueError with its error. Uses
// `math`; ends with an empty line.
std::vector<std::string> range_end_python_lines();

}  // namespace zarvo
