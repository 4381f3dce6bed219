// Hand-written lexer for the OPL subset of .mod (and .dat) texts. Tokens carry
// their kind, their text as written and the line they start on; comments
// (`//` to end of line and `/* ... */`) and white space are skipped.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>
#include <string>
#include <string_view>

namespace zarvo::opl {

enum class TokenKind : std::uint8_t {
  kIdent,   // names and keywords (keywords are told apart by the parser)
  kInt,     // 42
  kFloat,   // 1.5, 2e3, .5
  kString,  // "text"; `text` holds the decoded contents
  kPunct,   // operators and delimiters, `text` is the spelling
  kEof,
};

struct Token {
  TokenKind kind = TokenKind::kEof;
  std::string text;      // spelling (decoded contents for strings)
  int line = 1;
  std::int64_t ival = 0;  // kInt
  double fval = 0.0;      // kFloat
  std::size_t offset = 0;  // where its spelling starts in the text

  bool is(TokenKind k) const { return kind == k; }
  bool is_punct(std::string_view p) const { return kind == TokenKind::kPunct && text == p; }
  bool is_ident(std::string_view w) const { return kind == TokenKind::kIdent && text == w; }
};

// How a token is quoted in error messages: 'x', '"text"', or "end of file".
std::string describe_token(const Token& tok);

// Pulls tokens on demand, so that a syntax error early in a text is reported
// before a lexical error further down. Errors are SemanticError with the line.
// `dat_errors` selects the wording of the .dat parser's messages.
class Lexer {
 public:
  explicit Lexer(std::string_view text, bool dat_errors = false);

  const Token& peek(std::size_t ahead = 0);
  Token next();
  // Skips raw text up to the '}' that closes a block whose '{' was the last
  // token taken (nothing may be peeked beyond it).
  void skip_block();
  // Puts tokens already taken back in front of the stream, to be read again
  // (a comprehension's element is read after the loop that binds its names).
  void replay(std::vector<Token> tokens);
  // The line the scan has reached (tokens peeked ahead count as read).
  int line() const { return line_; }
  // For a caller that reads a short stretch of text itself: the text from
  // the start of the one token peeked, when that token is the last one
  // scanned and nothing else is waiting (else false).
  bool text_at_peeked(std::string_view& rest) const;
  // Goes on `length` characters after the start of the peeked token, which
  // is dropped; the stretch read by the caller holds no line break.
  void skip_from_peeked(std::size_t length);

 private:
  Token scan();
  [[noreturn]] void fail(const std::string& near, const std::string& detail, int line) const;
  [[noreturn]] void fail_eof(const std::string& detail, int line) const;
  void skip_space_and_comments();

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool dat_errors_;
  std::deque<Token> buffer_;
};

}  // namespace zarvo::opl
