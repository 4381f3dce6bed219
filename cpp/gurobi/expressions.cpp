#include "gurobi/expressions.hpp"
#include "gurobi/term_count.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/node_search.hpp"
#include "core/pyformat.hpp"
#include "core/script_names.hpp"
#include "core/size_limits.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "gurobi/loop_reach.hpp"
#include "gurobi/reification.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/generator.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi {

using sparse::field;
using sparse::node_type;
using sparse::unwrap_paren;

namespace {

constexpr int kMaxDepth = 400;
// A chain of this many terms after its first is written as a call of the
// script's _zv_chain: Python's compiler recurses once per operator of a
// flat chain and stops at about a thousand.
constexpr std::size_t kFlatChainTerms = 100;
// A chain written in the nested form (a data value read symbolically) of
// this many links is written flat instead: each link would open one more
// parenthesis, and Python reads at most 200.
constexpr std::size_t kNestedChainLinks = 20;

constexpr std::string_view kSetKinds[] = {"set_of_tuples", "set_of_tuples_external", "set_declaration", "typed_set",
                                          "typed_set_external"};

constexpr std::string_view kExternalParameterKinds[] = {"parameter_external", "parameter_external_indexed",
                                                        "parameter_external_explicit",
                                                        "parameter_external_explicit_indexed"};

constexpr std::string_view kOperators[] = {"+", "-", "*", "/", "==", "!=", "<", "<=", ">", ">="};

bool is_arithmetic(const std::string& op) { return op == "+" || op == "-" || op == "*" || op == "/"; }

// The structure of a node for the structural key of a sum: every entry but
// the source line and the semantic annotation, so the same text on two lines
// of the model has one structure.
void structure_text(const Value& v, std::string& out) {
  if (v.is_dict()) {
    out += '{';
    for (const auto& [k, item] : v.as_dict().items()) {
      if (k.is_str() && (k.as_str() == "lineno" || k.as_str() == "sem_type")) continue;
      out += py_repr(k);
      out += ':';
      structure_text(item, out);
      out += ',';
    }
    out += '}';
  } else if (v.is_sequence()) {
    out += '[';
    for (const Value& item : v.items()) {
      structure_text(item, out);
      out += ',';
    }
    out += ']';
  } else {
    out += py_repr(v);
  }
}

// Whether a record made inside the real loops `made_in` may be read at the
// current point: those loops are still open around it.
bool context_open(const std::vector<int>& made_in, const std::vector<int>& now) {
  return made_in.size() <= now.size() && std::equal(made_in.begin(), made_in.end(), now.begin());
}

std::string not_supported(const std::string& kind) {
  return "Expression type '" + kind + "' is not supported by the Gurobi code generator.";
}

}  // namespace

