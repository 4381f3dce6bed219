#include "sparse/ingest/data_ingestion.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>

#include "core/data_functions.hpp"
#include "core/errors.hpp"
#include "core/pyformat.hpp"
#include "core/size_limits.hpp"
#include "core/tuple_sets.hpp"
#include "sparse/ingest/data_values.hpp"
#include "sparse/script_text.hpp"
#include "sparse/node_access.hpp"

namespace zarvo::sparse {

namespace {

bool is_seq(const Value& v) { return v.is_list() || v.is_tuple(); }

// dims = decl.get("dimensions") with None counting as no dimensions.
std::vector<Value> dims_of(const Value& decl) {
  Value dims = get(decl, "dimensions");
  if (dims.is_none()) return {};
  return py_iter(dims);
}

}  // namespace

bool is_parameter_kind(const Value& type) {
  if (!type.is_str()) return false;
  const std::string& t = type.as_str();
  return t == "parameter_external" || t == "parameter_external_indexed" || t == "parameter_external_explicit" ||
         t == "parameter_external_explicit_indexed" || t == "parameter_inline" || t == "parameter_inline_indexed";
}

Value param_decl_map(const Value& ast) {
  Value out = Value::dict();
  Value decls = get(ast, "declarations");
  if (decls.is_none()) return out;
  for (const Value& decl : py_iter(decls))
    if (is_parameter_kind(get(decl, "type"))) out.as_dict().set(subscript(decl, "name"), decl);
  return out;
}

Value convert_flat_kv_to_dict(const Value& param_data) {
  if (!param_data.is_list()) return Value();
  const auto& items = param_data.items();
  if (items.empty() || items.size() % 2 != 0) return Value();
  for (std::size_t k = 0; k < items.size(); k += 2)
    if (!items[k].is_str() || !items[k + 1].is_number()) return Value();
  Value out = Value::dict();
  for (std::size_t k = 0; k < items.size(); k += 2) out.as_dict().set(items[k], items[k + 1]);
  return out;
}

void handle_tuple_type_declaration(SparseState& state, const Value& decl) {
  Value fields = subscript(decl, "fields");
  Value name = subscript(decl, "name");
  if (!state.tuple_types) state.tuple_types = Value::dict();
  state.tuple_types->as_dict().set(name, fields);
}

Value find_decl(const Value& ast, const Value& name, const Value& decl_type) {
  for (const Value& decl : py_iter(subscript(ast, "declarations"))) {
    if (!(get(decl, "name") == name)) continue;
    if (!decl_type.is_none() && !(get(decl, "type") == decl_type)) continue;
    return decl;
  }
  return Value();
}

static bool hashable(const Value& v) {
  if (v.is_list() || v.is_dict()) return false;
  if (v.is_tuple()) {
    for (const Value& x : v.items())
      if (!hashable(x)) return false;
  }
  return true;
}

std::vector<Value> DataIngestion::decls_named(const Value& name) const {
  std::vector<Value> out;
  if (!hashable(name)) {
    for (const Value& decl : decls_)
      if (get(decl, "name") == name) out.push_back(decl);
    return out;
  }
  auto it = by_name_.find(name);
  if (it != by_name_.end())
    for (std::size_t k : it->second) out.push_back(decls_[k]);
  return out;
}

Value DataIngestion::find_decl_indexed(const Value& name, std::string_view type) const {
  if (!has_decl_list_) throw KeyError(Value::str("declarations"));
  for (const Value& decl : decls_named(name))
    if (type_is(decl, type)) return decl;
  return Value();
}

void DataIngestion::run(const Value& data_dict) {
  if (!data_dict.is_dict()) throw TypeError("_generate_data_declarations() expects a mapping for data_dict");
  data_ = data_dict;
  emitted_inline_tuple_params_.clear();
  // The declaration list does not change during ingestion: index it by name
  // once instead of rescanning it for every lookup.
  Value decl_list = get(s_.ast, "declarations");
  has_decl_list_ = s_.ast.get("declarations") != nullptr;
  decls_ = decl_list.is_none() ? std::vector<Value>{} : py_iter(decl_list);
  by_name_.clear();
  for (std::size_t k = 0; k < decls_.size(); ++k) {
    Value n = decls_[k].is_dict() ? decls_[k].get_or("name", Value()) : Value();
    if (hashable(n)) by_name_[n].push_back(k);
  }
  check_sets_have_data();
  check_range_ends_whole();
  Value param_map = param_decl_map(s_.ast);
  check_keyed_scalars(param_map);
  convert_flat_lists_and_check_shapes();
  shape_positional_data();
  rewrite_set_by_range();
  rewrite_set_by_set();
  rewrite_keyed_rows();
  rewrite_set_of_tuples_rows();
  Value param_map_after = param_decl_map(s_.ast);
  declaration_pass();
  emit_data_section(param_map_after);
}

// A set whose members come from the data must be given there: read as empty,
// every forall and sum over it would vanish and the model would be another.
// Likewise a range whose bounds come from the data: arrays over it would be
// read from positions nobody declared.
void DataIngestion::check_sets_have_data() const {
  for (const Value& decl : decls_) {
    if (type_is(decl, "range_declaration_external")) {
      const Value name = get(decl, "name");
      if (!name.is_str() || data_.as_dict().find(name)) continue;
      throw SemanticError("Range '" + name.as_str() +
                              "' takes its bounds from the data, but the data gives no value for it. Add '" +
                              name.as_str() + " = 1..n;' to the .dat file.");
    }
    if (type_is(decl, "parameter_external_explicit") || type_is(decl, "parameter_external_explicit_indexed")) {
      // Declared with "= ...": its value comes from the data. Without it every
      // use would fail far from the cause, or a range over it would go
      // unchecked.
      const Value name = get(decl, "name");
      if (!name.is_str() || data_.as_dict().find(name)) continue;
      throw SemanticError("Parameter '" + name.as_str() +
                              "' is declared with '= ...', but the data gives no value for it. Add '" +
                              name.as_str() + " = ...;' to the .dat file.");
    }
    const bool external = type_is(decl, "typed_set_external") || type_is(decl, "set_of_tuples_external") ||
                          type_is(decl, "set_of_tuples_array_external") ||
                          (type_is(decl, "set_declaration") && get(decl, "value").is_none());
    if (!external) continue;
    const Value name = get(decl, "name");
    if (!name.is_str() || data_.as_dict().find(name)) continue;
    throw SemanticError("Set '" + name.as_str() +
                            "' takes its members from the data, but the data gives no value for it. Add '" +
                            name.as_str() + " = {...};' to the .dat file.");
  }
}

// A range whose end is not a whole number is refused at its declaration,
// whether or not anything reads the range, as the Gurobi back end refuses
// it. An end this reading cannot compute is left to where the range is read.
void DataIngestion::check_range_ends_whole() const {
  for (const Value& decl : decls_) {
    if (!type_is(decl, "range_declaration_inline")) continue;
    for (const Key end : {Key("start"), Key("end")}) {
      const Value expr = get(decl, end);
      if (!expr.is_dict() || !range_bound_may_be_float(expr, data_)) continue;
      Value v;
      try {
        v = eval_bound_number(expr, data_);
      } catch (const KeyError&) {
        continue;
      } catch (const NotImplementedError&) {
        continue;
      } catch (const TypeError&) {
        continue;
      } catch (const ZeroDivisionError&) {
        continue;
      } catch (const OverflowError&) {
        continue;
      }
      whole_range_end(v, expr);
    }
  }
}

// Phase 1: a parameter over one named set or range given as a mapping must
// hold scalars.
void DataIngestion::check_keyed_scalars(const Value& param_map) {
  for (const auto& [name, decl] : param_map.as_dict().items()) {
    std::vector<Value> dims = dims_of(decl);
    if (!one_dim_over_named(dims)) continue;
    const Value& dim = dims[0];
    Value data = get(data_, name);
    if (!data.is_dict()) continue;
    for (const auto& [key, value] : data.as_dict().items()) {
      if (!is_seq(value) && !value.is_dict()) continue;
      Value dim_name = get(dim, "name");
      throw SemanticError("Parameter '" + py_str(name) + "' declared as 1-D over '" +
                          (dim_name.is_none() ? std::string() : py_str(dim_name)) +
                          "' expects scalar values per key, but data provides an array for key " + py_repr(key) +
                          ". Use scalar values (e.g., 2.0), not [2.0].").for_data_entry(py_str(name));
    }
  }
}

// Phase 2: flat key/value lists become mappings; other list data is shape
// checked.
void DataIngestion::convert_flat_lists_and_check_shapes() {
  for (const Value& decl : decls_) {
    if (!is_parameter_kind(get(decl, "type"))) continue;
    Value dims = get(decl, "dimensions");
    if (!dims.truthy()) continue;
    const Value& name = subscript(decl, "name");
    Value param_data = get(data_, name);
    Value converted = convert_flat_kv_to_dict(param_data);
    if (!converted.is_none()) {
      data_.as_dict().set(name, converted);
    } else if (is_seq(param_data)) {
      check_shape(param_data, dims, name);
    }
  }
}

void DataIngestion::check_shape(const Value& param_data, const Value& dims, const Value& name) {
  if (!dims.is_list() || param_data.is_dict()) return;
  const auto& d = dims.items();
  if (d.size() == 1 && param_data.is_list()) {
    const Value& node = d[0];
    std::size_t have = param_data.items().size();
    if (type_is(node, "named_range_dimension")) {
      const Value& range_name = subscript(node, "name");
      for (const Value& decl : decls_named(range_name)) {
        if (!type_is(decl, "range_declaration_inline")) continue;
        auto [start, end] = needed_range_bounds(node);
        const __int128 expected = range_length(start, end);
        if (!has_length(have, expected))
          throw SemanticError("Parameter '" + py_str(name) + "' has " + std::to_string(have) +
                              " items but declared range '" + py_str(range_name) + "' expects " +
                              length_text(expected) + ".").for_data_entry(py_str(name));
        break;
      }
    } else if (type_is(node, "named_set_dimension")) {
      const Value& set_name = subscript(node, "name");
      Value members = get(data_, set_name);
      if (members.is_none()) {
        for (const Value& decl : decls_named(set_name)) {
          if (type_is(decl, "typed_set") || type_is(decl, "set_declaration")) {
            Value v = get(decl, "value");
            members = v.truthy() ? v : Value::list();
          }
          break;
        }
      }
      std::size_t size = 0;
      if (const Value* e = members.is_dict() ? members.get("elements") : nullptr) size = py_len(*e);
      else if (members.truthy()) size = py_len(members);
      if (size != 0 && have != size)
        throw SemanticError("Parameter '" + py_str(name) + "' has " + std::to_string(have) +
                            " items but declared set '" + py_str(set_name) + "' has " + std::to_string(size) +
                            " elements.").for_data_entry(py_str(name));
    }
  } else if (d.size() == 2 && param_data.is_list()) {
    const auto& rows = param_data.items();
    if (!std::all_of(rows.begin(), rows.end(), is_seq)) return;
    std::size_t ref = rows.empty() ? 0 : rows[0].items().size();
    for (const Value& row : rows)
      if (row.items().size() != ref)
        throw SemanticError("Parameter '" + py_str(name) + "' 2-D data must be rectangular (all rows same length).").for_data_entry(py_str(name));
  }
}

namespace {

struct DimMembers {
  std::optional<std::vector<Value>> members;  // a set's members
  std::optional<std::uint64_t> size;          // unknown when it cannot be told here
  std::int64_t range_start = 0;               // a range's members: range_start + position
  std::string what;                           // "range 'I'", "set 'S'", "range 1..3"
  bool numeric_set = false;                   // a set whose members are numbers
  bool tuple_set = false;                     // a set whose members are tuples
  bool is_set = false;
  bool keyable = true;                        // false: checked, never keyed by its members

