// Python-visible hooks of the value core: the printed forms and number
// parsing, exposed so that they can be checked against Python itself.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "core/pyformat.hpp"

namespace zarvo::bind {

void init_core(py::module_& m) {
  m.def("_py_repr", [](py::handle o) { return py_repr(to_value(o)); });
  m.def("_py_str", [](py::handle o) { return str_to_python(py_str(to_value(o))); });
  m.def("_json_dumps", [](py::handle o, bool cli) {
    return json_dumps(to_value(o), cli ? JsonStyle::CliPretty : JsonStyle::Compact);
  }, py::arg("obj"), py::arg("cli") = false);
  m.def("_parse_int", [](py::str s) { return parse_py_int(utf8_of(s)); });
  m.def("_parse_float", [](py::str s) { return parse_py_float(utf8_of(s)); });
  m.def("_roundtrip", [](py::handle o) { return to_python(to_value(o)); });
}

}  // namespace zarvo::bind
