#include "sparse/eval/linear_forms.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pyformat.hpp"
#include "sparse/rows/compiled_filter.hpp"
#include "sparse/rows/compiled_loops.hpp"
#include "sparse/rows/parallel_loops.hpp"
#include "sparse/eval/symbols.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/generator.hpp"
#include "sparse/script_text.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

// Deep right-nesting and parentheses recurse; left-deep chains of additions
// (the usual long sums) are walked iteratively.
constexpr int kMaxDepth = 2000;

bool is_sum(const Value& node) { return node.is_dict() && node_type(node) == "sum"; }

std::string number_text(double v) { return std::isfinite(v) ? float_repr(v) : float_literal(v); }

}  // namespace

void ExactSum::overflow() {
  throw WholeNumberOverflow(
      "Whole numbers add up to a value outside the 64-bit range (-9223372036854775808..9223372036854775807): "
      "the sum has no exact value here.");
}

namespace {

// The number of a constant part, as numeric_constant checks it, kept as it is
// (a whole number stays exact).
const Value& numeric_value(const Value& value, const char* where) {
  if (value.is_number()) return value;
  numeric_constant(value, where);
  return value;
}

}  // namespace

double numeric_constant(const Value& value, const char* where) {
  if (value.is_number()) return value.to_double();
  throw SemanticError(std::string("The constant part of ") + where + " is " + py_repr(value) +
                      ", not a number: a part of the expression did not resolve to a value. Check the names "
                      "and the data it uses.");
}

// ---------------------------------------------------------------- objective

void LinearForms::build_objective() {
  gen_.add_code_line("# Objective vector c");
  std::vector<double> vector = zeroed<double>(gen_.var_names.size());
  const Value& objective = subscript(gen_.ast, "objective");
  const Value& sense = subscript(objective, "type");
  const Value& expression = subscript(objective, "expression");
  gen_.obj_const_offset = 0.0;
  objective_offset_ = ExactSum();
  accumulate_objective(expression, vector);
  if (sense == Value::str("maximize"))
    for (double& v : vector) v = -v;
  gen_.c = std::move(vector);
  if (!gen_.script_text) return;
  std::string line = "c = [";
  for (std::size_t k = 0; k < gen_.c.size(); ++k) {
    if (k) line += ", ";
    line += number_text(gen_.c[k]);
  }
  line += "]";
  gen_.add_meta_line(MetaLine::Objective, line);
  gen_.add_code_line("objective_offset = " + number_text(gen_.obj_const_offset));
}

void LinearForms::accumulate_objective(const Value& expr, std::vector<double>& c) {
  std::string kind(node_type(expr));
  if (kind == "sum") return accumulate_objective_sum(expr, c, 1.0);
  if (kind == "binop") return accumulate_objective_binop(expr, c);
  LinearForm terms = eval_.eval_expr(expr, Value());
  update_vector_from_coef_dict(terms.coeffs, c, "+");
  add_to_offset(numeric_value(terms.value, "the objective"), false);
}

void LinearForms::update_vector_from_coef_dict(const Coeffs& coefs, std::vector<double>& vector,
                                               std::string_view op) {
  for (const auto& [name, v] : coefs.items()) {
    auto p = static_cast<std::size_t>(column_of(name, "the objective"));
    // A column made while the objective was evaluated lies past the vector.
    if (p >= vector.size()) vector.resize(p + 1, 0.0);
    if (op == "+") vector[p] += v;
    else if (op == "-") vector[p] -= v;
    else vector[p] = v;
  }
}

