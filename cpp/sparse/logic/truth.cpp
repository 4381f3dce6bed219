#include "sparse/logic/truth.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/add_chain.hpp"
#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "rules/big_m.hpp"
#include "sparse/vars/bounds.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

bool text_in(const Value& v, std::initializer_list<std::string_view> options) {
  if (!v.is_str()) return false;
  for (std::string_view o : options)
    if (v.as_str() == o) return true;
  return false;
}

// "number" node whose value equals 0 or 1 (0.0, 1.0, False, True alike).
bool is_num01(const Value& v) {
  if (!type_is(v, "number")) return false;
  const Value x = field(v, "value");
  if (!x.is_number()) return false;
  const double d = x.to_double();
  return d == 0.0 || d == 1.0;
}

bool is_boolean_sem(const Value& v) { return text_is(field(v, "sem_type"), "boolean"); }

// A shallow copy of a binding, so evaluation never changes the caller's.
Value env_copy(const Value& env) {
  Value out = Value::dict();
  if (env.is_dict())
    for (const auto& [k, v] : env.as_dict().items()) out.as_dict().set(k, v);
  return out;
}

Value tup(std::initializer_list<Value> items) { return Value::tuple_of(items); }
Value txt(std::string s) { return Value::str(std::move(s)); }

// The fixed texts that open the keys, made once and shared by every key (a
// key per member would otherwise allocate its own copies).
struct KeyTexts {
  Value lit = txt("lit");
  Value indexed_raw = txt("indexed_raw");
  Value indexed = txt("indexed");
  Value indexed_at = txt("indexed_at");
  Value name = txt("name");
  Value chain = txt("chain");
  Value binop = txt("binop");
  Value sum = txt("sum");
  Value cmp = txt("cmp");
  Value atom = txt("atom");
  Value negation = txt("not");
  Value eq_link = txt("eq_link");
  Value unknown = txt("unknown");
  Value plus = txt("+");
  Value minus = txt("-");
};

const KeyTexts& key_texts() {
  static const KeyTexts texts;
  return texts;
}

int kind_rank(const Value& v) {
  if (v.is_none()) return 0;
  if (v.is_number()) return 1;
  if (v.is_str()) return 2;
  if (v.is_sequence()) return 3;
  return 4;
}

// Nesting depth of the recursive walks; deep trees end in a clear error
// instead of exhausting the stack.
constexpr int kMaxTruthDepth = 1000;

struct DepthGuard : NestingGuard {
  explicit DepthGuard(int& depth)
      : NestingGuard(depth, kMaxTruthDepth,
                     "maximum recursion depth exceeded while building truth variables of a boolean expression") {}
};

}  // namespace

bool key_less(const Value& a, const Value& b) {
  const int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 0:
      return false;
    case 1:
      return a.to_double() < b.to_double();
    case 2:
      return a.as_str() < b.as_str();  // UTF-8 byte order is code point order
    case 3: {
      const auto& x = a.items();
      const auto& y = b.items();
      for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
        if (x[k] == y[k]) continue;
        return key_less(x[k], y[k]);
      }
      return x.size() < y.size();
    }
    default:
      return py_repr(a) < py_repr(b);
  }
}

TruthVars::TruthVars(SparseState& gen, EvalServices& eval, LogSink& log, bool debug)
    : gen_(gen), eval_(eval), log_(log), debug_(debug) {}

// ------------------------------------------------------------ shared helpers

Value TruthVars::identity_of(const Value& node) {
  const void* id = node.identity();
  if (!id) return node;
  if (gen_.truth_key_node_ids.insert(id).second) gen_.truth_key_nodes.push_back(node);
  return Value::integer(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(id)));
}

// Pairs (name, printed value) of the binding, sorted, without `skip`.
Value TruthVars::binding_snapshot(const Value& env, const std::vector<std::string>& skip) const {
  std::vector<Value> pairs;
  if (env.is_dict())
    for (const auto& [k, v] : env.as_dict().items()) {
      const std::string name = py_str(k);
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      pairs.push_back(tup({txt(name), txt(py_repr(v))}));
    }
  std::sort(pairs.begin(), pairs.end(), key_less);
  return Value::tuple(std::move(pairs));
}

TruthVars::KeyTable* TruthVars::scoped_keys(KeyTable KeyScope::*table, const Value& node, const Value& env) const {
  if (!scope_ || !sum_locals_.empty() || !node.identity() || !env.identity() ||
      env.identity() != scope_->env.identity())
    return nullptr;
  return &(scope_->*table);
}

Value TruthVars::full_binding_snapshot(const Value& env) {
  if (scope_ && env.identity() && env.identity() == scope_->env.identity()) {
    if (!scope_->snapshot) scope_->snapshot = binding_snapshot(env, {});
    return *scope_->snapshot;
  }
  return binding_snapshot(env, {});
}

Value TruthVars::env_memo_key(const Value& node, const Value& env) {
  return tup({identity_of(node), full_binding_snapshot(env)});
}

