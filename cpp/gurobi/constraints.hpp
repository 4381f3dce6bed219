// The constraints section of the Gurobi script: one `model.addConstr` line
// per comparison, named after the constraint's position ("c0", "c1", ...)
// or its label, and forall constraints as loops of the script around their
// inner constraints, with their index conditions as `if` guards.
#pragma once

#include <string>
#include <vector>

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

class Constraints {
 public:
  explicit Constraints(GurobiCodeGenerator& g) : g_(g) {}

  // "# Constraints", the constraints in model order, an empty line.
  void generate_constraints(const Value& constraints);
  void generate_single_constraint(const Value& node, const std::string& prefix, const Value& current_iterators);
  // The `name=` argument of a row: the active label, else the prefix, with
  // an optional suffix; a Python expression text.
  std::string format_name_expr(const std::string& base_prefix, const std::string& suffix = "");

 private:
  void constraint_constraint(const Value& node, const std::string& prefix, const Value& its);
  // The rows that impose (left op right), op one of the six comparisons.
  void emit_comparison(const std::string& op, const Value& left, const Value& right, const std::string& prefix,
                       const Value& its);
  void constraint_forall(const Value& node, const std::string& prefix, const Value& its);
  void constraint_implication(const Value& node, const std::string& prefix, const Value& its);
  // b == (count >= k) with b a binary: two rows on the count of the terms;
  // false when the constraint has another form.
  bool reified_count(const Value& left, const Value& right, const std::string& prefix, const Value& its);
  // One side of an implication taken apart: its operand nodes, its operator
  // and the texts of its operands (whole constants that gurobipy would add
  // up in doubles brought to the right exactly, `rounding` then how far a
  // range of left - right worked out in doubles may lie off).
  struct ImplicationSide {
    Value left, right;
    std::string op;
    std::string left_expr, right_expr;
    double rounding = 0.0;
  };
  ImplicationSide extract_linear_constraint(const Value& node, const Value& its);
  std::string index_condition(const Value& node, const Value& its);
  // l op r as a gurobipy comparison: a strict one shifted by `gap`.
  static std::string strict_text(const std::string& l, const std::string& op, const std::string& r, double gap);

  GurobiCodeGenerator& g_;
};

}  // namespace zarvo::gurobi