namespace {

// The combinations of one window of a long objective sum: the chunks of a
// window keep their terms until the window is added, so a window bounds the
// memory that the terms take (about 24 MB at one term a combination).
constexpr std::size_t kObjectiveWindow = std::size_t{1} << 20;

// The terms of a sum's combinations [from, to) evaluated by worker threads
// over contiguous chunks, each chunk keeping its terms and constants in
// order; then added to `c` and the offset in the order of the combinations,
// so every sum is formed exactly as the sequential loop forms it. Returns the
// first combination not taken (`to` when all were). `owner` (nullptr, or one
// byte for each of the first `columns` columns) is the caller's, reused from
// window to window: every column that a window checks was marked in that
// window.
// The constants of a chunk added to the offset in order, `sign` times each.
void add_constants(ExactSum& offset, const std::vector<double>& constants, const std::vector<bool>& whole,
                   double sign) {
  for (std::size_t k = 0; k < constants.size(); ++k) {
    if (whole[k]) offset.add(Value::integer(static_cast<std::int64_t>(constants[k])), sign < 0);
    else offset.add_real(sign * constants[k]);
  }
}

std::size_t parallel_objective_terms(SciPyCSCCodeGenerator& g, const LoopNest& nest, const CompiledExpr& compiled,
                                     std::size_t from, std::size_t to, unsigned threads, std::vector<double>& c,
                                     ExactSum& offset, double sign, std::atomic<std::uint8_t>* owner,
                                     std::size_t columns) {
  struct Chunk {
    std::vector<std::pair<std::int64_t, double>> terms;
    std::vector<double> constants;
    std::vector<bool> whole;  // per constant: a whole number (exact in the double)
    bool outside = false;  // a term's column lies past `c`
    std::size_t to = 0;
    std::size_t stopped_at = 0;  // the first combination not taken
  };
  std::vector<Chunk> chunks(threads);
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  run_chunks(
      to - from, threads,
      [&](const ChunkWork& part) {
        ChunkWork w = part;
        w.from += from;
        w.to += from;
        Chunk& chunk = chunks[w.chunk];
        chunk.to = w.to;
        chunk.stopped_at = w.from;
        try {
          std::unique_ptr<CompiledExpr> body = compiled.worker_copy();
          LoopFrame frame = nest.frame();
          frame.slots.resize(std::max(frame.slots.size(), body->slot_count()));
          ColumnForm terms;
          walk_chunk(nest, frame, w, first_failure, chunk.stopped_at, [&](LoopFrame& f, std::size_t at) {
            if (!body->eval(f, terms)) return false;
            if (at == w.from) {
              // Room for the chunk at the rate of its first combination
              // (room not written to takes no memory).
              try {
                chunk.terms.reserve(terms.terms.size() * (w.to - w.from));
                chunk.constants.reserve(w.to - w.from);
                chunk.whole.reserve(w.to - w.from);
              } catch (const std::bad_alloc&) {
                // No room in one piece: the lists grow as terms come.
              } catch (const std::length_error&) {
              }
            }
            chunk.terms.insert(chunk.terms.end(), terms.terms.begin(), terms.terms.end());
            chunk.constants.push_back(terms.value);
            chunk.whole.push_back(terms.whole);
            return true;
          });
          if (owner) {
            const auto mark = static_cast<std::uint8_t>(w.chunk + 1);
            for (const auto& term : chunk.terms) {
              if (static_cast<std::size_t>(term.first) >= columns) {
                chunk.outside = true;
                break;
              }
              owner[static_cast<std::size_t>(term.first)].store(mark, std::memory_order_relaxed);
            }
          }
        } catch (...) {
          // Out of memory for a worker's copies: the combinations from
          // stopped_at on are left to the sequential loop.
        }
      },
      [&](std::size_t) { g.progress_due([] { return std::string("objective"); }); });

  // The chunks taken: those before the first one that stopped early, and that one.
  std::size_t taken = 0;
  while (taken < chunks.size() && chunks[taken].stopped_at == chunks[taken].to) ++taken;
  const std::size_t resume = taken < chunks.size() ? chunks[taken].stopped_at : to;
  taken = std::min(taken + 1, chunks.size());

  // When every column receives its terms from one chunk only, each chunk
  // adds its own terms on its own thread: a column's sum is then formed term
  // by term in the order of the combinations, as the loop below forms it.
  // Every chunk marked the columns of its terms with its own mark; a column
  // that two chunks marked holds the mark of one of them, so the other finds
  // a mark not its own, and every chunk goes to the loop in order.
  bool disjoint = owner && taken > 1;
  for (std::size_t k = 0; k < taken && disjoint; ++k) disjoint = !chunks[k].outside;
  if (disjoint) {
    std::atomic<bool> shared{false};
    for_parts(taken, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const auto mark = static_cast<std::uint8_t>(k + 1);
        for (const auto& term : chunks[k].terms)
          if (owner[static_cast<std::size_t>(term.first)].load(std::memory_order_relaxed) != mark) {
            shared.store(true, std::memory_order_relaxed);
            return;
          }
      }
    });
    disjoint = !shared.load();
  }
  if (disjoint) {
    for_parts(taken, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        for (const auto& [col, v] : chunks[k].terms) c[static_cast<std::size_t>(col)] += sign * v;
        chunks[k].terms = {};
      }
    });
    for (std::size_t k = 0; k < taken; ++k)
      add_constants(offset, chunks[k].constants, chunks[k].whole, sign);
    return resume;
  }
  for (Chunk& chunk : chunks) {
    for (const auto& [col, v] : chunk.terms) {
      auto p = static_cast<std::size_t>(col);
      if (p >= c.size()) c.resize(p + 1, 0.0);
      c[p] += sign * v;
    }
    add_constants(offset, chunk.constants, chunk.whole, sign);
    chunk = Chunk{{}, {}, {}, false, chunk.to, chunk.stopped_at};
    if (chunk.stopped_at < chunk.to) return chunk.stopped_at;
  }
  return to;
}

}  // namespace

