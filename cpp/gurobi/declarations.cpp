/*
 * Turns the declarations of a model into the Python lines that create Gurobi variables and assign
 * sets, ranges and parameters. generate_declarations walks them in order, handles sets and arrays
 * over one set itself and sends the rest through dispatch. Both array paths and the scalar path
 * get their bounds from decl_dvar_bound_args, and each enters the variable's script name in
 * gurobi_var_map. Parameters named in dict_params are passed over because the data section has
 * written them, so that section has to run first. Errors gain the line of their declaration on the
 * way out, apart from two kinds that leave unchanged.
 */
#include "gurobi/declarations.hpp"

#include <cmath>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "core/tuple_sets.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi {

using sparse::field;
using sparse::node_type;
using sparse::script_literal;

namespace {

// substr stops at the end of a shorter text, so a text shorter than the prefix compares unequal
// and nothing throws.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The value error of an indexed variable whose dimension list is empty or
// holds a kind the back end does not know: raised as it is, with no line.
struct DimensionListError : ValueError {
  using ValueError::ValueError;
};

// A range whose bounds would come from the data: refused, with no line.
struct ExternalRangeError : SemanticError {
  using SemanticError::SemanticError;
};

// The declaration's "lineno", None when absent.
Value line_of(const Value& decl) { return decl.is_dict() ? decl.get_or("lineno", Value()) : Value(); }

// Read by has_handler alone. dispatch has its own chain of tests, so a kind added there does not
// appear here by itself.
constexpr std::string_view kHandled[] = {
    "dvar", "dvar_indexed", "range_declaration_inline", "range_declaration_external", "set_declaration",
    "typed_set", "tuple_type", "set_of_tuples", "parameter_inline", "parameter_inline_indexed",
    "parameter_external", "parameter_external_indexed", "parameter_external_explicit",
    "parameter_external_explicit_indexed"};

// An infinite number written as a bound: GRB.INFINITY with its sign, for a
// number node (possibly negated or in parentheses) whose value is infinite.
// Empty when the node is anything else.
std::string infinite_bound(const Value& expr) {
  // Peels parentheses and minus signs off the node and flips the sign at each minus. For -(x) with
  // x infinite and positive, the result is "-GRB.INFINITY".
  bool negative = false;
  Value n = expr;
  for (;;) {
    std::string_view t = node_type(n);
    if (t == "parenthesized_expression") n = field(n, "expression");
    else if (t == "uminus") {
      negative = !negative;
      n = field(n, "value");
    } else break;
  }
  if (node_type(n) != "number") return {};
  const Value v = field(n, "value");
  // Finite numbers and integers return the empty text, which tells bound_text to translate the
  // expression in the usual way.
  if (!v.is_float() || !std::isinf(v.as_float())) return {};
  // The number itself may carry a sign, so a minus in front of a negative infinity cancels out to
  // "GRB.INFINITY".
  if (v.as_float() < 0) negative = !negative;
  return negative ? "-GRB.INFINITY" : "GRB.INFINITY";
}

}  // namespace

bool Declarations::has_handler(const std::string& kind) {
  for (std::string_view k : kHandled)
    if (k == kind) return true;
  return false;
}

