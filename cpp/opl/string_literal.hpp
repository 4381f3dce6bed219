// The one reader of quoted strings for .mod and .dat texts: both languages
// accept the same escapes and refuse the same faults; each lexer words the
// fault in its own messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo::opl {

enum class StringFault {
  kNone,
  kUnterminated,  // the text ends inside the string
  kNewline,       // a line break inside the string (use \n or a backslash at the end of the line)
  kBadEscape,     // a backslash followed by a character that is no escape
  kBadUnicode,    // \u not followed by four hexadecimal digits of a character
};

struct StringScan {
  StringFault fault = StringFault::kNone;
  std::size_t end = 0;        // just after the closing quote, or where the fault is
  int newlines = 0;           // line breaks passed (backslash continuations)
  std::size_t escape_at = 0;  // position of the backslash of a bad escape
};

// Reads the string whose opening quote is at text[open]; the decoded
// contents go to `out`. Escapes: \n \t \r \b \f \v \a \0 \\ \" \' \/, \uXXXX,
// and a backslash at the end of a line, which continues the string.
StringScan scan_string_literal(std::string_view text, std::size_t open, std::string& out);

}  // namespace zarvo::opl
