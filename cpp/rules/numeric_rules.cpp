/*
 * Turns strict comparisons into closed ones by finding the nearest value a linear quantity can
 * take beyond a bound. Where a power of ten makes the coefficients whole, the step is exact on
 * that scaled grid and divided back; otherwise it is kBoolEps.
 */
#include "rules/numeric_rules.hpp"

#include <algorithm>

namespace zarvo::rules {

double strict_bound(std::string_view op, double b, bool whole) {
  if (op == ">") return whole ? std::floor(b) + 1.0 : b + kBoolEps;
  if (op == "<") return whole ? std::ceil(b) - 1.0 : b - kBoolEps;
  return b;
}

// Tries 1, 10, 100 and so on, returning the smallest that fits: 0.5 and 0.25 give 100, as 10
// leaves 2.5.
std::optional<double> scale_to_whole(const std::vector<double>& coefficients) {
  for (double s = 1.0; s <= kMaxWholeScale; s *= 10.0) {
    bool whole = true;
    for (double a : coefficients) {
      const double v = a * s;
      if (!std::isfinite(v) || std::fabs(v - std::round(v)) > 1e-9 * std::max(1.0, std::fabs(v))) {
        whole = false;
        break;
      }
    }
    if (whole) return s;
  }
  return std::nullopt;
}

namespace {
// s*v, taken as the whole number it is within rounding of the product.
double scaled(double v, double s) {
  // 0.29 * 100 comes out just below 29; unrounded, floor + 1 would give 29 again and "> 0.29"
  // would not be strict.
  const double p = v * s;
  return std::fabs(p - std::round(p)) <= 1e-9 * std::max(1.0, std::fabs(p)) ? std::round(p) : p;
}
}  // namespace

double strict_bound(std::string_view op, double b, std::optional<double> scale) {
  if (!scale || !std::isfinite(b)) return strict_bound(op, b, false);
  if (*scale == 1.0) return strict_bound(op, b, true);
  return strict_bound(op, scaled(b, *scale), true) / *scale;
}

Gap separation(double constant, std::optional<double> scale) {
  if (!scale || !std::isfinite(constant)) return separation(constant, false);
  if (*scale == 1.0) return separation(constant, true);
  const Gap g = separation(scaled(constant, *scale), true);
  return {g.above / *scale, g.below / *scale};
}

Gap separation(double constant, bool whole) {
  // q > 0 is L > -constant: L >= strict_bound(">", -constant), so
  // q >= strict_bound(">", -constant) + constant; likewise below.
  if (!whole || !std::isfinite(constant)) return {kBoolEps, kBoolEps};
  // With constant -2.25, L > 2.25 means L >= 3, so above is 0.75; L < 2.25 means L <= 2, so below
  // is 0.25.
  return {strict_bound(">", -constant, true) + constant, -(strict_bound("<", -constant, true) + constant)};
}

// Keeps a gap from cutting off reachable values: if q is at least 0.4, a gap of 1 above shrinks to
// 0.4.
Gap fitted_gap(Gap gap, std::optional<double> low, std::optional<double> high) {
  if (low && *low > 0.0) gap.above = std::min(gap.above, *low);
  if (high && *high < 0.0) gap.below = std::min(gap.below, -*high);
  return gap;
}

}  // namespace zarvo::rules
