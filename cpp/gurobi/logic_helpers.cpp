/*
 * Builds gurobipy parameter assignments as text; they affect only an optimize call that runs after
 * them.
 */
#include "gurobi/logic_helpers.hpp"

#include "core/pyformat.hpp"
#include "rules/numeric_rules.hpp"

namespace zarvo::gurobi {

std::vector<std::string> tolerance_lines(bool integer_columns, bool separations) {
  std::vector<std::string> lines;
  // Without integer columns, `separations` has no effect.
  if (!integer_columns) return lines;
  if (separations) {
    // Assignment replaces the whole vector, so the gap line must be appended afterwards, giving
    // one or four lines.
    lines = {"model.Params.FeasibilityTol = " + float_repr(rules::kPrimalFeasibilityTolerance),
             "model.Params.IntFeasTol = " + float_repr(rules::kIntegralityTolerance),
             "model.Params.OptimalityTol = " + float_repr(rules::kDualFeasibilityTolerance)};
  }
  lines.push_back("model.Params.MIPGap = " + float_repr(rules::kMipRelativeGap));
  return lines;
}

}  // namespace zarvo::gurobi
