#include "sparse/eval/evaluator_ops.hpp"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/logging.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/eval/symbols.hpp"
#include "sparse/vars/variables.hpp"
#include "sparse/rows/compiled_filter.hpp"
#include "sparse/rows/filter_ranges.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::sparse {

namespace {

bool is_text(const Value& v) { return v.is_str(); }
bool is_text_or_tuple(const Value& v) { return v.is_str() || v.is_tuple(); }


// float(x) for a constant part; a value without a float form is the host's
// type error.
double as_float(const Value& v) {
  if (v.is_number()) return v.to_double();
  throw TypeError(std::string("float() argument must be a string or a real number, not '") + v.type_name() + "'");
}

std::string symbolic_pair(const Value& a, const char* joiner, const Value& b) {
  std::string out;
  symbolic_pair_into(out, a, joiner, b);
  return out;
}

// Python's truth of a ground constant part.
bool truth(const Value& v) { return v.truthy(); }

Value truth_value(bool b) { return Value::real(b ? 1.0 : 0.0); }

}  // namespace

void symbolic_pair_into(std::string& out, const Value& a, const char* joiner, const Value& b) {
  out += '(';
  constant_text_into(out, a);
  out += ')';
  out += joiner;
  out += '(';
  constant_text_into(out, b);
  out += ')';
}

void constant_text_into(std::string& out, const Value& v) {
  if (v.is_int()) py_str_into(out, Value::real(v.to_double()));
  else py_str_into(out, v);
}

Value number_arith(char op, const Value& a, const Value& b) {
  const bool wa = a.is_int(), wb = b.is_int();
  if (op != '*') {
    if (wa && b.is_float() && b.as_float() == 0.0) return a;
    if (wb && a.is_float() && a.as_float() == 0.0) return op == '-' ? number_arith('-', Value::integer(0), b) : b;
  }
  if (wa && wb) {
    const std::int64_t x = a.as_int(), y = b.as_int();
    std::int64_t r = 0;
    const bool overflow = op == '+'   ? __builtin_add_overflow(x, y, &r)
                          : op == '-' ? __builtin_sub_overflow(x, y, &r)
                                      : __builtin_mul_overflow(x, y, &r);
    if (overflow)
      throw WholeNumberOverflow("The whole-number result of " + std::to_string(x) + " " + op + " " + std::to_string(y) +
                          " is outside the 64-bit range (-9223372036854775808..9223372036854775807).");
    return Value::integer(r);
  }
  const double x = as_float(a), y = as_float(b);
  return Value::real(op == '+' ? x + y : op == '-' ? x - y : x * y);
}

int compare_numbers(const Value& a, const Value& b) {
  const bool wa = a.is_int(), wb = b.is_int();
  if (wa && wb) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
  if (!wa && !wb) {
    const double x = a.to_double(), y = b.to_double();
    return x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
  }
  // A whole number i against a float d: against floor(d) first, then
  // against d's fraction.
  const std::int64_t i = wa ? a.as_int() : b.as_int();
  const double d = wa ? b.to_double() : a.to_double();
  if (std::isnan(d)) return 2;
  int r = 0;
  if (d >= 9223372036854775808.0) r = -1;
  else if (d < -9223372036854775808.0) r = 1;
  else {
    const double t = std::floor(d);
    const auto ti = static_cast<std::int64_t>(t);
    r = i < ti ? -1 : i > ti ? 1 : d > t ? -1 : 0;
  }
  return wa ? r : -r;
}

// ---------------------------------------------------------------------------
// Binary operators

