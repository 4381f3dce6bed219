#include "gurobi/constraints.hpp"
#include "gurobi/term_count.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "core/whole_place.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "gurobi/loop_reach.hpp"
#include "gurobi/reification.hpp"
#include "rules/index_reach.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi {

using sparse::field;
using sparse::node_type;
using sparse::unwrap_paren;

namespace {

// Restores a field when the scope that changed it ends, normally or not.
template <class T>
struct Restore {
  T& slot;
  T saved;
  explicit Restore(T& s) : slot(s), saved(s) {}
  ~Restore() { slot = saved; }
};

}  // namespace

void Constraints::generate_constraints(const Value& constraints) {
  g_.add_code_line("# Constraints");
  if (!constraints.is_sequence())
    throw TypeError(std::string("'") + constraints.type_name() + "' object is not iterable");
  // The rows of every constraint stay in the solver until the solve: their
  // entries are counted together before the first row is written.
  check_row_entries(g_, constraints);
  std::size_t position = 0;
  for (const Value& node : constraints.items()) {
    const Value line = node.is_dict() ? node.get_or("lineno", Value()) : Value();
    g_.mark_model_line(line);
    try {
      generate_single_constraint(node, std::string("c").append(std::to_string(position++)), Value::dict());
    } catch (...) {
      // An error deep inside a constraint names the constraint's line.
      rethrow_at_line(line);
    }
  }
  g_.add_code_line("");
}

void Constraints::generate_single_constraint(const Value& node, const std::string& prefix, const Value& its) {
  Restore<Value> label(g_.active_label_name_expr);
  const Value& active = g_.active_label_name_expr;
  if (node.is_dict() && node.has("label") && (active.is_none() || (active.is_str() && active.as_str().empty()))) {
    g_.active_label_name_expr = Value::str(sparse::script_literal(*node.get("label")));
  }
  const std::string kind = py_str(at(node, "type"));
  if (kind == "constraint") return constraint_constraint(node, prefix, its);
  if (kind == "forall_constraint") return constraint_forall(node, prefix, its);
  if (kind == "implication_constraint") return constraint_implication(node, prefix, its);
  throw NotImplementedError("Constraint type '" + kind + "' is not supported by the Gurobi code generator.");
}

std::string Constraints::format_name_expr(const std::string& base_prefix, const std::string& suffix) {
  const Value& label = g_.active_label_name_expr;
  const bool labelled = label.is_str() && !label.as_str().empty();
  std::string name;
  if (!labelled) name = str_repr(base_prefix + suffix);
  else if (suffix.empty()) name = label.as_str();
  else name = "(" + label.as_str() + " + " + str_repr(suffix) + ")";
  // Rows made in the script's loops carry the same name on every pass
  // (gurobipy takes repeated names); a label template names each pass.
  return name;
}

namespace {

bool is_comparison_op(const std::string& op) {
  return op == ">=" || op == "<=" || op == "==" || op == "!=" || op == ">" || op == "<";
}

// The operator of the comparison that holds exactly when `op` does not.
std::string negated(const std::string& op) {
  if (op == ">=") return "<";
  if (op == ">") return "<=";
  if (op == "<=") return ">";
  if (op == "<") return ">=";
  if (op == "==") return "!=";
  return "==";
}

// A sum whose body is a comparison other than "!=": a count of the terms
// that hold.
bool is_sum_of_comparisons(const Value& node) {
  const Value sum = unwrap_paren(node);
  if (node_type(sum) != "sum") return false;
  const Value body = unwrap_paren(sum.get_or("expression", Value()));
  const std::string_view kind = node_type(body);
  if (kind != "binop" && kind != "constraint") return false;
  const std::string op = Expressions::operator_text(body.get_or("op", Value()));
  return op == ">=" || op == ">" || op == "<=" || op == "<" || op == "==";
}

}  // namespace

void Constraints::constraint_constraint(const Value& node, const std::string& prefix, const Value& its) {
  const std::string op = Expressions::operator_text(at(node, "op"));
  if (!is_comparison_op(op)) throw ValueError("Unsupported comparison operator in constraint: " + op);
  emit_comparison(op, at(node, "left"), at(node, "right"), prefix, its);
}

