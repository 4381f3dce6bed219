// SciPyCSCCodeGenerator for Python (module zarvo.sparse_backend). The class
// derives from SciPyCodeGeneratorBase in C++ and in Python, and inherits its
// read-only state attributes; the dense matrices are built from the sparse
// rows only when Python reads them.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "core/logging.hpp"
#include "sparse/generator.hpp"
#include "sparse/script_text.hpp"

namespace zarvo::bind {

namespace {

using sparse::SciPyCSCCodeGenerator;

// Forwards the back end's messages to the module logger. Whether a level is
// enabled is asked once per build by the generator.
class PyLogSink : public LogSink {
 public:
  bool enabled(int level) const override {
    py::gil_scoped_acquire gil;
    return logger().attr("isEnabledFor")(level).cast<bool>();
  }
  void log(int level, const std::string& message) override {
    py::gil_scoped_acquire gil;
    logger().attr("log")(level, message);
  }

 private:
  static py::object logger() { return py::module_::import("logging").attr("getLogger")("zarvo.sparse_backend"); }
};

LogSink* module_sink() {
  static LogSink* sink = new PyLogSink();  // lives as long as the process
  return sink;
}

py::object default_logger() {
  py::module_ logging = py::module_::import("logging");
  py::object logger = logging.attr("getLogger")("SciPyCSCCodeGenerator");
  if (!logger.attr("hasHandlers")().cast<bool>()) {
    py::object handler = logging.attr("StreamHandler")();
    handler.attr("setFormatter")(logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s"));
    logger.attr("addHandler")(handler);
  }
  logger.attr("setLevel")(logging.attr("INFO"));
  return logger;
}

py::list number_list(const std::vector<double>& v) {
  py::list out;
  for (double x : v) out.append(py::float_(x));
  return out;
}

py::tuple csr_triple(const sparse::CsrMatrix& m) {
  py::list data, indices, indptr;
  for (double x : m.data) data.append(py::float_(x));
  for (auto k : m.indices) indices.append(py::int_(k));
  for (auto k : m.indptr) indptr.append(py::int_(k));
  return py::make_tuple(data, indices, indptr);
}

py::object to_linear_problem(const sparse::ProblemSnapshot& p) {
  py::object cls = py::module_::import("zarvo.linear_problem").attr("LinearProblem");
  py::list names, bounds, integrality;
  for (const auto& n : p.var_names) names.append(py::str(n));
  for (const auto& b : p.bounds) {
    py::list pair;
    pair.append(to_python(b.lower));
    pair.append(to_python(b.upper));
    bounds.append(pair);
  }
  for (int f : p.integrality) integrality.append(py::int_(f));
  return cls.attr("from_csr")(py::arg("sense") = p.sense, py::arg("var_names") = names, py::arg("bounds") = bounds,
                              py::arg("integrality") = integrality, py::arg("c") = number_list(p.c),
                              py::arg("A_eq") = csr_triple(p.A_eq), py::arg("b_eq") = number_list(p.b_eq),
                              py::arg("A_ub") = csr_triple(p.A_ub), py::arg("b_ub") = number_list(p.b_ub),
                              py::arg("objective_offset") = p.objective_offset);
}

}  // namespace

void init_sparse(py::module_& m) {
  using Gen = SciPyCSCCodeGenerator;
  py::class_<Gen, sparse::SciPyCodeGeneratorBase> cls(m, "SciPyCSCCodeGenerator", py::dynamic_attr(),
                                                      "Sparse (CSR) SciPy/HiGHS code generator.");
  cls.attr("__module__") = "zarvo.sparse_backend";

  cls.def(py::init([](py::handle ast, py::handle data_dict) {
            if (!PyDict_CheckExact(ast.ptr()))
              throw py::type_error(std::string("ast must be a dict, got ") + Py_TYPE(ast.ptr())->tp_name);
            if (!data_dict.is_none() && !PyDict_CheckExact(data_dict.ptr()))
              throw py::type_error(std::string("data_dict must be a dict or None, got ") +
                                   Py_TYPE(data_dict.ptr())->tp_name);
            // One conversion for both, so that objects shared between the
            // model and the data stay shared.
            ToValue convert;
            Value ast_value = convert(ast);
            Value data_value = convert(data_dict);
            return std::make_unique<Gen>(std::move(ast_value), data_value, module_sink());
          }),
          py::arg("ast"), py::arg("data_dict") = py::none());
  py::object native_init = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [native_init](py::object self, py::object ast, py::object data_dict, py::object logger) {
        if (!PyDict_CheckExact(ast.ptr()))
          throw py::type_error(std::string("ast must be a dict, got ") + Py_TYPE(ast.ptr())->tp_name);
        if (!data_dict.is_none() && !PyDict_CheckExact(data_dict.ptr()))
          throw py::type_error(std::string("data_dict must be a dict or None, got ") +
                               Py_TYPE(data_dict.ptr())->tp_name);
        py::object kept_logger = logger.is_none() ? default_logger() : logger;
        native_init(self, ast, data_dict);
        py::dict own = self.attr("__dict__");
        own["logger"] = kept_logger;
        own["ast"] = ast;  // the caller's object itself
      },
      py::name("__init__"), py::is_method(cls), py::arg("ast"), py::arg("data_dict") = py::none(),
      py::arg("logger") = py::none());

  cls.def("generate_code", &Gen::generate_code, "Return the whole SciPy/HiGHS script as one text.");
  cls.def("build_problem", [](Gen& g) { return to_linear_problem(g.build_problem()); },
          "Run the build phases and return the problem as a LinearProblem.");

  cls.def_property_readonly("A_eq", [](const Gen& g) { return to_python(sparse::dense_rows(g.eq_rows, g.var_names.size())); });
  cls.def_property_readonly("A_ub", [](const Gen& g) { return to_python(sparse::dense_rows(g.ub_rows, g.var_names.size())); });
  cls.def_property_readonly("obj_const_offset", [](const Gen& g) { return g.obj_const_offset; });
  cls.def_property_readonly("aux_created", [](const Gen& g) {
    if (!g.aux_created) throw py::attribute_error("'SciPyCSCCodeGenerator' object has no attribute 'aux_created'");
    py::list out;
    for (const std::string& name : *g.aux_created) out.append(py::str(name));
    return out;
  });
  cls.def_property_readonly("_comparison_truth_cache", [](const Gen& g) { return to_python(g.comparison_truth_cache); });
  cls.def_property_readonly("_bool_subtree_cache", [](const Gen& g) { return to_python(g.bool_subtree_cache); });

  cls.def("_emit_python_expr",
          [](const Gen& g, py::handle expr, py::handle env) {
            const Value* types = g.tuple_types ? &*g.tuple_types : nullptr;
            return sparse::emit_python_expr(to_value(expr), to_value(env), types);
          },
          py::arg("expr"), py::arg("env") = py::none());
  auto symbolic = [](const Gen& g, py::handle expr) {
    const Value* types = g.tuple_types ? &*g.tuple_types : nullptr;
    return sparse::emit_symbolic_expr(to_value(expr), types);
  };
  cls.def("_emit_symbolic_expr", symbolic, py::arg("expr"));
  cls.def("_traverse_expression", symbolic, py::arg("expr"));
}

}  // namespace zarvo::bind
