// The operator handlers of the expression evaluator: products, quotients,
// comparisons and equality, minl/maxl, the boolean connectives and sums over
// iterators. They are members of
// ExpressionEvaluator (declared in evaluator.hpp, entered in its handler
// table) and defined in evaluator_ops.cpp; this header holds the helpers
// they share.
#pragma once

#include <string>

#include "core/value.hpp"

namespace zarvo::sparse {

// Appends "(" + text form of a + ") " + joiner + " (" + text form of b + ")"
// to `out`; `joiner` is the operator with its blanks, e.g. " * ".
void symbolic_pair_into(std::string& out, const Value& a, const char* joiner, const Value& b);

// The text form of a constant part in a symbolic text: a whole number is
// written in its float form (3.0), as every numeric part is written there.
void constant_text_into(std::string& out, const Value& v);

// a + b, a - b or a * b (`op`) of two numbers: two whole numbers exactly,
// in 64 bits (a result outside them is a SemanticError in words); a float
// zero added to or taken from a whole number leaves it whole; anything else
// as floats.
Value number_arith(char op, const Value& a, const Value& b);

// The order of two numbers, exact across whole numbers and floats: -1, 0
// or 1, and 2 when a float is nan (no order).
int compare_numbers(const Value& a, const Value& b);

}  // namespace zarvo::sparse
