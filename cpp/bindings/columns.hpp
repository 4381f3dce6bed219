// Column state of a generator as Python objects, shared by the generator
// bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "sparse/base.hpp"

namespace zarvo::bind {

// One new [lower, upper] list per column, as the state holds the bounds.
pybind11::list bound_pairs(const std::vector<sparse::ColumnBounds>& bounds);

}  // namespace zarvo::bind
