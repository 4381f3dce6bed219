#include "opl/data_parser.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/nesting_guard.hpp"
#include "core/pyformat.hpp"
#include "opl/char_classes.hpp"
#include "opl/string_literal.hpp"

namespace zarvo::opl {

namespace {

// Arrays nested deeper than this are refused before the native stack is at
// risk (and well below the depth that the Python conversion accepts).
constexpr int kMaxNesting = 400;
// Long tokens are shortened in messages.
constexpr std::size_t kMaxTokenShown = 40;

enum class DatTok : std::uint8_t {
  End,
  Ident,
  Int,
  Float,
  String,
  Assign,      // =
  Semi,        // ;
  Comma,       // ,
  Colon,       // :
  LBracket,    // [
  RBracket,    // ]
  LBrace,      // {
  RBrace,      // }
  Less,        // <
  Greater,     // >
  KeyedOpen,   // #[
  KeyedClose,  // ]#
  RecordOpen,  // #<
  RecordClose, // >#
  DotDot,      // ..
  Other,       // punctuation that has no place in data: ( ) + - * / ...
};

struct DatToken {
  DatTok kind = DatTok::End;
  std::string_view text;  // source text of the token
  int line = 1;
  std::int64_t ival = 0;
  double fval = 0.0;
};

std::string hex_code(std::uint32_t cp) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "U+";
  int width = cp > 0xFFFF ? 6 : 4;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 0xF];
  return out;
}

// Decodes the UTF-8 sequence at text[pos]; returns the code point and its
// length, or length 0 for a malformed sequence.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > text.size()) return {b0, 0};
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b >> 6) != 0x2) return {b0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::string shown(std::string_view token) {
  if (token.size() <= kMaxTokenShown) return "'" + std::string(token) + "'";
  // Cut on a character boundary so that the message stays valid UTF-8.
  std::size_t cut = kMaxTokenShown;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(token.substr(0, cut)) + "...'";
}

// A tuple record #<f: v># as read: a dict whose only key is this text (which
// no data key of a tuple context takes), mapping to the fields.
constexpr const char* kRecordKey = "#<record>#";

class DatLexer {
 public:
  explicit DatLexer(std::string_view text) : text_(text) {}

  // Reads the next token into `tok`; string tokens leave their decoded text
  // in string_value().
  void next(DatToken& tok);
  const std::string& string_value() const { return str_; }
  int line() const { return line_; }

  [[noreturn]] void syntax_error(const DatToken& tok) const;

 private:
  void lex_token(DatToken& tok);
  void skip_space_and_comments();
  void lex_number(DatToken& tok, std::size_t start);
  void lex_string(DatToken& tok, std::size_t start);
  [[noreturn]] void illegal(const std::string& details, int line) const {
    throw SemanticError("Illegal character in .dat file " + details, Value::integer(line));
  }
  [[noreturn]] void end_of_file(int line) const {
    throw SemanticError("Syntax error in .dat file at end of file", Value::integer(line));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::string str_;
  // End of the previous token and whether it closed a value: a sign written
  // right after a value ("5-3") is an operator, not the start of a number.
  std::size_t prev_end_ = 0;
  bool prev_closes_value_ = false;
  int last_line_ = 1;  // line on which the last token ended
};

void DatLexer::syntax_error(const DatToken& tok) const {
  if (tok.kind == DatTok::End) end_of_file(tok.line);
  throw SemanticError("Syntax error in .dat file at or near token " + shown(tok.text), Value::integer(tok.line));
}

void DatLexer::skip_space_and_comments() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    char c = text_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '/') {
      pos_ += 2;
      while (pos_ < n && text_[pos_] != '\n') ++pos_;
    } else if (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '*') {
      int start_line = line_;
      pos_ += 2;
      for (;;) {
        if (pos_ + 1 >= n) end_of_file(start_line);
        if (text_[pos_] == '*' && text_[pos_ + 1] == '/') {
          pos_ += 2;
          break;
        }
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
    } else {
      return;
    }
  }
}

void DatLexer::next(DatToken& tok) {
  poll_interrupt();  // a long data text stops on Ctrl-C
  lex_token(tok);
  prev_end_ = pos_;
  if (tok.kind != DatTok::End) last_line_ = line_;
  switch (tok.kind) {
    case DatTok::Ident: case DatTok::Int: case DatTok::Float: case DatTok::String: case DatTok::Greater:
    case DatTok::RBracket: case DatTok::RBrace: case DatTok::KeyedClose: case DatTok::RecordClose:
      prev_closes_value_ = true;
      break;
    default: prev_closes_value_ = false;
  }
}