LinearForm ExpressionEvaluator::eval_binop(const Value& expr, const Value& env) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const Value& left = subscript(expr, "left");
  const Value& right = subscript(expr, "right");
  const Value& op = subscript(expr, "op");

  if (op == str_value("!=") && is_bool_expr(left) && is_bool_expr(right)) {
    // Two truth values: ground operands compare by their truth; a truth
    // value over decision variables would need its own linked column, which
    // an expression cannot create, so it is refused.
    LinearForm l = eval(left, env);
    LinearForm r = eval(right, env);
    if (l.ground() && r.ground() && !is_text_or_tuple(l.value) && !is_text_or_tuple(r.value))
      return LinearForm(truth_value(truth(l.value) != truth(r.value)));
    // Open while the constraints are compiled: whoever reads it as a value
    // gives the whole node its truth column.
    if (parent.host().allow_symbolic_bool()) return LinearForm(str_value(symbolic_pair(l.value, " != ", r.value)));
    throw SemanticError(
        "Non-ground boolean != between two truth values cannot be evaluated as an expression");
  }

  if (op == str_value("==")) {
    LinearForm l = eval(left, env);
    LinearForm r = eval(right, env);
    Value lc = l.value;
    Value rc = r.value;
    // A loop variable compares by the value it is bound to, unconverted.
    auto substitute = [&](const Value& node, Value& c) {
      if (!(get(node, "type") == str_value("name"))) return;
      const Value* name = node.get("value");
      if (!name || !name->is_str()) return;
      if (const Value* bound = env.as_dict().find(*name)) c = *bound;
    };
    substitute(left, lc);
    substitute(right, rc);
    auto compare = [&]() {
      bool scalar = (lc.is_number() || lc.is_str()) && (rc.is_number() || rc.is_str());
      if (scalar) return LinearForm(truth_value(lc == rc));
      // Tuples compare member by member as numbers and texts: a loop index
      // over a range reaches here as a float, so (1.0, 2.0) is the member
      // (1, 2) of a set.
      if (lc.is_sequence() && rc.is_sequence()) return LinearForm(truth_value(lc == rc));
      return LinearForm(truth_value(py_str(lc) == py_str(rc)));
    };
    // A text from a comparison or logical operand is the symbolic text of a
    // truth value over decision variables, never a value to compare; texts
    // of data (set members, string parameters) compare exactly.
    const bool open_truth = (is_text(l.value) && is_truth_node(left)) || (is_text(r.value) && is_truth_node(right));
    if (l.ground() && r.ground() && !open_truth) return compare();
    if (!parent.host().allow_symbolic_bool())
      throw SemanticError("Non-ground boolean == outside constraint build context");
    // Linear forms on a side: the truth value is open, like that of the
    // other comparisons; comparing the constant parts alone would call any
    // two variables equal.
    return LinearForm(str_value(symbolic_pair(lc, " == ", rc)));
  }
  if (op == str_value("+")) return handle_binop_add(left, right, env);
  if (op == str_value("-")) return handle_binop_sub(left, right, env);
  if (op == str_value("*")) return handle_binop_mul(left, right, env);
  if (op == str_value("/")) return handle_binop_div(left, right, env);
  if (op == str_value("!=") || op == str_value("<") || op == str_value(">") || op == str_value("<=") || op == str_value(">="))
    return handle_binop_cmp(left, right, op, env);
  throw Symbols::unsupported_operator_error(str_value("binop"), op);
}

