#include "rules/bound_propagation.hpp"

#include <cmath>
#include <limits>

namespace zarvo::rules {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A bound moves only when it gains at least this much (relative), so that
// the passes end.
constexpr double kProgress = 1e-6;

double padded_up(double v) { return v + 1e-9 * std::max(1.0, std::fabs(v)); }
double padded_down(double v) { return v - 1e-9 * std::max(1.0, std::fabs(v)); }

// What one reading of a row did to the bounds.
enum class Step { kNone, kChanged, kCrossed };

// sum a_j x_j <= rhs with `sign` applied to every coefficient and the right
// side (an equality row is read once as <= and once as >=). A bound that
// passes the column's other bound ends the reading: kCrossed.
Step tighten_from(const PropagationRow& row, double sign, std::vector<double>& lower, std::vector<double>& upper,
                  const std::vector<int>& integer) {
  // The least value of the row's sum: finite part and infinite terms.
  double least = 0.0;
  int infinite = 0;
  std::int64_t infinite_col = -1;
  for (const auto& [col, a0] : row.terms) {
    const double a = sign * a0;
    const double side = a > 0 ? lower[static_cast<std::size_t>(col)] : upper[static_cast<std::size_t>(col)];
    if (a == 0.0) continue;
    if (!std::isfinite(side)) {
      ++infinite;
      infinite_col = col;
      continue;
    }
    least += a * side;
  }
  if (infinite > 1) return Step::kNone;
  const double rhs = sign * row.rhs;
  bool changed = false;
  for (const auto& [col, a0] : row.terms) {
    const double a = sign * a0;
    if (a == 0.0) continue;
    const auto j = static_cast<std::size_t>(col);
    double rest = least;
    if (infinite == 1) {
      if (col != infinite_col) continue;
    } else {
      rest -= a * (a > 0 ? lower[j] : upper[j]);
    }
    const double limit = (rhs - rest) / a;
    if (!std::isfinite(limit)) continue;
    const bool is_int = j < integer.size() && integer[j] != 0;
    if (a > 0) {
      const double hi = is_int ? std::floor(padded_up(limit)) : padded_up(limit);
      if (hi < upper[j] - kProgress * std::max(1.0, std::fabs(hi))) {
        upper[j] = hi;
        if (hi < lower[j]) return Step::kCrossed;
        changed = true;
      }
    } else {
      const double lo = is_int ? std::ceil(padded_down(limit)) : padded_down(limit);
      if (lo > lower[j] + kProgress * std::max(1.0, std::fabs(lo))) {
        lower[j] = lo;
        if (lo > upper[j]) return Step::kCrossed;
        changed = true;
      }
    }
  }
  return changed ? Step::kChanged : Step::kNone;
}

}  // namespace

bool propagate_bounds(const std::vector<PropagationRow>& rows, std::vector<double>& lower,
                      std::vector<double>& upper, const std::vector<int>& integer, int max_rounds) {
  const std::vector<double> given_lower = lower, given_upper = upper;
  for (int round = 0; round < max_rounds; ++round) {
    bool changed = false;
    for (const PropagationRow& row : rows) {
      for (const double sign : {1.0, -1.0}) {
        if (sign < 0 && !row.equality) break;
        const Step step = tighten_from(row, sign, lower, upper, integer);
        if (step == Step::kCrossed) {
          // The rows admit no point. The passes stop here (crossed bounds
          // only grow apart, pass after pass), and the bounds given stay.
          lower = given_lower;
          upper = given_upper;
          return true;
        }
        changed = step == Step::kChanged || changed;
      }
    }
    if (!changed) return false;
  }
  return false;
}

}  // namespace zarvo::rules