  // The member at `position`; a range's members are not listed, so that data
  // of the wrong length is told before a long range becomes a list.
  Value member(std::size_t position) const {
    return members ? (*members)[position] : Value::integer(range_start + static_cast<std::int64_t>(position));
  }
};

}  // namespace

void DataIngestion::shape_positional_data() {
  for (const Value& decl : decls_) {
    if (!type_is(decl, "parameter_external_indexed") && !type_is(decl, "parameter_external_explicit_indexed") &&
        !type_is(decl, "set_of_tuples_array_external"))
      continue;
    const Value& name = subscript(decl, "name");
    const Value* data = data_.as_dict().find(name);
    if (data && data->is_dict()) {
      check_keyed_members(decl, *data);
      check_keyed_depth(decl, *data);
      check_keyed_row_lengths(decl, *data);
    }
    if (!data || !data->is_list()) continue;
    data_.as_dict().set(name, shape_positional(decl, *data));
  }
}

// Keyed data over sets of plain members (texts or numbers), at each level
// keyed by a set: a key that is not a member would be data no lookup ever
// reads, so it is an error rather than dropped.
void DataIngestion::check_keyed_members(const Value& decl, const Value& data) {
  const std::vector<Value> dims = dims_of(decl);
  auto plain = [](const Value& v) { return v.is_str() || v.is_number(); };
  std::vector<std::optional<Value>> members(dims.size());  // per level, worked out when first met
  auto members_at = [&](std::size_t k) -> const Value* {
    if (!type_is(dims[k], "named_set_dimension")) return nullptr;
    if (!members[k]) {
      members[k] = Value();
      const Value elems = resolve_set_elems(subscript(dims[k], "name"));
      if (elems.is_list() && std::all_of(elems.items().begin(), elems.items().end(), plain)) {
        Value set = Value::dict();
        for (const Value& m : elems.items()) set.as_dict().set(m, Value::boolean(true));
        members[k] = set;
      }
    }
    return members[k]->is_dict() ? &*members[k] : nullptr;
  };
  std::vector<std::pair<const Value*, std::size_t>> open{{&data, 0}};
  while (!open.empty()) {
    const auto [node, k] = open.back();
    open.pop_back();
    if (k >= dims.size() || !node->is_dict()) continue;
    const Value* set = members_at(k);
    for (const auto& [key, value] : node->as_dict().items()) {
      if (!plain(key) || (key.is_str() && key.as_str().rfind("__", 0) == 0)) break;
      if (set && !set->as_dict().contains(key))
        throw SemanticError("Parameter '" + py_str(subscript(decl, "name")) + "' has data for " + py_repr(key) +
                                ", which is not a member of set '" + py_str(subscript(dims[k], "name")) + "'.").for_data_entry(py_str(subscript(decl, "name")));
      open.emplace_back(&value, k + 1);
    }
  }
}

// Keyed data nested deeper than the declaration: read as it is, a lookup
// would meet a list where a number stands. Refused with the words used for
// positional data. One dimension over a named set or range has its own
// message (check_keyed_scalars).
void DataIngestion::check_keyed_depth(const Value& decl, const Value& data) {
  if (type_is(decl, "set_of_tuples_array_external")) return;  // its values are sets
  const std::vector<Value> dims = dims_of(decl);
  if (one_dim_over_named(dims)) return;
  if (const Value* deep = value_nested_deeper(data, dims.size()))
    throw SemanticError("Parameter '" + py_str(subscript(decl, "name")) + "' is declared with " +
                            std::to_string(dims.size()) + " dimensions, but its data has an array " + py_repr(*deep) +
                            " where a single value is expected.");
}

// Keyed data of three or more dimensions whose rows are lists at a range
// (`#[a: #[b: [1, 2, 3, 4]]#]#` over [S][T][1..3]): a row longer than the
// range would hold values at indices outside the declared range, read there
// by position, so it is refused as a row of two dimensions is (see
// rewrite_keyed_rows). Shorter rows stay as given.
void DataIngestion::check_keyed_row_lengths(const Value& decl, const Value& data) {
  const std::vector<Value> dims = dims_of(decl);
  if (dims.size() < 3) return;
  std::vector<std::optional<std::uint64_t>> counts(dims.size());  // per level, where a range's count is known
  for (std::size_t k = 1; k < dims.size(); ++k) {
    if (!type_is(dims[k], "named_range_dimension") && !type_is(dims[k], "range_index")) continue;
    try {
      auto [first, last] = get_range_bounds(dims[k], true);
      counts[k] = range_count(first, last);
    } catch (const NotImplementedError&) {
      // bounds this reader does not evaluate: the rows are not compared here
    } catch (const KeyError&) {
      // nor where a bound names a value the data does not give
    }
  }
  std::vector<std::pair<const Value*, std::size_t>> open{{&data, 0}};
  while (!open.empty()) {
    const auto [node, k] = open.back();
    open.pop_back();
    if (k >= dims.size()) continue;
    if (node->is_dict()) {
      // A tuple key may stand for several dimensions: its rows are not placed.
      for (const auto& [key, value] : node->as_dict().items())
        if (!key.is_tuple()) open.emplace_back(&value, k + 1);
    } else if (k > 0 && is_seq(*node) && counts[k] && node->items().size() > *counts[k]) {
      throw SemanticError("Parameter '" + py_str(subscript(decl, "name")) + "' has " +
                          std::to_string(node->items().size()) + " items in dimension " + std::to_string(k + 1) +
                          " but declared range expects " + std::to_string(*counts[k]) + ".")
          .for_data_entry(py_str(subscript(decl, "name")));
    }
  }
}

// Positions follow the order of each dimension's members, whatever their
// type: over {int} S = {1, 3, 2}, [10, 30, 20] gives p[3] = 30. Every level
// must have exactly as many entries as its dimension has members, and hold
// arrays down to the last dimension and single values there.
Value DataIngestion::shape_positional(const Value& decl, const Value& data) {
  const std::vector<Value> dims = dims_of(decl);
  const Value& name = subscript(decl, "name");
  std::vector<DimMembers> levels;
  for (const Value& dim : dims) {
    DimMembers m;
    if (type_is(dim, "named_set_dimension")) {
      const Value& set_name = subscript(dim, "name");
      m.what = "set '" + py_str(set_name) + "'";
      m.is_set = true;
      Value elems = resolve_set_elems(set_name);
      if (elems.is_list()) {
        m.members = elems.items();
        m.size = m.members->size();
        m.numeric_set = !m.members->empty() && std::all_of(m.members->begin(), m.members->end(),
                                                            [](const Value& v) { return v.is_number(); });
        // Members that are tuples are read by key as well: a tuple index
        // has no position in a list.
        m.tuple_set = !m.members->empty() && std::all_of(m.members->begin(), m.members->end(),
                                                          [](const Value& v) { return v.is_tuple(); });
      }
    } else if (type_is(dim, "named_range_dimension") || type_is(dim, "range_index")) {
      const bool named = type_is(dim, "named_range_dimension");
      m.what = named ? "range '" + py_str(get(dim, "name")) + "'" : "range";
      try {
        auto [a, b] = get_range_bounds(dim, true);
        m.size = range_count(a, b);
        m.range_start = a;
        // Data over a named range whose ends the evaluators refuse is only
        // checked here: it stays as given for the rewrite that reads those
        // ends and refuses them.
        if (named) {
          try {
            get_range_bounds(dim);
          } catch (const NotImplementedError&) {
            m.keyable = false;
          }
        }
        if (!named) m.what = "range " + std::to_string(a) + ".." + std::to_string(b);
      } catch (const NotImplementedError&) {
        // a bound this reader does not evaluate: the size is not told here
      } catch (const KeyError&) {
        // a bound naming a value the data does not give: likewise
      }
    }
    levels.push_back(std::move(m));
  }
  // An array of sets holds a set (a list) per position; it is always keyed
  // by the members, so that a set's member (a text) finds its entry.
  const bool of_sets = type_is(decl, "set_of_tuples_array_external");
  const std::string noun = of_sets ? "Array of sets" : "Parameter";
  bool keyed = of_sets || std::any_of(levels.begin(), levels.end(),
                                      [](const DimMembers& m) { return m.numeric_set || m.tuple_set; });
  std::function<Value(const Value&, std::size_t)> walk = [&](const Value& v, std::size_t k) -> Value {
    const DimMembers& m = levels[k];
    const bool last = k + 1 == levels.size();
    if (!v.is_list() && !v.is_tuple())
      throw SemanticError(noun + " '" + py_str(name) + "' is declared with " + std::to_string(levels.size()) +
                              " dimensions, but its data has the single value " + py_repr(v) +
                              " where an array over " + m.what + " (dimension " + std::to_string(k + 1) +
                              ") is expected.").for_data_entry(py_str(name));
    const auto& items = v.items();
    if (m.size && items.size() != *m.size)
      throw SemanticError(noun + " '" + py_str(name) + "' has " + std::to_string(items.size()) + " items" +
                              (levels.size() > 1 ? " in dimension " + std::to_string(k + 1) : std::string()) +
                              " but declared " + m.what +
                              (m.is_set ? " has " + std::to_string(*m.size) + " elements."
                                        : " expects " + std::to_string(*m.size) + ".")).for_data_entry(py_str(name));
    // Data that stays positional is only checked, never copied.
    std::vector<Value> out;
    if (keyed) out.reserve(items.size());
    for (const Value& item : items) {
      if (last && of_sets) {
        if (!item.is_list())
          throw SemanticError("Array of sets '" + py_str(name) + "' has " + py_repr(item) +
                                  " where a set {...} is expected.").for_data_entry(py_str(name));
        if (keyed) out.push_back(item);
      } else if (last) {
        if (item.is_list() || item.is_tuple() || item.is_dict())
          throw SemanticError(noun + " '" + py_str(name) + "' is declared with " + std::to_string(levels.size()) +
                                  " dimensions, but its data has an array " + py_repr(item) +
                                  " where a single value is expected.").for_data_entry(py_str(name));
        if (keyed) out.push_back(item);
      } else {
        Value inner = walk(item, k + 1);
        if (keyed) out.push_back(std::move(inner));
      }
    }
    if (!keyed) return Value();
    Value mapping = Value::dict();
    for (std::size_t j = 0; j < out.size(); ++j) mapping.as_dict().set(m.member(j), out[j]);
    return mapping;
  };
  if (levels.empty()) return data;
  // Every level needs a known size to be keyed.
  if (keyed && std::any_of(levels.begin(), levels.end(), [](const DimMembers& m) { return !m.size || !m.keyable; }))
    keyed = false;
  Value shaped = walk(data, 0);
  return keyed ? shaped : data;
}

Value DataIngestion::resolve_set_elems(const Value& set_name) const {
  if (const Value* entry = data_.as_dict().find(set_name)) {
    Value members = *entry;
    if (const Value* e = members.is_dict() ? members.get("elements") : nullptr) members = *e;
    std::vector<Value> out;
    for (const Value& m : py_iter(members)) out.push_back(as_tuple_key(m));
    return Value::list(std::move(out));
  }
  for (const Value& decl : decls_named(set_name)) {
    if (type_is(decl, "typed_set") || type_is(decl, "set_declaration")) {
      Value v = get(decl, "value");
      return v.truthy() ? v : Value::list();
    }
    if (type_is(decl, "set_of_tuples")) {
      Value v = get(decl, "value");
      if (!v.truthy()) continue;
      std::vector<Value> out;
      for (const Value& m : py_iter(v)) {
        const Value* e = m.is_dict() ? m.get("elements") : nullptr;
        out.push_back(Value::tuple(py_iter(e ? *e : m)));
      }
      return Value::list(std::move(out));
    }
  }
  return Value();
}

namespace {

// Inside a catch block: a form of bound the evaluator refuses ("Unsupported
// range bound expr") goes on as the plain error it is; a name without a value
// or a value that is no whole number becomes the range's SemanticError, in words.
[[noreturn]] void rethrow_bounds_error(const Value& name) {
  const std::string which = name.is_none() ? "a range" : "range '" + py_str(name) + "'";
  auto error = [&](const std::string& reason) {
    return SemanticError("The bounds of " + which + " cannot be evaluated: " + reason + ".");
  };
  try {
    throw;
  } catch (const NotImplementedError&) {
    throw;
  } catch (const KeyError& e) {
    throw error(py_repr(e.key) + " has no value in the data");
  } catch (const PyLikeError& e) {
    throw error(whole_number_reason(e.what()));
  }
}

}  // namespace

std::pair<std::int64_t, std::int64_t> DataIngestion::needed_range_bounds(const Value& rng_dim, bool every_form) const {
  try {
    return get_range_bounds(rng_dim, every_form);
  } catch (const PyLikeError&) {
    rethrow_bounds_error(get(rng_dim, "name"));
  }
}

std::pair<std::int64_t, std::int64_t> DataIngestion::get_range_bounds(const Value& rng_dim, bool every_form) const {
  const Value name = get(rng_dim, "name");
  every_form = every_form || type_is(rng_dim, "range_index");
  auto bound = [&](const Value& expr) {
    return every_form ? eval_whole_range_end(expr, data_) : eval_range_bound(expr, data_, BoundEval::FloorRest);
  };
  const Value decl = name.is_none() ? Value() : find_decl_indexed(name, "range_declaration_inline");
  // Arithmetic that fails is the range's error.
  auto unreadable = [&](const PyLikeError& e) {
    const std::string which = name.is_none() ? "a range" : "range '" + py_str(name) + "'";
    return SemanticError("The bounds of " + which + " cannot be evaluated: " + e.what() + ".");
  };
  try {
    Value start = get(rng_dim, "start");
    Value end = get(rng_dim, "end");
    if (start.is_dict() && end.is_dict()) {
      std::int64_t a = bound(start);
      return {a, bound(end)};
    }
    if (decl.is_dict()) {
      std::int64_t a = bound(subscript(decl, "start"));
      return {a, bound(subscript(decl, "end"))};
    }
  } catch (const ZeroDivisionError& e) {
    throw unreadable(e);
  } catch (const OverflowError& e) {
    throw unreadable(e);
  }
  Value data = get(data_, name);
  if (data.is_dict() && data.get_or("type", Value()) == str_value("range_data")) {
    std::int64_t a = py_int(subscript(data, "start"));
    return {a, py_int(subscript(data, "end"))};
  }
  throw SemanticError("Named range '" + py_str(name) + "' has no bounds.");
}

// Phase 3: parameters over a named set and a named range become
// member -> (range value -> float).
void DataIngestion::rewrite_set_by_range() {
  for (const Value& decl : decls_) {
    if (!is_parameter_kind(get(decl, "type"))) continue;
    const Value& name = subscript(decl, "name");
    std::vector<Value> dims = dims_of(decl);
    if (dims.size() != 2 || !type_is(dims[0], "named_set_dimension") || !type_is(dims[1], "named_range_dimension"))
      continue;
    Value data = get(data_, name);
    if (data.is_none()) continue;
    const Value& set_name = subscript(dims[0], "name");
    const Value& range = dims[1];
    std::int64_t start = 0, end = 0;
    try {
      start = eval_range_bound(subscript(range, "start"), data_, BoundEval::LocalLenient);
      end = eval_range_bound(subscript(range, "end"), data_, BoundEval::LocalLenient);
    } catch (const NotImplementedError&) {
      continue;  // bounds this reader does not evaluate leave the data as given
    } catch (const KeyError&) {
      continue;  // as do bounds naming a value the data does not give
    } catch (const ZeroDivisionError& e) {
      throw SemanticError("The bounds of range '" + py_str(get(range, "name")) + "' cannot be evaluated: " + e.what() +
                          ".");
    }
    const __int128 row_len = range_length(start, end);
    Value members = resolve_set_elems(set_name);

    auto row_by_position = [&](const Value& row) {
      Value inner = Value::dict();
      const auto& items = row.items();
      std::size_t i = 0;
      for_each_range_member(start, end, [&](std::int64_t j) {
        inner.as_dict().set(Value::integer(j), Value::real(py_float(items[i++])));
      });
      return inner;
    };

    if (data.is_dict() && std::all_of(data.as_dict().items().begin(), data.as_dict().items().end(),
                                       [](const auto& kv) { return is_seq(kv.second) || kv.second.is_dict(); })) {
      Value result = Value::dict();
      for (const auto& [key, row] : data.as_dict().items()) {
        Value outer = as_tuple_key(key);
        if (row.is_dict()) {
          Value inner = Value::dict();
          for (const auto& [k, v] : row.as_dict().items())
            inner.as_dict().set(Value::integer(py_int(k)), Value::real(py_float(v)));
          result.as_dict().set(outer, inner);
        } else if (has_length(row.items().size(), row_len)) {
          result.as_dict().set(outer, row_by_position(row));
        }
      }
      if (!result.as_dict().empty()) data_.as_dict().set(name, result);
    } else if (data.is_list() && !members.is_none()) {
      const auto& rows = data.items();
      std::vector<Value> mem = py_iter(members);
      if (mem.size() != rows.size()) continue;
      bool fits = std::all_of(rows.begin(), rows.end(), [&](const Value& r) {
        return is_seq(r) && has_length(r.items().size(), row_len);
      });
      if (!fits) continue;
      Value result = Value::dict();
      for (std::size_t i = 0; i < mem.size(); ++i) result.as_dict().set(as_tuple_key(mem[i]), row_by_position(rows[i]));
      data_.as_dict().set(name, result);
    }
  }
}

// Phase 4: parameters over two named sets become member -> (member -> float).
void DataIngestion::rewrite_set_by_set() {
  for (const Value& decl : decls_) {
    if (!is_parameter_kind(get(decl, "type"))) continue;
    const Value& name = subscript(decl, "name");
    std::vector<Value> dims = dims_of(decl);
    if (dims.size() != 2 || !type_is(dims[0], "named_set_dimension") || !type_is(dims[1], "named_set_dimension"))
      continue;
    Value data = get(data_, name);
    if (data.is_none()) continue;
    Value first = resolve_set_elems(subscript(dims[0], "name"));
    Value second = resolve_set_elems(subscript(dims[1], "name"));
    if (!first.truthy() || !second.truthy()) continue;
    std::vector<Value> m1 = py_iter(first), m2 = py_iter(second);

    auto row_by_position = [&](const Value& row) {
      Value inner = Value::dict();
      for (std::size_t j = 0; j < m2.size(); ++j)
        inner.as_dict().set(as_tuple_key(m2[j]), Value::real(py_float(row.items()[j])));
      return inner;
    };

    if (data.is_list()) {
      const auto& rows = data.items();
      bool fits = rows.size() == m1.size() && std::all_of(rows.begin(), rows.end(), [&](const Value& r) {
                    return is_seq(r) && r.items().size() == m2.size();
                  });
      if (fits) {
        Value result = Value::dict();
        for (std::size_t i = 0; i < m1.size(); ++i) result.as_dict().set(as_tuple_key(m1[i]), row_by_position(rows[i]));
        data_.as_dict().set(name, result);
        continue;
      }
    }
    if (data.is_dict() && std::all_of(data.as_dict().items().begin(), data.as_dict().items().end(),
                                      [](const auto& kv) { return is_seq(kv.second) || kv.second.is_dict(); })) {
      Value result = Value::dict();
      for (const auto& [key, row] : data.as_dict().items()) {
        if (row.is_dict()) {
          Value inner = Value::dict();
          for (const auto& [k, v] : row.as_dict().items()) inner.as_dict().set(as_tuple_key(k), Value::real(py_float(v)));
          result.as_dict().set(as_tuple_key(key), inner);
        } else if (row.items().size() == m2.size()) {
          result.as_dict().set(as_tuple_key(key), row_by_position(row));
        }
      }
      if (!result.as_dict().empty()) data_.as_dict().set(name, result);
    }
  }
}

// Phase 4b: the other parameters of two dimensions given as keyed rows
// (`#[k: [v1, v2]]#`, over a range first or a range or set second) become
// key -> (member of the second dimension -> float), the row read by position.
void DataIngestion::rewrite_keyed_rows() {
  for (const Value& decl : decls_) {
    if (!is_parameter_kind(get(decl, "type"))) continue;
    const Value& name = subscript(decl, "name");
    std::vector<Value> dims = dims_of(decl);
    if (dims.size() != 2) continue;
    Value data = get(data_, name);
    if (!data.is_dict() || data.as_dict().empty() ||
        !std::all_of(data.as_dict().items().begin(), data.as_dict().items().end(),
                     [](const auto& kv) { return is_seq(kv.second); }))
      continue;
    // The second dimension's members: a set's list, or a range's ends. A
    // range is never listed before each row's length is compared with its
    // count, so a long range with short rows is refused at once.
    std::vector<Value> second;
    std::int64_t first_member = 0, last_member = 0;
    bool over_range = false;
    std::uint64_t count = 0;
    std::string what;
    if (type_is(dims[1], "named_set_dimension")) {
      Value members = resolve_set_elems(subscript(dims[1], "name"));
      if (!members.is_list()) continue;
      second = py_iter(members);
      count = second.size();
      what = "set '" + py_str(subscript(dims[1], "name")) + "' has " + std::to_string(count) + " elements.";
    } else if (type_is(dims[1], "named_range_dimension") || type_is(dims[1], "range_index")) {
      try {
        std::tie(first_member, last_member) = get_range_bounds(dims[1], true);
      } catch (const NotImplementedError&) {
        continue;  // bounds this reader does not evaluate leave the data as given
      } catch (const KeyError&) {
        continue;
      }
      over_range = true;
      count = range_count(first_member, last_member);
      what = "range expects " + std::to_string(count) + ".";
    } else {
      continue;
    }
    // Over a set and a named range, rows that phase 3 left as given (none
    // of them as long as the range) stay so: each value keeps its place,
    // and a place the data does not reach is no entry. A row longer than
    // the range is refused, since its values beyond the range's end would
    // be read at indices outside the declared range.
    if (type_is(dims[0], "named_set_dimension") && type_is(dims[1], "named_range_dimension")) {
      bool short_row = false;
      for (const auto& [key, row] : data.as_dict().items()) {
        if (row.items().size() > count)
          throw SemanticError("Parameter '" + py_str(name) + "' has " + std::to_string(row.items().size()) +
                              " items in dimension 2 but declared " + what).for_data_entry(py_str(name));
        short_row = short_row || row.items().size() < count;
      }
      if (short_row) continue;
    }
    for (const auto& [key, row] : data.as_dict().items())
      if (row.items().size() != count)
        throw SemanticError("Parameter '" + py_str(name) + "' has " + std::to_string(row.items().size()) +
                                " items in dimension 2 but declared " + what).for_data_entry(py_str(name));
    Value result = Value::dict();
    for (const auto& [key, row] : data.as_dict().items()) {
      Value inner = Value::dict();
      if (over_range) {
        std::size_t j = 0;
        for_each_range_member(first_member, last_member, [&](std::int64_t v) {
          inner.as_dict().set(Value::integer(v), Value::real(py_float(row.items()[j++])));
        });
      } else {
        for (std::size_t j = 0; j < second.size(); ++j)
          inner.as_dict().set(as_tuple_key(second[j]), Value::real(py_float(row.items()[j])));
      }
      result.as_dict().set(as_tuple_key(key), inner);
    }
    data_.as_dict().set(name, result);
  }
}

// Phase 5: parameters over a set of tuples and a range, still given as rows,
// become member tuple -> (range value -> float).
void DataIngestion::rewrite_set_of_tuples_rows() {
  for (const Value& decl : decls_) {
    if (!is_parameter_kind(get(decl, "type"))) continue;
    const Value& name = subscript(decl, "name");
    Value data = get(data_, name);
    if (!data.is_list()) continue;
    std::vector<Value> dims = dims_of(decl);
    if (dims.size() != 2 || !type_is(dims[0], "named_set_dimension") || !type_is(dims[1], "named_range_dimension"))
      continue;
    const Value& set_name = subscript(dims[0], "name");
    Value set_decl = find_decl_indexed(set_name, "set_of_tuples");
    if (set_decl.is_none()) set_decl = find_decl_indexed(set_name, "set_of_tuples_external");

    Value raw;
    if (const Value* entry = data_.as_dict().find(set_name)) {
      raw = *entry;
      if (const Value* e = raw.is_dict() ? raw.get("elements") : nullptr) raw = *e;
    } else if (set_decl.is_dict() && get(set_decl, "value").truthy()) {
      std::vector<Value> out;
      for (const Value& item : py_iter(get(set_decl, "value"))) out.push_back(subscript(item, "elements"));
      raw = Value::list(std::move(out));
    } else {
      continue;
    }
    if (raw.is_none()) continue;
    std::vector<Value> keys;
    for (const Value& m : py_iter(raw)) keys.push_back(is_seq(m) ? as_tuple_key(m) : Value::tuple_of({m}));

    auto [start, end] = needed_range_bounds(dims[1]);
    const __int128 row_len = range_length(start, end);
    const auto& rows = data.items();
    if (keys.size() != rows.size()) continue;
    bool fits = std::all_of(rows.begin(), rows.end(), [&](const Value& r) {
      return is_seq(r) && has_length(r.items().size(), row_len);
    });
    if (!fits) continue;
    Value result = Value::dict();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Value inner = Value::dict();
      std::size_t k = 0;
      for_each_range_member(start, end, [&](std::int64_t j) {
        inner.as_dict().set(Value::integer(j), Value::real(py_float(rows[i].items()[k++])));
      });
      result.as_dict().set(keys[i], inner);
    }
    data_.as_dict().set(name, result);
  }
}

