/*
 * Writes the data of a model into the generated Python script as assignments.
 * generate_data_declarations puts the caller's data and the declarations of the AST into one Run,
 * and the passes work on that Run in a fixed order. Entries are first rewritten into uniform
 * shapes and checked, then sets and tuple arrays are written, and then the data is completed with
 * values written in the model for the parameter passes. Rewrites go into the caller's data_dict
 * itself, so later passes read the changed entries. Names written as mappings are recorded in
 * dict_params on the generator, where the declaration step looks them up.
 */
#include "gurobi/data_section.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "core/tuple_sets.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/generator.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/node_access.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::gurobi {

using sparse::node_type;
using sparse::script_literal;

namespace {

// Node types that shape_prepass checks and build_param_decl_map records. A parameter kind absent
// from this list would pass through both without a check and without an entry in the map.
constexpr std::string_view kParameterKinds[] = {"parameter_external",          "parameter_external_indexed",
                                                "parameter_external_explicit", "parameter_external_explicit_indexed",
                                                "parameter_inline",            "parameter_inline_indexed"};

bool is_parameter_kind(std::string_view kind) {
  for (std::string_view k : kParameterKinds)
    if (k == kind) return true;
  return false;
}

}  // namespace

void DataSection::write_mapping(Run& run, const Value& name, const Value& mapping, const char* info_format,
                                bool emitted) {
  const std::string text = name_text(name);
  g_.add_code_line(g_.script_name(text) + " = " + script_literal(mapping));
  if (info_format)
    g_.log_info([&] {
      // The format must hold both "%s" and "%d": for a missing one, find gives npos and replace
      // throws std::out_of_range. The mapping must be a dict, since its entry count fills "%d".
      std::string message = info_format;
      message.replace(message.find("%s"), 2, text);
      message.replace(message.find("%d"), 2, std::to_string(mapping.as_dict().size()));
      return message;
    });
  // Needs the emplace() done in generate_data_declarations, because dict_params holds no set
  // before it.
  g_.dict_params->insert(text);
  if (emitted) run.already_emitted.as_dict().set(name, Value());
}

void DataSection::generate_data_declarations(Value& data_dict) {
  g_.log_debug([] { return std::string("Entering _generate_data_declarations"); });
  Run run{data_dict};
  // Without a list of declarations in the AST the Run keeps its empty list, and the passes that
  // loop over it write nothing.
  if (const Value* decls = g_.ast.get("declarations"); decls && decls->is_sequence()) run.declarations = *decls;
  wrap_tuple_sets(run);
  shape_prepass(run);
  // Each call starts with an empty set of names. It must exist before the parameter passes, since
  // write_mapping inserts into it without a test.
  g_.dict_params.emplace();
  structure_pass(run);
  // Copies data_dict, so it has to follow the two steps that rewrite entries there. It also fills
  // the working dictionaries and the parameter map of the Run.
  complete_data(run);
  positional_pass(run);
  keyed_pass(run);
  structure_pass(run);
  final_pass(run);
  g_.add_code_line("");  // the section ends with an empty line before the model is created
}

// A set of tuples given as a plain list becomes a dict with that list under "elements", changed in
// place through the pointer that find returns. Entries that are already dicts stay as they are, so
// a second run over the same data changes nothing.
void DataSection::wrap_tuple_sets(Run& run) {
  for (const Value& decl : run.declarations.items()) {
    const std::string_view kind = node_type(decl);
    if (kind != "set_of_tuples" && kind != "set_of_tuples_external") continue;
    if (Value* entry = run.data_dict.as_dict().find(decl.get_or("name", Value())); entry && entry->is_list()) {
      Value wrapped = Value::dict();
      wrapped.as_dict().set("elements", *entry);
      *entry = wrapped;
    }
  }
}