void Constraints::emit_comparison(const std::string& op_in, const Value& left_in, const Value& right_in,
                                  const std::string& prefix, const Value& its) {
  Reification& reif = g_.reification();
  std::string op = op_in;
  Value left = left_in, right = right_in;
  Value l_node = unwrap_paren(left);
  Value r_node = unwrap_paren(right);
  const std::string name = format_name_expr(prefix);
  // A comparison stated equal to true is that comparison (once: its sides
  // are not looked at again).
  auto is_true = [](const Value& n) {
    const Value v = n.get_or("value", Value());
    return node_type(n) == "boolean_literal" && v.is_bool() && v.as_bool();
  };
  auto is_comparison = [](const Value& n) {
    const std::string_view kind = node_type(n);
    if (kind != "binop" && kind != "constraint") return false;
    const std::string o = sparse::op_of(n);
    return o == ">=" || o == "<=" || o == "==" || o == ">" || o == "<";
  };
  if (op == "==" && (is_true(r_node) || is_true(l_node))) {
    const Value* inner = is_true(r_node) && is_comparison(l_node)   ? &l_node
                         : is_true(l_node) && is_comparison(r_node) ? &r_node
                                                                    : nullptr;
    if (inner) {
      const Value comparison = *inner;
      op = Expressions::operator_text(at(comparison, "op"));
      left = at(comparison, "left");
      right = at(comparison, "right");
      l_node = unwrap_paren(left);
      r_node = unwrap_paren(right);
    }
  }
  // A truth side stated equal to a truth literal: its 0/1 value equals 1 or 0.
  if (op == "==") {
    const bool literal_right = node_type(r_node) == "boolean_literal" && Reification::is_boolean_expr_node(l_node);
    const bool literal_left = !literal_right && node_type(l_node) == "boolean_literal" &&
                              Reification::is_boolean_expr_node(r_node);
    if (literal_right || literal_left) {
      const Value& truth_side = literal_right ? l_node : r_node;
      const bool target = (literal_right ? r_node : l_node).get_or("value", Value()).truthy();
      // Two truth literals give the row of two numbers ("1 == 1"), which
      // gurobipy takes as a row that always holds, or that never does.
      const std::string value = reif.boolean_expr_to_binary_expr(truth_side, its, prefix);
      g_.add_code_line("model.addConstr(" + value + " == " + (target ? "1" : "0") + ", name=" + name + ")");
      return;
    }
  }
  // Two binaries differ exactly when they sum to 1 (the row keeps the
  // constraint's own name whatever its label).
  if (op == "!=" && reif.is_bool_dvar_node(left) && reif.is_bool_dvar_node(right)) {
    std::string l = g_.expressions().traverse(left, its);
    std::string r = g_.expressions().traverse(right, its);
    g_.add_code_line("model.addConstr(" + l + " + " + r + " == 1, name='" + prefix + "_xor')");
    return;
  }
  if (op == "==" && reified_count(l_node, r_node, prefix, its)) return;
  // A count of the comparisons that hold, bounded by a number.
  const std::string row_name =
      op != "!=" && node_type(right) == "number" && is_sum_of_comparisons(left) ? format_name_expr(prefix, "_card")
                                                                                : name;
  // A truth side in a relation stands for its 0/1 value.
  auto side = [&](const Value& raw, const Value& unwrapped) {
    if (Reification::is_boolean_expr_node(unwrapped)) return reif.truth_tree_value(unwrapped, its, prefix);
    Expressions::RowSideScope row(g_.expressions(), raw);
    return g_.expressions().traverse(raw, its);
  };
  // Whole constants that gurobipy would add up in doubles past 2^53: the row
  // as (its terms on columns) op (its other terms brought to the right: the
  // whole data added up here exactly, the loop values and sums of data
  // worked out by the script, where Python adds whole numbers exactly).
  std::string l, r;
  const std::optional<Expressions::ExactSides> exact = g_.expressions().exact_sides(left, right, its);
  if (exact) {
    l = exact->left;
    r = exact->right;
  } else {
    l = side(left, l_node);
    r = side(right, r_node);
  }
  const bool on_variables = reif.depends_on_decision_var(left) || reif.depends_on_decision_var(right) ||
                            Reification::is_boolean_expr_node(l_node) || Reification::is_boolean_expr_node(r_node);
  if (!on_variables && op != "!=" && op != "<" && op != ">") {
    // Data alone: the comparison is a truth value when the script runs (or a
    // row of constants where a side is gurobipy's sum of numbers), which
    // gurobipy takes as a row that always holds, or that never does.
    g_.add_code_line("model.addConstr(" + l + " " + op + " " + r + ", name=" + row_name + ")");
    return;
  }
  if (!on_variables) {
    // Data alone, strict or a disequality: the script tells whether it holds,
    // exactly (a strict row shifted by EPS would refuse data within EPS of the
    // bound); one that does not is a row that no point meets. A side of data
    // may be gurobipy's sum of numbers: the difference is read as a number.
    g_.add_code_line("if not (gp.LinExpr(" + l + " - " + r + ").getConstant() " + op + " 0):");
    g_.indent_level += 1;
    g_.add_code_line("model.addConstr(gp.LinExpr() >= 1, name=" + row_name + ")");
    g_.indent_level -= 1;
    return;
  }
  if (op != "!=" && op != "<" && op != ">") {
    g_.add_code_line("model.addConstr(" + l + " " + op + " " + r + ", name=" + row_name + ")");
    return;
  }
  // Disequalities and strict rows are separated by the range of their sides.
  // The range is added up in doubles: widened by their rounding, the big-M
  // cuts no point of the row.
  SideRange d = g_.side_ranges().difference(left, right, its);
  if (exact) d.widen(exact->rounding());
  const Reification::Separation sep = Reification::separation_of(d);
  if (op == "!=") {
    // A flag picks the side that is the larger: the sides differ by at least
    // one unit of a whole-valued side (EPS on a continuous one).
    const std::string delta = "neq_flag_" + prefix;
    const bool in_loop = its.is_dict() && its.as_dict().size() > 0;
    g_.note_integer_column();
    g_.add_code_line(delta + " = model.addVar(vtype=GRB.BINARY" + (in_loop ? "" : ", name='" + delta + "'") + ")");
    const double g = (!d.continuous && d.scale && *d.scale == 1.0) ? 1.0 : sep.gap;
    const std::string G = g == 1.0 ? "1" : Reification::number(g);
    const std::string n1 = format_name_expr(prefix, "_neq1"), n2 = format_name_expr(prefix, "_neq2");
    if (d.bounded()) {
      const std::string M = float_repr(Reification::big_m(d));
      g_.add_code_line("model.addConstr(" + l + " - " + r + " + " + M + " * " + delta + " >= " + G + ", name=" + n1 + ")");
      g_.add_code_line("model.addConstr(" + r + " - " + l + " + " + M + " * (1 - " + delta + ") >= " + G + ", name=" +
                       n2 + ")");
    } else {
      g_.add_code_line("model.addGenConstrIndicator(" + delta + ", 0, " + l + " - " + r + " >= " + G + ", name=" + n1 +
                       ")");
      g_.add_code_line("model.addGenConstrIndicator(" + delta + ", 1, " + r + " - " + l + " >= " + G + ", name=" + n2 +
                       ")");
    }
    return;
  }
  // "<" and ">". A count of comparisons is whole: more than k is at least k + 1.
  const Value k = node_type(right) == "number" ? right.get_or("value", Value()) : Value();
  if (is_sum_of_comparisons(left) && k.is_int() && k.as_int() > std::numeric_limits<std::int64_t>::min() &&
      k.as_int() < std::numeric_limits<std::int64_t>::max()) {
    const std::int64_t bound = k.as_int() + (op == ">" ? 1 : -1);
    g_.add_code_line("model.addConstr(" + l + (op == ">" ? " >= " : " <= ") + std::to_string(bound) + ", name=" +
                     row_name + ")");
    return;
  }
  g_.add_code_line("model.addConstr(" + strict_text(l, op, r, sep.gap) + ", name=" + row_name + ")");
}