void DatLexer::lex_token(DatToken& tok) {
  skip_space_and_comments();
  tok.line = line_;
  const std::size_t n = text_.size();
  if (pos_ >= n) {
    // A missing delimiter belongs where the text stops, not on the blank
    // lines after it.
    tok.kind = DatTok::End;
    tok.text = std::string_view();
    tok.line = last_line_;
    return;
  }
  const std::size_t start = pos_;
  const auto c = static_cast<unsigned char>(text_[pos_]);
  auto single = [&](DatTok kind) {
    ++pos_;
    tok.kind = kind;
    tok.text = text_.substr(start, 1);
  };
  auto peek = [&](std::size_t ahead) -> unsigned char {
    return pos_ + ahead < n ? static_cast<unsigned char>(text_[pos_ + ahead]) : 0;
  };

  const bool sign = (c == '-' || c == '+') && !(prev_closes_value_ && start == prev_end_);
  if (is_digit(c) || (sign && (is_digit(peek(1)) || (peek(1) == '.' && is_digit(peek(2))))) ||
      (c == '.' && is_digit(peek(1)))) {
    lex_number(tok, start);
    return;
  }
  if (is_ident_start(c)) {
    ++pos_;
    while (pos_ < n && is_ident_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    tok.kind = DatTok::Ident;
    tok.text = text_.substr(start, pos_ - start);
    return;
  }
  switch (c) {
    case '"': lex_string(tok, start); return;
    case '=': single(DatTok::Assign); return;
    case ';': single(DatTok::Semi); return;
    case ',': single(DatTok::Comma); return;
    case ':': single(DatTok::Colon); return;
    case '[': single(DatTok::LBracket); return;
    case '{': single(DatTok::LBrace); return;
    case '}': single(DatTok::RBrace); return;
    case '<': single(DatTok::Less); return;
    case '>':
      if (peek(1) == '#') {
        pos_ += 2;
        tok.kind = DatTok::RecordClose;
        tok.text = text_.substr(start, 2);
      } else {
        single(DatTok::Greater);
      }
      return;
    case ']':
      if (peek(1) == '#') {
        pos_ += 2;
        tok.kind = DatTok::KeyedClose;
        tok.text = text_.substr(start, 2);
      } else {
        single(DatTok::RBracket);
      }
      return;
    case '#':
      if (peek(1) == '<') {
        pos_ += 2;
        tok.kind = DatTok::RecordOpen;
        tok.text = text_.substr(start, 2);
        return;
      }
      if (peek(1) == '[') {
        pos_ += 2;
        tok.kind = DatTok::KeyedOpen;
        tok.text = text_.substr(start, 2);
        return;
      }
      break;
    case '.':
      if (peek(1) == '.') {
        pos_ += 2;
        tok.kind = DatTok::DotDot;
        tok.text = text_.substr(start, 2);
      } else {
        single(DatTok::Other);
      }
      return;
    case '(': case ')': case '+': case '-': case '*': case '/': case '!': case '&': case '|':
    case '%': case '^': case '~': case '?':
      single(DatTok::Other);
      return;
    default: break;
  }
  if (c == '\'') illegal("\"'\"", line_);
  if (c >= 0x21 && c < 0x7F) illegal("'" + std::string(1, static_cast<char>(c)) + "'", line_);
  auto [cp, len] = decode_utf8(text_, pos_);
  if (len == 0) {
    static const char* digits = "0123456789ABCDEF";
    illegal(std::string("byte 0x") + digits[c >> 4] + digits[c & 0xF] + " (not UTF-8)", line_);
  }
  illegal(hex_code(cp), line_);
}

void DatLexer::lex_number(DatToken& tok, std::size_t start) {
  const std::size_t n = text_.size();
  std::size_t p = start;
  if (text_[p] == '-' || text_[p] == '+') ++p;
  bool is_float = false;
  while (p < n && is_digit(static_cast<unsigned char>(text_[p]))) ++p;
  // "1..5" is a range: a dot followed by a dot does not belong to the number.
  if (p < n && text_[p] == '.' && !(p + 1 < n && text_[p + 1] == '.')) {
    is_float = true;
    ++p;
    while (p < n && is_digit(static_cast<unsigned char>(text_[p]))) ++p;
  }
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    std::size_t q = p + 1;
    if (q < n && (text_[q] == '+' || text_[q] == '-')) ++q;
    if (q < n && is_digit(static_cast<unsigned char>(text_[q]))) {
      is_float = true;
      while (q < n && is_digit(static_cast<unsigned char>(text_[q]))) ++q;
      p = q;
    }
  }
  pos_ = p;
  tok.text = text_.substr(start, p - start);
  // from_chars takes no leading '+'.
  const char* first = text_.data() + start + (text_[start] == '+' ? 1 : 0);
  const char* last = text_.data() + p;
  if (!is_float) {
    auto [ptr, ec] = std::from_chars(first, last, tok.ival);
    if (ec != std::errc() || ptr != last)
      throw SemanticError("Syntax error in .dat file at or near token " + shown(tok.text) +
                              ": integer does not fit in 64 bits",
                          Value::integer(line_));
    tok.kind = DatTok::Int;
    return;
  }
  auto [ptr, ec] = std::from_chars(first, last, tok.fval);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: read as Python's float() does (inf or 0.0).
    std::string copy(first, last);
    tok.fval = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != last) {
    syntax_error(tok);
  }
  tok.kind = DatTok::Float;
}

void DatLexer::lex_string(DatToken& tok, std::size_t start) {
  const int start_line = line_;
  const StringScan r = scan_string_literal(text_, start, str_);
  line_ += r.newlines;
  switch (r.fault) {
    case StringFault::kNone: break;
    case StringFault::kUnterminated: end_of_file(start_line);
    case StringFault::kNewline:
      throw SemanticError("Syntax error in .dat file at or near token " + shown("\"" + str_) +
                              ": unterminated string",
                          Value::integer(line_));
    case StringFault::kBadEscape: {
      const std::size_t p = r.escape_at + 1;
      const char e = text_[p];
      auto [cp, len] = decode_utf8(text_, p);
      std::string what = (static_cast<unsigned char>(e) >= 0x21 && static_cast<unsigned char>(e) < 0x7F)
                             ? "'\\" + std::string(1, e) + "'"
                             : "'\\' followed by " + hex_code(len ? cp : static_cast<unsigned char>(e));
      illegal(what + " in a string (unknown escape)", line_);
    }
    case StringFault::kBadUnicode:
      illegal("'\\u' in a string: expected four hexadecimal digits of a character", line_);
  }
  pos_ = r.end;
  tok.kind = DatTok::String;
  tok.text = text_.substr(start, r.end - start);
}

