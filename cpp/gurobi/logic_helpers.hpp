// The solver settings of the Gurobi script.
#pragma once

#include <string>
#include <vector>

namespace zarvo::gurobi {

// The solver settings a script's answer rests on, from the shared numeric
// rules. A script without an integer or binary column sets none: Gurobi's
// own settings solve an LP (a strict row is shifted by EPS, ten times its
// default feasibility tolerance). A MIP is solved to its optimum (the zero
// gap: a gain below Gurobi's default gap of 1e-4 is still a gain). Where its
// rows hold separations (`separations`: the binaries the script adds for
// comparisons, a strict comparison over decision variables shifted by EPS),
// a MIP needs the tight tolerances too: a binary a default integrality
// tolerance (1e-5) away from 0 or 1 relaxes a row of M by M * 1e-5, an
// integer column that far from a whole number meets a row shifted by EPS,
// and a separation finer than the default feasibility tolerance (an
// equality's band of 0, a gap fitted next to a side's value) would be
// swallowed, so that a row or a binary could read a comparison wrongly.
std::vector<std::string> tolerance_lines(bool integer_columns, bool separations);

}  // namespace zarvo::gurobi