std::string Constraints::strict_text(const std::string& l, const std::string& op, const std::string& r, double gap) {
  if (op == ">") return l + " >= (" + r + ") + " + float_repr(gap);
  if (op == "<") return l + " <= (" + r + ") - " + float_repr(gap);
  return l + " " + op + " " + r;
}

bool Constraints::reified_count(const Value& left, const Value& right, const std::string& prefix, const Value& its) {
  Reification& reif = g_.reification();
  const std::string_view kind = node_type(right);
  if (!reif.is_bool_dvar_node(left) || (kind != "binop" && kind != "constraint")) return false;
  const std::string op = Expressions::operator_text(right.get_or("op", Value()));
  const Value sum = unwrap_paren(right.get_or("left", Value()));
  const Value bound = right.get_or("right", Value());
  if ((op != ">=" && op != ">") || !is_sum_of_comparisons(sum) || node_type(bound) != "number") return false;
  const Value k = bound.get_or("value", Value());
  if (!k.is_int() && !k.is_float()) return false;
  // The least count that makes the comparison hold: a count is whole, so
  // count >= 2.5 is count >= 3 and count > 2.5 is count >= 3.
  std::string least;
  if (k.is_int()) {
    if (op == ">" && k.as_int() == std::numeric_limits<std::int64_t>::max()) return false;
    least = std::to_string(k.as_int() + (op == ">" ? 1 : 0));
  } else {
    const double v = k.as_float();
    if (!std::isfinite(v)) return false;
    least = float_repr(op == ">" ? std::floor(v) + 1.0 : std::ceil(v));
  }
  g_.expressions().traverse(sum, its);
  const auto record = g_.expressions().comparison_sum_record(sum);
  if (!record) return false;
  const auto [list, count] = reif.comparison_sum_accessors(*record);
  const std::string b = g_.expressions().traverse(left, its);
  // b = 1 needs at least `least` terms to hold, b = 0 at most least - 1.
  // The comment names a comparison that the parser kept as an expression.
  g_.add_code_line(std::string(kind == "binop" ? "# Reified cardinality (binop): " : "# Reified cardinality: ") + b +
                   " == (sum(comparisons) >= " + least + ")");
  g_.add_code_line("model.addConstr(" + least + " * " + b + " - gp.quicksum(" + list + ") <= 0, name=" +
                   format_name_expr(prefix, "_reif_card1") + ")");
  g_.add_code_line("model.addConstr(gp.quicksum(" + list + ") - (" + least + "-1) - (" + count + " - " + least +
                   " + 1) * " + b + " <= 0, name=" + format_name_expr(prefix, "_reif_card2") + ")");
  return true;
}

namespace {

bool is_logic_kind(std::string_view kind) { return kind == "and" || kind == "or" || kind == "not"; }

// Whether one side of an implication is a tree of and, or, not (parentheses
// allowed), or such a tree stated equal to a truth literal on its right.
bool is_composite_boolean(const Value& side) {
  Value node = side;
  while (sparse::type_is(node, "parenthesized_expression")) node = field(node, "expression");
  if (!node.is_dict()) return false;
  const std::string_view kind = node_type(node);
  if (is_logic_kind(kind)) return true;
  if (kind != "constraint" || !sparse::text_is(field(node, "op"), "==")) return false;
  const Value left = field(node, "left");
  if (!left.is_dict() || !is_logic_kind(node_type(left))) return false;
  const Value right = field(node, "right");
  return !right.is_dict() || node_type(right) == "boolean_literal";
}

// A truth literal side as the constraint "literal == true".
Value wrap_boolean_literal_as_constraint(const Value& node) {
  if (node_type(node) != "boolean_literal") return node;
  Value truth = Value::dict();
  truth.as_dict().set(Value::str("type"), Value::str("boolean_literal"));
  truth.as_dict().set(Value::str("value"), Value::boolean(true));
  truth.as_dict().set(Value::str("sem_type"), Value::str("boolean"));
  Value wrapped = Value::dict();
  wrapped.as_dict().set(Value::str("type"), Value::str("constraint"));
  wrapped.as_dict().set(Value::str("op"), Value::str("=="));
  wrapped.as_dict().set(Value::str("left"), node);
  wrapped.as_dict().set(Value::str("right"), truth);
  return wrapped;
}

}  // namespace

