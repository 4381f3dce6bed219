#include "gurobi/logic_helpers.hpp"

#include "core/pyformat.hpp"
#include "rules/numeric_rules.hpp"

namespace zarvo::gurobi {

std::vector<std::string> tolerance_lines() {
  return {"model.Params.FeasibilityTol = " + float_repr(rules::kPrimalFeasibilityTolerance),
          "model.Params.IntFeasTol = " + float_repr(rules::kIntegralityTolerance),
          "model.Params.OptimalityTol = " + float_repr(rules::kDualFeasibilityTolerance),
          "model.Params.MIPGap = " + float_repr(rules::kMipRelativeGap)};
}

}  // namespace zarvo::gurobi