void DataIngestion::write_assignment(const std::string& model_name, const Value& v) {
  std::string line = names_.script_name(model_name);
  line += " = ";
  data_literal_into(line, v);
  s_.add_code_line(line);
}

void DataIngestion::write_index_line(const std::string& model_name) {
  const std::string& var = names_.script_name(model_name);
  s_.add_code_line(names_.index_name(model_name) + " = {v: i for i, v in enumerate(" + var + ")}");
}

// Phase 6: one pass over the declarations for tuple types, sets of tuples,
// typed sets, tuple arrays and inline indexed parameters.
void DataIngestion::declaration_pass() {
  for (const Value& decl : decls_) {
    if (type_is(decl, "tuple_type")) {
      Value name = subscript(decl, "name");
      Value fields = subscript(decl, "fields");
      if (!s_.tuple_types) s_.tuple_types = Value::dict();
      s_.tuple_types->as_dict().set(name, fields);
    } else if (type_is(decl, "set_of_tuples")) {
      const Value& name = subscript(decl, "name");
      Value members = TupleSetHelper::get_tuple_set(name, s_.ast, data_);
      if (!members.truthy()) continue;
      write_assignment(py_str(name), members);
      data_.as_dict().set(name, members);
    } else if (type_is(decl, "typed_set") || type_is(decl, "typed_set_external")) {
      emit_typed_set(decl);
    } else if (type_is(decl, "tuple_array") || type_is(decl, "tuple_array_external")) {
      emit_tuple_array(decl);
    } else if (type_is(decl, "parameter_inline_indexed")) {
      emit_inline_indexed(decl);
    }
  }
}

