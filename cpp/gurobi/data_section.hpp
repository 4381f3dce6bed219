// The data section of the Gurobi script: every tuple set, array of tuple
// sets, typed set (with its position mapping) and tuple array, and the data
// of every parameter that it can shape, as Python literals, one line each.
// Parameter data is checked against its declaration before any line of it is
// written; parameters written as keyed mappings are recorded in
// `dict_params`, so that the declarations pass over them and the expression
// translation reads them by key. The passes, in order:
//   driver        (data_section.cpp): tuple-set wrapping, shape pre-pass,
//                 structure literals, data completion and pre-checks;
//   parameters    (data_params.cpp): positional data and keyed data of
//                 parameters with two or more dimensions;
//   final         (data_final.cpp): set-by-range tables and one-dimensional
//                 parameters over sets and ranges.
#pragma once

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

class DataSection {
 public:
  explicit DataSection(GurobiCodeGenerator& g) : g_(g) {}

  // Writes the section. `data_dict` is the generator's own copy: sets of
  // tuples given as lists and flat key/value lists are rewritten in it.
  void generate_data_declarations(Value& data_dict);

  // What one call shares between its passes.
  struct Run {
    Value& data_dict;
    Value declarations = Value::list();
    Value working_data = Value::dict();    // data completed with inline values
    Value working_pref = Value::dict();    // the same with the "__map" forms in place
    Value param_decl_map = Value::dict();  // parameter name -> declaration
    Value already_emitted = Value::dict(); // names written by the parameter passes (a set)
  };

 private:
  void wrap_tuple_sets(Run& run);
  void shape_prepass(Run& run);
  void structure_pass(Run& run);
  Value index_labels(const Value& index_set, const Value& data_dict);
  void complete_data(Run& run);
  void build_param_decl_map(Run& run);
  void positional_pass(Run& run);
  void keyed_pass(Run& run);
  void final_pass(Run& run);
  bool set_by_range(Run& run, const Value& name, const Value& value, const Value& decl);
  void one_dimensional(Run& run, const Value& name, const Value& value, const Value& decl);
  void check_keys_are_members(Run& run, const Value& name, const Value& dim, const Value& data);
  // name = <literal>, the INFO record (when a format is given), and the name
  // in `dict_params` (and in the run's written names when `emitted`).
  void write_mapping(Run& run, const Value& name, const Value& mapping, const char* info_format, bool emitted);

  GurobiCodeGenerator& g_;
};

// Runs one parameter's step: an error other than a SemanticError (data of a
// kind the step cannot read, a set given as a number) becomes a
// SemanticError that names the parameter.
template <class Step>
void for_parameter(const Value& name, Step&& step);

}  // namespace zarvo::gurobi

#include "gurobi/data_section_inl.hpp"
