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

#include <cstddef>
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

// The long lists of the script: the column names, bounds, integrality flags
// and costs, the coordinate lists of the rows and the right-hand sides. Each
// is written in its printed form ("[0, 1, 1]"), except a list of more than
// kCompactListItems items. Compiling a list display costs the interpreter
// about 750 bytes per item (2.3 kB per bounds pair) before the script runs,
// so a script over a million columns could not be run in the memory of a
// large machine. Such a list is written as one text that a library call turns
// into the same list, which costs a few bytes per item:
//   numbers: np.fromstring('0, 0, 1', dtype=np.int64, sep=',').tolist(), or
//            np.fromstring('1.0, -2.5, inf', sep=',').tolist() for floats
//            (numpy reads the shortest round-trip forms back exactly);
//   names:   'x_1\nx_2'.split('\n') with a separator that no name holds;
//   bounds:  np.fromstring('lo, hi, lo, hi', sep=',').reshape(-1, 2), the
//            (n, 2) float array that linprog takes as it takes the list of
//            pairs, an unbounded side as -inf or inf (which linprog takes as
//            it takes None); made into a list of pairs, the script would
//            spend seconds on the interpreter's collection of millions of
//            small lists.
inline constexpr std::size_t kCompactListItems = 100000;

// A data value as script_literal writes it, except a mapping of more than
// kCompactListItems whole numbers to numbers (an array worked out from a
// formula over a long range), written as texts the script turns back into
// the same mapping when it runs.
void data_literal_into(std::string& out, const Value& v);

void int_list_literal_into(std::string& out, const std::int64_t* v, std::size_t n);
void int_list_literal_into(std::string& out, const int* v, std::size_t n);
void float_list_literal_into(std::string& out, const double* v, std::size_t n);
void name_list_literal_into(std::string& out, const ColumnNameList& names);

// "[[lo, hi], ...]" with each side in its string form (None when unbounded),
// or the compact form above.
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

// The error of a forall block (its label and header, and `lineno` where the
// back end names lines: the Gurobi back end does, the sparse back end passes
// None) with more members than a loop can have, or (with `bytes`) whose rows
// would need more memory than the process can use; both back ends throw it.
[[noreturn]] void throw_forall_size_error(const Value& forall, const Value& lineno, std::uint64_t members,
                                          std::uint64_t bytes = 0);

// Whether each member of the forall block makes at least one row: no filter,
// and a plain constraint in its body.
bool forall_makes_a_row_a_member(const Value& forall);

}  // namespace zarvo::sparse
