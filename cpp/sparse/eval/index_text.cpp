/*
 * Reads short Python-style texts of literals and index arithmetic into a syntax tree and turns
 * that tree into a Value in one of two ways. The parser works straight on the characters and gives
 * up by throwing, which parse_text turns into an empty optional. From there literal_eval_text
 * accepts only trees that are pure literals and answers anything else with nullopt, while
 * safe_eval_arith computes integer-style arithmetic, asks the caller's lookup for names and
 * reports each refusal as an exception. Both share the one grammar, so forms such as sets, "**" or
 * "%" parse first and are refused only by the evaluation that follows.
 */
#include "sparse/eval/index_text.hpp"

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "sparse/ingest/data_values.hpp"

namespace zarvo::sparse {

namespace {

// --- syntax tree of the accepted expression forms -------------------------

struct Node {
  // Unrepresentable marks a number that is valid syntax but has no Value here, such as a complex
  // number or a hexadecimal one past 64 bits. It parses, so the refusal comes from literal_of or
  // arith.
  enum class Kind { Constant, Unrepresentable, Name, Tuple, List, Set, Dict, Unary, Binary };
  Kind kind = Kind::Constant;
  Value value;       // Constant
  std::string text;  // Name id, or the operator of Unary/Binary
  // A Dict keeps keys and values alternating, so {1: 2, 3: 4} has the kids 1, 2, 3, 4. Unary has
  // one kid, Binary has left then right.
  std::vector<Node> kids;
};

// Carries no position or message; parse_text catches it, and callers learn only that the text did
// not parse.
struct ParseError {};

// Counts guarded calls, not brackets: each nested bracket passes through parse_expr, parse_factor
// and its own bracket parser, three levels in all, so roughly 66 nested brackets use up the 200.
constexpr int kMaxDepth = 200;

// Bytes from 0x80 up count as letters, so UTF-8 names are taken byte by byte without decoding. The
// parameter is unsigned because isalpha is undefined for negative values.
bool is_ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// True, False and None are not in the list: parse_atom turns them into constants before it asks
// here.
bool is_keyword(std::string_view s) {
  static const char* const kKeywords[] = {"and",    "as",   "assert", "async", "await",    "break",  "class",
                                          "continue", "def", "del",   "elif",  "else",     "except", "finally",
                                          "for",    "from", "global", "if",    "import",   "in",     "is",
                                          "lambda", "nonlocal", "not", "or",   "pass",     "raise",  "return",
                                          "try",    "while", "with",  "yield"};
  for (const char* k : kKeywords)
    if (s == k) return true;
  return false;
}

// The value of a hexadecimal digit, or -1 for any other character; parse_number uses it for octal
// and binary digits too.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent parser over the text; the grammar is the part of
// Python's expression grammar that literals and index arithmetic use.
class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser. Nodes copy what they need, and the
  // tree may outlive the text.
  explicit Parser(std::string_view text) : s_(text) {}

  Node parse_all() {
    Node n = parse_testlist();
    skip_space();
    // Anything left over is an error: "1 2" reads the 1, stops at the 2 and is refused here.
    if (pos_ != s_.size()) throw ParseError{};
    return n;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  // Raised and lowered by hand, so a throw leaves it raised; that does no harm because a parser is
  // dropped after its first error.
  int brackets_ = 0;  // newlines are blanks only inside brackets
  int depth_ = 0;

  // Text nested deeper than the reader goes is an error of its own, not
  // a text that merely is no literal.
  struct DepthGuard : NestingGuard {
    explicit DepthGuard(int& depth) : NestingGuard(depth, kMaxDepth, "index text nested too deeply") {}
  };

  // A backslash right before a newline joins the lines, and a comment is skipped up to its
  // newline, which the next round then judges like any other newline.
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if ((c == '\n' || c == '\r') && (brackets_ > 0 || only_space_after(pos_))) {
        ++pos_;
      } else {
        break;
      }
    }
  }
  // Lets a text end in blank lines: "1\n" is read, while in "1\n2" the newline stays unread and
  // parse_all refuses the text.
  bool only_space_after(std::size_t p) const {
    for (; p < s_.size(); ++p)
      if (s_[p] != '\n' && s_[p] != '\r' && s_[p] != ' ' && s_[p] != '\t') return false;
    return true;
  }
  // Moves past blanks even when the token does not match, so after a match pos_ stands right on
  // the token and callers may add its length. It compares a prefix only: "*" also matches "**", so
  // longer operators must be tested first.
  bool peek(std::string_view tok) {
    skip_space();
    return s_.substr(pos_, tok.size()) == tok;
  }
  bool accept(std::string_view tok) {
    if (!peek(tok)) return false;
    pos_ += tok.size();
    return true;
  }
  void expect(std::string_view tok) {
    if (!accept(tok)) throw ParseError{};
  }