void DataIngestion::emit_typed_set(const Value& decl) {
  const Value& name = subscript(decl, "name");
  Value members;
  if (const Value* entry = data_.as_dict().find(name)) {
    members = *entry;
  } else {
    Value v = get(decl, "value");
    members = v.truthy() ? v : Value::list();
  }
  std::string text_name = py_str(name);
  write_assignment(text_name, members);
  try {
    data_.as_dict().set(name, Value::list(py_iter(members)));
  } catch (const TypeError&) {
    // members that cannot be walked are written but not stored
  }
  if (members.is_list() && std::all_of(members.items().begin(), members.items().end(), is_whole_or_text))
    write_index_line(text_name);
}

void DataIngestion::emit_tuple_array(const Value& decl) {
  const Value& name = subscript(decl, "name");
  const Value& tuple_type = subscript(decl, "tuple_type");
  const Value& index_set = subscript(decl, "index_set");
  Value data = get(data_, name);
  // An array of tuples written in the model carries its value itself.
  if (data.is_none() && type_is(decl, "tuple_array")) data = get(decl, "value");
  if (data.is_none() || !s_.tuple_types) return;
  const Value* field_records = s_.tuple_types->as_dict().find(tuple_type);
  if (!field_records) return;
  std::vector<Value> fields;
  for (const Value& rec : py_iter(*field_records)) fields.push_back(subscript(rec, "name"));
  Value index_values = get(data_, index_set);

  std::vector<std::pair<Value, Value>> pairs;
  if (data.is_dict()) {
    pairs.assign(data.as_dict().items().begin(), data.as_dict().items().end());
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return py_less(a.first, b.first); });
  } else {
    std::vector<Value> records;
    for (const Value& r : py_iter(data)) {
      const Value* elements = r.is_dict() ? r.get("elements") : nullptr;
      records.push_back(elements ? Value::tuple(py_iter(*elements)) : r);
    }
    // Positions follow the index set's members, or the values of the index
    // range; the number of records must match.
    if (!index_values.is_list()) {
      for (const Value& d : decls_named(index_set)) {
        if (!type_is(d, "range_declaration_inline") && !type_is(d, "range_declaration_external")) continue;
        Value dim = Value::dict();
        dim.as_dict().set("name", index_set);
        auto [a, b] = needed_range_bounds(dim, true);
        std::vector<Value> ints;
        for_each_range_member(a, b, [&](std::int64_t v) { ints.push_back(Value::integer(v)); });
        index_values = Value::list(std::move(ints));
        break;
      }
    }
    if (index_values.is_list()) {
      if (index_values.items().size() != records.size())
        throw SemanticError("Array of tuples '" + py_str(name) + "' has " + std::to_string(records.size()) +
                                " items but its index '" + py_str(index_set) + "' has " +
                                std::to_string(index_values.items().size()) + " members.").for_data_entry(py_str(name));
      for (std::size_t k = 0; k < records.size(); ++k) pairs.emplace_back(index_values.items()[k], records[k]);
    } else {
      for (std::size_t k = 0; k < records.size(); ++k)
        pairs.emplace_back(Value::integer(static_cast<std::int64_t>(k + 1)), records[k]);
    }
  }
  Value structured = Value::dict();
  for (const auto& [key, record] : pairs) {
    Value fmap = Value::dict();
    if (record.is_dict()) {
      for (const Value& f : fields)
        if (const Value* v = record.as_dict().find(f)) fmap.as_dict().set(f, *v);
    } else {
      std::vector<Value> items = py_iter(record);
      if (items.size() != fields.size())
        throw SemanticError("Array of tuples '" + py_str(name) + "' has the tuple " + py_repr(record) + " with " +
                                std::to_string(items.size()) + " fields, but tuple type '" + py_str(tuple_type) +
                                "' has " + std::to_string(fields.size()) + ".").for_data_entry(py_str(name));
      for (std::size_t p = 0; p < fields.size(); ++p) fmap.as_dict().set(fields[p], items[p]);
    }
    structured.as_dict().set(key, fmap);
  }
  write_assignment(py_str(name), structured);
  data_.as_dict().set(name, structured);
}

