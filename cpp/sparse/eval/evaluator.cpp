/*
 * Turns an expression node, a mapping with a "type" text, into a linear form: coefficients by
 * column name plus one constant. eval() picks a handler by node kind, and the handlers call back
 * into the evaluator for their operands, with a shared depth counter bounding the nesting.
 * Operands of arithmetic pass through eval_number_operand(), which replaces the symbolic text of a
 * comparison over decision variables by its 0/1 truth column. Indices take a path of their own,
 * eval_index_expr(), which keeps whole numbers exact and refuses decision variables. Names, data
 * and columns are reached through `parent` and its host.
 */
#include "sparse/eval/evaluator.hpp"
#include "sparse/eval/evaluator_ops.hpp"

#include "core/add_chain.hpp"
#include "core/data_functions.hpp"
#include "sparse/script_text.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

// The functions that recurse over nodes share one depth_ through this guard, so a deeply nested
// model ends in an exception before it exhausts the call stack.
struct DepthGuard : NestingGuard {
  explicit DepthGuard(int& depth)
      : NestingGuard(depth, kMaxEvalDepth, "maximum recursion depth exceeded while evaluating an expression") {}
};

// The coefficients as a mapping value, needed here for the texts of messages and traces; the
// arithmetic works on the form itself.
Value coeffs_value(const LinearForm& f) {
  Value coeffs = Value::dict();
  for (const auto& [name, v] : f.coeffs) coeffs.as_dict().set(name, Value::real(v));
  return coeffs;
}

// The pair's printed form, for messages: ({'x': 1.0}, 2.0).
std::string form_repr(const LinearForm& f) { return py_str(Value::tuple_of({coeffs_value(f), f.value})); }

// A float with an integral value as its int; index values keep ints so that
// spellings such as x_3 (not x_3.0) are found.
Value index_number(const Value& v) {
  if (v.is_float()) {
    double d = v.as_float();
    // The upper bound is strict because 9223372036854775808.0 is one past the largest 64-bit
    // integer and casting it would be undefined. So 3.0 becomes 3, while 2.5, an infinity and a
    // NaN stay as they are.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return Value::integer(static_cast<std::int64_t>(d));
  }
  return v;
}

// Index arithmetic takes numbers alone, so a text operand is an error here and does not turn into
// symbolic text as it does in combine(). The first character of `op` selects the operation, which
// is why callers pass one-character operators.
Value index_op(const std::string& op, const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number())
    throw Symbols::unsupported_type_error(Value::str("index expr"),
                                          Value::str(std::string("operands ") + a.type_name() + " " + op + " " + b.type_name()));
  return number_op(op[0], a, b, "integer result of index arithmetic does not fit in 64 bits");
}

using HandlerTable = std::unordered_map<std::string_view, ExpressionEvaluator::Handler>;

// The handlers by node kind. The kinds of the remaining operators (and, or,
// not, minl, maxl, sum) join this table with their handlers.
const HandlerTable& handler_table() {
  // Built on first use and shared by all evaluators. The keys are views of string literals, which
  // live as long as the program; a key made from a temporary string would dangle.
  static const HandlerTable table = {
      {"binop", &ExpressionEvaluator::eval_binop},
      {"boolean_literal", &ExpressionEvaluator::eval_boolean_literal},
      {"conditional", &ExpressionEvaluator::eval_conditional},
      {"field_access", &ExpressionEvaluator::eval_field_access},
      {"index_expr", &ExpressionEvaluator::eval_index_expr},
      {"indexed_name", &ExpressionEvaluator::eval_indexed_name},
      {"name", &ExpressionEvaluator::eval_name},
      {"name_reference_index", &ExpressionEvaluator::eval_name_reference_index},
      {"number", &ExpressionEvaluator::eval_number},
      {"parenthesized_expression", &ExpressionEvaluator::eval_parenthesized_expression},
      {"tuple_literal", &ExpressionEvaluator::eval_tuple_literal},
      {"uminus", &ExpressionEvaluator::eval_uminus},
      {"and", &ExpressionEvaluator::eval_and},
      {"or", &ExpressionEvaluator::eval_or},
      {"not", &ExpressionEvaluator::eval_not},
      {"minl", &ExpressionEvaluator::eval_minl},
      {"maxl", &ExpressionEvaluator::eval_maxl},
      {"sum", &ExpressionEvaluator::eval_sum},
  };
  return table;
}

