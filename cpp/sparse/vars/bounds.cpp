#include "sparse/vars/bounds.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>

#include "core/add_chain.hpp"
#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/generator.hpp"
#include "sparse/eval/linear_forms.hpp"
#include "rules/big_m.hpp"
#include "rules/bound_propagation.hpp"
#include "sparse/logic/recognisers.hpp"
#include "sparse/rows/compiled_loops.hpp"
#include "sparse/script_text.hpp"
#include "sparse/rows/rows.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

Value env_or_empty(const Value& env) {
  if (!env.is_none() && !env.is_dict()) throw TypeError(std::string("env must be a mapping or None, got ") + env.type_name());
  return env.is_dict() && !env.as_dict().empty() ? env : Value::dict();
}

std::optional<double> finite_side(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.to_double();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A literal range bound as an integer: a number (floats cut toward zero) or
// a text of decimal digits; nullopt for anything else.
std::optional<std::int64_t> literal_int(const Value& v) {
  if (v.is_bool() || v.is_int()) return v.is_bool() ? std::int64_t(v.as_bool()) : v.as_int();
  if (v.is_float()) {
    double d = v.as_float();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_str()) return parse_py_int(v.as_str());
  return std::nullopt;
}

Value bound_value_of(const Value& entry) {
  if (entry.is_dict())
    if (const Value* v = entry.get("value")) return *v;
  return entry;
}

double number_of_literal(const Value& node) {
  const Value v = node.get_or("value", Value::integer(0));
  if (v.is_number()) return v.to_double();
  if (v.is_str())
    if (std::optional<double> d = parse_py_float(v.as_str())) return *d;
  throw ValueError("could not convert " + py_repr(v) + " to float");
}

// Whether a constraint node, or one nested in a forall block, has one
// variable on its left side (the only shape the bound pre-pass narrows by).
bool may_narrow(const Value& constr) {
  std::vector<Value> stack{constr};
  while (!stack.empty()) {
    const Value c = stack.back();
    stack.pop_back();
    const std::string_view type = node_type(c);
    if (type == "constraint") {
      const std::string_view left = node_type(field(c, "left"));
      if (left == "name" || left == "indexed_name") return true;
    } else if (type == "forall_constraint") {
      if (const Value* one = c.get("constraint")) stack.push_back(*one);
      if (const Value* many = c.get("constraints"); many && many->is_sequence())
        for (const Value& m : many->items()) stack.push_back(m);
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- pre-pass

void Bounds::tighten_bounds_from_constraints(std::vector<ColumnBounds>& bounds, const NameIndex& var_indices,
                                             const Value& constraints) {
  if (!constraints.is_list()) throw TypeError(std::string("constraints must be a list, got ") + constraints.type_name());
  // Working copies of the bounds, made at the first update: a model without
  // single-variable constraints copies nothing.
  std::vector<Value> lower, upper;
  bool copied = false;
  auto copy_bounds = [&] {
    lower.reserve(bounds.size());
    upper.reserve(bounds.size());
    for (const ColumnBounds& b : bounds) {
      lower.push_back(b.lower);
      upper.push_back(b.upper);
    }
    copied = true;
  };
  // Inline ranges by name, first declaration wins; built on first use.
  std::optional<std::unordered_map<std::string, Value>> inline_ranges;
  auto inline_range = [&](const Value& name) -> const Value* {
    if (!inline_ranges) {
      inline_ranges.emplace();
      const Value decls = get(gen_.ast, "declarations");
      if (!decls.is_none())
        for (const Value& d : py_iter(decls))
          if (d.is_dict() && get(d, "type") == Value::str("range_declaration_inline")) {
            const Value n = get(d, "name");
            if (n.is_str()) inline_ranges->emplace(n.as_str(), d);
          }
    }
    if (!name.is_str()) return nullptr;
    auto it = inline_ranges->find(name.as_str());
    return it == inline_ranges->end() ? nullptr : &it->second;
  };

  auto update = [&](const std::int64_t* idx, const Value& op, std::optional<double> val) {
    if (!idx || !val || *idx < 0 || static_cast<std::size_t>(*idx) >= bounds.size()) return;
    if (std::isnan(*val)) return;  // narrows nothing; the constraint's row reports it at its line
    if (!copied) copy_bounds();
    Value& lo = lower[static_cast<std::size_t>(*idx)];
    Value& hi = upper[static_cast<std::size_t>(*idx)];
    const double v = *val;
    const bool above_lo = !lo.is_number() || v > lo.to_double();
    const bool below_hi = !hi.is_number() || v < hi.to_double();
    if (op == Value::str(">=")) {
      if (above_lo) lo = Value::real(v);
    } else if (op == Value::str("<=")) {
      if (below_hi) hi = Value::real(v);
    } else if (op == Value::str("==")) {
      const bool inside = (!lo.is_number() || v >= lo.to_double()) && (!hi.is_number() || v <= hi.to_double());
      if (inside) {
        lo = Value::real(v);
        hi = Value::real(v);
      } else {
        // Outside the current bounds: narrow each side toward the value, so
        // the column keeps an empty range and the model stays infeasible.
        if (above_lo) lo = Value::real(v);
        if (below_hi) hi = Value::real(v);
      }
    }
  };

  std::function<void(const Value&, const Value&)> tighten;
  // A right side that cannot be evaluated (an index outside its array's data)
  // ends the walk of its whole constraint: the build stops at the same member
  // with the error, and walking the other members would only repeat it.
  bool unevaluable = false;
  auto simple = [&](const Value& constr, const Value& env) {
    const Value& left = subscript(constr, "left");
    const Value& right = subscript(constr, "right");
    // Only a constraint on one variable narrows its bounds; the right side
    // of any other is not evaluated.
    const std::string kind(node_type(left));
    if (kind != "name" && kind != "indexed_name") return;
    std::optional<double> rhs;
    {
      // The error is dropped here and met again by the build, which logs it.
      struct QuietMisses {
        Symbols* symbols;
        bool saved;
        explicit QuietMisses(Symbols* s) : symbols(s), saved(s && s->quiet_misses) {
          if (symbols) symbols->quiet_misses = true;
        }
        ~QuietMisses() {
          if (symbols) symbols->quiet_misses = saved;
        }
      } quiet(eval_.generator() ? &eval_.generator()->symbols() : nullptr);
      try {
        LinearForm t = eval_.eval_expr(right, env);
        if (t.coeffs.empty() && t.value.is_number()) rhs = t.value.to_double();
      } catch (const SemanticError&) {
        unevaluable = true;
      } catch (const PyLikeError&) {
        unevaluable = true;
      }
    }
    if (kind == "name") {
      const Value name = get(left, "value");
      update(name.is_str() ? var_indices.find(name.as_str()) : nullptr, subscript(constr, "op"), rhs);
      return;
    }
    if (kind != "indexed_name") return;
    try {
      std::string column = eval_.multi_indexed_var_name(left, env, true);
      update(var_indices.find(column), subscript(constr, "op"), rhs);
      return;
    } catch (const SemanticError&) {
    } catch (const PyLikeError&) {
    }
    std::vector<Value> remapped;
    for (const Value& dim : py_iter(subscript(left, "dimensions"))) {
      const std::string dk(node_type(dim));
      Value v;
      if (dk == "name_reference_index") v = get(env, get(dim, "name"));
      else if (dk == "number_literal_index") v = get(dim, "value");
      else v = eval_.eval_index_expr(dim, env);
      if (v.is_float() && std::isfinite(v.as_float()) && v.as_float() == std::trunc(v.as_float()) &&
          std::fabs(v.as_float()) < 9e18)
        v = Value::integer(static_cast<std::int64_t>(v.as_float()));
      remapped.push_back(v);
    }
    LookupResult r = eval_.lookup_var_or_param(py_str(subscript(left, "name")), Value::list(remapped), env);
    if (r.is_variable && r.value_or_varname.is_str()) update(var_indices.find(r.value_or_varname.as_str()), subscript(constr, "op"), rhs);
  };
  auto forall = [&](const Value& constr, const Value& env) {
    const Value iterators = get(constr, "iterators");
    if (iterators.is_none() || py_len(iterators) == 0) return;
    std::vector<std::string> names;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const Value& spec : py_iter(iterators)) {
      names.push_back(py_str(subscript(spec, "iterator")));
      const Value range = get(spec, "range");
      if (range.is_none()) return;
      Value start, end;
      if (has_key(range, "start") && has_key(range, "end")) {
        start = bound_value_of(subscript(range, "start"));
        end = bound_value_of(subscript(range, "end"));
      } else if (has_key(range, "name")) {
        const Value* decl = inline_range(subscript(range, "name"));
        if (!decl) return;
        start = bound_value_of(get(*decl, "start"));
        end = bound_value_of(get(*decl, "end"));
      } else {
        return;
      }
      std::optional<std::int64_t> s = literal_int(start), e = literal_int(end);
      if (!s || !e) return;
      ranges.emplace_back(*s, *e);
    }
    // A block with more members than a loop can have is refused here, before
    // its ranges become lists.
    std::uint64_t members = 1;
    for (const auto& [s, e] : ranges) members = saturating_product(members, range_count(s, e));
    if (members > kMaxModelCount) throw_forall_size_error(constr, Value(), members);
    if (members == 0) return;
    // Its rows must fit in memory (the build walks its ranges by their ends).
    if (forall_makes_a_row_a_member(constr))
      if (const std::uint64_t bytes = bytes_beyond_memory(members, kSparseRowBytes))
        throw_forall_size_error(constr, Value(), members, bytes);
    Value filter = get(constr, "index_constraint");
    std::vector<Value> inner;
    if (has_key(constr, "constraint")) inner.push_back(subscript(constr, "constraint"));
    else if (has_key(constr, "constraints")) inner = py_iter(subscript(constr, "constraints"));
    // A block without a constraint on one variable, at any depth, narrows
    // nothing: its combinations are not walked.
    if (std::none_of(inner.begin(), inner.end(), [](const Value& c) { return may_narrow(c); })) return;
    // The ranges are walked by their bounds (members == 0 has returned: none
    // is empty); a filter that narrowing decides leaves the members it keeps.
    std::vector<LoopMembers> domains;
    for (const auto& [s, e] : ranges) domains.push_back(LoopMembers::whole(s, e));
    std::vector<Value> iterator_names;
    for (const std::string& name : names) iterator_names.push_back(Value::str(name));
    if (!filter.is_none() && eval_.generator() && eval_.generator()->compiled_roads &&
        narrow_domains_by_filter(eval_.generator()->node_eval(), filter, iterator_names, domains, env)) {
      filter = Value();
      for (const LoopMembers& d : domains)
        if (d.empty()) return;
    }
    // Any other filter is tested on a frame of slots by its compiled tree
    // (the enclosing names, then the iterators); a member it drops is not
    // bound at all, one it leaves undecided is read by the evaluator.
    const FilterPlan* plan = nullptr;
    std::optional<LoopFrame> frame;
    if (!filter.is_none() && eval_.generator()) {
      std::vector<Value> slot_names, values;
      for (const auto& [k, v] : env.as_dict().items()) {
        slot_names.push_back(std::find(iterator_names.begin(), iterator_names.end(), k) == iterator_names.end() ? k : Value());
        values.push_back(v);
      }
      slot_names.insert(slot_names.end(), iterator_names.begin(), iterator_names.end());
      plan = eval_.generator()->filter_plan(filter, slot_names, iterator_names.size());
      if (plan && plan->test) {
        values.resize(slot_names.size());
        frame.emplace(slot_names, std::move(values));
      }
    }
    const std::size_t first_slot = env.as_dict().size();
    std::vector<std::size_t> at(domains.size(), 0);
    while (true) {
      poll_interrupt();
      int kept = -1;
      if (frame) {
        for (std::size_t k = 0; k < names.size(); ++k) frame->slots[first_slot + k] = domains[k][at[k]];
        kept = plan->test->test(*frame);
      }
      Value env2 = Value::dict();
      if (kept != 0) {
        for (const auto& [k, v] : env.as_dict().items()) env2.as_dict().set(k, v);
        for (std::size_t k = 0; k < names.size(); ++k) env2.as_dict().set(names[k], domains[k][at[k]]);
      }
      bool keep = kept != 0;
      if (!filter.is_none() && kept < 0) {
        // An instance whose filter cannot be decided narrows nothing: the
        // pre-pass may only take bounds from constraints that surely apply.
        try {
          LinearForm t = eval_.eval_expr(filter, env2);
          keep = (t.value.is_number() || t.value.is_none()) && t.value.truthy();
        } catch (const SemanticError&) {
          keep = false;
        } catch (const PyLikeError&) {
          keep = false;
        }
      }
      if (keep)
        for (const Value& c : inner) tighten(c, env2);
      if (unevaluable) return;
      std::size_t k = domains.size();
      while (k > 0) {
        --k;
        if (at[k] + 1 < domains[k].size()) {
          ++at[k];
          break;
        }
        at[k] = 0;
        if (k == 0) return;
      }
    }
  };
  tighten = [&](const Value& constr, const Value& env) {
    const Value& type = subscript(constr, "type");
    if (type == Value::str("constraint")) simple(constr, env);
    else if (type == Value::str("forall_constraint")) forall(constr, env);
  };
  for (const Value& constr : py_iter(constraints)) {
    unevaluable = false;
    tighten(constr, Value::dict());
  }
  if (!copied) return;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    bounds[i].lower = lower[i];
    bounds[i].upper = upper[i];
  }
}

void tighten_bounds_from_constraints(SciPyCSCCodeGenerator& gen, std::vector<ColumnBounds>& bounds,
                                     const ColumnNameList&, const Value& constraints) {
  gen.bound_tools().tighten_bounds_from_constraints(bounds, gen.var_indices, constraints);
}

// --------------------------------------------------------------- intervals

Interval Bounds::var_bounds_safe(const Value& node) {
  if (!node.is_dict()) throw TypeError(std::string("node must be a mapping, got ") + node.type_name());
  const std::string kind(node_type(node));
  if (kind == "number") {
    double v = number_of_literal(node);
    return {v, v};
  }
  if (kind != "name" && kind != "indexed_name") return {};
  const Value name = get(node, kind == "name" ? Key("value") : Key("name"));
  const Value decls = get(gen_.ast, "declarations");
  if (decls.is_none()) return {};
  for (const Value& d : py_iter(decls)) {
    if (!d.is_dict() || !(get(d, "name") == name)) continue;
    const Value type = get(d, "type");
    if (!(type == Value::str("dvar") || type == Value::str("dvar_indexed"))) continue;
    const Value vt = get(d, "var_type");
    if (vt == Value::str("boolean")) return {0.0, 1.0};
    if (vt == Value::str("int+") || vt == Value::str("float+")) return {0.0, std::nullopt};
    if (vt == Value::str("int") || vt == Value::str("float")) return {};
  }
  return {};
}

Interval Bounds::linear_bounds_safe(const Value& node) {
  if (!node.is_dict()) throw TypeError(std::string("node must be a mapping, got ") + node.type_name());
  const std::string kind(node_type(node));
  if (kind == "name" || kind == "indexed_name") {
    std::string element;
    if (kind == "name") {
      element = py_str(get(node, "value"));
    } else {
      try {
        element = eval_.multi_indexed_var_name(node, Value::dict(), false);
      } catch (const SemanticError&) {
        element = py_str(get(node, "name"));
      } catch (const PyLikeError&) {
        element = py_str(get(node, "name"));
      }
    }
    auto recorded = [&](const std::string& key) {
      Interval r;
      if (auto it = gen_.collected_lbs.find(key); it != gen_.collected_lbs.end()) r.first = it->second;
      if (auto it = gen_.collected_ubs.find(key); it != gen_.collected_ubs.end()) r.second = it->second;
      return r;
    };
    Interval rec = recorded(element);
    if (!rec.first && !rec.second && kind == "indexed_name") rec = recorded(py_str(get(node, "name")));
    Interval type = var_bounds_safe(node);
    if (!rec.first && !rec.second) return type;
    Interval out;
    out.first = !rec.first ? type.first : !type.first ? rec.first : std::max(*rec.first, *type.first);
    out.second = !rec.second ? type.second : !type.second ? rec.second : std::min(*rec.second, *type.second);
    return out;
  }
  if (kind == "number") return var_bounds_safe(node);
  if (kind == "unaryop" && get(node, "op") == Value::str("-")) {
    const Value operand = get(node, "value");
    if (!operand.is_dict()) return {};
    Interval in = linear_bounds_safe(operand);
    if (!in.first || !in.second) return {};
    return {-*in.second, -*in.first};
  }
  if (kind != "binop") return {};
  if (is_add_link(node)) {
    // A chain a + b - c ...: the bounds of its operands added with a loop.
    const AddChain chain = add_chain(node);
    if (!chain.first->is_dict()) return {};
    Interval acc = linear_bounds_safe(*chain.first);
    for (const auto& [right, minus] : chain.rest) {
      if (!right->is_dict() || !acc.first || !acc.second) return {};
      const Interval r = linear_bounds_safe(*right);
      if (!r.first || !r.second) return {};
      acc = minus ? Interval{*acc.first - *r.second, *acc.second - *r.first}
                  : Interval{*acc.first + *r.first, *acc.second + *r.second};
    }
    if (!acc.first || !acc.second) return {};
    return acc;
  }
  const Value left = get(node, "left"), right = get(node, "right");
  if (!left.is_dict() || !right.is_dict()) return {};
  const Value op = get(node, "op");
  if (op == Value::str("+") || op == Value::str("-")) {
    Interval l = linear_bounds_safe(left), r = linear_bounds_safe(right);
    if (!l.first || !l.second || !r.first || !r.second) return {};
    if (op == Value::str("+")) return {*l.first + *r.first, *l.second + *r.second};
    return {*l.first - *r.second, *l.second - *r.first};
  }
  if (op == Value::str("*")) {
    auto is_var = [](const Value& n) { return node_type(n) == "name" || node_type(n) == "indexed_name"; };
    double k;
    Interval v;
    if (node_type(left) == "number" && is_var(right)) {
      k = number_of_literal(left);
      v = var_bounds_safe(right);
    } else if (node_type(right) == "number" && is_var(left)) {
      k = number_of_literal(right);
      v = var_bounds_safe(left);
    } else {
      return {};
    }
    if (!v.first || !v.second) return {};
    if (k >= 0) return {k * *v.first, k * *v.second};
    return {k * *v.second, k * *v.first};
  }
  return {};
}

// ------------------------------------------------------------------ big-M

Bounds::Difference Bounds::difference(const Value& comp, const Value& env, bool fold) {
  Difference d;
  const auto side = [&](const Value& node, const char* where) {
    if (fold) return LinearForms(gen_, eval_).accumulate_sum_to_dict(node, env, 1.0);
    LinearForm f = eval_.eval_expr(node, env);
    LinearSide s;
    s.coeffs = std::move(f.coeffs);
    numeric_constant(f.value, where);
    s.set_constant(f.value);
    return s;
  };
  LinearSide left = side(get(comp, "left"), "the left side of a comparison");
  const Value right = get(comp, "right");
  LinearSide r;
  if (right.is_dict()) {
    r = side(right, "the right side of a comparison");
  } else if (right.is_number()) {
    r.set_constant(right);
  } else {
    throw SemanticError("The right side of a comparison is " + py_repr(right) + ", not an expression or a number.");
  }
  for (const auto& [name, a] : left.coeffs.items()) d.coeffs.add(name, a);
  for (const auto& [name, a] : r.coeffs.items()) d.coeffs.add(name, -a);
  d.k = constant_gap(left, r);
  return d;
}

std::vector<Bounds::Difference> Bounds::le_zero_parts(const Value& comp, const Value& env, bool fold) {
  if (!comp.is_dict()) throw TypeError(std::string("a comparison must be a mapping, got ") + comp.type_name());
  if (!comp.has("left")) throw KeyError(Value::str("left"));
  if (!comp.has("right")) throw KeyError(Value::str("right"));
  Difference d = difference(comp, env, fold);
  const Value* op_value = comp.get("op");
  if (!op_value) throw KeyError(Value::str("op"));
  const std::string op = op_value->is_str() ? op_value->as_str() : std::string();
  Difference neg;
  for (const auto& [name, a] : d.coeffs.items()) neg.coeffs.add(name, -a);
  neg.k = -d.k;
  if (op == "<=") return {d};
  if (op == ">=") return {neg};
  if (op == "==") return {d, neg};
  if (op == "<" || op == ">") {
    // d . x op -k, moved to the non-strict bound b: d . x <= b or d . x >= b.
    const double b = rules::strict_bound(op, -d.k, whole_scale(gen_, d.coeffs));
    if (op == "<") {
      d.k = -b;
      return {d};
    }
    neg.k = b;
    return {neg};
  }
  throw ValueError("Unsupported comparison operator: " + py_repr(*op_value));
}

void Bounds::push_dense(RowStore& rows, const Coeffs& e, std::int64_t flag, double flag_coef) {
  std::vector<double> row(gen_.var_names.size(), 0.0);
  for (const auto& [name, a] : e.items()) {
    const std::int64_t* idx = gen_.var_indices.find(name);
    // A term dropped here would change the constraint.
    if (!idx) throw KeyError(Value::str(name));
    row[static_cast<std::size_t>(*idx)] += a;
  }
  if (flag >= 0) row[static_cast<std::size_t>(flag)] += flag_coef;
  std::vector<std::int64_t> cols(row.size());
  for (std::size_t i = 0; i < cols.size(); ++i) cols[i] = static_cast<std::int64_t>(i);
  rows.push_row(cols.data(), row.data(), row.size());
}

namespace {

Value checked_env(const Value& env) {
  if (!env.is_none() && !env.is_dict()) throw TypeError(std::string("env must be a mapping or None, got ") + env.type_name());
  return env.is_dict() && !env.as_dict().empty() ? env : Value::dict();
}

bool is_disequality(const Value& comp) {
  const Value* op = comp.is_dict() ? comp.get("op") : nullptr;
  return op && op->is_str() && op->as_str() == "!=";
}

// The strict halves "<" and ">" of a "!=" node (shallow copies).
Value strict_halves(const Value& comp) {
  Value lt = Value::dict(), gt = Value::dict();
  for (const auto& [k, v] : comp.as_dict().items()) {
    lt.as_dict().set(k, v);
    gt.as_dict().set(k, v);
  }
  lt.as_dict().set("op", Value::str("<"));
  gt.as_dict().set("op", Value::str(">"));
  return Value::list_of({lt, gt});
}

}  // namespace

void Bounds::expand_and(const Value& comparisons, const Value& env_in) {
  if (!comparisons.is_list())
    throw TypeError(std::string("comparisons must be a list, got ") + comparisons.type_name());
  const Value env = checked_env(env_in);
  for (const Value& comp : comparisons.items()) {
    if (is_disequality(comp)) {
      linearize_or(strict_halves(comp), env);
      continue;
    }
    const std::vector<Difference> parts = le_zero_parts(comp, env, true);
    const Value* op = comp.get("op");
    if (op->is_str() && op->as_str() == "==") {
      push_dense(gen_.eq_rows, parts[0].coeffs);
      gen_.b_eq.push_back(-parts[0].k);
      continue;
    }
    for (const Difference& p : parts) {
      push_dense(gen_.ub_rows, p.coeffs);
      gen_.b_ub.push_back(-p.k);
    }
  }
}

void Bounds::linearize_or(const Value& comparisons, const Value& env_in) {
  if (!comparisons.is_list())
    throw TypeError(std::string("comparisons must be a list, got ") + comparisons.type_name());
  const Value env = checked_env(env_in);
  // A "!=" disjunct is the disjunction of its strict halves.
  std::vector<Value> disjuncts;
  for (const Value& comp : comparisons.items()) {
    if (is_disequality(comp)) {
      const Value halves = strict_halves(comp);
      for (const Value& half : halves.items()) disjuncts.push_back(half);
    } else {
      disjuncts.push_back(comp);
    }
  }
  Coeffs at_least_one;  // -1 at every flag
  for (const Value& comp : disjuncts) {
    const std::string z = ensure_aux_binary("or_flag");
    const std::int64_t zi = *gen_.var_indices.find(z);
    at_least_one.add(z, -1.0);
    // e . x + c <= 0 when z = 1; e . x + c <= M, which every point within
    // the columns' bounds meets, when z = 0.
    for (const Difference& p : le_zero_parts(comp, env, false)) {
      const double m = cover(p.coeffs, p.k, static_cast<std::int64_t>(gen_.ub_rows.size()));
      push_dense(gen_.ub_rows, p.coeffs, zi, m);
      gen_.b_ub.push_back(m - p.k);
    }
  }
  if (at_least_one.empty()) return;
  push_dense(gen_.ub_rows, at_least_one);
  gen_.b_ub.push_back(-1.0);
}

Interval Bounds::known_interval(const std::string& name) {
  Interval out;
  if (const std::int64_t* idx = gen_.var_indices.find(name))
    if (static_cast<std::size_t>(*idx) < gen_.bounds.size()) {
      out.first = finite_side(gen_.bounds[static_cast<std::size_t>(*idx)].lower);
      out.second = finite_side(gen_.bounds[static_cast<std::size_t>(*idx)].upper);
    }
  if (auto it = gen_.collected_lbs.find(name); it != gen_.collected_lbs.end() && std::isfinite(it->second))
    out.first = out.first ? std::max(*out.first, it->second) : it->second;
  if (auto it = gen_.collected_ubs.find(name); it != gen_.collected_ubs.end() && std::isfinite(it->second))
    out.second = out.second ? std::min(*out.second, it->second) : it->second;
  return out;
}

Interval Bounds::column_interval(const std::string& name) {
  Interval out = known_interval(name);
  if (out.first && out.second) return out;
  const std::int64_t* idx = gen_.var_indices.find(name);
  if (!idx) return out;
  const auto& [lower, upper] = derived_bounds();
  const auto j = static_cast<std::size_t>(*idx);
  if (!out.first && j < lower.size() && std::isfinite(lower[j])) out.first = lower[j];
  if (!out.second && j < upper.size() && std::isfinite(upper[j])) out.second = upper[j];
  return out;
}

namespace {

// The rows of the model's linear constraints (at the top level and in
// forall blocks, at any depth) for bound propagation. A constraint or a
// block that cannot be evaluated here gives no row: a row left out only
// gives fewer derived bounds, never a wrong one. A sum with a filter gives
// its row as any other sum does where the filter reads no decision variable
// (its terms are then decided by the data, as in the row the build writes);
// a filter that reads one, or that cannot be decided, gives no row.
class LinearRowCollector {
 public:
  LinearRowCollector(SparseState& gen, EvalServices& eval) : gen_(gen), eval_(eval) {
    const Value decls = get(gen_.ast, "declarations");
    if (decls.is_list())
      for (const Value& d : decls.items())
        if (type_is(d, "dvar") || type_is(d, "dvar_indexed"))
          if (const Value* name = d.get("name"); name && name->is_str()) decision_names_.insert(name->as_str());
  }

  void collect(const Value& node, const Value& env, int depth) {
    if (depth > 200 || !node.is_dict()) return;
    const std::string_view kind = node_type(node);
    try {
      if (kind == "constraint") {
        row(node, env);
      } else if (kind == "forall_constraint") {
        forall(node, env, depth);
      }
    } catch (const SemanticError&) {
    } catch (const PyLikeError&) {
    }
  }

  std::vector<rules::PropagationRow> rows;

 private:
  void row(const Value& node, const Value& env) {
    const std::string op = op_of(node);
    if (op != "<=" && op != ">=" && op != "==" && op != "<" && op != ">") return;
    const Value& left = subscript(node, "left");
    const Value& right = subscript(node, "right");
    const auto data_only = [this](const Value& filter) { return reads_no_decision_variable(filter); };
    if (!rec::plain_linear_side(left, data_only) || !rec::plain_linear_side(right, data_only)) return;
    const LinearForm l = eval_.eval_expr(left, env);
    const LinearForm r = eval_.eval_expr(right, env);
    if (!l.value.is_number() || !r.value.is_number()) return;
    rules::PropagationRow out;
    const double sign = (op == ">=" || op == ">") ? -1.0 : 1.0;
    for (const auto* side : {&l, &r}) {
      const double side_sign = side == &l ? sign : -sign;
      for (const auto& [name, a] : side->coeffs.items()) {
        const std::int64_t* idx = gen_.var_indices.find(name);
        if (!idx) return;
        out.terms.emplace_back(*idx, side_sign * a);
      }
    }
    // Strict comparisons are read as their non-strict relaxation.
    out.rhs = sign * (r.value.to_double() - l.value.to_double());
    out.equality = op == "==";
    if (!out.terms.empty() && std::isfinite(out.rhs)) rows.push_back(std::move(out));
  }

  void forall(const Value& node, const Value& env, int depth) {
    const Value iterators = node.get_or("iterators", Value());
    if (iterators.is_none()) return;
    std::vector<Value> children;
    if (const Value* one = node.get("constraint")) children.push_back(*one);
    else if (const Value* many = node.get("constraints")) children = py_iter(*many);
    const Value filter = node.get_or("index_constraint", Value());
    const Value outer = env.is_dict() ? env : Value::dict();
    eval_.walk_iterators_dynamic(iterators, outer, [&](const Value& env2) {
      poll_interrupt();
      if (!filter.is_none()) {
        const LinearForm keep = eval_.eval_expr(filter, env2);
        if (!keep.coeffs.empty() || !(keep.value.is_number() || keep.value.is_bool()) || !keep.value.truthy()) return;
      }
      for (const Value& child : children) collect(child, env2, depth + 1);
    });
  }

  // Whether no name in `node` is a declared decision variable: such a filter
  // is worked out from the data alone, with no truth column made for it.
  bool reads_no_decision_variable(const Value& node) const {
    std::vector<const Value*> stack{&node};
    while (!stack.empty()) {
      const Value* cur = stack.back();
      stack.pop_back();
      if (cur->is_dict()) {
        const Value base = rec::base_name(*cur);
        if (base.is_str() && decision_names_.count(base.as_str())) return false;
        for (const auto& [k, v] : cur->as_dict().items()) stack.push_back(&v);
      } else if (cur->is_sequence()) {
        for (const Value& v : cur->items()) stack.push_back(&v);
      }
    }
    return true;
  }

  SparseState& gen_;
  EvalServices& eval_;
  std::unordered_set<std::string> decision_names_;
};

}  // namespace

const std::pair<std::vector<double>, std::vector<double>>& Bounds::derived_bounds() {
  if (gen_.derived_bounds) return *gen_.derived_bounds;
  const std::size_t n = gen_.var_names.size();
  std::vector<double> lower(n, -INFINITY), upper(n, INFINITY);
  for (std::size_t j = 0; j < n; ++j) {
    const Interval known = known_interval(gen_.var_names[j]);
    if (known.first) lower[j] = *known.first;
    if (known.second) upper[j] = *known.second;
  }
  // Set first, so that a big-M met while the rows are read finds the
  // declared bounds instead of starting the walk again.
  gen_.derived_bounds.emplace(lower, upper);
  LinearRowCollector collector(gen_, eval_);
  const Value constraints = get(gen_.ast, "constraints");
  const std::vector<Value> listed = constraints.is_list() ? py_iter(constraints) : std::vector<Value>();
  const opl::PlainRowStore* stored = gen_.plain_rows.get();
  opl::in_model_order(
      stored, listed.size(), [&](std::size_t k) { collector.collect(listed[k], Value::dict(), 0); },
      [&](std::size_t first, std::size_t count) {
        for (std::size_t r = first; r < first + count; ++r)
          collector.collect(opl::plain_row_node(*stored, r), Value::dict(), 0);
      });
  std::vector<int> integer(n, 0);
  if (gen_.integrality)
    for (std::size_t j = 0; j < n && j < gen_.integrality->size(); ++j) integer[j] = (*gen_.integrality)[j];
  rules::propagate_bounds(collector.rows, lower, upper, integer);
  gen_.derived_bounds.emplace(std::move(lower), std::move(upper));
  return *gen_.derived_bounds;
}

double Bounds::cover(const Coeffs& coeffs, double constant, std::int64_t row, double margin) {
  const rules::LinearRange range =
      rules::linear_range(coeffs.items(), constant, [&](const std::string& name) { return column_interval(name); });
  if (range.high) return std::max(*range.high, 0.0) + margin;
  // The bounded columns' own reach, and the width of each of their terms;
  // each column without the bound that raises q (a lower bound where its
  // coefficient is negative, an upper one where it is positive) is noted.
  SparseState::AssumedBigM note;
  double reach = constant, width = std::fabs(constant);
  for (const auto& [name, a] : coeffs.items()) {
    if (a == 0.0) continue;
    const Interval iv = column_interval(name);
    const std::optional<double>& up = a > 0 ? iv.second : iv.first;
    if (up) {
      reach += a * *up;
    } else {
      note.columns.push_back(name);
      note.lacks_lower.push_back(a < 0);
    }
    if (iv.first && iv.second) width += std::fabs(a) * std::max(std::fabs(*iv.first), std::fabs(*iv.second));
  }
  const double m = std::max({kBigMDefault, reach + margin + 1.0, width + 1.0});
  note.m = m;
  note.row = row;
  note.line = gen_.constraint_line;
  for (std::size_t k = 0; k < note.columns.size(); ++k)
    warn_lacking(note.columns[k], note.lacks_lower[k], !note.lacks_lower[k]);
  gen_.assumed_big_m.push_back(std::move(note));
  return m;
}

double Bounds::big_m_for_comparison(const Value& comp, const Value& env_in) {
  if (!comp.is_dict()) throw TypeError(std::string("comp must be a mapping, got ") + comp.type_name());
  const Value env = env_or_empty(env_in);
  Difference d;
  try {
    d = difference(comp, env);
  } catch (const SemanticError&) {
    return kBigMDefault;
  } catch (const PyLikeError&) {
    return kBigMDefault;
  }
  return big_m_of(d);
}

double Bounds::big_m_of(const Difference& d) {
  // Columns without both bounds are left out of the range and make the
  // big-M at least BIG_M_DEFAULT; each is warned of with the bounds it lacks.
  bool unbounded = false;
  Coeffs bounded;
  std::vector<Interval> intervals;  // of the bounded columns, in their order
  for (const auto& [name, a] : d.coeffs.items()) {
    if (a == 0.0) continue;
    const Interval iv = column_interval(name);
    if (!iv.first || !iv.second) {
      unbounded = true;
      warn_lacking(name, !iv.first, !iv.second);
    } else {
      bounded.add(name, a);
      intervals.push_back(iv);
    }
  }
  // The range reads the bounded columns in order: their intervals as found
  // above (each a search of the name index), any other name afresh.
  std::size_t next = 0;
  const auto& bounded_items = bounded.items();
  const rules::LinearRange range = rules::linear_range(bounded_items, d.k, [&](const std::string& name) {
    if (next < intervals.size() && next < bounded_items.size() && bounded_items[next].first == name)
      return intervals[next++];
    return column_interval(name);
  });
  const double m = rules::big_m_of_range(*range.low, *range.high);
  return unbounded ? std::max(m, kBigMDefault) : m;
}

void Bounds::warn_lacking(const std::string& name, bool lower, bool upper) {
  lower = lower && gen_.big_m_warned.insert(name + " lower").second;
  upper = upper && gen_.big_m_warned.insert(name + " upper").second;
  if ((lower || upper) && log_.enabled(kWarning)) log_.log(kWarning, rules::big_m_warning(name, lower, upper));
}

std::pair<Value, Value> Bounds::infer_var_bounds(const std::string& vname) {
  if (const std::int64_t* idx = gen_.var_indices.find(vname))
    if (*idx >= 0 && static_cast<std::size_t>(*idx) < gen_.bounds.size()) {
      const ColumnBounds& b = gen_.bounds[static_cast<std::size_t>(*idx)];
      return {b.lower, b.upper};
    }
  auto recorded = [&](const std::string& key) -> std::optional<std::pair<Value, Value>> {
    auto lo = gen_.collected_lbs.find(key);
    auto hi = gen_.collected_ubs.find(key);
    if (lo == gen_.collected_lbs.end() && hi == gen_.collected_ubs.end()) return std::nullopt;
    return std::pair<Value, Value>{lo == gen_.collected_lbs.end() ? Value() : Value::real(lo->second),
                                   hi == gen_.collected_ubs.end() ? Value() : Value::real(hi->second)};
  };
  if (auto r = recorded(vname)) return *r;
  // No bounds are borrowed from another name: "max_load" is not "max", and
  // a bound recorded for one element of an array says nothing about the
  // others.
  return {Value(), Value()};
}

void Bounds::tighten_lower_bound(const std::string& symbol, double val) {
  auto [it, fresh] = gen_.collected_lbs.emplace(symbol, val);
  if (!fresh && val > it->second) it->second = val;
}

void Bounds::tighten_upper_bound(const std::string& symbol, double val) {
  auto [it, fresh] = gen_.collected_ubs.emplace(symbol, val);
  if (!fresh && val < it->second) it->second = val;
}

// ------------------------------------------------------- auxiliary binaries

std::string Bounds::ensure_aux_binary(const std::string& base_name) {
  const std::string name = gen_.next_free_name(base_name);
  std::int64_t idx = gen_.add_column(name, ColumnBounds{Value::integer(0), Value::integer(1)}, 1);
  if (gen_.c.size() <= static_cast<std::size_t>(idx)) gen_.c.resize(static_cast<std::size_t>(idx) + 1, 0.0);
  if (!gen_.aux_created) gen_.aux_created.emplace();
  gen_.aux_created->push_back(name);
  return name;
}

}  // namespace zarvo::sparse