// The operands, the operator and the operand texts of one side of an
// implication, a constraint or a comparison. A comparison stated equal to a
// truth literal (the parser's form of a truth side) is that comparison, or
// its negation where it is stated false; a truth value compared otherwise
// stands for its 0/1 value.
Constraints::ImplicationSide Constraints::extract_linear_constraint(const Value& node, const Value& its) {
  ImplicationSide side;
  const std::string_view kind = node_type(node);
  auto own_parts = [&] {
    side.left = at(node, "left");
    side.right = at(node, "right");
    side.op = Expressions::operator_text(at(node, "op"));
  };
  if (kind == "constraint") {
    Value left = at(node, "left");
    if (node_type(left) == "parenthesized_expression") left = at(left, "expression");
    const Value outer_right = node.get_or("right", Value());
    const std::string outer_op = Expressions::operator_text(node.get_or("op", Value()));
    if (node_type(left) == "binop" && sparse::text_is(field(left, "sem_type"), "boolean") &&
        (outer_op == "==" || outer_op == "!=") && node_type(outer_right) == "boolean_literal" &&
        is_comparison_op(sparse::op_of(left))) {
      side.left = at(left, "left");
      side.right = at(left, "right");
      side.op = Expressions::operator_text(at(left, "op"));
      if (outer_right.get_or("value", Value()).truthy() != (outer_op == "==")) side.op = negated(side.op);
    } else {
      own_parts();
    }
  } else if (kind == "binop") {
    own_parts();
  } else {
    throw ValueError("Implication constraints must be between constraints or binops.");
  }
  if (auto exact = g_.expressions().exact_sides(side.left, side.right, its)) {
    side.left_expr = std::move(exact->left);
    side.right_expr = std::move(exact->right);
    side.rounding = exact->rounding();
    return side;
  }
  Reification& reif = g_.reification();
  auto text = [&](const Value& operand) {
    return Reification::is_boolean_expr_node(operand) ? reif.truth_number(operand, its)
                                                      : g_.expressions().traverse(operand, its);
  };
  side.left_expr = text(side.left);
  side.right_expr = text(side.right);
  return side;
}

