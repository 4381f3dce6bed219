// The solver settings of the Gurobi script.
#pragma once

#include <string>
#include <vector>

namespace zarvo::gurobi {

// The solver tolerances every script sets, from the shared numeric rules, so
// that no separation is swallowed by a tolerance and a MIP is solved to its
// optimum.
std::vector<std::string> tolerance_lines();

}  // namespace zarvo::gurobi