std::int64_t TruthVars::column_of(const std::string& name) {
  if (const std::int64_t* idx = gen_.var_indices.find(name)) return *idx;
  if (std::optional<std::int64_t> idx = eval_.resolve_tuple_index_varname(name)) return *idx;
  throw SemanticError("A truth-variable row names '" + name +
                      "', which is not a decision variable column; the logical expression cannot be linearised. "
                      "Check the variable's name and indices.");
}

void TruthVars::add_row(ConstraintBuildContext& ctx, const std::vector<std::pair<std::string, double>>& entries,
                        double rhs, const char* sense) {
  SparseEntries row;
  row.reserve(entries.size());
  for (const auto& [name, v] : entries) row.emplace_back(column_of(name), v);
  append_sparse_entries(ctx.state, row, rhs, sense, static_cast<std::int64_t>(gen_.var_names.size()));
}

void TruthVars::add_coef_row(ConstraintBuildContext& ctx, const Coeffs& coefs, double rhs, const char* sense) {
  std::vector<std::pair<std::string, double>> entries(coefs.items().begin(), coefs.items().end());
  add_row(ctx, entries, rhs, sense);
}

std::int64_t TruthVars::register_flag_column(const std::string& name) {
  const std::int64_t idx = gen_.add_column(name, ColumnBounds{Value::integer(0), Value::integer(1)}, 1);
  if (gen_.c.size() < gen_.var_names.size()) gen_.c.resize(gen_.var_names.size(), 0.0);
  return idx;
}

std::string TruthVars::variable_column(const Value& var_node, const Value& env) {
  if (type_is(var_node, "indexed_name")) return eval_.multi_indexed_var_name(var_node, env_dict(env), false);
  return py_str(subscript(var_node, "value"));
}

// ------------------------------------------------------------ comparison key

// Operand keys, after parentheses are removed:
//   bare value                 ("lit", value)
//   indexed column reference   ("indexed", column name)
//   other indexed reference    ("indexed_at", array name, index values under env)
//   name                       ("name", bound value or the name itself)
//   number / text / boolean    (kind, value)
//   chain a + b - c ...        ("chain", key(a), "+", key(b), "-", key(c), ...)
//   other binop                ("binop", op, key(left), key(right))
//   sum                        ("sum", printed iterators, binding snapshot, key(body), key(filter))
//   anything else              (kind, printed node, binding snapshot)
// An indexed parameter such as p[i] and every kind keyed by its printed form
// carry the binding, so that different iterations never share one flag.
Value TruthVars::bound_key(const Value& part, const Value& env) {
  return kept_key(&KeyScope::bound_keys, &TruthVars::compute_bound_key, part, env);
}

Value TruthVars::kept_key(KeyTable KeyScope::*table, Value (TruthVars::*compute)(const Value&, const Value&),
                          const Value& node, const Value& env) {
  auto* keys = scoped_keys(table, node, env);
  if (keys)
    if (auto it = keys->find(node.identity()); it != keys->end()) return it->second.second;
  Value key = (this->*compute)(node, env);
  if (keys) keys->emplace(node.identity(), std::make_pair(node, key));
  return key;
}

Value TruthVars::compute_bound_key(const Value& part_in, const Value& env) {
  DepthGuard guard(depth_);
  const Value part = unwrap_paren(part_in);
  if (!part.is_dict()) return tup({key_texts().lit, part});
  const Value kind = field(part, "type");
  const std::string k = kind.is_str() ? kind.as_str() : std::string();
  if (k == "indexed_name") {
    const Value bare = field(part, "name");
    auto raw = [&] {
      return tup({key_texts().indexed_raw, bare, txt(py_repr(field(part, "dimensions"))), full_binding_snapshot(env)});
    };
    if (mentions(field(part, "dimensions"), sum_locals_)) return raw();
    std::string column;
    try {
      column = eval_.multi_indexed_var_name(part, env_dict(env), false);
    } catch (const SemanticError&) {
      return raw();
    } catch (const PyLikeError&) {
      return raw();
    }
    if (gen_.var_indices.contains(column) || !(txt(column) == bare)) return tup({key_texts().indexed, txt(column)});
    // Not a column: key by the index values under the binding.
    std::vector<Value> values;
    try {
      const Value dims = field(part, "dimensions");
      if (dims.is_sequence())
        for (const Value& d : dims.items()) {
          if (type_is(d, "number_literal_index")) values.push_back(field(d, "value"));
          else values.push_back(eval_.eval_index_expr(d, env_dict(env)));
        }
    } catch (const SemanticError&) {
      return raw();
    } catch (const PyLikeError&) {
      return raw();
    }
    std::vector<Value> printed;
    for (const Value& v : values) printed.push_back(txt(py_repr(v)));
    return tup({key_texts().indexed_at, bare, Value::tuple(std::move(printed))});
  }
  if (k == "name") {
    const Value name = field(part, "value");
    if (env.is_dict())
      if (const Value* bound = env.as_dict().find(name)) return tup({key_texts().name, *bound});
    return tup({key_texts().name, name});
  }
  if (k == "number" || k == "string_literal" || k == "boolean_literal") return tup({kind, field(part, "value")});
  if (is_add_link(part)) {
    // A chain a + b - c ...: one flat key of its operands and operators,
    // made with a loop (a nested key would be as deep as the chain is long).
    const AddChain chain = add_chain(part);
    std::vector<Value> items{key_texts().chain, bound_key(*chain.first, env)};
    items.reserve(2 + 2 * chain.rest.size());
    for (const auto& [right, minus] : chain.rest) {
      items.push_back(minus ? key_texts().minus : key_texts().plus);
      items.push_back(bound_key(*right, env));
    }
    return Value::tuple(std::move(items));
  }
  if (k == "binop") {
    Value lk = bound_key(field(part, "left"), env);
    Value rk = bound_key(field(part, "right"), env);
    return tup({key_texts().binop, field(part, "op"), lk, rk});
  }
  if (k == "sum") {
    std::vector<std::string> locals;
    const Value iters = field(part, "iterators");
    if (iters.is_sequence())
      for (const Value& it : iters.items()) {
        const Value name = field(it, "iterator");
        if (name.truthy()) locals.push_back(py_str(name));
      }
    Value snap = binding_snapshot(env, locals);
    const std::size_t outer = sum_locals_.size();
    for (const std::string& name : locals) sum_locals_.push_back(txt(name));
    Value ek, ck;
    try {
      ek = bound_key(field(part, "expression"), env);
      ck = bound_key(field(part, "index_constraint"), env);
    } catch (...) {
      sum_locals_.resize(outer);
      throw;
    }
    sum_locals_.resize(outer);
    return tup({key_texts().sum, txt(py_repr(iters)), snap, ek, ck});
  }
  return tup({kind, txt(py_repr(part)), full_binding_snapshot(env)});
}

