// Bounds for the Gurobi back end's big-M values. For now the constant-bound
// scan that runs before the constraints: it creates the two mappings of
// recorded bounds that the big-M estimates read.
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
