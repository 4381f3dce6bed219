#include "gurobi/expressions.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "gurobi/generator.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi {

using sparse::field;
using sparse::node_type;
using sparse::unwrap_paren;

namespace {

constexpr int kMaxDepth = 400;

constexpr std::string_view kSetKinds[] = {"set_of_tuples", "set_of_tuples_external", "set_declaration", "typed_set",
                                          "typed_set_external"};

constexpr std::string_view kExternalParameterKinds[] = {"parameter_external", "parameter_external_indexed",
                                                        "parameter_external_explicit",
                                                        "parameter_external_explicit_indexed"};

bool is_arithmetic(const std::string& op) { return op == "+" || op == "-" || op == "*" || op == "/"; }

// A comparison whose truth would be needed as a number: "==", "<", "<=",
// ">", ">=" under any number of parentheses.
bool is_comparison_node(const Value& node) {
  const Value n = unwrap_paren(node);
  if (node_type(n) != "binop") return false;
  const std::string op = sparse::op_of(n);
  return op == "==" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

std::string not_supported(const std::string& kind) {
  return "Expression type '" + kind + "' is not supported by the Gurobi code generator.";
}

}  // namespace

std::string Expressions::number_text(const Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.is_float()) return sparse::float_literal(v.as_float());
  return py_repr(v);
}

std::string Expressions::traverse(const Value& expr, const Value& its, bool symbolic) {
  NestingGuard guard(depth_, kMaxDepth, "expression nested too deeply to translate");
  const Value& type = at(expr, "type");
  const std::string kind = py_str(type);
  if (!type.is_str()) throw NotImplementedError(not_supported(kind));
  if (kind == "number") return expr_number(expr);
  if (kind == "string_literal") {
    const Value* v = expr.get("value");
    if (!v) return "None";
    return v->is_str() ? str_repr(v->as_str()) : sparse::script_literal(*v);
  }
  if (kind == "boolean_literal") return at(expr, "value").truthy() ? "1" : "0";
  if (kind == "parenthesized_expression") return "(" + traverse(at(expr, "expression"), its) + ")";
  if (kind == "uminus") return "-(" + traverse(at(expr, "value"), its) + ")";
  if (kind == "not") return "not (" + traverse(at(expr, "value"), its) + ")";
  if (kind == "and" || kind == "or") {
    std::string left = traverse(at(expr, "left"), its);
    std::string right = traverse(at(expr, "right"), its);
    return "((" + left + ") " + kind + " (" + right + "))";
  }
  if (kind == "name") return expr_name(expr, its, symbolic);
  if (kind == "indexed_name") return expr_indexed_name(expr, its, symbolic);
  if (kind == "field_access") return expr_field_access(expr, its, symbolic);
  if (kind == "binop") return expr_binop(expr, its, symbolic);
  if (kind == "sum") return expr_sum(expr, its, symbolic);
  throw NotImplementedError(not_supported(kind));
}

std::string Expressions::expr_number(const Value& e) { return number_text(at(e, "value")); }

std::string Expressions::expr_name(const Value& e, const Value& its, bool symbolic) {
  const Value& name = at(e, "value");
  const std::string text = name_text(name);
  if (const Value* it = its.is_dict() ? its.as_dict().find(name) : nullptr) return it->is_str() ? it->as_str() : text;
  if (const Value* var = g_.gurobi_var_map.as_dict().find(name)) return name_text(*var);
  if (symbolic) return g_.script_name(text);
  if (g_.data_dict.as_dict().contains(name)) return g_.script_name(text);
  const Value* decls = g_.ast.get("declarations");
  if (decls && decls->is_sequence()) {
    for (const Value& d : decls->items())
      if (node_type(d) == "parameter_inline" && at(d, "name") == name) return g_.script_name(text);
    for (const Value& d : decls->items()) {
      std::string_view kind = node_type(d);
      for (std::string_view k : kExternalParameterKinds)
        if (kind == k && at(d, "name") == name)
          throw ValueError("Parameter '" + text +
                           "' is declared as external in the model but no value was provided in the data file.");
    }
  }
  throw ValueError("Undeclared variable or unhandled context: " + text);
}

std::string Expressions::expr_binop(const Value& e, const Value& its, bool symbolic) {
  const std::string op = name_text(at(e, "op"));
  if (!symbolic && is_arithmetic(op)) {
    const Value& left = at(e, "left");
    const Value& right = at(e, "right");
    if (is_comparison_node(left) || is_comparison_node(right))
      throw NotImplementedError("Comparisons used as numbers (operator '" + op +
                                "') are not supported by the Gurobi code generator yet.");
    std::string l = traverse(left, its, symbolic);
    std::string r = traverse(right, its, symbolic);
    return "(" + l + " " + op + " " + r + ")";
  }
  std::string l = traverse(at(e, "left"), its, symbolic);
  std::string r = traverse(at(e, "right"), its, symbolic);
  return "(" + l + " " + op + " " + r + ")";
}

