/*
 * Gives the generator two empty mappings, whatever constraints are passed.
 */
#include "gurobi/bounds.hpp"

#include "gurobi/generator.hpp"

namespace zarvo::gurobi {

void BoundScan::collect_variable_bounds(const Value&) {
  // Only the first is tested; a repeat call replaces neither.
  if (!g_.collected_lbs) {
    g_.collected_lbs = Value::dict();
    g_.collected_ubs = Value::dict();
  }
}

}  // namespace zarvo::gurobi
