// The solver settings of the Gurobi script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo::gurobi {

// The solver settings a script's answer rests on, from the shared numeric
// rules. A script without an integer or binary column sets none: Gurobi's
// own settings solve an LP (a strict row is shifted by EPS, ten times its
// default feasibility tolerance). A MIP is solved to its optimum (the zero
// gap: a gain below Gurobi's default gap of 1e-4 is still a gain). Where the
// script adds binaries of its own (`logical_rows`), the big-M and indicator
// rows that tie them to comparisons need the tight tolerances too: a binary
// a default integrality tolerance (1e-5) away from 0 or 1 relaxes a row of M
// by M * 1e-5, and a separation finer than the default feasibility
// tolerance (an equality's band of 0, a gap fitted next to a side's value)
// would be swallowed, so that a binary could read a comparison wrongly.
std::vector<std::string> tolerance_lines(bool integer_columns, bool logical_rows);

// Whether a script line declares an integer or binary column (its
// `vtype=GRB.INTEGER` or `vtype=GRB.BINARY` outside quoted text).
bool declares_integer_column(std::string_view line);

}  // namespace zarvo::gurobi