bool Expressions::is_comparison_node(const Value& node) {
  const Value n = unwrap_paren(node);
  const std::string_view kind = node_type(n);
  if (kind != "binop" && kind != "constraint") return false;
  const std::string op = sparse::op_of(n);
  return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

std::string Expressions::operator_text(const Value& op) {
  if (op.is_str())
    for (std::string_view known : kOperators)
      if (op.as_str() == known) return std::string(known);
  throw ValueError("Unsupported operator in expression: " + py_repr(op));
}

std::string Expressions::number_text(const Value& v) {
  if (v.is_str()) return v.as_str();
  if (v.is_float()) return sparse::float_literal(v.as_float());
  return py_repr(v);
}

Expressions::RowSideScope::RowSideScope(Expressions& e, const Value& side) : e_(e), kept_(e.row_sums_) {
  // Walked with a stack of its own: a long chain of additions nests one
  // level per term.
  std::vector<Value> open{side};
  while (!open.empty()) {
    const Value node = std::move(open.back());
    open.pop_back();
    if (!node.is_dict()) continue;
    const std::string_view kind = node_type(node);
    if (kind == "sum") {
      e_.row_sums_.insert(node.identity());
    } else if (kind == "parenthesized_expression") {
      open.push_back(field(node, "expression"));
    } else if (kind == "uminus") {
      open.push_back(field(node, "value"));
    } else if (kind == "conditional") {
      // The chosen value is the term; the condition is a truth the script decides.
      open.push_back(field(node, "then"));
      open.push_back(field(node, "else"));
    } else if (kind == "binop") {
      // Added, subtracted, multiplied or divided by a number, a sum of data
      // stays a linear term; a divisor is read as a number.
      const std::string op = sparse::op_of(node);
      if (op == "+" || op == "-" || op == "*" || op == "/") open.push_back(field(node, "left"));
      if (op == "+" || op == "-" || op == "*") open.push_back(field(node, "right"));
    }
  }
}

std::string Expressions::traverse(const Value& expr, const Value& its, bool symbolic) {
  NestingGuard guard(depth_, kMaxDepth, "expression nested too deeply to translate");
  const Value& type = at(expr, "type");
  const std::string kind = py_str(type);
  if (!type.is_str()) throw NotImplementedError(not_supported(kind));
  if (kind == "number") return expr_number(expr);
  // The first field of a tuple written as an index (`x[<2, 3>]`, `f[<i, i+1>]`)
  // comes as an index node.
  if (kind == "number_literal_index" || kind == "name_reference_index") return emit_index_expr(expr, its, symbolic);
  if (kind == "string_literal") {
    const Value* v = expr.get("value");
    if (!v) return "None";
    return v->is_str() ? str_repr(v->as_str()) : sparse::script_literal(*v);
  }
  if (kind == "boolean_literal") return at(expr, "value").truthy() ? "1" : "0";
  if (kind == "parenthesized_expression") return "(" + traverse(at(expr, "expression"), its) + ")";
  if (kind == "uminus") {
    // The negated truth of a comparison is minus its 0/1 value.
    const Value& value = at(expr, "value");
    if (!symbolic && Reification::is_boolean_expr_node(value))
      return "-(" + g_.reification().truth_number(value, its) + ")";
    return "-(" + traverse(value, its) + ")";
  }
  // A truth tree over decision variables used as a value is a 0/1
  // expression; over data it is the script's own truth value.
  if ((kind == "not" || kind == "and" || kind == "or") && !symbolic && g_.reification().depends_on_decision_var(expr))
    return g_.reification().boolean_value(expr, its);
  if (kind == "not") {
    DataValueScope data(*this);
    return "not (" + traverse(at(expr, "value"), its) + ")";
  }
  if (kind == "and" || kind == "or") {
    DataValueScope data(*this);
    std::string left = traverse(at(expr, "left"), its);
    std::string right = traverse(at(expr, "right"), its);
    // Python's `and`/`or` give one of their operands (2 for `1 && 2`); the
    // model's truth value is 0 or 1.
    return "(1 if (" + left + ") " + kind + " (" + right + ") else 0)";
  }
  if (kind == "name") return expr_name(expr, its, symbolic);
  if (kind == "indexed_name") return expr_indexed_name(expr, its, symbolic);
  // A field of a tuple pattern's member stands as a field access wherever
  // the pattern's name does.
  if (kind == "field_access" || kind == "field_access_index") return expr_field_access(expr, its, symbolic);
  if (kind == "tuple_field_element") {
    // t.w[k]: the entry k - start; an index outside the field stops the script
    // (a negative position would read from the end).
    const std::string entries = expr_field_access(at(expr, "base"), its, symbolic);
    const std::string k = traverse(at(expr, "index"), its, symbolic);
    const std::string start = std::to_string(at(expr, "start").as_int());
    const std::string size = std::to_string(at(expr, "size").as_int());
    const std::string last = std::to_string(at(expr, "start").as_int() + at(expr, "size").as_int() - 1);
    const std::string outside =
        str_repr(" is outside the array field '" + name_text(at(at(expr, "base"), "field")) + "' (" + start + ".." +
                 last + ").");
    return "((" + entries + ")[int(" + k + ") - " + start + "] if " + start + " <= (" + k + ") < " + start + " + " +
           size + " and (" + k + ") == int(" + k + ") else (_ for _ in ()).throw(IndexError('Index ' + repr(" + k +
           ") + " + outside + ")))";
  }
  if (kind == "binop") return expr_binop(expr, its, symbolic);
  if (kind == "sum") return expr_sum(expr, its, symbolic);
  if (kind == "conditional") return expr_conditional(expr, its, symbolic);
  if (kind == "funcall") return expr_funcall(expr, its, symbolic);
  if (kind == "minl") return expr_min_max(expr, its, symbolic, "min");
  if (kind == "maxl") return expr_min_max(expr, its, symbolic, "max");
  if (kind == "min_agg") return expr_extreme_agg(expr, its, "min");
  if (kind == "max_agg") return expr_extreme_agg(expr, its, "max");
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
  const std::string op = operator_text(at(e, "op"));
  if (!symbolic && is_arithmetic(op)) {
    // A truth value under arithmetic (a comparison, not, and, or) stands for
    // its 0/1 value: a binary tied to it, or a
    // conditional value when it reads data only.
    auto side = [&](const Value& node) {
      return Reification::is_boolean_expr_node(node) ? g_.reification().truth_number(node, its)
                                                     : traverse(node, its, symbolic);
    };
    const Value& right = at(e, "right");
    Reification& reif = g_.reification();
    // The model stays linear, as on the sparse back end: gurobipy would take
    // a product of variables as a quadratic term and a division by one not
    // at all.
    if (op == "*" && reif.depends_on_decision_var(at(e, "left")) && reif.depends_on_decision_var(right))
      throw SemanticError("Unsupported nonlinear term type: variable * variable", e.get_or("lineno", Value()));
    if (op == "/" && reif.depends_on_decision_var(right))
      throw SemanticError("Unsupported nonlinear term type: division by variable", e.get_or("lineno", Value()));
    if (op == "+" || op == "-") return add_chain_text(e, side);
    if (op == "/") {
      // The divisor reads data only: a sum in it is a number in the script
      // (gurobipy would take a division by a gp.quicksum as a nonlinear
      // expression).
      const std::string left = side(at(e, "left"));
      DataValueScope data(*this);
      return "(" + left + " / " + side(right) + ")";
    }
    return "(" + side(at(e, "left")) + " " + op + " " + side(right) + ")";
  }
  // A long chain is written as the flat chain above; a short one keeps the
  // nested form of the other operators (the same value: Python groups a
  // chain from the left).
  if ((op == "+" || op == "-") && add_chain(e).links.size() >= kNestedChainLinks)
    return add_chain_text(e, [&](const Value& node) { return traverse(node, its, symbolic); });
  if (op == "==" || op == "!=") {
    std::string l = equality_side(at(e, "left"), its, symbolic);
    std::string r = equality_side(at(e, "right"), its, symbolic);
    return "(" + l + " " + op + " " + r + ")";
  }
  std::string l = traverse(at(e, "left"), its, symbolic);
  std::string r = traverse(at(e, "right"), its, symbolic);
  return "(" + l + " " + op + " " + r + ")";
}

std::string Expressions::add_chain_text(const Value& e, const std::function<std::string(const Value&)>& side) {
  // A chain a + b - c + ... is written flat, as Python groups it: a sum
  // written out term by term would otherwise nest one parenthesis per term,
  // and Python reads at most 200. Python's compiler also recurses once per
  // operator of a flat chain, so a long chain is handed to the script's
  // _zv_chain, which adds its terms in the order written, one by one.
  const AddChain chain = add_chain(e);
  std::string out;
  if (chain.rest.size() < kFlatChainTerms) {
    out = "(" + side(*chain.first);
    for (const auto& [right, minus] : chain.rest) {
      out += minus ? " - " : " + ";
      out += side(*right);
    }
    return out + ")";
  }
  std::string signs;
  signs.reserve(chain.rest.size());
  for (const auto& [right, minus] : chain.rest) signs += minus ? '-' : '+';
  g_.use_chain_helper();
  out = "_zv_chain(" + side(*chain.first) + ", '" + signs + "'";
  for (const auto& [right, minus] : chain.rest) {
    out += ", ";
    out += side(*right);
  }
  return out + ")";
}

std::string Expressions::equality_side(const Value& side, const Value& its, bool symbolic) {
  // A tuple compared with a member of a set of tuples (`<i, j> in S` counts
  // the members equal to it) is a Python tuple, equal to the member when
  // their fields are; anywhere else a tuple has no value in the script.
  if (node_type(side) == "tuple_literal") return tuple_text(side, its, symbolic);
  // An element of a tuple array (a tuple parameter `T t` is one: t[1]) is
  // held as a record of its fields, which no tuple equals: it is compared as
  // the tuple of its fields.
  if (const Value* fields = tuple_array_fields(side)) {
    std::string out = "_zv_tuple_of(" + traverse(unwrap_paren(side), its, symbolic) + ", (";
    std::size_t k = 0;
    for (const Value& f : fields->items()) out += (k++ ? ", " : "") + str_repr(name_text(at(f, "name")));
    g_.use_tuple_helper();
    return out + (k == 1 ? ",))" : "))");
  }
  return traverse(side, its, symbolic);
}

const Value* Expressions::tuple_array_fields(const Value& node) {
  const Value bare = unwrap_paren(node);
  if (node_type(bare) != "indexed_name" || !g_.tuple_types) return nullptr;
  const Value decl = g_.find_declaration_by_name(field(bare, "name"));
  const std::string_view kind = node_type(decl);
  if (kind != "tuple_array" && kind != "tuple_array_external") return nullptr;
  const Value* fields = g_.tuple_types->as_dict().find(field(decl, "tuple_type"));
  return fields && fields->is_sequence() ? fields : nullptr;
}

namespace {

// Whether a function-call node is one the script writes: sqrt of one
// argument, its one function.
bool is_sqrt_call(const Value& call) {
  const Value args = call.get_or("args", Value::list());
  return call.get_or("name", Value()) == Value::str("sqrt") && args.is_sequence() && args.items().size() == 1;
}

bool mentions_loop_variable(const Value& e, const Value& its) {
  if (!its.is_dict()) return false;
  return any_dict_node(e, [&](const Value& node) {
    const Value t = node.get_or("type", Value());
    if (!(t.is_str() && (t.as_str() == "name" || t.as_str() == "name_reference_index"))) return false;
    return its.as_dict().contains(node.get_or(t.as_str() == "name" ? Key("value") : Key("name"), Value()));
  });
}

// The range text, its number of members noted where the model and its data
// fix them (see GurobiCodeGenerator::range_text_members).
std::string with_members_noted(GurobiCodeGenerator& g, const Value& rng, const Value& its, std::string text) {
  if (!g.range_text_members.count(text) && !mentions_loop_variable(rng, its))
    if (const std::optional<std::uint64_t> n = data::known_domain_size(g, rng)) g.range_text_members.emplace(text, *n);
  return text;
}

}  // namespace

namespace {

// A whole value of data known now (a number as written, other data through
// the sparse back end's evaluator, which keeps whole numbers exact).
std::optional<__int128> whole_data(GurobiCodeGenerator& g, const Value& term) {
  Value v = node_type(term) == "number" ? term.get_or("value", Value()) : Value();
  if (v.is_none()) {
    sparse::SciPyCSCCodeGenerator* evaluator = data::data_evaluator(g);
    if (!evaluator) return std::nullopt;
    try {
      const sparse::LinearForm form = evaluator->eval_expr(term, Value::dict());
      if (!form.coeffs.empty()) return std::nullopt;
      v = form.value;
    } catch (const SemanticError&) {
      return std::nullopt;
    } catch (const PyLikeError&) {
      return std::nullopt;
    }
  }
  if (!v.is_int()) return std::nullopt;
  return v.as_int();
}

Value operation(const char* type, std::initializer_list<std::pair<const char*, Value>> fields) {
  Value node = Value::dict();
  node.as_dict().set("type", Value::str(type));
  for (const auto& [key, value] : fields) node.as_dict().set(Value::str(key), value);
  return node;
}

// The terms as one chain `a + b - c` (a leading negated term as -a), each
// term in brackets unless it is a name or a number.
Value add_chain(const std::vector<std::pair<Value, bool>>& terms) {
  Value chain;
  for (const auto& [term, minus] : terms) {
    const std::string_view kind = node_type(term);
    const Value t = kind == "name" || kind == "indexed_name" || kind == "number"
                        ? term
                        : operation("parenthesized_expression", {{"expression", term}});
    if (chain.is_none())
      chain = minus ? operation("uminus", {{"value", t}}) : t;
    else
      chain = operation("binop", {{"op", Value::str(minus ? "-" : "+")}, {"left", chain}, {"right", t}});
  }
  return chain;
}

}  // namespace

bool Expressions::exact_terms(const Value& side, const Value& its, bool negated, ExactTerms& out) {
  // A chain a + b - c ... nests to the left as long as it is written: its spine
  // is walked in a loop, so a chain of any length takes no stack; the right
  // operands follow the leftmost term in the order they are written.
  std::vector<std::pair<const Value*, bool>> rights;
  const Value* node = &side;
  for (;;) {
    const std::string_view link = node_type(*node);
    if (link == "parenthesized_expression") {
      node = &at(*node, "expression");
    } else if (link == "uminus") {
      node = &at(*node, "value");
      negated = !negated;
    } else if (is_add_link(*node)) {
      const bool minus = node->get_or("op", Value()) == Value::str("-");
      rights.emplace_back(&at(*node, "right"), negated != minus);
      node = &at(*node, "left");
    } else {
      break;
    }
  }
  if (!exact_term(*node, its, negated, out)) return false;
  for (auto right = rights.rbegin(); right != rights.rend(); ++right)
    if (!exact_terms(*right->first, its, right->second, out)) return false;
  return true;
}

bool Expressions::exact_term(const Value& side, const Value& its, bool negated, ExactTerms& out) {
  const std::string_view kind = node_type(side);
  Reification& reif = g_.reification();
  if (Reification::is_boolean_expr_node(side)) return false;
  if (reif.depends_on_decision_var(side)) {
    if (kind != "sum" || !split_exact_sum(side, its, negated, out)) out.columns.emplace_back(side, negated);
    return true;
  }
  if (mentions_loop_variable(side, its)) {
    out.values.emplace_back(side, negated);
    if (out.size_values) out.magnitude += value_magnitude(side, its);
    return true;
  }
  const std::optional<__int128> term = whole_data(g_, side);
  if (!term) return false;
  out.constant += negated ? -*term : *term;
  out.magnitude += *term < 0 ? -*term : *term;
  return true;
}

bool Expressions::split_exact_sum(const Value& sum, const Value& its, bool negated, ExactTerms& out) {
  const Value& iterators = at(sum, "iterators");
  if (!iterators.is_sequence()) return false;
  Value inner_its = data::copy_dict(its);
  for (const Value& entry : iterators.items()) {
    const Value var = entry.get_or("iterator", Value());
    if (!var.is_str()) return false;
    inner_its.as_dict().set(var, var);
  }
  ExactTerms body;
  body.size_values = out.size_values;
  {
    SideRanges::LoopScope loop_values(g_.side_ranges(), iterators, its, sum.get_or("index_constraint", Value()));
    if (!exact_terms(at(sum, "expression"), inner_its, false, body)) return false;
  }
  if (body.columns.empty() || (body.values.empty() && body.constant == 0)) return false;
  if (body.constant != 0) {
    if (body.constant > std::numeric_limits<std::int64_t>::max() ||
        body.constant < std::numeric_limits<std::int64_t>::min())
      return false;
    body.values.emplace_back(operation("number", {{"value", Value::integer(static_cast<std::int64_t>(body.constant))}}),
                             false);
  }
  // The same sum (iterators, filter) over each part of its body.
  auto over = [&](const std::vector<std::pair<Value, bool>>& terms) {
    Value part = data::copy_dict(sum);
    part.as_dict().set("expression", add_chain(terms));
    return part;
  };
  out.columns.emplace_back(over(body.columns), negated);
  out.values.emplace_back(over(body.values), negated);
  // gurobipy adds the body's terms once a member.
  if (!out.size_values) return true;
  const std::optional<double> members = g_.side_ranges().members(iterators, its);
  if (!members || !(*members < 9007199254740992.0) || body.magnitude > ExactTerms::kExactWhole)
    out.magnitude += ExactTerms::kExactWhole + 1;
  else
    out.magnitude += body.magnitude * static_cast<__int128>(*members);
  return true;
}

__int128 Expressions::value_magnitude(const Value& term, const Value& its) {
  constexpr __int128 kPast = ExactTerms::kExactWhole + 1;
  const SideRange r = g_.side_ranges().value_range(term, its);
  double m = 0.0;
  if (r.bounded()) {
    m = std::max(std::fabs(*r.low), std::fabs(*r.high));
  } else {
    // Not bounded from its parts (a function, a field of a tuple): its value
    // at each pass of the loops.
    bool open = false;
    const auto walked = g_.side_ranges().each_pass(
        term, operation("number", {{"value", Value::integer(0)}}), its,
        [&](const std::vector<Value>&, std::optional<double> low, std::optional<double> high) {
          if (!low || !high) open = true;
          else m = std::max({m, std::fabs(*low), std::fabs(*high)});
        });
    if (!walked || open) return kPast;
  }
  if (!(m < 9007199254740992.0)) return kPast;
  return static_cast<__int128>(std::ceil(m));
}

std::string Expressions::terms_text(const std::vector<std::pair<Value, bool>>& terms, const Value& its) {
  std::string out;
  for (const auto& [term, negated] : terms) {
    RowSideScope row(*this, term);
    if (!out.empty()) out += negated ? " - " : " + ";
    else if (negated) out += '-';
    out += '(';
    out += traverse(term, its);
    out += ')';
  }
  return out;
}

std::string Expressions::values_text(const ExactTerms& terms, const Value& its, bool negated) {
  // A term without a loop variable (a sum of data split from a sum over
  // columns) that is a whole number known now joins the constant.
  __int128 constant = terms.constant;
  std::vector<std::pair<std::string, bool>> texts;
  for (const auto& [term, minus] : terms.values) {
    if (!mentions_loop_variable(term, its))
      if (const std::optional<__int128> v = whole_data(g_, term)) {
        constant += minus ? -*v : *v;
        continue;
      }
    DataValueScope data(*this);
    texts.emplace_back(traverse(term, its), minus);
  }
  std::string out = whole_text(negated ? -constant : constant);
  for (const auto& [text, minus] : texts) out += (minus != negated ? " - (" : " + (") + text + ")";
  return out;
}

std::optional<Expressions::ExactSides> Expressions::exact_sides(const Value& left, const Value& right,
                                                               const Value& its) {
  // The sides are first split with the data's magnitudes alone (no walk of
  // the loops for the values' sizes): a side of columns alone against one
  // without columns needs nothing more.
  ExactTerms terms, left_terms, right_terms;
  left_terms.size_values = right_terms.size_values = false;
  if (!exact_terms(left, its, false, left_terms) || !exact_terms(right, its, true, right_terms) ||
      (left_terms.columns_alone() && right_terms.columns.empty()) ||
      (right_terms.columns_alone() && left_terms.columns.empty()) || !exact_terms(left, its, false, terms) ||
      !exact_terms(right, its, true, terms) || !terms.past_doubles() || terms.columns.empty())
    return std::nullopt;
  ExactSides sides;
  sides.left = terms_text(terms.columns, its);
  if (terms.columns.size() > 1) sides.left = "(" + sides.left + ")";
  sides.right = values_text(terms, its, true);
  if (sides.right.find(' ') != std::string::npos) sides.right = "(" + sides.right + ")";
  sides.magnitude = terms.magnitude;
  return sides;
}

double Expressions::ExactSides::rounding() const { return std::ldexp(static_cast<double>(magnitude), -51); }

std::string Expressions::whole_text(__int128 v) {
  const bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  char digits[48];
  char* start = digits + sizeof digits;
  do {
    *--start = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u);
  if (negative) *--start = '-';
  return std::string(start, digits + sizeof digits);
}

std::optional<Value> Expressions::fold_data(const Value& expr, const Value& its) {
  if (mentions_loop_variable(expr, its) || !g_.data_dict.is_dict()) return std::nullopt;
  try {
    Value v = sparse::eval_bound_number(expr, g_.data_dict);
    if (v.is_number()) return v;
  } catch (const KeyError&) {
  } catch (const NotImplementedError&) {
  } catch (const TypeError&) {
  } catch (const ValueError&) {
  } catch (const OverflowError&) {
  } catch (const ZeroDivisionError&) {
  }
  return std::nullopt;
}

std::string Expressions::range_end(const Value& end, const Value& its, bool symbolic) {
  std::string text = traverse(end, its, symbolic);
  // A float of the data (n = 3.0) makes the end a float as well: range()
  // takes it as the int it is, or the script refuses it in words.
  const bool may_be_float = g_.data_dict.is_dict() ? sparse::range_bound_may_be_float(end, g_.data_dict)
                                                   : bound_may_be_float(end);
  if (std::optional<Value> v = fold_data(end, its)) {
    const std::int64_t whole = whole_range_end(*v, end);
    return may_be_float ? std::to_string(whole) : text;
  }
  if (!may_be_float) return text;
  g_.use_range_end_helper();
  return "_zv_range_end(" + text + ", " + str_repr(bound_text(end)) + ")";
}

std::string Expressions::emit_range_from_declaration(const std::string& name, const Value& its, bool symbolic) {
  const Value decl = g_.find_declaration_by_name(name, {"range_declaration_inline"});
  if (decl.is_none()) throw SemanticError("Range '" + name + "' not found in declarations.");
  std::string start = range_end(at(decl, "start"), its, symbolic);
  std::string end = range_end(at(decl, "end"), its, symbolic);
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
    DataValueScope data(*this);  // a sum of data at an end is the script's number
    std::string start = range_end(at(rng, "start"), its, true);
    std::string end = range_end(at(rng, "end"), its, true);
    return with_members_noted(g_, rng, its, "range(" + start + ", " + end + " + 1)");
  }
  if (kind == "named_range") {
    const std::string name = name_text(at(rng, "name"));
    try {
      return with_members_noted(g_, rng, its, emit_range_from_declaration(name, its, true));
    } catch (const SemanticError&) {
      if (auto set = emit_set_name_if_declared(name)) return *set;
      throw ValueError("Range or set '" + name + "' not found in declarations.");
    }
  }
  if (kind == "named_set" || kind == "named_set_dimension") {
    const std::string name = name_text(at(rng, "name"));
    if (auto set = emit_set_name_if_declared(name)) return with_members_noted(g_, rng, its, *set);
    throw ValueError("Set '" + name + "' not found in declarations.");
  }
  if (kind == "indexed_set") {
    Value node = Value::dict();
    node.as_dict().set(Value::str("type"), Value::str("indexed_name"));
    node.as_dict().set(Value::str("name"), at(rng, "name"));
    const Value dims = rng.get_or("dimensions", Value::list());
    node.as_dict().set(Value::str("dimensions"), dims);
    std::string idx = expr_indexed_name(node, its, true);
    if (idx.find(" if isinstance(") == std::string::npos && dims.is_sequence() && dims.items().size() == 1 &&
        node_type(dims.items()[0]) == "name_reference_index") {
      const Value& key = at(dims.items()[0], "name");
      const Value* mapped = its.is_dict() ? its.as_dict().find(key) : nullptr;
      const std::string key_text = mapped ? name_text(*mapped) : g_.script_name(name_text(key));
      const std::string n = g_.script_name(name_text(at(rng, "name")));
      // An array of sets is read by its keys (`S[i]`); its other branch reads
      // list data by position, as the translation does for any other array.
      const Value decl = g_.find_declaration_by_name(at(rng, "name"));
      if (node_type(decl) == "set_of_tuples_array_external") {
        const Value decl_dims = decl.get_or("dimensions", Value::list());
        const Value first = decl_dims.is_sequence() && !decl_dims.items().empty() ? decl_dims.items()[0] : Value();
        idx = n + "[" +
              (node_type(first) == "named_set_dimension"
                   ? g_.index_script_name(name_text(at(first, "name"))) + "[" + key_text + "]"
                   : "((" + key_text + ") - 1)") +
              "]";
      }
      idx = "(" + n + "[" + key_text + "] if isinstance(" + n + ", dict) else " + idx + ")";
    }
    return idx;
  }
  if (kind == "field_set") return traverse(at(rng, "expression"), its, true);  // m in t.members
  if (kind == "set_expression") return set_expression_range(at(rng, "expression"), its, context);
  throw ValueError(std::string("Unsupported range type for ") + context + ": " + kind);
}

