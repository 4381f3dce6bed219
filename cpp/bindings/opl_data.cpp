// zarvo._native.parse_data: .dat text -> data dictionary; resolve_computed_data:
// the sets and arrays a model computes from its data, given as data.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "opl/computed_data.hpp"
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
          data = opl::parse_data(text, decls);
        }
        return to_python(data);
      },
      py::arg("text"), py::arg("ast") = py::none(),
      "Parse .dat text into the data dictionary; with the model AST, shape each entry by its declaration.");
  m.def(
      "resolve_computed_data",
      [](const py::object& ast, const py::object& data) {
        Value a = to_value(ast);
        Value d = data.is_none() ? Value::dict() : to_value(data);
        opl::ResolvedModel out;
        {
          py::gil_scoped_release unlocked;
          out = opl::resolve_computed_data(a, d);
        }
        return py::make_tuple(to_python(out.ast), to_python(out.data));
      },
      py::arg("ast"), py::arg("data") = py::none(),
      "Work out the sets and arrays that the model computes from its data (set operations, "
      "comprehensions, arrays of sets): returns (ast, data) with each given as data.");
}

}  // namespace zarvo::bind
