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

Gap separation(double constant, bool whole) {
  // q > 0 is L > -constant: L >= strict_bound(">", -constant), so
  // q >= strict_bound(">", -constant) + constant; likewise below.
  if (!whole || !std::isfinite(constant)) return {kBoolEps, kBoolEps};
  return {strict_bound(">", -constant, true) + constant, -(strict_bound("<", -constant, true) + constant)};
}

std::vector<std::string> python_rule_lines(std::string_view eps_name) {
  const std::string eps(eps_name);
  // The warning as a Python expression over `name`: its fixed pieces as
  // literals around the variable's name.
  constexpr std::string_view kMark = "@NAME@";
  const std::string warning = big_m_warning(std::string(kMark));
  std::string expr;
  std::size_t from = 0;
  for (std::size_t at = warning.find(kMark); at != std::string::npos; at = warning.find(kMark, from)) {
    expr += str_repr(warning.substr(from, at - from)) + " + name + ";
    from = at + kMark.size();
  }
  expr += str_repr(warning.substr(from));
  return {
      "def _zv_gaps(const, whole):",
      "    # how far d = L + const must be from 0 to count as d > 0 and as d < 0",
      "    if not whole or not math.isfinite(const):",
      "        return " + eps + ", " + eps,
      "    return math.floor(-const) + 1.0 + const, -(math.ceil(-const) - 1.0 + const)",
      "",
      "def _zv_big_m(lo, hi):",
      "    return max(abs(lo), abs(hi), hi - lo) + 1.0",
      "",
      "def _zv_unbounded_warning(name):",
      "    return " + expr,
      "",
  };
}

}  // namespace zarvo::rules