std::string Expressions::emit_range_from_declaration(const std::string& name, const Value& its, bool symbolic) {
  const Value decl = g_.find_declaration_by_name(name, {"range_declaration_inline"});
  if (decl.is_none()) throw SemanticError("Range '" + name + "' not found in declarations.");
  std::string start = traverse(at(decl, "start"), its, symbolic);
  std::string end = traverse(at(decl, "end"), its, symbolic);
  return "range(" + start + ", " + end + " + 1)";
}

std::optional<std::string> Expressions::emit_set_name_if_declared(const std::string& name) {
  std::vector<std::string_view> kinds(std::begin(kSetKinds), std::end(kSetKinds));
  if (g_.find_declaration_by_name(Value::str(name), &kinds).is_none()) return std::nullopt;
  return g_.script_name(name);
}

std::string Expressions::iteration_range(const Value& rng, const Value& its, const char* context) {
  const Value& type = at(rng, "type");
  const std::string kind = py_str(type);
  if (kind == "range_specifier") {
    std::string start = traverse(at(rng, "start"), its, true);
    std::string end = traverse(at(rng, "end"), its, true);
    return "range(" + start + ", " + end + " + 1)";
  }
  if (kind == "named_range") {
    const std::string name = name_text(at(rng, "name"));
    try {
      return emit_range_from_declaration(name, its, true);
    } catch (const SemanticError&) {
      if (auto set = emit_set_name_if_declared(name)) return *set;
      throw ValueError("Range or set '" + name + "' not found in declarations.");
    }
  }
  if (kind == "named_set" || kind == "named_set_dimension") {
    const std::string name = name_text(at(rng, "name"));
    if (auto set = emit_set_name_if_declared(name)) return *set;
    throw ValueError("Set '" + name + "' not found in declarations.");
  }
  throw ValueError(std::string("Unsupported range type for ") + context + ": " + kind);
}

std::string Expressions::expr_sum(const Value& e, const Value& its, bool) {
  const Value& iterators = at(e, "iterators");
  const Value index_constraint = e.get_or("index_constraint", Value());
  const Value& inner = at(e, "expression");
  g_.log_debug([&] {
    return "[GurobiCodeGen] SUM: iterators=" + py_repr(iterators) + ", index_constraint=" +
           py_repr(index_constraint) + ", inner_expression=" + py_repr(inner);
  });
  Value scope = Value::dict();
  if (its.is_dict())
    for (const auto& [k, v] : its.as_dict().items()) scope.as_dict().set(k, v);
  std::vector<std::string> loop_vars, loop_ranges;
  for (const Value& it : iterators.items()) {
    const Value& name = at(it, "iterator");
    const Value& rng = at(it, "range");
    g_.log_debug([&] { return "[GurobiCodeGen] SUM iterator: " + py_repr(it); });
    loop_ranges.push_back(iteration_range(rng, scope, "sum"));
    const std::string& var = g_.script_name(name_text(name));
    loop_vars.push_back(var);
    scope.as_dict().set(name, Value::str(var));
  }
  if (is_comparison_node(inner))
    throw NotImplementedError("Sums of comparisons are not supported by the Gurobi code generator yet.");
  // The sum's scope is open while its body and filter are translated.
  Value previous = g_.active_iterator_ranges ? *g_.active_iterator_ranges : Value::dict();
  Value active = Value::dict();
  for (const auto& [k, v] : previous.as_dict().items()) active.as_dict().set(k, v);
  for (std::size_t k = 0; k < loop_vars.size(); ++k)
    active.as_dict().set(Value::str(loop_vars[k]), Value::str(loop_ranges[k]));
  g_.active_iterator_ranges = active;
  struct Restore {
    GurobiCodeGenerator& g;
    Value previous;
    ~Restore() { g.active_iterator_ranges = previous; }
  } restore{g_, previous};
  std::string gen = traverse(inner, scope);
  for (std::size_t k = 0; k < loop_vars.size(); ++k) gen += " for " + loop_vars[k] + " in " + loop_ranges[k];
  if (!index_constraint.is_none()) gen += " if " + traverse(index_constraint, scope);
  g_.log_debug([&] { return "[GurobiCodeGen] SUM generated quicksum: gp.quicksum(" + gen + ")"; });
  return "gp.quicksum(" + gen + ")";
}

