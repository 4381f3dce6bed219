// GurobiCodeGenerator for Python (module zarvo.gurobi_backend): the
// constructor, generate_code() and read access to the generator's state. A
// field that no section has created yet raises AttributeError.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "bindings/parsed_model.hpp"
#include "bindings/log_sink.hpp"
#include "gurobi/generator.hpp"

namespace zarvo::bind {

namespace {

using gurobi::GurobiCodeGenerator;

// Created on the first call and shared by all generators built here; it is never deleted, so the
// raw pointer that a generator receives cannot dangle.
LogSink* gurobi_sink() {
  static LogSink* sink = new PyLogSink("zarvo.gurobi_backend");  // lives as long as the process
  return sink;
}

// Because the type is AttributeError, hasattr() gives False and getattr() with a default returns
// that default for a field not yet created.
[[noreturn]] void missing(const char* attribute) {
  throw py::attribute_error(std::string("'GurobiCodeGenerator' object has no attribute '") + attribute + "'");
}

// Builds a new Python set on each call, so changes made to it do not reach the generator's own
// names.
py::object name_set(const std::unordered_set<std::string>& names) {
  py::set out;
  for (const std::string& name : names) out.add(str_to_python(name));
  return out;
}

}  // namespace

void init_gurobi(py::module_& m) {
  using Gen = GurobiCodeGenerator;
  // dynamic_attr gives each instance a __dict__, which the __init__ wrapper below needs in order
  // to store "ast".
  py::class_<Gen> cls(m, "GurobiCodeGenerator", py::dynamic_attr());
  cls.attr("__module__") = "zarvo.gurobi_backend";
  m.attr("GUROBI_EPS") = gurobi::EPS;
  m.attr("GUROBI_EQ_TOL") = gurobi::EQ_TOL;

  // Accepts either a model already held in the core or a plain dict; both arguments are
  // type-checked before the conversion of either one starts.
  cls.def(py::init([](py::handle ast, py::handle data_dict) {
            const Value* held = held_ast(ast);
            if (!held && !PyDict_Check(ast.ptr()))
              throw py::type_error(argument_type_error("ast", "dict", ast));
            if (!data_dict.is_none() && !PyDict_Check(data_dict.ptr()))
              throw py::type_error(argument_type_error("data_dict", "dict", data_dict));
            // One converter serves both arguments, so its memo spans them: a container reachable
            // from both ast and data_dict becomes a single shared Value.
            ToValue convert;
            Value ast_value = held ? *held : convert(ast);
            Value data_value = convert(data_dict);
            return std::make_unique<Gen>(std::move(ast_value), data_value, gurobi_sink());
          }),
          py::arg("ast"), py::arg("data_dict") = py::none());
  // The native __init__ is fetched before the attribute is replaced; looked up later, the name
  // would find the wrapper, which would then call itself.
  py::object native_init = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [native_init](py::object self, py::object ast, py::object data_dict) {
        // Construction comes first: if it raises, nothing is stored on the instance.
        native_init(self, ast, data_dict);
        py::dict own = self.attr("__dict__");
        own["ast"] = ast;  // the caller's object itself
      },
      py::name("__init__"), py::is_method(cls), py::arg("ast"), py::arg("data_dict") = py::none());

  cls.def("generate_code", [](Gen& g) { return str_to_python(g.generate_code()); });

  // Converted afresh on each read, so editing the returned dict leaves the generator's data
  // unchanged.
  cls.def_property_readonly("data_dict", [](const Gen& g) { return to_python(g.data_dict); });
  cls.def_property_readonly("gurobi_code_lines", [](const Gen& g) {
    py::list out;
    for (const std::string& line : g.gurobi_code_lines) out.append(str_to_python(line));
    return out;
  });
  cls.def_property_readonly("_model_line_marks", [](const Gen& g) {
    // Where the lines of each declaration, the objective and each constraint
    // begin in the script: packed native 64-bit pairs (first script line,
    // model line or 0 when there is none), some bytes per constraint instead
    // of a Python tuple each.
    std::vector<std::int64_t> packed;
    packed.reserve(2 * g.model_line_marks().size());
    for (const auto& [script_line, model_line] : g.model_line_marks()) {
      packed.push_back(script_line);
      packed.push_back(model_line.is_int() ? model_line.as_int() : 0);
    }
    // The marks (12, 3) and (15, no line) pack as 12, 3, 15, 0, which makes 32 bytes. py::bytes
    // copies the buffer, so the vector may go away on return; a reader must unpack signed 64-bit
    // integers in native byte order.
    return py::bytes(reinterpret_cast<const char*>(packed.data()), packed.size() * sizeof(std::int64_t));
  });
  cls.def_property_readonly("indent_level", [](const Gen& g) { return g.indent_level; });
  cls.def_property_readonly("gurobi_var_map", [](const Gen& g) { return to_python(g.gurobi_var_map); });
  cls.def_property_readonly("_active_label_name_expr", [](const Gen& g) { return to_python(g.active_label_name_expr); });
  cls.def_property_readonly("tuple_types", [](const Gen& g) {
    // The test is for presence, not content: a container that exists but is empty is returned as
    // empty. missing() does not return, so the dereference below is reached only when the field is
    // set.
    if (!g.tuple_types) missing("tuple_types");
    return to_python(*g.tuple_types);
  });
  cls.def_property_readonly("dict_params", [](const Gen& g) {
    if (!g.dict_params) missing("dict_params");
    return name_set(*g.dict_params);
  });
  cls.def_property_readonly("_emitted_tuple_sets", [](const Gen& g) {
    if (!g.emitted_tuple_sets) missing("_emitted_tuple_sets");
    return name_set(*g.emitted_tuple_sets);
  });
  cls.def_property_readonly("_collected_lbs", [](const Gen& g) {
    if (!g.collected_lbs) missing("_collected_lbs");
    return to_python(*g.collected_lbs);
  });
  cls.def_property_readonly("_collected_ubs", [](const Gen& g) {
    if (!g.collected_ubs) missing("_collected_ubs");
    return to_python(*g.collected_ubs);
  });
  cls.def_property_readonly("_active_iterator_ranges", [](const Gen& g) {
    if (!g.active_iterator_ranges) missing("_active_iterator_ranges");
    return to_python(*g.active_iterator_ranges);
  });
  cls.def_property_readonly("_materialized_loop_depth", [](const Gen& g) {
    if (!g.materialized_loop_depth) missing("_materialized_loop_depth");
    // A depth of 0 is a valid result and is returned, since only an unset field raises.
    return *g.materialized_loop_depth;
  });
}

}  // namespace zarvo::bind
