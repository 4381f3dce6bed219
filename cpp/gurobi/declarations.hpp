// The declarations section of the Gurobi script: decision variables as
// `addVar`/`addVars` calls, the model-side values of parameters, ranges and
// sets, and the tuple types that field accesses read. One handler per
// declaration kind, found by the kind's name.
#pragma once

#include <string>
#include <vector>

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

class Declarations {
 public:
  explicit Declarations(GurobiCodeGenerator& g) : g_(g) {}

  // The whole section: heading, one handler per record, the model update.
  void generate_declarations(const Value& declarations);

  // Handlers by kind ("_decl_" + kind).
  void decl_dvar(const Value& decl);
  void decl_dvar_indexed(const Value& decl);
  // The trailing ", lb=..., ub=..." keyword arguments of an `addVar(s)` call;
  // `domains` are the index arguments of an `addVars` call, one per dimension.
  std::string decl_dvar_bound_args(const Value& decl, const std::vector<std::string>& domains = {});
  void decl_range_declaration_inline(const Value& decl);
  void decl_range_declaration_external(const Value& decl);
  void decl_set_declaration(const Value& decl);
  void decl_typed_set(const Value& decl);
  void decl_tuple_type(const Value& decl);
  void decl_set_of_tuples(const Value& decl);
  void decl_parameter_inline(const Value& decl);
  void decl_parameter_inline_indexed(const Value& decl);
  void decl_parameter_external(const Value& decl);
  void decl_parameter_external_indexed(const Value& decl);
  void decl_parameter_external_explicit(const Value& decl);
  void decl_parameter_external_explicit_indexed(const Value& decl);

  // True when `kind` has a handler.
  static bool has_handler(const std::string& kind);

 private:
  void dispatch(const std::string& kind, const Value& decl);
  void single_set_shortcut(const Value& decl);
  void external_value(const Value& decl, const std::string& message);
  std::string bound_text(const Value& expr, const Value& iterators, const Value& dimensions,
                         const std::vector<std::string>& domains);

  GurobiCodeGenerator& g_;
};

}  // namespace zarvo::gurobi