std::string Expressions::expr_field_access(const Value& e, const Value& its, bool) {
  const Value& base = at(e, "base");
  const std::string base_text = traverse(base, its);
  const std::string field_name = name_text(at(e, "field"));
  Value tuple_type;
  const Value sem = field(base, "sem_type");
  if (sem.truthy() && g_.tuple_types && g_.tuple_types->as_dict().contains(sem)) {
    tuple_type = sem;
  } else if (node_type(base) == "name" && its.is_dict() && its.as_dict().contains(at(base, "value"))) {
    const Value* decls = g_.ast.get("declarations");
    if (decls && decls->is_sequence())
      for (const Value& d : decls->items())
        if (node_type(d) == "set_of_tuples" && field(d, "name").truthy()) {
          tuple_type = field(d, "tuple_type");
          break;
        }
  }
  const std::string key = str_repr(field_name);
  if (tuple_type.truthy() && g_.tuple_types) {
    if (const Value* fields = g_.tuple_types->as_dict().find(tuple_type)) {
      std::size_t position = 0;
      for (const Value& f : fields->items()) {
        if (name_text(at(f, "name")) == field_name)
          return "(" + base_text + "[" + key + "] if isinstance(" + base_text + ", dict) else " + base_text + "[" +
                 std::to_string(position) + "])";
        ++position;
      }
    }
  }
  return base_text + "[" + key + "]";
}

bool Expressions::is_tuple_indexed(const Value& decl) {
  if (decl.is_none()) return false;
  const Value dims = decl.get_or("dimensions", Value::list());
  if (!dims.is_sequence() || dims.items().size() != 1) return false;
  const Value& dim = dims.items()[0];
  if (node_type(dim) != "named_set_dimension") return false;
  const Value found = g_.find_declaration_by_name(field(dim, "name"));
  std::string_view kind = node_type(found);
  return kind == "set_of_tuples" || kind == "set_of_tuples_external";
}

std::string Expressions::emit_index_expr(const Value& dim, const Value& its, bool symbolic) {
  const std::string kind = py_str(field(dim, "type"));
  if (kind == "field_access_index" || kind == "field_access") return expr_field_access(dim, its, symbolic);
  if (kind == "number_literal_index") return number_text(at(dim, "value"));
  if (kind == "name_reference_index") {
    const Value& name = at(dim, "name");
    if (const Value* it = its.is_dict() ? its.as_dict().find(name) : nullptr) return name_text(*it);
    return g_.script_name(name_text(name));
  }
  if (kind == "indexed_name") return expr_indexed_name(dim, its, symbolic);
  if (kind == "string_literal") return sparse::script_literal(at(dim, "value"));
  if (kind == "binop") {
    std::string l = emit_index_expr(at(dim, "left"), its, symbolic);
    std::string r = emit_index_expr(at(dim, "right"), its, symbolic);
    return "(" + l + " " + name_text(at(dim, "op")) + " " + r + ")";
  }
  if (kind == "uminus") return "-(" + emit_index_expr(at(dim, "value"), its, symbolic) + ")";
  if (kind == "parenthesized_expression") return "(" + emit_index_expr(at(dim, "expression"), its, symbolic) + ")";
  if (kind == "tuple_literal") {
    const Value elements = dim.get_or("elements", Value::list());
    std::vector<std::string> parts;
    for (const Value& el : elements.items()) {
      if (node_type(el) == "boolean_literal") parts.push_back(el.get_or("value", Value()).truthy() ? "True" : "False");
      else if (el.is_dict()) parts.push_back(traverse(el, its, symbolic));
      else parts.push_back(sparse::script_literal(el));
    }
    if (parts.size() == 1) return "(" + parts[0] + ",)";
    std::string out = "(";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? ", " : "") + parts[k];
    return out + ")";
  }
  if (kind == "name") {
    const Value& name = at(dim, "value");
    if (const Value* it = its.is_dict() ? its.as_dict().find(name) : nullptr) return name_text(*it);
    return g_.script_name(name_text(name));
  }
  if (const Value* v = dim.is_dict() ? dim.get("value") : nullptr) {
    if (kind == "boolean_literal") return v->truthy() ? "True" : "False";
    return v->is_str() ? v->as_str() : number_text(*v);
  }
  if (const Value* n = dim.is_dict() ? dim.get("name") : nullptr) return g_.script_name(name_text(*n));
  throw ValueError("Unsupported index expr type: " + kind);
}

