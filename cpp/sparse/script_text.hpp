// Script text of values and expressions for the sparse script.
//
// Values are written as the Python that runs the script would print them
// (repr), except that non-finite floats become float('inf'), float('-inf')
// and float('nan'), so that the line reads back as the same value instead of
// failing on an undefined name. A value whose containers nest deeper than
// Python's parser accepts on one line is written as a parenthesised tuple of
// named expressions, each binding an inner part, with the value last and
// taken by [-1].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "sparse/base.hpp"

namespace zarvo::sparse {

void script_literal_into(std::string& out, const Value& v);
std::string script_literal(const Value& v);
std::string float_literal(double d);

// Text of a comment line: line breaks inside model names or expressions
// would end the comment and let the rest run as code, so they are written
// as the escapes \n and \r.
std::string comment_safe(std::string_view text);

// "[[lo, hi], ...]" with each side in its string form (None when unbounded).
std::string bounds_text(const std::vector<ColumnBounds>& bounds);

// Expression node -> Python source text, for comments that document what was
// compiled. `tuple_types` is the generator's mapping from tuple type to its
// field records, or nullptr while the generator has none.
//   emit_python_expr: strict; missing keys raise KeyError, env maps index
//     names to their replacement text.
//   emit_symbolic_expr: lenient; missing keys give "None", unknown kinds "".
std::string emit_python_expr(const Value& expr, const Value& env, const Value* tuple_types);
std::string emit_symbolic_expr(const Value& expr, const Value* tuple_types);

// An iterator header as messages show it: "(i in R, j in 1..n)".
std::string loop_header_text(const Value& iterators);

// The error of a forall block (its label, header and line) with more members
// than a loop can have; both back ends throw it.
[[noreturn]] void throw_forall_size_error(const Value& forall, std::uint64_t members);

}  // namespace zarvo::sparse
