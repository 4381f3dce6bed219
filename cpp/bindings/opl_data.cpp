// zarvo._native.parse_data: .dat text -> data dictionary; resolve_computed_data:
// the sets and arrays a model computes from its data, given as data.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "bindings/parsed_model.hpp"
#include "core/errors.hpp"
#include "opl/computed_data.hpp"
#include "opl/data_parser.hpp"

namespace zarvo::bind {

namespace {

// Whether an AST given as dicts declares anything computed from its data,
// read without converting the whole tree.
bool computed_in_dict(const py::object& ast) {
  if (!py::isinstance<py::dict>(ast)) return true;  // let the conversion report it
  py::dict as_dict = ast.cast<py::dict>();
  if (!as_dict.contains("declarations")) return false;
  for (py::handle decl : as_dict["declarations"]) {
    if (!py::isinstance<py::dict>(decl)) continue;
    py::dict d = py::reinterpret_borrow<py::dict>(decl);
    if (!d.contains("type")) continue;
    const std::string type = py::str(d["type"]);
    if (opl::is_computed_kind(type)) return true;
    // Only the parts that can hold an aggregate end are converted.
    Value ends = Value::dict();
    for (const char* key : {"type", "start", "end", "dimensions"})
      if (d.contains(key)) ends.as_dict().set(std::string_view(key), to_value(d[key]));
    if (opl::has_aggregate_ends(ends)) return true;
  }
  return false;
}

}  // namespace

void init_opl_data(py::module_& m) {
  m.def(
      "parse_data",
      [](const std::string& text, py::object ast) {
        // Only the declarations shape the data; the rest of the AST (the
        // constraints) need not be converted.
        Value decls;
        if (const ParsedModel* held = held_model(ast)) {
          Value view = Value::dict();
          if (const Value* found = held->ast.get("declarations")) view.as_dict().set("declarations", *found);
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
          data = opl::parse_data(without_byte_order_mark(text), decls);
        }
        return to_python(data);
      },
      py::arg("text"), py::arg("ast") = py::none(),
      "Parse .dat text into the data dictionary; with the model AST, shape each entry by its declaration.");
  m.def(
      "resolve_computed_data",
      [](const py::object& ast, const py::object& data) -> py::tuple {
        ParsedModel* model = held_model(ast);
        if (!model && !computed_in_dict(ast)) return py::make_tuple(ast, data.is_none() ? py::dict() : data);
        // The declarations decide; a held model's rows become nodes only when it is resolved.
        if (model && !opl::has_computed_data(model->ast)) return py::make_tuple(ast, data.is_none() ? py::dict() : data);
        const Value* held = model ? &model->tree() : nullptr;
        Value a = held ? *held : to_value(ast);
        if (!opl::has_computed_data(a)) return py::make_tuple(ast, data.is_none() ? py::dict() : data);
        Value d = data.is_none() ? Value::dict() : to_value(data);
        opl::ResolvedModel out;
        {
          py::gil_scoped_release unlocked;
          out = opl::resolve_computed_data(a, d);
        }
        // The model comes back the way it was given: held in the core or as dicts.
        py::object resolved = held ? py::cast(ParsedModel{std::move(out.ast), nullptr}) : to_python(out.ast);
        return py::make_tuple(resolved, to_python(out.data));
      },
      py::arg("ast"), py::arg("data") = py::none(),
      "Work out the sets and arrays that the model computes from its data (set operations, "
      "comprehensions, arrays of sets): returns (ast, data) with each given as data; a model "
      "with none comes back as it was given.");
}

}  // namespace zarvo::bind