// `A => C`: the consequent holds whenever the antecedent does. A side that
// is a tree of and, or, not makes both sides binaries, the antecedent's at
// most the consequent's. Otherwise, in this order: a binary consequent at 1
// under a ">" or ">=" antecedent is one indicator on its contrapositive; a
// binary antecedent at a value is one indicator on the consequent; any other
// antecedent gets a flag that is 1 exactly when it holds, and the
// consequent's rows hold whenever the flag is 1.
void Constraints::constraint_implication(const Value& node, const std::string& prefix, const Value& its) {
  Reification& reif = g_.reification();
  if (is_composite_boolean(at(node, "antecedent")) || is_composite_boolean(at(node, "consequent"))) {
    const std::string a = reif.implication_binary(at(node, "antecedent"), its, prefix);
    const std::string c = reif.implication_binary(at(node, "consequent"), its, prefix);
    g_.add_code_line("model.addConstr(" + a + " <= " + c + ", name=" + format_name_expr(prefix, "_impl_bin") + ")");
    return;
  }
  const Value antecedent = wrap_boolean_literal_as_constraint(at(node, "antecedent"));
  const Value consequent = wrap_boolean_literal_as_constraint(at(node, "consequent"));
  const ImplicationSide ant = extract_linear_constraint(antecedent, its);
  const ImplicationSide cons = extract_linear_constraint(consequent, its);
  auto five = [](const std::string& op) { return op == "==" || op == ">=" || op == ">" || op == "<=" || op == "<"; };
  // The consequent fixes a binary decision variable to 1.
  auto binary_one = [&] {
    if (cons.op != "==" || !reif.is_bool_dvar_node(cons.left)) return false;
    const std::string_view kind = node_type(cons.right);
    if (kind == "number") return sparse::py_float(cons.right.get_or("value", Value::integer(0))) == 1.0;
    const Value v = field(cons.right, "value");
    return kind == "boolean_literal" && v.is_bool() && v.as_bool();
  };
  if (binary_one() && (ant.op == ">" || ant.op == ">=") && node_type(ant.right) == "number") {
    // Where the binary is 0 the antecedent fails: L <= R for ">"; for ">=",
    // L < R, that is L at most R less the separation of L - R (EPS, or one
    // unit of a whole-valued side whose units are finer).
    std::string bound = ant.right_expr;
    if (ant.op == ">=") {
      const double gap = Reification::separation_of(g_.side_ranges().difference(ant.left, ant.right, its)).gap;
      // The number written on the right, less the gap; the right side's text
      // less it where that is not a number (or holds the constants brought
      // there from both sides).
      bound = "(" + ant.right_expr + " - " + float_repr(gap) + ")";
      if (ant.rounding == 0.0) {
        try {
          bound = float_repr(sparse::py_float(ant.right.get_or("value", Value::integer(0))) - gap);
        } catch (const ValueError&) {
        } catch (const TypeError&) {
        }
      }
    }
    const std::string name = format_name_expr(prefix, ant.op == ">" ? "_indicator_contra" : "_indicator_contra_ge");
    g_.add_code_line("model.addGenConstrIndicator(" + cons.left_expr + ", 0, " + ant.left_expr + " <= " + bound +
                     ", name=" + name + ")");
    return;
  }
  if ((ant.op == "==" || ant.op == ">=" || ant.op == "<=") && reif.is_bool_dvar_node(ant.left)) {
    // The binary on the left at a value: 0 or 1 for "==", 1 for ">=", 0 for
    // "<=". Any other constant, or none, leaves it to the flag.
    std::optional<int> trigger;
    if (const Value* v = ant.right.is_dict() ? ant.right.get("value") : nullptr) {
      try {
        const double k = sparse::py_float(*v);
        if (ant.op == "==" && (k == 0.0 || k == 1.0)) trigger = static_cast<int>(k);
        else if (ant.op == ">=" && k == 1.0) trigger = 1;
        else if (ant.op == "<=" && k == 0.0) trigger = 0;
      } catch (const ValueError&) {
      } catch (const TypeError&) {
      }
    }
    if (trigger && five(cons.op)) {
      const Reification::Separation sep =
          Reification::separation_of(g_.side_ranges().difference(cons.left, cons.right, its));
      g_.add_code_line("model.addGenConstrIndicator(" + ant.left_expr + ", " + std::to_string(*trigger) + ", " +
                       strict_text(cons.left_expr, cons.op, cons.right_expr, sep.gap) + ", name=" +
                       format_name_expr(prefix, "_indicator") + ")");
      return;
    }
  }
  // The antecedent flag, 1 exactly when the antecedent holds, then the
  // consequent's rows on the flag.
  const std::string flag = "implication_flag_" + prefix;
  const bool in_loop = its.is_dict() && its.as_dict().size() > 0;
  g_.note_integer_column();
  if (in_loop)
    g_.add_code_line(flag + " = model.addVar(vtype=GRB.BINARY)  # 1 if antecedent true (auto-named inside loop)");
  else
    g_.add_code_line(flag + " = model.addVar(vtype=GRB.BINARY, name='" + flag + "')  # 1 if antecedent true");
  {
    SideRange d = g_.side_ranges().difference(ant.left, ant.right, its);
    d.widen(ant.rounding);
    Reification::Separation sep = g_.reification().separation_at(ant.op, ant.left, ant.right, d, ant.rounding, its);
    // An equal antecedent sets the flag within EQ_TOL: the band only adds
    // points where the consequent holds.
    sep.band = EQ_TOL;
    const Reification::Readings rd = Reification::readings(ant.op, sep);
    const std::string D = "(" + ant.left_expr + " - " + ant.right_expr + ")";
    auto ind = [&](int when, const std::string& relation, const std::string& suffix) {
      g_.add_code_line("model.addGenConstrIndicator(" + flag + ", " + std::to_string(when) + ", " + relation +
                       ", name=" + format_name_expr(prefix, suffix) + ")");
    };
    auto num = Reification::number;
    // The flag at 1 where the antecedent holds, at 0 where it does not.
    if (const char* tag = Reification::inequality_tag(ant.op)) {
      const bool above = ant.op[0] == '>';
      ind(1, D + (above ? " >= " : " <= ") + rd.holds, "_ant_" + std::string(tag) + "_ind1");
      // A strict comparison fails where D is at most (least) 0.
      const std::string fails = ant.op.size() == 1 ? "0.0" : rd.fails;
      ind(0, D + (above ? " <= " : " >= ") + fails, "_ant_" + std::string(tag) + "_ind0");
    } else if (ant.op == "==") {
      // "==": within the band where the flag is 1; apart by at least the
      // separation, on one of two sides, where it is 0.
      const std::string T = rd.holds;
      const std::string A = sep.above_text(), B = sep.below_text();
      const std::string side = flag + "_side";
      if (d.bounded()) {
        const std::string M = float_repr(Reification::big_m(d));
        auto row = [&](const std::string& relation, const std::string& suffix) {
          g_.add_code_line("model.addConstr(" + relation + ", name=" + format_name_expr(prefix, suffix) + ")");
        };
        row(D + " <= " + T + " + " + M + " * (1 - " + flag + ")", "_ant_eq1");
        row("-" + D + " <= " + T + " + " + M + " * (1 - " + flag + ")", "_ant_eq2");
        row(D + " >= " + num(-sep.band) + " - " + M + " * (1 - " + flag + ")", "_ant_eq3");
        row("-" + D + " >= " + num(-sep.band) + " - " + M + " * (1 - " + flag + ")", "_ant_eq4");
        g_.note_integer_column();
        g_.add_code_line(side + " = model.addVar(vtype=GRB.BINARY)");
        row(D + " >= " + A + " - " + M + " * (1 - " + side + ") - " + M + " * " + flag, "_ant_eq5");
        row("-" + D + " >= " + B + " - " + M + " * " + side + " - " + M + " * " + flag, "_ant_eq6");
      } else {
        ind(1, D + " <= " + T, "_ant_eq1");
        ind(1, "-" + D + " <= " + T, "_ant_eq2");
        const std::string other = flag + "_other";
        g_.note_integer_column();
        g_.add_code_line(side + " = model.addVar(vtype=GRB.BINARY)");
        g_.note_integer_column();
        g_.add_code_line(other + " = model.addVar(vtype=GRB.BINARY)");
        g_.add_code_line("model.addConstr(" + side + " + " + other + " + " + flag + " == 1, name=" +
                         format_name_expr(prefix, "_ant_eq_pick") + ")");
        g_.add_code_line("model.addGenConstrIndicator(" + side + ", 1, " + D + " >= " + A + ", name=" +
                         format_name_expr(prefix, "_ant_eq5") + ")");
        g_.add_code_line("model.addGenConstrIndicator(" + other + ", 1, -" + D + " >= " + B + ", name=" +
                         format_name_expr(prefix, "_ant_eq6") + ")");
      }
    } else {
      throw ValueError("Unsupported antecedent operator in implication: " + ant.op);
    }
  }
  if (!five(cons.op)) throw ValueError("Unsupported consequent operator in implication: " + cons.op);
  const std::string& cl = cons.left_expr;
  const std::string& cr = cons.right_expr;
  SideRange d = g_.side_ranges().difference(cons.left, cons.right, its);
  d.widen(cons.rounding);
  const Reification::Separation sep = Reification::separation_of(d);
  // An equality that the flag pushes one way only is held exactly: a band of
  // EQ_TOL would let the consequent stand off its value, and the point
  // returned break the model's own equality.
  const std::string L = cl, R = cr, E = Reification::number(sep.gap), T = "0";
  struct ConsRow {
    std::string first, second, sense, bound, suffix;
  };
  std::vector<ConsRow> rows;
  if (cons.op == "==") {
    rows = {{L, R, " <= ", T, "_cons_eq1"}, {R, L, " <= ", T, "_cons_eq2"},
            {L, R, " >= ", T, "_cons_eq3"}, {R, L, " >= ", T, "_cons_eq4"}};
  } else if (cons.op == ">=") {
    rows = {{L, R, " >= ", "0", "_cons_ge"}};
  } else if (cons.op == ">") {
    rows = {{L, R, " >= ", E, "_cons_gt"}};
  } else if (cons.op == "<=") {
    rows = {{L, R, " <= ", "0", "_cons_le"}};
  } else {
    rows = {{L, R, " <= ", "-" + E, "_cons_lt"}};
  }
  if (d.bounded()) {
    // Relaxed by M where the flag is 0.
    const std::string M = float_repr(Reification::big_m(d));
    for (const ConsRow& row : rows) {
      const bool at_least = row.sense == " >= ";
      std::string bound = row.bound == "0" ? "" : row.bound + (at_least ? " - " : " + ");
      if (row.bound == "0") bound = at_least ? "-" : "";
      g_.add_code_line("model.addConstr(" + row.first + " - " + row.second + row.sense + bound + M + " * (1 - " + flag +
                       "), name=" + format_name_expr(prefix, row.suffix) + ")");
    }
  } else {
    // A side without a finite bound: the rows as indicators on the flag.
    for (const ConsRow& row : rows)
      g_.add_code_line("model.addGenConstrIndicator(" + flag + ", 1, " + row.first + " - " + row.second + row.sense +
                       row.bound + ", name=" + format_name_expr(prefix, row.suffix) + ")");
  }
}

