/*
 * Turns source text into tokens by hand and raises SemanticError with a line number for text it
 * cannot read. Callers pull through peek and next, which fill a queue from scan; scan skips blanks
 * and comments, then tries a name, a number, a string, punctuation, and finally reports an illegal
 * character. The scan position and line run ahead of the caller by whatever the queue holds. The
 * methods that move the position directly, skip_block and skip_from_peeked, therefore depend on
 * what has been peeked. Message helpers keep quoted text short and valid UTF-8.
 */
#include "opl/lexer.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/value.hpp"
#include "opl/char_classes.hpp"
#include "opl/string_literal.hpp"

namespace zarvo::opl {

namespace {

// Longest spellings first, so that "..." wins over ".." and "." and so on.
constexpr std::string_view kPuncts[] = {
    "...", "..", "<=", ">=", "==", "!=", "&&", "||", "=>", "#[", "]#",
    "+", "-", "*", "/", "%", "^", "|", "(", ")", "[", "]", "{", "}", "<", ">", "=", ";", ":", ",", ".", "!", "?",
};

// A token longer than this is cut in error messages.
constexpr std::size_t kMaxShown = 40;

std::string shorten(const std::string& s) {
  if (s.size() <= kMaxShown) return s;
  std::size_t cut = kMaxShown;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
  return s.substr(0, cut) + "...";
}

// Strict UTF-8 check (no surrogates, no overlong forms). Text that came from
// Python may hold lone surrogates; they must never reach a message or a value.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte such as 0x80 matches no pattern and gets 0, which is rejected.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len. C0 80 decodes to 0, below 0x80,
    // so this overlong form is refused.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string hex_escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char u = static_cast<unsigned char>(ch);
    out += "\\x";
    out += "0123456789abcdef"[u >> 4];
    out += "0123456789abcdef"[u & 15];
  }
  return out;
}

}  // namespace

std::string describe_token(const Token& tok) {
  switch (tok.kind) {
    case TokenKind::kEof:
      return "end of file";
    case TokenKind::kString: {
      std::string out = "'\"";
      out.append(shorten(tok.text));
      out.append("\"'");
      return out;
    }
    default: {
      std::string out = "'";
      out.append(shorten(tok.text));
      out.push_back('\'');
      return out;
    }
  }
}

// Only a view is kept, so the text must outlive the lexer; tokens own copies of their spelling.
Lexer::Lexer(std::string_view text, bool dat_errors) : src_(text), dat_errors_(dat_errors) {}

// The returned reference survives further peeking, because a deque keeps references valid when it
// grows at the end, but it dies once next() removes that token. Peeking past the end yields more
// kEof tokens.
const Token& Lexer::peek(std::size_t ahead) {
  while (buffer_.size() <= ahead) buffer_.push_back(scan());
  return buffer_[ahead];
}

Token Lexer::next() {
  peek();
  Token t = std::move(buffer_.front());
  buffer_.pop_front();
  return t;
}

bool Lexer::text_at_peeked(std::string_view& rest) const {
  if (buffer_.size() != 1) return false;
  const Token& t = buffer_.front();
  // A name or a number spells its own text: it ends where the scan is.
  if ((t.kind != TokenKind::kIdent && t.kind != TokenKind::kInt) || t.offset + t.text.size() != pos_) return false;
  rest = src_.substr(t.offset);
  return true;
}

// Counts from the token's offset, not from pos_, which already stands behind the token. line_ is
// left alone, hence the ban on line breaks in the stretch.
void Lexer::skip_from_peeked(std::size_t length) {
  pos_ = buffer_.front().offset + length;
  buffer_.clear();
}

// The tokens go in front of those already peeked, in their given order. pos_ and line_ are not
// rewound; each token keeps its own line.
void Lexer::replay(std::vector<Token> tokens) {
  buffer_.insert(buffer_.begin(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
}

void Lexer::fail(const std::string& near, const std::string& detail, int line) const {
  std::string head = dat_errors_ ? "Syntax error in .dat file at or near token "
                                 : "Syntax error at or near token ";
  // Validity is checked on the whole text before cutting, so broken bytes are shown as hex escapes
  // and never enter the message.
  const std::string shown = valid_utf8(near) ? shorten(near) : shorten(hex_escape(near));
  throw SemanticError(head + "'" + shown + "': " + detail, Value::integer(line));
}

void Lexer::fail_eof(const std::string& detail, int line) const {
  std::string head = dat_errors_ ? "Syntax error in .dat file at end of file"
                                 : "Syntax error at end of file";
  throw SemanticError(head + ": " + detail, Value::integer(line));
}

void Lexer::skip_block() {
  // Script text is not OPL: quotes may be single or double, so it is
  // skipped by characters, not by tokens.
  const int start_line = line_;
  // The opening '{' has already been taken, so the count starts at one.
  int depth = 1;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (c == '/' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == '/' || src_[pos_ + 1] == '*')) {
      // Braces and quotes inside comments must not count. A lone '/' does not get here and is
      // passed as an ordinary character.
      skip_space_and_comments();
    } else if (c == '"' || c == '\'') {
      ++pos_;
      // A quoted text ends at the line break at the latest, so an unpaired quote hides only the
      // rest of its line. The break is left for the outer loop, which counts it.
      while (pos_ < src_.size() && src_[pos_] != c && src_[pos_] != '\n') {
        if (src_[pos_] == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] != '\n') ++pos_;
        ++pos_;
      }
      if (pos_ < src_.size() && src_[pos_] == c) ++pos_;
    } else {
      if (c == '{') ++depth;
      if (c == '}' && --depth == 0) {
        ++pos_;
        return;
      }
      ++pos_;
    }
  }
  fail_eof("unterminated block opened on line " + std::to_string(start_line), line_);
}

