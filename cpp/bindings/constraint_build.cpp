// The recorded bounds that the constraint phase keeps, on the generator
// class of zarvo.sparse_backend (which init_sparse defines first).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "sparse/generator.hpp"

namespace zarvo::bind {

void init_constraint_build(py::module_& m) {
  using sparse::SciPyCSCCodeGenerator;
  auto cls = py::reinterpret_borrow<py::class_<SciPyCSCCodeGenerator>>(m.attr("SciPyCSCCodeGenerator"));
  auto recorded = [](const std::unordered_map<std::string, double>& m) {
    py::dict out;
    for (const auto& [k, v] : m) out[py::str(k)] = v;
    return out;
  };
  cls.def_property_readonly("_collected_lbs", [recorded](const SciPyCSCCodeGenerator& g) { return recorded(g.collected_lbs); });
  cls.def_property_readonly("_collected_ubs", [recorded](const SciPyCSCCodeGenerator& g) { return recorded(g.collected_ubs); });
}

}  // namespace zarvo::bind