// What only a host that computes data works out: function calls, the largest
// and smallest value over a domain (max/min(i in I) e) and the entries of a
// tuple's array field (t.w[k]). The generator's own build has no handler for
// them.
const HandlerTable& data_handler_table() {
  // eval() asks this table after the main one has missed, and only for a host that evaluates data
  // functions. eval_index_expr() does not consult it, so one of these kinds standing directly as
  // an index is refused there.
  static const HandlerTable table = {
      {"funcall", &ExpressionEvaluator::eval_funcall},
      {"min_agg", &ExpressionEvaluator::eval_min_agg},
      {"max_agg", &ExpressionEvaluator::eval_max_agg},
      {"tuple_field_element", &ExpressionEvaluator::eval_tuple_field_element},
  };
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatcher

ExpressionEvaluator::Handler ExpressionEvaluator::get_handler(std::string_view t) {
  // A null result means the kind has no handler in the main table. The callers decide what
  // follows: eval() tries the data handlers and the literals, eval_index_expr() reports an
  // unsupported index.
  const HandlerTable& table = handler_table();
  auto it = table.find(t);
  return it == table.end() ? nullptr : it->second;
}

// Evaluates one node and brings the handler's constant into one of the shapes the callers expect:
// a number, a text or a tuple, or a record while a field access is reading it. Anything else a
// handler returns, such as None or a list, is an error. The coefficients pass through unchanged.
LinearForm ExpressionEvaluator::eval(const Value& expr, const Value& env_in) {
  if (!expr.is_dict()) throw TypeError(std::string("expr must be dict, not ") + expr.type_name());
  if (!env_in.is_dict() && !env_in.is_none()) throw TypeError(std::string("env must be dict or None, not ") + env_in.type_name());
  // The traces: the logging level is asked once per build (debug_enabled
  // reads that answer), and their texts are built only when they are written.
  const bool trace = parent.debug_enabled();
  if (trace)
    parent.debug("[EVAL_ENTRY] type=" + py_str(expr.get_or("type", Value())) + ", expr=" + py_str(expr) +
                 ", env=" + py_str(env_in));
  // From here on handlers see a mapping, so they can look up bindings without asking for None
  // first.
  const Value env = env_in.is_none() ? Value::dict() : env_in;
  DepthGuard guard(depth_);
  const Value* type = expr.get("type");
  if (!type || !type->is_str())
    throw Symbols::unsupported_type_error(Value::str("expr"), Value::str("missing or non-string 'type'"));
  const std::string& t = type->as_str();
  // The rewritten node goes through eval() again and so gets the handling of an "or", the check of
  // its result included.
  if (t == "implies") return eval(rewrite_implies(expr), env);
  // A constraint node met as an expression adds nothing: no columns and the constant 0.0.
  if (t == "constraint") return LinearForm(Value::real(0.0));
  Handler h = get_handler(t);
  if (!h && parent.host().evaluates_data_functions()) {
    auto it = data_handler_table().find(t);
    if (it != data_handler_table().end()) h = it->second;
  }
  // Literals that have no handler leave here, before the shaping of the constant below, so their
  // value comes back exactly as written.
  if (!h) return handle_literal_fallback(*type, expr, env);
  LinearForm r = (this->*h)(expr, env);
  Value& v = r.value;
  if (trace) {
    parent.debug("[EVAL] Handler for type '" + t + "' returned: " + form_repr(r) + " (type: <class 'tuple'>)");
    parent.debug("[EVAL] Handler for type '" + t + "' returned tuple: coef=" + py_str(coeffs_value(r)) +
                 ", val=" + py_str(v) + " (type(val): " + type_repr(v) + ")");
  }
  // A truth value becomes 1.0 or 0.0 so that it can be added and multiplied like any other
  // constant.
  if (v.is_bool()) {
    v = Value::real(v.to_double());
  } else if (v.is_int() || v.is_float() || v.is_str() || v.is_tuple()) {
    // kept as is: a whole number stays exact (a double holds every whole
    // number only up to 2^53); it becomes a double where it enters a row.
  } else if (v.is_dict()) {
    // An entry of an array of tuples is held as a record; as a value (a
    // member of a comprehension, an index) it is the tuple of its fields.
    if (!in_field_access()) {
      // The node's own sem_type names the tuple type when it is known; otherwise the record's
      // field names must settle it. The depth starts at 0 because it counts the nesting of the
      // record, not that of the expression.
      std::optional<Value> tuple = record_as_tuple(v, expr.get_or("sem_type", Value()), 0);
      if (!tuple)
        throw SemanticError("A tuple of '" + py_str(expr.get_or(t == "name" ? Key("value") : Key("name"), Value::str(t))) + "' (" + py_str(v) +
                            ") cannot be read as a value here: its tuple type is not known.");
      v = std::move(*tuple);
    }
  } else {
    throw SemanticError("ExpressionEvaluator.eval: handler for type '" + t + "' returned non-tuple result: " + form_repr(r));
  }
  return r;
}

// `a => b` has the same truth value as `(not a) or b`: with a true it comes down to b, with a
// false it holds whatever b is. New nodes are built, so the model's own expression keeps its form
// for messages and later passes.
Value ExpressionEvaluator::rewrite_implies(const Value& expr) {
  Value neg = Value::dict();
  neg.as_dict().set("type", Value::str("not"));
  neg.as_dict().set("value", subscript(expr, "left"));
  Value out = Value::dict();
  out.as_dict().set("type", Value::str("or"));
  out.as_dict().set("left", neg);
  out.as_dict().set("right", subscript(expr, "right"));
  return out;
}

// The last stop for a kind without a handler. Two literal kinds give their stored value; the rest
// are reported as unsupported, including function calls when the host does not compute data.
LinearForm ExpressionEvaluator::handle_literal_fallback(const Value& t, const Value& expr, const Value&) {
  if (text_is(t, "number_literal_index") || text_is(t, "string_literal")) return LinearForm(subscript(expr, "value"));
  throw NotImplementedError("Expression type '" + py_str(expr.get_or("type", Value())) +
                            "' is not supported by the SciPy code generator.");
}

// ---------------------------------------------------------------------------
// Literals

LinearForm ExpressionEvaluator::eval_number(const Value& expr, const Value&) { return LinearForm(subscript(expr, "value")); }

// A literal without a "value" entry counts as false.
LinearForm ExpressionEvaluator::eval_boolean_literal(const Value& expr, const Value&) {
  const Value* v = expr.get("value");
  return LinearForm(Value::real(v && v->truthy() ? 1.0 : 0.0));
}

// Goes through eval() rather than eval_number_operand(), so a comparison in parentheses keeps its
// symbolic text. Whoever needs a number then replaces it, as is_truth_node() looks through the
// parentheses as well.
LinearForm ExpressionEvaluator::eval_parenthesized_expression(const Value& expr, const Value& env) {
  return eval(subscript(expr, "expression"), env);
}

// ---------------------------------------------------------------------------
// Addition, subtraction, negation

void ExpressionEvaluator::combine(LinearForm& acc, LinearForm&& r, bool subtract) {
  // The accumulated map is ours to extend: each evaluation returns a new
  // map, so nothing else sees it.
  for (const auto& [name, v] : r.coeffs) acc.coeffs.add(name, subtract ? -v : v);
  // References into both forms: `a` is the constant about to be replaced, so the new value has to
  // be complete before it is assigned.
  const Value& a = acc.value;
  const Value& b = r.value;
  // A text or a tuple cannot be added as a number, so the sum is carried on as text of the shape
  // "(a) - (b)". The parentheses keep the grouping: without them, subtracting the text "p - q"
  // would change the sign of q.
  if (a.is_str() || a.is_tuple() || b.is_str() || b.is_tuple()) {
    std::string text = "(";
    constant_text_into(text, a);
    text += subtract ? ") - (" : ") + (";
    constant_text_into(text, b);
    text += ")";
    acc.value = Value::str(std::move(text));
    return;
  }
  if (!a.is_number() || !b.is_number())
    throw TypeError(std::string("unsupported operand type(s) for ") + (subtract ? "-" : "+") + ": '" + a.type_name() +
                    "' and '" + b.type_name() + "'");
  // Takes the operands as they are stored, so that two whole numbers need not pass through
  // doubles.
  acc.value = number_arith(subtract ? '-' : '+', a, b);
}

LinearForm ExpressionEvaluator::add_or_sub(const Value& left, const Value& right, const Value& env, bool subtract) {
  // A left-deep chain a + b - c + ... is walked down its left spine and
  // folded from the innermost operand, so long sums neither recurse once per
  // term nor copy the growing map.
  std::vector<std::pair<const Value*, bool>> rights;
  // For a + b - c the call arrives with left = a + b and right = c. The walk collects c with
  // minus, then b with plus, and stops with the spine at a. The pointers lead into the caller's
  // tree, which outlives this call.
  rights.emplace_back(&right, subtract);
  const Value* spine = &left;
  // The walk ends at the first node that is not a plain + or -. A parenthesized sum ends it too
  // and is then evaluated as one operand, which keeps a minus sign in front of it applying to the
  // whole.
  while (type_is(*spine, "binop")) {
    const Value* op = spine->get("op");
    if (!op || !(text_is(*op, "+") || text_is(*op, "-"))) break;
    rights.emplace_back(&subscript(*spine, "right"), text_is(*op, "-"));
    spine = &subscript(*spine, "left");
  }
  // The innermost operand starts the result. It and the others are read as numbers, so a
  // comparison over variables enters the sum as its truth column.
  LinearForm acc = eval_number_operand(*spine, env);
  // The operands were collected from the outside in, so they are folded backwards: first a, then +
  // b, then - c. This is the order the expression is written in, which matters for rounding and
  // for symbolic text.
  for (auto it = rights.rbegin(); it != rights.rend(); ++it)
    combine(acc, eval_number_operand(*it->first, env), it->second);
  return acc;
}

LinearForm ExpressionEvaluator::handle_binop_add(const Value& left, const Value& right, const Value& env) {
  return add_or_sub(left, right, env, false);
}

LinearForm ExpressionEvaluator::handle_binop_sub(const Value& left, const Value& right, const Value& env) {
  return add_or_sub(left, right, env, true);
}

// Negates the whole form, coefficients and constant: -(2 x + 3) has the coefficient -2 for x and
// the constant -3.
LinearForm ExpressionEvaluator::eval_uminus(const Value& expr, const Value& env) {
  LinearForm r = eval_number_operand(subscript(expr, "value"), env);
  r.coeffs.scale(-1.0);
  // A text constant is negated as text, in parentheses so that the sign covers all of it: "p + q"
  // becomes "-(p + q)".
  if (r.value.is_str() || r.value.is_tuple()) {
    r.value = Value::str("-(" + py_str(r.value) + ")");
  } else {
    if (!r.value.is_number()) throw TypeError(std::string("bad operand type for unary -: '") + r.value.type_name() + "'");
    // A whole number is negated as 0 - v, which keeps it an int: 3 gives -3, not -3.0. Other
    // numbers are negated as doubles.
    r.value = r.value.is_int() ? number_arith('-', Value::integer(0), r.value) : Value::real(-r.value.to_double());
  }
  return r;
}

// Judges by the node alone, without evaluating it. A binop counts when its sem_type says
// "boolean"; and, or, not and parentheses do not count here, unlike in is_truth_node().
bool ExpressionEvaluator::is_bool_expr(const Value& e) {
  if (!e.is_dict()) return false;
  Value t = e.get_or("type", Value());
  if (text_is(t, "boolean_literal")) return true;
  return text_is(t, "binop") && text_is(e.get_or("sem_type", Value()), "boolean");
}

bool ExpressionEvaluator::is_num(const Value& x) { return x.is_number(); }

// ---------------------------------------------------------------------------
// Names

LinearForm ExpressionEvaluator::eval_name(const Value& expr, const Value& env) {
  // None in place of the indices asks for a scalar name. A variable becomes its column with
  // coefficient 1, a parameter or loop index becomes the constant.
  LookupResult r = parent.lookup_var_or_param(subscript(expr, "value"), Value(), env);
  if (r.is_variable) {
    LinearForm f;
    f.coeffs.set(r.value_or_varname.as_str(), 1.0);
    return f;
  }
  return LinearForm(std::move(r.value_or_varname));
}

// Translates the members of named sets among the index values into positions, for arrays whose
// data is a plain list. With the set ['a', 'b', 'c'], the index 'b' becomes 2. `converted` reports
// whether any index was translated; the caller ignores the returned list when none was.
std::vector<Value> ExpressionEvaluator::position_conversion(const Value& decl, const Value& name,
                                                            const std::vector<Value>& values, bool& converted) {
  converted = false;
  std::vector<Value> out;
  Value dims = decl.get_or("dimensions", Value());
  if (dims.is_none()) dims = Value::list();
  Value& data = parent.data_dict();
  Value pdata;
  // An entry stored under the name with "__map" added takes precedence over the entry under the
  // plain name.
  if (const Value* m = data.as_dict().find(std::string_view(py_str(name) + "__map"))) pdata = *m;
  else if (const Value* p = data.as_dict().find(name)) pdata = *p;
  // Positions make sense for list data with one index value per dimension; in other cases the
  // caller keeps the original indices.
  if (!pdata.is_list() || py_len(dims) != values.size()) return out;
  std::vector<Value> dim_items = py_iter(dims);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const Value& v = values[k];
    const Value& d = dim_items[k];
    if (text_is(get(d, "type"), "named_set_dimension") && v.is_str()) {
      Value sname = get(d, "name");
      Value sdecl = parent.find_decl(sname);
      Value members;
      bool stable = true;  // held by the data or the model: worth an index
      // Members given in the data take precedence over those in the set's declaration, which is
      // read when the data has none.
      if (const Value* m = data.as_dict().find(sname)) members = *m;
      if (members.is_none() && sdecl.truthy()) {
        Value skind = get(sdecl, "type");
        if (text_is(skind, "typed_set") || text_is(skind, "typed_set_external") || text_is(skind, "set_declaration")) {
          members = get(sdecl, "value");
          // A set without members gets a list local to this call. Marking it as not stable tells
          // member_position() that an index over it is not worth keeping, as the list is gone
          // afterwards.
          if (!members.truthy()) {
            members = Value::list();
            stable = false;
          }
        }
      }
      if (members.is_list()) {
        if (std::optional<std::size_t> pos = parent.member_position(members, v, stable)) {
          // member_position() counts from 0 while the positions handed on count from 1, so the
          // first member gives 1.
          out.push_back(Value::integer(static_cast<std::int64_t>(*pos) + 1));
          converted = true;
        }
      }
    } else if (v.is_int() || v.is_bool()) {
      // A whole number is taken to be a position already and passes unchanged.
      out.push_back(v);
    }
  }
  return out;
}