LinearForm ExpressionEvaluator::handle_binop_cmp(const Value& left, const Value& right, const Value& op,
                                                 const Value& env) {
  require_dict(left, "left");
  require_dict(right, "right");
  if (!op.is_str()) throw TypeError(std::string("op must be str, not ") + op.type_name());
  require_dict(env, "env");
  LinearForm l = eval(left, env);
  LinearForm r = eval(right, env);
  const Value& lc = l.value;
  const Value& rc = r.value;
  const std::string& o = op.as_str();
  if (lc.is_str() && rc.is_str() && !is_truth_node(left) && !is_truth_node(right)) {
    // Two texts of the data: exact equality, order by character codes.
    const int c = lc.as_str().compare(rc.as_str());
    if (o == "!=") return LinearForm(truth_value(c != 0));
    if (o == "<") return LinearForm(truth_value(c < 0));
    if (o == "<=") return LinearForm(truth_value(c <= 0));
    if (o == ">") return LinearForm(truth_value(c > 0));
    if (o == ">=") return LinearForm(truth_value(c >= 0));
  }
  // Two tuples of data (a set member, a tuple parameter, a tuple field) differ
  // exactly when "==" calls them unequal: decided from the data, never an
  // open truth value.
  if (o == "!=" && l.ground() && r.ground() && lc.is_sequence() && rc.is_sequence())
    return LinearForm(truth_value(!(lc == rc)));
  bool symbolic = !l.ground() || !r.ground() || is_text_or_tuple(lc) || is_text_or_tuple(rc);
  if (symbolic) {
    if (parent.host().allow_symbolic_bool()) return LinearForm(str_value(symbolic_pair(lc, (" " + o + " ").c_str(), rc)));
    throw SemanticError("Non-ground boolean comparison outside constraint build context");
  }
  bool numbers = lc.is_number() && rc.is_number();
  if (o == "!=") {
    if (numbers) return LinearForm(truth_value(!(lc == rc)));
    return LinearForm(truth_value(truth(lc) != truth(rc)));
  }
  if (o == "<" || o == ">" || o == "<=" || o == ">=") {
    if (!numbers) {
      if (parent.host().allow_symbolic_bool())
        return LinearForm(str_value(symbolic_pair(lc, (" " + o + " ").c_str(), rc)));
      throw SemanticError("Non-numeric comparison outside constraint build context");
    }
    // Exact across whole numbers and floats: past 2^53 a double would call
    // neighbouring whole numbers equal.
    const int c = compare_numbers(lc, rc);
    bool holds = c != 2 && (o == "<" ? c < 0 : o == ">" ? c > 0 : o == "<=" ? c <= 0 : c >= 0);
    return LinearForm(truth_value(holds));
  }
  throw Symbols::unsupported_operator_error(str_value("binop"), op);
}

LinearForm ExpressionEvaluator::handle_binop_mul(const Value& left, const Value& right, const Value& env) {
  require_dict(left, "left");
  require_dict(right, "right");
  require_dict(env, "env");
  LinearForm l = eval_number_operand(left, env);
  LinearForm r = eval_number_operand(right, env);
  if (is_text_or_tuple(l.value) || is_text_or_tuple(r.value)) {
    // A text or tuple has no number to scale columns with: dropping the
    // columns would silently remove decision variables from the model.
    if (!l.ground() || !r.ground())
      throw SemanticError("A text or tuple value cannot multiply a decision variable: " +
                          symbolic_pair(l.value, " * ", r.value));
    return LinearForm(str_value(symbolic_pair(l.value, " * ", r.value)));
  }
  if (!l.ground() && !r.ground())
    throw Symbols::unsupported_type_error(str_value("nonlinear term"), str_value("variable * variable"));
  auto finite_factor = [](double f) {
    if (!std::isfinite(f))
      throw SemanticError(std::string("A decision variable is multiplied by ") +
                          (std::isnan(f) ? "nan" : f > 0 ? "infinity" : "-infinity") +
                          ": infinity may stand as a bound or as a right side, never as a coefficient.");
    return f;
  };
  // The coefficients are floats (they enter the rows); the constant part
  // is a product of numbers, whole when both are.
  if (!l.ground()) {
    double f = finite_factor(as_float(r.value));
    Value v = number_arith('*', l.value, r.value);
    l.coeffs.scale(f);
    return LinearForm(std::move(l.coeffs), std::move(v));
  }
  if (!r.ground()) {
    double f = finite_factor(as_float(l.value));
    Value v = number_arith('*', r.value, l.value);
    r.coeffs.scale(f);
    return LinearForm(std::move(r.coeffs), std::move(v));
  }
  return LinearForm(number_arith('*', l.value, r.value));
}