  // Something that can start an expression (to tell "1," from "1, 2").
  bool at_expression_start() {
    skip_space();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '\'' || c == '"' || c == '(' || c == '[' ||
        c == '{' || c == '-' || c == '+' || c == '~')
      return true;
    return is_ident_start(static_cast<unsigned char>(c));
  }

  // Only the outermost level allows a tuple without parentheses. "1," gives a tuple of one and "1"
  // a plain number; in "1,,2" the loop stops at the second comma, which parse_all then refuses.
  Node parse_testlist() {
    Node first = parse_expr();
    if (!peek(",")) return first;
    Node tup;
    tup.kind = Node::Kind::Tuple;
    tup.kids.push_back(std::move(first));
    while (accept(",")) {
      if (!at_expression_start()) break;
      tup.kids.push_back(parse_expr());
    }
    return tup;
  }

  // Looping instead of recursing on the right makes the operators group from the left: "7-2-1"
  // becomes (7-2)-1, which is 4.
  Node parse_expr() {
    DepthGuard guard(depth_);
    Node left = parse_term();
    while (true) {
      std::string op;
      if (peek("+")) op = "+";
      else if (peek("-") && !peek("->")) op = "-";
      else break;
      pos_ += 1;
      Node right = parse_term();
      left = binary(op, std::move(left), std::move(right));
    }
    return left;
  }

  Node parse_term() {
    Node left = parse_factor();
    while (true) {
      std::string op;
      if (peek("//")) op = "//";
      else if (peek("**")) break;
      else if (peek("*")) op = "*";
      else if (peek("/")) op = "/";
      else if (peek("%")) op = "%";
      else if (peek("@")) op = "@";
      else break;
      // pos_ has not moved yet, so this looks at the operator and the character after it together.
      if (peek(op + "=")) throw ParseError{};  // augmented assignment
      pos_ += op.size();
      Node right = parse_factor();
      left = binary(op, std::move(left), std::move(right));
    }
    return left;
  }

  // Signs are taken before the power, so "-2**2" is -(2**2). The exponent is read by parse_factor
  // again, which allows "2**-1" and groups "2**3**2" as 2**(3**2).
  Node parse_factor() {
    DepthGuard guard(depth_);
    for (const char* op : {"-", "+", "~"}) {
      if (peek(op)) {
        pos_ += 1;
        Node u;
        u.kind = Node::Kind::Unary;
        u.text = op;
        u.kids.push_back(parse_factor());
        return u;
      }
    }
    Node base = parse_atom();
    if (accept("**")) {
      Node exp = parse_factor();
      return binary("**", std::move(base), std::move(exp));
    }
    // Calls, subscripts and attributes are never read.
    if (peek("(") || peek("[") || (peek(".") && !std::isdigit(static_cast<unsigned char>(char_at(pos_ + 1)))))
      throw ParseError{};
    return base;
  }

  // Past the end it gives a null character, which is no digit, so looking ahead needs no bounds
  // check.
  char char_at(std::size_t p) const { return p < s_.size() ? s_[p] : '\0'; }

  static Node binary(const std::string& op, Node l, Node r) {
    Node b;
    b.kind = Node::Kind::Binary;
    b.text = op;
    b.kids.push_back(std::move(l));
    b.kids.push_back(std::move(r));
    return b;
  }

  // The first character decides the form. A dot counts as a number only with a digit behind it, so
  // a lone "." falls through to the error at the end.
  Node parse_atom() {
    skip_space();
    if (pos_ >= s_.size()) throw ParseError{};
    char c = s_[pos_];
    if (c == '(') return parse_paren();
    if (c == '[') return parse_list();
    if (c == '{') return parse_brace();
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(char_at(pos_ + 1)))))
      return parse_number();
    if (c == '\'' || c == '"') return parse_strings(false);
    if (is_ident_start(static_cast<unsigned char>(c))) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      std::string word(s_.substr(start, pos_ - start));
      // String prefixes: r and u are read; b and f literals have no Value.
      if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"') && word.size() <= 2) {
        // Lower-cased so that R and U work like r and u. Any other short word before a quote goes
        // on as a name, and the quote left behind fails the parse.
        std::string lower;
        for (char ch : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "r" || lower == "u") return parse_strings(lower == "r");
        if (lower == "b" || lower == "f" || lower == "rb" || lower == "br" || lower == "fr" || lower == "rf")
          throw ParseError{};
      }
      Node n;
      if (word == "True" || word == "False") {
        n.value = Value::boolean(word == "True");
        return n;
      }
      // The untouched Node, a Constant with a default Value, stands for None.
      if (word == "None") return n;
      if (is_keyword(word)) throw ParseError{};
      n.kind = Node::Kind::Name;
      n.text = std::move(word);
      return n;
    }
    throw ParseError{};
  }

  Node parse_paren() {
    DepthGuard guard(depth_);
    // The bracket count must rise before the next token is looked for, so that newlines after the
    // opening bracket are skipped, and fall only once the closing one is taken.
    ++pos_;
    ++brackets_;
    Node out;
    if (accept(")")) {
      --brackets_;
      out.kind = Node::Kind::Tuple;
      return out;
    }
    Node first = parse_expr();
    if (accept(")")) {
      --brackets_;
      // Plain parentheses leave no trace in the tree, so "-(1)" looks the same as "-1" to
      // literal_of. Only a comma makes a tuple: "(1,)".
      return first;
    }
    out.kind = Node::Kind::Tuple;
    out.kids.push_back(std::move(first));
    while (accept(",")) {
      if (peek(")")) break;
      out.kids.push_back(parse_expr());
    }
    expect(")");
    --brackets_;
    return out;
  }

  Node parse_list() {
    DepthGuard guard(depth_);
    ++pos_;
    ++brackets_;
    Node out;
    out.kind = Node::Kind::List;
    if (!accept("]")) {
      out.kids.push_back(parse_expr());
      while (accept(",")) {
        if (peek("]")) break;
        out.kids.push_back(parse_expr());
      }
      expect("]");
    }
    --brackets_;
    return out;
  }

  Node parse_brace() {
    DepthGuard guard(depth_);
    ++pos_;
    ++brackets_;
    Node out;
    // "{}" is an empty dict, as in Python. Otherwise the token after the first expression decides:
    // a colon keeps the dict, anything else makes a set.
    out.kind = Node::Kind::Dict;
    if (accept("}")) {
      --brackets_;
      return out;
    }
    Node first = parse_expr();
    if (accept(":")) {
      out.kids.push_back(std::move(first));
      out.kids.push_back(parse_expr());
      while (accept(",")) {
        if (peek("}")) break;
        out.kids.push_back(parse_expr());
        expect(":");
        out.kids.push_back(parse_expr());
      }
    } else {
      out.kind = Node::Kind::Set;
      out.kids.push_back(std::move(first));
      while (accept(",")) {
        if (peek("}")) break;
        out.kids.push_back(parse_expr());
      }
    }
    expect("}");
    --brackets_;
    return out;
  }

  // Digits with single underscores between them.
  std::string digits(bool (*ok)(char)) {
    // The result has no underscores and may be empty, which each caller judges for itself. "1_000"
    // gives "1000"; "1__0" and "1_" throw.
    std::string out;
    bool last_underscore = true;  // no leading underscore
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '_') {
        if (last_underscore || pos_ + 1 >= s_.size() || !ok(s_[pos_ + 1])) throw ParseError{};
        last_underscore = true;
        ++pos_;
      } else if (ok(c)) {
        out += c;
        last_underscore = false;
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  Node parse_number() {
    Node n;
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    // strchr also finds the terminating null of its own list, so a null character in the text has
    // to be ruled out separately.
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() && std::strchr("xXoObB", s_[pos_ + 1]) && s_[pos_ + 1] != '\0') {
      char base_char = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_ + 1])));
      pos_ += 2;
      // digits refuses a leading underscore, so the one allowed after the prefix is stepped over
      // first.
      if (pos_ < s_.size() && s_[pos_] == '_') ++pos_;  // 0x_1F is valid
      std::string d;
      int base = 10;
      if (base_char == 'x') {
        base = 16;
        d = digits([](char c) { return hex_digit(c) >= 0; });
      } else if (base_char == 'o') {
        base = 8;
        d = digits([](char c) { return c >= '0' && c <= '7'; });
      } else {
        base = 2;
        d = digits([](char c) { return c == '0' || c == '1'; });
      }
      // Catches a prefix without digits and a digit outside the base: "0b12" reads the 1 and stops
      // at the 2.
      if (d.empty() || (pos_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[pos_]))))
        throw ParseError{};
      std::uint64_t acc = 0;
      bool overflow = false;
      for (char c : d) {
        std::uint64_t digit = static_cast<std::uint64_t>(hex_digit(c));
        // Tests before multiplying whether acc * base + digit would pass the unsigned maximum. The
        // flag stays set, so the wrapped acc that follows is never used as a value.
        if (acc > (std::numeric_limits<std::uint64_t>::max() - digit) / static_cast<std::uint64_t>(base))
          overflow = true;
        acc = acc * static_cast<std::uint64_t>(base) + digit;
      }
      // 0x7fffffffffffffff is the largest value kept; 0x8000000000000000 fits the unsigned
      // accumulator but not a signed Value.
      if (overflow || acc > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n.kind = Node::Kind::Unrepresentable;
        return n;
      }
      n.value = Value::integer(static_cast<std::int64_t>(acc));
      return n;
    }
    std::string int_part = digits(dec);
    bool is_float = false;
    std::string frac, exp;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      is_float = true;
      frac = digits(dec);
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t save = pos_;
      ++pos_;
      std::string sign;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) sign = std::string(1, s_[pos_++]);
      std::string e = digits(dec);
      if (e.empty()) {
        pos_ = save;
        throw ParseError{};
      }
      exp = "e" + sign + e;
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'j' || s_[pos_] == 'J')) {
      ++pos_;
      n.kind = Node::Kind::Unrepresentable;  // complex
      return n;
    }
    // A letter, digit or underscore glued to the number, as in "12ab", is an error rather than the
    // start of a name.
    if (pos_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[pos_]))) throw ParseError{};
    if (!is_float) {
      // Leading zeros are a syntax error unless every digit is zero.
      if (int_part.size() > 1 && int_part[0] == '0' && int_part.find_first_not_of('0') != std::string::npos)
        throw ParseError{};
      auto parsed = parse_py_int(int_part);
      if (!parsed) {
        n.kind = Node::Kind::Unrepresentable;
        return n;
      }
      n.value = Value::integer(*parsed);
      return n;
    }
    // Rebuilt without underscores and with empty parts filled in for strtod: ".5e3" becomes
    // "0.5e3" and "1." becomes "1.0".
    std::string text = (int_part.empty() ? "0" : int_part) + "." + (frac.empty() ? "0" : frac) + exp;
    n.value = Value::real(std::strtod(text.c_str(), nullptr));
    return n;
  }

  // One or more adjacent string literals, concatenated.
  Node parse_strings(bool raw) {
    std::string out;
    read_string(out, raw);
    while (true) {
      skip_space();
      std::size_t save = pos_;
      // Each piece has its own prefix, so a raw literal may follow a plain one and only its own
      // backslashes are kept.
      bool next_raw = false;
      if (pos_ < s_.size() && (s_[pos_] == 'r' || s_[pos_] == 'R' || s_[pos_] == 'u' || s_[pos_] == 'U') &&
          pos_ + 1 < s_.size() && (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '"')) {
        next_raw = s_[pos_] == 'r' || s_[pos_] == 'R';
        ++pos_;
      }
      if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
        read_string(out, next_raw);
      } else {
        pos_ = save;
        break;
      }
    }
    Node n;
    n.value = Value::str(std::move(out));
    return n;
  }

  // Starts on the opening quote, appends the decoded characters to out and leaves pos_ just past
  // the closing quote. Text that ends first is an error.
  void read_string(std::string& out, bool raw) {
    char q = s_[pos_];
    bool triple = s_.substr(pos_, 3) == std::string(3, q);
    pos_ += triple ? 3 : 1;
    while (true) {
      if (pos_ >= s_.size()) throw ParseError{};
      char c = s_[pos_];
      if (c == q) {
        if (!triple) {
          ++pos_;
          return;
        }
        // Inside a triple-quoted string one or two quotes are ordinary text: they fail this test
        // and are appended below.
        if (s_.substr(pos_, 3) == std::string(3, q)) {
          pos_ += 3;
          return;
        }
      }
      if ((c == '\n' || c == '\r') && !triple) throw ParseError{};
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) throw ParseError{};
      char e = s_[pos_ + 1];
      // A raw string keeps the backslash and the character after it, so an escaped quote does not
      // end the string and both characters stay in it.
      if (raw) {
        out += c;
        out += e;
        pos_ += 2;
        continue;
      }
      pos_ += 2;
      switch (e) {
        case '\n': break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': out_code(out, 2); break;
        case 'u': out_code(out, 4); break;
        case 'U': out_code(out, 8); break;
        case 'N': throw ParseError{};  // named characters are not read
        default:
          if (e >= '0' && e <= '7') {
            // Takes up to three octal digits: \101 is (1*8+0)*8+1 = 65, the letter A.
            std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
            for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
              cp = cp * 8 + static_cast<std::uint32_t>(s_[pos_++] - '0');
            append_utf8(out, cp);
          } else {
            // An unknown escape keeps its backslash, as in Python: \d stays two characters.
            out += '\\';
            out += e;
          }
      }
    }
  }

  // Needs exactly n digits. Eight hexadecimal digits just fill 32 bits, so cp cannot wrap before
  // the range test.
  void out_code(std::string& out, int n) {
    std::uint32_t cp = 0;
    for (int k = 0; k < n; ++k) {
      if (pos_ >= s_.size() || hex_digit(s_[pos_]) < 0) throw ParseError{};
      cp = cp * 16 + static_cast<std::uint32_t>(hex_digit(s_[pos_++]));
    }
    if (cp > 0x10FFFF) throw ParseError{};
    append_utf8(out, cp);
  }
};