Value TruthVars::comparison_key(const Value& node, const Value& env) {
  const Value op = field(node, "op");
  // The structure key the tree walk made for this comparison holds the same
  // operand keys: ("cmp", op, key(left), key(right)).
  if (const auto* keys = scoped_keys(&KeyScope::struct_keys, node, env))
    if (auto it = keys->find(node.identity()); it != keys->end()) {
      const Value& sk = it->second.second;
      if (sk.is_tuple() && sk.items().size() == 4 && sk.items()[0] == key_texts().cmp && sk.items()[1] == op) {
        if (text_in(op, {"==", "!="}) && key_less(sk.items()[3], sk.items()[2]))
          return tup({key_texts().cmp, op, sk.items()[3], sk.items()[2]});
        return sk;
      }
    }
  Value lk = bound_key(field(node, "left"), env);
  Value rk = bound_key(field(node, "right"), env);
  if (text_in(op, {"==", "!="}) && key_less(rk, lk)) std::swap(lk, rk);
  return tup({key_texts().cmp, op, lk, rk});
}

// ----------------------------------------------------- comparison truth vars

namespace {

double coerce_numeric(const Value& value) {
  if (value.is_number()) return value.to_double();
  if (value.is_str()) {
    if (std::optional<double> d = parse_py_float(value.as_str())) return *d;
    throw SemanticError("Non-numeric term '" + value.as_str() + "' in linear comparison; cannot linearize");
  }
  throw SemanticError(std::string("Unsupported constant type <class '") + value.type_name() +
                      "'> in linear comparison");
}

}  // namespace

TruthVars::Difference TruthVars::comparison_difference(const Value& node, const Value& env) {
  LinearForm lhs = eval_.eval_number(field(node, "left"), env_copy(env));
  LinearForm rhs = eval_.eval_number(field(node, "right"), env_copy(env));
  const double lc = coerce_numeric(lhs.value);
  const double rc = coerce_numeric(rhs.value);
  Difference d;
  for (const auto& [name, a] : lhs.coeffs.items()) d.coefs.add(name, a);
  for (const auto& [name, a] : rhs.coeffs.items()) d.coefs.add(name, -a);
  // Two whole constants differ exactly before the one rounding.
  d.constant = lhs.value.is_int() && rhs.value.is_int()
                   ? static_cast<double>(static_cast<__int128>(lhs.value.as_int()) - rhs.value.as_int())
                   : lc - rc;
  return d;
}

std::optional<double> TruthVars::ground_numeric_value(const Value& expr, const Value& env) {
  LinearForm f = eval_.eval_expr(expr, env_copy(env));
  if (!f.coeffs.empty()) return std::nullopt;
  if (f.value.is_bool()) return f.value.as_bool() ? 1.0 : 0.0;
  if (f.value.is_number()) return f.value.to_double();
  return std::nullopt;
}

namespace {

bool is_simple_comparison(const Value& n) {
  return type_is(n, "binop") && text_in(field(n, "op"), {">=", "<=", "==", ">", "<"}) && is_boolean_sem(n);
}

}  // namespace