class DatParser {
 public:
  explicit DatParser(std::string_view text) : lex_(text) { lex_.next(cur_); }

  std::vector<DatAssignment> parse() {
    std::vector<DatAssignment> out;
    std::unordered_set<std::string_view> seen;
    while (cur_.kind != DatTok::End) {
      if (cur_.kind != DatTok::Ident) lex_.syntax_error(cur_);
      DatAssignment a;
      a.name = std::string(cur_.text);
      a.line = cur_.line;
      DatToken name_tok = cur_;
      advance();
      expect(DatTok::Assign);
      const int records_before = records_;
      const int overflows_before = overflows_;
      a.value = parse_value();
      a.has_record = records_ != records_before;
      a.has_overflow = overflows_ != overflows_before;
      expect(DatTok::Semi);
      if (!seen.insert(name_tok.text).second)
        throw SemanticError("Data element '" + a.name + "' is assigned more than once in the .dat file",
                            Value::integer(a.line));
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  int records_ = 0;  // tuple records read so far
  int overflows_ = 0;  // numbers too large for a float read so far
  void advance() { lex_.next(cur_); }
  void expect(DatTok kind) {
    if (cur_.kind != kind) lex_.syntax_error(cur_);
    advance();
  }

  Value parse_value() {
    // The value of an assignment and kMaxNesting levels of arrays in it.
    NestingGuard guard(nesting_, kMaxNesting + 1, [this] {
      throw SemanticError("Syntax error in .dat file at or near token " + shown(cur_.text) +
                              ": data nested more than " + std::to_string(kMaxNesting) + " levels deep",
                          Value::integer(cur_.line));
    });
    switch (cur_.kind) {
      case DatTok::Int: {
        std::int64_t first = cur_.ival;
        advance();
        if (cur_.kind != DatTok::DotDot) return Value::integer(first);
        advance();
        if (cur_.kind != DatTok::Int) lex_.syntax_error(cur_);
        std::int64_t last = cur_.ival;
        advance();
        Value range = Value::dict();
        DictData& d = range.as_dict();
        d.set("type", Value::str("range_data"));
        d.set("start", Value::integer(first));
        d.set("end", Value::integer(last));
        return range;
      }
      case DatTok::Float: {
        double v = cur_.fval;
        if (std::isinf(v)) ++overflows_;  // a number too large for a float, not `infinity`
        advance();
        return Value::real(v);
      }
      case DatTok::String: {
        Value v = Value::str(lex_.string_value());
        advance();
        return v;
      }
      case DatTok::Ident: {
        // maxint is OPL's largest int (2^31 - 1); other names are texts.
        if (cur_.text == "maxint") {
          advance();
          return Value::integer(2147483647);
        }
        if (cur_.text == "infinity") {
          advance();
          return Value::real(std::numeric_limits<double>::infinity());
        }
        Value v = Value::str(std::string(cur_.text));
        advance();
        return v;
      }
      case DatTok::LBracket: return Value::list(parse_sequence(DatTok::RBracket));
      case DatTok::LBrace: return Value::list(parse_sequence(DatTok::RBrace));
      case DatTok::Less: return Value::tuple(parse_sequence(DatTok::Greater));
      case DatTok::KeyedOpen: return parse_keyed();
      case DatTok::RecordOpen: return parse_record();
      case DatTok::Other: {
        // -infinity and -maxint (a sign before a number is part of the number).
        if (cur_.text != "-" && cur_.text != "+") lex_.syntax_error(cur_);
        const bool minus = cur_.text == "-";
        const DatToken sign = cur_;
        advance();
        if (cur_.kind != DatTok::Ident || (cur_.text != "infinity" && cur_.text != "maxint")) lex_.syntax_error(sign);
        Value v = parse_value();
        if (!minus) return v;
        return v.is_int() ? Value::integer(-v.as_int()) : Value::real(-v.as_float());
      }
      default: lex_.syntax_error(cur_);
    }
  }

  // Elements up to `close`, separated by commas or by blanks alone.
  std::vector<Value> parse_sequence(DatTok close) {
    advance();  // the opening token
    std::vector<Value> items;
    while (cur_.kind != close) {
      items.push_back(parse_value());
      if (cur_.kind == DatTok::Comma) advance();  // a trailing comma before the close is allowed
    }
    advance();  // the closing token
    return items;
  }

  // #<field: value, ...># : a tuple given by its field names; shaped into
  // the tuple of its type's field order once the declaration is known.
  Value parse_record() {
    advance();  // #<
    ++records_;
    Value fields = Value::dict();
    while (cur_.kind != DatTok::RecordClose) {
      if (cur_.kind != DatTok::Ident) lex_.syntax_error(cur_);
      DatToken key_tok = cur_;
      Value key = Value::str(std::string(cur_.text));
      advance();
      expect(DatTok::Colon);
      Value value = parse_value();
      if (fields.as_dict().contains(key))
        throw SemanticError("Field " + shown(key_tok.text) + " is given twice in a tuple record in the .dat file",
                            Value::integer(key_tok.line));
      fields.as_dict().set(key, std::move(value));
      if (cur_.kind == DatTok::Comma) advance();
    }
    advance();  // >#
    Value record = Value::dict();
    record.as_dict().set(Value::str(kRecordKey), fields);
    return record;
  }

  Value parse_keyed() {
    advance();  // #[
    Value out = Value::dict();
    DictData& d = out.as_dict();
    while (cur_.kind != DatTok::KeyedClose) {
      // Keys are scalars or tuples: containers that Python cannot hash
      // have no place here.
      DatTok k = cur_.kind;
      if (k != DatTok::Int && k != DatTok::Float && k != DatTok::String && k != DatTok::Ident && k != DatTok::Less)
        lex_.syntax_error(cur_);
      DatToken key_tok = cur_;
      Value key = parse_value();
      if (!(key.is_number() || key.is_str() || key.is_tuple()) || !hashable(key)) lex_.syntax_error(key_tok);
      expect(DatTok::Colon);
      Value value = parse_value();
      if (d.contains(key))
        throw SemanticError("Duplicate key " + shown(key_tok.text) + " in a keyed array in the .dat file",
                            Value::integer(key_tok.line));
      d.set(key, std::move(value));
      if (cur_.kind == DatTok::Comma) advance();  // a trailing comma before the close is allowed
    }
    advance();  // ]#
    return out;
  }

  static bool hashable(const Value& v) {
    if (v.is_list() || v.is_dict()) return false;
    if (v.is_tuple()) {
      for (const Value& x : v.as_tuple().items)
        if (!hashable(x)) return false;
    }
    return true;
  }

  DatLexer lex_;
  DatToken cur_;
  int nesting_ = 0;  // levels of parse_value open
};

// ---------------------------------------------------------------------------
// Shaping by declaration kind.

const Value* field(const Value& v, Key key) { return v.is_dict() ? v.get(key) : nullptr; }

std::string text_of(const Value* v) { return v && v->is_str() ? v->as_str() : std::string(); }

bool is_one_of(const std::string& s, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds)
    if (s == k) return true;
  return false;
}

// Declarations whose value comes from the data file.
bool takes_data(const std::string& kind) {
  return is_one_of(kind, {"parameter_external", "parameter_external_explicit", "parameter_external_indexed",
                          "parameter_external_explicit_indexed", "range_declaration_external",
                          "typed_set_external", "set_of_tuples_external", "set_of_tuples_array_external",
                          "tuple_array_external"});
}


const Value* record_fields(const Value& v) {
  if (!v.is_dict() || v.as_dict().size() != 1) return nullptr;
  const Value* f = v.as_dict().find(Value::str(kRecordKey));
  return f && f->is_dict() ? f : nullptr;
}

// Tuple-literal members (a dict with "elements", a list or a tuple) as tuples.
Value as_tuple_member(const Value& m) {
  const Value* elements = field(m, "elements");
  if (elements && elements->is_sequence()) return Value::tuple(elements->items());
  if (m.is_list()) return Value::tuple(m.items());
  if (m.is_tuple()) return m;
  return Value::tuple_of({m});
}

class DataShaper {
 public:
  DataShaper(const Value& ast, const Value& data) : data_(data) {
    const Value* decls = field(ast, "declarations");
    if (!decls || !decls->is_list()) return;
    for (const Value& decl : decls->as_list().items) {
      std::string name = text_of(field(decl, "name"));
      if (name.empty()) continue;
      std::string kind = text_of(field(decl, "type"));
      // The declaration that takes the data wins over other uses of the name.
      auto it = by_name_.find(name);
      if (it == by_name_.end() || (!takes_data(text_of(field(*it->second, "type"))) && takes_data(kind)))
        by_name_[name] = &decl;
    }
  }

