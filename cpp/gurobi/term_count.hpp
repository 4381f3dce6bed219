// The terms that gurobipy holds for the sums over decision variables of the
// script, counted from the model and its data before the script is written.
//
// gurobipy keeps a term for each member of a sum over decision variables
// while it builds the row (it adds no two terms of one column together
// until the row reaches the solver, which then keeps an entry a column).
// A filter is counted where the data decides it: a comparison of an
// iterator, or of + - * of it (MonotoneFilter), with data narrows the
// iterator's range, any other filter is
// evaluated member by member, and the walk stops as soon as the count is
// past what fits. A count that cannot be worked out here (a domain or a
// filter that only the script can read) refuses nothing: the script's own
// run reports what it cannot read.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

// A sum over decision variables (`sum_node`, its nested sums counted too)
// whose terms, `term_bytes` each, cannot fit in the memory this process can
// use: LoopSizeError "<subject> has <n> members, whose terms need at least
// ...". Only a sum that reads no enclosing loop's variable is counted.
void check_sum_terms(GurobiCodeGenerator& g, const Value& sum_node, const std::string& subject,
                     std::uint64_t term_bytes);

// The entries that the rows of the constraints keep in the solver once
// built, over all the rows of every forall (an entry for each term of a row,
// at most one for each column of the model): refused with SemanticError
// when they cannot fit in memory.
void check_row_entries(GurobiCodeGenerator& g, const Value& constraints);

}  // namespace zarvo::gurobi
