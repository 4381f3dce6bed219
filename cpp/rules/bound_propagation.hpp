// Bounds of columns derived from linear rows, as MIP presolvers derive them:
// in a row sum a_j x_j <= b, every column's term is at most b minus the
// least the other terms can take, so a column without a declared bound
// gets one wherever the rest of its row is bounded. Used for big-M values:
// a bound derived this way holds in every feasible point, so a big-M built
// on it cuts off nothing.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zarvo::rules {

struct PropagationRow {
  std::vector<std::pair<std::int64_t, double>> terms;  // (column, coefficient)
  double rhs = 0.0;
  bool equality = false;  // sum == rhs, else sum <= rhs
};

// Narrows `lower` and `upper` (one entry per column, -inf/+inf for none) in
// place from the rows, for at most `max_rounds` passes or until nothing
// changes; integer columns (`integer[j] != 0`) get whole bounds. Derived
// bounds are widened by a relative 1e-9, so that rounding in the sums never
// makes a bound tighter than the rows allow. Where a bound passes the
// column's other bound, the rows admit no point: the passes stop, `lower`
// and `upper` keep the bounds given (no bound is derived from rows with no
// point) and the result is true; otherwise false.
bool propagate_bounds(const std::vector<PropagationRow>& rows, std::vector<double>& lower,
                      std::vector<double>& upper, const std::vector<int>& integer, int max_rounds = 20);

}  // namespace zarvo::rules