std::string Expressions::expr_indexed_name(const Value& e, const Value& its, bool symbolic) {
  const Value& base_name = at(e, "name");
  const std::string model_name = name_text(base_name);
  const Value decl = g_.find_declaration_by_name(base_name);
  const Value* var = g_.gurobi_var_map.as_dict().find(base_name);
  const std::string n = var ? name_text(*var) : g_.script_name(model_name);

  if (is_tuple_indexed(decl)) {
    const Value& dims = at(e, "dimensions");
    const Value& idx = dims.items().at(0);
    const std::string kind = py_str(field(idx, "type"));
    if (kind == "name_reference_index" || kind == "name") {
      const Value& ref = at(idx, kind == "name" ? "value" : "name");
      const Value* it = its.is_dict() ? its.as_dict().find(ref) : nullptr;
      return n + "[" + (it ? name_text(*it) : g_.script_name(name_text(ref))) + "]";
    }
    if (kind == "tuple_literal") {
      const Value elements = idx.get_or("elements", Value::list());
      std::vector<std::string> parts, positions;
      for (const Value& el : elements.items()) {
        if (node_type(el) == "boolean_literal") parts.push_back(el.get_or("value", Value()).truthy() ? "True" : "False");
        else if (el.is_dict()) parts.push_back(traverse(el, its, symbolic));
        else parts.push_back(sparse::script_literal(el));
        positions.push_back("((" + (el.is_dict() ? traverse(el, its, symbolic) : sparse::script_literal(el)) + ") - 1)");
      }
      std::string key = "(";
      for (std::size_t k = 0; k < parts.size(); ++k) key += (k ? ", " : "") + parts[k];
      key += parts.size() == 1 ? ",)" : ")";
      std::string list_access = n;
      for (const std::string& p : positions) list_access += "[" + p + "]";
      return "(" + n + "[" + key + "] if isinstance(" + n + ", dict) else " + list_access + ")";
    }
    return n + "[" + emit_index_expr(idx, its, symbolic) + "]";
  }

  if (var) {
    const Value& dims = at(e, "dimensions");
    if (dims.items().size() == 1) return n + "[" + emit_index_expr(dims.items()[0], its, symbolic) + "]";
    std::string out = n + "[(";
    for (std::size_t k = 0; k < dims.items().size(); ++k)
      out += (k ? ", " : "") + emit_index_expr(dims.items()[k], its, symbolic);
    return out + ")]";
  }

  std::string_view decl_kind = node_type(decl);
  if (decl_kind == "tuple_array" || decl_kind == "tuple_array_external") {
    std::string out = n;
    for (const Value& d : at(e, "dimensions").items()) out += "[" + emit_index_expr(d, its, symbolic) + "]";
    return out;
  }

  const Value dims_decl = decl.is_none() ? Value::list() : decl.get_or("dimensions", Value::list());
  Value dims = e.get_or("dimensions", Value::list());
  if (dims.items().size() == 1 && node_type(dims.items()[0]) == "tuple_literal")
    dims = dims.items()[0].get_or("elements", Value::list());
  const Value* container = g_.data_dict.as_dict().find(base_name);
  const bool keyed = (g_.dict_params && g_.dict_params->count(model_name)) || (container && container->is_dict());
  bool tuple_keys = false;
  if (container && container->is_dict())
    for (const auto& [k, v] : container->as_dict().items()) {
      (void)v;
      if (k.is_tuple()) {
        tuple_keys = true;
        break;
      }
    }
  std::vector<std::string> raw;
  for (const Value& d : dims.items()) raw.push_back(emit_index_expr(d, its, symbolic));
  auto positional = [&](std::size_t k, const std::string& t) {
    const Value dim = k < dims_decl.items().size() ? dims_decl.items()[k] : Value();
    if (dim.truthy() && node_type(dim) == "named_set_dimension")
      return g_.index_script_name(name_text(at(dim, "name"))) + "[" + t + "]";
    return "((" + t + ") - 1)";
  };
  if (!keyed) {
    std::string out = n;
    for (std::size_t k = 0; k < raw.size(); ++k) out += "[" + positional(k, raw[k]) + "]";
    return out;
  }
  if (tuple_keys || raw.size() > 1) {
    std::string key = "(";
    for (std::size_t k = 0; k < raw.size(); ++k) key += (k ? ", " : "") + raw[k];
    key += ")";
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < raw.size(); ++k) parts.push_back(positional(k, raw[k]));
    std::string list_access = n;
    for (const std::string& p : parts) list_access += "[" + p + "]";
    const std::string raw0 = raw.empty() ? std::string() : raw[0];
    const std::string fallback = parts.size() >= 2 ? parts[1] : (parts.empty() ? std::string() : parts[0]);
    return "(" + n + "[" + key + "] if isinstance(" + n + ", dict) and (" + key + ") in " + n + " else (" + n + "[" +
           raw0 + "][" + fallback + "] if isinstance(" + n + ", dict) and " + raw0 + " in " + n + " and isinstance(" +
           n + "[" + raw0 + "], (list,tuple)) else " + list_access + "))";
  }
  if (raw.empty()) return n;
  return "(" + n + "[" + raw[0] + "] if isinstance(" + n + ", dict) else " + n + "[" + positional(0, raw[0]) + "])";
}

}  // namespace zarvo::gurobi