void DataSection::shape_prepass(Run& run) {
  // The shapes are checked against the sets, ranges and numbers of the data
  // and of the model alike (`{int} S = {1, 2}; float a[S][1..2] = [[1, 2], [3]];`
  // is as ragged as the same data in a .dat file).
  Value known = data::copy_dict(run.data_dict);
  // The first loop completes a copy of the data with values written in the model, and data wins
  // where both exist. It covers the whole list before the second loop starts, so a parameter can
  // be checked against a set or number declared after it.
  for (const Value& decl : run.declarations.items()) {
    const std::string_view kind = node_type(decl);
    if (kind != "typed_set" && kind != "set_of_tuples" && kind != "parameter_inline") continue;
    const Value name = decl.get_or("name", Value());
    const Value value = decl.get_or("value", Value());
    if (!known.as_dict().contains(name) && !value.is_none()) known.as_dict().set(name, value);
  }
  for (const Value& decl : run.declarations.items()) {
    if (!is_parameter_kind(node_type(decl))) continue;
    const Value dims = decl.get_or("dimensions", Value());
    if (!dims.truthy()) continue;
    const Value& name = at(decl, "name");
    Value* entry = run.data_dict.as_dict().find(name);
    // Missing or None data is no error in this pass. An indexed parameter with a list written in
    // the model is still checked, against the declaration's own value.
    if (!entry || entry->is_none()) {
      const Value written = decl.get_or("value", Value());
      if (node_type(decl) == "parameter_inline_indexed" && written.is_sequence())
        for_parameter(name, [&] { data::check_shape(g_, written, at(decl, "dimensions"), known, name); });
      continue;
    }
    // The flat key/value list is replaced in data_dict itself, so the later passes meet a mapping
    // here. The shape checks below are skipped for it.
    if (data::is_flat_kv(*entry)) {
      *entry = data::flat_kv_mapping(*entry);
      continue;
    }
    if (entry->is_sequence())
      for_parameter(name, [&] { data::check_shape(g_, *entry, at(decl, "dimensions"), known, name); });
    // Keyed data nested deeper than declared, in the words of positional
    // data; one dimension over a named set or range has its own message
    // (where the data section is written).
    const std::size_t n = dims.is_sequence() ? dims.items().size() : 0;
    // With n at 0 the dimensions are not a list, and the test for a single named dimension is
    // skipped because it needs their items.
    if (n && sparse::one_dim_over_named(dims.items())) continue;
    if (const Value* deep = sparse::value_nested_deeper(*entry, n))
      throw SemanticError("Parameter '" + name_text(name) + "' is declared with " + std::to_string(n) +
                              " dimensions, but its data has an array " + py_repr(*deep) +
                              " where a single value is expected.",
                          decl.get_or("lineno", Value()));
  }
}

namespace {

// A tuple written in the model (a tuple_literal node, nested for tuple
// fields) as the tuple value that data gives.
Value written_tuple(const Value& node) {
  // A node without "elements" is a plain value and ends the recursion. For example, elements 1 and
  // a nested node with elements 2 and 3 become the tuple (1, (2, 3)).
  const Value* elements = node.is_dict() ? node.get("elements") : nullptr;
  if (!elements) return node;
  std::vector<Value> items;
  for (const Value& e : elements->items()) items.push_back(written_tuple(e));
  return Value::tuple(std::move(items));
}

}  // namespace