void LinearForms::accumulate_objective_sum(const Value& expr, std::vector<double>& c, double sign) {
  const Value& iterators = subscript(expr, "iterators");
  std::vector<Value> specs = py_iter(iterators);
  Value names_env = Value::dict();
  std::vector<std::string> loop_vars;
  for (const Value& spec : specs) {
    const Value& it = subscript(spec, "iterator");
    loop_vars.push_back(py_str(it));
    names_env.as_dict().set(it, it);
  }
  const Value* types = gen_.tuple_types ? &*gen_.tuple_types : nullptr;
  std::string line = "# Symbolic objective: sum(";
  line += emit_python_expr(subscript(expr, "expression"), names_env, types);
  line += " for ";
  for (std::size_t k = 0; k < specs.size(); ++k) {
    if (k) line += ", ";
    const Value& range = subscript(specs[k], "range");
    line += loop_vars[k];
    if (subscript(range, "type") == Value::str("range_specifier")) {
      line += " in range(" + emit_symbolic_expr(range.get_or("start", Value::str("")), types) + ", " +
              emit_symbolic_expr(range.get_or("end", Value::str("")), types) + " + 1)";
    } else if (subscript(range, "type") == Value::str("field_set")) {
      line += " in " + emit_symbolic_expr(subscript(range, "expression"), types);
    } else if (!range.get("name")) {
      line += " in (a set expression)";
    } else {
      line += " in " + py_str(subscript(range, "name"));
    }
  }
  line += ")";
  gen_.add_code_line(comment_safe(line));

  const Value filter = get(expr, "index_constraint");
  const Value& body = subscript(expr, "expression");
  auto general_term = [&](const Value& env2) {
    LinearForm terms = eval_.eval_expr(body, env2);
    for (const auto& [name, v] : terms.coeffs.items()) {
      auto p = static_cast<std::size_t>(column_of(name, "the objective"));
      if (p >= c.size()) c.resize(p + 1, 0.0);
      c[p] += sign * v;
    }
    add_to_offset(numeric_value(terms.value, "an objective sum term"), sign < 0);
  };
  // A compiled body when the domains are fixed; a combination that the
  // compiled body cannot evaluate is evaluated the general way.
  SciPyCSCCodeGenerator* g = eval_.generator();
  if (g && g->compiled_roads) {
    if (std::optional<LoopNest> nest = LoopNest::make(*g, iterators, Value::dict(), "sum")) {
      if (std::unique_ptr<CompiledExpr> compiled = CompiledExpr::compile(*g, body, nest->slot_names(), false)) {
        g->log_debug([&] {
          return "[SciPyCSCCodeGenerator] objective sum compiled over " + std::to_string(nest->combinations()) +
                 " combinations: " + py_repr(iterators);
        });
        LoopFrame frame = nest->frame();
        ColumnForm terms;
        // A filter decided by narrowing the domains is not read again.
        const Value kept_by = !filter.is_none() && nest->narrow(*g, filter, Value::dict()) ? Value() : filter;
        // Any other filter is tested by its compiled tree where it can be.
        const std::unique_ptr<CompiledFilter> test =
            kept_by.is_none() ? nullptr : CompiledFilter::compile(*g, kept_by, nest->slot_names());
        auto add_terms = [&](LoopFrame& f) {
          g->progress_tick([] { return std::string("objective"); });
          if (!kept_by.is_none()) {
            const int kept = test ? test->test(f) : -1;
            if (kept == 0 || (kept < 0 && !filter_keeps(kept_by, f.env()))) return;
          }
          if (!compiled->eval(f, terms)) return general_term(f.env());
          for (const auto& [col, v] : terms.terms) {
            auto p = static_cast<std::size_t>(col);
            if (p >= c.size()) c.resize(p + 1, 0.0);
            c[p] += sign * v;
          }
          terms.add_value_to(objective_offset_, sign < 0);
          gen_.obj_const_offset = objective_offset_.value();
        };
        const std::size_t combinations = nest->combinations();
        const unsigned threads = build_threads();
        std::size_t resume = 0;
        if (threads > 1 && kept_by.is_none() && combinations >= kParallelLoopFrom && compiled->parallel_safe()) {
          // Which chunk gave each column its terms (see
          // parallel_objective_terms), marked by each chunk once its
          // combinations are done: a chunk's number plus one in a byte.
          const std::size_t columns = c.size();
          std::unique_ptr<std::atomic<std::uint8_t>[]> owner;
          if (threads < 255) owner.reset(new (std::nothrow) std::atomic<std::uint8_t>[columns]());
          // Window by window, each taken whole before the next one starts.
          while (resume < combinations) {
            const std::size_t to = resume + std::min(kObjectiveWindow, combinations - resume);
            const std::size_t reached = parallel_objective_terms(*g, *nest, *compiled, resume, to, threads, c,
                                                                 objective_offset_, sign, owner.get(), columns);
            gen_.obj_const_offset = objective_offset_.value();
            resume = reached;
            if (reached < to) break;
          }
          g->log_debug([&] {
            return "[SciPyCSCCodeGenerator] objective sum: terms of the first " + std::to_string(resume) + " of " +
                   std::to_string(combinations) + " combinations evaluated on " + std::to_string(threads) + " threads";
          });
        }
        if (resume == 0) {
          nest->run(frame, add_terms);
        } else {
          nest->run_range(frame, resume, combinations, [&](LoopFrame& f) {
            add_terms(f);
            return true;
          });
        }
        return;
      }
    }
  }
  eval_.walk_iterators_dynamic(iterators, Value::dict(), [&](const Value& env2) {
    if (!filter.is_none() && !filter_keeps(filter, env2)) return;
    general_term(env2);
  });
}