// Only ParseError becomes nullopt; the error for text nested too deeply passes through to the
// caller.
std::optional<Node> parse_text(std::string_view text) {
  try {
    return Parser(text).parse_all();
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

// --- literal_eval ---------------------------------------------------------

struct NotLiteral {};

bool plain_number(const Value& v) { return v.is_int() || v.is_float(); }

// Builds the Value from the leaves up. A NotLiteral thrown at any depth abandons the whole text,
// so one name inside a list makes the list no literal.
Value literal_of(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Constant: return n.value;
    case Node::Kind::Tuple:
    case Node::Kind::List: {
      std::vector<Value> items;
      items.reserve(n.kids.size());
      for (const Node& k : n.kids) items.push_back(literal_of(k));
      return n.kind == Node::Kind::Tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
    case Node::Kind::Dict: {
      Value d = Value::dict();
      for (std::size_t k = 0; k + 1 < n.kids.size(); k += 2) {
        Value key = literal_of(n.kids[k]);
        if (key.is_list() || key.is_dict()) throw NotLiteral{};  // unhashable
        d.as_dict().set(key, literal_of(n.kids[k + 1]));
      }
      return d;
    }
    case Node::Kind::Unary: {
      // A sign applies only to a plain number written right there.
      if ((n.text == "-" || n.text == "+") && n.kids[0].kind == Node::Kind::Constant &&
          plain_number(n.kids[0].value)) {
        const Value& v = n.kids[0].value;
        if (n.text == "+") return v;
        if (v.is_float()) return Value::real(-v.as_float());
        // The negated minimum does not fit in 64 bits, and computing it would be undefined
        // behaviour.
        if (v.as_int() == std::numeric_limits<std::int64_t>::min()) throw NotLiteral{};
        return Value::integer(-v.as_int());
      }
      throw NotLiteral{};
    }
    default: throw NotLiteral{};  // names, arithmetic, sets, complex numbers
  }
}

// --- whitelisted arithmetic -----------------------------------------------

[[noreturn]] void rule_error(const std::string& what) { throw ValueError(what); }

Value numeric_rule(const Value& v) {
  if (v.is_bool()) return Value::integer(v.as_bool() ? 1 : 0);
  if (v.is_float()) {
    double d = v.as_float();
    if (std::isfinite(d) && d == std::trunc(d)) {
      // Must precede the cast, which is undefined outside the range. The upper bound is excluded
      // because 2^63 is one past the largest 64-bit integer.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        throw OverflowError("integer " + float_repr(d) + " does not fit in 64 bits");
      return Value::integer(static_cast<std::int64_t>(d));
    }
  }
  return v;
}

// Python's // on ints and floats.
Value floor_divide(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    std::int64_t x = a.as_int(), y = b.as_int();
    if (y == 0) throw ZeroDivisionError("integer division or modulo by zero");
    // The quotient would be 2^63, which does not fit; the division itself would be undefined.
    if (x == std::numeric_limits<std::int64_t>::min() && y == -1)
      throw OverflowError("integer result of index arithmetic does not fit in 64 bits");
    std::int64_t q = x / y;
    // C++ rounds towards zero and Python downwards. For -7 // 2, q is -3 with a remainder and
    // differing signs, so it becomes -4.
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return Value::integer(q);
  }
  double vx = a.to_double(), wx = b.to_double();
  if (wx == 0.0) throw ZeroDivisionError("float floor division by zero");
  // Goes through the remainder instead of flooring the plain quotient, which may already be
  // rounded up. For -7.5 // 2.0, mod is -1.5 and div is -3, then -4 because the signs of mod and
  // divisor differ.
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0.0) {
    if ((wx < 0) != (mod < 0)) div -= 1.0;
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // div should already be whole up to rounding; if it lies just under a whole number, floor
    // lands one too low and this puts it back.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero result takes the sign of the true quotient, so 0.0 // -2.0 is -0.0.
    floordiv = std::copysign(0.0, vx / wx);
  }
  return Value::real(floordiv);
}

