// zarvo._native.parse_model: the .mod parser, returning the model AST as
// plain Python dicts and lists, or held in the core (ParsedModel).
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "bindings/parsed_model.hpp"
#include "opl/model_parser.hpp"

namespace zarvo::bind {

ParsedModel* held_model(py::handle obj) {
  if (!py::isinstance<ParsedModel>(obj)) return nullptr;
  return &obj.cast<ParsedModel&>();
}

const Value* held_ast(py::handle obj) {
  ParsedModel* held = held_model(obj);
  return held ? &held->tree() : nullptr;
}

void init_opl_model(py::module_& m) {
  py::class_<ParsedModel>(m, "ParsedModel",
                          "A parsed model held in the core; the generators and parse_data take it as `ast`.")
      .def("to_dict", [](ParsedModel& held) { return to_python(held.tree()); },
           "The model AST as Python dicts and lists (what parse_model returns).");

  m.def(
      "parse_model",
      [](const py::str& text, const py::object& notes, bool held, const py::object& progress,
         double progress_every, bool plain_rows) -> py::object {
        // Lone surrogates cannot be UTF-8; passing them through lets the
        // lexer report them as an illegal character with their line.
        Value ast;
        // Rows kept as numbers only for a model held in the core (to_dict
        // and the other back ends get them as nodes).
        std::shared_ptr<opl::PlainRowStore> rows = held && plain_rows ? std::make_shared<opl::PlainRowStore>() : nullptr;
        std::vector<opl::ParseNote> read_notes;
        opl::ParseProgress report;
        if (!progress.is_none()) {
          // The parse runs without the GIL; each line takes it back for the call.
          report.sink = [&progress](const std::string& line) {
            py::gil_scoped_acquire gil;
            progress(str_to_python(line));
          };
          report.every_seconds = progress_every;
        }
        {
          // The str's own UTF-8 form when it has one (`text` keeps it alive),
          // else a copy with lone surrogates kept.
          std::string copy;
          Py_ssize_t size = 0;
          const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
          std::string_view utf8;
          if (data) {
            utf8 = std::string_view(data, static_cast<std::size_t>(size));
          } else {
            PyErr_Clear();
            copy = utf8_of(text);
            utf8 = copy;
          }
          py::gil_scoped_release release;
          ast = opl::parse_model(without_byte_order_mark(utf8), &read_notes, progress.is_none() ? nullptr : &report,
                                 rows.get());
        }
        if (!notes.is_none()) {
          py::list out = notes.cast<py::list>();
          for (const opl::ParseNote& n : read_notes) out.append(py::make_tuple(n.line, n.text));
        }
        if (held) return py::cast(ParsedModel{std::move(ast), rows && !rows->empty() ? std::move(rows) : nullptr});
        return to_python(ast);
      },
      py::arg("text"), py::arg("notes") = py::none(), py::kw_only(), py::arg("held") = false,
      py::arg("progress") = py::none(), py::arg("progress_every") = 2.0, py::arg("plain_rows") = false,
      "Parse a .mod model text into the model AST (dict with 'declarations', 'objective', "
      "'constraints'). Raises SemanticError on any syntax or semantic problem. When `notes` is a "
      "list, (line, text) pairs are appended to it for what was read and left out (scripting "
      "blocks, `using` headers). With `held`, the model stays in the core and a ParsedModel is "
      "returned. `progress`, a callable, receives a line on the parse's progress at most every "
      "`progress_every` seconds. With `held` and `plain_rows`, rows written out one by one are "
      "kept as numbers for the sparse back end's build (every other reader gets them as nodes).");
}

}  // namespace zarvo::bind
