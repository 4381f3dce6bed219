// Script helpers of the logical rows. Comparisons used as values, sums of
// comparisons, strict comparisons, disequalities and implications do not
// write their big-M rows where they stand: they queue them in the script
// (`_zv_reify`, `_zv_require`) and `_zv_flush()`, called after the last
// constraint, adds the rows once every variable and row exists. Each big-M
// is then computed from the bounds of the very elements it covers (declared
// bounds, single-variable rows), and a strict comparison is rounded when its
// side is whole-valued, which only the running script can tell: the
// coefficients and bounds come from data.
#pragma once

#include <string>
#include <vector>

namespace zarvo::gurobi {

// The lines that define the helpers, then an empty line; inserted into the
// script's head the first time a construct needs them.
std::vector<std::string> logic_helper_lines();

// The solver tolerances every script sets, from the shared numeric rules, so
// that no separation is swallowed by a tolerance and a MIP is solved to its
// optimum.
std::vector<std::string> tolerance_lines();

}  // namespace zarvo::gurobi
