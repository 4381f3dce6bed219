// The model tree as the core holds it: what parse_model(..., held=True)
// returns on the solve road, so that a large model is never turned into
// Python dicts and back. The generators and parse_data take it in place of
// the AST dict.
#pragma once

#include <pybind11/pybind11.h>

#include "core/value.hpp"

namespace zarvo::bind {

namespace py = pybind11;

struct ParsedModel {
  Value ast;
};

// The tree of a ParsedModel, or nullptr when `obj` is anything else.
const Value* held_ast(py::handle obj);

}  // namespace zarvo::bind