LinearForm ExpressionEvaluator::handle_binop_div(const Value& left, const Value& right, const Value& env) {
  require_dict(left, "left");
  require_dict(right, "right");
  require_dict(env, "env");
  LinearForm l = eval_number_operand(left, env);
  LinearForm r = eval_number_operand(right, env);
  if (is_text_or_tuple(l.value) || is_text_or_tuple(r.value)) {
    if (!l.ground() || !r.ground())
      throw SemanticError("A text or tuple value cannot divide or be divided by a decision variable: " +
                          symbolic_pair(l.value, " / ", r.value));
    return LinearForm(str_value(symbolic_pair(l.value, " / ", r.value)));
  }
  if (!r.ground()) throw Symbols::unsupported_type_error(str_value("nonlinear term"), str_value("division by variable"));
  if (!r.value.is_number()) throw Symbols::unsupported_type_error(str_value("division"), str_value("non-numeric divisor"));
  double rc = r.value.to_double();
  if (std::fabs(rc) < 1e-12) throw SemanticError("Division by zero");
  double inv = 1.0 / rc;
  double v = as_float(l.value) * inv;
  if (!l.ground()) {
    l.coeffs.scale(inv);
    return LinearForm(std::move(l.coeffs), Value::real(v));
  }
  return LinearForm(Value::real(v));
}

// ---------------------------------------------------------------------------
// minl / maxl

namespace {

LinearForm select_extreme(ExpressionEvaluator& ev, const Value& expr, const Value& env, bool minimum) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const char* fn = minimum ? "minl()" : "maxl()";
  Value args = expr.get_or("args", Value::list());
  // The arguments kept as numbers (whole ones exact) and compared exactly.
  std::vector<Value> vals;
  for (const Value& a : py_iter(args)) {
    LinearForm f = ev.eval(a, env);
    if (!f.ground()) throw SemanticError(std::string("Non-ground argument in ") + fn);
    const Value& v = f.value;
    if (v.is_bool()) vals.push_back(Value::real(v.as_bool() ? 1.0 : 0.0));
    else if (v.is_int()) vals.push_back(v);
    else if (v.is_number()) vals.push_back(Value::real(v.to_double()));
    else if (v.is_str()) {
      auto parsed = parse_py_float(v.as_str());
      if (!parsed) throw SemanticError("Non-numeric argument '" + v.as_str() + "' in " + fn);
      vals.push_back(Value::real(*parsed));
    } else {
      throw SemanticError(std::string("Unsupported argument type in ") + fn + ": " + type_repr(v));
    }
  }
  if (vals.empty()) throw SemanticError(std::string(minimum ? "minl" : "maxl") + "() requires at least one argument");
  Value best = vals[0];
  for (const Value& v : vals) {
    const int c = compare_numbers(v, best);
    if (minimum ? c == -1 : c == 1) best = v;
  }
  return LinearForm(best);
}

}  // namespace

LinearForm ExpressionEvaluator::eval_minl(const Value& expr, const Value& env) {
  return select_extreme(*this, expr, env, true);
}

LinearForm ExpressionEvaluator::eval_maxl(const Value& expr, const Value& env) {
  return select_extreme(*this, expr, env, false);
}

// ---------------------------------------------------------------------------
// Boolean connectives

namespace {

LinearForm connective(ExpressionEvaluator& ev, const Value& expr, const Value& env, bool conjunction) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  LinearForm l = ev.eval(subscript(expr, "left"), env);
  LinearForm r = ev.eval(subscript(expr, "right"), env);
  bool non_ground = !l.ground() || !r.ground() || l.value.is_str() || r.value.is_str();
  if (non_ground) {
    if (ev.parent.host().allow_symbolic_bool())
      return LinearForm(Value::str(symbolic_pair(l.value, conjunction ? " && " : " || ", r.value)));
    throw SemanticError(conjunction ? "Non-ground boolean AND outside constraint build context"
                                    : "Non-ground boolean OR outside constraint build context");
  }
  bool holds = conjunction ? (truth(l.value) && truth(r.value)) : (truth(l.value) || truth(r.value));
  return LinearForm(truth_value(holds));
}

}  // namespace

LinearForm ExpressionEvaluator::eval_and(const Value& expr, const Value& env) {
  return connective(*this, expr, env, true);
}

LinearForm ExpressionEvaluator::eval_or(const Value& expr, const Value& env) {
  return connective(*this, expr, env, false);
}

