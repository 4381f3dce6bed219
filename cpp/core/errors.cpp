#include "core/errors.hpp"

#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pyformat.hpp"

namespace zarvo {

namespace {

// The hint patterns use a small regular-expression subset: an optional
// leading '^' (start of the whole message), one optional parenthesised group
// of '|' alternatives, literal characters, backslash escapes of a literal
// character, and '.*' (any run of characters without a line break, as in
// Python's re without DOTALL). Matching this subset by hand instead of with
// std::regex keeps it free of recursion: libstdc++'s backtracking executor
// recurses once per character and overflows the stack on messages of some
// hundred thousand characters. It also matches '.' as Python does: only "\n"
// ends a line ("\r" is an ordinary character).
class HintPattern {
 public:
  explicit HintPattern(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '^') {
      anchored_ = true;
      ++i;
    }
    bool grouped = i < text.size() && text[i] == '(';
    if (grouped) {
      if (text.back() != ')') throw std::logic_error("unbalanced hint pattern");
      ++i;
      text.remove_suffix(1);
    }
    alternatives_.emplace_back(1);
    for (; i < text.size(); ++i) {
      char ch = text[i];
      auto& segments = alternatives_.back();
      if (ch == '\\' && i + 1 < text.size()) {
        segments.back() += text[++i];
      } else if (ch == '.' && i + 1 < text.size() && text[i + 1] == '*') {
        segments.emplace_back();
        ++i;
      } else if (ch == '|' && grouped) {
        alternatives_.emplace_back(1);
      } else if (ch == '.' || ch == '*' || ch == '(' || ch == ')' || ch == '|' || ch == '^' ||
                 ch == '[' || ch == '?' || ch == '+' || ch == '$' || ch == '{' || ch == '\\') {
        throw std::logic_error("unsupported syntax in hint pattern");
      } else {
        segments.back() += ch;
      }
    }
  }

  // re.search semantics for the subset above.
  bool found_in(std::string_view message) const {
    for (const auto& segments : alternatives_)
      if (alternative_found(segments, message)) return true;
    return false;
  }

 private:
  // Segments separated by '.*': find the first segment, then each following
  // one further on in the same line. The leftmost occurrence of the first
  // segment on a line leaves the most room for the rest, so when it fails the
  // search resumes on the next line.
  bool alternative_found(const std::vector<std::string>& segments, std::string_view message) const {
    const std::string& head = segments.front();
    std::size_t from = 0;
    while (from <= message.size()) {
      std::size_t at = message.find(head, from);
      if (at == std::string_view::npos) return false;
      if (anchored_ && at != 0) return false;
      std::size_t line_end = message.find('\n', at + head.size());
      if (line_end == std::string_view::npos) line_end = message.size();
      std::size_t pos = at + head.size();
      bool ok = true;
      for (std::size_t k = 1; k < segments.size() && ok; ++k) {
        std::size_t next = message.substr(0, line_end).find(segments[k], pos);
        ok = next != std::string_view::npos;
        if (ok) pos = next + segments[k].size();
      }
      if (ok) return true;
      if (anchored_ || line_end == message.size()) return false;
      from = line_end + 1;
    }
    return false;
  }

  bool anchored_ = false;
  std::vector<std::vector<std::string>> alternatives_;
};

struct HintRow {
  HintPattern pattern;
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
    for (const auto& [pattern, hint] : rows) out.push_back({HintPattern(pattern), hint});
    return out;
  }();
  return table;
}

}  // namespace

std::string with_repair_hint(const std::string& message) {
  if (message.find("Hint:") != std::string::npos) return message;
  for (const HintRow& row : hint_table()) {
    if (row.pattern.found_in(message)) return message + " " + row.hint;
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

void rethrow_at_line(const Value& line) {
  try {
    throw;
  } catch (const SemanticError& e) {
    if (e.lineno().truthy() || !line.truthy()) throw;
    SemanticError at_line(e.message(), line);
    at_line.for_data_entry(e.data_entry());
    throw at_line;
  } catch (PyLikeError& e) {
    if (!e.lineno.truthy() && line.truthy()) e.lineno = line;
    throw;
  } catch (const std::bad_alloc&) {
    if (!line.truthy()) throw;
    throw SemanticError(kOutOfMemory, line);
  } catch (const std::length_error&) {
    // A container asked for more elements than it can hold (vector::reserve).
    if (!line.truthy()) throw;
    throw SemanticError(kOutOfMemory, line);
  }
}

}  // namespace zarvo