std::string Constraints::index_condition(const Value& node, const Value& its) {
  if (!node.is_dict()) return sparse::script_literal(node);
  const std::string kind = py_str(field(node, "type"));
  auto sub = [&](Key key) { return index_condition(node.get_or(key, Value()), its); };
  if (kind == "boolean_literal") return field(node, "value").truthy() ? "True" : "False";
  if (kind == "number") return Expressions::number_text(field(node, "value"));
  if (kind == "string_literal") return sparse::script_literal(field(node, "value"));
  if (kind == "name") {
    const Value name = field(node, "value");
    if (const Value* it = its.is_dict() ? its.as_dict().find(name) : nullptr) return name_text(*it);
    const std::string_view dk = node_type(g_.find_declaration_by_name(name));
    if (dk == "dvar" || dk == "dvar_indexed")
      throw SemanticError("Index constraint may not reference decision variables: '" + name_text(name) + "'.",
                          node.get_or("lineno", Value()));
    return g_.script_name(name_text(name));
  }
  if (kind == "indexed_name") {
    const Value decl = g_.find_declaration_by_name(field(node, "name"));
    std::string_view dk = node_type(decl);
    if (dk == "dvar" || dk == "dvar_indexed")
      throw ValueError("Index constraint may not reference decision variables.");
    return g_.expressions().expr_indexed_name(node, its, false);
  }
  if (kind == "parenthesized_expression") return std::string("(").append(sub("expression")).append(")");
  if (kind == "not") return std::string("(not (").append(sub("value")).append("))");
  if (kind == "and" || kind == "or") {
    std::string l = sub("left");
    return "((" + l + ") " + kind + " (" + sub("right") + "))";
  }
  if (is_add_link(node))
    return g_.expressions().add_chain_text(node, [&](const Value& operand) { return index_condition(operand, its); });
  if (kind == "binop") {
    const std::string op = name_text(field(node, "op"));
    auto side = [&](Key key) {
      const Value operand = node.get_or(key, Value());
      if ((op == "==" || op == "!=") &&
          (node_type(operand) == "tuple_literal" || g_.expressions().tuple_array_fields(operand)))
        return g_.expressions().equality_side(operand, its, true);
      return index_condition(operand, its);
    };
    std::string l = side("left");
    std::string r = side("right");
    return "(" + l + " " + op + " " + r + ")";
  }
  if (kind == "sum") {
    // A sum over data in a filter: a count of the true terms when its
    // summand is a truth value, the sum of its values otherwise.
    Value local = data::copy_dict(its);
    std::string gens;
    const Value iterators = node.get_or("iterators", Value::list());  // held: the loop reads its list
    if (is_card_sum(node)) {
      const Value rng = iterators.items()[0].get_or("range", Value());
      if (node_type(rng) == "range_specifier" && node.get_or("index_constraint", Value()).is_none()) {
        // card(a..b): its count from its ends, where a loop over the range
        // would take as many steps as it has members.
        Expressions& x = g_.expressions();
        return "max(0, (" + x.range_end(at(rng, "end"), its, true) + ") - (" + x.range_end(at(rng, "start"), its, true) +
               ") + 1)";
      }
    }
    // Its loops run at every member the filter is read for: sized first.
    data::check_loop_header(g_, iterators, its, Value());
    for (const Value& it : iterators.items()) {
      const std::string range = g_.expressions().iteration_range(at(it, "range"), local, "forall");
      const std::string var = g_.script_name(name_text(at(it, "iterator")));
      gens += " for " + var + " in " + range;
      local.as_dict().set(at(it, "iterator"), Value::str(var));
    }
    const Value summand = node.get_or("expression", Value());
    std::string inner = index_condition(summand, local);
    const Value filter = node.get_or("index_constraint", Value());
    const std::string guard = filter.is_none() ? "" : " if " + index_condition(filter, local);
    if (Reification::is_boolean_expr_node(summand)) return "sum((1 if (" + inner + ") else 0)" + gens + guard + ")";
    return "sum(" + inner + gens + guard + ")";
  }
  return g_.expressions().traverse(node, its, true);
}