  // Whether the assignment being shaped holds a number too large for a float.
  static thread_local bool t_number_overflow;

  Value shape(const DatAssignment& a, bool fields_frozen = false) const {
    t_number_overflow = a.has_overflow;
    auto it = by_name_.find(a.name);
    if (it == by_name_.end()) return a.value;  // not declared: kept as read
    const Value& decl = *it->second;
    const std::string kind = text_of(field(decl, "type"));
    const Value& v = a.value;
    const bool is_range = range_data(v);
    auto fail = [&](const std::string& message) -> Value {
      throw SemanticError(message, Value::integer(a.line));
    };

    const bool tuples = kind == "set_of_tuples_external" || kind == "tuple_array_external" ||
                        kind == "set_of_tuples_array_external";
    if (!tuples && a.has_record)
      return fail("Data for '" + a.name + "' gives a tuple record #<...># where the model declares no tuples.");
    const std::string value_type = text_of(field(decl, "value_type"));
    if (is_one_of(kind, {"parameter_external", "parameter_external_explicit"})) {
      if (!(v.is_number() || v.is_str()))
        return fail("Data for scalar parameter '" + a.name + "' must be a number or a string, not " +
                    describe(v) + ".");
      return typed_value(v, value_type, "Parameter '" + a.name + "'", a.line);
    }
    if (is_one_of(kind, {"parameter_external_indexed", "parameter_external_explicit_indexed"})) {
      if (!v.is_list() || is_range) {
        if (!v.is_dict() || is_range)
          return fail("Data for indexed parameter '" + a.name + "' must be an array [...] or a keyed array "
                      "#[...]#, not " + describe(v) + ".");
        return typed_values(v, value_type, "Parameter '" + a.name + "'", a.line, 0);
      }
      DatAssignment typed = a;
      typed.value = typed_values(v, value_type, "Parameter '" + a.name + "'", a.line, 0);
      return key_by_tuple_set(typed, decl);
    }
    if (kind == "range_declaration_external") {
      if (!is_range) return fail("Data for range '" + a.name + "' must be a range such as 1..5, not " + describe(v) + ".");
      return v;
    }
    if (kind == "set_of_tuples_external" || kind == "tuple_array_external" || kind == "set_of_tuples_array_external") {
      // Set-valued fields are held as tuples, so that a tuple stays a key.
      if (!fields_frozen && has_set_fields(text_of(field(decl, "tuple_type")))) {
        DatAssignment frozen = a;
        frozen.value = freeze_set_fields(a.has_record ? records_to_tuples(v, text_of(field(decl, "tuple_type")), a) : v,
                                         text_of(field(decl, "tuple_type")), a);
        frozen.has_record = false;
        return shape(frozen, true);
      }
    }
    if (kind == "tuple_array_external" && field(decl, "single")) {
      // A single tuple `T t = ...;`: the model reads it as the one entry of an array.
      Value t = a.has_record ? records_to_tuples(v, text_of(field(decl, "tuple_type")), a) : v;
      if (!t.is_tuple()) return fail("Data for tuple '" + a.name + "' must be a tuple <...>, not " + describe(t) + ".");
      Value one = Value::list();
      one.items().push_back(t);
      return one;
    }
    if (kind == "set_of_tuples_external" || kind == "tuple_array_external" || kind == "set_of_tuples_array_external") {
      const std::string ttype = text_of(field(decl, "tuple_type"));
      if (a.has_record) {
        DatAssignment with_tuples = a;
        with_tuples.value = records_to_tuples(v, ttype, a);
        DatAssignment& b = with_tuples;
        if (kind == "set_of_tuples_external") {
          if (!b.value.is_list()) return fail("Data for set '" + a.name + "' must be a set {...}, not " +
                                              describe(b.value) + ".");
          return first_of_each(b.value);
        }
        return shape_tuple_array(b, kind);
      }
    }
    if (kind == "set_of_tuples_external" && v.is_list()) check_tuple_members(a, text_of(field(decl, "tuple_type")));
    if (is_one_of(kind, {"typed_set_external", "set_of_tuples_external", "set_declaration"})) {
      if (!v.is_list()) return fail("Data for set '" + a.name + "' must be a set {...}, not " + describe(v) + ".");
      const std::string element_type = text_of(field(decl, "element_type"));
      if (element_type.empty()) return first_of_each(v);
      Value members = Value::list();
      for (const Value& m : v.as_list().items) {
        if (m.is_list() || m.is_tuple() || m.is_dict())
          return fail("Set '" + a.name + "' is declared {" + element_type + "}, but the data gives the member " +
                      repr_of(m) + ", which is not a single " + element_type + " value.");
        members.items().push_back(typed_value(m, element_type, "Set '" + a.name + "'", a.line, "member",
                                                     "{" + element_type + "}"));
      }
      return first_of_each(members);
    }
    if (kind == "set_of_tuples_array_external" && field(decl, "element_type")) {
      // An array of sets of values: each member checked against the element type.
      const Value* dims = field(decl, "dimensions");
      const std::size_t levels = dims && dims->is_list() ? dims->items().size() : 1;
      const std::string element_type = text_of(field(decl, "element_type"));
      DatAssignment typed = a;
      typed.value = typed_set_members(v, levels, element_type, a);
      return shape_tuple_array(typed, kind);
    }
    if (kind == "tuple_array_external" || kind == "set_of_tuples_array_external") return shape_tuple_array(a, kind);
    // A parameter whose value the model writes takes no second value here.
    if (is_one_of(kind, {"parameter_inline", "parameter_inline_indexed", "computed_array", "computed_parameter", "dexpr",
                           "dexpr_indexed"}))
      return fail("Parameter '" + a.name + "' is given a value in the model and again in the data. Hint: keep one "
                  "of them; write '= ...;' in the model to read the value from the data.");
    return v;  // a name that the model defines itself: kept as read
  }

