#include "sparse/eval_services.hpp"

#include "core/errors.hpp"
#include "sparse/eval_gateway.hpp"

namespace zarvo::sparse {

namespace {
[[noreturn]] void not_wired(const char* what) {
  throw NotImplementedError(std::string(what) + " needs the expression evaluator, which is not wired in yet");
}
}  // namespace

LinearTerms ConstantEvalServices::eval_expr(const Value& expr, const Value&) {
  LinearTerms out;
  out.value = Value::real(eval_constant_expr(expr, data_));
  return out;
}
Value ConstantEvalServices::eval_index_expr(const Value&, const Value&) { not_wired("index evaluation"); }
LookupResult ConstantEvalServices::lookup_var_or_param(const std::string&, const Value&, const Value&) {
  not_wired("name lookup");
}
std::optional<std::int64_t> ConstantEvalServices::resolve_tuple_index_varname(const std::string&) {
  return std::nullopt;
}
std::vector<Value> ConstantEvalServices::iterate_iterators_dynamic(const Value&, const Value&) {
  not_wired("iterator expansion");
}
std::string ConstantEvalServices::multi_indexed_var_name(const Value&, const Value&, bool) {
  not_wired("indexed names");
}

}  // namespace zarvo::sparse
