// Numeric soundness rules shared by the back ends: how strict comparisons
// become non-strict rows, how far apart the two truth values of a
// comparison are held, the big-M fallback, and the solver tolerances that
// make all of it exact.
//
// The rule, in one place:
// - A linear quantity L = sum a_j x_j is whole-valued when every column with
//   a non-zero coefficient is integer and every coefficient is a whole
//   number. A strict comparison on a whole-valued L is rounded, never
//   shifted: L > b is L >= floor(b) + 1 and L < b is L <= ceil(b) - 1. A
//   shift smaller than one would sit within the solver's integrality
//   tolerance and let the excluded point through.
// - On any other L a strict comparison is shifted by kBoolEps (BOOL_EPS):
//   L > b is L >= b + kBoolEps. Its optimum is the limit of the strict one.
// - The two truth values of a comparison "q <= 0" (q = L + constant) are
//   separated by the same rule: "q > 0" reads q >= gap.above, "q < 0" reads
//   q <= -gap.below, with the gaps that rounding gives on whole-valued L
//   and kBoolEps otherwise.
// - A side whose columns are all integer and whose coefficients are decimals
//   (0.25, 1e-7) is whole-valued once multiplied by a power of ten s (at
//   most kMaxWholeScale): it is rounded the same way in units of 1/s
//   (0.1*x > 0.25 is x >= 3). Only a side with a continuous column keeps
//   the kBoolEps shift, and there values closer than kBoolEps to the
//   compared constant are not told apart.
// - A comparison held by a truth value both ways has a gap between its two
//   readings (q <= 0 and q >= gap.above). A point of the model that can
//   only lie in the gap would have no value of the flag: where every value
//   that q can take (its range over the columns' bounds) lies above 0, the
//   negation's reading starts at q's least value instead (fitted_gap), and
//   likewise below 0.
// - Feasibility and integrality tolerances far below kBoolEps
//   (kPrimalFeasibilityTolerance, kIntegralityTolerance) keep a separation
//   from being swallowed by a tolerance: the Gurobi script sets them on its
//   solve; the sparse road checks each MIP point under them (its integer
//   columns rounded and fixed, the rest solved again), since big-M rows are
//   exact only for integral flags, and sets them on the solve of a MIP with
//   a row over a continuous column (a BOOL_EPS separation would sit within
//   the solver's default tolerances); rows over integer columns alone are
//   separated by whole steps and get the tight ones only on a later attempt.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvo::rules {

// Shift of a strict comparison on a continuous side, and the separation of
// a comparison's two truth values there (BOOL_EPS).
inline constexpr double kBoolEps = 1e-6;
// Big-M used where no finite bound of a variable is known (BIG_M_DEFAULT).
inline constexpr double kBigMDefault = 1e6;
// Coefficients of absolute value at most this are not stored.
inline constexpr double kCoefCutoff = 1e-12;
// Tolerances three orders of magnitude below kBoolEps: set on the Gurobi
// solve, and on the sparse road's check of a MIP point and its MIPs with
// continuous sides (see above).
inline constexpr double kPrimalFeasibilityTolerance = 1e-9;
inline constexpr double kDualFeasibilityTolerance = 1e-9;
inline constexpr double kIntegralityTolerance = 1e-9;
// Relative tolerance of the check of a solver's point against the rows: a
// row may miss its right side by this much times the row's magnitude at that
// point (at least 1).
inline constexpr double kCheckTolerance = 1e-7;
// A MIP is solved to its optimum, not to within a relative gap: a gain
// smaller than the solver's default gap (1e-4) is still a gain.
inline constexpr double kMipRelativeGap = 0.0;

inline bool is_whole(double v) { return std::isfinite(v) && v == std::floor(v); }

// The largest power of ten that scale_to_whole tries: a separation of
// 1/kMaxWholeScale stays ten times the solver's feasibility tolerance.
inline constexpr double kMaxWholeScale = 1e8;

// The least power of ten s <= kMaxWholeScale with s*a whole for every
// coefficient a; nullopt when there is none.
std::optional<double> scale_to_whole(const std::vector<double>& coefficients);

// scale_to_whole of sum a_j x_j over `terms` (pairs of a column key and a
// coefficient) when every column with a non-zero coefficient is integer
// (`is_integer(key)`); nullopt on a side with a continuous column.
template <class Terms, class IsInteger>
std::optional<double> whole_scale(const Terms& terms, IsInteger&& is_integer) {
  std::vector<double> coefficients;
  for (const auto& [key, a] : terms) {
    if (a == 0.0) continue;
    if (!is_integer(key)) return std::nullopt;
    coefficients.push_back(a);
  }
  return scale_to_whole(coefficients);
}

// The bound of the non-strict comparison that stands for "L op b", op one
// of "<" and ">" (L <= result, L >= result); other operators keep b. With a
// scale s (whole_scale of L), L is rounded in units of 1/s.
double strict_bound(std::string_view op, double b, bool whole);
double strict_bound(std::string_view op, double b, std::optional<double> scale);

// How far q = L + constant must be from 0 to count as "q > 0" (above) or
// "q < 0" (below).
struct Gap {
  double above;
  double below;
};
Gap separation(double constant, bool whole);
Gap separation(double constant, std::optional<double> scale);

// `gap` moved off the values of q: above = min(above, low) where low > 0,
// below = min(below, -high) where high < 0; (low, high) is q's range over
// the columns' bounds, nullopt on a side without a bound. The comparison
// then has one reading at every value q can take: the rows of a flag that
// reads "q <= 0" (q >= gap.above when it does not hold) never leave a point
// of the model without a value of the flag.
Gap fitted_gap(Gap gap, std::optional<double> low, std::optional<double> high);

}  // namespace zarvo::rules
