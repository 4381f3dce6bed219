// Shared pieces of the logical constraint forms (implications, boolean
// relations, counts): linear differences of comparisons with their ranges
// over the column bounds, big-M values that never cut off a feasible point,
// truth columns of comparisons of every operator, and the expansion of the
// iterators of a sum.
//
// Every big-M here is the largest value that the relaxed quantity can take
// within the columns' bounds (declared bounds and bounds recorded from
// single-variable constraints). A column without a finite bound on the side
// that matters gives BIG_M_DEFAULT and a warning that names it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "rules/numeric_rules.hpp"
#include "sparse/rows/constraint_build.hpp"
#include "sparse/eval/linear_forms.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse::lower {

// --- nodes -------------------------------------------------------------------
Value constraint_node(const Value& op, const Value& left, const Value& right);
Value comparison_binop(const std::string& op, const Value& left, const Value& right);
Value bool_literal(bool v);

// --- linear quantities ---------------------------------------------------------
// left - right of two sides (either may be a bare number).
LinearSide difference(ConstraintBuild& b, const Value& left, const Value& right, const Value& env);
LinearSide negated(LinearSide q);
// A number M >= 0 with q <= M everywhere within the bounds, for the row the
// caller writes next; where the bounds give none, an assumed M and a note on
// that row (Bounds::cover).
double cover_above(ConstraintBuild& b, const LinearSide& q);
// Gaps that separate "q > 0" and "q < 0" from 0 (the shared rule: rounded
// on whole-valued sides, BOOL_EPS otherwise).
rules::Gap separation(ConstraintBuild& b, const LinearSide& q);
// The separation of the two readings of q <= 0 held by a flag both ways,
// moved off the values q can take over the columns' bounds
// (rules::fitted_gap): no point of the model is left without a reading.
rules::Gap fitted_separation(ConstraintBuild& b, const LinearSide& q);
// A column with integrality 1 and bounds exactly [0, 1].
bool is_binary_column(ConstraintBuild& b, const std::string& name);
// An integer column whose bounds lie within [0, 1] (a boolean, also one that
// a single-variable row fixed): it takes the values 0 and 1 only.
bool zero_one_valued(ConstraintBuild& b, const std::string& name);

// --- rows --------------------------------------------------------------------
// q.coeffs . x + sum(extra) <= rhs (q's constant is NOT moved: callers pass
// the right-hand side they mean).
void ub_row(ConstraintBuild& b, const Coeffs& coeffs, const std::vector<std::pair<std::string, double>>& extra,
            double rhs);
void eq_row(ConstraintBuild& b, const Coeffs& coeffs, const std::vector<std::pair<std::string, double>>& extra,
            double rhs);
// q <= 0 whenever the 0/1 column `flag` is 1: q + M*flag <= M.
void relax_unless(ConstraintBuild& b, const LinearSide& q, const std::string& flag);

// --- truth columns --------------------------------------------------------------
// The 0/1 column equal to the truth of a boolean expression, as
// bool_expr_var makes it (a strict comparison, "<" or ">", is refused).
std::string truth_of(ConstraintBuild& b, const Value& node, const Value& env);

// --- sums over iterators ----------------------------------------------------------
// One environment per kept combination of the sum's iterators, in order.
// Domains may depend on earlier iterators and the enclosing loops. A filter
// must evaluate to a ground value; anything else is a SemanticError (a term
// is never kept or dropped on a guess).
std::vector<Value> sum_environments(ConstraintBuild& b, const Value& sum_node, const Value& env);

// The first free name among base + "0", base + "1", ... registered as a 0/1
// column outside aux_created.
std::string new_numbered_flag(ConstraintBuild& b, const std::string& base);

}  // namespace zarvo::sparse::lower
