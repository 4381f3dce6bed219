// The model tree as the core holds it: what parse_model(..., held=True)
// returns on the solve road, so that a large model is never turned into
// Python dicts and back. The generators and parse_data take it in place of
// the AST dict.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/value.hpp"
#include "opl/plain_rows.hpp"

namespace zarvo::bind {

namespace py = pybind11;

struct ParsedModel {
  Value ast;
  // Rows kept as numbers beside `ast` (parse_model(..., plain_rows=True)):
  // only the sparse back end's build reads `ast` with them; every other
  // reader gets tree(), which holds them as nodes.
  opl::PlainRowsPtr rows;

  const Value& tree() {
    if (rows && !rows->empty()) {
      ast = opl::with_plain_rows(ast, *rows);
      rows.reset();
    }
    return ast;
  }
};

// The whole tree of a ParsedModel, or nullptr when `obj` is anything else.
const Value* held_ast(py::handle obj);
// The ParsedModel itself (its tree and rows as they are), or nullptr.
ParsedModel* held_model(py::handle obj);

// The text of the type error of an argument of another type than `expected`:
// "Argument 'ast' has incorrect type (expected dict, got list)".
inline std::string argument_type_error(const char* name, const char* expected, py::handle given) {
  return std::string("Argument '") + name + "' has incorrect type (expected " + expected + ", got " +
         Py_TYPE(given.ptr())->tp_name + ")";
}

}  // namespace zarvo::bind
