#include "core/errors.hpp"

#include <regex>
#include <utility>

#include "core/pyformat.hpp"

namespace zarvo {

namespace {

struct HintRow {
  std::regex pattern;
  const char* hint;
};

// Ordered: the first row whose pattern is found decides the hint. The .dat
// rows stand before the general syntax rows, the narrow "Unsupported ..."
// rows before the catch-all. Our own parser writes ".dat" plainly, so the
// .dat rows match a literal dot.
const std::vector<HintRow>& hint_table() {
  static const std::vector<HintRow> table = [] {
    const std::pair<const char*, const char*> rows[] = {
        {R"(^Syntax error in \.dat file at end of file)",
         "Hint: the .dat file is likely missing a closing delimiter such as ';', '}', ']', or ')'. "
         "Check the most recent assignment."},
        {R"(^Syntax error in \.dat file at or near token)",
         "Hint: .dat files must contain plain data assignments such as 'x = 3;', 'S = { ... };', or "
         "'A = [ ... ];' (no 'dvar', 'param', 'minimize', or 'subject to')."},
        {R"(^Syntax error at or near token)",
         "Hint: rewrite the construct using simpler supported Zarvo syntax. In particular, avoid "
         "filtered declarations, advanced inline indexing, and OPL-only shorthand that is not part "
         "of this implementation."},
        {R"(^Syntax error at end of file)",
         "Hint: the model or data is likely missing a closing delimiter such as ';', '}', ']', or "
         "')'. Check the most recent declaration or constraint block."},
        {R"(^Illegal character in \.dat file)",
         "Hint: use plain Zarvo .dat syntax, not escaped JSON text or unsupported OPL-specific "
         "formatting."},
        {R"(^Unsupported index expression type)",
         "Hint: precompute the needed lookup table in the model/data and index it directly with "
         "iterator variables instead of indexing one indexed expression with another."},
        {R"((Undeclared symbol|Unknown name|Unknown symbol|not found in environment|Parameter '.*' not found|AST parameter '.*' with indices .* not found))",
         "Hint: declare the symbol explicitly in the model or provide matching data with the "
         "expected name and index structure."},
        {R"((Range bounds must be integer-valued|Index range bounds must be integer-valued|Range bound must be integer-valued))",
         "Hint: use integer-valued literals, parameters, or expressions for all range bounds."},
        {R"((Range bounds must be non-negative literals|Negative literal indices are not allowed))",
         "Hint: rewrite the index or range using non-negative bounds supported by this compiler."},
        {R"((Type mismatch in arithmetic|Type mismatch in comparison))",
         "Hint: make both sides type-compatible before combining them. Do not mix strings, "
         "booleans, and numeric expressions in the same arithmetic or comparison context."},
        {R"(^Unsupported function)",
         "Hint: use only the functions supported by this implementation, or precompute the value in "
         "data or an auxiliary parameter."},
        {R"((Non-ground boolean|Condition does not evaluate to boolean))",
         "Hint: boolean comparisons cannot be used as arithmetic values. Rewrite them as explicit "
         "constraints or binary-variable linkages."},
        {R"(Division by zero)",
         "Hint: guard the denominator or rewrite the expression so the divisor is guaranteed "
         "nonzero at compile time."},
        {R"(^Unsupported )",
         "Hint: rewrite this construct using the supported Zarvo subset implemented by this "
         "compiler."},
    };
    std::vector<HintRow> out;
    for (const auto& [pattern, hint] : rows)
      out.push_back({std::regex(pattern, std::regex::ECMAScript | std::regex::optimize), hint});
    return out;
  }();
  return table;
}

}  // namespace

std::string with_repair_hint(const std::string& message) {
  if (message.find("Hint:") != std::string::npos) return message;
  for (const HintRow& row : hint_table()) {
    // match_prev_avail is not set, so '^' anchors at the very start only.
    if (std::regex_search(message, row.pattern)) return message + " " + row.hint;
  }
  return message;
}

SemanticError::SemanticError(const std::string& message, Value lineno)
    : message_(with_repair_hint(message)), lineno_(std::move(lineno)) {
  if (lineno_.truthy())
    text_ = "Semantic Error (Line " + py_str(lineno_) + "): " + message_;
  else
    text_ = "Semantic Error: " + message_;
}

}  // namespace zarvo
