// Reading index texts without executing them. An index that reached the
// lookups as text ("3", "(1, 'a')", "i+1") is read by a small parser for the
// expression forms that can occur there: Python literals, and integer
// arithmetic over names with + - * //. Nothing is ever run as code; a text
// outside these forms is simply not understood.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/value.hpp"

namespace zarvo::sparse {

// Python's ast.literal_eval of `text` (numbers, signed numbers, texts,
// tuples, lists, mappings, True/False/None); nullopt when the text is not
// such a literal. Literals without a Value kind (complex numbers, bytes,
// sets, Ellipsis) count as not understood.
std::optional<Value> literal_eval_text(std::string_view text);

// A reserved word of Python's grammar (never a name in an index text).
bool is_python_keyword(std::string_view word);

// Value of a name met in index arithmetic, or nullptr when the name is
// unknown (the name's own text is then used).
using IndexNameLookup = std::function<const Value*(const std::string& name)>;

// The whitelisted arithmetic over an index text: numbers (truncated to
// integers), names (through `lookup`), unary minus, + - * //, tuples. Any
// other construct, a non-numeric operand or a text that does not parse
// throws ValueError; a division by zero ZeroDivisionError; an integer
// overflow OverflowError.
Value safe_eval_arith(std::string_view text, const IndexNameLookup& lookup);

}  // namespace zarvo::sparse
