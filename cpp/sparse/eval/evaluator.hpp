// ExpressionEvaluator: the sparse generator's interpreter of expression
// nodes. Each node kind K has one handler, found through a table under the
// name "_eval_" + K; every handler returns a LinearForm. The evaluator keeps
// no state of its own beyond a reference to its generator's symbol
// component (`parent`), through which it reaches the lookups, the data and
// the model.
//
// Extension: a handler is a member function with the signature of Handler,
// entered in the table built in handler_table() (evaluator.cpp). Kinds
// without a table entry go to the literal fallback, which raises the
// not-implemented error for every kind other than the two index literals.
#pragma once

#include <functional>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/eval/symbols.hpp"

namespace zarvo::sparse {

class ExpressionEvaluator {
 public:
  using Handler = LinearForm (ExpressionEvaluator::*)(const Value& expr, const Value& env);

  explicit ExpressionEvaluator(Symbols& parent) : parent(parent) {}

  Symbols& parent;

  // The dispatcher: `expr` must be a mapping, `env` a mapping or None.
  LinearForm eval(const Value& expr, const Value& env = Value());
  // The handler of kind `t`, or nullptr.
  static Handler get_handler(std::string_view t);
  // {"type": "or", "left": {"type": "not", "value": left}, "right": right}.
  static Value rewrite_implies(const Value& expr);
  LinearForm handle_literal_fallback(const Value& t, const Value& expr, const Value& env);

  // Handlers.
  LinearForm eval_number(const Value& expr, const Value& env);
  LinearForm eval_boolean_literal(const Value& expr, const Value& env);
  LinearForm eval_parenthesized_expression(const Value& expr, const Value& env);
  LinearForm eval_uminus(const Value& expr, const Value& env);
  LinearForm eval_binop(const Value& expr, const Value& env);
  LinearForm eval_name(const Value& expr, const Value& env);
  LinearForm eval_indexed_name(const Value& expr, const Value& env);
  LinearForm eval_name_reference_index(const Value& expr, const Value& env);
  LinearForm eval_index_expr(const Value& dim_expr, const Value& env);
  LinearForm eval_tuple_literal(const Value& expr, const Value& env);
  LinearForm eval_conditional(const Value& expr, const Value& env);
  LinearForm eval_field_access(const Value& expr, const Value& env);
  LinearForm eval_tuple_field_element(const Value& expr, const Value& env);
  LinearForm eval_funcall(const Value& expr, const Value& env);
  // Operator handlers (evaluator_ops.cpp).
  LinearForm eval_minl(const Value& expr, const Value& env);
  LinearForm eval_maxl(const Value& expr, const Value& env);
  LinearForm eval_and(const Value& expr, const Value& env);
  LinearForm eval_or(const Value& expr, const Value& env);
  LinearForm eval_not(const Value& expr, const Value& env);
  LinearForm eval_sum(const Value& expr, const Value& env);
  LinearForm eval_min_agg(const Value& expr, const Value& env);
  LinearForm eval_max_agg(const Value& expr, const Value& env);
  LinearForm eval_extreme_agg(const Value& expr, const Value& env, bool minimum);
  // Calls `visit` with the binding of each combination of a sum-like node's
  // iterators (over `env`) that its filter keeps.
  void each_binding(const Value& expr, const Value& env, const std::function<void(const Value&)>& visit);
  // Products, quotients and the comparisons other than equality, of two
  // operand nodes (left evaluated first).
  LinearForm handle_binop_mul(const Value& left, const Value& right, const Value& env);
  LinearForm handle_binop_div(const Value& left, const Value& right, const Value& env);
  LinearForm handle_binop_cmp(const Value& left, const Value& right, const Value& op, const Value& env);

  // Addition and subtraction of two operand nodes (left evaluated first).
  LinearForm handle_binop_add(const Value& left, const Value& right, const Value& env);
  LinearForm handle_binop_sub(const Value& left, const Value& right, const Value& env);
  // A boolean-valued node: a boolean literal, or a binop of sem_type boolean.
  static bool is_bool_expr(const Value& e);
  // A comparison or an and/or/not/implication, through parentheses.
  static bool is_truth_node(const Value& e);
  // eval() of an operand read as a number: a truth value over decision
  // variables becomes its 0/1 truth column while the constraints are
  // compiled, and is refused elsewhere.
  LinearForm eval_number_operand(const Value& node, const Value& env);
  // For count == k, with count a sum whose body is a comparison: builds the
  // comparison's truth column while the constraints are compiled, which
  // checks the count's terms before any of them is read as a value (and
  // reports the first one it cannot take). Anything else: nothing.
  void check_count_truth(const Value& node, const Value& env);
  // Whether one combination passes a sum's filter. A filter that is not a
  // truth value of data and loop indices is a SemanticError.
  bool sum_filter_keeps(const Value& filter, const Value& env);
  // int, bool or float.
  static bool is_num(const Value& x);

  // A reference over one set of tuples; `indices` are the evaluated index
  // values (the first is the key).
  LinearForm handle_tuple_indexed(const Value& expr, const std::vector<Value>& indices);
  // A (coefficients, value) pair stands for its value.
  static Value extract_index_value(const Value& idx);

  // Whether one combination of a sum passes the sum's index_constraint; a
  // filter that cannot be evaluated lets the combination through.
  bool sum_index_constraint_satisfied(const Value& expr, const Value& env2);
  // The tuple type that a sum's iterator of this name ranges over.
  std::optional<std::string> find_tuple_type_for_iterator(const Value& iterator_name);

  // Value of the named field of a tuple or mapping value: by the field
  // order of `sem_type` when that tuple type is known. SemanticError when the
  // field cannot be found.
  Value field_value(const Value& base, const Value& base_value, const Value& field);
  // The debug lines of a field access around the evaluation of its base:
  // the base, field and binding before it, the base's pair and value after.
  void trace_field_base(const Value& base, const Value& field, const Value& env);
  void trace_field_base_result(const LinearForm& base_form);

  // A record (an entry of an array of tuples, a mapping of field names) as
  // the tuple of its fields in the order of its tuple type, nested records
  // too; nullopt when no declared tuple type fits it.
  std::optional<Value> record_as_tuple(const Value& record, const Value& sem_type, int depth);

  // True while a field access is being evaluated further up the stack: only
  // then may a handler's value be a mapping.
  bool in_field_access() const { return field_access_depth_ > 0; }

 private:
  LinearForm add_or_sub(const Value& left, const Value& right, const Value& env, bool subtract);
  static void combine(LinearForm& acc, LinearForm&& r, bool subtract);
  Value index_arithmetic(const Value& dim_expr, const Value& env);
  Value to_tuple_index(const Value& e, const Value& env);
  Value to_tuple_literal_element(const Value& e, const Value& env);
  std::vector<Value> position_conversion(const Value& decl, const Value& name, const std::vector<Value>& values,
                                         bool& converted);

  int depth_ = 0;
  int field_access_depth_ = 0;
};

// Deepest nesting of evaluations before a RecursionError.
inline constexpr int kMaxEvalDepth = 1000;

}  // namespace zarvo::sparse