// Evaluates the indices first and then narrows down what the name is: an array over a set of
// tuples goes to handle_tuple_indexed(), a parameter may get its set members turned into
// positions, and a variable array may be found directly by position. What remains goes to the
// general lookup.
LinearForm ExpressionEvaluator::eval_indexed_name(const Value& expr, const Value& env) {
  const Value& name = subscript(expr, "name");
  const Value& dims = subscript(expr, "dimensions");
  std::vector<Value> values;
  for (const Value& dim : py_iter(dims)) values.push_back(eval_index_expr(dim, env).value);
  // A second copy, because only the lookup may see positions. The checks, the messages and the
  // column spelling below keep working with the indices as evaluated.
  std::vector<Value> lookup = values;

  Value decl = parent.find_decl(name);
  if (!decl.is_none()) {
    Value ddims = get(decl, "dimensions");
    if (ddims.is_none()) ddims = Value::list();
    // A text where the array runs over whole numbers is outside it: it is
    // never read as the number it spells.
    const Value dkind0 = get(decl, "type");
    // rfind(..., 0) == 0 tests for a prefix, so all declaration kinds starting with "parameter" or
    // "dvar" are covered. The sizes are compared so that each index value has a dimension at the
    // same place.
    if (dkind0.is_str() && (dkind0.as_str().rfind("parameter", 0) == 0 || dkind0.as_str().rfind("dvar", 0) == 0) &&
        ddims.is_sequence() && ddims.items().size() == values.size())
      for (std::size_t k = 0; k < values.size(); ++k)
        if (values[k].is_str() &&
            (text_is(get(ddims.items()[k], "type"), "range_index") ||
             text_is(get(ddims.items()[k], "type"), "named_range_dimension")))
          throw SemanticError("Parameter or variable '" + py_str(name) + "' with indices " +
                              py_repr(Value::list(values)) + " not found in environment.");
    // With a single dimension over a set of tuples the index is one whole tuple, as in `flow[<1,
    // 2>]`. Such elements are spelled with brackets, not as name_i_j, so they need a lookup of
    // their own.
    if (ddims.is_sequence() && ddims.items().size() == 1) {
      const Value& d0 = ddims.items()[0];
      if (text_is(get(d0, "type"), "named_set_dimension")) {
        Value set_decl = parent.find_decl(get(d0, "name"));
        if (set_decl.truthy()) {
          Value skind = get(set_decl, "type");
          if (text_is(skind, "set_of_tuples") || text_is(skind, "set_of_tuples_external"))
            return handle_tuple_indexed(expr, values);
        }
      }
    }
    Value dkind = get(decl, "type");
    if (dkind.is_str() && dkind.as_str().rfind("parameter", 0) == 0) {
      bool converted = false;
      // A result in which nothing was translated is dropped, and the lookup keeps the original
      // indices.
      std::vector<Value> conv = position_conversion(decl, name, values, converted);
      if (converted) lookup = std::move(conv);
    }
  }

  // An element of a decision-variable array over whole-number ranges, at
  // whole-number indices: its column by position, checked by its name, which
  // is what the lookup below finds (a variable before any parameter, under
  // the name `name_i_j`), without the lookup's mappings and hash search.
  if (name.is_str() && (env.is_dict() || env.is_none()) && !parent.debug_enabled() && !decl.is_none()) {
    const Value dkind = get(decl, "type");
    if (dkind.is_str() && dkind.as_str().rfind("dvar", 0) == 0) {
      std::vector<std::int64_t> at;
      std::string spelled = name.as_str();
      bool whole = true;
      for (const Value& v : values) {
        // One index that is not an int, a whole float included, gives up the shortcut; the general
        // lookup then decides.
        if (!v.is_int()) {
          whole = false;
          break;
        }
        at.push_back(v.as_int());
        // Builds the column name alongside the positions: x at 2 and 5 gives "x_2_5" and {2, 5}.
        // If the host does not confirm that pair, the code falls through to the general lookup.
        spelled += '_';
        spelled += std::to_string(v.as_int());
      }
      if (whole && parent.host().grid_column(name.as_str(), at, spelled)) {
        LinearForm f;
        f.coeffs.set(spelled, 1.0);
        return f;
      }
    }
  }

  LookupResult r = parent.lookup_var_or_param(name, Value::list(std::move(lookup)), env);
  const Value& v = r.value_or_varname;
  if (r.is_variable) {
    LinearForm f;
    f.coeffs.set(py_str(v), 1.0);
    return f;
  }
  // An int stays exact; the other numbers become doubles.
  if (v.is_number()) return LinearForm(v.is_int() ? v : Value::real(v.to_double()));
  // A text is passed on as it is. A record is left as a mapping here: eval() turns it into a
  // tuple, and eval_index_expr() refuses it.
  if (v.is_str() || v.is_dict()) return LinearForm(v);
  throw SemanticError("Expected float, str, or dict for parameter value, got " + type_repr(v) + ": " + py_str(v));
}