std::optional<std::vector<std::string>> TruthVars::sum_comparison_truth_vars(const Value& sum_in, const Value& env,
                                                                             ConstraintBuildContext& ctx) {
  const Value sum_node = unwrap_paren(sum_in);
  if (!type_is(sum_node, "sum")) return std::nullopt;
  const Value body = unwrap_paren(field(sum_node, "expression"));
  if (!is_simple_comparison(body)) return std::nullopt;
  Value iterators = field(sum_node, "iterators");
  if (iterators.is_none()) iterators = Value::list();
  // Domains are expanded under the binding, so that a set indexed by an
  // outer iterator is found; each combination comes as a copy of the binding
  // with the sum's iterators added.
  std::vector<Value> combos = eval_.iterate_iterators_dynamic(iterators, env_copy(env));
  const Value filter = field(sum_node, "index_constraint");
  std::vector<std::string> z_names;
  for (const Value& combo : combos) {
    Value env2 = env_copy(env);
    if (combo.is_dict())
      for (const auto& [k, v] : combo.as_dict().items()) env2.as_dict().set(k, v);
    if (!filter.is_none()) {
      if (!eval_.sum_filter_keeps(filter, env2)) continue;
    }
    Value comp = Value::dict();
    comp.as_dict().set("type", txt("binop"));
    comp.as_dict().set("op", field(body, "op"));
    comp.as_dict().set("left", field(body, "left"));
    comp.as_dict().set("right", field(body, "right"));
    comp.as_dict().set("sem_type", txt("boolean"));
    z_names.push_back(comparison_truth_var(comp, env2, ctx));
  }
  return z_names;
}

std::string TruthVars::conjunction_flag(const std::vector<std::string>& z_names, const Value& key,
                                        ConstraintBuildContext& ctx) {
  const std::string bname = gen_.free_name("cmp_flag_" + std::to_string(ctx.comparison_truth_cache.as_dict().size()));
  register_flag_column(bname);
  for (const std::string& f : z_names) add_row(ctx, {{bname, 1.0}, {f, -1.0}}, 0.0, "ub");
  std::vector<std::pair<std::string, double>> all;
  for (const std::string& f : z_names) all.emplace_back(f, 1.0);
  all.emplace_back(bname, -1.0);
  add_row(ctx, all, static_cast<double>(z_names.size()) - 1.0, "ub");
  ctx.comparison_truth_cache.as_dict().set(key, txt(bname));
  gen_.add_code_line("# comparison truth var for conjunction of sum-comparisons");
  return bname;
}

// Rows of the flag z of f = left - right (f = a.x + a0), with M >= |f| + sep
// over the columns' bounds:
//   "<=": z = 1 -> f <= 0;  z = 0 -> f >= sep
//   ">=": z = 1 -> f >= 0;  z = 0 -> f <= -sep
//   "==": z = 1 -> f == 0;  z = 0 -> f >= sep or f <= -sep
//   "!=": z = 0 -> f == 0;  z = 1 -> f >= sep or f <= -sep
// The two-sided cases choose their side with one more 0/1 column w, named
// after the flag ("<flag>_dir"): w = 1 picks f >= sep, w = 0 picks f <= -sep.
// sep follows the shared rule (cpp/rules): whole-valued f is rounded.
// "<" and ">" are the complements of ">=" and "<=".
void TruthVars::comparison_rows(const std::string& z, const std::string& op_in, const Difference& d,
                                ConstraintBuildContext& ctx) {
  // a < b is not (a >= b), a > b is not (a <= b): the rows of the complement
  // written on 1 - z, so that a coefficient c on it is -c on z and c moves
  // to the right-hand side.
  const bool negated = op_in == "<" || op_in == ">";
  const std::string op = op_in == "<" ? ">=" : op_in == ">" ? "<=" : op_in;
  auto zc = [negated](double c) { return negated ? -c : c; };
  auto rhs_of = [negated](double rhs, double c) { return negated ? rhs - c : rhs; };

  const double a0 = d.constant;
  Coeffs plus = d.coefs, minus = d.coefs;
  minus.scale(-1.0);
  auto with = [](Coeffs c, std::initializer_list<std::pair<std::string, double>> extra) {
    for (const auto& [n, v] : extra) c.add(n, v);
    return c;
  };
  // Each row's big-M covers the quantity that row relaxes, from the bounds on
  // that quantity's own side: "f <= k" rows need the upper side of f only,
  // "f >= k" rows the lower side only (with a margin of 1 above every
  // separation the row carries).
  Bounds bounds(gen_, eval_, log_);
  auto cover = [&](const Coeffs& c, double constant) {
    return bounds.cover(c, constant, static_cast<std::int64_t>(ctx.state.ub.rhs.size()), 1.0);
  };

  // The two truth values are separated by the shared rule: rounded on a
  // whole-valued difference, BOOL_EPS otherwise, and the gap moved off the
  // values f can take (where f never reaches 0, every point keeps a value of z).
  const rules::LinearRange range = rules::linear_range(
      d.coefs.items(), a0, [&](const std::string& name) { return bounds.column_interval(name); });
  const rules::Gap sep =
      rules::fitted_gap(rules::separation(a0, whole_scale(gen_, d.coefs)), range.low, range.high);
  if (op == "<=") {
    // z = 1 -> f <= 0;  z = 0 -> f >= sep
    double m = cover(plus, a0);
    add_coef_row(ctx, with(plus, {{z, zc(m)}}), rhs_of(m - a0, m), "ub");
    m = cover(minus, sep.above - a0);
    add_coef_row(ctx, with(minus, {{z, zc(-m)}}), rhs_of(a0 - sep.above, -m), "ub");
  } else if (op == ">=") {
    // z = 1 -> f >= 0;  z = 0 -> f <= -sep
    double m = cover(minus, -a0);
    add_coef_row(ctx, with(minus, {{z, zc(m)}}), rhs_of(m + a0, m), "ub");
    m = cover(plus, a0 + sep.below);
    add_coef_row(ctx, with(plus, {{z, zc(-m)}}), rhs_of(-a0 - sep.below, -m), "ub");
  } else {
    const std::string w = gen_.free_name(z + "_dir");
    // Value of the flag that means "left != right".
    const bool ne = op == "!=";
    // t stands for the "apart" indicator: t = 1 - z for "==", t = z for "!=".
    // Rows are written with t = s.z + t0.
    const double s = ne ? 1.0 : -1.0, t0 = ne ? 0.0 : 1.0;
    // t = 0 -> f <= 0:  f - M t <= 0  and  t = 0 -> f >= 0: -f - M t <= 0
    double m = cover(plus, a0);
    add_coef_row(ctx, with(plus, {{z, -m * s}}), m * t0 - a0, "ub");
    m = cover(minus, -a0);
    add_coef_row(ctx, with(minus, {{z, -m * s}}), m * t0 + a0, "ub");
    register_flag_column(w);
    // t = 1, w = 1 -> f >= sep:  -f + M t + M w <= 2M - sep
    m = cover(minus, sep.above - a0);
    add_coef_row(ctx, with(minus, {{z, m * s}, {w, m}}), 2 * m - sep.above - m * t0 + a0, "ub");
    // t = 1, w = 0 -> f <= -sep:  f + M t - M w <= M - sep
    m = cover(plus, a0 + sep.below);
    add_coef_row(ctx, with(plus, {{z, m * s}, {w, -m}}), m - sep.below - m * t0 - a0, "ub");
  }
}