LinearForm ExpressionEvaluator::eval_not(const Value& expr, const Value& env) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  LinearForm f = eval(subscript(expr, "value"), env);
  if (!f.ground() || f.value.is_str()) {
    if (parent.host().allow_symbolic_bool()) {
      std::string out = "!(";
      constant_text_into(out, f.value);
      out += ')';
      return LinearForm(Value::str(std::move(out)));
    }
    throw SemanticError("Non-ground boolean NOT outside constraint build context");
  }
  return LinearForm(truth_value(!truth(f.value)));
}

// ---------------------------------------------------------------------------
// Sums

void ExpressionEvaluator::each_binding(const Value& expr, const Value& env,
                                       const std::function<void(const Value&)>& visit) {
  require_dict(expr, "expr");
  require_dict(env, "env");
  const Value& iterators = subscript(expr, "iterators");
  // A domain that depends on an earlier iterator of the same sum (j in i..n)
  // has no static expansion: such a sum walks its combinations one by one.
  bool dynamic = false;
  UnrolledIterators u;
  try {
    u = parent.host().unroll_iterators(iterators, env);
  } catch (const SemanticError&) {
    if (!parent.host().can_walk_dynamic()) throw;
    dynamic = true;
  }

  const Value* filter = expr.get("index_constraint");
  bool has_filter = filter && !filter->is_none();
  const bool debug = has_filter && parent.debug_enabled();

  // `kept`: the filter's truth when its compiled test decided it already.
  auto process = [&](const Value& env2, int kept = -1) {
    poll_interrupt();
    if (has_filter && kept >= 0) {
      if (!kept) return;
    } else if (has_filter) {
      // A filter decides which terms exist; one that cannot be decided
      // (an error, a decision variable, a symbolic text) is reported.
      const bool keep = sum_filter_keeps(*filter, env2);
      if (debug)
        parent.debug("[SCIPY_SUM] index_constraint=" + py_str(*filter) + ", env2=" + py_str(env2) +
                      ", cond_val=" + std::string(keep ? "1.0" : "0.0"));
      if (!keep) return;
    }
    visit(env2);
  };

  if (dynamic) {
    parent.host().walk_dynamic(iterators, env, process);
    return;
  }
  std::vector<const LoopMembers*> domains;
  domains.reserve(u.loop_ranges.size());
  std::uint64_t members = 1;
  for (const LoopMembers& d : u.loop_ranges) {
    domains.push_back(&d);
    if (d.empty()) return;
    members = saturating_product(members, d.size());
  }
  if (members > kMaxModelCount) throw LoopSizeError("The sum over " + loop_header_text(iterators), members);
  // A filter decided by narrowing the whole-number domains is not read
  // again: the walk meets only the members it keeps.
  // The filter's plan over the slots of the environment's names, then the
  // iterators: made once per filter node.
  const FilterPlan* plan = nullptr;
  if (has_filter) {
    std::vector<Value> names;
    names.reserve(env.as_dict().size() + u.loop_vars.size());
    // An enclosing name that an iterator hides has no slot of its own.
    for (const auto& [k, v] : env.as_dict().items())
      names.push_back(std::find(u.loop_vars.begin(), u.loop_vars.end(), k) == u.loop_vars.end() ? k : Value());
    names.insert(names.end(), u.loop_vars.begin(), u.loop_vars.end());
    plan = parent.host().filter_plan(*filter, names, u.loop_vars.size());
  }
  if (plan && plan->may_narrow &&
      narrow_domains_by_filter([&](const Value& node, const Value& at) { return parent.eval_expr(node, at); },
                               *filter, u.loop_vars, u.loop_ranges, env)) {
    has_filter = false;
    for (const LoopMembers& d : u.loop_ranges)
      if (d.empty()) return;
  }
  // Any other filter is tested on a frame of slots by its compiled tree; a
  // member it leaves undecided (and every member, while the trace is on) is
  // read by the evaluator.
  std::optional<LoopFrame> frame;
  if (has_filter && !debug && plan && plan->test) {
    std::vector<Value> values;
    for (const auto& [k, v] : env.as_dict().items()) values.push_back(v);
    values.resize(plan->names.size());
    frame.emplace(plan->names, std::move(values));
  }
  const std::size_t first_slot = env.as_dict().size();
  std::vector<std::size_t> pos(domains.size(), 0);
  while (true) {
    int kept = -1;
    if (frame) {
      for (std::size_t i = 0; i < domains.size(); ++i) frame->slots[first_slot + i] = (*domains[i])[pos[i]];
      kept = plan->test->test(*frame);
    }
    if (kept == 0) {
      poll_interrupt();
    } else {
      Value env2 = Value::dict();
      DictData& bound = env2.as_dict();
      bound.reserve(env.as_dict().size() + domains.size());
      for (const auto& [k, v] : env.as_dict().items()) bound.set(k, v);
      for (std::size_t i = 0; i < domains.size(); ++i) bound.set(u.loop_vars[i], (*domains[i])[pos[i]]);
      process(env2, kept);
    }
    std::size_t i = domains.size();
    bool done = true;
    while (i > 0) {
      --i;
      if (++pos[i] < domains[i]->size()) {
        done = false;
        break;
      }
      pos[i] = 0;
    }
    if (done) break;
  }
}

