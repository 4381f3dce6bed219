/*
 * Adapts the generator to the evaluation interface that the row-building components use.
 * Expression and index evaluation are forwarded to the generator, while name lookups read its
 * column index and data dictionary directly. Indexed names are matched by building their possible
 * column spellings and taking the first that is known. Nothing is stored here beyond the generator
 * reference, so results follow the columns that exist at the time of the call.
 */
#include "sparse/eval_services.hpp"

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "sparse/data_values.hpp"
#include "sparse/generator.hpp"

namespace zarvo::sparse {

namespace {

std::vector<std::string> candidate_names(const std::string& name, const std::vector<Value>& values) {
  std::vector<std::string> forms;
  // The bracket spelling exists for a single index only and is tried first: x with 3 gives x[3],
  // then x_3, while x with 1 and 2 gives only x_1_2.
  if (values.size() == 1) forms.push_back(name + "[" + py_str(values[0]) + "]");
  std::string joined = name;
  for (const Value& v : values) joined += "_" + py_str(v);
  forms.push_back(joined);
  return forms;
}

}  // namespace

LinearForm GeneratorEvalServices::eval_expr(const Value& expr, const Value& env) { return gen_.eval_expr(expr, env); }

Value GeneratorEvalServices::eval_index_expr(const Value& dim, const Value& env) {
  // The generator throws a TypeError for an environment that is not a dict, so None is replaced by
  // an empty one.
  return gen_.eval_index_expr(dim, env.is_dict() ? env : Value::dict()).value;
}

// Environment, then columns, then the data dictionary; anything else is the
// not-found error.
LookupResult GeneratorEvalServices::lookup_var_or_param(const std::string& name, const Value& indices,
                                                        const Value& env) {
  // Only a name looked up without indices can be an iterator binding; an empty index list skips
  // this step.
  if (indices.is_none() && env.is_dict())
    if (const Value* bound = env.as_dict().find(Value::str(name))) return {false, *bound, false};
  std::vector<Value> values = indices.is_none() ? std::vector<Value>{} : py_iter(indices);
  if (values.empty()) {
    if (gen_.var_indices.contains(name)) return {true, Value::str(name), false};
  } else {
    for (const std::string& form : candidate_names(name, values))
      if (gen_.var_indices.contains(form)) return {true, Value::str(form), false};
  }
  if (const Value* entry = gen_.data_dict.as_dict().find(Value::str(name))) {
    Value v = *entry;
    // Each index descends one dictionary level. Indexing into something that is not a dict gives
    // None, which falls through to the not-found error.
    for (const Value& idx : values) v = v.is_dict() ? v.as_dict().at(idx) : Value();
    if (!v.is_none()) return {false, v.is_number() ? Value::real(v.to_double()) : v, false};
  }
  throw SemanticError("Parameter or variable '" + name + "' with indices " + py_repr(indices) +
                      " not found in environment.");
}

std::optional<std::int64_t> GeneratorEvalServices::resolve_tuple_index_varname(const std::string&) {
  return std::nullopt;
}

std::vector<Value> GeneratorEvalServices::iterate_iterators_dynamic(const Value& iterators, const Value& outer_env) {
  std::vector<Value> envs;
  for (EnvSnapshot& snap : gen_.domains().iterate_iterators_dynamic(iterators, outer_env))
    envs.push_back(std::move(snap.env));
  return envs;
}

std::string GeneratorEvalServices::multi_indexed_var_name(const Value& expr, const Value& env, bool evaluate_indices) {
  const std::string name = py_str(subscript(expr, "name"));
  if (!(subscript(expr, "type") == Value::str("indexed_name"))) return name;
  std::vector<Value> values;
  const Value dims = get(expr, "dimensions");
  if (!dims.is_none())
    for (const Value& d : py_iter(dims)) {
      if (!d.is_dict()) throw TypeError(std::string("index must be a mapping, got ") + d.type_name());
      // Literal indices are taken as written in both modes. Without evaluate_indices, another
      // index takes the environment's binding of its name, with no fallback to the data.
      if (get(d, "type") == Value::str("number_literal_index")) values.push_back(subscript(d, "value"));
      else if (evaluate_indices) values.push_back(eval_index_expr(d, env));
      else values.push_back(env.is_dict() ? get(env, get(d, "name")) : Value());
    }
  // A data key counts as well as a column. When no spelling is known the bare name comes back, so
  // the caller gets no error here.
  for (const std::string& form : candidate_names(name, values))
    if (gen_.var_indices.contains(form) || gen_.data_dict.as_dict().contains(Value::str(form))) return form;
  return name;
}

}  // namespace zarvo::sparse