void LinearForms::accumulate_objective_binop(const Value& expr, std::vector<double>& c) {
  const Value& left = subscript(expr, "left");
  const Value& right = subscript(expr, "right");
  const bool lsum = is_sum(left), rsum = is_sum(right);
  auto unsupported = [&] {
    return SemanticError("Unsupported operator in objective binop: " + py_str(subscript(expr, "op")));
  };
  if (lsum && rsum) {
    std::string op = op_of(expr);
    if (op != "+" && op != "-") throw unsupported();
    accumulate_objective_sum(left, c, 1.0);
    accumulate_objective_sum(right, c, op == "+" ? 1.0 : -1.0);
    return;
  }
  if (lsum) {
    accumulate_objective_sum(left, c, 1.0);
    LinearForm terms = eval_.eval_expr(right, Value());
    std::string op = op_of(expr);
    if (op != "+" && op != "-") throw unsupported();
    update_vector_from_coef_dict(terms.coeffs, c, op);
    add_to_offset(numeric_value(terms.value, "the objective"), op != "+");
    return;
  }
  if (rsum) {
    std::string op = op_of(expr);
    if (op != "+" && op != "-") throw unsupported();
    accumulate_objective_sum(right, c, op == "+" ? 1.0 : -1.0);
    LinearForm terms = eval_.eval_expr(left, Value());
    update_vector_from_coef_dict(terms.coeffs, c, "+");
    add_to_offset(numeric_value(terms.value, "the objective"), false);
    return;
  }
  // The vector holds only zeros here (one call per objective): setting and
  // adding agree.
  LinearForm terms = eval_.eval_expr(expr, Value());
  update_vector_from_coef_dict(terms.coeffs, c, "");
  add_to_offset(numeric_value(terms.value, "the objective"), false);
}

// ------------------------------------------------------------- linear sides