// Evaluates the tree from the leaves up, with every refusal an exception. Constants and names
// differ: a written 2.5 is cut to 2, while a name bound to 2.5 keeps its fraction, so floats enter
// the arithmetic only through names.
Value arith(const Node& n, const IndexNameLookup& lookup) {
  switch (n.kind) {
    case Node::Kind::Constant: {
      const Value& v = n.value;
      if (v.is_int()) return v;
      // Numeric constants are truncated to integers before any arithmetic.
      if (v.is_float()) return Value::integer(py_int(v));
      if (v.is_bool()) return numeric_rule(v);
      rule_error("Non-numeric constant in index");
    }
    case Node::Kind::Unrepresentable: throw TypeError("int() argument must be a real number, not 'complex'");
    case Node::Kind::Name: {
      // Without a lookup, or when it finds nothing, the name stands for its own text, which the
      // number test below refuses with the name in the message.
      const Value* found = lookup ? lookup(n.text) : nullptr;
      Value v = found ? *found : Value::str(n.text);
      v = numeric_rule(v);
      if (!v.is_number()) rule_error("Name '" + n.text + "' not numeric for index");
      return v;
    }
    case Node::Kind::Unary: {
      // Only negation is index arithmetic: "+1" is a literal for literal_of but is refused here,
      // as is "~1".
      if (n.text != "-") rule_error("Unsupported node in index");
      Value v = arith(n.kids[0], lookup);
      if (v.is_int()) {
        if (v.as_int() == std::numeric_limits<std::int64_t>::min())
          throw OverflowError("integer result of index arithmetic does not fit in 64 bits");
        return Value::integer(-v.as_int());
      }
      if (v.is_float()) return Value::real(-v.as_float());
      throw TypeError(std::string("bad operand type for unary -: '") + v.type_name() + "'");
    }
    case Node::Kind::Binary: {
      const std::string& op = n.text;
      // The parser also accepts "/", "%", "@" and "**". They are refused before the operands are
      // evaluated, so an unknown name inside them is not what gets reported.
      if (op != "+" && op != "-" && op != "*" && op != "//") rule_error("Unsupported node in index");
      Value l = arith(n.kids[0], lookup);
      Value r = arith(n.kids[1], lookup);
      // Stops tuples, which arith does return, from being used as operands, as in "(1, 2) + 1".
      if (!(l.is_int() || l.is_float()) || !(r.is_int() || r.is_float()))
        rule_error("Non-numeric operands in index arithmetic");
      // "//" has to branch off first, since number_op receives only the first character of the
      // operator.
      return op == "//" ? floor_divide(l, r)
                        : number_op(op[0], l, r, "integer result of index arithmetic does not fit in 64 bits");
    }
    // Several indices give a tuple, each member computed on its own: "i, j+1" with i = 2 and j = 3
    // gives (2, 4).
    case Node::Kind::Tuple: {
      std::vector<Value> items;
      items.reserve(n.kids.size());
      for (const Node& k : n.kids) items.push_back(arith(k, lookup));
      return Value::tuple(std::move(items));
    }
    default: rule_error("Disallowed expression in index");
  }
}

}  // namespace