void Declarations::generate_declarations(const Value& declarations) {
  g_.add_code_line("# Decision Variables and Parameters");
  // Starts empty, and decl_tuple_type fills it again as the walk meets each tuple type.
  g_.tuple_types = Value::dict();
  g_.log_debug([] { return std::string("Entering _generate_declarations"); });
  if (!declarations.is_sequence())
    throw TypeError(std::string("'") + declarations.type_name() + "' object is not iterable");
  for (const Value& decl : declarations.items()) {
    try {
      if (!decl.is_dict()) throw TypeError(std::string("'") + decl.type_name() + "' object is not subscriptable");
      const Value type = decl.get_or("type", Value());
      // A type that is not text leaves kind empty. It then matches none of the names tested and
      // reaches the check below, which reports the original value.
      const std::string kind = type.is_str() ? type.as_str() : std::string();
      // These kinds write nothing here, and the skip comes before the model line is marked.
      if (kind == "dexpr" || kind == "dexpr_indexed") continue;
      g_.mark_model_line(decl.get_or("lineno", Value()));
      const bool parameter = starts_with(kind, "parameter_");
      if (parameter)
        g_.log_debug([&] {
          return "_generate_declarations: Emitting parameter '" + py_str(decl.get_or("name", Value())) +
                 "' type=" + py_str(type) + " inline=" + py_str(decl.get_or("inline", Value())) +
                 " external=" + py_str(decl.get_or("external", Value()));
        });
      if (!type.is_str())
        throw NotImplementedError("Declaration type '" + py_str(type) + "' is not supported by the Gurobi code generator.");
      if (kind == "set_of_tuples" || kind == "set_of_tuples_external" || kind == "set_of_tuples_array_external") {
        decl_set_of_tuples(decl);
        continue;
      }
      if (kind == "tuple_array" || kind == "tuple_array_external") continue;
      if (kind == "typed_set" || kind == "typed_set_external") {
        decl_typed_set(decl);
        continue;
      }
      // An array over exactly one named set takes the short path. Other arrays, also those with a
      // missing or empty dimension list, go on to decl_dvar_indexed, which refuses the faulty
      // ones.
      if (kind == "dvar_indexed") {
        const Value dims = decl.get_or("dimensions", Value::list());
        if (dims.is_sequence() && dims.items().size() == 1 && node_type(dims.items()[0]) == "named_set_dimension") {
          single_set_shortcut(decl);
          continue;
        }
      }
      // Writing such a parameter again would replace the keyed mapping of the data section with
      // the plain value. Before that section has run, dict_params holds no set and no name is
      // skipped.
      if (parameter && g_.dict_params) {
        const Value name = decl.get_or("name", Value());
        if (name.is_str() && g_.dict_params->count(name.as_str())) continue;
      }
      dispatch(kind, decl);
    } catch (const DimensionListError&) {
      throw;  // a value error of the declaration itself, without a line
    } catch (const ExternalRangeError&) {
      // This handler and the one above must come before the catch-all, which would add a line
      // number to the error.
      throw;
    } catch (...) {
      // An error in a declaration names its line.
      rethrow_at_line(decl.is_dict() ? decl.get_or("lineno", Value()) : Value());
    }
  }
  g_.add_code_line("");
  // Gurobi queues new variables until update() is called, so the call stands after the last
  // declaration and before code that reads them from the model.
  g_.add_code_line("model.update()");
  g_.add_code_line("");
}

// Reached for kinds that generate_declarations has not dealt with itself. Typed sets, sets of
// tuples and tuple arrays are finished before this point and would end in the error below.
void Declarations::dispatch(const std::string& kind, const Value& decl) {
  if (kind == "dvar") return decl_dvar(decl);
  if (kind == "dvar_indexed") return decl_dvar_indexed(decl);
  if (kind == "range_declaration_inline") return decl_range_declaration_inline(decl);
  if (kind == "range_declaration_external") return decl_range_declaration_external(decl);
  if (kind == "set_declaration") return decl_set_declaration(decl);
  if (kind == "tuple_type") return decl_tuple_type(decl);
  if (kind == "parameter_inline") return decl_parameter_inline(decl);
  if (kind == "parameter_inline_indexed") return decl_parameter_inline_indexed(decl);
  if (kind == "parameter_external") return decl_parameter_external(decl);
  if (kind == "parameter_external_indexed") return decl_parameter_external_indexed(decl);
  if (kind == "parameter_external_explicit") return decl_parameter_external_explicit(decl);
  if (kind == "parameter_external_explicit_indexed") return decl_parameter_external_explicit_indexed(decl);
  throw NotImplementedError("Declaration type '" + kind + "' is not supported by the Gurobi code generator.");
}

namespace {

// The prefix test takes "int" and "int+" alike. The plus sign affects the lower bound, which the
// callers write separately, and not the variable type.
const char* grb_vtype(const std::string& vtype) {
  if (vtype == "boolean") return "GRB.BINARY";
  if (starts_with(vtype, "int")) return "GRB.INTEGER";
  return "GRB.CONTINUOUS";
}

}  // namespace

