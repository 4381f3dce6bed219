// The evaluation gateway of the sparse generator, as far as the generator
// spine needs it: the constant value of an expression over the data
// dictionary (numbers, parameter names, arithmetic). The no-variable short
// cut uses it for the objective constant. The full expression evaluator, with
// linear forms over the columns, takes this place when it is built.
#pragma once

#include "core/value.hpp"

namespace zarvo::sparse {

// Value of a constant expression: "number", "name" (a numeric data entry),
// "binop" (+ - * /), "uminus", "parenthesized_expression". Anything else, a
// missing name or a non-numeric value throws.
double eval_constant_expr(const Value& expr, const Value& data_dict);

}  // namespace zarvo::sparse
