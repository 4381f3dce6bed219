/*
 * Decodes one quoted string in a single forward pass, copying plain runs whole and translating
 * each backslash escape. The first fault ends the scan and is returned as a code with its
 * position, while `out` keeps what was decoded before it.
 */
#include "opl/string_literal.hpp"

#include <cstdint>

#include "core/pyformat.hpp"

namespace zarvo::opl {

namespace {

int hex_digit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

}  // namespace

// `text[open]` is taken to be the opening quote and is not checked. `out` is cleared first, so
// nothing from an earlier scan survives.
StringScan scan_string_literal(std::string_view text, std::size_t open, std::string& out) {
  StringScan r;
  out.clear();
  const std::size_t n = text.size();
  std::size_t p = open + 1;
  for (;;) {
    if (p >= n) {
      r.fault = StringFault::kUnterminated;
      r.end = p;
      return r;
    }
    const char c = text[p];
    if (c == '"') {
      r.end = p + 1;
      return r;
    }
    if (c == '\n') {
      r.fault = StringFault::kNewline;
      r.end = p;
      return r;
    }
    if (c != '\\') {
      // Copy the plain run in one go.
      std::size_t q = p + 1;
      while (q < n && text[q] != '"' && text[q] != '\\' && text[q] != '\n') ++q;
      out.append(text.data() + p, q - p);
      p = q;
      continue;
    }
    if (p + 1 >= n) {
      r.fault = StringFault::kUnterminated;
      r.end = n;
      return r;
    }
    const char e = text[p + 1];
    // Set for every escape, good or bad, so after a fault in an escape it marks the one at fault.
    r.escape_at = p;
    p += 2;
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'a': out += '\a'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case '/': out += '/'; break;
      // Adds nothing to `out`; the count lets a caller keep its line number right.
      case '\n': ++r.newlines; break;  // continues on the next line
      case 'u': {
        std::uint32_t cp = 0;
        bool ok = p + 4 <= n;
        for (std::size_t k = 0; ok && k < 4; ++k) {
          int d = hex_digit(text[p + k]);
          if (d < 0) ok = false;
          else cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        if (!ok || (cp >= 0xD800 && cp <= 0xDFFF)) {
          r.fault = StringFault::kBadUnicode;
          r.end = p;
          return r;
        }
        append_utf8(out, cp);
        p += 4;
        break;
      }
      default:
        r.fault = StringFault::kBadEscape;
        r.end = p;
        return r;
    }
  }
}

}  // namespace zarvo::opl