void DataIngestion::emit_inline_indexed(const Value& decl) {
  std::vector<Value> dims = dims_of(decl);
  const Value& name = subscript(decl, "name");
  std::string text_name = py_str(name);
  if (dims.size() == 1 && subscript(dims[0], "type") == str_value("named_set_dimension")) {
    const Value& set_name = subscript(dims[0], "name");
    bool declared = false;
    for (const Value& d : py_iter(subscript(s_.ast, "declarations"))) {
      if (type_is(d, "set_of_tuples") && subscript(d, "name") == set_name) {
        declared = true;
        break;
      }
    }
    if (declared) {
      std::vector<Value> keys;
      for (const Value& m : py_iter(TupleSetHelper::get_tuple_set(set_name, s_.ast, data_)))
        keys.push_back(m.is_tuple() ? m : Value::tuple(py_iter(m)));
      std::vector<Value> values = py_iter(subscript(decl, "value"));
      Value mapping = Value::dict();
      for (std::size_t k = 0; k < keys.size() && k < values.size(); ++k) mapping.as_dict().set(keys[k], values[k]);
      write_assignment(text_name, mapping);
      emitted_inline_tuple_params_.insert(text_name);
      return;
    }
  }
  Value value = subscript(decl, "value");
  if (value.is_list()) value = shape_positional(decl, value);
  write_assignment(text_name, value);
  data_.as_dict().set(name, value);
}

