// Reader for .dat data files: `name = value;` assignments of scalars,
// arrays, sets, tuples, keyed arrays and ranges. The text is read into plain
// Values and then shaped, declaration by declaration, into the data
// dictionary that the back ends read.
//
// Value forms as read:
//   3, -2, 1.5e3          int / float (ints stay ints)
//   "text", name          str (a bare identifier is read as its text)
//   [a, b, ...]           list (nested for further dimensions)
//   {a, b, ...}           list (set members in source order)
//   <a, b, ...>           tuple
//   #[k: v, ...]#         dict (keys: texts, identifiers, numbers, tuples)
//   a..b                  {"type": "range_data", "start": a, "end": b}
// Commas between elements may be left out, as OPL data allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace zarvo::opl {

// One `name = value;` statement with the line on which its name stands.
struct DatAssignment {
  std::string name;
  Value value;
  int line = 0;
  bool has_record = false;  // the value holds a tuple record #<f: v>#
  bool has_overflow = false;  // the value holds a number too large for a float
};

// Reads .dat text. Every problem is one SemanticError carrying the line:
// "Syntax error in .dat file at or near token " + token,
// "Syntax error in .dat file at end of file", or
// "Illegal character in .dat file " + details.
std::vector<DatAssignment> parse_dat(std::string_view text);

// Shapes parsed assignments into the data dictionary (insertion order = file
// order). `ast` is the model AST (a dict with "declarations") or None; with
// None every value keeps the form in which it was read. Names the model does
// not declare are kept as read.
Value build_data_dict(const std::vector<DatAssignment>& assignments, const Value& ast);

// The members of a set in their order, each once: a member written again
// (compared as the data compares keys, a tuple literal by its fields) is
// left out. A value that is not a list is returned as it is.
Value first_of_each(const Value& members);

// parse_dat followed by build_data_dict.
Value parse_data(std::string_view text, const Value& ast);

}  // namespace zarvo::opl
