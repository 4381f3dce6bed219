// The parameter passes of the data section: positional data (nested lists)
// and keyed data (mappings) of parameters with two or more dimensions become
// mappings keyed by label tuples, one component per declared dimension.
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include "core/errors.hpp"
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

// A missing "dimensions" entry, or one that is no list or tuple, counts as no dimensions, so
// callers can take items() of the result and compare its size without testing its kind first.
Value dims_of(const Value& decl) {
  const Value dims = decl.get_or("dimensions", Value());
  return dims.is_sequence() ? dims : Value::list();
}

// A mapping with every key made a tuple (list and tuple keys: their items).
Value normalized(const Value& value) {
  // Built as a new dict, so the working data keeps its own keys. The key 'a' becomes ('a',) and
  // the list key ['a', 1] becomes ('a', 1); the values are carried over unchanged.
  Value out = Value::dict();
  for (const auto& [k, v] : value.as_dict().items())
    out.as_dict().set(k.is_sequence() ? Value::tuple(k.items()) : Value::tuple_of({k}), v);
  return out;
}

}  // namespace

// Gives each leaf of nested lists the tuple of labels at its position. It resets already_emitted,
// which keyed_pass reads to skip names, so it must run before keyed_pass. A parameter that it
// cannot flatten is not written here and is left to keyed_pass.
void DataSection::positional_pass(Run& run) {
  run.already_emitted = Value::dict();
  for (const auto& [name, value] : run.working_pref.as_dict().items()) {
    const Value* decl = run.param_decl_map.as_dict().find(name);
    if (!decl || !value.is_sequence()) continue;
    const Value dims = dims_of(*decl);
    if (dims.items().size() < 2) continue;

    // One label list per dimension, in declared order: the index into this vector is the nesting
    // depth of the data.
    std::vector<Value> keys_per_dim;
    bool given_up = false;
    try {
      for (const Value& dim : dims.items()) {
        const std::string_view kind = node_type(dim);
        if (kind == "named_range_dimension" || kind == "range_index") {
          const Value line = data::range_line(g_, dim);
          const std::int64_t s = data::eval_bound(at(dim, "start"), run.working_data, false, line);
          const std::int64_t e = data::eval_bound(at(dim, "end"), run.working_data, false, line);
          std::vector<Value> labels;
          // Position 0 stands for the start of the range, not for 0 or 1: in a range that starts
          // at 3, the second item of a list gets the label 4.
          for_each_range_member(s, e, [&](std::int64_t v) { labels.push_back(Value::integer(v)); });
          keys_per_dim.push_back(Value::list(std::move(labels)));
        } else if (kind == "named_set_dimension") {
          // The members of the data or of the model's own set (a set of
          // tuples written in the model too).
          const std::optional<Value> members = data::resolve_set_elems(g_, at(dim, "name"), run.working_data);
          // A set whose members are not known gets no labels, so the first leaf met below is
          // refused and the whole parameter is dropped from this pass.
          keys_per_dim.push_back(members ? *members : Value::list());
        } else {
          // One dimension of another kind is enough to give up the parameter, since a key needs a
          // label from every dimension. The break leaves only the loop over the dimensions.
          given_up = true;
          break;
        }
      }
    } catch (const std::runtime_error&) {
      // Bounds that cannot be evaluated are not reported from here; the parameter is merely passed
      // over.
      given_up = true;
    }
    if (given_up) continue;

    // The entries are gathered apart and written only after the last leaf has been placed, so one
    // leaf that does not fit leaves no half-written mapping.
    Value flat = Value::dict();
    bool dropped = false;
    try {
      std::vector<std::int64_t> pos;
      data::flatten_positions(value, pos, [&](const std::vector<std::int64_t>& at_pos, const Value& leaf) {
        // A leaf must lie exactly as deep as there are dimensions. With the labels [a, b] and [1,
        // 2, 3], the leaf at position (1, 2) gets the key (b, 3).
        if (at_pos.size() != keys_per_dim.size()) throw SemanticError("position does not fit the dimensions");
        std::vector<Value> key;
        for (std::size_t d = 0; d < at_pos.size(); ++d) {
          const std::vector<Value>& labels = keys_per_dim[d].items();
          if (at_pos[d] < 0 || at_pos[d] >= static_cast<std::int64_t>(labels.size()))
            throw SemanticError("position outside the dimension");
          key.push_back(labels[static_cast<std::size_t>(at_pos[d])]);
        }
        flat.as_dict().set(Value::tuple(std::move(key)), leaf);
      });
    } catch (const SemanticError&) {
      dropped = true;
    }
    if (dropped) continue;
    write_mapping(run, name, flat, "Emitting flattened dict for '%s' with %d entries", true);
  }
}

