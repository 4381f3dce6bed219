// Syntax-tree nodes for the C++ tests, written as field lists.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace zarvo::sparse::testing {

// A mapping with `fields` in the order given.
inline Value node(std::initializer_list<std::pair<std::string_view, Value>> fields) {
  Value d = Value::dict();
  for (const auto& [k, v] : fields) d.as_dict().set(k, v);
  return d;
}

}  // namespace zarvo::sparse::testing