void TruthVars::comparison_rows_on(const std::string& z, const Value& node, const Value& env,
                                   ConstraintBuildContext& ctx) {
  DepthGuard guard(depth_);
  if (!(type_is(node, "binop") && text_in(field(node, "op"), {"<=", ">=", "!=", "==", "<", ">"})))
    throw SemanticError("Not a supported comparison binop for truth var");
  comparison_rows(z, field(node, "op").as_str(), comparison_difference(node, env), ctx);
}

// The flag of a comparison, made once per comparison key.
std::string TruthVars::comparison_truth_var(const Value& node, const Value& env, ConstraintBuildContext& ctx) {
  DepthGuard guard(depth_);
  if (!(type_is(node, "binop") && is_boolean_sem(node) && text_in(field(node, "op"), {"<=", ">=", "!=", "=="})))
    throw SemanticError("Not a supported comparison binop for truth var");
  const Value key = comparison_key(node, env);
  if (const Value* hit = ctx.comparison_truth_cache.as_dict().find(key)) return py_str(*hit);
  const std::string op = field(node, "op").as_str();

  if (op == "==") {
    auto left_truths = sum_comparison_truth_vars(field(node, "left"), env, ctx);
    auto right_truths = sum_comparison_truth_vars(field(node, "right"), env, ctx);
    if (left_truths || right_truths) {
      const std::vector<std::string>& z_names = left_truths ? *left_truths : *right_truths;
      const Value other = left_truths ? field(node, "right") : field(node, "left");
      std::optional<double> k = ground_numeric_value(other, env);
      if (k && std::fabs(*k - static_cast<double>(z_names.size())) < 1e-12) return conjunction_flag(z_names, key, ctx);
    }
  }

  Difference d = comparison_difference(node, env);
  const std::string z = gen_.free_name("cmp_flag_" + std::to_string(ctx.comparison_truth_cache.as_dict().size()));
  register_flag_column(z);
  comparison_rows(z, op, d, ctx);
  ctx.comparison_truth_cache.as_dict().set(key, txt(z));
  gen_.add_code_line("# comparison truth var for " + op);
  return z;
}

// ------------------------------------------------- atoms and aux columns

std::string TruthVars::new_bool_aux_var() {
  if (!gen_.aux_created) gen_.aux_created.emplace();
  std::size_t n = gen_.aux_created->size();
  std::string name = "_baux" + std::to_string(n);
  // A later build on the same generator starts counting at 0 again while the
  // earlier build's columns stay: skip names that are taken.
  while (gen_.var_indices.contains(name)) name = "_baux" + std::to_string(++n);
  const std::int64_t idx = gen_.add_column(name, ColumnBounds{Value::integer(0), Value::integer(1)}, 1);
  if (gen_.c.size() < gen_.var_names.size()) gen_.c.resize(static_cast<std::size_t>(idx) + 1, 0.0);
  gen_.aux_created->push_back(name);
  return name;
}