std::int64_t LinearForms::column_of(const std::string& name, const char* where) {
  if (const std::int64_t* idx = gen_.var_indices.find(name)) return *idx;
  if (std::optional<std::int64_t> p = eval_.resolve_tuple_index_varname(name);
      p && *p >= 0 && static_cast<std::size_t>(*p) < gen_.var_names.size())
    return *p;
  throw SemanticError("A term of " + std::string(where) + " names '" + name +
                      "', which is not a decision variable column; the term would be lost. Check the variable's "
                      "name and indices.");
}

std::pair<Value, bool> LinearForms::should_include_sum_term(const std::vector<std::string>& loop_vars,
                                                            const std::vector<Value>& idx_tuple,
                                                            const std::set<std::string>& tuple_set_names,
                                                            const Value& env, const Value& index_constraint,
                                                            const Value& expr, const Value& eval_env) {
  if (!env.is_dict()) throw TypeError(std::string("env must be a mapping, got ") + env.type_name());
  if (!expr.is_dict()) throw TypeError(std::string("expr must be a mapping, got ") + expr.type_name());
  if (!eval_env.is_none() && !eval_env.is_dict())
    throw TypeError(std::string("eval_env must be a mapping or None, got ") + eval_env.type_name());
  if (!index_constraint.is_none() && !index_constraint.is_dict())
    throw TypeError(std::string("index_constraint must be an expression node or None, got ") +
                    index_constraint.type_name());
  Value env2 = Value::dict();
  for (const auto& [k, v] : env.as_dict().items()) env2.as_dict().set(k, v);
  const std::size_t n = std::min(loop_vars.size(), idx_tuple.size());
  for (std::size_t i = 0; i < n; ++i) {
    Value value = idx_tuple[i];
    if (tuple_set_names.count(loop_vars[i]) && !value.is_tuple()) {
      if (value.is_list()) {
        value = Value::tuple(value.items());
      } else if (value.is_str()) {
        std::vector<Value> chars;
        for (char ch : value.as_str()) chars.push_back(Value::str(std::string(1, ch)));
        value = Value::tuple(std::move(chars));
      } else {
        throw TypeError(std::string("'") + value.type_name() + "' object is not iterable");
      }
    }
    env2.as_dict().set(Value::str(loop_vars[i]), std::move(value));
  }
  const bool keep = index_constraint.is_none() || filter_keeps(index_constraint, env2);
  return {env2, keep};
}

bool LinearForms::filter_keeps(const Value& filter, const Value& env) { return eval_.sum_filter_keeps(filter, env); }

void LinearForms::add_terms(const LinearForm& terms, double sign, Coeffs& coefs, ExactSum& constant,
                            const char* where) {
  for (const auto& [name, v] : terms.coeffs.items()) {
    if (gen_.var_indices.contains(name)) coefs.add(name, sign * v);
    else coefs.add(gen_.var_names[static_cast<std::size_t>(column_of(name, where))], sign * v);
  }
  constant.add(numeric_value(terms.value, where), sign < 0);
}

LinearSide LinearForms::accumulate_sum_to_dict(const Value& expr, const Value& env, double sign) {
  LinearSide side;
  fold_into(expr, env, sign, side.coeffs, side.exact, 0);
  side.constant = side.exact.value();
  return side;
}

LinearSide LinearForms::side_of_evaluated(const LinearForm& value) {
  LinearSide side;
  add_terms(value, 1.0, side.coeffs, side.exact, "a constraint side");
  side.constant = side.exact.value();
  return side;
}

