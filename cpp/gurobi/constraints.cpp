#include "gurobi/constraints.hpp"

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "gurobi/generator.hpp"
#include "gurobi/reification.hpp"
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
  std::size_t position = 0;
  for (const Value& node : constraints.items())
    generate_single_constraint(node, std::string("c").append(std::to_string(position++)), Value::dict());
  g_.add_code_line("");
}

void Constraints::generate_single_constraint(const Value& node, const std::string& prefix, const Value& its) {
  Restore<Value> label(g_.active_label_name_expr);
  const Value& active = g_.active_label_name_expr;
  if (node.is_dict() && node.has("label") && (active.is_none() || (active.is_str() && active.as_str().empty())))
    g_.active_label_name_expr = Value::str(sparse::script_literal(*node.get("label")));
  const std::string kind = py_str(at(node, "type"));
  if (kind == "constraint") return constraint_constraint(node, prefix, its);
  if (kind == "forall_constraint") return constraint_forall(node, prefix, its);
  throw NotImplementedError("Constraint type '" + kind + "' is not supported by the Gurobi code generator.");
}

std::string Constraints::format_name_expr(const std::string& base_prefix, const std::string& suffix) {
  const Value& label = g_.active_label_name_expr;
  if (label.is_str() && !label.as_str().empty()) {
    if (suffix.empty()) return label.as_str();
    return "(" + label.as_str() + " + " + str_repr(suffix) + ")";
  }
  return str_repr(base_prefix + suffix);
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

}  // namespace

void Constraints::constraint_constraint(const Value& node, const std::string& prefix, const Value& its) {
  const std::string op = Expressions::operator_text(at(node, "op"));
  if (!is_comparison_op(op)) throw ValueError("Unsupported comparison operator in constraint: " + op);
  emit_comparison(op, at(node, "left"), at(node, "right"), prefix, its);
}

void Constraints::emit_comparison(const std::string& op, const Value& left, const Value& right,
                                  const std::string& prefix, const Value& its) {
  Reification& reif = g_.reification();
  const Value l_node = unwrap_paren(left);
  const Value r_node = unwrap_paren(right);
  const std::string name = format_name_expr(prefix);
  // A truth side compared with a truth literal: the side itself, or its
  // negation ((c) == false and (c) != true are "not c").
  if (op == "==" || op == "!=") {
    const bool literal_right = node_type(r_node) == "boolean_literal" && Reification::is_boolean_expr_node(l_node);
    const bool literal_left = !literal_right && node_type(l_node) == "boolean_literal" &&
                              Reification::is_boolean_expr_node(r_node);
    if (literal_right || literal_left) {
      const Value& truth_side = literal_right ? l_node : r_node;
      const Value& literal = literal_right ? r_node : l_node;
      const bool holds = literal.get_or("value", Value()).truthy() == (op == "==");
      const std::string_view kind = node_type(truth_side);
      if (kind == "binop" || kind == "constraint") {
        const std::string inner = Expressions::operator_text(at(truth_side, "op"));
        return emit_comparison(holds ? inner : negated(inner), at(truth_side, "left"), at(truth_side, "right"), prefix,
                               its);
      }
      if (kind == "boolean_literal") {
        g_.use_logic_helpers();
        const std::string value = truth_side.get_or("value", Value()).truthy() ? "1" : "0";
        g_.add_code_line("_zv_require(" + value + ", " + (holds ? "1" : "0") + ", '==', " + name + ")");
        return;
      }
      const std::string value = reif.boolean_expr_to_binary_expr(truth_side, its, prefix);
      g_.add_code_line("model.addConstr(" + value + " == " + (holds ? "1" : "0") + ", name=" + name + ")");
      return;
    }
  }
  // A truth side in a relation stands for its 0/1 value.
  auto side = [&](const Value& raw, const Value& unwrapped) {
    if (Reification::is_boolean_expr_node(unwrapped)) return reif.boolean_expr_to_binary_expr(unwrapped, its, prefix);
    return g_.expressions().traverse(raw, its);
  };
  std::string l = side(left, l_node);
  std::string r = side(right, r_node);
  // Strict comparisons and disequalities take their form when the script
  // runs: rounded on whole-valued sides, shifted by EPS on continuous ones;
  // so do comparisons between data only, which gurobipy cannot add as rows.
  const bool on_variables = reif.depends_on_decision_var(left) || reif.depends_on_decision_var(right) ||
                            Reification::is_boolean_expr_node(l_node) || Reification::is_boolean_expr_node(r_node);
  if (op == "<" || op == ">" || op == "!=" || !on_variables) {
    g_.use_logic_helpers();
    g_.add_code_line("_zv_require(" + l + ", " + r + ", " + str_repr(op) + ", " + name + ")");
    return;
  }
  g_.add_code_line("model.addConstr(" + l + " " + op + " " + r + ", name=" + name + ")");
}

