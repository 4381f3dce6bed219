// TupleSetHelper for Python: the class of zarvo.tuple_domains with its two
// static operations over the native implementation.
#include <pybind11/pybind11.h>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "core/tuple_sets.hpp"

namespace zarvo::bind {

namespace {

// Deep or self-containing members end in a clear error, not a stack overflow
// (the native conversion's limit and words).
constexpr int kMaxDepth = 1000;

// The entry of a mapping under a text key, or null.
PyObject* entry_of(py::handle mapping, const char* key) { return PyDict_GetItemString(mapping.ptr(), key); }

// A member with its tuple literals turned into tuples at every depth, on the
// Python objects themselves: a leaf (a number, a text, a mapping without
// "elements", any other object) is the caller's own object, not a copy.
py::object convert(py::handle val, int depth) {
  if (depth > kMaxDepth) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting a tuple");
    throw py::error_already_set();
  }
  py::handle components;
  if (PyDict_Check(val.ptr())) {
    PyObject* elements = entry_of(val, "elements");
    if (elements == nullptr) return py::reinterpret_borrow<py::object>(val);
    components = elements;
  } else if (PyList_Check(val.ptr()) || PyTuple_Check(val.ptr())) {
    components = val;
  } else {
    return py::reinterpret_borrow<py::object>(val);
  }
  // Held while it is walked: converting an item cannot free the list.
  const py::object held = py::reinterpret_borrow<py::object>(components);
  py::list out;
  for (py::handle item : py::iter(held)) out.append(convert(item, depth + 1));
  return py::tuple(out);
}

// The members, iterated as Python iterates the list (a text yields its
// characters, a mapping its keys), each converted.
py::list convert_members(py::handle members) {
  const py::object held = py::reinterpret_borrow<py::object>(members);
  py::list out;
  for (py::handle item : py::iter(held)) out.append(convert(item, 1));
  return out;
}

// The first of "elements" and "value" that the mapping has, or null.
PyObject* member_list(py::handle mapping) {
  if (PyObject* e = entry_of(mapping, "elements")) return e;
  return entry_of(mapping, "value");
}

// The native lookup, which also raises the errors of arguments of the wrong
// shape. Only the set's own data entry and the AST's declarations take part,
// so only they are converted; the rest of a large data dictionary or model is
// never copied.
py::object native_tuple_set(py::handle set_name, py::handle ast, py::handle data_dict) {
  Value data;
  if (PyDict_Check(data_dict.ptr())) {
    data = Value::dict();
    PyObject* entry = PyDict_GetItemWithError(data_dict.ptr(), set_name.ptr());
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (entry != nullptr) data.as_dict().set(to_value(set_name), to_value(entry));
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

bool is_set_kind(PyObject* type) {
  if (type == nullptr || !PyUnicode_Check(type)) return false;
  return PyUnicode_CompareWithASCIIString(type, "set") == 0 ||
         PyUnicode_CompareWithASCIIString(type, "set_of_tuples") == 0 ||
         PyUnicode_CompareWithASCIIString(type, "set_of_tuples_external") == 0;
}

py::object get_tuple_set(py::handle set_name, py::handle ast, py::handle data_dict) {
  // The members are taken from the caller's objects: a member that is a leaf
  // comes back as the very object the data or the declaration holds. Any
  // argument of another shape than the lookup walks goes to the native
  // lookup, which raises its error.
  if (!PyDict_Check(data_dict.ptr())) return native_tuple_set(set_name, ast, data_dict);
  PyObject* entry = PyDict_GetItemWithError(data_dict.ptr(), set_name.ptr());
  if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (entry != nullptr) {
    const py::object held = py::reinterpret_borrow<py::object>(entry);
    if (PyDict_Check(entry)) {
      // A mapping without a member list (a keyed parameter, say) is not a
      // set: the declarations decide.
      if (PyObject* members = member_list(held)) return convert_members(members);
    } else if (PyList_Check(entry) || PyTuple_Check(entry)) {
      return convert_members(held);
    } else {
      // A data entry that is no container is the answer itself.
      return held;
    }
  }
  if (!PyDict_Check(ast.ptr())) return native_tuple_set(set_name, ast, data_dict);
  PyObject* decls = PyDict_GetItemString(ast.ptr(), "declarations");
  if (decls == nullptr) return py::list();
  const py::object held_decls = py::reinterpret_borrow<py::object>(decls);
  if (!PyList_Check(decls) && !PyTuple_Check(decls)) return native_tuple_set(set_name, ast, data_dict);
  const Value wanted = to_value(set_name);
  for (py::handle decl : held_decls) {
    if (!PyDict_Check(decl.ptr())) return native_tuple_set(set_name, ast, data_dict);
    PyObject* name = entry_of(decl, "name");
    if (!(name ? to_value(name) == wanted : wanted.is_none())) continue;
    if (!is_set_kind(entry_of(decl, "type"))) continue;
    if (PyObject* members = member_list(decl)) return convert_members(members);
  }
  return py::list();
}

py::object to_tuple_recursive(py::handle val) { return convert(val, 0); }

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