void LinearForms::fold_into(const Value& expr, const Value& env, double sign, Coeffs& coefs, ExactSum& constant,
                            int depth) {
  if (depth > kMaxDepth) throw RecursionError("expression nested too deeply in a constraint side");
  const std::string kind = py_str(subscript(expr, "type"));
  auto has_sum_operand = [](const Value& node) {
    return is_sum(subscript(node, "left")) || is_sum(subscript(node, "right"));
  };
  if (kind == "sum") return accumulate_sum_expr(expr, env, coefs, sign, constant);
  if (kind == "binop" && has_sum_operand(expr)) return accumulate_binop_with_sum(expr, env, coefs, sign, constant);
  if (kind == "indexed_name") return add_terms(eval_.eval_expr(expr, env), sign, coefs, constant, "a constraint side");
  if (kind == "name") {
    const Value& name = get(expr, "value");
    if (!name.is_str()) throw TypeError("name node without a text value: " + py_repr(name));
    LookupResult r = eval_.lookup_var_or_param(name.as_str(), Value(), env);
    if (r.is_variable) {
      coefs.add(r.value_or_varname.is_str() ? r.value_or_varname.as_str() : name.as_str(), sign * 1.0);
      return;
    }
    if (r.is_symbolic || !r.value_or_varname.is_number())
      throw SemanticError("Unresolved name '" + name.as_str() +
                          "' in a constraint side: it is neither a decision variable nor a numeric parameter.");
    constant.add(r.value_or_varname, sign < 0);
    return;
  }
  if (kind == "number") {
    const Value value = expr.get_or("value", Value::real(0.0));
    if (value.is_int()) constant.add(value, sign < 0);
    else constant.add_real(sign * py_float(value));
    return;
  }
  if (kind == "binop" && (op_of(expr) == "+" || op_of(expr) == "-")) {
    // Walk the left spine of the chain; fold its innermost left operand,
    // then every right operand with its factor, in source order.
    std::vector<std::pair<const Value*, double>> rights;
    const Value* node = &expr;
    while (node_type(*node) == "binop" && (op_of(*node) == "+" || op_of(*node) == "-") && !has_sum_operand(*node)) {
      rights.emplace_back(&subscript(*node, "right"), op_of(*node) == "+" ? 1.0 : -1.0);
      node = &subscript(*node, "left");
    }
    fold_into(*node, env, sign, coefs, constant, depth + 1);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it)
      fold_into(*it->first, env, sign * it->second, coefs, constant, depth + 1);
    return;
  }
  if (kind == "parenthesized_expression")
    return fold_into(subscript(expr, "expression"), env, sign, coefs, constant, depth + 1);
  add_terms(eval_.eval_number(expr, env), sign, coefs, constant, "a constraint side");
}

namespace {

// A filter `it.field == other` (either order) of a sum over one iterator,
// where `other` is a name other than the iterator: its field side and name
// side, else nullptr.
struct FieldFilter {
  const Value* field_side = nullptr;
  const Value* name_side = nullptr;
};

FieldFilter field_equality_filter(const Value& filter, const Value& iterator) {
  if (!filter.is_dict() || node_type(filter) != "binop" || op_of(filter) != "==") return {};
  const Value* left = filter.get("left");
  const Value* right = filter.get("right");
  if (!left || !right) return {};
  auto is_field_of_iterator = [&](const Value& n) {
    if (!n.is_dict() || node_type(n) != "field_access") return false;
    const Value* base = n.get("base");
    if (!base || !base->is_dict() || node_type(*base) != "name") return false;
    const Value* bname = base->get("value");
    return bname && *bname == iterator;
  };
  auto is_other_name = [&](const Value& n) {
    if (!n.is_dict() || node_type(n) != "name") return false;
    const Value* v = n.get("value");
    return v && v->is_str() && !(*v == iterator);
  };
  if (is_field_of_iterator(*left) && is_other_name(*right)) return {left, right};
  if (is_field_of_iterator(*right) && is_other_name(*left)) return {right, left};
  return {};
}

bool is_scalar(const Value& v) { return v.is_number() || v.is_str(); }

}  // namespace

