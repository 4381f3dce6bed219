/*
 * Hands each question the linear-form, objective and bound components ask to the part of the
 * generator that can answer it: the evaluator, the symbol lookups or the domain expansion. The
 * calls that reach the evaluator as an operand, filter or index swap an environment that is not a
 * mapping for an empty one first. No results are kept here, so each call sees the generator's
 * current state.
 */
#include "sparse/eval/eval_services.hpp"

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/generator.hpp"

namespace zarvo::sparse {

// The fallback for services that bring no filter check of their own. A remaining column or a text
// constant is refused, while None gets past the check and is then judged by truthy() like a
// number.
bool EvalServices::sum_filter_keeps(const Value& filter, const Value& env) {
  LinearForm cond = eval_expr(filter, env);
  if (!cond.coeffs.empty() || !(cond.value.is_number() || cond.value.is_none()))
    throw SemanticError("The filter of a sum depends on decision variables or is not a truth value ('" +
                        py_str(cond.value) + "'). Filters may use data and loop indices only.");
  return cond.value.truthy();
}

LinearForm GeneratorEvalServices::eval_expr(const Value& expr, const Value& env) { return gen_.eval_expr(expr, env); }

LinearForm GeneratorEvalServices::eval_number(const Value& expr, const Value& env) {
  return gen_.symbols().evaluator().eval_number_operand(expr, env.is_dict() ? env : Value::dict());
}

void GeneratorEvalServices::check_count_truth(const Value& expr, const Value& env) {
  gen_.symbols().evaluator().check_count_truth(expr, env.is_dict() ? env : Value::dict());
}

bool GeneratorEvalServices::sum_filter_keeps(const Value& filter, const Value& env) {
  return gen_.symbols().evaluator().sum_filter_keeps(filter, env.is_dict() ? env : Value::dict());
}

// The evaluator's index path throws a TypeError on None as environment, hence the empty mapping.
Value GeneratorEvalServices::eval_index_expr(const Value& dim, const Value& env) {
  return gen_.eval_index_expr(dim, env.is_dict() ? env : Value::dict()).value;
}

LookupResult GeneratorEvalServices::lookup_var_or_param(const std::string& name, const Value& indices,
                                                        const Value& env) {
  return gen_.symbols().lookup_var_or_param(Value::str(name), indices, env);
}

// A spelling that is no column at all is reported by the caller, with the
// context of the term it belongs to.
std::optional<std::int64_t> GeneratorEvalServices::resolve_tuple_index_varname(const std::string& vname) {
  try {
    return gen_.symbols().resolve_tuple_index_varname(Value::str(vname));
  } catch (const SemanticError&) {
    // A SemanticError alone means "no such column"; other exceptions pass through to the caller.
    return std::nullopt;
  }
}

std::vector<Value> GeneratorEvalServices::iterate_iterators_dynamic(const Value& iterators, const Value& outer_env) {
  std::vector<Value> envs;
  for (EnvSnapshot& snap : gen_.domains().iterate_iterators_dynamic(iterators, outer_env))
    envs.push_back(std::move(snap.env));
  return envs;
}

void GeneratorEvalServices::walk_iterators_dynamic(const Value& iterators, const Value& outer_env,
                                                   const std::function<void(const Value&)>& visit) {
  gen_.domains().walk_iterators_dynamic(iterators, outer_env, [&](const EnvSnapshot& snap) { visit(snap.env); });
}

std::string GeneratorEvalServices::multi_indexed_var_name(const Value& expr, const Value& env, bool evaluate_indices) {
  return py_str(gen_.symbols().multi_indexed_var_name(expr, env, evaluate_indices));
}

Value GeneratorEvalServices::named_set_domain(const Value& range) {
  if (!range.is_dict()) return Value();
  const Value* type = range.get("type");
  if (!type || !type->is_str() || type->as_str() != "named_set") return Value();
  // Expanded under an empty environment, so the members cannot depend on loop bindings of the
  // caller.
  return gen_.domains().dynamic_domain(range, Value::dict());
}

bool GeneratorEvalServices::filters_group_members() {
  return gen_.allow_symbolic_bool() && gen_.compiled_roads;
}

}  // namespace zarvo::sparse