void Declarations::single_set_shortcut(const Value& decl) {
  const std::string model_name = name_text(at(decl, "name"));
  // Reads the first dimension without a test: the caller has checked that there is exactly one and
  // that it is a named set.
  const Value& dim = decl.get("dimensions")->items()[0];
  const std::string set_name = g_.script_name(name_text(at(dim, "name")));
  const std::string vtype = name_text(at(decl, "var_type"));
  // The set is passed as the only domain, so a bound that reads the iterator is keyed by the same
  // members as the variables.
  const std::string bound_args = decl_dvar_bound_args(decl, {set_name});
  std::string lb_arg;
  // Gurobi's own default lower bound is 0, so a type without the plus sign needs -GRB.INFINITY
  // written out. With a declared lower bound the default is left off, since a second lb argument
  // would be a syntax error in Python. For example, a float array x over S, with both names
  // unchanged in the script, gives x = model.addVars(S, vtype=GRB.CONTINUOUS, name='x',
  // lb=-GRB.INFINITY).
  if (vtype != "boolean" && !decl.has("lower_bound"))
    lb_arg = (vtype == "int+" || vtype == "float+") ? ", lb=0" : ", lb=-GRB.INFINITY";
  const std::string& var = g_.script_name(model_name);
  if (vtype == "boolean" || starts_with(vtype, "int")) g_.note_integer_column();
  g_.add_code_line(var + " = model.addVars(" + set_name + ", vtype=" + grb_vtype(vtype) +
                   ", name=" + str_repr(model_name) + lb_arg + bound_args + ")");
  // Links the name in the model to the name used in the script, which can differ because
  // script_name chooses it.
  g_.gurobi_var_map.as_dict().set(Value::str(model_name), Value::str(var));
}

void Declarations::decl_dvar(const Value& decl) {
  const std::string model_name = name_text(at(decl, "name"));
  const Value& var_type = at(decl, "var_type");
  // A type that is not text becomes empty and falls to the last branch below. That branch writes
  // the name without a type, so Gurobi's defaults apply: continuous with lower bound 0.
  const std::string type = var_type.is_str() ? var_type.as_str() : std::string();
  // The declared bounds ("dvar int y in 0..10") belong to the variable: a
  // line without them would let the solver leave the declared range. A
  // declared lower bound replaces the type's default one.
  const std::string bound_args = decl_dvar_bound_args(decl);
  const bool explicit_lb = decl.has("lower_bound");
  const std::string& var = g_.script_name(model_name);
  const std::string name_arg = "name=" + str_repr(model_name);
  std::string line;
  // A binary variable is limited to 0 and 1 by its type, so no default lower bound is written.
  if (type == "boolean") line = "vtype=GRB.BINARY, " + name_arg;
  else if (type == "int+") line = "vtype=GRB.INTEGER, " + name_arg + (explicit_lb ? "" : ", lb=0");
  else if (type == "int") line = "vtype=GRB.INTEGER, " + name_arg + (explicit_lb ? "" : ", lb=-GRB.INFINITY");
  else if (type == "float+") line = "vtype=GRB.CONTINUOUS, " + name_arg + (explicit_lb ? "" : ", lb=0");
  else if (type == "float") line = "vtype=GRB.CONTINUOUS, " + name_arg + (explicit_lb ? "" : ", lb=-GRB.INFINITY");
  else line = name_arg;
  if (type == "boolean" || type == "int+" || type == "int") g_.note_integer_column();
  g_.add_code_line(var + " = model.addVar(" + line + bound_args + ")");
  g_.gurobi_var_map.as_dict().set(Value::str(model_name), Value::str(var));
}

