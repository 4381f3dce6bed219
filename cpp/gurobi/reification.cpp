#include "gurobi/reification.hpp"

#include <algorithm>

#include "core/add_chain.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "gurobi/generator.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::gurobi {

using sparse::field;
using sparse::node_type;
using sparse::unwrap_paren;

namespace {

constexpr int kMaxWalkDepth = 400;

bool is_word_char(char ch) {
  return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `name` is the script name of a current iterator.
bool is_current_iterator(const Value& its, const std::string& name) {
  if (!its.is_dict()) return false;
  for (const auto& [k, v] : its.as_dict().items()) {
    (void)k;
    if (v.is_str() && v.as_str() == name) return true;
  }
  return false;
}

}  // namespace

bool mentions_name(const std::string& text, const std::string& var) {
  for (std::size_t at = text.find(var); at != std::string::npos; at = text.find(var, at + 1)) {
    const bool before = at > 0 && (is_word_char(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == '\'');
    const std::size_t end = at + var.size();
    const bool after = end < text.size() && (is_word_char(text[end]) || text[end] == '\'');
    if (!before && !after) return true;
  }
  return false;
}

Reification::LoopGuard::LoopGuard(GurobiCodeGenerator& g, const std::vector<std::string>& vars,
                                  const std::vector<std::string>& ranges, bool with_filters)
    : g_(g), level_(g.indent_level), real_size_(g.real_loop_vars.size()), context_size_(g.loop_context.size()) {
  bool dependent = with_filters;
  for (std::size_t k = 1; k < vars.size() && !dependent; ++k)
    for (std::size_t j = 0; j < k; ++j)
      if (mentions_name(ranges[k], vars[j])) dependent = true;
  auto filter_after = [&](const std::string& var) {
    if (!with_filters) return;
    for (const auto& [last, text] : g_.scope_filters)
      if (last == var) {
        g_.add_code_line("if " + text + ":");
        g_.indent_level += 1;
      }
  };
  if (vars.size() == 1 || dependent) {
    for (std::size_t k = 0; k < vars.size(); ++k) {
      g_.add_code_line("for " + vars[k] + " in " + ranges[k] + ":");
      g_.indent_level += 1;
      filter_after(vars[k]);
    }
  } else if (!vars.empty()) {
    std::string names, iterables;
    for (std::size_t k = 0; k < vars.size(); ++k) {
      names += (k ? ", " : "") + vars[k];
      iterables += (k ? ", " : "") + ranges[k];
    }
    g_.add_code_line("import itertools  # needed for multi-index forall");
    g_.add_code_line("for " + names + " in itertools.product(" + iterables + "):");
    g_.indent_level += 1;
  }
  for (const std::string& v : vars) g_.real_loop_vars.push_back(v);
  g_.loop_context.push_back(++g_.loop_context_counter);
}

Reification::LoopGuard::~LoopGuard() {
  g_.indent_level = level_;
  g_.real_loop_vars.resize(real_size_);
  g_.loop_context.resize(context_size_);
}

std::pair<std::vector<std::string>, std::vector<std::string>> Reification::active_scope_iterators(
    const Value& its, const std::vector<std::string>& local) {
  std::vector<std::string> vars, ranges;
  if (!g_.active_iterator_ranges) return {vars, ranges};
  for (const auto& [k, v] : g_.active_iterator_ranges->as_dict().items()) {
    const std::string name = name_text(k);
    if (contains(local, name) || contains(g_.real_loop_vars, name) || !is_current_iterator(its, name)) continue;
    vars.push_back(name);
    ranges.push_back(name_text(v));
  }
  return {vars, ranges};
}

std::string Reification::format_scope_key_expr(const std::vector<std::string>& scope_vars) {
  if (scope_vars.size() == 1) return "(" + scope_vars[0] + ",)";
  std::string out = "(";
  for (std::size_t k = 0; k < scope_vars.size(); ++k) out += (k ? ", " : "") + scope_vars[k];
  return out + ")";
}

std::pair<std::string, std::string> Reification::comparison_sum_accessors(const ComparisonSumRecord& meta) {
  if (meta.scope_vars.empty()) return {meta.list_name, meta.len_var.value_or(meta.list_name + "_len")};
  const std::string key = format_scope_key_expr(meta.scope_vars);
  return {meta.list_name + "[" + key + "]", meta.len_name.value_or(meta.list_name + "_len") + "[" + key + "]"};
}

std::vector<std::string> Reification::emit_reify_comparison(const std::string& left, const std::string& right,
                                                            const std::string& op, const std::string& aux, bool truths) {
  g_.use_logic_helpers();
  std::vector<std::string> lines = {"# Reify (" + left + " " + op + " " + right + ") -> " + aux};
  if (truths && (op == "==" || op == "!=")) {
    // Two 0/1 values a and b: aux is their exclusive or for "!=" and its
    // complement for "==", written as the four rows that cut off every
    // other 0/1 point.
    const std::string tag = (op == "!=" ? "_xor_" : "_eqv_") + aux + "_";
    const std::string a = "(" + left + ")", b = "(" + right + ")";
    const std::vector<std::string> rows =
        op == "!=" ? std::vector<std::string>{aux + " <= " + a + " + " + b, aux + " >= " + a + " - " + b,
                                              aux + " >= " + b + " - " + a, aux + " <= 2 - " + a + " - " + b}
                   : std::vector<std::string>{aux + " >= 1 - " + a + " - " + b, aux + " <= 1 - " + a + " + " + b,
                                              aux + " <= 1 + " + a + " - " + b, aux + " >= " + a + " + " + b + " - 1"};
    for (std::size_t k = 0; k < rows.size(); ++k)
      lines.push_back("model.addConstr(" + rows[k] + ", name=" +
                      g_.constraints().format_name_expr("aux", tag + std::to_string(k + 1)) + ")");
    return lines;
  }
  lines.push_back("_zv_reify(" + aux + ", " + left + ", " + right + ", " + str_repr(op) + ", " +
                  g_.constraints().format_name_expr("aux", "_reify_" + aux) + ")");
  return lines;
}

void Reification::declare_binary(const std::string& target, const std::string& name, const std::string& comment) {
  g_.add_code_line(target + " = model.addVar(vtype=GRB.BINARY, name=" + str_repr(name) + ")" +
                   (comment.empty() ? "" : "  " + comment));
}

Reification::ComparisonSides Reification::comparison_sides(const Value& node, const Value& its) {
  ComparisonSides out;
  bool truths = true;
  auto side = [&](const Value& raw) {
    const Value n = unwrap_paren(raw);
    if (is_boolean_expr_node(n)) return truth_number(n, its);
    if (!is_bool_dvar_node(n)) truths = false;
    return g_.expressions().traverse(raw, its);
  };
  out.left = side(at(node, "left"));
  out.right = side(at(node, "right"));
  out.truths = truths;
  return out;
}

std::string Reification::truth_number(const Value& node_in, const Value& its) {
  const Value node = unwrap_paren(node_in);
  const std::string_view kind = node_type(node);
  if (kind == "boolean_literal") return node.get_or("value", Value()).truthy() ? "1" : "0";
  if (kind == "binop" || kind == "constraint") return reify_scoped_comparison(node, its);
  if (!depends_on_decision_var(node)) {
    Expressions::DataValueScope data(g_.expressions());
    return "(1 if " + g_.expressions().traverse(node, its) + " else 0)";
  }
  return boolean_value(node, its);
}

bool Reification::depends_on_decision_var(const Value& node) const {
  if (!node.is_dict()) return false;
  NestingGuard guard(depth_, kMaxWalkDepth, "expression nested too deeply to translate");
  const std::string_view kind = node_type(node);
  auto named = [&](const Value& name) {
    const std::string_view k = node_type(g_.find_declaration_by_name(name));
    return k == "dvar" || k == "dvar_indexed";
  };
  auto sub = [&](std::string_view key) { return depends_on_decision_var(field(node, key)); };
  if (kind == "name") return named(field(node, "value"));
  if (kind == "indexed_name") return named(field(node, "name"));
  if (kind == "field_access") return sub("base");
  if (kind == "parenthesized_expression") return sub("expression");
  if (is_add_link(node)) {
    // A chain a + b - c ...: its operands, with a loop over its links.
    return any_add_operand(node, [&](const Value& operand) { return depends_on_decision_var(operand); });
  }
  if (kind == "binop" || kind == "constraint" || kind == "and" || kind == "or" || kind == "implies")
    return sub("left") || sub("right");
  if (kind == "not" || kind == "uminus") return sub("value");
  if (kind == "conditional") return sub("condition") || sub("then") || sub("else");
  if (kind == "sum" || kind == "min_agg" || kind == "max_agg") return sub("expression") || sub("index_constraint");
  if (kind == "tuple_literal" || kind == "minl" || kind == "maxl" || kind == "funcall") {
    const Value items = field(node, kind == "tuple_literal" ? Key("elements") : Key("args"));
    if (items.is_sequence())
      for (const Value& item : items.items())
        if (depends_on_decision_var(item)) return true;
  }
  return false;
}

std::string Reification::reify_scoped_comparison(const Value& node_in, const Value& its) {
  const Value node = unwrap_paren(node_in);
  const std::string_view kind = node_type(node);
  const std::string op = (kind == "binop" || kind == "constraint") ? sparse::op_of(node) : std::string();
  if (op != ">=" && op != "<=" && op != "==" && op != "!=" && op != ">" && op != "<")
    return g_.expressions().traverse(node, its);
  if (!depends_on_decision_var(node)) {
    Expressions::DataValueScope data(g_.expressions());
    std::string l = g_.expressions().traverse(at(node, "left"), its);
    std::string r = g_.expressions().traverse(at(node, "right"), its);
    return "(1 if (" + l + " " + op + " " + r + ") else 0)";
  }
  const std::string name = "_cmp_expr_" + std::to_string(++g_.comparison_expr_counter);
  auto [scope_vars, scope_ranges] = active_scope_iterators(its);
  if (scope_vars.empty()) {
    declare_binary(name, name);
    const ComparisonSides sides = comparison_sides(node, its);
    for (const std::string& line : emit_reify_comparison(sides.left, sides.right, op, name, sides.truths))
      g_.add_code_line(line);
    return name;
  }
  g_.add_code_line(name + " = {}");
  const std::string key = format_scope_key_expr(scope_vars);
  {
    LoopGuard loops(g_, scope_vars, scope_ranges, true);
    const std::string element = name + "[" + key + "]";
    declare_binary(element, name);
    const ComparisonSides sides = comparison_sides(node, its);
    for (const std::string& line : emit_reify_comparison(sides.left, sides.right, op, element, sides.truths))
      g_.add_code_line(line);
  }
  return name + "[" + key + "]";
}

bool Reification::is_boolean_expr_node(const Value& node_in) {
  const Value node = unwrap_paren(node_in);
  if (!node.is_dict()) return false;
  const std::string_view kind = node_type(node);
  if (kind == "and" || kind == "or" || kind == "not" || kind == "implies") return true;
  if (kind == "binop" || kind == "constraint") {
    const std::string op = sparse::op_of(node);
    return op == ">=" || op == "<=" || op == "==" || op == "!=" || op == ">" || op == "<";
  }
  return kind == "boolean_literal";
}

bool Reification::is_bool_dvar_node(const Value& node) const {
  const std::string_view kind = node_type(node);
  Value name;
  if (kind == "name") name = field(node, "value");
  else if (kind == "indexed_name") name = field(node, "name");
  else return false;
  const Value decl = g_.find_declaration_by_name(name);
  const std::string_view dk = node_type(decl);
  return (dk == "dvar" || dk == "dvar_indexed") && field(decl, "var_type") == Value::str("boolean");
}

std::string Reification::new_boolean_aux(const std::string& kind, const std::string& prefix) {
  const std::string name = "_" + kind + "_bool_" + std::to_string(++g_.bool_aux_counter);
  declare_binary(name, name + "_" + prefix);
  return name;
}

std::string Reification::boolean_expr_to_binary_expr(const Value& node_in, const Value& its, const std::string& prefix) {
  NestingGuard guard(depth_, kMaxWalkDepth, "expression nested too deeply to translate");
  const Value node = unwrap_paren(node_in);
  if (!node.is_dict()) throw ValueError("Unsupported boolean expression node: " + py_repr(node));
  const std::string kind = py_str(node.get_or("type", Value()));
  auto name_of = [&](const std::string& suffix) { return g_.constraints().format_name_expr(prefix, suffix); };
  // The names of a node's rows: "_and_l" and the like for the first node of
  // its kind under the prefix, "_and2_l" for the second, so that no two rows
  // share a name.
  auto tag = [&] {
    const int n = ++tree_nodes_[prefix + '\n' + kind];
    return "_" + kind + (n == 1 ? "" : std::to_string(n));
  };
  if (kind == "boolean_literal") return node.get_or("value", Value()).truthy() ? "1" : "0";
  if ((kind == "binop" || kind == "constraint") && is_boolean_expr_node(node)) return reify_scoped_comparison(node, its);
  if (is_bool_dvar_node(node)) return g_.expressions().traverse(node, its);
  if (kind == "not") {
    std::string operand = boolean_expr_to_binary_expr(at(node, "value"), its, prefix);
    std::string aux = new_boolean_aux("not", prefix);
    g_.add_code_line("model.addConstr(" + aux + " + " + operand + " == 1, name=" + name_of(tag()) + ")");
    return aux;
  }
  if (kind == "implies") {
    // a => b is (not a) or b.
    std::string l = boolean_expr_to_binary_expr(at(node, "left"), its, prefix);
    std::string r = boolean_expr_to_binary_expr(at(node, "right"), its, prefix);
    std::string aux = new_boolean_aux("implies", prefix);
    const std::string t = tag();
    g_.add_code_line("model.addConstr(" + aux + " >= 1 - " + l + ", name=" + name_of(t + "_l") + ")");
    g_.add_code_line("model.addConstr(" + aux + " >= " + r + ", name=" + name_of(t + "_r") + ")");
    g_.add_code_line("model.addConstr(" + aux + " <= 1 - " + l + " + " + r + ", name=" + name_of(t + "_link") + ")");
    return aux;
  }
  if (kind == "and" || kind == "or") {
    std::string l = boolean_expr_to_binary_expr(at(node, "left"), its, prefix);
    std::string r = boolean_expr_to_binary_expr(at(node, "right"), its, prefix);
    std::string aux = new_boolean_aux(kind, prefix);
    const char* sense = kind == "and" ? " <= " : " >= ";
    const std::string t = tag();
    g_.add_code_line("model.addConstr(" + aux + sense + l + ", name=" + name_of(t + "_l") + ")");
    g_.add_code_line("model.addConstr(" + aux + sense + r + ", name=" + name_of(t + "_r") + ")");
    if (kind == "and")
      g_.add_code_line("model.addConstr(" + aux + " >= " + l + " + " + r + " - 1, name=" + name_of(t + "_link") + ")");
    else
      g_.add_code_line("model.addConstr(" + aux + " <= " + l + " + " + r + ", name=" + name_of(t + "_link") + ")");
    return aux;
  }
  throw ValueError("Unsupported boolean expression type for Gurobi constraint: " + kind);
}

std::string Reification::boolean_value(const Value& node, const Value& its) {
  g_.use_logic_helpers();
  auto [scope_vars, scope_ranges] = active_scope_iterators(its);
  if (scope_vars.empty()) return boolean_expr_to_binary_expr(node, its, "aux");
  const std::string name = "_bool_value_" + std::to_string(++g_.bool_aux_counter);
  const std::string element = name + "[" + format_scope_key_expr(scope_vars) + "]";
  g_.add_code_line(name + " = {}");
  LoopGuard loops(g_, scope_vars, scope_ranges, true);
  std::string value = boolean_expr_to_binary_expr(node, its, "aux");
  g_.add_code_line(element + " = " + value);
  return element;
}

}  // namespace zarvo::gurobi
