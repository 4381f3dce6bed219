// Building blocks of the implication and boolean-relation forms of the
// dispatcher: the row relating two 0/1 columns, the normalisation of an
// implication's antecedent and consequent, the linear forms and flag rows of
// implications with a comparison antecedent, and the consequent quantity.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/value.hpp"
#include "sparse/dispatcher.hpp"

namespace zarvo::sparse {

// One row between two 0/1 columns by `rel_op`: "==" gives l - r = 0 (the
// equality block), "<=" gives l - r <= 0, any other operator l >= r (as
// -l + r <= 0). Returns the block, "eq" or "ub". The row store numbers the
// row itself. A name that is not a column is a KeyError before anything is
// written.
std::string emit_bool_relation(ConstraintBuild& b, std::string_view rel_op, const std::string& lhs_var,
                               const std::string& rhs_var);

// (comparison) == true as a plain constraint, for the antecedent and the
// consequent. Writes nothing: a conjunctive antecedent stays whole. Returns
// the normalised (antecedent, consequent).
std::pair<Value, Value> normalize_implication_nodes(Dispatcher& d, const Value& ant, const Value& cons,
                                                    const Value& env);

// sum(coefficient x column) + constant.
struct ImplicationLinear {
  Coeffs coeffs;
  double constant = 0.0;
};
// The linear form of one comparison side; a side that is missing, symbolic or
// not numeric is a SemanticError.
ImplicationLinear implication_linear(ConstraintBuild& b, const Value& expr, const Value& env);
// left - right; a column on both sides keeps its (possibly 0.0) entry.
ImplicationLinear implication_difference(ConstraintBuild& b, const Value& left, const Value& right,
                                         const Value& env);
// A new 0/1 flag column "implication_flag_c<k>", k counting per generator
// across both implication forms; not listed in aux_created.
std::string new_implication_flag(ConstraintBuild& b);
// coeffs . x + flag_coef * flag <= rhs; a name that is not a column is the
// SemanticError "Variable '<name>' not indexed".
void implication_flag_row(ConstraintBuild& b, const Coeffs& coeffs, const std::string& flag_name, double flag_coef,
                          double rhs);
// The quantity q of a consequent comparison such that the consequent reads
// q <= 0. `shift_strict` adds BOOL_EPS for "<" and ">".
ImplicationLinear emit_consequent(ConstraintBuild& b, const Value& cons_node, std::string_view op,
                                  const Value& env, bool shift_strict);

}  // namespace zarvo::sparse