 private:
  // Each tuple member of a set of tuples has one value per field of its type,
  // of the field's type: a value too many or too few would shift every field
  // after it, and a text where a number is declared would only fail where the
  // model first computes with it. The values are kept as given.
  void check_tuple_members(const DatAssignment& a, const std::string& ttype) const {
    auto it = by_name_.find(ttype);
    const Value* fields = it == by_name_.end() ? nullptr : field(*it->second, "fields");
    if (!fields || !fields->is_list()) return;
    const auto& declared = fields->as_list().items;
    for (const Value& m : a.value.as_list().items) {
      if (!m.is_tuple() && !m.is_list()) continue;
      const auto& values = m.items();
      if (values.size() != declared.size()) {
        std::string shown = "<";
        for (std::size_t k = 0; k < values.size(); ++k) shown += (k ? ", " : "") + repr_of(values[k]);
        throw SemanticError("Set '" + a.name + "' has the member " + shown + "> with " +
                                std::to_string(values.size()) + " values, but tuple type '" + ttype + "' has " +
                                std::to_string(declared.size()) + " fields.",
                            Value::integer(a.line));
      }
      for (std::size_t k = 0; k < values.size(); ++k) {
        const std::string type = text_of(field(declared[k], "type"));
        // An array field's entries are typed where its tuple is read.
        if (field(declared[k], "size") || !is_one_of(type, {"int", "float", "string", "boolean"})) continue;
        typed_value(values[k], type, "Field '" + text_of(field(declared[k], "name")) + "' of tuple type '" + ttype +
                                         "' (set '" + a.name + "')",
                    a.line);
      }
    }
  }

