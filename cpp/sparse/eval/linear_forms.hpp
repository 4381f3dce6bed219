// Linear forms of the sparse generator: the objective vector and constant,
// and the fold of a constraint side (sums, additions, subtractions,
// parentheses, names, numbers, anything else through the evaluator) into
// column coefficients plus a constant.
//
// Every term reaches the result or raises: a coefficient of a name that is
// not a column, a constant part that is not a number (a symbolic text) and a
// failed filter are SemanticErrors, never a silently dropped term.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "sparse/eval/eval_services.hpp"
#include "sparse/state.hpp"

namespace zarvo::sparse {

// One folded side: coefficients by column name and a numeric constant;
// `exact` is the constant as it was added up (whole numbers exactly), of
// which `constant` is the double.
struct LinearSide {
  Coeffs coeffs;
  double constant = 0.0;
  ExactSum exact;

  // The constant set to the number `v`, exactly.
  void set_constant(const Value& v) {
    exact = ExactSum();
    exact.add(v, false);
    constant = exact.value();
  }
  // The constant of `other` (a folded side) taken from this one, exactly.
  void subtract_constant(const LinearSide& other) {
    exact.add(other.exact, true);
    constant = exact.value();
  }
};

// a.constant - b.constant of two folded sides, from their exact constants.
inline double constant_gap(const LinearSide& a, const LinearSide& b) { return ExactSum::gap(a.exact, b.exact); }

class LinearForms {
 public:
  LinearForms(SparseState& gen, EvalServices& eval) : gen_(gen), eval_(eval) {}

  // The objective phase: fills c (negated for a maximisation) and
  // obj_const_offset, and writes "# Objective vector c", "c = ..." (a
  // metadata line) and "objective_offset = ...".
  void build_objective();
  void accumulate_objective(const Value& expr, std::vector<double>& c);
  // op "+" adds, "-" subtracts, anything else sets the entries.
  void update_vector_from_coef_dict(const Coeffs& coefs, std::vector<double>& vector, std::string_view op);
  void accumulate_objective_sum(const Value& expr, std::vector<double>& c, double sign = 1.0);
  void accumulate_objective_binop(const Value& expr, std::vector<double>& c);

  // Fold of one constraint side under `env` (iterator bindings or None).
  LinearSide accumulate_sum_to_dict(const Value& expr, const Value& env, double sign = 1.0);
  // The fold of an "indexed_name" side from the evaluator's value of it
  // (which is what the fold itself evaluates it to).
  LinearSide side_of_evaluated(const LinearForm& value);
  // A "sum" node added into `coefs` / `constant`, scaled by `sign`.
  void accumulate_sum_expr(const Value& expr, const Value& env, Coeffs& coefs, double sign, ExactSum& constant);
  // A "binop" with a sum operand ("+" and "-" only), added likewise.
  void accumulate_binop_with_sum(const Value& expr, const Value& env, Coeffs& coefs, double sign,
                                 ExactSum& constant);
  // One term of a sum: `env` (a mapping) with loop_vars bound to the term's
  // values (paired up to the shorter; a value of a name in tuple_set_names
  // made a tuple), and whether the filter `index_constraint` (None: no
  // filter) keeps the term. A filter that cannot be evaluated to a truth
  // value of data is a SemanticError, as in the sums themselves. `expr` (a
  // mapping) and `eval_env` (a mapping or None) do not change the result.
  std::pair<Value, bool> should_include_sum_term(const std::vector<std::string>& loop_vars,
                                                 const std::vector<Value>& idx_tuple,
                                                 const std::set<std::string>& tuple_set_names, const Value& env,
                                                 const Value& index_constraint, const Value& expr,
                                                 const Value& eval_env = Value());

 private:
  void fold_into(const Value& expr, const Value& env, double sign, Coeffs& coefs, ExactSum& constant, int depth);
  void add_terms(const LinearForm& terms, double sign, Coeffs& coefs, ExactSum& constant, const char* where);
  // Column position of an evaluator coefficient name: the column itself or
  // its tuple-index spelling; a SemanticError when neither exists.
  std::int64_t column_of(const std::string& name, const char* where);
  bool filter_keeps(const Value& filter, const Value& env);
  // The members of a sum's one named set whose field equals the filter's
  // other side under `env`, in set order, with their environments; nullopt
  // when the sum is not of that form (see accumulate_sum_expr).
  std::optional<std::vector<Value>> grouped_members(const Value& expr, const Value& filter, const Value& env);

  // The objective's constant as it is added up (whole numbers exactly);
  // obj_const_offset is its double.
  void add_to_offset(const Value& v, bool subtract) {
    objective_offset_.add(v, subtract);
    gen_.obj_const_offset = objective_offset_.value();
  }

  SparseState& gen_;
  EvalServices& eval_;
  ExactSum objective_offset_;
};

// The constant part of an evaluation as a number (bool as 0/1), or a
// SemanticError naming `where` when it is symbolic or not a number.
double numeric_constant(const Value& value, const char* where);

}  // namespace zarvo::sparse
