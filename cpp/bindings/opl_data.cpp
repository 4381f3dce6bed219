// zarvo._native.parse_data: .dat text -> data dictionary.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "core/errors.hpp"
#include "opl/data_parser.hpp"

namespace zarvo::bind {

void init_opl_data(py::module_& m) {
  m.def(
      "parse_data",
      [](const std::string& text, py::object ast) {
        // Only the declarations shape the data; the rest of the AST (the
        // constraints) need not be converted.
        Value decls;
        if (!ast.is_none()) {
          if (!py::isinstance<py::dict>(ast)) throw py::type_error("ast must be a dict or None");
          py::dict as_dict = ast.cast<py::dict>();
          Value view = Value::dict();
          if (as_dict.contains("declarations"))
            view.as_dict().set("declarations", to_value(as_dict["declarations"]));
          decls = view;
        }
        Value data;
        {
          py::gil_scoped_release unlocked;
          data = opl::parse_data(without_byte_order_mark(text), decls);
        }
        return to_python(data);
      },
      py::arg("text"), py::arg("ast") = py::none(),
      "Parse .dat text into the data dictionary; with the model AST, shape each entry by its declaration.");
  m.def(
      "_data_lines",
      [](const std::string& text) {
        // Read again only when an error needs a line: the data dictionary
        // itself carries no lines.
        py::dict out;
        std::vector<opl::DatAssignment> assignments;
        try {
          py::gil_scoped_release unlocked;
          assignments = opl::parse_dat(without_byte_order_mark(text));
        } catch (const SemanticError&) {
          return out;  // text that does not parse has no lines to give
        }
        for (const opl::DatAssignment& a : assignments)
          if (!out.contains(a.name.c_str())) out[str_to_python(a.name)] = a.line;
        return out;
      },
      py::arg("text"), "The line of each entry of .dat text, by name (empty when the text does not parse).");
}

}  // namespace zarvo::bind
