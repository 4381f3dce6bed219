// Members of a set, above all of a set of tuples, as a list of plain values
// and tuples: taken from the data dictionary when it holds the set, else from
// the model's declaration of the set, else empty. Tuple literals (mappings
// with "elements", lists, tuples) become tuples at every depth, so members can
// serve as keys and compare by value.
#pragma once

#include "core/value.hpp"

namespace zarvo {

struct TupleSetHelper {
  // The members of `set_name`: from `data_dict` first (a mapping with
  // "elements" or "value", or a list or tuple; any other non-mapping entry is
  // returned itself), then from the first declaration of kind "set",
  // "set_of_tuples" or "set_of_tuples_external" with that name that has
  // "elements" or "value", else a new empty list. Throws TypeError or
  // AttributeError where the arguments do not have these shapes.
  static Value get_tuple_set(const Value& set_name, const Value& ast, const Value& data_dict);

  // A mapping with "elements", a list or a tuple becomes a new tuple of its
  // converted components; anything else is returned unchanged.
  static Value to_tuple_recursive(const Value& val);
};

}  // namespace zarvo
