// zarvo._native.parse_data: .dat text -> data dictionary.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "bindings/parsed_model.hpp"
#include "opl/data_parser.hpp"

namespace zarvo::bind {

void init_opl_data(py::module_& m) {
  m.def(
      "parse_data",
      [](const std::string& text, py::object ast) {
        // Only the declarations shape the data; the rest of the AST (the
        // constraints) need not be converted.
        Value decls;
        if (const Value* held = held_ast(ast)) {
          Value view = Value::dict();
          if (const Value* found = held->get("declarations")) view.as_dict().set("declarations", *found);
          decls = view;
        } else if (!ast.is_none()) {
          if (!py::isinstance<py::dict>(ast)) throw py::type_error("ast must be a dict, a ParsedModel or None");
          py::dict as_dict = ast.cast<py::dict>();
          Value view = Value::dict();
          if (as_dict.contains("declarations"))
            view.as_dict().set("declarations", to_value(as_dict["declarations"]));
          decls = view;
        }
        Value data;
        {
          py::gil_scoped_release unlocked;
          data = opl::parse_data(text, decls);
        }
        return to_python(data);
      },
      py::arg("text"), py::arg("ast") = py::none(),
      "Parse .dat text into the data dictionary; with the model AST, shape each entry by its declaration.");
}

}  // namespace zarvo::bind