// A set expression that moves with the enclosing loops (`j in A[i] union
// {i}`) as a Python list worked out where the loop runs: members in
// first-seen order, each once (1 and 1.0 are one member, as in the data).
std::string Expressions::set_expression_range(const Value& set, const Value& its, const char* context) {
  const std::string kind = py_str(at(set, "type"));
  if (kind == "set_operation") {
    const std::string l = "list(" + set_expression_range(at(set, "left"), its, context) + ")";
    const std::string r = "list(" + set_expression_range(at(set, "right"), its, context) + ")";
    const std::string op = py_str(at(set, "op"));
    if (op == "union") return "list(dict.fromkeys(" + l + " + " + r + "))";
    const std::string keep = "[_zv_m for _zv_m in dict.fromkeys(_zv_l) if _zv_m ";
    if (op == "inter") return "(lambda _zv_l, _zv_r: " + keep + "in _zv_r])(" + l + ", " + r + ")";
    if (op == "diff") return "(lambda _zv_l, _zv_r: " + keep + "not in _zv_r])(" + l + ", " + r + ")";
    return "(lambda _zv_l, _zv_r: " + keep + "not in _zv_r] + [_zv_m for _zv_m in dict.fromkeys(_zv_r) if _zv_m not in "
           "_zv_l])(" + l + ", " + r + ")";
  }
  if (kind == "set_literal") {
    std::string out = "list(dict.fromkeys([";
    bool first = true;
    for (const Value& e : at(set, "elements").items()) {
      if (!first) out += ", ";
      first = false;
      out += traverse(e, its, true);
    }
    return out + "]))";
  }
  if (kind == "set_comprehension") {
    // {e | k in D: cond} over the data and the enclosing loop variables: a
    // Python comprehension worked out where the loop runs.
    if (g_.reification().depends_on_decision_var(set))
      throw SemanticError("A set comprehension is data: its members and condition cannot use decision variables.",
                          set.get_or("lineno", Value()));
    DataValueScope data(*this);
    auto [generators, scope] = data_generators(set, its, context);
    return "list(dict.fromkeys([" + traverse(at(set, "expression"), scope, true) + generators + "]))";
  }
  return iteration_range(set, its, context);
}

