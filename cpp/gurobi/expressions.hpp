// Expression translation of the Gurobi back end: an Expression node becomes
// the text of a gurobipy expression. Names become the script variables that
// hold them, indexed names read their script variables by key or position,
// sums become `gp.quicksum` generators over the script's ranges and sets.
#pragma once

#include <optional>
#include <string>

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

class Expressions {
 public:
  explicit Expressions(GurobiCodeGenerator& g) : g_(g) {}

  // The text of one node. `current_iterators` maps every loop variable in
  // scope to its script name. With `symbolic` set, names are written without
  // a lookup in the data or the declarations.
  std::string traverse(const Value& expr, const Value& current_iterators, bool symbolic = false);

  // "range(start, end + 1)" of the inline range declared as `name`;
  // SemanticError when there is none.
  std::string emit_range_from_declaration(const std::string& name, const Value& current_iterators, bool symbolic);
  // The script name of a declared set of that name, or nullopt.
  std::optional<std::string> emit_set_name_if_declared(const std::string& name);
  // The text of an access to one entry of an indexed name.
  std::string expr_indexed_name(const Value& expr, const Value& current_iterators, bool symbolic);
  // The range text of one iterator specification of a forall or a sum.
  std::string iteration_range(const Value& rng, const Value& current_iterators, const char* context);

  // The printed form of a number as script text (non-finite numbers as
  // float('inf'), float('-inf'), float('nan')).
  static std::string number_text(const Value& v);

 private:
  std::string expr_number(const Value& e);
  std::string expr_name(const Value& e, const Value& its, bool symbolic);
  std::string expr_binop(const Value& e, const Value& its, bool symbolic);
  std::string expr_sum(const Value& e, const Value& its, bool symbolic);
  std::string expr_field_access(const Value& e, const Value& its, bool symbolic);
  std::string emit_index_expr(const Value& dim, const Value& its, bool symbolic);
  bool is_tuple_indexed(const Value& decl);

  GurobiCodeGenerator& g_;
  int depth_ = 0;
};

}  // namespace zarvo::gurobi