// Looks at the loop bindings alone, not at the data. An unbound name stands for its own text, so
// an unbound `i` gives "i"; a bound value that is not a number is returned in its printed form.
LinearForm ExpressionEvaluator::eval_name_reference_index(const Value& expr, const Value& env) {
  std::string name = py_str(expr.get_or("name", Value()));
  Value v = Value::str(name);
  if (env.is_dict())
    if (const Value* bound = env.as_dict().find(std::string_view(name))) v = *bound;
  if (v.is_number()) return LinearForm(v.is_int() ? v : Value::real(v.to_double()));
  return LinearForm(Value::str(py_str(v)));
}

// ---------------------------------------------------------------------------
// Index values

Value ExpressionEvaluator::to_tuple_index(const Value& e, const Value& env) {
  // Builds nested tuples from index nodes: `<i, <j, 2>>` with i = 1 and j = 3 gives (1, (3, 2)).
  // Nested literals recurse here without passing through eval(), so the depth is counted here as
  // well. A member that is not a node is taken as its own value.
  DepthGuard guard(depth_);
  if (type_is(e, "tuple_literal")) {
    std::vector<Value> out;
    for (const Value& x : py_iter(subscript(e, "elements"))) out.push_back(to_tuple_index(x, env));
    return Value::tuple(std::move(out));
  }
  if (e.is_dict()) return eval_index_expr(e, env).value;
  return e;
}

// Computes index expressions from parentheses, negation, sums and products. Operands go back
// through eval_index_expr(), so its rules, such as refusing decision variables, hold at every
// level.
Value ExpressionEvaluator::index_arithmetic(const Value& node, const Value& env) {
  const Value& t = subscript(node, "type");
  if (text_is(t, "parenthesized_expression")) return eval_index_expr(subscript(node, "expression"), env).value;
  // A whole index whose value is outside 64 bits is refused in words that
  // name it.
  auto outside = [&node]() {
    return SemanticError("The index '" + bound_text(node) +
                         "' has a value outside the 64-bit range (-9223372036854775808..9223372036854775807).");
  };
  // Negation is 0 - v. It can overflow for one integer, -9223372036854775808, whose opposite is
  // one past the 64-bit range; the error is then reworded to name the index.
  if (text_is(t, "uminus")) {
    Value v = eval_index_expr(subscript(node, "value"), env).value;
    try {
      return index_op("-", Value::integer(0), v);
    } catch (const OverflowError&) {
      throw outside();
    }
  }
  if (is_add_link(node)) {
    // A chain a + b - c ...: folded from its first operand, link by link;
    // whole operands in 128 bits, so that a partial sum past 64 bits whose
    // result fits (n + 1 - n with n the last 64-bit number) is exact.
    __int128 whole = 0;
    bool wide = false;  // the value so far is `whole`, not the value folded
    // Brings the 128-bit sum back to an ordinary value and clears `wide`, so that the folding can
    // go on from that value. The range is checked here and not at each link, which lets a partial
    // sum leave 64 bits and return.
    auto narrowed = [&](const Value& acc) -> Value {
      if (!wide) return acc;
      wide = false;
      if (whole > std::numeric_limits<std::int64_t>::max() || whole < std::numeric_limits<std::int64_t>::min())
        throw outside();
      return Value::integer(static_cast<std::int64_t>(whole));
    };
    Value folded = fold_add_chain(
        node, [&](const Value& operand) { return eval_index_expr(operand, env).value; },
        [&](Value acc, bool minus, Value r) {
          // Once `whole` holds the sum, the folded value is an empty placeholder and `wide` says
          // which of the two counts. With n = 9223372036854775807, n + 1 - n reaches
          // 9223372036854775808 and then comes back to 1. Overflowing 128 bits would take around
          // 2^64 operands.
          if ((wide || acc.is_int()) && r.is_int()) {
            if (!wide) whole = acc.as_int();
            wide = true;
            whole = minus ? whole - r.as_int() : whole + r.as_int();
            return Value();
          }
          // An operand that is not an int ends the exact run: the sum so far is narrowed to 64
          // bits and combined by the ordinary rules, which also refuse a text.
          return index_op(minus ? "-" : "+", narrowed(acc), r);
        });
    // A chain made of ints alone is range-checked here, at its end.
    return narrowed(folded);
  }
  // An index is whole-number arithmetic: a quotient is no index value.
  const Value& op = subscript(node, "op");
  if (!(text_is(op, "+") || text_is(op, "-") || text_is(op, "*")))
    throw Symbols::unsupported_operator_error(Value::str("index"), op);
  Value l = eval_index_expr(subscript(node, "left"), env).value;
  Value r = eval_index_expr(subscript(node, "right"), env).value;
  try {
    // Here there is one operation and no later link that could bring the result back into range,
    // so an overflow is final.
    return index_op(op.as_str(), l, r);
  } catch (const OverflowError&) {
    throw outside();
  }
}