// Phases 7 and 8: the data section, one assignment per entry in dictionary
// order, with the size checks of one-dimensional list data.
void DataIngestion::emit_data_section(const Value& param_map) {
  if (data_.as_dict().empty()) {
    s_.add_code_line("");
    return;
  }
  s_.add_code_line("# Data from .dat file");
  std::unordered_set<std::string> tuple_array_names;
  for (const Value& decl : decls_)
    if (type_is(decl, "tuple_array") || type_is(decl, "tuple_array_external"))
      tuple_array_names.insert(py_str(subscript(decl, "name")));
  bool have_tuple_shaped = false;
  std::unordered_set<std::string> tuple_shaped;

  // The loop only reads the dictionary; a copy of the entry list keeps it
  // independent of the container.
  const std::vector<DictData::Item> entries = data_.as_dict().items();
  for (const auto& [key, v] : entries) {
    std::string k = py_str(key);
    if (emitted_inline_tuple_params_.count(k)) continue;

    Value decl = get(param_map, key);
    if (!decl.is_none() && is_parameter_kind(get(decl, "type")) && v.is_list() && !v.items().empty()) {
      std::vector<Value> dims = dims_of(decl);
      if (dims.size() == 1) {
        const Value& node = dims[0];
        std::size_t have = v.items().size();
        if (type_is(node, "named_range_dimension")) {
          const Value& range_name = subscript(node, "name");
          Value rd = find_decl_indexed(range_name, "range_declaration_inline");
          if (rd.truthy()) {
            std::int64_t start = 0, end = 0;
            try {
              start = eval_range_bound(subscript(rd, "start"), data_, BoundEval::Full);
              end = eval_range_bound(subscript(rd, "end"), data_, BoundEval::Full);
            } catch (const PyLikeError&) {
              rethrow_bounds_error(range_name);
            }
            const __int128 expected = range_length(start, end);
            if (!has_length(have, expected))
              throw SemanticError("Parameter '" + k + "' has " + std::to_string(have) + " items but declared range '" +
                                  py_str(range_name) + "' expects " + length_text(expected) + ".").for_data_entry(k);
          }
        } else if (type_is(node, "named_set_dimension")) {
          const Value& set_name = subscript(node, "name");
          Value members = get(data_, set_name);
          if (!members.is_none()) {
            const Value* e = members.is_dict() ? members.get("elements") : nullptr;
            std::size_t size = py_len(e ? *e : members);
            if (have != size)
              throw SemanticError("Parameter '" + k + "' has " + std::to_string(have) + " items but declared set '" +
                                  py_str(set_name) + "' has " + std::to_string(size) + " elements.").for_data_entry(k);
          }
        }
      }
    }
    if (tuple_array_names.count(k)) continue;
    if (v.is_dict() && v.get_or("type", Value()) == str_value("range_data")) continue;
    write_assignment(k, v);
    if (!v.is_list() && !v.is_dict()) continue;
    if (!have_tuple_shaped) {
      for (const Value& decl2 : decls_)
        if (type_is(decl2, "tuple_array") || type_is(decl2, "tuple_array_external") || type_is(decl2, "set_of_tuples") ||
            type_is(decl2, "set_of_tuples_external"))
          tuple_shaped.insert(py_str(subscript(decl2, "name")));
      have_tuple_shaped = true;
    }
    if (tuple_shaped.count(k)) continue;
    if (v.is_list() && !v.items().empty() && std::all_of(v.items().begin(), v.items().end(), is_whole_or_text))
      write_index_line(k);
  }
  s_.add_code_line("");
}

}  // namespace zarvo::sparse