std::pair<std::string, int> TruthVars::atomic_bool_var(const Value& node, const Value& env) {
  if (!node.is_dict()) throw SemanticError("Non-dict atomic boolean node");
  if (!(type_is(node, "constraint") && text_is(field(node, "op"), "==")))
    throw SemanticError("Unsupported atomic boolean literal");
  const Value left = field(node, "left"), right = field(node, "right");
  if (is_var(left) && is_num01(right))
    return {variable_column(left, env), field(right, "value").to_double() == 1.0 ? 1 : -1};
  if (is_var(right) && is_num01(left))
    return {variable_column(right, env), field(left, "value").to_double() == 1.0 ? 1 : -1};
  throw SemanticError("Unsupported atomic boolean literal");
}

std::optional<std::string> TruthVars::own_truth_column(const Value& node, const Value& env) {
  if (!is_var(node)) return std::nullopt;
  std::string v = variable_column(node, env);
  if (!is_zero_one_column(v)) return std::nullopt;
  return v;
}

bool TruthVars::is_bool_var_node(const Value& node) {
  return node.is_dict() && is_var(node) && is_boolean_sem(node);
}

bool TruthVars::is_bool_composite_node(const Value& node, bool include_not) {
  if (!node.is_dict() || !is_boolean_sem(node)) return false;
  const Value t = field(node, "type");
  if (text_in(t, {"and", "or", "binop", "parenthesized_expression"})) return true;
  return include_not && text_is(t, "not");
}

std::optional<std::pair<Value, Value>> TruthVars::extract_bool_var_equality(const Value& node_in) {
  const Value node = unwrap_paren(node_in);
  if (!(type_is(node, "binop") && text_is(field(node, "op"), "=="))) return std::nullopt;
  const Value left = field(node, "left"), right = field(node, "right");
  if (!left.is_dict() || !right.is_dict()) return std::nullopt;
  if (is_bool_var_node(left) && is_bool_composite_node(right, true)) return std::make_pair(left, right);
  if (is_bool_var_node(right) && is_bool_composite_node(left, true)) return std::make_pair(right, left);
  return std::nullopt;
}

// ------------------------------------------------------------ structure key

Value TruthVars::bool_struct_key(const Value& node, const Value& env) {
  return kept_key(&KeyScope::struct_keys, &TruthVars::compute_bool_struct_key, node, env);
}

Value TruthVars::compute_bool_struct_key(const Value& node_in, const Value& env) {
  DepthGuard guard(depth_);
  const Value node = unwrap_paren(node_in);
  if (!node.is_dict()) return tup({key_texts().lit, node});
  const Value t = field(node, "type");
  if (text_is(t, "constraint") && text_is(field(node, "op"), "==")) {
    const Value& left = subscript(node, "left");
    const Value& right = subscript(node, "right");
    if (is_var(left) && is_num01(right))
      return tup({key_texts().atom, txt(variable_column(left, env)), field(right, "value")});
    if (is_var(right) && is_num01(left))
      return tup({key_texts().atom, txt(variable_column(right, env)), field(left, "value")});
  }
  // A 0/1 variable standing alone is the atom "v == 1" of its column under
  // this binding: x[i] of one loop value is another column than of the next.
  if (const std::optional<std::string> v = own_truth_column(node, env))
    return tup({key_texts().atom, txt(*v), Value::integer(1)});
  if (text_is(t, "not")) return tup({key_texts().negation, bool_struct_key(subscript(node, "value"), env)});
  if (text_in(t, {"and", "or"})) {
    // An operand "b == g" keeps its own key: it stands for the truth of the
    // equivalence, not for g.
    Value lk = bool_struct_key(subscript(node, "left"), env);
    Value rk = bool_struct_key(subscript(node, "right"), env);
    if (key_less(rk, lk)) std::swap(lk, rk);
    return tup({t, tup({lk, rk})});
  }
  if (text_is(t, "binop") && is_boolean_sem(node) && text_in(field(node, "op"), {"<=", ">=", "!=", "=="})) {
    const Value op = field(node, "op");
    const Value left = field(node, "left"), right = field(node, "right");
    if (text_is(op, "==") && left.is_dict() && right.is_dict()) {
      auto composite = [](const Value& v) { return is_boolean_sem(v) && text_in(field(v, "type"), {"and", "or", "binop", "parenthesized_expression"}); };
      if (is_bool_var_node(left) && composite(right))
        return tup({key_texts().eq_link, bound_key(left, env), bool_struct_key(right, env)});
      if (is_bool_var_node(right) && composite(left))
        return tup({key_texts().eq_link, bound_key(right, env), bool_struct_key(left, env)});
    }
    Value lk = bound_key(left, env);
    Value rk = bound_key(right, env);
    return tup({key_texts().cmp, op, lk, rk});
  }
  return tup({key_texts().unknown, identity_of(node)});
}