std::pair<std::string, Value> Expressions::data_generators(const Value& e, const Value& its, const char* context) {
  Value scope = data::copy_dict(its);
  std::string out;
  for (const Value& it : at(e, "iterators").items()) {
    const std::string range = iteration_range(at(it, "range"), scope, context);
    const std::string& var = g_.script_name(name_text(at(it, "iterator")));
    scope.as_dict().set(at(it, "iterator"), Value::str(var));
    out += " for " + var + " in " + range;
  }
  const Value filter = e.get_or("index_constraint", Value());
  if (!filter.is_none()) out += " if " + traverse(filter, scope);
  return {out, scope};
}

// max(i in I) e and min(i in I) e of data: the largest (smallest) value over
// the kept bindings, worked out by the script; an empty domain has none.
std::string Expressions::expr_extreme_agg(const Value& e, const Value& its, const char* fn) {
  const std::string name(fn);
  if (g_.reification().depends_on_decision_var(e))
    throw SemanticError(name + "(i in ...) needs data (numbers, parameters, loop indices), not decision variables.",
                        e.get_or("lineno", Value()));
  DataValueScope data(*this);
  auto [generators, scope] = data_generators(e, its, name.c_str());
  std::string values = "(";
  values.append(traverse(at(e, "expression"), scope)).append(generators).append(")");
  return "(lambda _zv_v: _zv_v if _zv_v is not None else (_ for _ in ()).throw(ValueError(" +
         str_repr(name + "(i in ...) over an empty domain has no value.") + ")))(" + name + "(" + values +
         ", default=None))";
}

