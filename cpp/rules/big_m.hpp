// Interval bounds of a linear quantity over the bounds of its columns, the
// big-M values built on them, and the warning where a column has no finite
// bound. A big-M is never smaller than the quantity can be within the
// bounds the model gives, so relaxing a row by it cuts off no feasible
// point; where no finite bound is known, BIG_M_DEFAULT stands in and the
// warning names the column.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::rules {

// Finite (lower, upper) of a column; nullopt on a side without a bound.
using ColumnInterval = std::pair<std::optional<double>, std::optional<double>>;

// Least and largest value of constant + sum a_j x_j, each nullopt when a
// column lacks the bound that side needs; the names of those columns.
struct LinearRange {
  std::optional<double> low;
  std::optional<double> high;
  std::vector<std::string> unbounded_low;
  std::vector<std::string> unbounded_high;
};

// `terms`: pairs of a column name and a coefficient; `interval_of(name)`
// gives the column's ColumnInterval. Zero coefficients do not count.
template <class Terms, class IntervalOf>
LinearRange linear_range(const Terms& terms, double constant, IntervalOf&& interval_of) {
  LinearRange out;
  double low = constant, high = constant;
  for (const auto& [name, a] : terms) {
    if (a == 0.0) continue;
    const ColumnInterval iv = interval_of(name);
    const std::optional<double>& for_low = a > 0 ? iv.first : iv.second;
    const std::optional<double>& for_high = a > 0 ? iv.second : iv.first;
    if (for_low) low += a * *for_low;
    else out.unbounded_low.push_back(name);
    if (for_high) high += a * *for_high;
    else out.unbounded_high.push_back(name);
  }
  if (out.unbounded_low.empty()) out.low = low;
  if (out.unbounded_high.empty()) out.high = high;
  return out;
}

// The big-M of a comparison whose difference ranges over [low, high]: the
// largest of |low|, |high| and the width, plus 1 (a margin above every
// separation a row carries), and at least 1.
inline double big_m_of_range(double low, double high) {
  double width = std::fabs(low);
  if (std::fabs(high) > width) width = std::fabs(high);
  if (std::fabs(high - low) > width) width = std::fabs(high - low);
  return width + 1.0 > 1.0 ? width + 1.0 : 1.0;
}

// The big-M of a row that relaxes "q <= 0" where q reaches at most `reach`
// within the bounds: that reach (or 0) plus a margin of 1.
inline double big_m_cover(double reach) { return (reach > 0.0 ? reach : 0.0) + 1.0; }

// The warning for a column that a logical constraint needs a bound of:
// `lower` and `upper` say which of its bounds are lacking.
std::string big_m_warning(const std::string& name, bool lower, bool upper);

}  // namespace zarvo::rules