  Value shape_tuple_array(const DatAssignment& a, const std::string& kind) const {
    const Value& v = a.value;
    if (!(v.is_list() || (v.is_dict() && !range_data(v))))
      throw SemanticError("Data for array '" + a.name + "' must be an array [...] or a keyed array #[...]#, not " +
                              describe(v) + ".",
                          Value::integer(a.line));
    if (kind == "tuple_array_external") check_tuple_entries(a, v);
    return v;
  }

  // An array of tuples holds a tuple <...> at each position: a plain value
  // there (`c = [5, 7];`) would fail only where the model reads a field.
  void check_tuple_entries(const DatAssignment& a, const Value& v) const {
    if (v.is_tuple()) return;
    if (v.is_list()) {
      for (const Value& item : v.items()) check_tuple_entries(a, item);
    } else if (v.is_dict()) {
      for (const auto& entry : v.as_dict().items()) check_tuple_entries(a, entry.second);
    } else {
      throw SemanticError("Data for the array of tuples '" + a.name + "' gives the value " + repr_of(v) +
                              " where a tuple <...> is expected.",
                          Value::integer(a.line));
    }
  }

  // Records become the tuples of `ttype` (fields in declared order, nested
  // tuple fields in turn); containers are walked, other values kept.
  Value records_to_tuples(const Value& v, const std::string& ttype, const DatAssignment& a) const {
    if (const Value* fields = record_fields(v)) {
      auto it = by_name_.find(ttype);
      const Value* declared = it == by_name_.end() ? nullptr : field(*it->second, "fields");
      if (!declared || !declared->is_list())
        throw SemanticError("Data for '" + a.name + "' gives a tuple record, but its tuple type is not known.",
                            Value::integer(a.line));
      std::vector<Value> items;
      for (const Value& f : declared->as_list().items) {
        const std::string fname = text_of(field(f, "name"));
        const Value* given = fields->as_dict().find(Value::str(fname));
        if (!given)
          throw SemanticError("Data for '" + a.name + "': a tuple record of type '" + ttype + "' lacks the field '" +
                                  fname + "'.",
                              Value::integer(a.line));
        items.push_back(records_to_tuples(*given, text_of(field(f, "type")), a));
      }
      if (fields->as_dict().size() != items.size())
        throw SemanticError("Data for '" + a.name + "': a tuple record of type '" + ttype +
                                "' gives a field that the type does not have.",
                            Value::integer(a.line));
      return Value::tuple(std::move(items));
    }
    if (v.is_list()) {
      Value out = Value::list();
      for (const Value& item : v.items()) out.items().push_back(records_to_tuples(item, ttype, a));
      return out;
    }
    if (v.is_dict()) {
      Value out = Value::dict();
      for (const auto& [k, item] : v.as_dict().items()) out.as_dict().set(k, records_to_tuples(item, ttype, a));
      return out;
    }
    return v;
  }

  const Value* fields_of(const std::string& ttype) const {
    auto it = by_name_.find(ttype);
    if (it == by_name_.end() || text_of(field(*it->second, "type")) != "tuple_type") return nullptr;
    const Value* f = field(*it->second, "fields");
    return f && f->is_list() ? f : nullptr;
  }

  bool has_set_fields(const std::string& ttype) const {
    const Value* fields = fields_of(ttype);
    if (!fields) return false;
    for (const Value& f : fields->items()) {
      const std::string t = text_of(field(f, "type"));
      if ((!t.empty() && t.front() == '{') || field(f, "size")) return true;
    }
    return false;
  }