// Evaluates a node standing as an index. It differs from eval() in that integral floats from
// parameters and computed expressions become ints, bound names and data scalars are used as
// stored, and a decision variable is an error. The environment must be a mapping; None is refused
// here.
LinearForm ExpressionEvaluator::eval_index_expr(const Value& dim_expr, const Value& env) {
  if (!dim_expr.is_dict()) throw TypeError(std::string("dim_expr must be dict, not ") + dim_expr.type_name());
  if (!env.is_dict()) throw TypeError(std::string("env must be dict, not ") + env.type_name());
  DepthGuard guard(depth_);
  Value t = dim_expr.get_or("type", Value());
  if (text_is(t, "indexed_name")) {
    // Calls the handler directly and not eval(), which would already have turned a record into a
    // tuple. This way an array entry that is a whole record can be recognised and refused.
    LinearForm f = eval_indexed_name(dim_expr, env);
    if (f.value.is_dict()) throw SemanticError("Indexed expression used as an index must resolve to a scalar value");
    if (!f.coeffs.empty())
      throw SemanticError("Decision variable '" + py_str(dim_expr.get_or("name", Value())) + "' cannot be used as an index");
    // Parameter values may be stored as floats: with p[i] = 3.0, x[p[i]] has to look for x_3.
    return LinearForm(index_number(f.value));
  }
  if (text_is(t, "tuple_literal")) {
    std::vector<Value> out;
    for (const Value& e : py_iter(subscript(dim_expr, "elements"))) out.push_back(to_tuple_index(e, env));
    return LinearForm(Value::tuple(std::move(out)));
  }
  if (text_is(t, "number_literal_index") || text_is(t, "number") || text_is(t, "string_literal"))
    return LinearForm(subscript(dim_expr, "value"));
  if (text_is(t, "name_reference_index") || text_is(t, "name")) {
    const Value& name = subscript(dim_expr, text_is(t, "name") ? Key("value") : Key("name"));
    // A loop binding hides data and declarations of the same name. The order is binding, stored
    // scalar, then the general lookup.
    if (const Value* bound = env.as_dict().find(name)) return LinearForm(*bound);
    // A scalar of the data is used as stored, so that an integer stays one.
    if (const Value* d = parent.data_dict().as_dict().find(name); d && (d->is_number() || d->is_str() || d->is_tuple()))
      return LinearForm(*d);
    LookupResult r = parent.lookup_var_or_param(name, Value(), env);
    if (r.is_variable) throw SemanticError("Decision variable '" + py_str(name) + "' cannot be used as an index");
    return LinearForm(index_number(r.value_or_varname));
  }
  if (text_is(t, "field_access_index") || text_is(t, "field_access")) {
    const Value& base = subscript(dim_expr, "base");
    // A field of an entry of an array of tuples (`x[edges[e].i]`): the entry
    // is a record, read as the field access reads it.
    if (type_is(base, "indexed_name")) return eval_field_access(dim_expr, env);
    const Value& field = subscript(dim_expr, "field");
    const bool trace = parent.debug_enabled();
    if (trace) trace_field_base(base, field, env);
    // The base is evaluated as an index too, so a loop index bound to a tuple gives that tuple
    // with its members as stored.
    LinearForm b = eval_index_expr(base, env);
    if (trace) trace_field_base_result(b);
    return LinearForm(field_value(base, b.value, field));
  }
  if (text_is(t, "binop") || text_is(t, "uminus") || text_is(t, "parenthesized_expression"))
    return LinearForm(index_arithmetic(dim_expr, env));
  // Any other expression with a handler gives its ground value ("index_expr"
  // itself has no other reading and ends below).
  if (t.is_str() && t.as_str() != "index_expr" && get_handler(t.as_str())) {
    LinearForm f = eval(dim_expr, env);
    if (!f.coeffs.empty())
      throw Symbols::unsupported_type_error(Value::str("index expr"), Value::str("non-ground " + t.as_str()));
    // Sums and conditionals may give floats, so a result of 4.0 is turned into 4 before it is used
    // in a column name.
    return LinearForm(index_number(f.value));
  }
  throw Symbols::unsupported_type_error(Value::str("index expr"), t);
}

// ---------------------------------------------------------------------------
// Tuple-indexed access

Value ExpressionEvaluator::extract_index_value(const Value& idx) {
  // A two-member tuple that starts with a mapping has the shape of a printed form, (coefficients,
  // constant), and its constant is the index. An ordinary key such as (1, 2) starts with a plain
  // value and comes back whole.
  if (idx.is_tuple() && idx.items().size() == 2 && idx.items()[0].is_dict()) return idx.items()[1];
  return idx;
}

// Resolves an element addressed by one key. The order is: a column spelled with the key's repr,
// the data mapping, the values written in a declaration, then a column spelled with the key's
// plain text. The first hit wins, so a decision variable under the repr spelling comes before data
// of the same name.
LinearForm ExpressionEvaluator::handle_tuple_indexed(const Value& expr, const std::vector<Value>& indices) {
  if (indices.empty()) throw IndexError("list index out of range");
  Value key = extract_index_value(indices[0]);
  std::string base = py_str(subscript(expr, "name"));
  // For flow and the key (1, 2) this is "flow[(1, 2)]". The same text later names the element in
  // the error if nothing matches.
  std::string tuple_form = base + "[" + py_repr(key) + "]";
  if (parent.host().column_index(tuple_form)) {
    LinearForm f;
    f.coeffs.set(tuple_form, 1.0);
    return f;
  }
  Value& data = parent.data_dict();
  Value entry;
  // As in position_conversion(), the "__map" entry takes precedence over the plain one.
  if (const Value* m = data.as_dict().find(std::string_view(base + "__map"))) entry = *m;
  else if (const Value* p = data.as_dict().find(std::string_view(base))) entry = *p;
  // A list or a mapping is not tried as a key; the search then goes on with the declarations.
  if (entry.is_dict() && !key.is_list() && !key.is_dict())
    if (const Value* v = entry.as_dict().find(key)) return LinearForm(*v);
  Value decls = parent.find_decls(Value::str(base), Value::str("parameter_inline_indexed"));
  for (const Value& decl : decls.items()) {
    Value dims = decl.get_or("dimensions", Value::list());
    if (!dims.is_sequence() || dims.items().size() != 1) continue;
    const Value& dim = dims.items()[0];
    if (!type_is(dim, "named_set_dimension")) continue;
    // Values written in the model are listed in the order of the set's members, so the key's
    // position picks its value. In the set {(1, 2), (2, 3)} the key (2, 3) has position 1 and
    // takes the second value. Unlike the positions in position_conversion(), this one counts from
    // 0.
    std::optional<std::size_t> pos = parent.tuple_set_position(dim.get_or("name", Value()), key);
    if (!pos) continue;
    const Value* value = decl.get("value");
    // A list too short for the position gives no value, and the search moves on to the next
    // declaration.
    if (value && value->is_list() && *pos < value->items().size()) return LinearForm(value->items()[*pos]);
  }
  // Differs from the first spelling for a text key, where the repr has quotes: base['a'] there,
  // base[a] here.
  std::string plain_form = base + "[" + py_str(key) + "]";
  if (parent.host().column_index(plain_form)) {
    LinearForm f;
    f.coeffs.set(plain_form, 1.0);
    return f;
  }
  throw Symbols::not_found_error(Value::str("tuple-indexed variable or parameter"), Value::str(tuple_form));
}

// ---------------------------------------------------------------------------
// Tuple literals, fields

Value ExpressionEvaluator::to_tuple_literal_element(const Value& e, const Value& env) {
  // Gives the plain value of one member of a tuple literal. Nested literals are handled by
  // recursion here, with their own depth count, and other nodes go through eval().
  if (!e.is_dict()) return e;
  DepthGuard guard(depth_);
  Value t = e.get_or("type", Value());
  if (text_is(t, "tuple_literal")) {
    std::vector<Value> out;
    for (const Value& x : py_iter(subscript(e, "elements"))) out.push_back(to_tuple_literal_element(x, env));
    return Value::tuple(std::move(out));
  }
  if (text_is(t, "boolean_literal")) {
    const Value* v = e.get("value");
    // Kept as a truth value; going through eval() would turn it into 1.0 or 0.0.
    return Value::boolean(v && v->truthy());
  }
  LinearForm f = eval(e, env);
  // Tuples serve as keys and data, so each member must be known while the model is built.
  if (!f.coeffs.empty())
    throw SemanticError("A decision variable cannot be a member of a tuple literal: " + py_str(e));
  Value v = std::move(f.value);
  if (v.is_number() || v.is_str() || v.is_tuple()) return v;
  throw SemanticError("Tuple element evaluated to unsupported type: " + type_repr(v));
}

