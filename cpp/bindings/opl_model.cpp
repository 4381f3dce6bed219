// zarvo._native.parse_model: the .mod parser, returning the model AST as
// plain Python dicts and lists.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "opl/model_parser.hpp"

namespace zarvo::bind {

void init_opl_model(py::module_& m) {
  m.def(
      "parse_model",
      [](const py::str& text, const py::object& notes) {
        // Lone surrogates cannot be UTF-8; passing them through lets the
        // lexer report them as an illegal character with their line.
        std::string utf8 = text.attr("encode")("utf-8", "surrogatepass").cast<std::string>();
        Value ast;
        std::vector<opl::ParseNote> read_notes;
        {
          py::gil_scoped_release release;
          ast = opl::parse_model(without_byte_order_mark(utf8), &read_notes);
        }
        if (!notes.is_none()) {
          py::list out = notes.cast<py::list>();
          for (const opl::ParseNote& n : read_notes) out.append(py::make_tuple(n.line, n.text));
        }
        return to_python(ast);
      },
      py::arg("text"), py::arg("notes") = py::none(),
      "Parse a .mod model text into the model AST (dict with 'declarations', 'objective', "
      "'constraints'). Raises SemanticError on any syntax or semantic problem. When `notes` is a "
      "list, (line, text) pairs are appended to it for what was read and left out (scripting "
      "blocks, `using` headers).");
}

}  // namespace zarvo::bind
