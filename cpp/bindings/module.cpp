// The one extension module, zarvo._native. Each area registers its names in
// its own init function; the documented modules re-export them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <tuple>
#include <vector>

#include "bindings/convert.hpp"
#include "bindings/init.hpp"
#include "core/data_functions.hpp"
#include "rules/big_m.hpp"
#include "rules/bound_propagation.hpp"
#include "rules/numeric_rules.hpp"
#include "sparse/rows/parallel_loops.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  m.doc() = "Native core of Zarvo.";
  zarvo::bind::init_errors(m);
  zarvo::bind::init_core(m);
  zarvo::bind::init_tuple_sets(m);
  zarvo::bind::init_sparse_base(m);
  zarvo::bind::init_sparse(m);
  zarvo::bind::init_problem_files(m);
  zarvo::bind::init_gurobi(m);
  zarvo::bind::init_constraint_build(m);
  zarvo::bind::init_opl_data(m);
  zarvo::bind::init_opl_model(m);
  // The shared numeric rules' constants, for the Python glue and the solve road.
  m.attr("BOOL_EPS") = zarvo::rules::kBoolEps;
  m.attr("BIG_M_DEFAULT") = zarvo::rules::kBigMDefault;
  m.attr("PRIMAL_FEASIBILITY_TOLERANCE") = zarvo::rules::kPrimalFeasibilityTolerance;
  m.attr("DUAL_FEASIBILITY_TOLERANCE") = zarvo::rules::kDualFeasibilityTolerance;
  m.attr("INTEGRALITY_TOLERANCE") = zarvo::rules::kIntegralityTolerance;
  m.attr("CHECK_TOLERANCE") = zarvo::rules::kCheckTolerance;
  m.attr("MIP_RELATIVE_GAP") = zarvo::rules::kMipRelativeGap;
  // The rules themselves, for the tests that hold the scripts' Python form of
  // them against the C++ one.
  m.def("_rule_separation", [](double constant, std::optional<double> scale) {
    const zarvo::rules::Gap gap = zarvo::rules::separation(constant, scale);
    return py::make_tuple(gap.above, gap.below);
  });
  m.def("_rule_scale_to_whole", &zarvo::rules::scale_to_whole);
  m.def("_rule_big_m_cover", &zarvo::rules::big_m_cover);
  m.def("_rule_big_m_of_range", &zarvo::rules::big_m_of_range);
  m.def("_rule_big_m_warning", [](const std::string& name, bool lower, bool upper) {
    return zarvo::rules::big_m_warning(name, lower, upper);
  });
  // propagate_bounds over rows (terms as (column, coefficient) pairs, rhs,
  // equality): the narrowed (lower, upper) lists.
  m.def("_rule_propagate_bounds", [](const std::vector<std::tuple<std::vector<std::pair<std::int64_t, double>>, double, bool>>& rows,
                                     std::vector<double> lower, std::vector<double> upper, std::vector<int> integer) {
    std::vector<zarvo::rules::PropagationRow> in;
    for (const auto& [terms, rhs, equality] : rows) in.push_back({terms, rhs, equality});
    zarvo::rules::propagate_bounds(in, lower, upper, integer);
    return py::make_tuple(lower, upper);
  });
  // The worker threads of the long compiled loops: n forced (1 builds
  // sequentially), 0 back to automatic; for the tests that compare the two.
  m.def("_set_build_threads", [](unsigned threads) { zarvo::sparse::set_build_threads(threads); },
        py::arg("threads"));
  m.def("_build_threads", [] { return zarvo::sparse::build_threads(); });
  // The functions of data as the compiler folds them: the value, or
  // ValueError with the error's text and a full stop.
  m.def("_data_function", [](const std::string& name, const py::list& args) {
    std::vector<zarvo::Value> values;
    for (py::handle a : args) values.push_back(zarvo::bind::to_value(a));
    zarvo::DataFunctionResult r = zarvo::apply_data_function(name, values);
    if (!r.error.empty()) throw py::value_error(r.error + ".");
    return zarvo::bind::to_python(r.value);
  });
}