LinearForm ExpressionEvaluator::eval_tuple_literal(const Value& expr, const Value& env) {
  std::vector<Value> out;
  for (const Value& e : py_iter(subscript(expr, "elements"))) out.push_back(to_tuple_literal_element(e, env));
  return LinearForm(Value::tuple(std::move(out)));
}

namespace {

// A tuple written in the model and kept as written (`<1, <2, 3>>`) when its
// members are plain values: the tuple; nullopt for anything else.
std::optional<Value> literal_tuple(const Value& node, int depth) {
  // Continues the depth count of record_as_tuple(), so records and literals nested in one another
  // share one limit.
  if (depth > kMaxEvalDepth) throw RecursionError("tuple nested too deeply");
  const Value* elements = node.get("elements");
  if (!elements || !elements->is_sequence()) return std::nullopt;
  std::vector<Value> items;
  for (const Value& e : elements->items()) {
    if (!e.is_dict()) {
      items.push_back(e);
      continue;
    }
    // There is no environment here to evaluate a name or an expression with, so one computed
    // member makes the whole tuple unreadable.
    if (!type_is(e, "tuple_literal")) return std::nullopt;
    std::optional<Value> inner = literal_tuple(e, depth + 1);
    if (!inner) return std::nullopt;
    items.push_back(std::move(*inner));
  }
  return Value::tuple(std::move(items));
}

}  // namespace

// Lists the record's values in the order in which the tuple type declares its fields, whatever
// order the record stores them in: {'j': 2, 'i': 1} with the fields i, j gives (1, 2). Returns
// nullopt when there is no registry, when the type cannot be settled, or when a nested value
// cannot be read.
std::optional<Value> ExpressionEvaluator::record_as_tuple(const Value& record, const Value& sem_type, int depth) {
  if (depth > kMaxEvalDepth) throw RecursionError("tuple nested too deeply");
  const std::optional<Value>& registry = parent.host().tuple_type_registry();
  if (!registry || !registry->is_dict()) return std::nullopt;
  // Equal counts and each declared name present in the record: together this rules out both
  // missing and surplus fields.
  auto fields_of = [&](const Value& fields) {
    if (!fields.is_sequence() || fields.items().size() != record.as_dict().size()) return false;
    for (const Value& f : fields.items())
      if (!record.as_dict().find(get(f, "name"))) return false;
    return true;
  };
  const Value* fields = sem_type.is_str() ? registry->as_dict().find(sem_type) : nullptr;
  // A named type that does not fit the record is dropped, and the search by field names takes
  // over.
  if (fields && !fields_of(*fields)) fields = nullptr;
  if (!fields) {
    // Without a known type: the one tuple type whose fields the record has.
    for (const auto& [type_name, type_fields] : registry->as_dict().items()) {
      if (!fields_of(type_fields)) continue;
      // A second type with the same field names makes the choice ambiguous. Since the two could
      // order the fields differently, no tuple is given rather than a guessed one.
      if (fields) return std::nullopt;
      fields = &type_fields;
    }
    if (!fields) return std::nullopt;
  }
  std::vector<Value> items;
  items.reserve(fields->items().size());
  for (const Value& f : fields->items()) {
    // The lookup cannot miss, because fields_of() has already found each of these names in the
    // record.
    const Value& v = *record.as_dict().find(get(f, "name"));
    if (!v.is_dict()) {
      items.push_back(v);
      continue;
    }
    // A mapping inside a record is either a tuple literal kept as written or another record. The
    // latter is read with the type its field declares.
    std::optional<Value> inner = type_is(v, "tuple_literal") ? literal_tuple(v, depth + 1)
                                                             : record_as_tuple(v, get(f, "type"), depth + 1);
    if (!inner) return std::nullopt;
    items.push_back(std::move(*inner));
  }
  return Value::tuple(std::move(items));
}

// The field of a base value: through the base's tuple type, then as the
// entry of a record; what neither resolves is the access's symbolic text,
// base['field'].
Value ExpressionEvaluator::field_value(const Value& base, const Value& base_value, const Value& field) {
  const bool trace = parent.debug_enabled();
  const Value sem_type = base.get_or("sem_type", Value());
  // This road needs both a type on the base node and the registry of tuple types.
  if (sem_type.truthy() && parent.host().tuple_type_registry()) {
    Value r = parent.resolve_tuple_field(sem_type, field, base_value);
    if (trace) parent.debug("[_eval_field_access] _resolve_tuple_field result: " + py_str(r));
    // None means the type did not resolve the field, so the reading as a record below gets its
    // turn.
    if (!r.is_none()) return r;
  }
  if (base_value.is_dict() && !field.is_list() && !field.is_dict())
    if (const Value* v = base_value.as_dict().find(field)) {
      if (trace) parent.debug("[_eval_field_access] Returning field from dict: " + py_str(field) + " -> " + py_str(*v));
      return *v;
    }
  // For a base that is a name, the bare name is used: t and the field w give the text t['w'].
  // Other bases appear with their whole node printed.
  const Value base_text = type_is(base, "name") ? subscript(base, "value") : base;
  std::string text = py_str(base_text) + "['" + py_str(field) + "']";
  if (trace) parent.debug("[_eval_field_access] Fallback to string field access: " + text);
  return Value::str(std::move(text));
}

void ExpressionEvaluator::trace_field_base(const Value& base, const Value& field, const Value& env) {
  parent.debug("[_eval_field_access] base expr: " + py_str(base) + ", field: " + py_str(field) + ", env: " +
               py_str(env));
}

void ExpressionEvaluator::trace_field_base_result(const LinearForm& base_form) {
  parent.debug("[_eval_field_access] eval(base) result: " + form_repr(base_form));
  parent.debug("[_eval_field_access] base_val: " + py_str(base_form.value) + " (type: " + type_repr(base_form.value) +
               ")");
}

LinearForm ExpressionEvaluator::eval_field_access(const Value& expr, const Value& env) {
  // Raised while the base is evaluated, so that a record can stay a mapping whose fields are found
  // by name. The destructor lowers it on an exception too. It is a count and not a flag because
  // accesses nest: in a.b.c the end of the inner one must not clear the mark of the outer one.
  struct Mark {
    int& d;
    explicit Mark(int& depth) : d(depth) { ++d; }
    ~Mark() { --d; }
  } mark(field_access_depth_);
  const Value& base = subscript(expr, "base");
  const Value& field = subscript(expr, "field");
  const bool trace = parent.debug_enabled();
  if (trace) trace_field_base(base, field, env);
  LinearForm b = eval(base, env);
  if (trace) trace_field_base_result(b);
  // A tuple is data; a base with a decision variable in it has no field to read.
  if (!b.coeffs.empty())
    throw Symbols::unsupported_type_error(Value::str("field access"), Value::str("non-ground base"));
  return LinearForm(field_value(base, b.value, field));
}