std::shared_ptr<ComparisonSumRecord> Expressions::comparison_sum_record(const Value& sum_node) {
  auto found = sum_meta_.find(sum_node.identity());
  return found == sum_meta_.end() ? nullptr : found->second;
}

std::string Expressions::expr_sum(const Value& e, const Value& its, bool) {
  const Value& iterators = at(e, "iterators");
  const Value index_constraint = e.get_or("index_constraint", Value());
  const Value& inner = at(e, "expression");
  Reification& reif = g_.reification();

  // The same node materialised before, where its list can still be read.
  if (auto meta = comparison_sum_record(e)) {
    bool in_scope = context_open(meta->loop_context, g_.loop_context);
    for (const std::string& v : meta->scope_vars)
      in_scope = in_scope && std::any_of(its.as_dict().items().begin(), its.as_dict().items().end(),
                                         [&](const auto& kv) { return name_text(kv.second) == v; });
    if (in_scope) return "gp.quicksum(" + reif.comparison_sum_accessors(*meta).first + ")";
  }

  // Sized before its loops are written, as the sparse back end sizes it.
  // gurobipy keeps a term for each member of a sum over decision variables
  // (it adds no two terms of one column together): a sum whose terms cannot
  // fit in memory is refused here, where the script would fill the memory
  // until the process is killed. A filtered sum, or one holding sums, is
  // counted member by member where the data decides its filters.
  const bool over_columns = reif.depends_on_decision_var(inner);
  const std::uint64_t term_bytes =
      over_columns ? (g_.writing_objective ? kGurobiObjectiveTermBytes : kGurobiRowTermBytes) : 0;
  const std::string subject = "The sum over " + sparse::loop_header_text(iterators);
  data::check_loop_header(g_, iterators, its, Value(), subject, index_constraint.is_none() ? term_bytes : 0);
  if (over_columns && !mentions_loop_variable(e, its) &&
      (!index_constraint.is_none() || any_dict_node(inner, [](const Value& n) { return node_type(n) == "sum"; }))) {
    // The filter decides the count: the refusal shows it ("(i in R: i * i >= 4)").
    std::string counted = subject;
    if (!index_constraint.is_none()) counted.insert(counted.size() - 1, ": " + bound_text(index_constraint));
    check_sum_terms(g_, e, counted, term_bytes);
  }
  if (!mentions_loop_variable(e, its)) check_inner_loops(g_, e, Value());
  // A sum of data alone is one number, worked out here once (a whole
  // number, where it is one, stays whole: it may stand as an index or an end).
  // One that calls a function the script cannot write is translated as
  // written, and refused there.
  auto refused_call = [](const Value& n) { return node_type(n) == "funcall" && !is_sqrt_call(n); };
  if (!mentions_loop_variable(e, its) && !reif.depends_on_decision_var(e) && !any_dict_node(e, refused_call))
    if (const std::optional<Value> v = data::data_sum_value(g_, e)) {
      // A float sum with a whole value below 2^53 is written as that int.
      if (v->is_float() && std::nearbyint(v->as_float()) == v->as_float() &&
          std::fabs(v->as_float()) < 9007199254740992.0)
        return number_text(Value::integer(static_cast<std::int64_t>(v->as_float())));
      return number_text(v->is_bool() ? Value::integer(v->as_bool() ? 1 : 0) : *v);
    }
  g_.log_debug([&] {
    return "[GurobiCodeGen] SUM: iterators=" + py_repr(iterators) + ", index_constraint=" +
           py_repr(index_constraint) + ", inner_expression=" + py_repr(inner);
  });
  Value scope = data::copy_dict(its);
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
  const Value new_its = data::copy_dict(scope);
  g_.log_debug([&] {
    std::string vars, ranges;
    for (std::size_t k = 0; k < loop_vars.size(); ++k) {
      if (k) {
        vars += ", ";
        ranges += ", ";
      }
      vars += str_repr(loop_vars[k]);
      ranges += str_repr(loop_ranges[k]);
    }
    return "[GurobiCodeGen] SUM loop_vars=[" + vars + "], loop_ranges=[" + ranges + "]";
  });
  auto [scope_vars, scope_ranges] = reif.active_scope_iterators(its, loop_vars);

  const Value comparison = unwrap_paren(inner);
  if (!index_constraint.is_none() && reif.depends_on_decision_var(index_constraint))
    throw SemanticError("The filter of a sum may not depend on decision variables.");
  if (!reif.depends_on_decision_var(inner)) {
    // A sum of data is a number wherever the script reads it as one (a
    // bound, a range end, a count of members in a membership test, an
    // operand of anything but an addition): Python's sum over the same
    // generators; a gp.quicksum of data would be a linear expression, which
    // no bound, no truth test and no divisor takes. A term of a row side is
    // one of the row's terms: gp.quicksum, as a sum over columns.
    const bool row_term = data_values_ == 0 && row_sums_.count(e.identity()) > 0;
    std::string gen = traverse(inner, new_its);
    for (std::size_t k = 0; k < loop_vars.size(); ++k) gen += " for " + loop_vars[k] + " in " + loop_ranges[k];
    if (!index_constraint.is_none()) gen += " if " + traverse(index_constraint, new_its);
    return (row_term ? "gp.quicksum(" : "sum(") + gen + ")";
  }
  const bool of_comparisons = is_comparison_node(comparison);

  // The structure of a sum of comparisons: its loop variables and their
  // domains, the comparison and the filter, and the domains and filters of
  // the enclosing sums it varies with (a scoped list holds entries only where
  // those reach). Two sums share a list only when all of them agree, in the
  // same scope and inside the same real loops.
  std::optional<std::string> key;
  if (of_comparisons) {
    std::string text = "cmp_sum|";
    for (std::size_t k = 0; k < loop_vars.size(); ++k) text += loop_vars[k] + " in " + loop_ranges[k] + ";";
    text += "|";
    for (std::size_t k = 0; k < scope_vars.size(); ++k) text += scope_vars[k] + " in " + scope_ranges[k] + ";";
    for (const auto& [last, filter] : g_.scope_filters) text += last + " if " + filter + ";";
    text += "|";
    structure_text(comparison, text);
    text += "|";
    structure_text(index_constraint, text);
    key = std::move(text);
    // The iterators of real loops around the sum (a forall's, for one) are
    // among its active iterators as well, and a list never records them:
    // under such an iterator an identical sum is materialised again.
    auto is_current = [&](const std::string& var) {
      return std::any_of(its.as_dict().items().begin(), its.as_dict().items().end(),
                         [&](const auto& kv) { return name_text(kv.second) == var; });
    };
    bool real_loop_iterator = false;
    for (const std::string& var : g_.real_loop_vars)
      if (g_.active_iterator_ranges && g_.active_iterator_ranges->as_dict().contains(Value::str(var)) &&
          std::find(loop_vars.begin(), loop_vars.end(), var) == loop_vars.end() && is_current(var))
        real_loop_iterator = true;
    auto found = sum_key_map_.find(*key);
    if (!real_loop_iterator && found != sum_key_map_.end() && found->second->scope_vars == scope_vars &&
        found->second->loop_context == g_.loop_context)
      return "gp.quicksum(" + reif.comparison_sum_accessors(*found->second).first + ")";
  }

  // The sum's scope is open while its body and filter are translated.
  struct Restore {
    GurobiCodeGenerator& g;
    std::optional<Value> previous;
    std::size_t filters;
    ~Restore() {
      g.active_iterator_ranges = previous;
      g.scope_filters.resize(filters);
    }
  } restore{g_, g_.active_iterator_ranges, g_.scope_filters.size()};
  Value active = g_.active_iterator_ranges ? data::copy_dict(*g_.active_iterator_ranges) : Value::dict();
  for (std::size_t k = 0; k < loop_vars.size(); ++k)
    active.as_dict().set(Value::str(loop_vars[k]), Value::str(loop_ranges[k]));
  g_.active_iterator_ranges = active;
  // The values the sum's loop variables take, for the ranges of comparisons in its body.
  SideRanges::LoopScope loop_values(g_.side_ranges(), iterators, its, index_constraint);

  std::optional<std::string> filter_text;
  if (!index_constraint.is_none()) {
    DataValueScope data(*this);
    filter_text = traverse(index_constraint, new_its);
    g_.log_debug([&] { return "[GurobiCodeGen] SUM cond_str: " + *filter_text; });
    if (!loop_vars.empty()) g_.scope_filters.emplace_back(loop_vars.back(), *filter_text);
  }

  if (of_comparisons)
    return materialise_comparison_sum(e, comparison, filter_text, new_its, loop_vars, loop_ranges, scope_vars,
                                      scope_ranges, key);

  std::string gen = traverse(inner, new_its);
  g_.log_debug([&] { return "[GurobiCodeGen] SUM inner_expr_str: " + gen; });
  gen += " ";
  for (std::size_t k = 0; k < loop_vars.size(); ++k) {
    gen += k ? " for " : "for ";
    gen += loop_vars[k];
    gen += " in ";
    gen += loop_ranges[k];
  }
  if (filter_text) gen += " if " + *filter_text;
  g_.log_debug([&] { return "[GurobiCodeGen] SUM generated quicksum: gp.quicksum(" + gen + ")"; });
  return "gp.quicksum(" + gen + ")";
}

