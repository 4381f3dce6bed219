#include "sparse/vars/variables.hpp"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <functional>
#include <locale>
#include <unordered_set>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "sparse/rows/parallel_loops.hpp"
#include "core/logging.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "core/tuple_sets.hpp"
#include "sparse/ingest/data_ingestion.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/generator.hpp"
#include "sparse/script_text.hpp"
#include "sparse/node_access.hpp"
#include "sparse/rows/compiled_loops.hpp"

namespace zarvo::sparse {

namespace {

constexpr int kMaxDepth = 900;

// The message has no "Semantic Error: " prefix of its own: the error's text
// adds it once.
SemanticError unsupported_type_error(const std::string& context, const Value& typ) {
  return SemanticError("Unsupported " + context + " type: " + py_str(typ));
}
SemanticError unsupported_operator_error(const std::string& context, const Value& op) {
  return SemanticError("Unsupported operator in " + context + ": " + py_str(op));
}
SemanticError not_found_error(const std::string& what, const Value& name) {
  return SemanticError("Not found: " + what + " '" + py_str(name) + "'");
}

bool is_set_of_tuples_kind(const Value& type) {
  return type == str_value("set_of_tuples") || type == str_value("set_of_tuples_external");
}

// A domain as a list or tuple: other iterables become a new list of their
// elements (a mapping its keys, a text its characters).
Value as_sequence(const Value& v) {
  if (v.is_list() || v.is_tuple()) return v;
  return Value::list(py_iter(v));
}

// A range longer than any loop may be is refused; with `bytes_each`, also
// one whose list of members (that many bytes a member) would not fit in
// memory. `range` names it in the message (a declared range by its name),
// else it is called by its bounds.
void check_range_members(std::int64_t start, std::int64_t end, const Value& range, std::uint64_t bytes_each) {
  const std::uint64_t count = range_count(start, end);
  const std::uint64_t bytes = count > kMaxModelCount || bytes_each == 0 ? 0 : bytes_beyond_memory(count, bytes_each);
  if (count <= kMaxModelCount && bytes == 0) return;
  if (range.is_dict())
    throw LoopSizeError("The range '" + py_str(range.get_or("name", Value())) + "'", count, Value(), true, bytes);
  throw LoopSizeError("The range " + std::to_string(start) + ".." + std::to_string(end), count, Value(), true, bytes);
}

// The members of start..end as a list, refused before it is made when it
// cannot be (see check_range_members).
Value int_list(std::int64_t start, std::int64_t end, const Value& range = Value()) {
  check_range_members(start, end, range, sizeof(Value));
  std::vector<Value> out;
  if (end >= start) {
    out.reserve(static_cast<std::size_t>(end - start) + 1);
    for (std::int64_t k = start;; ++k) {
      out.push_back(Value::integer(k));
      if (k == end) break;
    }
  }
  return Value::list(std::move(out));
}

constexpr const char* kRangeBoundOverflow = "integer overflow in range bound";

// The + - * / of a range end, on operands already worked out: divides as
// everywhere else in the model (the range end must come out whole).
Value bound_binop(const Value& op, const Value& l, const Value& r) {
  if (op == str_value("+")) return number_op('+', l, r, kRangeBoundOverflow);
  if (op == str_value("-")) return number_op('-', l, r, kRangeBoundOverflow);
  if (op == str_value("*")) return number_op('*', l, r, kRangeBoundOverflow);
  if (op == str_value("/")) return true_divide(l, r);
  throw unsupported_operator_error("index bound binop", op);
}

// The ends written in a decision variable's own dimension (x[1..n+1]) are
// numbers, data names, + - *, unary minus, parentheses, minl and maxl;
// every other form is refused with the form it is, in the order the end is
// read (left operand, right operand, then the operator).
void check_declared_range_end(const Value& end) {
  std::vector<std::pair<const Value*, bool>> stack{{&end, false}};
  while (!stack.empty()) {
    auto [node, children_done] = stack.back();
    stack.pop_back();
    if (!node->is_dict()) continue;  // refused by the evaluation in its own words
    const Value t = node->get_or("type", Value());
    const std::string k = t.is_str() ? t.as_str() : std::string();
    if (k == "number" || k == "name") continue;
    if (k == "binop") {
      if (children_done) {
        const Value op = node->get_or("op", Value());
        if (!(op == str_value("+") || op == str_value("-") || op == str_value("*")))
          throw unsupported_operator_error("index bound binop", op);
        continue;
      }
      stack.push_back({node, true});
      if (const Value* r = node->get("right")) stack.push_back({r, false});
      if (const Value* l = node->get("left")) stack.push_back({l, false});
      continue;
    }
    if (k == "uminus" || k == "parenthesized_expression") {
      if (const Value* inner = node->get(k == "uminus" ? Key("value") : Key("expression"))) stack.push_back({inner, false});
      continue;
    }
    if (k == "minl" || k == "maxl") {
      const Value* args = node->get("args");
      if (args && args->is_sequence())
        for (auto it = args->items().rbegin(); it != args->items().rend(); ++it) stack.push_back({&*it, false});
      continue;
    }
    throw unsupported_type_error("expr in index bound", t);
  }
}

// minl / maxl of a range end's arguments, already worked out (the first of
// equal ones, as Python's min and max).
Value bound_extreme(std::string_view kind, const std::vector<Value>& vals, const Value& type) {
  if (vals.empty()) throw unsupported_type_error("expr in index bound", type);
  Value best = vals[0];
  for (std::size_t i = 1; i < vals.size(); ++i)
    if (kind == "minl" ? py_less(vals[i], best) : py_less(best, vals[i])) best = vals[i];
  return best;
}

Value negate(const Value& v) {
  if (v.is_float()) return Value::real(-v.as_float());
  if (v.is_int() || v.is_bool()) {
    std::int64_t a = v.as_int();
    if (a == INT64_MIN) throw OverflowError("integer overflow in range bound");
    return Value::integer(-a);
  }
  throw TypeError(std::string("bad operand type for unary -: '") + v.type_name() + "'");
}

// The refusal of an index that selects no member of an array of sets,
// naming the array and the index values as written in the model.
SemanticError no_member_error(const Value& set_name, const std::vector<Value>& indices) {
  std::string shown;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (k) shown += ", ";
    py_str_into(shown, indices[k]);
  }
  const std::string name = py_str(set_name);
  return SemanticError("No value is given for " + name + "[" + shown +
                       "]: the index is outside the data or the declared range of '" + name + "'.");
}

// A 1-based position into a list or tuple of an array of sets. Positions
// below 1 would count from the end of the list; they are refused, and so
// are a position past the end and a fractional one.
const Value& at_position(const Value& container, const std::vector<Value>& indices, std::size_t k,
                         const Value& set_name) {
  const Value& index = indices[k];
  Value idx = index;
  if (idx.is_float() && std::isfinite(idx.as_float()) && idx.as_float() == std::trunc(idx.as_float()))
    idx = Value::integer(py_int(idx));
  if (!idx.is_int() && !idx.is_bool()) throw no_member_error(set_name, {indices.begin(), indices.begin() + k + 1});
  std::int64_t pos = idx.as_int();
  const auto& items = container.items();
  if (pos < 1)
    throw SemanticError("Position " + py_str(index) + " is out of range for the array of sets '" + py_str(set_name) +
                        "': positions start at 1.");
  if (static_cast<std::uint64_t>(pos) > items.size())
    throw no_member_error(set_name, {indices.begin(), indices.begin() + k + 1});
  return items[static_cast<std::size_t>(pos - 1)];
}

// Step k of the walk into an array of sets: by key into a mapping, by
// position into a list. Returns false (container emptied) when the container
// is no collection, which ends the walk. A key the mapping lacks is refused
// in words, naming the array and the index values.
bool step_into(Value& container, const std::vector<Value>& indices, std::size_t k, const Value& set_name) {
  if (container.is_dict()) {
    const Value* member = container.as_dict().find(indices[k]);
    if (!member) throw no_member_error(set_name, {indices.begin(), indices.begin() + k + 1});
    container = *member;
  } else if (container.is_sequence()) {
    container = at_position(container, indices, k, set_name);
  } else {
    container = Value::list();
    return false;
  }
  return true;
}

bool is_alnum_codepoint(char32_t cp) {
  if (cp < 128) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  static const std::locale* loc = [] {
    try {
      return new std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {  // the locale is not installed
      return static_cast<std::locale*>(nullptr);
    }
  }();
  if (!loc) return false;
  return std::use_facet<std::ctype<wchar_t>>(*loc).is(std::ctype_base::alnum, static_cast<wchar_t>(cp));
}

// A declared bound as it may stand in the script: a number or None. A bool
// is the number it stands for, a text that reads as a number that number;
// anything else (a set element, a symbolic text, a tuple) or NaN is an error.
Value bound_number(const Value& v, const std::string& column) {
  if (v.is_none() || v.is_int()) return v;
  if (v.is_bool()) return Value::integer(v.as_bool() ? 1 : 0);
  if (v.is_float()) {
    if (std::isnan(v.as_float()))
      throw SemanticError("Bound of decision variable '" + column + "' is not a number (nan).");
    return v;
  }
  if (v.is_str()) {
    if (auto parsed = parse_py_float(v.as_str()); parsed && !std::isnan(*parsed)) return Value::real(*parsed);
  }
  throw SemanticError("Bound of decision variable '" + column + "' is not a number: " + py_repr(v) +
                      ". Declare bounds with numeric expressions or numeric parameters.");
}

// An evaluated bound expression: the evaluator keeps a whole result exact;
// as a bound it is the double of that result.
Value evaluated_bound(const Value& v) { return v.is_int() ? Value::real(v.to_double()) : v; }

struct TypeDefaults {
  Value lower;
  Value upper;
  int integer;
};

TypeDefaults defaults_for(const Value& vtype) {
  if (vtype == str_value("boolean")) return {Value::integer(0), Value::integer(1), 1};
  if (vtype == str_value("int+")) return {Value::integer(0), Value(), 1};
  if (vtype == str_value("int")) return {Value(), Value(), 1};
  if (vtype == str_value("float+")) return {Value::integer(0), Value(), 0};
  return {Value(), Value(), 0};
}

}  // namespace

// ---------------------------------------------------------------------------
// Range bounds

namespace {

// Range ends the evaluator works out from the data: aggregates, and an entry
// of an indexed parameter or a tuple's field (`1..z[k]`, `1..t.n`).
bool is_data_lookup_bound(const std::string& kind) {
  return kind == "min_agg" || kind == "max_agg" || kind == "sum" || kind == "indexed_name" ||
         kind == "field_access";
}

}  // namespace

Value IterationDomains::eval_bound(const Value& expr) {
  try {
    return eval_bound_at(expr, 0);
  } catch (const OverflowError&) {
    throw RangeEndOverflow(expr);
  }
}

Value IterationDomains::eval_bound_at(const Value& expr, int depth) {
  if (depth > kMaxDepth) throw RecursionError("range bound expression nested too deeply");
  if (!expr.is_dict()) throw unsupported_type_error("expr in index bound", str_value(std::string("<class '") + expr.type_name() + "'>"));
  Value t = expr.get_or("type", Value());
  std::string k = t.is_str() ? t.as_str() : std::string();
  if (k == "number") return subscript(expr, "value");
  if (k == "name") {
    const Value& name = subscript(expr, "value");
    const Value* entry = gen_.data_dict.as_dict().find(name);
    if (!entry)
      throw SemanticError("Range bound '" + py_str(name) +
                          "' has no value in the data. A range bound must be a number or a parameter given in "
                          "the data; it cannot name a loop variable.");
    return *entry;
  }
  if (k == "binop" && is_add_link(expr)) {
    // A chain a + b - c ...: folded from its first operand, link by link.
    return fold_add_chain(
        expr, [&](const Value& operand) { return eval_bound_at(operand, depth + 1); },
        [&](Value acc, bool minus, Value r) { return bound_binop(Value::str(minus ? "-" : "+"), acc, r); });
  }
  if (k == "binop") {
    Value l = eval_bound_at(subscript(expr, "left"), depth + 1);
    Value r = eval_bound_at(subscript(expr, "right"), depth + 1);
    return bound_binop(subscript(expr, "op"), l, r);
  }
  if (k == "funcall") {
    std::vector<Value> args;
    const Value& given = subscript(expr, "args");
    if (given.is_sequence())
      for (const Value& a : given.items()) args.push_back(eval_bound_at(a, depth + 1));
    return bound_function(expr, args);
  }
  if (k == "uminus") return negate(eval_bound_at(subscript(expr, "value"), depth + 1));
  if (k == "parenthesized_expression") return eval_bound_at(subscript(expr, "expression"), depth + 1);
  if (k == "minl" || k == "maxl") {
    Value args = expr.get_or("args", Value());
    std::vector<Value> vals;
    if (!args.is_none())
      for (const Value& a : py_iter(args)) vals.push_back(eval_bound_at(a, depth + 1));
    return bound_extreme(k, vals, t);
  }
  if (is_data_lookup_bound(k)) return aggregate_bound(expr, Value::dict());
  throw unsupported_type_error("expr in index bound", t);
}

// sum, card, max(i in I) e or min(i in I) e at a range end: the evaluator's
// value of the aggregate over the data (and the enclosing loop variables of
// `env`).
Value IterationDomains::aggregate_bound(const Value& expr, const Value& env) {
  LinearForm f = gen_.eval_expr(expr, env);
  // Read as data only: a sum over decision variables has no value here.
  if (!f.coeffs.empty()) throw SemanticError("The ends of a range are data: they cannot use decision variables.");
  return f.value;
}

std::int64_t IterationDomains::eval_bound_dynamic(const Value& expr, const Value& env) {
  Value v;
  try {
    v = eval_bound_dynamic_at(expr, env, 0);
  } catch (const OverflowError&) {
    throw RangeEndOverflow(expr);
  }
  return whole_range_end(v, expr);
}

// The number a range bound computes with the loop variables of `env`; the
// caller requires it whole.
Value IterationDomains::eval_bound_dynamic_at(const Value& expr, const Value& env, int depth) {
  if (depth > kMaxDepth) throw RecursionError("range bound expression nested too deeply");
  if (!expr.is_dict()) throw TypeError(std::string("expr must be a dict, not ") + expr.type_name());
  if (!env.is_dict()) throw TypeError(std::string("env must be a dict, not ") + env.type_name());
  Value t = expr.get_or("type", Value());
  std::string k = t.is_str() ? t.as_str() : std::string();
  auto number = [](const Value& v) { return v.is_number() ? v : Value::integer(py_int(v)); };
  if (k == "number") {
    Value v = expr.get_or("value", Value::integer(0));
    if (!v.is_number())
      throw unsupported_type_error("number literal in index bound", str_value(std::string("<class '") + v.type_name() + "'>"));
    return v;
  }
  if (k == "name") {
    Value name = expr.get_or("value", Value());
    if (const Value* bound = env.as_dict().find(name)) return number(*bound);
    const Value* entry = gen_.data_dict.as_dict().find(name);
    if (entry && entry->is_number()) return *entry;
    Value decl = find_decl(gen_.ast, name, str_value("range_declaration_inline"));
    if (decl.is_dict() && !decl.as_dict().empty()) {
      const Value& end = subscript(decl, "end");
      return Value::integer(whole_range_end(eval_bound(end), end));
    }
    throw unsupported_type_error("name in index bound", name);
  }
  if (k == "binop" && is_add_link(expr)) {
    return fold_add_chain(
        expr, [&](const Value& operand) { return eval_bound_dynamic_at(operand, env, depth + 1); },
        [&](Value acc, bool minus, Value r) { return bound_binop(Value::str(minus ? "-" : "+"), acc, r); });
  }
  if (k == "binop") {
    Value op = expr.get_or("op", Value());
    Value l = eval_bound_dynamic_at(expr.get_or("left", Value()), env, depth + 1);
    Value r = eval_bound_dynamic_at(expr.get_or("right", Value()), env, depth + 1);
    return bound_binop(op, l, r);
  }
  if (k == "funcall") {
    std::vector<Value> args;
    Value given = expr.get_or("args", Value());
    if (given.is_sequence())
      for (const Value& a : given.items()) args.push_back(eval_bound_dynamic_at(a, env, depth + 1));
    return bound_function(expr, args);
  }
  if (k == "uminus") return negate(eval_bound_dynamic_at(expr.get_or("value", Value()), env, depth + 1));
  if (k == "parenthesized_expression") return eval_bound_dynamic_at(expr.get_or("expression", Value()), env, depth + 1);
  if (k == "minl" || k == "maxl") {
    Value args = expr.get_or("args", Value());
    std::vector<Value> vals;
    if (!args.is_none())
      for (const Value& a : py_iter(args)) vals.push_back(eval_bound_dynamic_at(a, env, depth + 1));
    return bound_extreme(k, vals, t);
  }
  if (is_data_lookup_bound(k)) return aggregate_bound(expr, env);
  throw unsupported_type_error("expr in index bound", t);
}

// ---------------------------------------------------------------------------
// Static expansion

Value IterationDomains::int_range(const Value& start_expr, const Value& end_expr, const Value& decl) {
  std::int64_t start = whole_range_end(eval_bound(start_expr), start_expr);
  std::int64_t end = whole_range_end(eval_bound(end_expr), end_expr);
  return int_list(start, end, decl);
}

Value IterationDomains::external_range(const Value& name) const {
  Value declared;
  for (const Value& d : py_iter(subscript(gen_.ast, "declarations")))
    if (declared.is_none() && get(d, "type") == str_value("range_declaration_external") && get(d, "name") == name)
      declared = d;
  const Value* data = gen_.data_dict.is_dict() ? gen_.data_dict.as_dict().find(name) : nullptr;
  if (declared.is_none() || !data || !data->is_dict() || get(*data, "type") != str_value("range_data")) return Value();
  return int_list(py_int(subscript(*data, "start")), py_int(subscript(*data, "end")), declared);
}

bool IterationDomains::external_range_bounds(const Value& name, std::int64_t& start, std::int64_t& end) const {
  bool declared = false;
  for (const Value& d : py_iter(subscript(gen_.ast, "declarations")))
    declared = declared || (get(d, "type") == str_value("range_declaration_external") && get(d, "name") == name);
  const Value* data = gen_.data_dict.is_dict() ? gen_.data_dict.as_dict().find(name) : nullptr;
  if (!declared || !data || !data->is_dict() || get(*data, "type") != str_value("range_data")) return false;
  start = py_int(subscript(*data, "start"));
  end = py_int(subscript(*data, "end"));
  return true;
}

Value IterationDomains::named_static_domain(const Value& name) {
  const Value& decls = subscript(gen_.ast, "declarations");
  if (Value ext = external_range(name); !ext.is_none()) return ext;
  for (const Value& decl : py_iter(decls))
    if (subscript(decl, "type") == str_value("range_declaration_inline") && subscript(decl, "name") == name)
      return int_range(subscript(decl, "start"), subscript(decl, "end"), decl);
  static const char* kSetKinds[] = {"set_of_tuples", "set_of_tuples_external", "set_declaration", "typed_set",
                                    "typed_set_external"};
  for (const Value& decl : py_iter(decls)) {
    Value type = subscript(decl, "type");
    bool is_set = false;
    for (const char* kind : kSetKinds) is_set = is_set || type == str_value(kind);
    if (!is_set || !(subscript(decl, "name") == name)) continue;
    const DictData& data = gen_.data_dict.as_dict();
    if (is_set_of_tuples_kind(type)) return as_sequence(TupleSetHelper::get_tuple_set(name, gen_.ast, gen_.data_dict));
    if (type == str_value("set_declaration")) {
      const Value* entry = data.find(name);
      if (entry && !entry->is_none()) return as_sequence(*entry);
      return as_sequence(decl.get_or("value", Value::list()));
    }
    if (const Value* entry = data.find(name)) return as_sequence(*entry);
    Value v = decl.get_or("value", Value());
    return v.truthy() ? as_sequence(v) : Value::list();
  }
  throw not_found_error("range or set", name);
}

Value IterationDomains::indexed_set_domain(const Value& rng, const std::vector<Value>& indices, bool) {
  Value set_name = subscript(rng, "name");
  const Value* entry = gen_.data_dict.as_dict().find(set_name);
  Value container = entry ? *entry : Value::list();
  for (std::size_t k = 0; k < indices.size(); ++k)
    if (!step_into(container, indices, k, set_name)) break;
  if (!container.truthy()) return Value::list();
  return Value::list(py_iter(container));
}

Value IterationDomains::static_domain(const Value& rng, const Value& env) {
  const Value& type = subscript(rng, "type");
  std::string k = type.is_str() ? type.as_str() : std::string();
  if (k == "indexed_set") {
    std::vector<Value> indices;
    Value dims = rng.get_or("dimensions", Value::list());
    for (const Value& d : py_iter(dims))
      if (d.is_dict()) indices.push_back(gen_.eval_index_expr(d, env).value);
    IndexedCached& slot = indexed_cache_[rng.identity()];
    if (slot.node.is_none()) slot.node = rng;
    Value key = Value::tuple(indices);
    if (auto it = slot.by_indices.find(key); it != slot.by_indices.end()) return it->second;
    Value domain = indexed_set_domain(rng, indices, true);
    slot.by_indices.emplace(key, domain);
    return domain;
  }
  // A set field or a set expression moves with the loop values: such a loop
  // walks its combinations one by one (the caller's dynamic road).
  if (k == "field_set" || k == "set_expression")
    throw SemanticError("a domain that moves with the loop values has no static expansion");
  if (k != "range_specifier" && k != "named_range" && k != "named_set")
    throw unsupported_type_error("iterator range type", type);
  if (auto it = static_cache_.find(rng.identity()); it != static_cache_.end()) return it->second.domain;
  Value domain = k == "range_specifier" ? int_range(subscript(rng, "start"), subscript(rng, "end"))
                                        : named_static_domain(subscript(rng, "name"));
  static_cache_.emplace(rng.identity(), Cached{rng, domain});
  return domain;
}

std::optional<LoopMembers> IterationDomains::whole_members(const Value& rng, const Value& env, bool dynamic) {
  const Value type = rng.is_dict() ? rng.get_or("type", Value()) : Value();
  if (type == str_value("range_specifier")) {
    const Value& start_expr = subscript(rng, "start");
    const Value& end_expr = subscript(rng, "end");
    std::int64_t start = 0, end = 0;
    if (dynamic) {
      start = eval_bound_dynamic(start_expr, env);
      end = eval_bound_dynamic(end_expr, env);
    } else {
      start = whole_range_end(eval_bound(start_expr), start_expr);
      end = whole_range_end(eval_bound(end_expr), end_expr);
    }
    check_range_members(start, end, Value(), 0);
    return LoopMembers::whole(start, end);
  }
  if (!(type == str_value("named_range"))) return std::nullopt;
  if (auto it = ends_cache_.find(rng.identity()); it != ends_cache_.end()) return it->second.members;
  const Value name = rng.get_or("name", Value());
  std::optional<LoopMembers> found;
  auto external = [&] {
    std::int64_t start = 0, end = 0;
    if (found || !external_range_bounds(name, start, end)) return;
    Value declared;
    for (const Value& d : py_iter(subscript(gen_.ast, "declarations")))
      if (declared.is_none() && get(d, "type") == str_value("range_declaration_external") && get(d, "name") == name)
        declared = d;
    check_range_members(start, end, declared, 0);
    found = LoopMembers::whole(start, end);
  };
  auto declared_inline = [&] {
    if (found) return;
    const Value decl = find_decl(gen_.ast, name, str_value("range_declaration_inline"));
    if (decl.is_none()) return;
    const Value& start_expr = subscript(decl, "start");
    const Value& end_expr = subscript(decl, "end");
    const std::int64_t start = whole_range_end(eval_bound(start_expr), start_expr);
    const std::int64_t end = whole_range_end(eval_bound(end_expr), end_expr);
    check_range_members(start, end, decl, 0);
    found = LoopMembers::whole(start, end);
  };
  // The order in which the list roads look for the declaration.
  if (dynamic) {
    declared_inline();
    external();
  } else {
    external();
    declared_inline();
  }
  if (found) ends_cache_.emplace(rng.identity(), CachedEnds{rng, *found});
  return found;
}

LoopMembers IterationDomains::static_members(const Value& rng, const Value& env) {
  if (std::optional<LoopMembers> whole = whole_members(rng, env, false)) return *whole;
  return LoopMembers::listed(static_domain(rng, env));
}

LoopMembers IterationDomains::dynamic_members(const Value& rng, const Value& env) {
  if (std::optional<LoopMembers> whole = whole_members(rng, env, true)) return *whole;
  return LoopMembers::listed(dynamic_domain(rng, env));
}

UnrolledIterators IterationDomains::unroll_iterators(const Value& iterators, const Value& env_in) {
  if (!iterators.is_list()) throw TypeError(std::string("iterators must be a list, not ") + iterators.type_name());
  if (!env_in.is_none() && !env_in.is_dict())
    throw TypeError(std::string("env must be a dict or None, not ") + env_in.type_name());
  Value env = env_in.is_none() ? Value::dict() : env_in;
  UnrolledIterators out;
  for (const Value& iter_spec : iterators.items()) {
    Value name = subscript(iter_spec, "iterator");
    const Value& rng = subscript(iter_spec, "range");
    out.loop_ranges.push_back(static_members(rng, env));
    out.loop_vars.push_back(name);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Dynamic expansion

Value IterationDomains::dynamic_named_range(const Value& name) {
  Value decl = find_decl(gen_.ast, name, str_value("range_declaration_inline"));
  if (decl.is_none()) {
    // An unknown range must not iterate as empty: that would drop every
    // constraint or term over it without a word.
    Value ext = external_range(name);
    if (ext.is_none()) throw not_found_error("range", name);
    return ext;
  }
  return int_range(subscript(decl, "start"), subscript(decl, "end"), decl);
}

Value IterationDomains::dynamic_named_set(const Value& name) {
  Value entry = get(gen_.data_dict, name);
  if (entry.is_dict())
    if (const Value* elements = entry.get("elements")) entry = *elements;
  if (!entry.is_none()) return Value::list(py_iter(entry));
  Value decl = find_decl(gen_.ast, name, Value());
  if (decl.is_none()) return Value::list();
  Value type = get(decl, "type");
  if (type == str_value("typed_set") || type == str_value("typed_set_external")) {
    Value v = get(decl, "value");
    return v.truthy() ? Value::list(py_iter(v)) : Value::list();
  }
  if (is_set_of_tuples_kind(type)) return as_sequence(TupleSetHelper::get_tuple_set(name, gen_.ast, gen_.data_dict));
  return Value::list();
}

// The members of a set-valued tuple field (`m in t.members`), read from the
// tuple that the loop holds: a new domain for each tuple.
Value IterationDomains::field_set_domain(const Value& rng, const Value& env) {
  const Value members = gen_.eval_expr(subscript(rng, "expression"), env).value;
  if (!members.is_sequence())
    throw SemanticError("A set-valued tuple field holds " + py_repr(members) + " where a set {...} is expected.");
  return Value::list(py_iter(members));
}

// The members of a set expression that moves with the enclosing loops
// (`j in A[i] union {i}`), worked out for the loop values in `env`: members
// in first-seen order, each once (1 and 1.0 are one member).
Value IterationDomains::set_expression_domain(const Value& set, const Value& env) {
  const Value& type = subscript(set, "type");
  const std::string k = type.is_str() ? type.as_str() : std::string();
  Value seen = Value::dict();
  std::vector<Value> out;
  auto add = [&](const Value& m) {
    if (seen.as_dict().contains(m)) return;
    seen.as_dict().set(m, Value());
    out.push_back(m);
  };
  if (k == "set_operation") {
    const Value left = set_expression_domain(subscript(set, "left"), env);
    const Value right = set_expression_domain(subscript(set, "right"), env);
    Value in_left = Value::dict(), in_right = Value::dict();
    for (const Value& m : left.items()) in_left.as_dict().set(m, Value());
    for (const Value& m : right.items()) in_right.as_dict().set(m, Value());
    const std::string op = py_str(subscript(set, "op"));
    if (op == "union") {
      for (const Value& m : left.items()) add(m);
      for (const Value& m : right.items()) add(m);
    } else if (op == "inter") {
      for (const Value& m : left.items())
        if (in_right.as_dict().contains(m)) add(m);
    } else if (op == "diff") {
      for (const Value& m : left.items())
        if (!in_right.as_dict().contains(m)) add(m);
    } else {  // symdiff
      for (const Value& m : left.items())
        if (!in_right.as_dict().contains(m)) add(m);
      for (const Value& m : right.items())
        if (!in_left.as_dict().contains(m)) add(m);
    }
    return Value::list(std::move(out));
  }
  auto ground = [&](const Value& e, const Value& at_env) {
    LinearForm f = gen_.eval_expr(e, at_env);
    if (!f.coeffs.empty()) throw SemanticError("The members of a set cannot be decision variables.");
    return f.value;
  };
  if (k == "set_literal") {
    for (const Value& e : py_iter(subscript(set, "elements"))) add(ground(e, env));
    return Value::list(std::move(out));
  }
  if (k == "set_comprehension") {
    Value loop = Value::dict();
    loop.as_dict().set(Value::str("type"), Value::str("sum"));
    loop.as_dict().set(Value::str("iterators"), subscript(set, "iterators"));
    if (const Value* filter = set.get("index_constraint")) loop.as_dict().set(Value::str("index_constraint"), *filter);
    const Value& element = subscript(set, "expression");
    gen_.symbols().evaluator().each_binding(loop, env.is_none() ? Value::dict() : env,
                                            [&](const Value& inner) { add(ground(element, inner)); });
    return Value::list(std::move(out));
  }
  return dynamic_domain(set, env);
}

Value IterationDomains::dynamic_domain(const Value& rng_in, const Value& env) {
  Value rng = rng_in.truthy() && rng_in.is_dict() ? rng_in : Value::dict();
  Value type = rng.get_or("type", Value());
  std::string k = type.is_str() ? type.as_str() : std::string();
  if (k == "field_set") return field_set_domain(rng, env);
  if (k == "set_expression") return set_expression_domain(subscript(rng, "expression"), env);
  if (k == "range_specifier") {
    std::int64_t start = eval_bound_dynamic(rng.get_or("start", Value()), env);
    std::int64_t end = eval_bound_dynamic(rng.get_or("end", Value()), env);
    return int_list(start, end);
  }
  if (k == "named_range" || k == "named_set" || k == "named_set_dimension") {
    if (auto it = dynamic_cache_.find(rng.identity()); it != dynamic_cache_.end()) return it->second.domain;
    Value name = rng.get_or("name", Value());
    Value domain = k == "named_range" ? dynamic_named_range(name) : dynamic_named_set(name);
    dynamic_cache_.emplace(rng.identity(), Cached{rng, domain});
    return domain;
  }
  if (k == "indexed_set") {
    // Index nodes are evaluated one at a time during the walk; the walk
    // stops (and evaluates no further node) once the container is no
    // collection. The domain of each distinct index tuple is kept.
    Value set_name = rng.get_or("name", Value());
    const Value* entry = gen_.data_dict.as_dict().find(set_name);
    Value container = entry ? *entry : Value::list();
    Value dims = rng.get_or("dimensions", Value());
    std::vector<Value> indices;
    bool stopped = false;
    if (dims.truthy()) {
      for (const Value& d : py_iter(dims)) {
        Value idx = gen_.eval_index_expr(d, env).value;
        indices.push_back(idx);
        if (!step_into(container, indices, indices.size() - 1, set_name)) {
          stopped = true;
          break;
        }
      }
    }
    if (stopped || !container.truthy()) return Value::list();
    IndexedCached& slot = indexed_cache_[rng.identity()];
    if (slot.node.is_none()) slot.node = rng;
    Value key = Value::tuple(indices);
    if (auto it = slot.by_indices.find(key); it != slot.by_indices.end()) return it->second;
    Value domain = Value::list(py_iter(container));
    slot.by_indices.emplace(key, domain);
    return domain;
  }
  throw unsupported_type_error("iterator range type", type);
}

std::vector<EnvSnapshot> IterationDomains::iterate_iterators_dynamic(const Value& iterators,
                                                                     const Value& outer_env) {
  std::vector<EnvSnapshot> result;
  walk_iterators_dynamic(iterators, outer_env, [&](const EnvSnapshot& snap) { result.push_back(snap); });
  return result;
}

void IterationDomains::walk_iterators_dynamic(const Value& iterators, const Value& outer_env,
                                              const std::function<void(const EnvSnapshot&)>& visit) {
  if (!iterators.is_list()) throw TypeError(std::string("iterators must be a list, not ") + iterators.type_name());
  if (!outer_env.is_dict()) throw TypeError(std::string("outer_env must be a dict, not ") + outer_env.type_name());
  bool visited = false;
  Value work = Value::dict();
  DictData& env = work.as_dict();
  env.reserve(outer_env.as_dict().size() + iterators.items().size());
  for (const auto& [key, value] : outer_env.as_dict().items()) env.set(key, value);
  std::vector<Value> acc;
  const auto& iter_specs = iterators.items();

  auto snapshot = [&] {
    poll_interrupt();
    Value copy = Value::dict();
    copy.as_dict().reserve(env.size());
    for (const auto& [key, value] : env.items()) copy.as_dict().set(key, value);
    visited = true;
    visit(EnvSnapshot{copy, Value::tuple(acc)});
  };
  // Depth-first over the iterator positions with an explicit stack, so a
  // long list of iterators cannot exhaust the native stack.
  struct Frame {
    Value name;
    LoopMembers domain;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](std::size_t pos) {
    const Value& iter_spec = iter_specs[pos];
    Value name = iter_spec.is_dict() ? iter_spec.get_or("iterator", Value()) : get(iter_spec, "iterator");
    Value rng = get(iter_spec, "range");
    stack.push_back(Frame{name, dynamic_members(rng, work), 0});
  };
  if (iter_specs.empty()) {
    snapshot();
    return;
  }
  // When no domain depends on another iterator of the header, the domains
  // met on the way to the first combination give the number of all of them:
  // a header with more than a loop can have is refused before its
  // combinations are made. The message speaks of a sum, which every caller
  // but the forall blocks expands; those name themselves.
  bool independent = true;
  {
    std::vector<Value> names;
    for (const Value& spec : iter_specs)
      if (spec.is_dict()) names.push_back(spec.get_or("iterator", Value()));
    for (const Value& spec : iter_specs)
      if (spec.is_dict() && mentions(spec.get_or("range", Value()), names)) independent = false;
  }
  auto check_members = [&] {
    std::uint64_t members = 1;
    for (const Frame& frame : stack) members = saturating_product(members, frame.domain.size());
    if (members > kMaxModelCount) throw LoopSizeError("The sum over " + loop_header_text(iterators), members);
  };
  open(0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next > 0) {
      // Unbind the value of the previous round.
      acc.pop_back();
      env.erase(top.name);
    }
    if (top.next >= top.domain.size()) {
      stack.pop_back();
      continue;
    }
    Value value = top.domain[top.next++];
    env.set(top.name, value);
    acc.push_back(value);
    if (stack.size() == iter_specs.size()) {
      if (independent && !visited) check_members();
      snapshot();
    } else {
      open(stack.size());
    }
  }
}

// ---------------------------------------------------------------------------
// Variable phase

std::string alias_comment(const std::string& name) {
  if (name.find('_') == std::string::npos || name.find('[') != std::string::npos) return {};
  std::size_t cut = name.find('_');
  std::string base = name.substr(0, cut);
  std::string rest = name.substr(cut + 1);
  if (rest.empty() || base.empty()) return {};
  std::u32string stripped;
  for (char32_t cp : utf8_decode(rest))
    if (cp != U'_') stripped.push_back(cp);
  if (stripped.empty()) return {};
  for (char32_t cp : stripped)
    if (!is_alnum_codepoint(cp)) return {};
  return comment_safe("# Alias: " + base + "['" + rest + "']");
}

void DecisionVariables::add_column(const std::string& name, ColumnNameList& names) {
  if (!gen_.var_indices.add_new(name, static_cast<std::int64_t>(names.size())))
    throw SemanticError("Duplicate decision variable column '" + name +
                        "': a repeated declaration or a repeated set member would create two columns "
                        "of one name. Declare each variable once and keep set members distinct.");
  names.push_back(name);
}

void DecisionVariables::handle_scalar_variable_declaration(const Value& decl, ColumnNameList& names,
                                                           std::vector<ColumnBounds>& bounds,
                                                           std::vector<int>& integrality) {
  if (!decl.is_dict()) throw TypeError(std::string("decl must be a dict, not ") + decl.type_name());
  std::string name = py_str(subscript(decl, "name"));
  TypeDefaults d = defaults_for(decl.get_or("var_type", Value()));
  // A declared domain (`dvar int y in 0..10`) replaces the type's default
  // bounds, as it does for indexed variables.
  auto declared = [&](Key key, const Value& fallback) -> Value {
    const Value* expr = decl.get(key);
    if (!expr) return fallback;
    if (!expr->is_dict()) return bound_number(*expr, name);
    LinearForm form = gen_.eval_expr(*expr, Value::dict());
    if (!form.coeffs.empty())
      throw SemanticError("Decision variables are not supported in dvar declaration bounds.");
    return bound_number(evaluated_bound(form.value), name);
  };
  Value lower = declared("lower_bound", d.lower);
  Value upper = declared("upper_bound", d.upper);
  add_column(name, names);
  bounds.push_back(ColumnBounds{std::move(lower), std::move(upper)});
  integrality.push_back(d.integer);
}

void DecisionVariables::handle_indexed_variable_declaration(const Value& decl, ColumnNameList& names,
                                                            std::vector<ColumnBounds>& bounds,
                                                            std::vector<int>& integrality) {
  if (!decl.is_dict()) throw TypeError(std::string("decl must be a dict, not ") + decl.type_name());
  IterationDomains& domains = gen_.domains();
  const bool debug = gen_.debug_enabled();
  auto debug_log = [&](const std::string& text) { gen_.log(kDebug, "[SciPyCSCCodeGenerator] " + text); };

  Value name_v = subscript(decl, "name");
  std::string name = py_str(name_v);
  const Value& dims_v = subscript(decl, "dimensions");
  if (debug) debug_log("_handle_indexed_variable_declaration: name=" + name + ", dims=" + py_str(dims_v));
  std::vector<Value> dims = py_iter(dims_v);

  std::vector<Value> iterator_names;
  std::vector<Value> iterator_ranges;
  Value its = decl.get_or("iterators", Value::list());
  for (const Value& it : py_iter(its))
    if (it.is_dict()) {
      iterator_names.push_back(it.get_or("iterator", Value()));
      iterator_ranges.push_back(it.get_or("range", Value()));
    }
  // The iterator of each dimension: by position when every dimension has
  // one; else each iterator, in order, on the dimension it runs over
  // (`x[1..2][i in T]`: i names the second dimension, not the first).
  std::vector<Value> iterator_of_dim(dims.size());
  if (iterator_names.size() == dims.size()) {
    iterator_of_dim = iterator_names;
  } else {
    auto runs_over = [](const Value& range, const Value& dim) {
      const Value rk = get(range, "type");
      const Value dk = get(dim, "type");
      if (dk == str_value("named_set_dimension") || dk == str_value("named_range_dimension"))
        return (rk == str_value("named_set") || rk == str_value("named_range")) && get(range, "name") == get(dim, "name");
      return dk == str_value("range_index") && rk == str_value("range_specifier") &&
             get(range, "start") == get(dim, "start") && get(range, "end") == get(dim, "end");
    };
    std::size_t next = 0;
    for (std::size_t i = 0; i < dims.size() && next < iterator_names.size(); ++i)
      if (runs_over(iterator_ranges[next], dims[i])) iterator_of_dim[i] = iterator_names[next++];
  }

  const Value vtype = decl.get_or("var_type", Value());
  const Value* lower_expr = decl.get("lower_bound");
  const Value* upper_expr = decl.get("upper_bound");

  // A declared bound: a number given as such, or an expression without
  // decision variables evaluated under the column's iterator binding.
  auto eval_decl_bound = [&](const Value& expr, const Value& env, const std::string& column) -> Value {
    if (!expr.is_dict()) return bound_number(expr, column);
    LinearForm form = gen_.eval_expr(expr, env);
    if (!form.coeffs.empty())
      throw SemanticError("Decision variables are not supported in dvar declaration bounds.");
    return bound_number(evaluated_bound(form.value), column);
  };
  const TypeDefaults defaults = defaults_for(vtype);
  // The iterator binding of a column, made only for declared bounds that
  // are expressions.
  const bool needs_env = (lower_expr && lower_expr->is_dict()) || (upper_expr && upper_expr->is_dict());
  // Bounds that are the same for every column: none, or numbers.
  auto fixed = [](const Value* expr) {
    return !expr || !expr->is_dict() || expr->get_or("type", Value()) == str_value("number");
  };
  const bool same_bounds = fixed(lower_expr) && fixed(upper_expr);
  // `key` gives the column's index values, for an array whose elements may
  // be spelled alike.
  auto add_one = [&](const std::string& column, const Value& env,
                     const std::function<std::vector<Value>()>& key = nullptr) {
    if (key && gen_.var_indices.contains(column)) {
      // Two elements of the array spelled alike (x["a_b"]["c"] and
      // x["a"]["b_c"] are both x_a_b_c): the later one is spelled with its
      // indices in brackets, as the lookups try first.
      add_column(bracketed_column(name, key()), names);
      gen_.respelled_arrays.insert(name);
    } else {
      add_column(column, names);
    }
    Value lower = lower_expr ? eval_decl_bound(*lower_expr, env, column) : defaults.lower;
    Value upper = upper_expr ? eval_decl_bound(*upper_expr, env, column) : defaults.upper;
    bounds.push_back(ColumnBounds{std::move(lower), std::move(upper)});
    integrality.push_back(defaults.integer);
  };

  if (dims.size() == 1 && subscript(dims[0], "type") == str_value("named_set_dimension")) {
    Value set_name = subscript(dims[0], "name");
    Value set_decl = find_decl(gen_.ast, set_name, Value());
    Value elements;
    const DictData& data = gen_.data_dict.as_dict();
    if (set_decl.truthy() && is_set_of_tuples_kind(get(set_decl, "type")))
      elements = TupleSetHelper::get_tuple_set(set_name, gen_.ast, gen_.data_dict);
    else if (const Value* entry = data.find(set_name))
      elements = *entry;
    else if (set_decl.truthy()) {
      Value v = get(set_decl, "value");
      elements = v.truthy() ? v : Value::list();
    } else {
      elements = Value::list();
    }
    if (debug) debug_log("Elements for " + name + " over " + py_str(set_name) + ": " + py_str(elements));
    const std::vector<Value> members = py_iter(elements);
    check_column_count(name, members.size(), names.size(), Value());
    std::string column;
    for (const Value& k : members) {
      poll_interrupt();
      column.assign(name);
      if (k.is_tuple()) {
        column += '[';
        py_repr_into(column, k);
        column += ']';
      } else {
        // A whole float member (1.0 of a {float} set) is spelled as the
        // lookups spell it: x_1.
        column += '_';
        if (k.is_float()) column_index_into(column, k);
        else py_str_into(column, k);
      }
      Value env;
      if (needs_env) {
        env = Value::dict();
        if (!iterator_names.empty()) env.as_dict().set(iterator_names[0], k);
      }
      add_one(column, env);
    }
    return;
  }

  if (debug) debug_log("Fallback for " + name + ", dims=" + py_str(dims_v));
  // Each dimension is a list of members, or a range kept as its bounds until
  // the number of columns is known to fit: a declaration over ranges of a
  // million million members is refused before any list is made.
  struct Dimension {
    Value members;  // a list; None for a range not yet made
    std::int64_t start = 0;
    std::int64_t end = -1;
    std::uint64_t count() const { return members.is_none() ? range_count(start, end) : members.items().size(); }
  };
  std::vector<Dimension> dimensions;
  std::string comment = "# OPL: dvar " + py_str(vtype) + " " + name + "[";
  bool first_piece = true;
  auto add_piece = [&](const std::string& piece) {
    if (!first_piece) comment += ", ";
    first_piece = false;
    comment += piece;
  };
  const Value* types = gen_.tuple_types ? &*gen_.tuple_types : nullptr;
  auto range_piece = [&](const Value& start, const Value& end, const char* label, bool own_ends) {
    if (own_ends) {
      check_declared_range_end(start);
      check_declared_range_end(end);
    }
    Value s = domains.eval_bound(start);
    Value e = domains.eval_bound(end);
    if (debug) debug_log(std::string(label) + name + ": start=" + py_str(s) + ", end=" + py_str(e));
    const std::int64_t first = whole_range_end(s, start);
    dimensions.push_back(Dimension{Value(), first, whole_range_end(e, end)});
    if (!start.is_dict()) throw TypeError(std::string("expr must be a dict, not ") + start.type_name());
    if (!end.is_dict()) throw TypeError(std::string("expr must be a dict, not ") + end.type_name());
    add_piece("range(" + emit_symbolic_expr(start, types) + ", " + emit_symbolic_expr(end, types) + " + 1)");
  };
  for (const Value& dim : dims) {
    Value dtype = subscript(dim, "type");
    if (dtype == str_value("range_index")) {
      range_piece(subscript(dim, "start"), subscript(dim, "end"), "Range for ", true);
    } else if (dtype == str_value("named_range_dimension")) {
      const Value& rname = subscript(dim, "name");
      Value rng;
      for (const Value& d : py_iter(subscript(gen_.ast, "declarations")))
        if (subscript(d, "type") == str_value("range_declaration_inline") && subscript(d, "name") == rname) {
          rng = d;
          break;
        }
      // Only a range declared with its bounds in the model is a dimension: one
      // declared with "= ..." is not found.
      if (rng.is_none()) throw not_found_error("range", rname);
      // A named range's ends are read as its declaration is read everywhere.
      range_piece(subscript(rng, "start"), subscript(rng, "end"), "Named range for ", false);
    } else if (dtype == str_value("named_set_dimension")) {
      Value set_name = subscript(dim, "name");
      Value set_decl = find_decl(gen_.ast, set_name, Value());
      Value set_vals;
      if (set_decl.truthy() && is_set_of_tuples_kind(get(set_decl, "type")))
        set_vals = TupleSetHelper::get_tuple_set(set_name, gen_.ast, gen_.data_dict);
      else
        set_vals = get(gen_.data_dict, set_name);
      if (set_vals.is_none()) set_vals = Value::list();
      if (debug) debug_log("Named set for " + name + ": " + py_str(set_vals));
      // A whole float member (1.0 of a {float} set) is spelled as its
      // lookups spell it: x_1.
      std::vector<Value> members = py_iter(set_vals);
      for (Value& m : members)
        if (m.is_float()) m = column_index_value(m);
      dimensions.push_back(Dimension{Value::list(std::move(members))});
      add_piece(py_str(set_name));
    }
  }
  comment += "]";
  gen_.add_code_line(comment_safe(comment));

  // The number of columns, checked against what the solvers can number
  // before the ranges become lists.
  std::uint64_t count = 1;
  for (const Dimension& d : dimensions) count = saturating_product(count, d.count());
  check_column_count(name, count, names.size(), Value(), kSparseColumnBytes);
  if (count == 0) return;
  std::vector<Value> dim_ranges;
  dim_ranges.reserve(dimensions.size());
  for (Dimension& d : dimensions) dim_ranges.push_back(d.members.is_none() ? int_list(d.start, d.end) : std::move(d.members));

  // Cartesian product, first dimension slowest; positions kept in an index
  // vector so each column name is built once in one buffer.
  for (const Value& r : dim_ranges)
    if (r.items().empty()) return;
  // Room for the whole product and as much again at once: many small
  // declarations do not copy the lists once each, and the next declaration
  // of like size (x and y over the same ranges) does not move the columns
  // made so far. Room that stays unused is never touched, so it costs
  // address space only.
  constexpr std::size_t kRoomCap = std::size_t{1} << 28;
  std::size_t total = 1;
  for (const Value& r : dim_ranges)
    total = total > kRoomCap / r.items().size() ? kRoomCap : total * r.items().size();
  auto make_room = [total](auto& v) {
    if (total < kRoomCap && v.size() + total > v.capacity())
      v.reserve(std::max(2 * (v.size() + total), 2 * v.capacity()));
  };
  make_room(bounds);
  make_room(integrality);
  // Ranges of consecutive whole numbers give the array a column grid.
  {
    SparseState::ColumnGrid grid;
    grid.base = static_cast<std::int64_t>(names.size());
    bool consecutive = !dim_ranges.empty();
    for (const Value& r : dim_ranges) {
      const auto& items = r.items();
      for (std::size_t k = 0; k < items.size() && consecutive; ++k)
        consecutive = items[k].is_int() && (k == 0 || items[k].as_int() == items[k - 1].as_int() + 1);
      if (!consecutive) break;
      grid.lower.push_back(items.front().as_int());
      grid.size.push_back(static_cast<std::int64_t>(items.size()));
    }
    if (consecutive && total < kRoomCap) {
      // Columns whose bounds are the same for all enter the registry as the
      // grid, their names spelled only when they are read as texts.
      NameGrid spelled_later{name, grid.lower, grid.size};
      const bool as_grid = same_bounds && !debug && gen_.var_indices.add_grid(spelled_later, grid.base);
      gen_.column_grids[name] = std::move(grid);
      if (as_grid) {
        std::string first;
        spelled_later.name_at(0, first);
        Value lower = lower_expr ? eval_decl_bound(*lower_expr, Value::dict(), first) : defaults.lower;
        Value upper = upper_expr ? eval_decl_bound(*upper_expr, Value::dict(), first) : defaults.upper;
        names.append_grid(std::move(spelled_later));
        // The room's pages mapped on several threads; the fills then only write.
        map_room_after(bounds, total);
        map_room_after(integrality, total);
        // A new Value is None: unbounded columns need no copy of their
        // pair; other pairs are copied in on several threads.
        const std::size_t first_new = bounds.size();
        bounds.resize(first_new + total);
        if (!lower.is_none() || !upper.is_none()) {
          ColumnBounds* room = bounds.data() + first_new;
          for_parts(total, std::size_t{1} << 14, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) room[k] = ColumnBounds{lower, upper};
          });
        }
        integrality.insert(integrality.end(), total, defaults.integer);
        return;
      }
    }
  }
  make_room(names);
  if (total < kRoomCap) gen_.var_indices.reserve(std::max(gen_.var_indices.size() + total, names.capacity()));
  // Columns are named a batch at a time and the registry is asked to fetch
  // the batch's slots ahead; then each column is added in order, exactly as
  // one by one.
  constexpr std::size_t kBatch = 32;
  std::vector<std::string> batch(kBatch);
  std::vector<Value> envs(kBatch);
  std::vector<std::vector<std::size_t>> places(kBatch);  // each column's place in dim_ranges
  std::size_t filled = 0;
  auto flush = [&] {
    for (std::size_t b = 0; b < filled; ++b) gen_.var_indices.prefetch(batch[b]);
    for (std::size_t b = 0; b < filled; ++b) {
      if (debug) debug_log("Adding range-indexed variable: " + batch[b]);
      add_one(batch[b], envs[b], [&] {
        std::vector<Value> key;
        for (std::size_t i = 0; i < dim_ranges.size(); ++i)
          key.push_back(column_index_value(dim_ranges[i].items()[places[b][i]]));
        return key;
      });
      gen_.progress_tick([&] { return "variables: " + std::to_string(names.size()) + " columns so far"; });
    }
    filled = 0;
  };
  std::vector<std::size_t> pos(dim_ranges.size(), 0);
  while (true) {
    std::string& column = batch[filled];
    column.assign(name);
    column += '_';
    places[filled].assign(pos.begin(), pos.end());
    Value& env = envs[filled];
    if (needs_env) env = Value::dict();
    for (std::size_t i = 0; i < dim_ranges.size(); ++i) {
      const Value& v = dim_ranges[i].items()[pos[i]];
      if (i) column += '_';
      if (v.is_float()) column_index_into(column, v);
      else py_str_into(column, v);
      if (needs_env && !iterator_of_dim[i].is_none()) env.as_dict().set(iterator_of_dim[i], v);
    }
    if (++filled == kBatch) flush();
    std::size_t i = dim_ranges.size();
    while (i > 0) {
      --i;
      if (++pos[i] < dim_ranges[i].items().size()) break;
      pos[i] = 0;
      if (i == 0) return flush();
    }
    if (dim_ranges.empty()) return flush();
  }
}

