// The final pass of the data section: parameters over one named set and one
// named range (row tables, (key, row) pairs, rows in the set's order), the
// typed sets once more, and one-dimensional parameters over a named range or
// a named set, each checked against the number of members it is keyed by.
#include <exception>

#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "core/tuple_sets.hpp"
#include "gurobi/data_helpers.hpp"
#include "gurobi/data_section.hpp"
#include "gurobi/generator.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::gurobi {

using sparse::node_type;

namespace {

// Only declarations of these kinds are written by one_dimensional; a declaration of another kind
// found in param_decl_map makes it return without output.
constexpr std::string_view kParameterKinds[] = {"parameter_external",          "parameter_external_indexed",
                                                "parameter_external_explicit", "parameter_external_explicit_indexed",
                                                "parameter_inline",            "parameter_inline_indexed"};

// Falls back to an empty list when the field is absent or is no sequence, so callers can take
// items() and compare its size without a test of their own.
Value dims_of(const Value& decl) {
  const Value dims = decl.get_or("dimensions", Value());
  return dims.is_sequence() ? dims : Value::list();
}

// The order counts: the set must come first and the range second, because set_by_range reads
// dims[0] as the set and dims[1] as the range. A parameter over a range and then a set does not
// qualify.
bool is_set_by_range(const Value& decl) {
  const Value dims = dims_of(decl);
  return dims.items().size() == 2 && node_type(dims.items()[0]) == "named_set_dimension" &&
         node_type(dims.items()[1]) == "named_range_dimension";
}

// A row key or a set member as the expression translation reads it: a list
// or tuple as the tuple of its items, anything else as itself.
Value member_key(const Value& k) { return k.is_sequence() ? Value::tuple(k.items()) : k; }


}  // namespace

// Each name of working_pref gets at most one form, tried in this order: table over a set and a
// range, typed set, one-dimensional parameter. Names in already_emitted are passed over, and a
// name with neither a parameter declaration nor a typed set yields no line.
void DataSection::final_pass(Run& run) {
  build_param_decl_map(run);
  for (const auto& [name, value] : run.working_pref.as_dict().items()) {
    if (run.already_emitted.as_dict().contains(name)) continue;
    const Value* decl = run.param_decl_map.as_dict().find(name);
    // A dict must hold only rows, and a list must have items. An empty dict passes as well, since
    // values_are_rows holds for no entries, and reaches write_mapping without entries.
    if (decl && is_set_by_range(*decl) && (value.is_dict() ? data::values_are_rows(value) : value.is_list()) &&
        (value.is_dict() || !value.items().empty())) {
      // The callback hands its result back through this local. When it stays false, the name goes
      // on to the typed set test below, and one_dimensional then turns it away for having two
      // dimensions.
      bool written = false;
      for_parameter(name, [&] { written = set_by_range(run, name, value, *decl); });
      if (written) continue;
    }
    if (decl)
      g_.log_debug([&] {
        return "_generate_data_declarations: Emitting parameter " + py_str(name) + " type=" +
               py_str(decl->get_or("type", Value())) + " dims=" + py_repr(decl->get_or("dimensions", Value()));
      });
    std::vector<std::string_view> typed{"typed_set", "typed_set_external"};
    if (!g_.find_declaration_by_name(name, &typed).is_none()) {
      const std::string& var = g_.script_name(name_text(name));
      g_.add_code_line(var + " = " + data::members_list(value));
      // The index maps each member to its position from 0: a set ["a", "b"] gives {"a": 0, "b":
      // 1}. Should a member occur twice, Python keeps the later position.
      g_.add_code_line(g_.index_script_name(name_text(name)) + " = {v:i for i,v in enumerate(" + var + ")}");
      continue;
    }
    if (!decl) continue;
    for_parameter(name, [&] { one_dimensional(run, name, value, *decl); });
  }
}

