#include "gurobi/logic_helpers.hpp"

#include <string_view>

#include "core/pyformat.hpp"
#include "gurobi/generator.hpp"
#include "rules/numeric_rules.hpp"

namespace zarvo::gurobi {

namespace {

// The helper functions in script text; @EPS@ and @BIG_M@ stand for the
// constants and @RULES@ for the shared rules' Python form
// (rules::python_rule_lines: separations, big-M, the warning for a variable
// without a finite bound), which the script applies because the bounds and
// coefficients of each element come from data that only it holds.
constexpr const char* kHelperLines[] = {
    "# Logical rows. A binary that stands for the truth of a comparison, a",
    "# comparison that holds whenever a binary is 1, and every comparison row whose",
    "# form depends on the values of its sides (strict, or \"!=\"), are queued and",
    "# added by _zv_flush() once all variables and rows exist: each big-M then",
    "# comes from the bounds of the very variables it covers (declared bounds and",
    "# single-variable rows), with a margin above every separation the rows carry;",
    "# a strict comparison on a whole-valued side is rounded, not shifted; a side",
    "# without a finite bound gets BIG_M_DEFAULT and a warning naming the variable.",
    "EPS = @EPS@",
    "BIG_M_DEFAULT = @BIG_M@",
    "_zv_pending = []",
    "_zv_assumed = []",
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
    "    # every variable's bounds: declared, narrowed by the model's single-variable rows",
    "    lower = {}",
    "    upper = {}",
    "    for v in model.getVars():",
    "        lower[v.index] = v.LB if v.LB > -GRB.INFINITY else None",
    "        upper[v.index] = v.UB if v.UB < GRB.INFINITY else None",
    "    for c in model.getConstrs():",
    "        row = model.getRow(c)",
    "        if row.size() != 1 or row.getCoeff(0) == 0:",
    "            continue",
    "        k, a = row.getVar(0).index, row.getCoeff(0)",
    "        value = c.RHS / a",
    "        if not math.isfinite(value):",
    "            continue",
    "        sense = c.Sense if a > 0 else {'<': '>', '>': '<', '=': '='}[c.Sense]",
    "        if sense in '<=' and (upper[k] is None or value < upper[k]):",
    "            upper[k] = value",
    "        if sense in '>=' and (lower[k] is None or value > lower[k]):",
    "            lower[k] = value",
    "    return lower, upper",
    "",
    "def _zv_flush():",
    "    if not _zv_pending:",
    "        return",
    "    model.update()",
    "    bounds = None",
    "    warned = set()",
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
    "        whole = all(v.VType in 'BI' and float(a).is_integer() for v, a in terms)",
    "        above, below = _zv_gaps(const, whole)",
    "        if indicator and op != '!=':",
    "            row = {'>=': d >= 0, '>': d >= above, '<=': d <= 0, '<': d <= -below, '==': d == 0}[op]",
    "            model.addGenConstrIndicator(flag, when, row, name=name)",
    "            continue",
    "        relax = 0",
    "        big_m = 0.0",
    "        if flag is not None or op == '!=':",
    "            if bounds is None:",
    "                bounds = _zv_bounds()",
    "            lower, upper = bounds",
    "            lo = hi = const",
    "            open_vars = []",
    "            for v, a in terms:",
    "                l, u = lower[v.index], upper[v.index]",
    "                if a < 0:",
    "                    l, u = u, l",
    "                if l is None or u is None:",
    "                    open_vars.append(v.VarName)",
    "                    continue",
    "                lo += a * l",
    "                hi += a * u",
    "            big_m = _zv_big_m(lo, hi)",
    "            if open_vars:",
    "                big_m = max(big_m, BIG_M_DEFAULT)",
    "                _zv_assumed.append((d, big_m, open_vars))",
    "                for vn in open_vars:",
    "                    if vn not in warned:",
    "                        warned.add(vn)",
    "                        print('Warning: ' + _zv_unbounded_warning(vn))",
    "            if flag is not None:",
    "                relax = big_m * (1 - flag) if when else big_m * flag",
    "        if op == '>=':",
    "            model.addConstr(d >= -relax, name=name)",
    "        elif op == '>':",
    "            model.addConstr(d >= above - relax, name=name)",
    "        elif op == '<=':",
    "            model.addConstr(d <= relax, name=name)",
    "        elif op == '<':",
    "            model.addConstr(d <= -below + relax, name=name)",
    "        elif op == '==':",
    "            # exact under the solver's feasibility tolerance: a band of EQ_TOL would let",
    "            # a flag stand for an equality that does not hold",
    "            if flag is None:",
    "                model.addConstr(d == 0, name=name)",
    "            else:",
    "                model.addConstr(d <= relax, name=name)",
    "                model.addConstr(d >= -relax, name=name_2)",
    "        else:",
    "            side = model.addVar(vtype=GRB.BINARY, name=str(name) + '_side')",
    "            model.addConstr(d >= above - big_m * (1 - side) - relax, name=name)",
    "            model.addConstr(d <= -below + big_m * side + relax, name=name_2)",
    "",
    "def _zv_reached():",
    "    # a text when the solution reaches a big-M that rests on BIG_M_DEFAULT",
    "    for d, big_m, names in _zv_assumed:",
    "        const, terms = _zv_linear(d)",
    "        value = const + sum(a * v.X for v, a in terms)",
    "        if abs(value) >= big_m * (1 - 1e-6):",
    "            quoted = ', '.join(f\"'{n}'\" for n in names)",
    "            return (f'The solution reaches the big-M {big_m!r} assumed for {quoted}, which has no finite '",
    "                    f'bound, so the true optimum may lie beyond it. Declare a bound for {quoted} '",
    "                    \"(for example 'in 0..100') or bound it with a constraint.\")",
    "    return None",
};

std::string substituted(std::string line) {
  const std::pair<const char*, std::string> subs[] = {
      {"@EPS@", float_repr(EPS)}, {"@BIG_M@", float_repr(rules::kBigMDefault)}};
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