std::string Expressions::materialise_comparison_sum(
    const Value& e, const Value& comparison, const std::optional<std::string>& filter_text,
    const Value& new_its, const std::vector<std::string>& loop_vars, const std::vector<std::string>& loop_ranges,
    const std::vector<std::string>& scope_vars, const std::vector<std::string>& scope_ranges,
    const std::optional<std::string>& key) {
  Reification& reif = g_.reification();
  const int number = ++g_.sum_cmp_counter;
  const std::string list = "_cmp_sum_list_" + std::to_string(number);
  auto meta = std::make_shared<ComparisonSumRecord>();
  meta->list_name = list;
  meta->scope_vars = scope_vars;
  meta->loop_context = g_.loop_context;
  sum_meta_[e.identity()] = meta;
  if (key) sum_key_map_[*key] = meta;

  const std::string op = sparse::op_of(comparison);
  const int entry_level = g_.indent_level;
  std::string target = list;
  std::optional<Reification::LoopGuard> scope_loops;
  std::string scope_key;
  if (!scope_vars.empty()) {
    g_.add_code_line(list + " = {}  # scoped auxiliaries for sum of comparisons");
    meta->len_name = list + "_len";
    g_.add_code_line(*meta->len_name + " = {}");
    // The filters of enclosing sums hold in the scope loops, so no element is
    // made (nor its sides read) where the enclosing sum does not reach.
    scope_loops.emplace(g_, scope_vars, scope_ranges, true);
    scope_key = Reification::format_scope_key_expr(scope_vars);
    target = list + "[" + scope_key + "]";
    g_.add_code_line(target + " = []");
  } else {
    g_.add_code_line(list + " = []  # auxiliaries for sum of comparisons");
  }
  {
    // The sum's own filter stands inside its own loops.
    Reification::LoopGuard loops(g_, loop_vars, loop_ranges, false);
    if (filter_text) {
      g_.add_code_line("if " + *filter_text + ":");
      g_.indent_level += 1;
    }
    const Reification::ComparisonSides sides = reif.comparison_sides(comparison, new_its);
    std::string aux = "cmp_aux_" + std::to_string(g_.sum_cmp_counter) + "_";
    for (std::size_t k = 0; k < loop_vars.size(); ++k) {
      if (k) aux += "_";
      aux += loop_vars[k];
    }
    g_.note_integer_column();
    g_.add_code_line(aux + " = model.addVar(vtype=GRB.BINARY)  # reified (" + sides.left + " " + op + " " + sides.right +
                     ")");
    for (const std::string& line : reif.emit_reify_comparison(comparison, sides, op, aux, new_its))
      g_.add_code_line(line);
    g_.add_code_line(target + ".append(" + aux + ")");
  }
  if (scope_loops) {
    g_.add_code_line(*meta->len_name + "[" + scope_key + "] = len(" + target +
                     ")  # cardinality of comparison terms");
    scope_loops.reset();
  } else {
    meta->len_var = list + "_len";
    g_.add_code_line(*meta->len_var + " = len(" + list + ")  # cardinality of comparison terms");
  }
  g_.indent_level = entry_level;
  return "gp.quicksum(" + reif.comparison_sum_accessors(*meta).first + ")";
}