// Expects a declaration that passed is_set_by_range. True means the mapping was written; false
// means that list data matched neither accepted layout and nothing was written. A row table with a
// row of the wrong length throws instead, since its keys leave no other reading.
bool DataSection::set_by_range(Run& run, const Value& name, const Value& value, const Value& decl) {
  const Value dims = dims_of(decl);
  const Value& set_dim = dims.items()[0];
  const Value& range_dim = dims.items()[1];
  std::int64_t start = 0, end = 0;
  try {
    std::tie(start, end) = data::get_range_bounds(g_, range_dim, run.working_data);
  } catch (const SemanticError& error) {
    // The message gains the parameter's name while the line of the original error is kept.
    throw SemanticError("Parameter '" + name_text(name) + "': " + error.message(), error.lineno());
  } catch (const std::runtime_error& error) {
    // A refused form of bound expression goes on unchanged, so its own text stays the one
    // reported; other failures are reworded with the names of the parameter and the range.
    if (data::is_range_bound_refusal(error)) throw;
    const Value range_name = range_dim.get_or("name", Value());
    throw SemanticError("Parameter '" + name_text(name) + "': the bounds of range '" + py_str(range_name) +
                        "' cannot be evaluated (" + data::bound_failure(error) + ").");
  }
  // Kept in 128 bits because the ends may span all of the 64-bit integers: from -2^63 to 2^63-1
  // there are 2^64 members, one more than an unsigned 64-bit count can hold.
  const __int128 expected_len = range_length(start, end);

  if (value.is_dict()) {
    // Row table: row key -> the row's values along the range.
    Value dict_val = Value::dict();
    for (const auto& [k, row] : value.as_dict().items()) {
      // Checked before the row is read, since the loop below takes one item per range member
      // without a test of its own. With the range 2..4, key "a" and row [7, 8, 9], the entries are
      // ("a", 2): 7, ("a", 3): 8 and ("a", 4): 9.
      if (!has_length(row.items().size(), expected_len))
        throw SemanticError("Parameter '" + name_text(name) + "' row for key " + py_str(k) + " has length " +
                            std::to_string(row.items().size()) + "; expected " + length_text(expected_len) + ".").for_data_entry(name_text(name));
      const Value key_obj = member_key(k);
      std::size_t i = 0;
      for_each_range_member(start, end, [&](std::int64_t p) {
        dict_val.as_dict().set(Value::tuple_of({key_obj, Value::integer(p)}), row.items()[i++]);
      });
    }
    write_mapping(run, name, dict_val, nullptr, false);
    return true;
  }

  // List data: (key, row) pairs, or one row per member of the set.
  Value members = TupleSetHelper::get_tuple_set(set_dim.get_or("name", Value()), g_.ast, run.working_data);
  // Members take the same form as row keys, a list becoming a tuple. If no members are found the
  // list stays empty, and the size test of the row-by-row layout fails for the non-empty data that
  // arrives here.
  std::vector<Value> set_elems;
  if (members.truthy())
    for (const Value& m : sparse::py_iter(members)) set_elems.push_back(member_key(m));
  // The test is ambiguous for a range of two members: [[1, 2], [3, 4]] looks like pairs too. There
  // the second item 1 or 2 is no sequence, so the loop gives up and the data is read as plain rows
  // further down.
  if (data::items_are_pairs(value)) {
    Value dict_val = Value::dict();
    bool ok = true;
    for (const Value& item : value.items()) {
      const Value key_obj = member_key(item.items()[0]);
      const Value& row = item.items()[1];
      if (!row.is_sequence() || !has_length(row.items().size(), expected_len)) {
        // No error yet: the entries gathered so far are dropped with dict_val, and the other
        // layout gets its turn.
        ok = false;
        break;
      }
      for (std::size_t i = 0; i < row.items().size(); ++i)
        dict_val.as_dict().set(Value::tuple_of({key_obj, Value::integer(start + static_cast<std::int64_t>(i))}),
                               row.items()[i]);
    }
    // Pairs whose rows are all empty produce no entries and are not written in this form.
    if (ok && !dict_val.as_dict().empty()) {
      write_mapping(run, name, dict_val, "Emitting tuple-range flattened dict for '%s' with %d entries", false);
      return true;
    }
  }
  // Row i belongs to member i in the set's order, so the counts must agree before both lists are
  // indexed together. For members "a", "b", range 1..2 and data [[1, 2], [3, 4]], the entry ("a",
  // 2) is 2 and ("b", 1) is 3.
  if (set_elems.size() == value.items().size() && data::rows_fit_range(value, expected_len)) {
    Value dict_val = Value::dict();
    for (std::size_t i = 0; i < set_elems.size(); ++i) {
      std::size_t j = 0;
      for_each_range_member(start, end, [&](std::int64_t p) {
        dict_val.as_dict().set(Value::tuple_of({set_elems[i], Value::integer(p)}), value.items()[i].items()[j++]);
      });
    }
    write_mapping(run, name, dict_val, "Emitting row-major flattened dict for '%s' with %d entries", false);
    return true;
  }
  return false;
}

