// Data ingestion: the first phase of every sparse build. Checks the data
// dictionary against the parameter declarations, rewrites parameter data into
// the keyed forms the lookups expect, materialises tuple types, sets of
// tuples, typed sets and tuple arrays, and writes the data section of the
// script.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/script_names.hpp"
#include "core/value.hpp"
#include "sparse/state.hpp"

namespace zarvo::sparse {

// The six declaration kinds of parameters.
bool is_parameter_kind(const Value& type);

// Parameter name -> declaration (last declaration of a name wins, at the
// position where the name first occurred).
Value param_decl_map(const Value& ast);
// A flat list of alternating texts and numbers as a mapping; None otherwise.
Value convert_flat_kv_to_dict(const Value& param_data);
// Records a tuple type's field list in `tuple_types` (created when absent).
void handle_tuple_type_declaration(SparseState& state, const Value& decl);
// First declaration of `name` (and of `decl_type` unless it is None), or None.
Value find_decl(const Value& ast, const Value& name, const Value& decl_type);

class DataIngestion {
 public:
  DataIngestion(SparseState& state, ScriptNameGuard& names) : s_(state), names_(names) {}
  // Runs every phase on `data_dict` (the generator's own copy).
  void run(const Value& data_dict);

 private:
  void check_sets_have_data() const;
  void check_range_ends_whole() const;
  void check_keyed_scalars(const Value& param_map);
  void convert_flat_lists_and_check_shapes();
  void check_shape(const Value& param_data, const Value& dims, const Value& name);
  // Array data given by position checked against every dimension's size
  // and, over a set of numbers, keyed by the members in the set's order.
  Value shape_positional(const Value& decl, const Value& data);
  void check_keyed_members(const Value& decl, const Value& data);
  void check_keyed_depth(const Value& decl, const Value& data);
  void check_keyed_row_lengths(const Value& decl, const Value& data);
  void shape_positional_data();
  void rewrite_set_by_range();
  void rewrite_set_by_set();
  void rewrite_keyed_rows();
  void rewrite_set_of_tuples_rows();
  void declaration_pass();
  void emit_data_section(const Value& param_map);

  void emit_typed_set(const Value& decl);
  void emit_tuple_array(const Value& decl);
  void emit_inline_indexed(const Value& decl);
  void write_assignment(const std::string& model_name, const Value& v);
  void write_index_line(const std::string& model_name);

  Value resolve_set_elems(const Value& set_name) const;
  // The bounds of a range dimension. The ends of a named range are read as
  // the evaluators read them (eval_range_bound), unless `every_form` (the
  // checks, rewrites and positions that the evaluators do not make) asks for
  // every form of end that the model's ranges take (functions of data,
  // parentheses, a unary minus), as the ends of a dimension written a..b
  // always are.
  std::pair<std::int64_t, std::int64_t> get_range_bounds(const Value& rng_dim, bool every_form = false) const;
  // get_range_bounds where the bounds are needed: a bound that cannot be
  // evaluated is the range's SemanticError at its line.
  std::pair<std::int64_t, std::int64_t> needed_range_bounds(const Value& rng_dim, bool every_form = false) const;
  // Declarations of one name, in source order (hash index by name).
  std::vector<Value> decls_named(const Value& name) const;
  // _find_decl over the index: first declaration of `name` and `type`.
  Value find_decl_indexed(const Value& name, std::string_view type) const;

  SparseState& s_;
  ScriptNameGuard& names_;
  Value data_;
  std::vector<Value> decls_;
  bool has_decl_list_ = false;
  std::unordered_map<Value, std::vector<std::size_t>, ValueHash, ValueEq> by_name_;
  std::unordered_set<std::string> emitted_inline_tuple_params_;
};

}  // namespace zarvo::sparse