bool is_python_keyword(std::string_view word) { return is_keyword(word); }

// Bad syntax and valid text that is no literal both give nullopt. The text "None" is different: it
// gives an optional that holds a Value.
std::optional<Value> literal_eval_text(std::string_view text) {
  // literal_eval drops leading blanks and tabs before parsing.
  std::size_t start = text.find_first_not_of(" \t");
  // Text of blanks alone becomes empty, which the parser refuses; substr with npos as its start
  // would throw instead.
  text = start == std::string_view::npos ? std::string_view() : text.substr(start);
  std::optional<Node> tree = parse_text(text);
  if (!tree) return std::nullopt;
  try {
    return literal_of(*tree);
  } catch (const NotLiteral&) {
    return std::nullopt;
  }
}

// Unlike literal_eval_text it does not strip leading blanks but refuses them, as Python does an
// indented line. With i bound to 4, "i+1" gives 5.
Value safe_eval_arith(std::string_view text, const IndexNameLookup& lookup) {
  if (!text.empty() && (text[0] == ' ' || text[0] == '\t')) throw ValueError("unexpected indent");
  std::optional<Node> tree = parse_text(text);
  if (!tree) throw ValueError("invalid syntax in index text");
  return arith(*tree, lookup);
}

}  // namespace zarvo::sparse