  // The tuples of `ttype` in `v` (walked through lists and keyed arrays)
  // with each set-valued field's members and each array field's entries as
  // a tuple.
  Value freeze_set_fields(const Value& v, const std::string& ttype, const DatAssignment& a) const {
    if (v.is_list()) {
      Value out = Value::list();
      for (const Value& item : v.items()) out.items().push_back(freeze_set_fields(item, ttype, a));
      return out;
    }
    if (v.is_dict() && !range_data(v)) {
      Value out = Value::dict();
      for (const auto& [k, item] : v.as_dict().items()) out.as_dict().set(k, freeze_set_fields(item, ttype, a));
      return out;
    }
    if (!v.is_tuple()) return v;
    const Value* fields = fields_of(ttype);
    if (!fields || fields->items().size() != v.items().size()) return v;
    std::vector<Value> items;
    for (std::size_t k = 0; k < v.items().size(); ++k) {
      const std::string t = text_of(field(fields->items()[k], "type"));
      const Value& item = v.items()[k];
      if (const Value* size = field(fields->items()[k], "size")) {
        const std::string fname = text_of(field(fields->items()[k], "name"));
        if (!item.is_list() || static_cast<std::int64_t>(item.items().size()) != size->as_int())
          throw SemanticError("Data for '" + a.name + "': the field '" + fname + "' of a tuple of type '" + ttype +
                                  "' is an array of " + std::to_string(size->as_int()) + " entries, but the data gives " +
                                  (item.is_list() ? std::to_string(item.items().size()) + " entries" : describe(item)) +
                                  ".",
                              Value::integer(a.line));
        Value typed = typed_values(item, t, "Field '" + fname + "' of '" + a.name + "'", a.line, 0);
        items.push_back(Value::tuple(typed.items()));
      } else if (!t.empty() && t.front() == '{') {
        if (!item.is_list())
          throw SemanticError("Data for '" + a.name + "': the field '" + text_of(field(fields->items()[k], "name")) +
                                  "' of a tuple of type '" + ttype + "' is a set, but the data gives " +
                                  describe(item) + ".",
                              Value::integer(a.line));
        items.push_back(Value::tuple(item.items()));
      } else {
        items.push_back(fields_of(t) ? freeze_set_fields(item, t, a) : item);
      }
    }
    return Value::tuple(std::move(items));
  }

  // The sets of an array of sets (`levels` levels of lists or keyed arrays
  // above them) with their members typed; other shapes are left for the
  // shape check of the back ends.
  static Value typed_set_members(const Value& v, std::size_t levels, const std::string& type, const DatAssignment& a) {
    if (levels == 0) {
      if (!v.is_list()) return v;
      Value out = Value::list();
      for (const Value& m : v.items()) {
        if (m.is_list() || m.is_tuple() || m.is_dict())
          throw SemanticError("Array of sets '" + a.name + "' is declared {" + type + "}, but the data gives the member " +
                                  repr_of(m) + ", which is not a single " + type + " value.",
                              Value::integer(a.line));
        out.items().push_back(typed_value(m, type, "Array of sets '" + a.name + "'", a.line, "member", "{" + type + "}"));
      }
      return out;
    }
    if (v.is_list()) {
      Value out = Value::list();
      for (const Value& item : v.items()) out.items().push_back(typed_set_members(item, levels - 1, type, a));
      return out;
    }
    if (v.is_dict() && !range_data(v)) {
      Value out = Value::dict();
      for (const auto& [k, item] : v.as_dict().items()) out.as_dict().set(k, typed_set_members(item, levels - 1, type, a));
      return out;
    }
    return v;
  }

  static bool range_data(const Value& v) {
    const Value* t = field(v, "type");
    return t && t->is_str() && t->as_str() == "range_data";
  }

  static std::string repr_of(const Value& v) {
    if (v.is_str()) return "'" + v.as_str() + "'";
    if (v.is_float()) {
      if (std::isnan(v.as_float())) return "nan";
      if (std::isinf(v.as_float())) return v.as_float() > 0 ? "inf" : "-inf";
    }
    if (v.is_list()) {
      std::string out = "[";
      for (std::size_t k = 0; k < v.items().size(); ++k) out += (k ? ", " : "") + repr_of(v.items()[k]);
      return out + "]";
    }
    return describe(v) == "a number" || describe(v) == "an integer" ? number_text(v) : describe(v);
  }

  static std::string number_text(const Value& v) {
    if (v.is_int()) return std::to_string(v.as_int());
    std::ostringstream out;
    out.precision(17);
    out << v.to_double();
    return out.str();
  }

  // One value of the data checked against the declared type, with the
  // coercions an inline value gets: a whole float is an int, an int a float,
  // 0/1 and true/false a boolean. Anything else is an error naming what was
  // declared and what was given.
  static Value typed_value(const Value& v, const std::string& type, const std::string& who, int line,
                           const char* what = "value", const std::string& shown = "") {
    if (type.empty()) return v;
    auto mismatch = [&](const std::string& why) -> Value {
      throw SemanticError(who + " is declared " + (shown.empty() ? type : shown) + ", but the data gives the " +
                              what + " " + repr_of(v) +
                              why + ".",
                          Value::integer(line));
    };
    // `infinity` (and -infinity) is a float; as a bound it is no bound. A
    // number written too large for a float is no infinity.
    if (v.is_float() && !std::isfinite(v.as_float()) && type != "string" &&
        (type != "float" || std::isnan(v.as_float()) || t_number_overflow))
      return mismatch(", which is not a finite number");
    if (type == "int") {
      if (v.is_int()) return v;
      if (v.is_float() && v.as_float() == std::floor(v.as_float()) && std::fabs(v.as_float()) < 9.2e18)
        return Value::integer(static_cast<std::int64_t>(v.as_float()));
      return mismatch(v.is_float() ? ", which is not a whole number" : "");
    }
    if (type == "float") {
      if (v.is_int()) return Value::real(static_cast<double>(v.as_int()));
      if (v.is_float()) return v;
      return mismatch("");
    }
    if (type == "boolean") {
      if (v.is_bool()) return v;
      if (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) return Value::boolean(v.as_int() == 1);
      if (v.is_str() && (v.as_str() == "true" || v.as_str() == "false")) return Value::boolean(v.as_str() == "true");
      return mismatch("");
    }
    if (type == "string") {
      if (v.is_str()) return v;
      return mismatch(", which is not a text in double quotes");
    }
    return v;
  }

