// TupleSetHelper for Python: the class of zarvo.tuple_domains with its two
// static operations over the native implementation.
#include <pybind11/pybind11.h>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "core/tuple_sets.hpp"

namespace zarvo::bind {

namespace {

bool is_container(py::handle obj) {
  return PyDict_Check(obj.ptr()) || PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr());
}

py::object get_tuple_set(py::handle set_name, py::handle ast, py::handle data_dict) {
  // Only the set's own data entry and the AST's declarations take part, so
  // only they are converted; the rest of a large data dictionary or model is
  // never copied. A data entry that is no container is the answer itself and
  // goes back untouched, whatever its type.
  Value data;
  if (PyDict_Check(data_dict.ptr())) {
    data = Value::dict();
    PyObject* entry = PyDict_GetItemWithError(data_dict.ptr(), set_name.ptr());
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (entry != nullptr) {
      if (!is_container(entry)) return py::reinterpret_borrow<py::object>(entry);
      data.as_dict().set(to_value(set_name), to_value(entry));
    }
  } else {
    data = to_value(data_dict);
  }
  Value tree;
  if (PyDict_Check(ast.ptr())) {
    tree = Value::dict();
    PyObject* decls = PyDict_GetItemString(ast.ptr(), "declarations");
    if (decls != nullptr) tree.as_dict().set("declarations", to_value(decls));
  } else {
    tree = to_value(ast);
  }
  return to_python(TupleSetHelper::get_tuple_set(to_value(set_name), tree, data));
}

py::object to_tuple_recursive(py::handle val) {
  // Leaves are returned as they are, whatever their type.
  if (!is_container(val)) return py::reinterpret_borrow<py::object>(val);
  return to_python(TupleSetHelper::to_tuple_recursive(to_value(val)));
}

}  // namespace

void init_tuple_sets(py::module_& m) {
  py::class_<TupleSetHelper> cls(m, "TupleSetHelper",
                                 "Materialises the members of a set as plain values and tuples.");
  cls.attr("__module__") = "zarvo.tuple_domains";
  cls.def_static("get_tuple_set", &get_tuple_set, py::arg("set_name"), py::arg("ast"),
                 py::arg("data_dict"),
                 "The members of a set, from the data first, then from its declaration.");
  cls.def_static("_to_tuple_recursive", &to_tuple_recursive, py::arg("val"),
                 "Turn tuple literals (mappings with 'elements', lists, tuples) into tuples.");
}

}  // namespace zarvo::bind
