// The constant-bound scan that runs before the constraints. It creates the
// two mappings of recorded bounds and records nothing in them: the big-M
// values of the Gurobi script come from the ranges of the sides
// (gurobi/side_ranges.hpp), whose column bounds honour the ranges and
// filters of a forall that a scan by array name would ignore.
#pragma once

#include "core/value.hpp"

namespace zarvo::gurobi {

class GurobiCodeGenerator;

class BoundScan {
 public:
  explicit BoundScan(GurobiCodeGenerator& g) : g_(g) {}

  // Creates `_collected_lbs` and `_collected_ubs` when absent; writes no line.
  void collect_variable_bounds(const Value& constraints);

 private:
  GurobiCodeGenerator& g_;
};

}  // namespace zarvo::gurobi
