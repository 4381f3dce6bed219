#include "gurobi/logic_helpers.hpp"

#include "core/pyformat.hpp"
#include "rules/numeric_rules.hpp"

namespace zarvo::gurobi {

std::vector<std::string> tolerance_lines(bool integer_columns, bool separations) {
  std::vector<std::string> lines;
  if (!integer_columns) return lines;
  if (separations) {
    lines = {"model.Params.FeasibilityTol = " + float_repr(rules::kPrimalFeasibilityTolerance),
             "model.Params.IntFeasTol = " + float_repr(rules::kIntegralityTolerance),
             "model.Params.OptimalityTol = " + float_repr(rules::kDualFeasibilityTolerance)};
  }
  lines.push_back("model.Params.MIPGap = " + float_repr(rules::kMipRelativeGap));
  return lines;
}

bool declares_integer_column(std::string_view line) {
  static constexpr std::string_view kVtype = "vtype=GRB.";
  if (line.find(kVtype) == std::string_view::npos) return false;
  char quote = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const char ch = line[k];
    if (quote) {
      if (ch == '\\') ++k;
      else if (ch == quote || ch == '\n') quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '#') {
      // A comment runs to the end of its line (an entry may hold several).
      while (k + 1 < line.size() && line[k + 1] != '\n') ++k;
    } else if (ch == 'v' && line.substr(k, kVtype.size()) == kVtype) {
      const std::string_view kind = line.substr(k + kVtype.size());
      if (kind.substr(0, 6) == "BINARY" || kind.substr(0, 7) == "INTEGER") return true;
    }
  }
  return false;
}

}  // namespace zarvo::gurobi