// The members of the index set of a tuple array, in order, so that tuples
// given by position land on their members (a range 0..2 or a set of texts
// as much as 1..n); None when they cannot be known here.
Value DataSection::index_labels(const Value& index_set, const Value& data_dict) {
  // Each case builds a dimension node of the form dim_labels reads, so that ranges and sets share
  // one way of listing their members.
  const Value decl = g_.find_declaration_by_name(index_set);
  const std::string_view kind = node_type(decl);
  Value dim;
  // The start and end nodes of the declaration are handed on as they are, as expressions.
  if (kind == "range_declaration_inline") {
    dim = Value::dict();
    dim.as_dict().set("type", Value::str("named_range_dimension"));
    dim.as_dict().set("start", at(decl, "start"));
    dim.as_dict().set("end", at(decl, "end"));
  } else if (kind == "range_declaration_external") {
    // Data gives the ends as bare values, so each is wrapped in a number node to look like an end
    // written in the model. An entry with start 0 and end 2 becomes a range_index dimension from
    // number 0 to number 2.
    const Value* r = data_dict.as_dict().find(index_set);
    if (!r || !r->is_dict()) return Value();
    dim = Value::dict();
    dim.as_dict().set("type", Value::str("range_index"));
    Value start = Value::dict(), end = Value::dict();
    start.as_dict().set("type", Value::str("number"));
    start.as_dict().set("value", r->get_or("start", Value()));
    end.as_dict().set("type", Value::str("number"));
    end.as_dict().set("value", r->get_or("end", Value()));
    dim.as_dict().set("start", start);
    dim.as_dict().set("end", end);
  } else {
    // Also taken when no declaration of that name was found: the name is then tried as a set.
    dim = Value::dict();
    dim.as_dict().set("type", Value::str("named_set_dimension"));
    dim.as_dict().set("name", index_set);
  }
  std::optional<Value> labels = data::dim_labels(g_, dim, data_dict);
  return labels ? *labels : Value();
}