// ------------------------------------------------- boolean expression vars

namespace {

bool is_bool_expr_operand(const Value& x) {
  if (!x.is_dict()) return false;
  if (is_boolean_sem(x)) return true;
  const Value t = field(x, "type");
  if (text_is(t, "boolean_literal")) return true;
  if (text_is(t, "constraint") && text_is(field(x, "op"), "==") && (is_var(field(x, "left")) || is_var(field(x, "right"))))
    return true;
  return text_in(t, {"and", "or", "not"});
}

}  // namespace

bool TruthVars::is_zero_one_column(const std::string& name) const {
  const std::int64_t* idx = gen_.var_indices.find(name);
  if (!idx) return false;
  const auto i = static_cast<std::size_t>(*idx);
  return gen_.integrality && i < gen_.integrality->size() && i < gen_.bounds.size() && (*gen_.integrality)[i] == 1 &&
         // Bounds a single-variable row tightened (b == 1) keep it a 0/1 column.
         gen_.bounds[i].lower.is_number() && gen_.bounds[i].lower.to_double() >= 0.0 &&
         gen_.bounds[i].upper.is_number() && gen_.bounds[i].upper.to_double() <= 1.0;
}

std::string TruthVars::bool_expr_var(const Value& node, const Value& env, ConstraintBuildContext& ctx,
                                     const char* xor_base) {
  DepthGuard guard(depth_);
  // The outermost call opens the scope of kept keys, for its own binding.
  std::optional<KeyScope> own_scope;
  struct CloseScope {
    KeyScope*& scope;
    bool own;
    ~CloseScope() {
      if (own) scope = nullptr;
    }
  } close{scope_, !scope_ && env.identity()};
  if (close.own) {
    own_scope.emplace();
    own_scope->env = env;
    scope_ = &*own_scope;
  }
  const Value memo_key = env_memo_key(node, env);
  const Value sk = bool_struct_key(node, env);
  auto& subtree = ctx.subtree_var_cache.as_dict();
  auto& memo = ctx.expr_memo.as_dict();
  if (const Value* hit = subtree.find(sk)) return py_str(*hit);
  if (const Value* hit = memo.find(memo_key)) return py_str(*hit);
  if (!node.is_dict()) throw SemanticError("Invalid boolean expr node (not a dict): " + py_repr(node));
  const Value t = field(node, "type");
  auto remember = [&](const std::string& name) {
    const Value text = txt(name);
    subtree.set(sk, text);
    memo.set(memo_key, text);
    return name;
  };

  // Auxiliary variable made elsewhere in the back end: the column itself.
  if (text_is(t, "aux_var") && is_boolean_sem(node)) {
    const std::string vname = py_str(subscript(node, "name"));
    if (const std::int64_t* idx = gen_.var_indices.find(vname)) {
      if (debug_)
        log_.log(kDebug, "[DEBUG] aux_var node already registered: " + vname + " (idx=" + std::to_string(*idx) + ")");
    } else {
      const std::int64_t at = register_flag_column(vname);
      if (debug_) log_.log(kDebug, "[DEBUG] Registered aux_var node: " + vname + " (idx=" + std::to_string(at) + ")");
    }
    return remember(vname);
  }

  if (text_is(t, "parenthesized_expression")) return bool_expr_var(field(node, "expression"), env, ctx, xor_base);

  // Exclusive or of two boolean expressions: z = x xor y.
  const bool ne_binop = text_is(t, "binop") && is_boolean_sem(node) && text_is(field(node, "op"), "!=");
  const bool ne_constraint = text_is(t, "constraint") && text_is(field(node, "op"), "!=");
  if (ne_binop || ne_constraint) {
    const Value& left = subscript(node, "left");
    const Value& right = subscript(node, "right");
    if (is_bool_expr_operand(left) && is_bool_expr_operand(right)) {
      const std::string x = bool_expr_var(left, env, ctx);
      const std::string y = bool_expr_var(right, env, ctx);
      const std::string z = xor_base ? Bounds(gen_, eval_, log_).ensure_aux_binary(xor_base) : new_bool_aux_var();
      // Entries of one column add up, so x xor x comes out 0.
      add_row(ctx, {{z, -1.0}, {x, 1.0}, {y, -1.0}}, 0.0, "ub");
      add_row(ctx, {{z, -1.0}, {x, -1.0}, {y, 1.0}}, 0.0, "ub");
      add_row(ctx, {{z, 1.0}, {x, -1.0}, {y, -1.0}}, 0.0, "ub");
      add_row(ctx, {{z, 1.0}, {x, 1.0}, {y, 1.0}}, 2.0, "ub");
      return remember(z);
    }
  }

  if (text_is(t, "binop") && is_boolean_sem(node) && text_in(field(node, "op"), {"<=", ">=", "!=", "=="})) {
    const Value left = field(node, "left"), right = field(node, "right");
    if (text_is(field(node, "op"), "==") && left.is_dict() && right.is_dict()) {
      std::optional<std::pair<Value, Value>> link;
      if (is_bool_var_node(left) && is_bool_composite_node(right, true)) link.emplace(left, right);
      else if (is_bool_var_node(right) && is_bool_composite_node(left, true)) link.emplace(right, left);
      if (link) {
        // b == g as a truth value: t = 1 exactly when b and g agree.
        const std::string g = bool_expr_var(link->second, env, ctx);
        const std::string b = variable_column(link->first, env);
        const std::string tv = new_bool_aux_var();
        add_row(ctx, {{tv, 1.0}, {b, 1.0}, {g, -1.0}}, 1.0, "ub");
        add_row(ctx, {{tv, 1.0}, {b, -1.0}, {g, 1.0}}, 1.0, "ub");
        add_row(ctx, {{tv, -1.0}, {b, 1.0}, {g, 1.0}}, 1.0, "ub");
        add_row(ctx, {{tv, -1.0}, {b, -1.0}, {g, -1.0}}, -1.0, "ub");
        return remember(tv);
      }
    }
    return remember(comparison_truth_var(node, env, ctx));
  }

  // A 0/1 decision variable standing alone is its own truth column.
  if (is_var(node)) {
    if (const std::optional<std::string> v = own_truth_column(node, env)) return remember(*v);
    throw SemanticError("Unsupported or non-resolvable boolean expression node type: " + py_str(t) + " (" +
                        py_repr(node) + ")");
  }

  if (text_is(t, "constraint") && text_is(field(node, "op"), "==")) {
    auto [v, pol] = atomic_bool_var(node, env);
    if (!is_zero_one_column(v)) {
      // "v == 1" on a variable that takes other values too is a comparison,
      // not the column itself.
      Value cmp = Value::dict();
      cmp.as_dict().set("type", txt("binop"));
      cmp.as_dict().set("op", txt("=="));
      cmp.as_dict().set("left", subscript(node, "left"));
      cmp.as_dict().set("right", subscript(node, "right"));
      cmp.as_dict().set("sem_type", txt("boolean"));
      return remember(comparison_truth_var(cmp, env, ctx));
    }
    auto store = [&](const std::string& name) {
      const Value text = txt(name);
      memo.set(memo_key, text);
      subtree.set(sk, text);
      return name;
    };
    if (pol == 1) return store(v);
    if (auto it = ctx.neg_cache.find(v); it != ctx.neg_cache.end()) return store(it->second);
    const std::string n = new_bool_aux_var();
    add_row(ctx, {{n, 1.0}, {v, 1.0}}, 1.0, "eq");
    ctx.neg_cache[v] = n;
    return store(n);
  }

  if (text_is(t, "not")) {
    const std::string inner = bool_expr_var(subscript(node, "value"), env, ctx);
    if (auto it = ctx.neg_cache.find(inner); it != ctx.neg_cache.end()) {
      subtree.set(sk, txt(it->second));
      return it->second;
    }
    const std::string n = new_bool_aux_var();
    add_row(ctx, {{n, 1.0}, {inner, 1.0}}, 1.0, "eq");
    ctx.neg_cache[inner] = n;
    subtree.set(sk, txt(n));
    return n;
  }

  if (text_in(t, {"and", "or"})) {
    const bool is_and = text_is(t, "and");
    const std::string x = bool_expr_var(subscript(node, "left"), env, ctx);
    const std::string y = bool_expr_var(subscript(node, "right"), env, ctx);
    if (x == y) return remember(x);
    const std::string z = new_bool_aux_var();
    if (is_and) {
      add_row(ctx, {{z, 1.0}, {x, -1.0}}, 0.0, "ub");
      add_row(ctx, {{z, 1.0}, {y, -1.0}}, 0.0, "ub");
      add_row(ctx, {{z, -1.0}, {x, 1.0}, {y, 1.0}}, 1.0, "ub");
    } else {
      add_row(ctx, {{z, -1.0}, {x, 1.0}}, 0.0, "ub");
      add_row(ctx, {{z, -1.0}, {y, 1.0}}, 0.0, "ub");
      add_row(ctx, {{z, 1.0}, {x, -1.0}, {y, -1.0}}, 0.0, "ub");
    }
    return remember(z);
  }

  if (text_is(t, "implies")) {
    Value neg = Value::dict();
    neg.as_dict().set("type", txt("not"));
    neg.as_dict().set("value", subscript(node, "left"));
    Value disj = Value::dict();
    disj.as_dict().set("type", txt("or"));
    disj.as_dict().set("left", neg);
    disj.as_dict().set("right", subscript(node, "right"));
    return bool_expr_var(disj, env, ctx);
  }

  throw SemanticError("Unsupported or non-resolvable boolean expression node type: " + py_str(t) + " (" +
                      py_repr(node) + ")");
}

}  // namespace zarvo::sparse