namespace {

// The number of combinations of a forall header when every domain is fixed
// by the model and its data (ranges with known bounds, sets with members);
// nullopt when one is known only when the script runs (a bound that reads a
// loop variable, for one).
std::optional<std::uint64_t> known_member_count(GurobiCodeGenerator& g, const Value& iterators) {
  std::uint64_t count = 1;
  for (const Value& it : iterators.items()) {
    const std::optional<std::uint64_t> n = data::known_domain_size(g, it.is_dict() ? it.get_or("range", Value()) : Value());
    if (!n) return std::nullopt;
    count = saturating_product(count, *n);
  }
  return count;
}

// The declared ranges of a decision variable or an array parameter whose
// every dimension is a range with ends known now.
std::optional<std::vector<rules::WholeRange>> declared_whole_ranges(GurobiCodeGenerator& g, const Value& name) {
  const Value decl = g.find_declaration_by_name(name);
  const Value* dims = decl.is_dict() ? decl.get("dimensions") : nullptr;
  const std::string_view kind = node_type(decl);
  const bool var = g.gurobi_var_map.as_dict().find(name) != nullptr;
  if (!dims || !dims->is_sequence() || (!var && kind.rfind("parameter_", 0) != 0)) return std::nullopt;
  std::vector<rules::WholeRange> out;
  try {
    for (const Value& dim : dims->items()) {
      const std::string_view dim_kind = node_type(dim);
      if (dim_kind != "range_index" && dim_kind != "named_range_dimension") return std::nullopt;
      const auto [lo, hi] = data::get_range_bounds(g, dim, g.data_dict);
      out.push_back({lo, hi});
    }
  } catch (const SemanticError&) {
    return std::nullopt;
  } catch (const std::runtime_error&) {  // the bounds reader's plain errors
    return std::nullopt;
  }
  return out;
}

// The error that the script meets where the forall's body reads an array
// outside its range at some member, raised before the loops are written:
// the script would meet it only after making the rows of every member
// before it. Where the data holds a value there after all, the script runs
// as written.
void raise_first_read_outside(GurobiCodeGenerator& g, const Value& forall) {
  std::vector<std::pair<Value, rules::WholeRange>> ranges;
  for (const Value& it : at(forall, "iterators").items()) {
    const Value domain = it.is_dict() ? it.get_or("range", Value()) : Value();
    const std::string_view kind = node_type(domain);
    if (kind != "range_specifier" && kind != "named_range") return;
    try {
      const auto [lo, hi] = data::get_range_bounds(g, domain, g.data_dict);
      ranges.emplace_back(it.get_or("iterator", Value()), rules::WholeRange{lo, hi});
    } catch (const SemanticError&) {
      return;
    } catch (const std::runtime_error&) {  // the bounds reader's plain errors
      return;
    }
  }
  std::vector<Value> children;
  if (const Value* one = forall.get("constraint")) children.push_back(*one);
  else if (const Value* many = forall.get("constraints"); many && many->is_sequence()) children = many->items();
  const auto found =
      rules::first_read_outside(ranges, children, [&](const Value& name) { return declared_whole_ranges(g, name); });
  if (!found) return;
  const Value& name = at(*found->read, "name");
  const Value* var = g.gurobi_var_map.as_dict().find(name);
  const std::string script = var ? name_text(*var) : g.script_name(name_text(name));
  std::string shown;
  for (std::size_t k = 0; k < found->index.size(); ++k) shown += (k ? ", " : "") + std::to_string(found->index[k]);
  const std::string keyed = "No value is given for " + script + "[" + shown +
                            "]: the index is outside the data or the declared range of '" + script + "'.";
  const Value line = children[found->child].get_or("lineno", Value());
  if (var) throw SemanticError(keyed, line);
  // Data: a mapping misses the key, a list (along ranges) the position.
  const Value* data = g.data_dict.as_dict().find(name);
  if (!data) return;
  const bool mapping = g.dict_params && g.dict_params->count(name_text(name));
  if (mapping && !data->is_dict()) return;
  if (data->is_dict()) {
    std::vector<Value> key;
    for (const std::int64_t v : found->index) key.push_back(Value::integer(v));
    const Value k = key.size() == 1 ? key[0] : Value::tuple(key);
    if (!data->as_dict().contains(k)) throw SemanticError(keyed, line);
    return;
  }
  const Value* level = data;
  for (std::size_t k = 0; k < found->index.size(); ++k) {
    if (!level->is_sequence()) return;
    const std::int64_t position = whole_place(found->ranges[k].lo, level->items().size(), found->index[k]);
    if (position < 0)
      throw SemanticError("An index of '" + script + "' is outside its data or its declared range.", line);
    level = &level->items()[static_cast<std::size_t>(position)];
  }
}

}  // namespace