void DecisionVariables::build_variables() {
  gen_.add_code_line("# Variable definitions");
  // The phase fills its own lists and installs them once the bound pre-pass
  // has run; columns that exist already (none in a build) stay first.
  ColumnNameList names = gen_.var_names;
  std::vector<ColumnBounds> bounds = gen_.bounds;
  std::vector<int> integrality = gen_.integrality ? *gen_.integrality : std::vector<int>{};
  const Value& decls = subscript(gen_.ast, "declarations");
  gen_.tuple_types = Value::dict();
  static const char* kSetKinds[] = {"set_of_tuples", "set_of_tuples_external", "set_of_tuples_array_external",
                                    "typed_set",     "typed_set_external",     "tuple_array",
                                    "tuple_array_external"};
  static const char* kSkipped[] = {"range_declaration_inline",    "range_declaration_external",
                                   "set_declaration",             "parameter_inline",
                                   "parameter_inline_indexed",    "parameter_external",
                                   "parameter_external_indexed",  "parameter_external_explicit",
                                   "parameter_external_explicit_indexed"};
  // A variable declared twice is refused at its second declaration, before
  // any of its columns could collide with the first one's.
  std::unordered_set<std::string> declared;
  auto declare = [&](const Value& decl) {
    std::string n = py_str(subscript(decl, "name"));
    if (!declared.insert(n).second)
      throw SemanticError("Decision variable '" + n +
                              "' is declared more than once; each declaration would create columns of the same "
                              "name. Declare it once.");
  };
  for (const Value& decl : py_iter(decls)) {
    Value t = get(decl, "type");
    if (t == str_value("dexpr") || t == str_value("dexpr_indexed")) continue;
    const Value& type = subscript(decl, "type");
    if (type == str_value("tuple_type")) {
      handle_tuple_type_declaration(gen_, decl);
      continue;
    }
    bool handled = false;
    for (const char* kind : kSetKinds) handled = handled || type == str_value(kind);
    if (handled) continue;  // materialised by data ingestion
    if (type == str_value("dvar") || type == str_value("dvar_indexed")) {
      declare(decl);
      if (type == str_value("dvar")) handle_scalar_variable_declaration(decl, names, bounds, integrality);
      else handle_indexed_variable_declaration(decl, names, bounds, integrality);
      continue;
    }
    for (const char* kind : kSkipped) handled = handled || type == str_value(kind);
    if (handled) continue;
    throw SemanticError("Unsupported declaration type: " + py_str(type));
  }

  tighten_bounds_from_constraints(gen_, bounds, names, gen_.ast.get_or("constraints", Value::list()));

  gen_.var_names = std::move(names);
  gen_.bounds = std::move(bounds);
  gen_.integrality = std::move(integrality);

  if (!gen_.script_text) return;
  gen_.add_meta_line(MetaLine::VarNames, gen_.meta_line_text(MetaLine::VarNames));
  for (const std::string& column : gen_.var_names) {
    std::string alias = alias_comment(column);
    if (!alias.empty()) gen_.add_code_line(alias);
  }
  gen_.add_meta_line(MetaLine::Bounds, gen_.meta_line_text(MetaLine::Bounds));
  gen_.add_meta_line(MetaLine::Integrality, gen_.meta_line_text(MetaLine::Integrality));
}

}  // namespace zarvo::sparse
