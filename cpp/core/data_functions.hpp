// The numeric functions that models may apply to data: abs, ceil, floor,
// round, ftoi, pow, div, mod and sqrt. The parser folds them when their
// arguments are constants of the model; the back end evaluates them once the
// data is known. Both use this one definition.
#pragma once

#include <string>
#include <vector>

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

}  // namespace zarvo