namespace {

// Whether `node` reads one of `names` (a loop variable of the declaration).
bool mentions(const Value& node, const Value& names) {
  // Searches the tree depth first and stops at the first match.
  if (node.is_sequence()) {
    for (const Value& item : node.items())
      if (mentions(item, names)) return true;
    return false;
  }
  if (!node.is_dict()) return false;
  const std::string_view kind = node_type(node);
  // A plain name keeps its text under "value", an index reference under "name". Other nodes are
  // not compared themselves, but their children still are.
  const Value* name = kind == "name" ? node.get("value") : kind == "name_reference_index" ? node.get("name") : nullptr;
  if (name)
    for (const Value& n : names.items())
      if (n == *name) return true;
  for (const auto& [key, child] : node.as_dict().items()) {
    (void)key;
    // Only dicts and lists are entered. A bare text that happens to equal an iterator's name, in a
    // field of some other node, does not count as a use.
    if ((child.is_dict() || child.is_sequence()) && mentions(child, names)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Whether the iterator range `range` (`i in R`, `i in 1..n`) runs over the
// declared dimension `dim` (`[R]`, `[1..n]`).
bool iterates_dimension(const Value& range, const Value& dim) {
  // Named dimensions are compared by name, and a range written as a plain name node keeps that
  // name under "value". Unnamed ranges are compared by their start and end nodes, so i in 1..n
  // matches [1..n] but not [1..m].
  const std::string_view rk = node_type(range);
  const std::string_view dk = node_type(dim);
  if (dk == "named_set_dimension" || dk == "named_range_dimension")
    return (rk == "named_set" || rk == "named_range" || rk == "name") &&
           range.get_or(rk == "name" ? Key("value") : Key("name"), Value()) == dim.get_or("name", Value());
  // Both come from the same text of the declaration.
  return dk == "range_index" && rk == "range_specifier" &&
         range.get_or("start", Value()) == dim.get_or("start", Value()) &&
         range.get_or("end", Value()) == dim.get_or("end", Value());
}

}  // namespace

std::string Declarations::bound_text(const Value& expr, const Value& iterators, const Value& dimensions,
                                     const std::vector<std::string>& domains) {
  // Collects the loop variables of the declaration, which mentions() looks for in the bound.
  Value iterator_names = Value::list();
  for (const Value& it : iterators.items())
    if (it.is_dict()) iterator_names.items().push_back(it.get_or("iterator", Value()));
  // Tested first, so an infinite number becomes Gurobi's constant and never reaches the expression
  // translator.
  std::string infinite = infinite_bound(expr);
  if (!infinite.empty()) return infinite;
  // A bound that reads the iterators (0..cap[i], 0..2 * d[i]) is a mapping
  // from each index of the addVars call to that element's own bound, over
  // the very domain of the call, so its keys are the variables' keys. (The
  // whole parameter would be paired with the indices by position, and a
  // keyed one would leave its missing keys unbounded.) A dimension without
  // an iterator (`x[i in T][1..2]`) is read into a name of the script's own.
  if (!domains.empty() && domains.size() == dimensions.items().size() && mentions(expr, iterator_names)) {
    const std::vector<Value>& its_list = iterators.items();
    // With as many iterators as dimensions they are paired in order, without comparing their
    // ranges.
    const bool positional = its_list.size() == domains.size();
    Value its = Value::dict();
    std::vector<std::string> vars;
    std::size_t next = 0;
    // next moves on only when an iterator is used, so iterators are matched from left to right.
    // For x[i in T][1..2], i takes the first dimension and the second gets "_zv_d1". With i and T
    // unchanged in the script, the keys are (i, _zv_d1) over itertools.product(T, range(1, 2 +
    // 1)).
    for (std::size_t k = 0; k < domains.size(); ++k) {
      const Value* it = next < its_list.size() ? &its_list[next] : nullptr;
      if (it && (positional || iterates_dimension(it->get_or("range", Value()), dimensions.items()[k]))) {
        vars.push_back(g_.script_name(name_text(at(*it, "iterator"))));
        // Tells the expression translator which script name stands for this iterator inside the
        // bound.
        its.as_dict().set(at(*it, "iterator"), Value::str(vars.back()));
        ++next;
      } else {
        vars.push_back("_zv_d" + std::to_string(k));
      }
    }
    // An iterator left over would appear in the bound without a loop that defines it. This also
    // happens when iterators are fewer than the dimensions and stand in a different order from
    // them.
    if (next != its_list.size())
      throw SemanticError("The bound of a decision variable array reads an iterator that runs over none of its "
                          "dimensions.");
    // One dimension keeps the bare variable as its key. Several are put in parentheses, to match
    // the tuples that itertools.product yields.
    std::string key = vars[0];
    std::string domain = domains[0];
    if (vars.size() > 1) {
      key = "(";
      domain = "itertools.product(";
      for (std::size_t k = 0; k < vars.size(); ++k) {
        key += (k ? ", " : "") + vars[k];
        domain += (k ? ", " : "") + domains[k];
      }
      key += ")";
      domain += ")";
    }
    return "{" + key + ": " + g_.expressions().traverse(expr, its) + " for " + key + " in " + domain + "}";
  }
  // Serves scalar variables, which pass no domains, and bounds that read no iterator: one
  // expression then holds for the whole array.
  return g_.expressions().traverse(expr, Value::dict(), true);
}

// Each part begins with a comma, so the result can be appended to arguments already written, and
// it is empty when no bound is declared. The two bounds are independent: with an upper bound
// alone, the caller still adds the default lower bound.
std::string Declarations::decl_dvar_bound_args(const Value& decl, const std::vector<std::string>& domains) {
  const Value iterators = decl.get_or("iterators", Value::list());
  const Value listed = iterators.is_sequence() ? iterators : Value::list();
  Value dims = decl.get_or("dimensions", Value::list());
  // bound_text reads the items of this list, so anything that is not a list is replaced by an
  // empty one.
  if (!dims.is_sequence()) dims = Value::list();
  std::string out;
  if (decl.has("lower_bound")) out += ", lb=" + bound_text(*decl.get("lower_bound"), listed, dims, domains);
  if (decl.has("upper_bound")) out += ", ub=" + bound_text(*decl.get("upper_bound"), listed, dims, domains);
  return out;
}

void Declarations::decl_dvar_indexed(const Value& decl) {
  const std::string model_name = name_text(at(decl, "name"));
  const Value& var_type = at(decl, "var_type");
  const Value& dimensions = at(decl, "dimensions");
  const bool has_explicit_lb = decl.has("lower_bound");
  if (!dimensions.is_sequence() || dimensions.items().empty())
    throw DimensionListError("Decision variable '" + model_name + "' is declared as an array without index dimensions.");
  // An array the solvers cannot number is refused here, not when the
  // script builds it.
  if (const std::optional<std::uint64_t> count = data::known_column_count(g_, dimensions))
    check_column_count(model_name, *count, 0, line_of(decl), kGurobiColumnBytes);
  std::vector<std::string> range_args;
  // Each dimension adds one Python iterable to range_args, in declared order. That order fixes the
  // order of the parts in the variables' keys.
  for (const Value& dim : dimensions.items()) {
    const Value& type = at(dim, "type");
    if (type == Value::str("range_index")) {
      // Ranges in the model include their end while Python's range leaves it out, hence the added
      // 1: [1..3] gives range(1, 3 + 1), which runs over 1, 2 and 3.
      std::string s = g_.expressions().range_end(at(dim, "start"), Value::dict(), true);
      std::string e = g_.expressions().range_end(at(dim, "end"), Value::dict(), true);
      range_args.push_back("range(" + s + ", " + e + " + 1)");
    } else if (type == Value::str("named_range_dimension")) {
      // A range the data gives (`range T = ...;`, declared from the data)
      // carries its ends in its declaration, not in the dimension.
      Value start = dim.get_or("start", Value());
      // A start missing from the dimension is looked up in the declaration of the range. If that
      // has none either, the range starts at 1.
      if (start.is_none()) {
        const Value range = g_.find_declaration_by_name(name_text(at(dim, "name")), {"range_declaration_inline"});
        if (range.is_dict()) start = range.get_or("start", Value());
      }
      std::string s = start.is_none() ? "1" : g_.expressions().range_end(start, Value::dict(), true);
      // The script variable of a range holds its upper end, as decl_range_declaration_inline
      // writes it, so it serves here as the end and must have been assigned earlier in the script.
      range_args.push_back("range(" + s + ", " + g_.script_name(name_text(at(dim, "name"))) + " + 1)");
    } else if (type == Value::str("named_set_dimension")) {
      const Value& set = at(dim, "name");
      const std::string set_name = name_text(set);
      const Value members = TupleSetHelper::get_tuple_set(set, g_.ast, g_.data_dict);
      const std::string& script_set = g_.script_name(set_name);
      range_args.push_back(script_set);
      // Created on first use, then shared by later variables, so that a set used in several arrays
      // is written once by this method.
      if (!g_.emitted_tuple_sets) g_.emitted_tuple_sets.emplace();
      // A set whose members neither the data nor a set declaration gives
      // keeps the script variable that the data section or the typed-set
      // declaration wrote: an empty list would replace its members.
      const bool known = !members.is_sequence() || !members.items().empty();
      if (known && !g_.emitted_tuple_sets->count(set_name)) {
        g_.add_code_line(script_set + " = " + data::members_json(members).value_or(script_literal(members)));
        g_.emitted_tuple_sets->insert(set_name);
      }
    } else {
      throw DimensionListError("Unsupported dimension type in declaration for " + model_name + ": " + py_str(type));
    }
  }
  // Must follow the loop, because a bound that reads iterators repeats these same texts as the
  // domain of its mapping.
  const std::string bound_args = decl_dvar_bound_args(decl, range_args);
  std::string index_arg;
  // Two or more dimensions are combined into one iterable of tuples: [1..2][S] gives
  // itertools.product(range(1, 2 + 1), S), with S unchanged in the script, and keys such as (1,
  // "a").
  if (range_args.size() >= 2) {
    index_arg = "itertools.product(";
    for (std::size_t k = 0; k < range_args.size(); ++k) index_arg += (k ? ", " : "") + range_args[k];
    index_arg += ")";
  } else {
    index_arg = range_args[0];
  }
  const std::string type = var_type.is_str() ? var_type.as_str() : std::string();
  const std::string& var = g_.script_name(model_name);
  const std::string head = var + " = model.addVars(" + index_arg;
  const std::string name_arg = "name=" + str_repr(model_name);
  std::string line;
  if (type == "boolean") {
    // Declared bounds narrow a boolean array too (x[i] in 0..0 fixes it).
    line = head + ", vtype=GRB.BINARY, " + name_arg + bound_args + ")";
  } else if (type == "int+" || type == "int" || type == "float+" || type == "float") {
    std::string default_lb;
    // Left empty when a lower bound is declared, since bound_args then already holds the lb
    // argument.
    if (!has_explicit_lb) default_lb = (type == "int+" || type == "float+") ? ", lb=0" : ", lb=-GRB.INFINITY";
    line = head + ", vtype=" + grb_vtype(type) + ", " + name_arg + default_lb + bound_args + ")";
  } else {
    line = head + ", " + name_arg + bound_args + ")";
  }
  // Boolean counts as integer here, as in the other two methods that create variables.
  if (type == "boolean" || type == "int+" || type == "int") g_.note_integer_column();
  g_.add_code_line(line);
  g_.gurobi_var_map.as_dict().set(Value::str(model_name), Value::str(var));
}

void Declarations::decl_range_declaration_inline(const Value& decl) {
  const std::string name = name_text(at(decl, "name"));
  // The script variable gets the upper end alone: range R = 2..5 is written as R = 5 when the name
  // is kept. The start is translated for its check and the result dropped. Both ends are
  // translated before the line is added, so a refused start leaves no line behind.
  std::string bound = g_.expressions().range_end(at(decl, "end"), Value::dict(), true);
  g_.expressions().range_end(at(decl, "start"), Value::dict(), true);  // refused here when not whole
  g_.add_code_line(g_.script_name(name) + " = " + bound);
}

// Ends in an error for any such range. The type of the error lets generate_declarations pass it on
// without a line number.
void Declarations::decl_range_declaration_external(const Value& decl) {
  const std::string name = name_text(at(decl, "name"));
  throw ExternalRangeError("Range '" + name +
                           "' declared as external. Ranges must be defined in the model with explicit bounds "
                           "(e.g., range Items = 1..N;)");
}

void Declarations::decl_typed_set(const Value& decl) {
  const Value& name = at(decl, "name");
  Value members = decl.get_or("value", Value());
  // Members written in the model come first. The data is read when they are absent or empty, and a
  // set found in neither place becomes an empty list.
  if (!members.truthy()) {
    if (const Value* data = g_.data_dict.as_dict().find(name)) members = *data;
  }
  if (members.is_none()) members = Value::list();
  // Where members_json gives a text, it is used whole. Otherwise the list is built member by
  // member below.
  if (std::optional<std::string> json = data::members_json(members)) {
    g_.add_code_line(g_.script_name(name_text(name)) + " = " + *json);
    return;
  }
  std::string line = g_.script_name(name_text(name)) + " = [";
  if (members.is_sequence()) {
    bool first = true;
    for (const Value& m : members.items()) {
      poll_interrupt();
      if (!first) line += ", ";
      first = false;
      line += script_literal(m);
    }
  } else if (members.is_dict()) {
    // For a mapping the keys are the members and the values are ignored: {"a": 1, "b": 2} gives
    // the list of "a" and "b".
    bool first = true;
    for (const auto& [k, v] : members.as_dict().items()) {
      (void)v;
      poll_interrupt();
      if (!first) line += ", ";
      first = false;
      line += script_literal(k);
    }
  } else {
    // A single number, for instance, ends here, and generate_declarations then attaches the line
    // of the declaration.
    throw TypeError(std::string("'") + members.type_name() + "' object is not iterable");
  }
  g_.add_code_line(line + "]");
}

void Declarations::decl_tuple_type(const Value& decl) {
  const Value& fields = at(decl, "fields");
  // generate_declarations has set tuple_types before it comes here, so this error can arise only
  // on a call from elsewhere. The method writes no line in the script.
  if (!g_.tuple_types) throw AttributeError("'GurobiCodeGenerator' object has no attribute 'tuple_types'");
  g_.tuple_types->as_dict().set(at(decl, "name"), fields);
}

// Writes nothing, since the data section has already written these sets, empty ones included.
void Declarations::decl_set_of_tuples(const Value&) {}

void Declarations::decl_parameter_inline(const Value& decl) {
  const std::string name = name_text(at(decl, "name"));
  g_.add_code_line(g_.script_name(name) + " = " + script_literal(at(decl, "value")));
}

void Declarations::decl_parameter_inline_indexed(const Value& decl) {
  const std::string name = name_text(at(decl, "name"));
  const Value dims = decl.get_or("dimensions", Value::list());
  // Over one named set, the values are paired with the members by position and written as a
  // mapping. Other shapes, and a set whose members are not found here, fall through to the last
  // line, which writes the value as declared.
  if (dims.is_sequence() && dims.items().size() == 1 &&
      at(dims.items()[0], "type") == Value::str("named_set_dimension")) {
    const Value& set = at(dims.items()[0], "name");
    const Value members = TupleSetHelper::get_tuple_set(set, g_.ast, g_.data_dict);
    if (members.is_sequence() && !members.items().empty()) {
      Value values = decl.get_or("value", Value());
      // A missing value is treated as an empty list, so the length check below reports it as
      // length 0.
      if (!values.truthy()) values = Value::list();
      if (!values.is_sequence())
        throw SemanticError("Parameter '" + name + "' over the set '" + name_text(set) +
                            "' needs a list of values, one per member.");
      const std::size_t count = values.items().size();
      if (count != members.items().size())
        throw SemanticError("Parameter '" + name + "' length " + std::to_string(count) +
                            " does not match index set '" + name_text(set) + "' length " +
                            std::to_string(members.items().size()) + ".");
      Value keyed = Value::dict();
      for (std::size_t k = 0; k < count; ++k) {
        const Value& m = members.items()[k];
        // A member that is not a tuple is wrapped in a tuple of one, so that all keys are tuples.
        // Members "a" and "b" with values 3 and 5 give {("a",): 3, ("b",): 5}.
        keyed.as_dict().set(m.is_tuple() ? m : Value::tuple_of({m}), values.items()[k]);
      }
      g_.add_code_line(g_.script_name(name) + " = " + script_literal(keyed));
      return;
    }
  }
  g_.add_code_line(g_.script_name(name) + " = " + script_literal(at(decl, "value")));
}

// Shared by the external parameters and by set declarations, which differ in the message given
// when the data has no entry. The value is written in the shape the data has. An entry that is
// None still counts as found.
void Declarations::external_value(const Value& decl, const std::string& message) {
  const Value& name = at(decl, "name");
  if (const Value* data = g_.data_dict.as_dict().find(name)) {
    std::string line = g_.script_name(name_text(name)) + " = ";
    sparse::data_literal_into(line, *data);
    g_.add_code_line(line);
    return;
  }
  throw SemanticError(message, line_of(decl));
}

void Declarations::decl_parameter_external(const Value& decl) {
  const std::string name = name_text(at(decl, "name"));
  external_value(decl, "Parameter '" + name +
                           "' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as "
                           "external if intended.");
}

// The dimensions play no part here, so indexed and scalar parameters are written in the same way.
void Declarations::decl_parameter_external_indexed(const Value& decl) { decl_parameter_external(decl); }

void Declarations::decl_parameter_external_explicit(const Value& decl) {
  const std::string name = name_text(at(decl, "name"));
  external_value(decl, "Parameter '" + name + "' declared with '= ...' in .mod but not found in .dat file.");
}

void Declarations::decl_parameter_external_explicit_indexed(const Value& decl) {
  decl_parameter_external_explicit(decl);
}

// Uses the same lookup as the parameters, so the data must hold an entry under the name of the
// set.
void Declarations::decl_set_declaration(const Value& decl) {
  const std::string name = name_text(at(decl, "name"));
  external_value(decl, "Set '" + name + "' declared in .mod but not found in .dat file.");
}

}  // namespace zarvo::gurobi
