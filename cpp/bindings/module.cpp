// The one extension module, zarvo._native. Each area registers its names in
// its own init function; the documented modules re-export them.
#include <pybind11/pybind11.h>

#include "bindings/init.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  m.doc() = "Native core of Zarvo.";
  zarvo::bind::init_errors(m);
  zarvo::bind::init_core(m);
  zarvo::bind::init_tuple_sets(m);
  zarvo::bind::init_sparse_base(m);
  zarvo::bind::init_sparse(m);
  zarvo::bind::init_gurobi(m);
  zarvo::bind::init_constraint_build(m);
  zarvo::bind::init_opl_data(m);
  zarvo::bind::init_opl_model(m);
}