// Walks the declarations in order and writes one kind of structure per branch. Parameters match no
// branch and are left to the other passes.
void DataSection::structure_pass(Run& run) {
  DictData& data = run.data_dict.as_dict();
  for (const Value& decl : run.declarations.items()) {
    const std::string_view kind = node_type(decl);
    if (kind == "tuple_type") {
      // Tuple types write no line here. Their fields are kept on the generator for the tuple_array
      // branch, which needs the field names.
      if (!g_.tuple_types) g_.tuple_types = Value::dict();
      const Value& fields = at(decl, "fields");
      g_.tuple_types->as_dict().set(at(decl, "name"), fields);
    } else if (kind == "set_of_tuples" || kind == "set_of_tuples_external") {
      const Value& name = at(decl, "name");
      // The test applies to the external kind alone, since the members of the other kind can stand
      // in the declaration.
      if (kind == "set_of_tuples_external" && !data.contains(name))
        throw SemanticError("Set '" + name_text(name) + "' declared in .mod but not found in .dat file.",
                            decl.get_or("lineno", Value()));
      // An empty set is written too: sums and loops over it read its name.
      const Value members = TupleSetHelper::get_tuple_set(name, g_.ast, run.data_dict);
      g_.add_code_line(g_.script_name(name_text(name)) + " = " +
                       data::members_json(members).value_or(script_literal(members)));
    } else if (kind == "set_of_tuples_array_external") {
      const Value& name = at(decl, "name");
      // Refused before the members of its dimensions are listed (1..maxint
      // has more than memory holds).
      const Value* value = data.find(name);
      if (!value || value->is_none())
        throw SemanticError("Set '" + name_text(name) + "' declared in .mod but not found in .dat file.",
                            decl.get_or("lineno", Value()));
      const Value dims = decl.get_or("dimensions", Value());
      Value index_values;
      // The sets are keyed by the members of the first dimension (a range
      // 0..1 as much as 1..n); where they cannot be known here, as below.
      if (dims.is_sequence() && !dims.items().empty() && data::known_domain_size(g_, dims.items()[0]))
        if (std::optional<Value> labels = data::dim_labels(g_, dims.items()[0], run.data_dict)) index_values = *labels;
      // Fallback for a single dimension whose labels are still unknown. An entry in the data under
      // the dimension's name is used first, and for a set the values written in its declaration
      // come next. If neither exists, index_values stays None and is passed on so.
      if (index_values.is_none() && dims.is_sequence() && dims.items().size() == 1) {
        const std::string_view dk = node_type(dims.items()[0]);
        const Value dim_name = dims.items()[0].get_or("name", Value());
        if (dk == "named_range_dimension" || dk == "named_set_dimension") {
          if (const Value* found = data.find(dim_name)) {
            index_values = *found;
          } else if (dk == "named_set_dimension") {
            // A set written in the model keys the members by its own values.
            const Value set = g_.find_declaration_by_name(name_text(dim_name), {"typed_set", "set_declaration"});
            if (set.is_dict() && set.get_or("value", Value()).is_sequence()) index_values = *set.get("value");
          }
        }
      }
      g_.add_code_line(g_.script_name(name_text(name)) + " = " +
                       script_literal(data::tuple_set_array_records(name, *value, index_values)));
    } else if (kind == "typed_set" || kind == "typed_set_external") {
      const Value& name = at(decl, "name");
      Value elements = decl.get_or("value", Value());
      // The value in the declaration comes first. Data is read when that value is absent or empty.
      if (!elements.truthy())
        if (const Value* entry = data.find(name)) elements = *entry;
      if (kind == "typed_set_external" && !data.contains(name) && !elements.truthy())
        throw SemanticError("Set '" + name_text(name) + "' declared in .mod but not found in .dat file.",
                            decl.get_or("lineno", Value()));
      // An entry that is present in the data but None gives an empty set, not an error.
      if (elements.is_none()) elements = Value::list();
      std::string members;
      try {
        // members_list reports data that is no collection with a TypeError, which is turned into
        // an error that names the set.
        members = data::members_list(elements);
      } catch (const TypeError& error) {
        throw SemanticError("Set '" + name_text(name) + "' is not given as a collection of members (" +
                            error.what() + ").");
      }
      const std::string& var = g_.script_name(name_text(name));
      g_.add_code_line(var + " = " + members);
      // The second line maps each member to its position, counted from 0: members "a" and "b" give
      // {"a": 0, "b": 1}. If a member occurs twice, Python keeps its last position.
      g_.add_code_line(g_.index_script_name(name_text(name)) + " = {v:i for i,v in enumerate(" + var + ")}");
    } else if (kind == "tuple_array" || kind == "tuple_array_external") {
      const Value& name = at(decl, "name");
      const Value& tuple_type = at(decl, "tuple_type");
      const Value& index_set = at(decl, "index_set");
      const Value* value = data.find(name);
      // A tuple array written in the model holds its tuples in the declaration.
      Value written;
      // Data wins over tuples written in the model; these are read when the data has no entry or
      // None.
      if ((!value || value->is_none()) && kind == "tuple_array") {
        written = Value::list();
        const Value tuples = decl.get_or("value", Value::list());  // held: the loop reads its list
        for (const Value& t : tuples.items()) written.items().push_back(written_tuple(t));
        value = &written;
      }
      if (!value || value->is_none()) {
        if (kind == "tuple_array_external")
          throw SemanticError("Tuple array '" + name_text(name) + "' declared in .mod but not found in .dat file.",
                              decl.get_or("lineno", Value()));
        continue;
      }
      const Value* fields = g_.tuple_types ? g_.tuple_types->as_dict().find(tuple_type) : nullptr;
      // An array whose tuple type is not registered at this point writes no line in this pass,
      // because its records cannot be given field names.
      if (!fields) continue;
      Value field_names = Value::list();
      for (const Value& f : fields->items()) field_names.items().push_back(at(f, "name"));
      // index_labels may return None, so the records are built with or without known labels.
      g_.add_code_line(g_.script_name(name_text(name)) + " = " +
                       script_literal(data::tuple_array_records(*value, field_names,
                                                                index_labels(index_set, run.data_dict))));
    }
  }
}

// Rebuilt from an empty dict on each call. If two parameter declarations share a name, the later
// one replaces the earlier.
void DataSection::build_param_decl_map(Run& run) {
  run.param_decl_map = Value::dict();
  for (const Value& decl : run.declarations.items())
    if (is_parameter_kind(node_type(decl))) run.param_decl_map.as_dict().set(decl.get_or("name", Value()), decl);
}

