// SciPyCodeGeneratorBase for Python (module zarvo.sparse_base). Generators
// that derive from it in C++ bind with py::class_<Derived,
// SciPyCodeGeneratorBase> and inherit the read-only state attributes below,
// which convert the C++ state to Python objects on each read.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "bindings/columns.hpp"
#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "sparse/base.hpp"

namespace zarvo::bind {

namespace {

using sparse::SciPyCodeGeneratorBase;
using Base = SciPyCodeGeneratorBase;

py::str text(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::list texts(const std::vector<std::string>& v) {
  py::list out;
  for (const std::string& s : v) out.append(text(s));
  return out;
}

py::list floats(const std::vector<double>& v) {
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

py::list rows(const std::vector<std::vector<double>>& m) {
  py::list out;
  for (const auto& row : m) out.append(floats(row));
  return out;
}

[[noreturn]] void absent(py::handle self, const char* name) {
  std::string type = py::str(py::type::handle_of(self).attr("__name__"));
  throw py::attribute_error("'" + type + "' object has no attribute '" + name + "'");
}

using Getter = py::object (*)(const Base&, py::handle self);

// Attribute name and its conversion, in the order the constructor sets them.
const std::pair<const char*, Getter> kStateAttributes[] = {
    {"ast", [](const Base& b, py::handle) -> py::object { return to_python(b.ast); }},
    {"data_dict", [](const Base& b, py::handle) -> py::object { return to_python(b.data_dict); }},
    {"scipy_code_lines", [](const Base& b, py::handle) -> py::object { return texts(b.scipy_code_lines); }},
    {"indent_level", [](const Base& b, py::handle) -> py::object { return py::int_(b.indent_level); }},
    {"var_names", [](const Base& b, py::handle) -> py::object { return texts(b.var_names.spelled()); }},
    {"var_indices",
     [](const Base& b, py::handle) -> py::object {
       py::dict out;
       for (const auto& [name, index] : b.var_indices.items()) out[text(name)] = py::int_(index);
       return out;
     }},
    {"bounds", [](const Base& b, py::handle) -> py::object { return bound_pairs(b.bounds); }},
    {"c", [](const Base& b, py::handle) -> py::object { return floats(b.c); }},
    {"A_eq", [](const Base& b, py::handle) -> py::object { return rows(b.A_eq); }},
    {"b_eq", [](const Base& b, py::handle) -> py::object { return floats(b.b_eq); }},
    {"A_ub", [](const Base& b, py::handle) -> py::object { return rows(b.A_ub); }},
    {"b_ub", [](const Base& b, py::handle) -> py::object { return floats(b.b_ub); }},
    {"results_varname", [](const Base& b, py::handle) -> py::object { return text(b.results_varname); }},
    {"integrality",
     [](const Base& b, py::handle self) -> py::object {
       if (!b.integrality) absent(self, "integrality");
       py::list out;
       for (int flag : *b.integrality) out.append(py::int_(flag));
       return out;
     }},
    {"tuple_types",
     [](const Base& b, py::handle self) -> py::object {
       if (!b.tuple_types) absent(self, "tuple_types");
       return to_python(*b.tuple_types);
     }},
};

}  // namespace

void init_sparse_base(py::module_& m) {
  py::class_<Base> cls(m, "SciPyCodeGeneratorBase", py::dynamic_attr(),
                       "Abstract base class for SciPy code generators.\n"
                       "Subclasses must implement the required methods.");
  cls.attr("__module__") = "zarvo.sparse_base";

  // A direct instance never changes its state after construction, so its
  // constructor also stores the state as Python objects in the instance
  // __dict__, in the order it sets them, and the attributes return those:
  // `ast`, and `data_dict` when it was used as given, are then the caller's
  // very objects (entries added through the object reach the caller), and
  // lists read from the object are the same list each time. The C++ side
  // holds converted copies for generators that derive in C++; changes made
  // to the Python objects are not written back to it. Instances of C++
  // derived generators have no such entries and read their C++ state.
  for (const auto& [name, get] : kStateAttributes) {
    cls.def_property_readonly(name, [name = name, get = get](py::object self) -> py::object {
      py::dict own = self.attr("__dict__");
      PyObject* kept = PyDict_GetItemString(own.ptr(), name);
      if (kept != nullptr) return py::reinterpret_borrow<py::object>(kept);
      return get(self.cast<const Base&>(), self);
    });
  }

  cls.def(py::init([](py::handle ast, py::handle data_dict) {
            return std::make_unique<Base>(to_value(ast), to_value(data_dict));
          }),
          py::arg("ast"), py::arg("data_dict") = py::none());
  py::object native_init = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [native_init](py::object self, py::object ast, py::object data_dict) {
        native_init(self, ast, data_dict);
        const Base& state = self.cast<const Base&>();
        py::dict own = self.attr("__dict__");
        for (const auto& [name, get] : kStateAttributes) own[name] = get(state, self);
        own["ast"] = ast;
        if (PyObject_IsTrue(data_dict.ptr()) == 1) own["data_dict"] = data_dict;
      },
      py::name("__init__"), py::is_method(cls), py::arg("ast"), py::arg("data_dict") = py::none());

  cls.def("generate_code", &Base::generate_code,
          "Return the whole solver script as one text. Subclasses must implement it.");
}

py::list bound_pairs(const std::vector<sparse::ColumnBounds>& bounds) {
  py::list out;
  for (const auto& bound : bounds) {
    py::list pair;
    pair.append(to_python(bound.lower));
    pair.append(to_python(bound.upper));
    out.append(pair);
  }
  return out;
}

}  // namespace zarvo::bind