  // Every value of array data (nested lists, or the values of a keyed array).
  static Value typed_values(const Value& v, const std::string& type, const std::string& who, int line, int depth) {
    if (type.empty() || depth > 64) return v;
    if (v.is_list()) {
      Value out = Value::list();
      for (const Value& item : v.as_list().items) out.items().push_back(typed_values(item, type, who, line, depth + 1));
      return out;
    }
    if (v.is_dict()) {
      if (range_data(v)) return v;
      Value out = Value::dict();
      for (const auto& [k, item] : v.as_dict().items()) out.as_dict().set(k, typed_values(item, type, who, line, depth + 1));
      return out;
    }
    if (v.is_tuple()) return v;
    return typed_value(v, type, who, line);
  }

  static std::string describe(const Value& v) {
    if (range_data(v)) return "a range";
    switch (v.kind()) {
      case Value::Kind::Int: return "an integer";
      case Value::Kind::Float: return "a number";
      case Value::Kind::Str: return "a string";
      case Value::Kind::List: return "an array or set";
      case Value::Kind::Tuple: return "a tuple";
      case Value::Kind::Dict: return "a keyed array";
      default: return "this value";
    }
  }

  // A one-dimensional parameter over a set of tuples, given by position, is
  // keyed by the set's members: the back ends look such parameters up by
  // the member tuple, never by position.
  Value key_by_tuple_set(const DatAssignment& a, const Value& decl) const {
    const Value* dims = field(decl, "dimensions");
    if (!dims || !dims->is_list() || dims->as_list().items.size() != 1) return a.value;
    const Value& dim = dims->as_list().items[0];
    if (text_of(field(dim, "type")) != "named_set_dimension") return a.value;
    const std::string set_name = text_of(field(dim, "name"));
    auto it = by_name_.find(set_name);
    if (it == by_name_.end()) return a.value;
    const Value& set_decl = *it->second;
    const std::string set_kind = text_of(field(set_decl, "type"));
    if (set_kind != "set_of_tuples" && set_kind != "set_of_tuples_external") return a.value;

    // Members: the data first, then the members written in the model.
    const Value* members = data_.is_dict() ? data_.as_dict().find(std::string_view(set_name)) : nullptr;
    if (members && field(*members, "elements")) members = field(*members, "elements");
    if (!members) {
      members = field(set_decl, "elements");
      if (!members || !members->is_sequence()) members = field(set_decl, "value");
    }
    if (!members || !members->is_sequence()) return a.value;
    const auto& member_items = members->items();
    const auto& values = a.value.as_list().items;
    if (member_items.size() != values.size())
      throw SemanticError("Parameter '" + a.name + "' has " + std::to_string(values.size()) +
                              " items but set of tuples '" + set_name + "' has " +
                              std::to_string(member_items.size()) + " members.",
                          Value::integer(a.line));
    Value out = Value::dict();
    DictData& d = out.as_dict();
    d.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
      Value key = as_tuple_member(member_items[k]);
      if (d.contains(key))
        throw SemanticError("Set of tuples '" + set_name + "' lists a member twice, so parameter '" + a.name +
                                "' cannot be matched to its members by position.",
                            Value::integer(a.line));
      d.set(key, values[k]);
    }
    return out;
  }

  const Value& data_;
  std::unordered_map<std::string, const Value*> by_name_;
};

}  // namespace

thread_local bool DataShaper::t_number_overflow = false;

namespace {

// The key under which a member is compared: a tuple literal (a mapping with
// "elements") and a list are compared by their items.
Value member_key(const Value& m) {
  const Value* elements = m.is_dict() ? field(m, "elements") : nullptr;
  const Value& items = elements ? *elements : m;
  if (!items.is_sequence()) return m;
  std::vector<Value> keys;
  keys.reserve(items.items().size());
  for (const Value& item : items.items()) keys.push_back(member_key(item));
  return Value::tuple(std::move(keys));
}

}  // namespace

Value first_of_each(const Value& members) {
  if (!members.is_list()) return members;
  Value seen = Value::dict();
  Value out = Value::list();
  out.items().reserve(members.items().size());
  for (const Value& m : members.items()) {
    Value key = member_key(m);
    if (seen.as_dict().contains(key)) continue;
    seen.as_dict().set(std::move(key), Value());
    out.items().push_back(m);
  }
  return out;
}

std::vector<DatAssignment> parse_dat(std::string_view text) { return DatParser(text).parse(); }

Value build_data_dict(const std::vector<DatAssignment>& assignments, const Value& ast) {
  // First every value as read, so that shaping can consult sets assigned
  // anywhere in the file; then each entry shaped in place (order kept).
  Value raw = Value::dict();
  DictData& d = raw.as_dict();
  d.reserve(assignments.size());
  for (const DatAssignment& a : assignments) d.set(std::string_view(a.name), a.value);
  if (!ast.is_dict()) return raw;
  DataShaper shaper(ast, raw);
  Value out = Value::dict();
  DictData& o = out.as_dict();
  o.reserve(assignments.size());
  for (const DatAssignment& a : assignments) o.set(std::string_view(a.name), shaper.shape(a));
  return out;
}

Value parse_data(std::string_view text, const Value& ast) { return build_data_dict(parse_dat(text), ast); }

}  // namespace zarvo::opl
