/*
 * Each init function adds one area's names to the extension module, and order matters:
 * init_constraint_build looks up a class that init_sparse must already have registered.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zarvo::bind {

namespace py = pybind11;

void init_errors(py::module_& m);
void init_core(py::module_& m);
void init_tuple_sets(py::module_& m);
void init_sparse_base(py::module_& m);
void init_sparse(py::module_& m);
void init_gurobi(py::module_& m);
void init_opl_data(py::module_& m);
void init_opl_model(py::module_& m);
void init_constraint_build(py::module_& m);
void init_problem_files(py::module_& m);

// The Python SemanticError class (set by init_errors).
py::object semantic_error_type();

}  // namespace zarvo::bind