// Finds the members that the single dimension stands for, requires exactly one value per member,
// and pairs them by position. The early returns write no mapping for other declaration kinds,
// empty or non-list data, and other numbers of dimensions.
void DataSection::one_dimensional(Run& run, const Value& name, const Value& value, const Value& decl) {
  bool parameter = false;
  for (std::string_view k : kParameterKinds)
    if (node_type(decl) == k) parameter = true;
  const Value dims = dims_of(decl);
  if (!parameter || !value.is_list() || value.items().empty() || dims.items().size() != 1) return;
  const Value& dim = dims.items()[0];
  const std::string_view dim_kind = node_type(dim);
  const std::string text = name_text(name);
  DictData& data = run.data_dict.as_dict();
  const std::size_t count = value.items().size();

  // Keys by position: key i of the members holds value i.
  auto by_position = [&](const std::vector<Value>& keys) {
    // Indexes the values without a check, so the caller must have compared the number of keys with
    // count first, as each use below does.
    Value dict_val = Value::dict();
    for (std::size_t i = 0; i < keys.size(); ++i) dict_val.as_dict().set(data::to_key(keys[i]), value.items()[i]);
    return dict_val;
  };
  auto keyed = [&](const std::vector<Value>& keys) { write_mapping(run, name, by_position(keys), nullptr, false); };
  // The same mapping with its keys and values in JSON text (`p = {"x": 5}`).
  auto keyed_json = [&](const std::vector<Value>& keys) {
    const Value dict_val = by_position(keys);
    std::string items;
    for (const auto& [k, v] : dict_val.as_dict().items())
      items += (items.empty() ? "" : ", ") + json_dumps(k) + ": " + json_dumps(v);
    g_.add_code_line(g_.script_name(text) + " = {" + items + "}");
    // This form writes its line itself rather than through write_mapping, so the name is entered
    // in dict_params here.
    g_.dict_params->insert(text);
  };

  if (dim_kind == "named_range_dimension") {
    const Value range_name = dim.get_or("name", Value());
    std::vector<std::string_view> typed{"typed_set", "typed_set_external"};
    const Value set_decl = g_.find_declaration_by_name(range_name, &typed);
    // A dimension parsed as a named range may really name a typed set. That reading is tried
    // first, and only when data_dict holds the set; otherwise the name is looked up as an inline
    // range.
    if (!set_decl.is_none() && data.contains(range_name)) {
      const Value& set_elems = data.at(range_name);
      const std::vector<Value> members = sparse::py_iter(set_elems);
      if (members.size() != count)
        throw SemanticError("Parameter '" + text + "' has " + std::to_string(count) + " items but declared set '" +
                            name_text(range_name) + "' has " + std::to_string(members.size()) + " elements.").for_data_entry(text);
      return keyed_json(members);
    }
    std::vector<std::string_view> inline_range{"range_declaration_inline"};
    const Value range_decl = g_.find_declaration_by_name(range_name, &inline_range);
    if (range_decl.is_none()) return;
    std::int64_t start_idx = 0, end_idx = 0;
    try {
      const Value line = range_decl.get_or("lineno", Value());
      start_idx = data::eval_bound(at(range_decl, "start"), run.working_data, true, line);
      end_idx = data::eval_bound(at(range_decl, "end"), run.working_data, true, line);
    } catch (const SemanticError&) {
      // Passed on as it is, ahead of the wider handler below, which would wrap it in a second
      // message.
      throw;
    } catch (const std::runtime_error& error) {
      if (data::is_range_bound_refusal(error)) throw;
      throw SemanticError("Parameter '" + text + "': the bounds of range '" + name_text(range_name) +
                          "' cannot be evaluated (" + data::bound_failure(error) + ").");
    }
    const __int128 expected_len = range_length(start_idx, end_idx);
    if (!has_length(count, expected_len))
      throw SemanticError("Parameter '" + text + "' has " + std::to_string(count) + " items but declared range '" +
                          name_text(range_name) + "' expects " + length_text(expected_len) + ".").for_data_entry(text);
    std::vector<Value> keys;
    // Keys are the range's own numbers, not positions: 3..5 with the data [10, 20, 30] gives 3:
    // 10, 4: 20, 5: 30.
    for_each_range_member(start_idx, end_idx, [&](std::int64_t i) { keys.push_back(Value::integer(i)); });
    // Printed, not JSON, values: JSON writes infinity as `Infinity` (an
    // unknown name in the script) and a text beyond the basic plane as two
    // lone surrogates (a text no longer equal to the data's).
    return keyed(keys);
  }
  if (dim_kind != "named_set_dimension") return;

  const Value set_name = dim.get_or("name", Value());
  std::vector<std::string_view> set_kinds{"set_of_tuples", "set_of_tuples_external", "typed_set",
                                          "typed_set_external", "set_declaration"};
  const Value set_decl = g_.find_declaration_by_name(set_name, &set_kinds);
  // Set data may come as a dict that carries its members under "elements"; a dict without that
  // field is returned unchanged.
  auto unwrap = [](Value v) {
    if (v.is_dict())
      if (const Value* e = v.get("elements")) return *e;
    return v;
  };
  Value set_elems;
  if (!set_decl.is_none()) {
    const std::string_view kind = node_type(set_decl);
    if (kind == "set_of_tuples" || kind == "set_of_tuples_external") {
      set_elems = TupleSetHelper::get_tuple_set(set_name, g_.ast, run.data_dict);
      // An empty list stands in for a missing set, so the count test below reports 0 elements
      // against the parameter's items.
      if (!set_elems.truthy()) set_elems = Value::list();
    } else if (const Value* entry = data.find(set_name)) {
      set_elems = *entry;
    } else {
      // Data takes precedence over the value written in the model, which serves only when
      // data_dict has no entry for the set.
      set_elems = set_decl.get_or("value", Value::list());
    }
    set_elems = unwrap(set_elems);
  } else if (const Value* entry = data.find(set_name)) {
    set_elems = unwrap(*entry);
  } else {
    // A set that neither the model nor the data defines: nothing to key by.
    g_.add_code_line("");
    return;
  }
  const std::vector<Value> members = set_elems.is_none() ? std::vector<Value>() : sparse::py_iter(set_elems);
  // Data that does not give one value per member is an error: cells left
  // out would silently read as 0, surplus values would be dropped.
  if (members.size() != count)
    throw SemanticError("Parameter '" + text + "' has " + std::to_string(count) + " items but set '" +
                        name_text(set_name) + "' has " + std::to_string(members.size()) + " elements.").for_data_entry(text);
  // A set known from the data alone is keyed in JSON text; a declared one goes through
  // write_mapping with printed values.
  if (set_decl.is_none()) return keyed_json(members);
  keyed(members);
}

}  // namespace zarvo::gurobi