std::string Constraints::index_condition(const Value& node, const Value& its) {
  if (!node.is_dict()) return sparse::script_literal(node);
  const std::string kind = py_str(field(node, "type"));
  auto sub = [&](const char* key) { return index_condition(node.get_or(key, Value()), its); };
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
  if (kind == "binop") {
    std::string l = sub("left");
    std::string r = sub("right");
    return "(" + l + " " + name_text(field(node, "op")) + " " + r + ")";
  }
  if (kind == "sum")
    throw NotImplementedError("Counting sums in index conditions are not supported by the Gurobi code generator yet.");
  return g_.expressions().traverse(node, its, true);
}

void Constraints::constraint_forall(const Value& node, const std::string& prefix, const Value& its) {
  const Value& iterators = at(node, "iterators");
  const Value index_constraint = node.get_or("index_constraint", Value());
  if (!iterators.is_sequence() || iterators.items().empty())
    throw SemanticError("A forall constraint needs at least one iterator.", node.get_or("lineno", Value()));
  std::vector<std::string> loop_vars, loop_ranges;
  Value range_its = Value::dict();
  if (its.is_dict())
    for (const auto& [key, v] : its.as_dict().items()) range_its.as_dict().set(key, v);
  for (const Value& it : iterators.items()) {
    const Value& rng = at(it, "range");
    loop_ranges.push_back(g_.expressions().iteration_range(rng, range_its, "forall"));
    loop_vars.push_back(g_.script_name(name_text(at(it, "iterator"))));
    range_its.as_dict().set(at(it, "iterator"), Value::str(loop_vars.back()));
  }
  const int level = g_.indent_level;
  // Real loops of the script: nested where a range reads an earlier loop
  // variable, one header over itertools.product otherwise.
  Reification::LoopGuard loops(g_, loop_vars, loop_ranges, false);
  Value scope = Value::dict();
  if (its.is_dict())
    for (const auto& [k, v] : its.as_dict().items()) scope.as_dict().set(k, v);
  std::size_t k = 0;
  for (const Value& it : iterators.items()) scope.as_dict().set(at(it, "iterator"), Value::str(loop_vars[k++]));

  Restore<std::optional<Value>> ranges_guard(g_.active_iterator_ranges);
  Value active = Value::dict();
  if (g_.active_iterator_ranges)
    for (const auto& [key, v] : g_.active_iterator_ranges->as_dict().items()) active.as_dict().set(key, v);
  for (std::size_t j = 0; j < loop_vars.size(); ++j)
    active.as_dict().set(Value::str(loop_vars[j]), Value::str(loop_ranges[j]));
  g_.active_iterator_ranges = active;

  if (!index_constraint.is_none()) {
    g_.add_code_line("if " + index_condition(index_constraint, scope) + ":");
    g_.indent_level += 1;
  }
  Restore<std::optional<int>> depth_guard(g_.materialized_loop_depth);
  g_.materialized_loop_depth = g_.materialized_loop_depth.value_or(0) + 1;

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
    generate_single_constraint(inner, inner_prefix, scope);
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
  g_.indent_level = level;
}

}  // namespace zarvo::gurobi