std::string Expressions::expr_conditional(const Value& e, const Value& its, bool symbolic) {
  const Value& condition = at(e, "condition");
  // The script decides the branch when it runs: a condition on decision
  // variables has no value there.
  if (g_.reification().depends_on_decision_var(condition))
    throw SemanticError(
        "A conditional expression whose condition depends on decision variables is not supported by the Gurobi "
        "code generator; write it with an implication or a comparison used as a value.");
  std::string cond;
  {
    DataValueScope data(*this);
    cond = traverse(condition, its, symbolic);
  }
  std::string then_text = traverse(at(e, "then"), its, symbolic);
  std::string else_text = traverse(at(e, "else"), its, symbolic);
  if (cond.size() >= 2 && cond.front() == '(' && cond.back() == ')') cond = cond.substr(1, cond.size() - 2);
  // Enclosed, so that an operator around it applies to the chosen branch.
  return "(" + then_text + " if (" + cond + ") else " + else_text + ")";
}

std::string Expressions::expr_funcall(const Value& e, const Value& its, bool symbolic) {
  if (is_sqrt_call(e)) {
    const Value args = e.get_or("args", Value::list());
    if (g_.reification().depends_on_decision_var(args.items()[0]))
      throw SemanticError("sqrt of an expression over decision variables is not supported by the Gurobi code "
                          "generator (the model must stay linear).");
    DataValueScope data(*this);
    return "math.sqrt(" + traverse(args.items()[0], its, symbolic) + ")";
  }
  // Every other function (abs, ceil, pow, ... of data included) is refused,
  // before its arguments are read.
  throw NotImplementedError("Unsupported function call '" + py_str(e.get_or("name", Value())) + "' in expression.");
}

