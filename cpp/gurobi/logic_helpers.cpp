#include "gurobi/logic_helpers.hpp"

#include <string_view>

#include "core/pyformat.hpp"
#include "gurobi/generator.hpp"
#include "rules/numeric_rules.hpp"

namespace zarvo::gurobi {

namespace {

// The helper functions in script text; @EPS@ stands for the constant and
// @RULES@ for the shared rules' Python form (rules::python_rule_lines:
// separations, whole-valued sides, big-M, bound propagation), which the
// script applies because the bounds and coefficients of each element come
// from data that only it holds.
constexpr const char* kHelperLines[] = {
    "# Logical rows. A binary that stands for the truth of a comparison, a",
    "# comparison that holds whenever a binary is 1, and every comparison row whose",
    "# form depends on the values of its sides (strict, or \"!=\"), are queued and",
    "# added by _zv_flush() once all variables and rows exist: each big-M then",
    "# comes from the bounds of the very variables it covers (declared bounds,",
    "# narrowed through the model's linear rows), each row from the side of its",
    "# sides that it relaxes, with a margin above every separation the rows carry;",
    "# a strict comparison on a whole-valued side is rounded, not shifted. Where a",
    "# needed side has no finite bound the row is an indicator constraint, which",
    "# needs none: no row rests on a bound the model does not have.",
    "EPS = @EPS@",
    "_zv_pending = []",
    "_zv_negation = {'>=': '<', '>': '<=', '<=': '>', '<': '>=', '==': '!=', '!=': '=='}",
    "",
    "def _zv_linear(e):",
    "    if isinstance(e, gp.Var):",
    "        return 0.0, [(e, 1.0)]",
    "    if isinstance(e, gp.LinExpr):",
    "        return e.getConstant(), [(e.getVar(k), e.getCoeff(k)) for k in range(e.size())]",
    "    if isinstance(e, (int, float)):",
    "        return float(e), []",
    "    raise TypeError('a logical constraint needs a linear expression, not ' + type(e).__name__)",
    "",
    "def _zv_side(left, right):",
    "    # left - right, refused where its constraint is written when it is not linear",
    "    d = left - right",
    "    if not isinstance(d, (gp.Var, gp.LinExpr, int, float)):",
    "        raise TypeError('A logical constraint needs linear sides; this one is a ' + type(d).__name__ +",
    "                        ', not a linear expression of the decision variables.')",
    "    return d",
    "",
    "def _zv_reify(flag, left, right, op, name):",
    "    # flag is 1 exactly when (left op right) holds",
    "    d = _zv_side(left, right)",
    "    _zv_pending.append((flag, True, d, op, name + '_ind1', False))",
    "    _zv_pending.append((flag, False, d, _zv_negation[op], name + '_ind0', False))",
    "",
    "def _zv_require(left, right, op, name, flag=None, when=True):",
    "    # (left op right) holds; with a flag, whenever the flag equals `when`. A form",
    "    # of two rows (\"!=\", \"==\" on a flag) takes `name` as the pair of their names.",
    "    _zv_pending.append((flag, when, _zv_side(left, right), op, name, False))",
    "",
    "def _zv_indicator(flag, when, left, right, op, name):",
    "    # (left op right) holds whenever the binary variable flag equals `when`, as an indicator",
    "    _zv_pending.append((flag, when, _zv_side(left, right), op, name, True))",
    "",
    "@RULES@",
    "def _zv_bounds():",
    "    # every variable's bounds: declared, narrowed through the model's linear rows",
    "    variables = model.getVars()",
    "    lower = [v.LB if v.LB > -GRB.INFINITY else -math.inf for v in variables]",
    "    upper = [v.UB if v.UB < GRB.INFINITY else math.inf for v in variables]",
    "    integer = [v.VType in 'BI' for v in variables]",
    "    rows = []",
    "    for c in model.getConstrs():",
    "        row = model.getRow(c)",
    "        terms = [(row.getVar(k).index, row.getCoeff(k)) for k in range(row.size())]",
    "        if not terms or abs(c.RHS) >= GRB.INFINITY:",
    "            continue",
    "        if c.Sense == '>':",
    "            rows.append(([(k, -a) for k, a in terms], -c.RHS, False))",
    "        else:",
    "            rows.append((terms, c.RHS, c.Sense == '='))",
    "    _zv_propagate(rows, lower, upper, integer)",
    "    return ([v if math.isfinite(v) else None for v in lower], [v if math.isfinite(v) else None for v in upper])",
    "",
    "def _zv_flush():",
    "    if not _zv_pending:",
    "        return",
    "    model.update()",
    "    bounds = None",
    "    pending = list(_zv_pending)",
    "    del _zv_pending[:]",
    "    for flag, when, d, op, name, indicator in pending:",
    "        # the names of a form of two rows: the pair given, or derived from one name",
    "        if isinstance(name, tuple):",
    "            name, name_2 = name",
    "        else:",
    "            name, name_2 = name, name + '_2'",
    "        const, terms = _zv_linear(d)",
    "        terms = [(v, a) for v, a in terms if a != 0]",
    "        if not terms:",
    "            holds = {'>=': const >= 0, '>': const > 0, '<=': const <= 0, '<': const < 0,",
    "                     '==': const == 0, '!=': const != 0}[op]",
    "            if not holds:",
    "                if flag is None:",
    "                    model.addConstr(gp.LinExpr() >= 1, name=name)",
    "                else:",
    "                    model.addConstr(flag == (0 if when else 1), name=name)",
    "            continue",
    "        integer = all(v.VType in 'BI' for v, a in terms)",
    "        above, below = _zv_gaps(const, _zv_whole_scale([a for v, a in terms] if integer else None))",
    "        if indicator and op != '!=':",
    "            row = {'>=': d >= 0, '>': d >= above, '<=': d <= 0, '<': d <= -below, '==': d == 0}[op]",
    "            model.addGenConstrIndicator(flag, when, row, name=name)",
    "            continue",
    "        if flag is None and op != '!=':",
    "            row = {'>=': d >= 0, '>': d >= above, '<=': d <= 0, '<': d <= -below, '==': d == 0}[op]",
    "            model.addConstr(row, name=name)",
    "            continue",
    "        if bounds is None:",
    "            bounds = _zv_bounds()",
    "        lower, upper = bounds",
    "        lo = hi = const",
    "        for v, a in terms:",
    "            l, u = lower[v.index], upper[v.index]",
    "            if a < 0:",
    "                l, u = u, l",
    "            lo = None if lo is None or l is None else lo + a * l",
    "            hi = None if hi is None or u is None else hi + a * u",
    "        # the rows d >= g and d <= -h that hold while `on` is 1 (on a binary or 1):",
    "        # big-M rows on the side that has a bound, else indicator constraints",
    "        def at_least(g, on, row_name):",
    "            if lo is not None:",
    "                model.addConstr(d >= g - _zv_cover(g - lo) * (1 - on), name=row_name)",
    "            elif isinstance(on, gp.Var):",
    "                model.addGenConstrIndicator(on, True, d >= g, name=row_name)",
    "            else:",
    "                model.addGenConstrIndicator(flag, when, d >= g, name=row_name)",
    "        def at_most(h, on, row_name):",
    "            if hi is not None:",
    "                model.addConstr(d <= -h + _zv_cover(hi + h) * (1 - on), name=row_name)",
    "            elif isinstance(on, gp.Var):",
    "                model.addGenConstrIndicator(on, True, d <= -h, name=row_name)",
    "            else:",
    "                model.addGenConstrIndicator(flag, when, d <= -h, name=row_name)",
    "        on = 1 if flag is None else (flag if when else 1 - flag)",
    "        if op == '>=':",
    "            at_least(0.0, on, name)",
    "        elif op == '>':",
    "            at_least(above, on, name)",
    "        elif op == '<=':",
    "            at_most(0.0, on, name)",
    "        elif op == '<':",
    "            at_most(below, on, name)",
    "        elif op == '==':",
    "            # exact under the solver's feasibility tolerance: a band of EQ_TOL would let",
    "            # a flag stand for an equality that does not hold",
    "            at_most(0.0, on, name)",
    "            at_least(0.0, on, name_2)",
    "        else:",
    "            # d > 0 or d < 0 while `on`: one of two binaries that sum to `on` picks the side",
    "            side = model.addVar(vtype=GRB.BINARY, name=str(name) + '_side')",
    "            other = model.addVar(vtype=GRB.BINARY, name=str(name) + '_other')",
    "            model.addConstr(side + other == on, name=str(name) + '_pick')",
    "            at_least(above, side, name)",
    "            at_most(below, other, name_2)",
};

std::string substituted(std::string line) {
  const std::pair<const char*, std::string> subs[] = {
      {"@EPS@", float_repr(EPS)}};
  for (const auto& [key, value] : subs)
    for (std::size_t at = line.find(key); at != std::string::npos; at = line.find(key))
      line.replace(at, std::string(key).size(), value);
  return line;
}

}  // namespace

std::vector<std::string> logic_helper_lines() {
  std::vector<std::string> lines;
  for (const char* line : kHelperLines) {
    if (std::string_view(line) == "@RULES@") {
      for (std::string& rule : rules::python_rule_lines("EPS")) lines.push_back(std::move(rule));
      continue;
    }
    lines.push_back(substituted(line));
  }
  lines.emplace_back("");
  return lines;
}

std::vector<std::string> tolerance_lines() {
  return {"model.Params.FeasibilityTol = " + float_repr(rules::kPrimalFeasibilityTolerance),
          "model.Params.IntFeasTol = " + float_repr(rules::kIntegralityTolerance),
          "model.Params.OptimalityTol = " + float_repr(rules::kDualFeasibilityTolerance),
          "model.Params.MIPGap = " + float_repr(rules::kMipRelativeGap)};
}

}  // namespace zarvo::gurobi
