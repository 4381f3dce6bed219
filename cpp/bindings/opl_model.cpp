// zarvo._native.parse_model: the .mod parser, returning the model AST as
// plain Python dicts and lists.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "opl/model_parser.hpp"

namespace zarvo::bind {

void init_opl_model(py::module_& m) {
  m.def(
      "parse_model",
      [](const std::string& text) {
        Value ast;
        {
          py::gil_scoped_release release;
          ast = opl::parse_model(text);
        }
        return to_python(ast);
      },
      py::arg("text"),
      "Parse a .mod model text into the model AST (dict with 'declarations', 'objective', "
      "'constraints'). Raises SemanticError on any syntax or semantic problem.");
}

}  // namespace zarvo::bind
