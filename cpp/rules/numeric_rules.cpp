#include "rules/numeric_rules.hpp"

namespace zarvo::rules {

double strict_bound(std::string_view op, double b, bool whole) {
  if (op == ">") return whole ? std::floor(b) + 1.0 : b + kBoolEps;
  if (op == "<") return whole ? std::ceil(b) - 1.0 : b - kBoolEps;
  return b;
}

Gap separation(double constant, bool whole) {
  // q > 0 is L > -constant: L >= strict_bound(">", -constant), so
  // q >= strict_bound(">", -constant) + constant; likewise below.
  if (!whole || !std::isfinite(constant)) return {kBoolEps, kBoolEps};
  return {strict_bound(">", -constant, true) + constant, -(strict_bound("<", -constant, true) + constant)};
}

}  // namespace zarvo::rules