// A sum over one named set filtered by `it.field == name` (a node balance
// over arcs) would test every member for every outer iteration. The field's
// value of each member is computed once per filter node; each evaluation
// then takes the members whose value equals the name's, in set order. That
// is the same selection as testing the filter member by member: both sides
// are ground numbers or texts, which the filter compares by equality, and
// the field side does not depend on the outer loops. Any other shape, a
// field that is not a ground number or text, a failed field evaluation, an
// outer binding of the iterator's name, or the compiled roads switched off
// takes the member-by-member road.
std::optional<std::vector<Value>> LinearForms::grouped_members(const Value& expr, const Value& filter,
                                                               const Value& env) {
  FieldGroupCache* cache = eval_.field_group_cache();
  if (!cache || !eval_.filters_group_members()) return std::nullopt;
  const Value* iterators = expr.get("iterators");
  if (!iterators || !iterators->is_list() || iterators->items().size() != 1) return std::nullopt;
  const Value& spec = iterators->items()[0];
  if (!spec.is_dict()) return std::nullopt;
  const Value* iterator = spec.get("iterator");
  const Value* range = spec.get("range");
  if (!iterator || !iterator->is_str() || !range) return std::nullopt;
  FieldFilter ff = field_equality_filter(filter, *iterator);
  if (!ff.field_side) return std::nullopt;
  if (!env.is_none() && (!env.is_dict() || env.as_dict().find(*iterator))) return std::nullopt;
  Value domain = eval_.named_set_domain(*range);
  if (!domain.is_list()) return std::nullopt;

  auto [it, fresh] = cache->try_emplace(filter.identity());
  FieldGroups& groups = it->second;
  if (fresh || groups.domain.identity() != domain.identity()) {
    groups = FieldGroups{};
    groups.filter = filter;
    groups.domain = domain;
    const auto& members = domain.items();
    try {
      bool usable = true;
      for (std::size_t k = 0; k < members.size() && usable; ++k) {
        Value one = Value::dict();
        one.as_dict().set(*iterator, members[k]);
        LinearForm field = eval_.eval_expr(*ff.field_side, one);
        if (!field.ground() || !is_scalar(field.value)) usable = false;
        else {
          groups.positions[field.value].push_back(k);
        }
      }
      groups.usable = usable;
    } catch (const SemanticError&) {
      // A field that fails for some member: the member-by-member road
      // evaluates the filter and reports the error where the model meets it.
      groups.usable = false;
    } catch (const PyLikeError&) {
      groups.usable = false;
    }
    if (!groups.usable) groups.positions.clear();
  }
  if (!groups.usable) return std::nullopt;

  std::vector<Value> envs;
  const auto& members = domain.items();
  if (members.empty()) return envs;
  Value outer = env_dict(env);
  // The name side as the filter sees it: a bound loop variable by its value.
  LinearForm other = eval_.eval_expr(*ff.name_side, outer);
  Value wanted = other.value;
  if (const Value* bound = outer.as_dict().find(ff.name_side->as_dict().at(Value::str("value")))) wanted = *bound;
  if (!other.ground() || !is_scalar(wanted)) return std::nullopt;
  auto hit = groups.positions.find(wanted);
  if (hit == groups.positions.end()) return envs;
  for (std::size_t k : hit->second) {
    Value env2 = Value::dict();
    DictData& d = env2.as_dict();
    d.reserve(outer.as_dict().size() + 1);
    for (const auto& [key, value] : outer.as_dict().items()) d.set(key, value);
    d.set(*iterator, members[k]);
    envs.push_back(std::move(env2));
  }
  return envs;
}

namespace {

// The number of members from which a sum on a constraint side is worth
// compiling.
constexpr std::size_t kLongSum = 1024;

}  // namespace

