// Recognisers of the constraint lowering: pure tests and small take-apart
// functions over expression and constraint nodes. None writes a row or makes
// a column. Those that need the model (declarations, columns) or the
// iterator environment take the build and the environment explicitly.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "sparse/rows/constraint_build.hpp"
#include "sparse/vars/variables.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse::rec {

// --- node shapes ---------------------------------------------------------------
bool is_num(const Value& n);          // "number"
bool is_num01(const Value& n);        // "number" whose value equals 0 or 1
bool is_bool_lit(const Value& n);     // "boolean_literal"
bool is_true_literal(const Value& n); // "boolean_literal" whose value is the boolean true
bool is_and_or(const Value& n);
// A "number" node whose value equals one of `vals`.
bool is_number_literal(const Value& n, std::initializer_list<double> vals);
// Base name of a variable reference ("value" of a name, "name" of an indexed name).
Value base_name(const Value& n);

// --- conjunctions, disjunctions, unbound parameters -----------------------------
// A side that names a declared parameter for which neither the model nor the
// data gives a value.
bool is_unbound_param_node(ConstraintBuild& b, const Value& node);
// binop of sem_type "boolean" with op <=, >=, == or !=.
// One of <, <=, >, >=, ==, != (a text).
bool is_comparison_op(const Value& op);
// A comparison side that only the general linear row looks at: no truth
// values, comparisons, counts or logical nodes anywhere in it. With
// `sum_filter_ok`, the filter of a sum is not looked into but handed to it:
// the side is plain where every such filter passes it.
bool plain_linear_side(const Value& side, const std::function<bool(const Value&)>& sum_filter_ok = nullptr);
bool is_linear_comparison(const Value& node);
// The alternatives of a disjunction, each a list of linear comparisons (the
// tree's own nodes). A leaf of another kind is the "boolean leaf" error.
std::vector<std::vector<Value>> disjuncts(const Value& node_or);
// The refusal of a leaf that the rows of linear comparisons cannot take,
// "Unsupported boolean leaf type: " and the printed leaf; it keeps the leaf.
class BooleanLeafError : public SemanticError {
 public:
  explicit BooleanLeafError(const Value& leaf);
  const Value& leaf() const { return leaf_; }

 private:
  Value leaf_;
};
BooleanLeafError boolean_leaf_error(const Value& leaf);
// Operands of a chain of `target_type` nodes, left before right.
std::vector<Value> flatten_bool(const Value& node, std::string_view target_type);

// --- boolean variables --------------------------------------------------------
// A variable reference whose base name is declared a boolean decision variable.
bool is_boolean_var_node(ConstraintBuild& b, const Value& node);
// A variable reference whose column is registered, integral, with bounds [0, 1 or None].
bool is_decl_bool_var(ConstraintBuild& b, const Value& node, const Value& env);
// Boolean-shaped expression.
bool is_bool_expr(const Value& e);
// "aux op r" holds for both values 0 and 1 of a 0/1 column.
bool is_tautology_bool_aux(std::string_view op, const Value& r);

// --- implications -------------------------------------------------------------
// (comparison) == true, or true == (comparison), as a plain constraint node.
Value unwrap_bool_eq_true(const Value& node);
// The variable node of "variable == val" or "val == variable", else None.
Value extract_var_eq_val(const Value& node, double val);
bool is_zero_number(const Value& n);
// The variable node of "x == 1" or "1 == x", else None.
Value is_var_eq_one(const Value& cnode);

// --- weighted boolean sums -----------------------------------------------------
struct WeightedBoolSum {
  Value sum;      // the sum node
  Value weight;   // as written (parentheses kept)
  Value boolean;  // parentheses removed
};
std::optional<WeightedBoolSum> weighted_bool_sum_early(const Value& node);
std::optional<WeightedBoolSum> weighted_bool_sum(const Value& node);

// --- comparisons and sums of comparisons ---------------------------------------
bool is_comparison(const Value& n);          // binop with >=, <=, ==, >, <
bool sum_of_comparisons(const Value& node);  // sum whose body is a comparison
bool is_simple_comparison(const Value& n);   // comparison with sem_type "boolean"

// --- boolean trees ------------------------------------------------------------
// "v == 0/1" or "0/1 == v" as a constraint node.
bool is_atomic_bool(const Value& n);
// and/or/not tree of atomic literals (parentheses not looked through).
bool is_bool_tree(const Value& node);
// Column and polarity (1 or -1) of an atomic literal; SemanticError otherwise.
std::pair<std::string, int> resolve_var_and_polarity(ConstraintBuild& b, const Value& atom, const Value& env);

}  // namespace zarvo::sparse::rec