std::string Expressions::expr_min_max(const Value& e, const Value& its, bool symbolic, const char* fn) {
  const Value args = e.get_or("args", Value::list());
  std::string out = std::string(fn) + "(";
  std::size_t k = 0;
  for (const Value& arg : args.items()) {
    if (g_.reification().depends_on_decision_var(arg))
      throw SemanticError(std::string(fn == std::string("min") ? "minl" : "maxl") +
                          " over decision variables is not supported by the Gurobi code generator; bound the "
                          "variables with constraints instead.");
    if (k++) out += ", ";
    out += traverse(arg, its, symbolic);
  }
  return out + ")";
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

std::string Expressions::tuple_text(const Value& node, const Value& its, bool symbolic) {
  const Value elements = node.get_or("elements", Value::list());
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
  if (kind == "funcall") return expr_funcall(dim, its, symbolic);
  if (kind == "string_literal") return sparse::script_literal(at(dim, "value"));
  if (is_add_link(dim))
    return add_chain_text(dim, [&](const Value& operand) { return emit_index_expr(operand, its, symbolic); });
  if (kind == "binop") {
    std::string l = emit_index_expr(at(dim, "left"), its, symbolic);
    std::string r = emit_index_expr(at(dim, "right"), its, symbolic);
    return "(" + l + " " + operator_text(at(dim, "op")) + " " + r + ")";
  }
  if (kind == "uminus") return "-(" + emit_index_expr(at(dim, "value"), its, symbolic) + ")";
  if (kind == "parenthesized_expression") return "(" + emit_index_expr(at(dim, "expression"), its, symbolic) + ")";
  if (kind == "tuple_literal") return tuple_text(dim, its, symbolic);
  if (kind == "name") {
    const Value& name = at(dim, "value");
    if (const Value* it = its.is_dict() ? its.as_dict().find(name) : nullptr) return name_text(*it);
    return g_.script_name(name_text(name));
  }
  if (const Value* v = dim.is_dict() ? dim.get("value") : nullptr) {
    if (kind == "boolean_literal") return v->truthy() ? "True" : "False";
    // A text is a name only when it is one; anything else is written as a
    // literal, never pasted as code.
    if (v->is_str()) return is_safe_script_name(v->as_str(), ScriptDialect::Gurobi) ? g_.script_name(v->as_str())
                                                                                  : str_repr(v->as_str());
    return number_text(*v);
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
      const Value& ref = at(idx, kind == "name" ? Key("value") : Key("name"));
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
        g_.use_position_helper();
        positions.push_back("_zv_at(((" + (el.is_dict() ? traverse(el, its, symbolic) : sparse::script_literal(el)) +
                            ") - 1), " + str_repr(model_name) + ")");
      }
      std::string key = "(";
      for (std::size_t k = 0; k < parts.size(); ++k) key += (k ? ", " : "") + parts[k];
      key += parts.size() == 1 ? ",)" : ")";
      std::string list_access = n;
      for (const std::string& p : positions) list_access += "[" + p + "]";
      return "(" + n + "[" + key + "] if isinstance(" + n + ", dict) else " + list_access + ")";
    }
    throw SemanticError("'" + model_name +
                        "' is indexed by a set of tuples: index it with a loop variable over that set or a tuple "
                        "<...>, not with a " + kind + " index.");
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
  if ((decl_kind == "parameter_external" || decl_kind == "parameter_external_indexed") &&
      !g_.data_dict.as_dict().contains(base_name) && !(g_.dict_params && g_.dict_params->count(model_name)))
    throw ValueError("Parameter '" + model_name +
                     "' is declared as external in the model but no value was provided in the data file.");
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
  // List data along a range sits at the value's distance from the range's
  // declared start.
  // A negative position would read from the end of the list: `_zv_at` stops
  // the script there, as an index past the end does.
  auto guarded = [&](const std::string& position) {
    g_.use_position_helper();
    return "_zv_at(" + position + ", " + str_repr(model_name) + ")";
  };
  auto positional = [&](std::size_t k, const std::string& t) {
    const Value dim = k < dims_decl.items().size() ? dims_decl.items()[k] : Value();
    if (dim.truthy() && node_type(dim) == "named_set_dimension")
      return g_.index_script_name(name_text(at(dim, "name"))) + "[" + t + "]";
    // A text written where the array runs over whole numbers is outside it.
    if (k < dims.items().size() && node_type(dims.items()[k]) == "string_literal")
      throw SemanticError("An index of '" + model_name + "' is outside its data or its declared range.",
                          e.get_or("lineno", Value()));
    const Value start = field(dim, "start");
    if (start.is_dict() && node_type(start) == "number") {
      const Value& v = at(start, "value");
      if (v.is_int() && v.as_int() != 1)
        return guarded("((" + t + ") - " + (v.as_int() < 0 ? "(" + number_text(v) + ")" : number_text(v)) + ")");
    } else if (start.is_dict()) {
      // The start as the declaration's range reads it: a whole float of the
      // data (n - 2 with n = 3.0) is that int, as the list's positions are.
      return guarded("((" + t + ") - (" + range_end(start, its, true) + "))");
    }
    return guarded("((" + t + ") - 1)");
  };

  // An array of sets is a mapping from the members of its first dimension
  // to the sets (lists along any further dimension).
  if (decl_kind == "set_of_tuples_array_external" && !raw.empty()) {
    std::string out = n + "[" + raw[0] + "]";
    for (std::size_t k = 1; k < raw.size(); ++k) out += "[" + positional(k, raw[k]) + "]";
    return out;
  }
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