void LinearForms::accumulate_sum_expr(const Value& expr, const Value& env, Coeffs& coefs, double sign,
                                      ExactSum& constant) {
  const Value& iterators = subscript(expr, "iterators");
  const Value filter = get(expr, "index_constraint");
  // A long sum without a filter over fixed domains: its body compiled once
  // and evaluated member by member, the same terms in the same order (a
  // member the compiled body cannot evaluate is evaluated the general way).
  // A filter decided by narrowing fixed whole-number domains leaves the
  // members it keeps, walked the same way.
  SciPyCSCCodeGenerator* g = eval_.generator();
  std::optional<LoopNest> nest;
  const Value& body = subscript(expr, "expression");
  // The members of `nest` that `test` keeps (all with none), their terms
  // from the compiled body where there is one; a member that the compiled
  // filter or body cannot decide is read by the general evaluator.
  auto run_nest = [&](const CompiledFilter* test, const CompiledExpr* compiled) {
    LoopFrame frame = nest->frame();
    if (compiled && compiled->slot_count() > frame.slots.size()) frame.slots.resize(compiled->slot_count());
    ColumnForm terms;
    nest->run(frame, [&](LoopFrame& f) {
      poll_interrupt();
      if (test) {
        const int kept = test->test(f);
        if (kept == 0 || (kept < 0 && !filter_keeps(filter, f.env()))) return;
      }
      if (!compiled || !compiled->eval(f, terms))
        return add_terms(eval_.eval_number(body, f.env()), sign, coefs, constant, "a sum term");
      for (const auto& [col, v] : terms.terms) coefs.add(gen_.var_names[static_cast<std::size_t>(col)], sign * v);
      terms.add_value_to(constant, sign < 0);
    });
  };
  if (g && g->compiled_roads) {
    try {
      nest = LoopNest::make(*g, iterators, env_dict(env), "sum");
    } catch (const LoopSizeError&) {
      // A filtered loop goes the general way, which reports its size there.
      if (filter.is_none()) throw;
    }
    const bool decided = nest && !filter.is_none() && nest->narrow(*g, filter, env_dict(env));
    std::unique_ptr<CompiledExpr> compiled;
    if (nest && (filter.is_none() || decided) && nest->combinations() >= kLongSum)
      compiled = CompiledExpr::compile(*g, body, nest->slot_names(), false);
    if (compiled || decided) {
      run_nest(nullptr, compiled.get());
      return;
    }
  }
  if (!filter.is_none()) {
    if (std::optional<std::vector<Value>> kept = grouped_members(expr, filter, env)) {
      for (const Value& env2 : *kept)
        add_terms(eval_.eval_number(subscript(expr, "expression"), env2), sign, coefs, constant, "a sum term");
      return;
    }
    // A filter the narrowing cannot decide, tested on the fixed domains'
    // frame by its compiled tree.
    if (nest) {
      if (std::unique_ptr<CompiledFilter> test = CompiledFilter::compile(*g, filter, nest->slot_names())) {
        std::unique_ptr<CompiledExpr> compiled;
        if (nest->combinations() >= kLongSum) compiled = CompiledExpr::compile(*g, body, nest->slot_names(), false);
        run_nest(test.get(), compiled.get());
        return;
      }
    }
  }
  eval_.walk_iterators_dynamic(iterators, env_dict(env), [&](const Value& env2) {
    if (!filter.is_none() && !filter_keeps(filter, env2)) return;
    // A comparison body is evaluated like any other: a ground comparison
    // counts 1.0 or 0.0, anything else fails in the evaluator or as a
    // non-numeric constant. It is never skipped.
    add_terms(eval_.eval_number(subscript(expr, "expression"), env2), sign, coefs, constant, "a sum term");
  });
}

void LinearForms::accumulate_binop_with_sum(const Value& expr, const Value& env, Coeffs& coefs, double sign,
                                            ExactSum& constant) {
  const Value left = get(expr, "left");
  const Value right = get(expr, "right");
  const bool lsum = is_sum(left), rsum = is_sum(right);
  // Both operands are expanded or evaluated before the operator is checked
  // and before anything reaches the caller's containers.
  struct Part {
    Coeffs coeffs;
    ExactSum constant;
  };
  auto expand = [&](const Value& operand) {
    Part part;
    if (is_sum(operand)) {
      accumulate_sum_expr(operand, env, part.coeffs, 1.0, part.constant);
    } else {
      LinearForm t = eval_.eval_number(operand, env);
      for (const auto& [name, v] : t.coeffs.items())
        part.coeffs.add(gen_.var_names[static_cast<std::size_t>(column_of(name, "a constraint side"))], v);
      part.constant.add(numeric_value(t.value, "a constraint side"), false);
    }
    return part;
  };
  const std::string op = op_of(expr);
  // Without a sum operand the node is evaluated whole; its operator is not
  // examined.
  if (!lsum && !rsum) {
    Part whole = expand(expr);
    for (const auto& [name, v] : whole.coeffs.items()) coefs.add(name, sign * v);
    constant.add(whole.constant, sign < 0);
    return;
  }
  Part l, r;
  try {
    l = expand(left);
    r = expand(right);
  } catch (const SemanticError&) {
    // A count compared with a number whose terms cannot be read as values:
    // its truth column names the term it cannot take.
    eval_.check_count_truth(expr, env);
    throw;
  }
  // A sum folds into a linear form only added or subtracted: a sum that is a
  // direct operand of a product, a quotient or a comparison is refused, after
  // both operands were read and before anything reaches the caller's
  // containers.
  if (op != "+" && op != "-")
    throw Symbols::unsupported_operator_error(Value::str("binop-with-sum"), expr.get_or("op", Value()));
  const double factor = op == "+" ? 1.0 : -1.0;
  for (const auto& [name, v] : l.coeffs.items()) coefs.add(name, sign * v);
  constant.add(l.constant, sign < 0);
  for (const auto& [name, v] : r.coeffs.items()) coefs.add(name, sign * factor * v);
  constant.add(r.constant, (sign * factor) < 0);
}

}  // namespace zarvo::sparse
