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

}  // namespace zarvo::sparse
