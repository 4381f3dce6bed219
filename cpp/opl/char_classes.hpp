// ASCII character classes of the model and data languages: identifiers are
// letters, digits and '_' (not starting with a digit); any other byte,
// non-ASCII included, is outside every class.
#pragma once

namespace zarvo::opl {

inline bool is_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ident_char(unsigned char c) { return is_ident_start(c) || is_digit(c); }

}  // namespace zarvo::opl