// Tries the forms in order: keys that already have one component per dimension, then nested levels
// read by Flattener, and for lists that are still unwritten a shape check alone.
void DataSection::keyed_pass(Run& run) {
  for (const auto& [name, value] : run.working_pref.as_dict().items()) {
    if (run.already_emitted.as_dict().contains(name)) continue;
    const Value* pdecl = run.param_decl_map.as_dict().find(name);
    if (!pdecl) continue;
    const Value dims = dims_of(*pdecl);

    if (value.is_dict() && data::any_sequence_key(value)) {
      // Collects the distinct key lengths, a scalar key counting as 1. Keys of mixed lengths fail
      // the test for a single length below and go on to the nested reading.
      std::set<std::size_t> lengths;
      for (const auto& [k, v] : value.as_dict().items()) {
        (void)v;
        lengths.insert(k.is_sequence() ? k.items().size() : 1);
      }
      // Keys that are members of a set of tuples along the first dimension
      // (`#[<"a", "b">: ...]#` over `c[Arcs][T]`) are one label each, whatever
      // the number of their fields: the nested levels below them are read by
      // the labels of the further dimensions.
      bool member_keys = false;
      if (!dims.items().empty() && node_type(dims.items()[0]) == "named_set_dimension") {
        const std::string_view set_kind =
            node_type(g_.find_declaration_by_name(dims.items()[0].get_or("name", Value())));
        if (set_kind == "set_of_tuples" || set_kind == "set_of_tuples_external")
          for (const auto& [k, v] : value.as_dict().items()) {
            (void)v;
            if (!data::is_full_key(g_, k, dims)) member_keys = true;
          }
      }
      // Length alone can mislead: over c[Arcs][T] the key <"a", "b"> has two components for two
      // dimensions, yet it is one member of Arcs. member_keys keeps such data out of this branch.
      if (!member_keys && lengths.size() == 1 && *lengths.begin() == dims.items().size()) {
        bool written = false;
        try {
          const bool has_list_vals = data::any_sequence_value(value);
          bool all_full = true;
          for (const auto& [k, v] : value.as_dict().items()) {
            (void)v;
            if (!data::is_full_key(g_, k, dims)) {
              all_full = false;
              break;
            }
          }
          if (!has_list_vals && all_full) {
            write_mapping(run, name, normalized(value), "Emitting normalized scalar mapping for '%s' with %d entries",
                          true);
            written = true;
          } else {
            // Here each key as a whole is the first component, and its list runs along the members
            // of the second set. With members t1 and t2, the entry (a, b): [5, 6] becomes ((a, b),
            // t1): 5 and ((a, b), t2): 6.
            if (has_list_vals && !all_full && dims.items().size() == 2 &&
                node_type(dims.items()[0]) == "named_set_dimension" &&
                node_type(dims.items()[1]) == "named_set_dimension") {
              std::optional<Value> set1;
              try {
                set1 = TupleSetHelper::get_tuple_set(dims.items()[1].get_or("name", Value()), g_.ast,
                                                     run.working_data);
              } catch (const std::runtime_error&) {
                // Failing to get the second set only rules out the expansion; the fallback below
                // still writes the mapping.
                set1.reset();
              }
              if (set1 && set1->is_sequence() && !set1->items().empty()) {
                std::vector<Value> members;
                for (const Value& m : set1->items()) members.push_back(m.is_sequence() ? Value::tuple(m.items()) : m);
                Value flat = Value::dict();
                bool ok = true;
                for (const auto& [k, row] : value.as_dict().items()) {
                  const Value key_obj = k.is_sequence() ? Value::tuple(k.items()) : Value::tuple_of({k});
                  // Each row needs exactly one value per member. A single row that does not fit
                  // abandons the expansion for all rows, and the partly filled flat is discarded.
                  if (!row.is_sequence() || row.items().size() != members.size()) {
                    ok = false;
                    break;
                  }
                  for (std::size_t idx = 0; idx < members.size(); ++idx)
                    flat.as_dict().set(Value::tuple_of({key_obj, members[idx]}), row.items()[idx]);
                }
                if (ok && !flat.as_dict().empty()) {
                  write_mapping(run, name, flat, "Emitting expanded flat mapping for '%s' with %d entries", true);
                  written = true;
                }
              }
            }
            // Reached when neither form above applied: only the keys are made tuples, and list
            // values stay lists.
            if (!written) {
              write_mapping(run, name, normalized(value),
                            "Emitting fallback normalized mapping for '%s' with %d entries", true);
              written = true;
            }
          }
        } catch (const RecursionError&) {
          // This handler stands before the one for std::runtime_error so that the error reaches
          // the caller instead of leading to another attempt.
          throw;
        } catch (const std::runtime_error&) {
          // Falls through to the nested reading below, which takes mappings of two or more
          // dimensions.
          written = false;
        }
        if (written) continue;
      }
    }

    if (value.is_dict() && dims.items().size() >= 2) {
      // These three vectors run parallel to dims and are indexed by dimension, so each loop below
      // must push one entry per dimension, an empty one where nothing is known.
      std::vector<std::optional<Value>> labels_per_dim;
      std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> ranges_per_dim;
      std::vector<std::optional<std::int64_t>> starts_per_dim;
      for_parameter(name, [&] {
        // A range dimension is held by its ends: its members are never listed.
        for (const Value& dim : dims.items()) {
          ranges_per_dim.push_back(data::dim_range(g_, dim, run.working_data));
          labels_per_dim.push_back(ranges_per_dim.back() ? std::nullopt : data::dim_labels(g_, dim, run.working_data));
        }
        for (const Value& dim : dims.items()) starts_per_dim.push_back(data::dim_start(dim, run.working_data));
      });
      Value dict_val = Value::dict();
      try {
        // Flattener holds references to these locals and fills dict_val. With a second dimension
        // that starts at 3, {a: [5, 6]} becomes (a, 3): 5 and (a, 4): 6.
        data::Flattener{name, dims, labels_per_dim, ranges_per_dim, starts_per_dim, dict_val}.flatten(value, 0, {});
      } catch (const RecursionError&) {
        throw;
      } catch (const SemanticError&) {
        // Data that does not fit its labels must reach the user, so this handler comes before the
        // general one, which drops the parameter silently.
        throw;
      } catch (const std::runtime_error&) {
        // Entries already gathered in dict_val are discarded with it.
        continue;
      }
      if (!dict_val.as_dict().empty()) write_mapping(run, name, dict_val, nullptr, true);
      continue;
    }

    // Lists that come this far, such as those of one dimension, are only checked against the
    // declared lengths; no mapping is written for them here.
    if (value.is_sequence())
      for_parameter(name, [&] { data::check_shape(g_, value, dims, run.working_data, name); });
  }
}

}  // namespace zarvo::gurobi