// t.w[k] of an array field `int w[a..b]`: the entry k - a of the field's
// entries; an index outside a..b is an error, never another entry.
LinearForm ExpressionEvaluator::eval_tuple_field_element(const Value& expr, const Value& env) {
  LinearForm entries = eval(subscript(expr, "base"), env);
  LinearForm index = eval(subscript(expr, "index"), env);
  if (!index.coeffs.empty()) throw SemanticError("The index of an array field must be data, not a decision variable.");
  const std::int64_t start = subscript(expr, "start").as_int();
  const std::int64_t size = subscript(expr, "size").as_int();
  const Value& k = index.value;
  // The index as a whole number, exactly (a whole float counts as one).
  std::optional<std::int64_t> kw;
  if (k.is_int()) kw = k.as_int();
  else if (const Value w = index_number(k); w.is_int()) kw = w.as_int();
  // With the field w[2..5], start is 2 and size is 4: k = 4 gives 4 - 2 = 2, the third entry,
  // while k = 6 gives 4 and is refused. The difference is taken in 128 bits because a negative
  // start and a large k could overflow 64.
  if (!kw || *kw < start || static_cast<__int128>(*kw) - start >= size)
    throw SemanticError("Index " + (kw ? std::to_string(*kw) : py_repr(k)) + " is outside the array field '" + py_str(subscript(subscript(expr, "base"), "field")) +
                        "' (" + std::to_string(start) + ".." + std::to_string(start + size - 1) + ").");
  // The stored entries must match the declared size. The index was checked against that size
  // alone, so a shorter list would otherwise be read past its end.
  if (!entries.value.is_sequence() || static_cast<std::int64_t>(entries.value.items().size()) != size)
    throw SemanticError("The array field '" + py_str(subscript(subscript(expr, "base"), "field")) + "' holds " +
                        py_repr(entries.value) + " where " + std::to_string(size) + " entries are expected.");
  return LinearForm(entries.value.items()[static_cast<std::size_t>(*kw - start)]);
}

// ---------------------------------------------------------------------------
// Conditionals and sum filters

LinearForm ExpressionEvaluator::eval_conditional(const Value& expr, const Value& env) {
  const Value& condition = subscript(expr, "condition");
  LinearForm c = eval(condition, env);
  // A text constant counts as undecided when the condition is a comparison or a logical node,
  // whose text is then symbolic. A text from elsewhere, such as a parameter, is data and is judged
  // by its truth value.
  const bool symbolic = !c.coeffs.empty() || (c.value.is_str() && is_truth_node(condition));
  // Evaluates the chosen branch and leaves the other untouched, so a condition can shield a branch
  // that has no value, such as an index outside its range.
  if (!symbolic) return eval(subscript(expr, c.value.truthy() ? Key("then") : Key("else")), env);
  // A condition over decision variables: with t its 0/1 truth column,
  // c ? a : b is b + (a - b) t, linear when a and b are numbers.
  // Without such a column (a bare variable as the condition, or no
  // constraint being built) the condition cannot be decided.
  std::optional<std::string> t = is_truth_node(condition) ? parent.host().truth_column(condition, env) : std::nullopt;
  if (!t) throw Symbols::unsupported_type_error(Value::str("conditional"), Value::str("non-ground condition"));
  // With an undecided condition both branches enter the result, so both are evaluated and both
  // need a value.
  LinearForm a = eval(subscript(expr, "then"), env);
  LinearForm b = eval(subscript(expr, "else"), env);
  if (!a.ground() || !b.ground() || !a.value.is_number() || !b.value.is_number())
    throw SemanticError("A conditional 'c ? a : b' whose condition depends on decision variables needs numbers for "
                        "a and b; here a branch is '" + py_str(a.value) + "' / '" + py_str(b.value) +
                        "' or depends on decision variables.");
  LinearForm out(b.value.is_int() ? b.value : Value::real(b.value.to_double()));
  // For c ? 5 : 2 the form is 2 + 3 t: t = 1 gives 5 and t = 0 gives 2. When the branches are
  // equal the coefficient would be 0, so the result is the constant alone.
  if (!(a.value == b.value)) out.coeffs.add(*t, number_arith('-', a.value, b.value).to_double());
  return out;
}

// sqrt(a) of a constant a >= 0. Over decision variables it is not linear.
LinearForm ExpressionEvaluator::eval_funcall(const Value& expr, const Value& env) {
  const Value name = expr.get_or("name", Value());
  const Value args = expr.get_or("args", Value::list());
  // abs, ceil, floor, round, ftoi, pow, div and mod of data (the parser
  // refuses them over decision variables).
  if (name.is_str() && name.as_str() != "sqrt" && is_data_function(name.as_str()) && args.is_list()) {
    std::vector<Value> values;
    for (const Value& arg : args.items()) {
      // Arguments are evaluated in order, and the first that is not a ground number stops the
      // call. This also catches symbolic text, whose form has no columns but whose value is no
      // number.
      LinearForm a = eval(arg, env);
      if (!a.ground() || !a.value.is_number())
        throw SemanticError(name.as_str() + "() needs data (numbers, parameters, loop indices) as arguments, not '" +
                            py_str(a.value) + "'.");
      values.push_back(a.value);
    }
    DataFunctionResult r = apply_data_function(name.as_str(), values);
    // The function reports a missing value through a text in its result; here that becomes an
    // exception of a type of its own, the same one a negative sqrt raises.
    if (!r.error.empty()) throw CallWithoutValue(r.error + ".");
    return LinearForm(r.value.is_int() ? r.value : Value::real(r.value.to_double()));
  }
  // What reaches this point is sqrt or a name that is not a known data function, so the message
  // names sqrt.
  if (!text_is(name, "sqrt") || !args.is_list() || args.items().size() != 1)
    throw SemanticError("Only sqrt(a) of one argument may be called here, not " + py_str(name) + "(...).");
  LinearForm a = eval(args.items()[0], env);
  if (!a.ground() || !a.value.is_number())
    throw SemanticError("sqrt() needs a constant argument (data and loop indices); sqrt of an expression over "
                        "decision variables is not linear.");
  const double v = a.value.to_double();
  // Written as a negated comparison so that a NaN, which compares false with everything, is
  // refused along with negative values.
  if (!(v >= 0.0)) throw CallWithoutValue("sqrt() of the negative value " + py_str(a.value) + ".");
  return LinearForm(Value::real(std::sqrt(v)));
}

// Tells from the node's shape, looking through parentheses, whether it states something true or
// false. Callers use it to tell the symbolic text of an undecided comparison from a text that is
// data, since both arrive as a text constant.
bool ExpressionEvaluator::is_truth_node(const Value& e) {
  const Value* node = &e;
  while (node->is_dict() && text_is(node->get_or("type", Value()), "parenthesized_expression"))
    node = &subscript(*node, "expression");
  if (!node->is_dict()) return false;
  const Value t = node->get_or("type", Value());
  if (text_is(t, "and") || text_is(t, "or") || text_is(t, "not") || text_is(t, "implies")) return true;
  // Among the binary operators the comparisons count; arithmetic such as + or * gives a number.
  if (!text_is(t, "binop")) return false;
  const Value op = node->get_or("op", Value());
  return text_is(op, "==") || text_is(op, "!=") || text_is(op, "<") || text_is(op, "<=") || text_is(op, ">") ||
         text_is(op, ">=");
}

namespace {

// count == k, with count a sum whose body is a comparison (either side, in
// parentheses or not): its truth column checks the count's terms before any
// of them is evaluated as a value.
bool is_count_equality(const Value& node_in) {
  const Value node = unwrap_paren(node_in);
  if (!type_is(node, "binop") || !text_is(node.get_or("op", Value()), "==")) return false;
  // Matches `sum(i in I) (x[i] >= 1) == 3` and also `3 == sum(...)`. A side that is no sum, or
  // whose body is no comparison, is skipped and the other side is tried.
  for (const Key side : {Key("left"), Key("right")}) {
    const Value s = unwrap_paren(node.get_or(side, Value()));
    if (!type_is(s, "sum")) continue;
    const Value body = unwrap_paren(s.get_or("expression", Value()));
    if (!type_is(body, "binop") || !text_is(body.get_or("sem_type", Value()), "boolean")) continue;
    const Value op = body.get_or("op", Value());
    // The operators a counted comparison may have; a body with != is not among them.
    for (const char* c : {">=", "<=", "==", ">", "<"})
      if (text_is(op, c)) return true;
  }
  return false;
}

}  // namespace