// Builds the two completed views of the data, then checks the keyed data of parameters with a
// single named dimension before the parameter passes write anything.
void DataSection::complete_data(Run& run) {
  run.working_data = data::copy_dict(run.data_dict);
  DictData& working = run.working_data.as_dict();
  for (const Value& decl : run.declarations.items()) {
    const std::string_view kind = node_type(decl);
    if (kind != "typed_set" && kind != "typed_set_external" && kind != "parameter_inline" &&
        kind != "parameter_inline_indexed")
      continue;
    const Value name = decl.get_or("name", Value());
    // An entry in the data blocks the written value even when that entry is None.
    if (working.contains(name)) continue;
    const Value value = decl.get_or("value", Value());
    if (!value.is_none()) working.set(name, value);
  }
  run.working_pref = data::copy_dict(run.working_data);
  for (const auto& [key, value] : working.items()) {
    // A key that ends in "__map" overrides the entry of the bare name in working_pref: the value
    // of "cost__map" is also stored under "cost". The loop reads working_data and writes to the
    // other dict, so the iteration is not disturbed. The size test keeps the subtraction from
    // wrapping around on keys shorter than the suffix.
    if (!key.is_str()) continue;
    const std::string& text = key.as_str();
    constexpr std::string_view kSuffix = "__map";
    if (text.size() >= kSuffix.size() && text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
      run.working_pref.as_dict().set(Value::str(text.substr(0, text.size() - kSuffix.size())), value);
  }
  g_.add_code_line("# Data from .dat file");
  build_param_decl_map(run);
  for (const auto& [name, decl] : run.param_decl_map.as_dict().items()) {
    const Value dims = decl.get_or("dimensions", Value());
    if (!dims.is_sequence() || !sparse::one_dim_over_named(dims.items())) continue;
    const Value* value = run.working_pref.as_dict().find(name);
    // Data given by position is not a dict and is left to the other passes.
    if (!value || !value->is_dict()) continue;
    // first_array_key gives None when no key holds an array. Data such as {"a": [2.0]} is refused
    // with "a" named in the message.
    const Value bad_key = data::first_array_key(*value);
    const Value dim_name = dims.items()[0].get_or("name", Value());
    if (!bad_key.is_none())
      throw SemanticError("Parameter '" + name_text(name) + "' declared as 1-D over '" +
                          (dim_name.is_none() ? std::string() : name_text(dim_name)) +
                          "' expects scalar values per key, but data provides an array for key " +
                          script_literal(bad_key) + ". Use scalar values (e.g., 2.0), not [2.0].").for_data_entry(name_text(name));
    // Keys over a named range are not compared with its members here; this step is for sets.
    if (sparse::node_type(dims.items()[0]) == "named_set_dimension") check_keys_are_members(run, name, dims.items()[0], *value);
  }
}

// Keyed data over one set: a key that is not a member would be data no
// lookup ever reads, so it is an error rather than dropped, as on the sparse
// back end.
void DataSection::check_keys_are_members(Run& run, const Value& name, const Value& dim, const Value& data) {
  // When the members cannot be listed, there is nothing to compare with and the data is accepted
  // as it is.
  const std::optional<Value> labels = data::dim_labels(g_, dim, run.data_dict);
  if (!labels || !labels->is_sequence()) return;
  for (const auto& [key, value] : data.as_dict().items()) {
    if (key.is_str() && key.as_str().rfind("__", 0) == 0) return;
    // The key is brought into key form by to_key before it is compared with the labels. With
    // members "a" and "b", data for "a" and "c" fails at "c", and the error is tied to this
    // parameter's data entry.
    const Value label = data::to_key(key);
    if (std::find(labels->items().begin(), labels->items().end(), label) == labels->items().end())
      throw SemanticError("Parameter '" + name_text(name) + "' has data for " + py_repr(key) +
                          ", which is not a member of set '" + name_text(dim.get_or("name", Value())) + "'.")
          .for_data_entry(name_text(name));
  }
}

}  // namespace zarvo::gurobi
