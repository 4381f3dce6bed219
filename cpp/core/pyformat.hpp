// Python-compatible renderings of Values: repr(), str(), json.dumps(), and
// int()/float() parsing of text. Emitted scripts and JSON output must read
// exactly as the Python interpreter would print the same values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace zarvo {

// repr(x) / str(x) of a value. A container that contains itself prints as
// [...] / {...} / (...), as in Python; nesting deeper than 2000 containers
// raises RecursionError (json_dumps too).
std::string py_repr(const Value& v);
std::string py_str(const Value& v);
void py_repr_into(std::string& out, const Value& v);
void py_str_into(std::string& out, const Value& v);

// repr(float): shortest round-trip digits with Python's exponent rule.
std::string float_repr(double d);
void float_repr_into(std::string& out, double d);
// repr(str): Python's quote choice and escapes (printable table generated).
std::string str_repr(std::string_view utf8);
void str_repr_into(std::string& out, std::string_view utf8);
// str.isprintable() for one code point.
bool is_printable_codepoint(std::uint32_t cp);

enum class JsonStyle {
  Compact,     // json.dumps(v): ", " and ": " separators, ensure_ascii
  CliPretty,   // json.dumps(v, indent=2, sort_keys=True, default=str)
};
// json.dumps. Tuples are arrays; non-str dict keys are converted as Python
// does (numbers, bools, None); other keys raise TypeError. With CliPretty,
// values without a JSON form use their str() form, and keys are sorted
// before conversion, so mixed key kinds raise TypeError as sorted() does.
// A container that contains itself raises ValueError.
std::string json_dumps(const Value& v, JsonStyle style = JsonStyle::Compact);
// The JSON forms json.dumps writes of one text (ensure_ascii) and one float
// (NaN, Infinity, -Infinity for the values without a JSON number).
void json_str_into(std::string& out, std::string_view utf8);
void json_number_into(std::string& out, double d);

// int(text) / float(text) as Python parses them (surrounding whitespace,
// underscores between digits, inf/nan spellings). nullopt on failure.
std::optional<std::int64_t> parse_py_int(std::string_view text);
std::optional<double> parse_py_float(std::string_view text);

// Number of code points in a UTF-8 text (Python's len()).
std::size_t utf8_length(std::string_view utf8);
// The code points of a UTF-8 text. Lone surrogates in their three-byte form
// are kept; bytes that are not UTF-8 read as U+FFFD, one per maximal invalid
// subsequence (Python's errors="replace"). repr, JSON and len() read text
// this way; str() returns the bytes unchanged.
std::u32string utf8_decode(std::string_view utf8);
// Appends the UTF-8 form of one code point (surrogates in their three-byte
// form, as Python's "surrogatepass" writes them).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace zarvo