void Constraints::constraint_forall(const Value& node, const std::string& prefix, const Value& its) {
  const Value& iterators = at(node, "iterators");
  const Value index_constraint = node.get_or("index_constraint", Value());
  if (!iterators.is_sequence() || iterators.items().empty())
    throw SemanticError("A forall constraint needs at least one iterator.", node.get_or("lineno", Value()));
  // A block whose members the model and its data fix now, and which has more
  // than a loop can have, is refused before its loops are written.
  // The rows that gurobipy would make (a row a member, without a filter) must
  // fit in memory as well.
  if (const std::optional<std::uint64_t> members = known_member_count(g_, iterators)) {
    if (*members > kMaxModelCount) sparse::throw_forall_size_error(node, node.get_or("lineno", Value()), *members);
    if (sparse::forall_makes_a_row_a_member(node))
      if (const std::uint64_t bytes = bytes_beyond_memory(*members, kGurobiRowBytes))
        sparse::throw_forall_size_error(node, node.get_or("lineno", Value()), *members, bytes);
  }
  // Domains that read the iterators before them, sized member by member.
  data::check_loop_header(g_, iterators, its, node.get_or("lineno", Value()));
  // The loops in its body (and filter) whose domains read its variables.
  check_inner_loops(g_, node, node.get_or("lineno", Value()));
  if (index_constraint.is_none()) raise_first_read_outside(g_, node);
  std::vector<std::string> loop_vars, loop_ranges;
  Value range_its = data::copy_dict(its);
  for (const Value& it : iterators.items()) {
    const Value& rng = at(it, "range");
    loop_ranges.push_back(g_.expressions().iteration_range(rng, range_its, "forall"));
    loop_vars.push_back(g_.script_name(name_text(at(it, "iterator"))));
    range_its.as_dict().set(at(it, "iterator"), Value::str(loop_vars.back()));
  }
  const int level = g_.indent_level;
  // Real loops of the script: one header over itertools.product where the
  // ranges are independent and few, nested otherwise (see LoopGuard).
  Reification::LoopGuard loops(g_, loop_vars, loop_ranges, false);
  Value scope = data::copy_dict(its);
  std::size_t k = 0;
  for (const Value& it : iterators.items()) scope.as_dict().set(at(it, "iterator"), Value::str(loop_vars[k++]));

  Restore<std::optional<Value>> ranges_guard(g_.active_iterator_ranges);
  SideRanges::LoopScope loop_values(g_.side_ranges(), iterators, its, index_constraint);
  Value active = g_.active_iterator_ranges ? data::copy_dict(*g_.active_iterator_ranges) : Value::dict();
  for (std::size_t j = 0; j < loop_vars.size(); ++j)
    active.as_dict().set(Value::str(loop_vars[j]), Value::str(loop_ranges[j]));
  g_.active_iterator_ranges = active;

  if (!index_constraint.is_none()) {
    g_.add_code_line("if " + index_condition(index_constraint, scope) + ":");
    g_.indent_level += 1;
  }
  Restore<std::optional<int>> depth_guard(g_.materialized_loop_depth);
  g_.materialized_loop_depth = g_.materialized_loop_depth.value_or(0) + 1;
  const std::size_t body_start = g_.lines_written();

  std::string child = prefix;
  for (const std::string& v : loop_vars) child += "_" + v;
  auto with_label = [&](const Value& inner, const std::string& inner_prefix) {
    Restore<Value> label(g_.active_label_name_expr);
    if (inner.is_dict() && inner.has("label_template")) {
      const Value& tpl = *inner.get("label_template");
      if (!tpl.is_dict()) throw TypeError("label_template must be dict");
      const Value name = tpl.get_or("name", Value::str("ct"));
      const Value idx = tpl.get_or("iterators", Value());
      std::string expr = sparse::script_literal(name);
      if (idx.is_sequence() && !idx.items().empty()) {
        std::string list;
        for (const Value& v : idx.items()) {
          const Value* mapped = scope.as_dict().find(v);
          list += (list.empty() ? "" : ", ") + (mapped ? name_text(*mapped) : g_.script_name(name_text(v)));
        }
        expr = "(" + expr + " + '[' + ','.join(str(v) for v in [" + list + "]) + ']')";
      }
      g_.active_label_name_expr = Value::str(expr);
    }
    // A constraint inside the block names its own line, in errors and in
    // the script's marks.
    const Value line = inner.is_dict() ? inner.get_or("lineno", Value()) : Value();
    if (line.truthy()) g_.mark_model_line(line);
    try {
      generate_single_constraint(inner, inner_prefix, scope);
    } catch (...) {
      rethrow_at_line(line);
    }
  };
  if (node.has("constraint")) {
    with_label(*node.get("constraint"), child);
  } else if (node.has("constraints")) {
    std::size_t i = 0;
    for (const Value& inner : node.get("constraints")->items()) {
      with_label(inner, child + "_" + std::to_string(i));
      ++i;
    }
  } else {
    throw ValueError("Forall constraint node missing 'constraint' or 'constraints' key.");
  }
  // A body that imposes nothing (`forall(i in I) { }`, `... => true`) still
  // needs a statement under its loop header.
  if (g_.lines_written() == body_start) g_.add_code_line("pass");
  g_.indent_level = level;
}

}  // namespace zarvo::gurobi