void ExpressionEvaluator::check_count_truth(const Value& node, const Value& env) {
  // The column's name is dropped: the call is made for the error that building it may raise.
  if (is_count_equality(node)) parent.host().truth_column(node, env);
}

// Reads a node as a number for arithmetic. An ordinary result passes through; an undecided
// comparison or logical node becomes 0 + 1 t with t its truth column. Sums and negations read
// their operands this way, so (x >= 1) + (y >= 1) adds two 0/1 columns.
LinearForm ExpressionEvaluator::eval_number_operand(const Value& node, const Value& env) {
  LinearForm f;
  try {
    f = eval(node, env);
  } catch (const SemanticError&) {
    // A count compared with a number, whose terms cannot be read as values:
    // the count's truth column reports the term it cannot take.
    check_count_truth(node, env);
    // When the count check raises nothing of its own, the first error goes on to the caller
    // unchanged.
    throw;
  }
  // A text that does not come from a truth node, such as a text parameter, is returned as it is;
  // combine() then carries it on as text.
  if (!(f.value.is_str() && is_truth_node(node))) return f;
  // A comparison or logical expression over decision variables used as a
  // number: its 0/1 truth column, tied to its operands by rows. Its symbolic
  // text is never read as a value.
  if (std::optional<std::string> t = parent.host().truth_column(node, env)) {
    // The constant is set to 0.0 so that the form's value is exactly the 0/1 value of the column.
    LinearForm col(Value::real(0.0));
    col.coeffs.add(*t, 1.0);
    return col;
  }
  // Reached when the host gives no truth column, as happens when no constraint is being built.
  throw SemanticError("A comparison or logical expression over decision variables ('" + py_str(f.value) +
                      "') is used as a number here; that is supported inside constraints only.");
}

bool ExpressionEvaluator::sum_filter_keeps(const Value& filter, const Value& env) {
  // Uses eval() and not eval_number_operand(): the latter could create a truth column for a
  // condition on variables, and the filter would look like a usable form and hide the mistake.
  LinearForm f = eval(filter, env);
  // A filter decides which terms the model has: one over decision variables
  // (a column, or the symbolic text of a comparison over them) would be
  // decided with the variables read as 0.
  if (!f.coeffs.empty() || (f.value.is_str() && is_truth_node(filter)))
    throw SemanticError("The filter of a sum depends on decision variables: " + ("'" + emit_symbolic_expr(filter, nullptr) + "'") +
                        ". Filters may use data and loop indices only; write a condition on variables as a "
                        "constraint.");
  // A text is refused even though it has a truth value, since any non-empty text would let every
  // term through.
  if (!(f.value.is_number() || f.value.is_none()))
    throw SemanticError("The filter of a sum is not a truth value: " + ("'" + emit_symbolic_expr(filter, nullptr) + "'") + " gives " +
                        py_str(f.value) + ".");
  return f.value.truthy();
}

// A sum without a filter, or with None in its place, keeps each combination. The verdict itself
// comes from sum_filter_keeps().
bool ExpressionEvaluator::sum_index_constraint_satisfied(const Value& expr, const Value& env2) {
  const Value* filter = expr.is_dict() ? expr.get("index_constraint") : nullptr;
  if (!filter || filter->is_none()) return true;
  const bool keep = sum_filter_keeps(*filter, env2);
  if (parent.debug_enabled())
    parent.debug("[SCIPY_SUM] index_constraint=" + py_str(*filter) + ", env2=" + py_str(env2) +
                 ", cond_val=" + std::string(keep ? "1.0" : "0.0"));
  return keep;
}

// ---------------------------------------------------------------------------
// Tuple type of an iterator

std::optional<std::string> ExpressionEvaluator::find_tuple_type_for_iterator(const Value& iterator_name) {
  // Finds the tuple type behind a loop index by searching the model for a sum that declares an
  // iterator of that name over a set of tuples. The objective is searched before the constraints
  // and the first finding wins, so a name reused over different sets gets the type from the sum
  // met first.
  if (!iterator_name.is_str()) throw TypeError(std::string("iterator_name must be str, not ") + iterator_name.type_name());
  const Value& ast = parent.ast();
  if (!ast.is_dict()) return std::nullopt;
  Value decls = ast.get_or("declarations", Value::list());
  const Value& data = parent.data_dict();

  // An empty finding means "not found here" and lets the next part of the model be searched; a
  // finding that is neither empty nor a text is an error.
  auto as_result = [](const Value& v) -> std::optional<std::string> {
    if (!v.truthy()) return std::nullopt;
    if (!v.is_str()) throw TypeError(std::string("tuple type name must be str, not ") + v.type_name());
    return v.as_str();
  };
  // Depth-first; a sum's own iterators come before its body.
  std::function<Value(const Value&, int)> search = [&](const Value& e, int depth) -> Value {
    // The search carries its own depth, apart from depth_, since it walks the raw model without
    // evaluating it.
    if (depth > kMaxEvalDepth) throw RecursionError("maximum recursion depth exceeded while searching the model");
    if (e.is_dict()) {
      if (type_is(e, "sum")) {
        Value iters = e.get_or("iterators", Value::list());
        for (const Value& spec : py_iter(iters)) {
          if (!(subscript(spec, "iterator") == iterator_name)) continue;
          const Value& range = subscript(spec, "range");
          if (!text_is(subscript(range, "type"), "named_range")) continue;
          const Value& set_name = subscript(range, "name");
          bool ended = false;
          Value finding;
          // The declarations are asked first, and the first set of tuples with this name settles
          // the type.
          for (const Value& d : py_iter(decls)) {
            if (text_is(get(d, "type"), "set_of_tuples") && get(d, "name") == set_name) {
              finding = get(d, "tuple_type");
              ended = true;
              break;
            }
          }
          if (!ended) {
            // Without such a declaration, the set's entry in the data may carry the type under
            // "tuple_type".
            if (const Value* entry = data.is_dict() ? data.as_dict().find(set_name) : nullptr;
                entry && entry->is_dict() && entry->has("tuple_type")) {
              finding = *entry->get("tuple_type");
              ended = true;
            }
          }
          // A finding, even an empty one, ends the walk of this sum.
          if (ended) return finding;
        }
      }
      // Searches each member of the node, whatever its key, so that sums nested anywhere are
      // reached. An empty result from one member lets the next one be tried.
      for (const auto& item : e.as_dict().items()) {
        Value f = search(item.second, depth + 1);
        if (f.truthy()) return f;
      }
      return Value();
    }
    if (e.is_list()) {
      for (const Value& item : e.items()) {
        Value f = search(item, depth + 1);
        if (f.truthy()) return f;
      }
    }
    return Value();
  };
  if (const Value* objective = ast.get("objective"))
    if (std::optional<std::string> r = as_result(search(*objective, 0))) return r;
  if (const Value* constraints = ast.get("constraints"))
    if (std::optional<std::string> r = as_result(search(*constraints, 0))) return r;
  return std::nullopt;
}

}  // namespace zarvo::sparse
