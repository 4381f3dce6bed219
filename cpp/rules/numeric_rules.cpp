#include "rules/numeric_rules.hpp"

#include <algorithm>

#include "core/pyformat.hpp"
#include "rules/big_m.hpp"

namespace zarvo::rules {

double strict_bound(std::string_view op, double b, bool whole) {
  if (op == ">") return whole ? std::floor(b) + 1.0 : b + kBoolEps;
  if (op == "<") return whole ? std::ceil(b) - 1.0 : b - kBoolEps;
  return b;
}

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
  return {strict_bound(">", -constant, true) + constant, -(strict_bound("<", -constant, true) + constant)};
}

Gap fitted_gap(Gap gap, std::optional<double> low, std::optional<double> high) {
  if (low && *low > 0.0) gap.above = std::min(gap.above, *low);
  if (high && *high < 0.0) gap.below = std::min(gap.below, -*high);
  return gap;
}

std::vector<std::string> fitted_gap_lines() {
  return {
      "def _zv_fitted(above, below, lo, hi):",
      "    # the gaps of d > 0 and d < 0 moved off the values d can take (lo..hi, None: no",
      "    # bound): where every value lies above 0 (below 0) the reading starts at it",
      "    if lo is not None and lo > 0:",
      "        above = min(above, lo)",
      "    if hi is not None and hi < 0:",
      "        below = min(below, -hi)",
      "    return above, below",
      "",
  };
}

std::vector<std::string> python_rule_lines(std::string_view eps_name) {
  const std::string eps(eps_name);
  return {
      "def _zv_whole_scale(coefficients):",
      "    # the least power of ten s with every s * a whole (a side of integer columns), else None",
      "    if coefficients is None:",
      "        return None",
      "    s = 1.0",
      "    while s <= " + float_repr(kMaxWholeScale) + ":",
      "        if all(math.isfinite(a * s) and abs(a * s - round(a * s)) <= 1e-9 * max(1.0, abs(a * s))",
      "               for a in coefficients):",
      "            return s",
      "        s *= 10.0",
      "    return None",
      "",
      "def _zv_gaps(const, scale):",
      "    # how far d = L + const must be from 0 to count as d > 0 and as d < 0; L is",
      "    # whole-valued in units of 1/scale (None: L has a continuous column)",
      "    if not scale or not math.isfinite(const):",
      "        return " + eps + ", " + eps,
      "    c = const * scale",
      "    if abs(c - round(c)) <= 1e-9 * max(1.0, abs(c)):",
      "        c = float(round(c))",
      "    return (math.floor(-c) + 1.0 + c) / scale, -(math.ceil(-c) - 1.0 + c) / scale",
      "",
      "def _zv_cover(reach):",
      "    # the big-M of a row whose relaxed quantity reaches at most `reach`",
      "    return max(reach, 0.0) + 1.0",
      "",
      "def _zv_propagate(rows, lower, upper, integer, max_rounds=20):",
      "    # narrows lower/upper (by column, -inf/inf for none) from rows (terms, rhs, equality)",
      "    # read as sum a x <= rhs (== when equality); derived bounds widened by a relative 1e-9",
      "    def tighten(terms, rhs, sign):",
      "        least, infinite, infinite_col = 0.0, 0, -1",
      "        for j, a in terms:",
      "            a = sign * a",
      "            if a == 0:",
      "                continue",
      "            side = lower[j] if a > 0 else upper[j]",
      "            if not math.isfinite(side):",
      "                infinite, infinite_col = infinite + 1, j",
      "                continue",
      "            least += a * side",
      "        if infinite > 1:",
      "            return False",
      "        rhs = sign * rhs",
      "        changed = False",
      "        for j, a in terms:",
      "            a = sign * a",
      "            if a == 0:",
      "                continue",
      "            rest = least",
      "            if infinite == 1:",
      "                if j != infinite_col:",
      "                    continue",
      "            else:",
      "                rest -= a * (lower[j] if a > 0 else upper[j])",
      "            limit = (rhs - rest) / a",
      "            if not math.isfinite(limit):",
      "                continue",
      "            if a > 0:",
      "                hi = limit + 1e-9 * max(1.0, abs(limit))",
      "                hi = float(math.floor(hi)) if integer[j] else hi",
      "                if hi < upper[j] - 1e-6 * max(1.0, abs(hi)):",
      "                    upper[j], changed = hi, True",
      "            else:",
      "                lo = limit - 1e-9 * max(1.0, abs(limit))",
      "                lo = float(math.ceil(lo)) if integer[j] else lo",
      "                if lo > lower[j] + 1e-6 * max(1.0, abs(lo)):",
      "                    lower[j], changed = lo, True",
      "        return changed",
      "    for _ in range(max_rounds):",
      "        changed = False",
      "        for terms, rhs, equality in rows:",
      "            changed = tighten(terms, rhs, 1.0) or changed",
      "            if equality:",
      "                changed = tighten(terms, rhs, -1.0) or changed",
      "        if not changed:",
      "            return",
      "",
  };
}

}  // namespace zarvo::rules