LinearForm ExpressionEvaluator::eval_sum(const Value& expr, const Value& env) {
  LinearForm total;
  // Whole terms add up exactly (in 64 bits) until a float term joins.
  ExactSum numeric;
  // Once a term's constant is a text, the constant becomes the nested text
  // "((start) + (c1)) + (c2) ...": built in one buffer, the opening
  // parentheses counted and put in front at the end.
  bool symbolic = false;
  std::string tail;
  std::size_t joins = 0;

  each_binding(expr, env, [&](const Value& env2) {
    LinearForm term = eval_number_operand(subscript(expr, "expression"), env2);
    for (const auto& [column, coef] : term.coeffs) total.coeffs.add(column, coef);
    const Value& c = term.value;
    if (symbolic || is_text_or_tuple(c)) {
      if (!symbolic) {
        symbolic = true;
        py_str_into(tail, Value::real(numeric.value()));
      }
      tail += ") + (";
      constant_text_into(tail, c);
      tail += ')';
      ++joins;
    } else if (c.is_number()) {
      numeric.add(c, false);
    }
  });
  if (symbolic) {
    std::string out(joins, '(');
    out += tail;
    total.value = Value::str(std::move(out));
  } else {
    total.value = numeric.whole() ? Value::integer(numeric.whole_value()) : Value::real(numeric.value());
  }
  return total;
}

// max(i in I) e and min(i in I) e of data: the largest (smallest) value of e
// over the kept bindings. Over decision variables they are not linear.
LinearForm ExpressionEvaluator::eval_extreme_agg(const Value& expr, const Value& env, bool minimum) {
  const char* fn = minimum ? "min" : "max";
  std::optional<Value> best;
  each_binding(expr, env, [&](const Value& env2) {
    LinearForm term = eval(subscript(expr, "expression"), env2);
    if (!term.ground() || !term.value.is_number())
      throw SemanticError(std::string(fn) + "(i in ...) needs data (numbers, parameters, loop indices), not '" +
                          py_str(term.value) + "'.");
    const Value v = term.value.is_int() ? term.value : Value::real(term.value.to_double());
    if (!best) {
      best = v;
      return;
    }
    const int c = compare_numbers(v, *best);
    if (minimum ? c == -1 : c == 1) best = v;
  });
  if (!best) throw SemanticError(std::string(fn) + "(i in ...) over an empty domain has no value.");
  return LinearForm(*best);
}

LinearForm ExpressionEvaluator::eval_min_agg(const Value& expr, const Value& env) {
  return eval_extreme_agg(expr, env, true);
}

LinearForm ExpressionEvaluator::eval_max_agg(const Value& expr, const Value& env) {
  return eval_extreme_agg(expr, env, false);
}

}  // namespace zarvo::sparse