void Lexer::skip_space_and_comments() {
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
      int start_line = line_;
      pos_ += 2;
      for (;;) {
        if (pos_ + 1 >= src_.size()) fail_eof("unterminated comment opened on line " + std::to_string(start_line), line_);
        if (src_[pos_] == '*' && src_[pos_ + 1] == '/') {
          pos_ += 2;
          break;
        }
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
    } else {
      break;
    }
  }
}

Token Lexer::scan() {
  poll_interrupt();  // a long model text stops on Ctrl-C
  skip_space_and_comments();
  Token tok;
  tok.line = line_;
  tok.offset = pos_;
  if (pos_ >= src_.size()) {
    tok.kind = TokenKind::kEof;
    return tok;
  }
  const char c = src_[pos_];
  const std::size_t start = pos_;

  if (is_ident_start(c)) {
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    tok.kind = TokenKind::kIdent;
    tok.text = std::string(src_.substr(start, pos_ - start));
    return tok;
  }

  // Numbers. A '.' belongs to the number only when a digit follows it, so
  // that `1..n` reads as 1, "..", n.
  if (is_digit(c) || (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1]))) {
    bool is_float = false;
    while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      is_float = true;
      ++pos_;
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // The exponent is tried with a separate index, and pos_ moves only once a digit is found. In
      // "2e+" it stays at the 'e', which the check below then reports as a malformed number.
      std::size_t p = pos_ + 1;
      if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
      if (p < src_.size() && is_digit(src_[p])) {
        is_float = true;
        pos_ = p;
        while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
      }
    }
    tok.text = std::string(src_.substr(start, pos_ - start));
    if (pos_ < src_.size() && is_ident_start(src_[pos_]))
      fail(tok.text + src_[pos_], "malformed number", line_);
    if (is_float) {
      tok.kind = TokenKind::kFloat;
      errno = 0;
      tok.fval = std::strtod(tok.text.c_str(), nullptr);
      // strtod may also set ERANGE for underflow. The size test refuses 1e400, which becomes
      // infinity, but lets 1e-400 through as a value at or near zero.
      if (errno == ERANGE && (tok.fval > 1.0 || tok.fval < -1.0))
        fail(tok.text, "number out of range", line_);
    } else {
      tok.kind = TokenKind::kInt;
      // A minus sign is a separate token, so the largest literal is 9223372036854775807, even
      // after '-'.
      auto [ptr, ec] = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), tok.ival);
      if (ec != std::errc() || ptr != tok.text.data() + tok.text.size())
        fail(tok.text, "integer out of range", line_);
    }
    return tok;
  }

  if (c == '"') {
    std::string out;
    const StringScan r = scan_string_literal(src_, pos_, out);
    // Added before the faults are handled, so their messages carry the line reached, while
    // tok.line stays at the opening quote.
    line_ += r.newlines;
    // The fault cases need no break, since fail and fail_eof always throw.
    switch (r.fault) {
      case StringFault::kNone: break;
      case StringFault::kUnterminated:
        fail_eof("unterminated string opened on line " + std::to_string(tok.line), line_);
      case StringFault::kNewline:
        fail("\"" + out, "unterminated string", line_);
      case StringFault::kBadEscape:
        fail(std::string(src_.substr(r.escape_at, 2)), "unknown escape sequence in string", line_);
      case StringFault::kBadUnicode:
        fail("\\u", "expected four hexadecimal digits of a character", line_);
    }
    pos_ = r.end;
    // Escapes can decode to invalid text, such as a lone surrogate, so the decoded contents are
    // checked, not the source.
    if (!valid_utf8(out)) fail(hex_escape(out), "string is not valid UTF-8 text", tok.line);
    tok.kind = TokenKind::kString;
    tok.text = std::move(out);
    return tok;
  }

  // The first match wins, so the table's order decides: "<=" is found before "<".
  for (std::string_view p : kPuncts) {
    if (p[0] == c && src_.substr(pos_, p.size()) == p) {
      pos_ += p.size();
      tok.kind = TokenKind::kPunct;
      tok.text = std::string(p);
      return tok;
    }
  }

  // Anything else is an illegal character; show it whole (UTF-8 aware).
  std::size_t len = 1;
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0xF0) len = 4;
  else if (u >= 0xE0) len = 3;
  else if (u >= 0xC0) len = 2;
  // A lead byte near the end may promise more bytes than remain; the cut-off piece then fails the
  // UTF-8 check and is shown in hex.
  len = std::min(len, src_.size() - pos_);
  std::string shown(src_.substr(pos_, len));
  if (u < 0x20 || u == 0x7F || !valid_utf8(shown)) shown = hex_escape(shown);
  fail(shown, "illegal character", line_);
}

}  // namespace zarvo::opl
