// Python-compatible renderings of Values.
//
// Text is UTF-8. Lone surrogates are accepted in their three-byte form (the
// form Python's "surrogatepass" produces), since Python strings may hold
// them. Bytes that are not UTF-8 are read as U+FFFD (see utf8_decode);
// int()/float() parsing rejects them.
#include "core/pyformat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/add_chain.hpp"
#include "core/errors.hpp"

namespace zarvo {

namespace {
#include "core/printable_table.inc"

// Containers nested deeper than this raise RecursionError instead of
// risking the native stack (the converter from Python uses the same bound).
constexpr std::size_t kMaxDepth = 2000;
constexpr char kHex[] = "0123456789abcdef";

struct CodePoint {
  std::uint32_t cp;
  std::size_t len;  // bytes consumed
  bool valid;
};

// Decodes the code point at s[i] (i < s.size()).
CodePoint decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  int need = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms; ED A0..BF (surrogates) accepted
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07u;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size() || byte(j) < lo || byte(j) > hi) return {0xFFFD, j - i, false};
    cp = (cp << 6) | (byte(j) & 0x3Fu);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, j - i, true};
}

void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

bool is_space_codepoint(std::uint32_t cp) {
  return std::binary_search(std::begin(kSpaceCodePoints), std::end(kSpaceCodePoints), cp);
}

// Decimal digit value of a non-ASCII code point, or -1.
int decimal_value(std::uint32_t cp) {
  auto it = std::upper_bound(std::begin(kDecimalRuns), std::end(kDecimalRuns), cp,
                             [](std::uint32_t c, const std::uint32_t(&run)[3]) { return c < run[0]; });
  if (it == std::begin(kDecimalRuns)) return -1;
  --it;
  if (cp > (*it)[1]) return -1;
  return static_cast<int>((*it)[2] + (cp - (*it)[0]));
}

// ---------------------------------------------------------------- repr

class ReprWriter {
 public:
  explicit ReprWriter(std::string& out) : out_(out) {}

  void value(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::None: out_ += "None"; return;
      case K::Bool: out_ += v.as_bool() ? "True" : "False"; return;
      case K::Int: append_int(out_, v.as_int()); return;
      case K::Float: float_repr_into(out_, v.as_float()); return;
      case K::Str: str_repr_into(out_, v.as_str()); return;
      case K::List: sequence(v, v.as_list().items, '[', ']'); return;
      case K::Tuple: sequence(v, v.as_tuple().items, '(', ')'); return;
      case K::Dict: dict(v); return;
    }
  }

 private:
  // Python prints a container that contains itself as [...] / {...}.
  bool enter(const Value& v) {
    const void* id = v.identity();
    if (std::find(active_.begin(), active_.end(), id) != active_.end() || open_links_.count(id)) return false;
    if (active_.size() >= kMaxDepth)
      throw RecursionError("maximum recursion depth exceeded while getting the repr of an object");
    active_.push_back(id);
    return true;
  }

  void sequence(const Value& v, const std::vector<Value>& items, char open, char close) {
    out_ += open;
    if (!enter(v)) {
      out_ += "...";
      out_ += close;
      return;
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) out_ += ", ";
      value(items[k]);
    }
    if (open == '(' && items.size() == 1) out_ += ',';
    out_ += close;
    active_.pop_back();
  }

  static bool is_left_key(const Value& k) { return k.is_str() && k.as_str() == "left"; }

  // A chain a + b - c ... (a left-deep tree of "+"/"-" binops) is written
  // as Python writes the nested dicts, with a loop over its links: each
  // link's opening and items up to "left", the first operand, then each
  // link's items after "left" and its closing, from the innermost link up.
  void chain(const Value& top) {
    const AddChain c = add_chain(top);
    for (const Value* link : c.links) {
      open_links_.insert(link->identity());
      out_ += '{';
      for (const auto& [k, x] : link->as_dict().items()) {
        value(k);
        out_ += ": ";
        if (is_left_key(k)) break;
        value(x);
        out_ += ", ";
      }
    }
    value(*c.first);
    for (auto it = c.links.rbegin(); it != c.links.rend(); ++it) {
      bool after = false;
      for (const auto& [k, x] : (*it)->as_dict().items()) {
        if (!after) {
          after = is_left_key(k);
          continue;
        }
        out_ += ", ";
        value(k);
        out_ += ": ";
        value(x);
      }
      out_ += '}';
      open_links_.erase((*it)->identity());
    }
  }

  void dict(const Value& v) {
    if (is_add_link(v) && !open_links_.count(v.identity()) &&
        std::find(active_.begin(), active_.end(), v.identity()) == active_.end()) {
      chain(v);
      return;
    }
    out_ += '{';
    if (!enter(v)) {
      out_ += "...}";
      return;
    }
    bool first = true;
    for (const auto& [k, x] : v.as_dict().items()) {
      if (!first) out_ += ", ";
      first = false;
      value(k);
      out_ += ": ";
      value(x);
    }
    out_ += '}';
    active_.pop_back();
  }

  std::string& out_;
  std::vector<const void*> active_;
  std::unordered_set<const void*> open_links_;  // links of the chains being written
};

// ---------------------------------------------------------------- JSON

[[noreturn]] void unorderable(const Value& a, const Value& b) {
  throw TypeError(std::string("'<' not supported between instances of '") + a.type_name() +
                  "' and '" + b.type_name() + "'");
}

// a < b for two floats or an int and a float, exactly as Python compares them.
bool int_less_float(std::int64_t i, double d) {
  if (std::isnan(d)) return false;
  if (d >= 9223372036854775808.0) return true;
  if (d < -9223372036854775808.0) return false;
  double t = std::trunc(d);
  auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return i < ti;
  return d > t;
}
bool float_less_int(double d, std::int64_t i) {
  if (std::isnan(d)) return false;
  if (d >= 9223372036854775808.0) return false;
  if (d < -9223372036854775808.0) return true;
  double t = std::trunc(d);
  auto ti = static_cast<std::int64_t>(t);
  if (ti != i) return ti < i;
  return d < t;
}

// Python's a < b over the kinds that can be dict keys; raises TypeError for
// kinds that do not order, as Python does.
bool py_less(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    bool fa = a.is_float(), fb = b.is_float();
    if (fa && fb) return a.as_float() < b.as_float();
    if (fa) return float_less_int(a.as_float(), b.as_int());
    if (fb) return int_less_float(a.as_int(), b.as_float());
    return a.as_int() < b.as_int();
  }
  if (a.kind() != b.kind()) unorderable(a, b);
  if (a.is_str()) return a.as_str() < b.as_str();  // UTF-8 byte order is code point order
  if (a.is_sequence()) {
    const auto& x = a.items();
    const auto& y = b.items();
    std::size_t k = 0;
    while (k < x.size() && k < y.size() && x[k] == y[k]) ++k;
    if (k >= x.size() || k >= y.size()) return x.size() < y.size();
    return py_less(x[k], y[k]);
  }
  unorderable(a, b);
}

using DictItem = DictData::Item;

// sorted(d.items()) as Python performs it: for fewer than 64 items Python's
// list sort is a run count followed by a binary insertion sort, replayed here
// comparison by comparison so that unorderable keys fail with the same pair
// as in Python. Larger dicts use a stable merge sort (same order).
std::vector<const DictItem*> sorted_items(const DictData& d) {
  std::vector<const DictItem*> a;
  a.reserve(d.size());
  for (const auto& item : d.items()) a.push_back(&item);
  const auto lt = [](const DictItem* x, const DictItem* y) { return py_less(x->first, y->first); };
  std::size_t n = a.size();
  if (n < 2) return a;
  if (n >= 64) {
    std::stable_sort(a.begin(), a.end(), lt);
    return a;
  }
  std::size_t run = 2;
  if (lt(a[1], a[0])) {
    while (run < n && lt(a[run], a[run - 1])) ++run;
    std::reverse(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(run));
  } else {
    while (run < n && !lt(a[run], a[run - 1])) ++run;
  }
  for (std::size_t start = run; start < n; ++start) {
    const DictItem* pivot = a[start];
    std::size_t l = 0, r = start;
    do {
      std::size_t p = l + ((r - l) >> 1);
      if (lt(pivot, a[p])) r = p;
      else l = p + 1;
    } while (l < r);
    std::move_backward(a.begin() + static_cast<std::ptrdiff_t>(l),
                       a.begin() + static_cast<std::ptrdiff_t>(start),
                       a.begin() + static_cast<std::ptrdiff_t>(start + 1));
    a[l] = pivot;
  }
  return a;
}

void json_float_into(std::string& out, double d) {
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
  else float_repr_into(out, d);
}

// JSON string with ensure_ascii: every non-ASCII code point as \uXXXX,
// astral ones as a surrogate pair.
void json_string_into(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of characters that stand as they are, appended at once.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++plain;
    }
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\u00";
        append_hex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    CodePoint d = decode_utf8(s, i);
    i += d.len;
    if (d.cp >= 0x10000) {
      std::uint32_t v = d.cp - 0x10000;
      out += "\\u";
      append_hex(out, 0xD800 | (v >> 10), 4);
      out += "\\u";
      append_hex(out, 0xDC00 | (v & 0x3FF), 4);
    } else {
      out += "\\u";
      append_hex(out, d.cp, 4);
    }
  }
  out += '"';
}

class JsonWriter {
 public:
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void value(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::None: out_ += "null"; return;
      case K::Bool: out_ += v.as_bool() ? "true" : "false"; return;
      case K::Int: append_int(out_, v.as_int()); return;
      case K::Float: json_float_into(out_, v.as_float()); return;
      case K::Str: json_string_into(out_, v.as_str()); return;
      case K::List:
      case K::Tuple: array(v); return;
      case K::Dict: object(v); return;
    }
  }

 private:
  void enter(const Value& v) {
    const void* id = v.identity();
    if (std::find(active_.begin(), active_.end(), id) != active_.end())
      throw ValueError("Circular reference detected");
    if (active_.size() >= kMaxDepth)
      throw RecursionError("maximum recursion depth exceeded while encoding a JSON object");
    active_.push_back(id);
  }

  void newline() {
    out_ += '\n';
    out_.append(2 * active_.size(), ' ');
  }
  void separator() {
    if (pretty_) {
      out_ += ',';
      newline();
    } else {
      out_ += ", ";
    }
  }

  void array(const Value& v) {
    const auto& items = v.items();
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    enter(v);
    out_ += '[';
    if (pretty_) newline();
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) separator();
      value(items[k]);
    }
    active_.pop_back();
    if (pretty_) newline();
    out_ += ']';
  }

  // The text a dict key takes in JSON, as json.dumps converts keys.
  void key(const Value& k) {
    using K = Value::Kind;
    switch (k.kind()) {
      case K::Str: json_string_into(out_, k.as_str()); return;
      case K::Float: {
        std::string s;
        json_float_into(s, k.as_float());
        json_string_into(out_, s);
        return;
      }
      case K::Bool: out_ += k.as_bool() ? "\"true\"" : "\"false\""; return;
      case K::None: out_ += "\"null\""; return;
      case K::Int:
        out_ += '"';
        append_int(out_, k.as_int());
        out_ += '"';
        return;
      default:
        throw TypeError(std::string("keys must be str, int, float, bool or None, not ") + k.type_name());
    }
  }

  void object(const Value& v) {
    const DictData& d = v.as_dict();
    if (d.empty()) {
      out_ += "{}";
      return;
    }
    enter(v);
    out_ += '{';
    if (pretty_) newline();
    const auto entry = [&](const DictItem& item, bool first) {
      if (!first) separator();
      key(item.first);
      out_ += ": ";
      value(item.second);
    };
    if (pretty_) {
      bool first = true;
      for (const DictItem* item : sorted_items(d)) {
        entry(*item, first);
        first = false;
      }
    } else {
      bool first = true;
      for (const DictItem& item : d.items()) {
        entry(item, first);
        first = false;
      }
    }
    active_.pop_back();
    if (pretty_) newline();
    out_ += '}';
  }

  std::string& out_;
  bool pretty_;
  std::vector<const void*> active_;
};

// ---------------------------------------------------------------- parsing

// Python's first step of int()/float() on a str: non-ASCII blanks become ' '
// and non-ASCII decimal digits their ASCII digit. nullopt when some other
// non-ASCII character (or an invalid byte) makes the text unparseable.
std::optional<std::string> to_ascii_number_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    CodePoint d = decode_utf8(s, i);
    i += d.len;
    if (!d.valid) return std::nullopt;
    if (is_space_codepoint(d.cp)) {
      out += ' ';
      continue;
    }
    int digit = decimal_value(d.cp);
    if (digit < 0) return std::nullopt;
    out += static_cast<char>('0' + digit);
  }
  return out;
}

// The blanks int() and float() strip after that step (C isspace in ASCII).
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Python refuses to convert decimal texts with more digits than this
// (sys.get_int_max_str_digits() at its default).
constexpr std::size_t kMaxIntDigits = 4300;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- public

void float_repr_into(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  // A whole number below 1e16 is its digits and ".0": below 2**53 each whole
  // number is a double of its own, and above it the doubles lie 2 apart, so a
  // shorter digit string (a multiple of 10) is a double of its own as well.
  if (std::fabs(d) < 1e16 && d == std::trunc(d)) {
    if (std::signbit(d)) out += '-';
    char whole[24];
    auto end = std::to_chars(whole, whole + sizeof whole, static_cast<std::uint64_t>(std::fabs(d))).ptr;
    out.append(whole, end);
    out += ".0";
    return;
  }
  // Shortest round-trip digits, then laid out by Python's rule: scientific
  // when the decimal exponent is below -4 or at least 16.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exp = 0;
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;  // sign
  std::from_chars(p, r.ptr, exp);
  if (neg_exp) exp = -exp;

  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    append_int(out, a);
  } else if (exp >= 0) {
    auto int_len = static_cast<std::size_t>(exp) + 1;
    if (nd <= int_len) {
      out.append(digits, nd);
      out.append(int_len - nd, '0');
      out += ".0";
    } else {
      out.append(digits, int_len);
      out += '.';
      out.append(digits + int_len, nd - int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

std::string float_repr(double d) {
  std::string s;
  float_repr_into(s, d);
  return s;
}

bool is_printable_codepoint(std::uint32_t cp) {
  if (cp < 0x7F) return cp >= 0x20;
  auto it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), cp,
                             [](std::uint32_t c, const std::uint32_t(&range)[2]) { return c < range[0]; });
  if (it == std::begin(kPrintableRanges)) return false;
  --it;
  return cp <= (*it)[1];
}

void str_repr_into(std::string& out, std::string_view s) {
  char quote = '\'';
  if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
  out.reserve(out.size() + s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        append_hex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    CodePoint d = decode_utf8(s, i);
    if (!d.valid) {
      append_utf8(out, 0xFFFD);
    } else if (is_printable_codepoint(d.cp)) {
      out.append(s.substr(i, d.len));
    } else if (d.cp <= 0xFF) {
      out += "\\x";
      append_hex(out, d.cp, 2);
    } else if (d.cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, d.cp, 4);
    } else {
      out += "\\U";
      append_hex(out, d.cp, 8);
    }
    i += d.len;
  }
  out += quote;
}

std::string str_repr(std::string_view s) {
  std::string o;
  str_repr_into(o, s);
  return o;
}

void py_repr_into(std::string& out, const Value& v) { ReprWriter(out).value(v); }

std::string py_repr(const Value& v) {
  std::string s;
  py_repr_into(s, v);
  return s;
}

void py_str_into(std::string& out, const Value& v) {
  if (v.is_str()) out += v.as_str();
  else py_repr_into(out, v);
}

std::string py_str(const Value& v) {
  std::string s;
  py_str_into(s, v);
  return s;
}

std::string json_dumps(const Value& v, JsonStyle style) {
  std::string out;
  JsonWriter(out, style == JsonStyle::CliPretty).value(v);
  return out;
}

std::optional<std::int64_t> parse_py_int(std::string_view text) {
  auto ascii = to_ascii_number_text(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  std::size_t i = 0, n = s.size();
  while (i < n && is_ascii_space(s[i])) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= n || !is_digit(s[i])) return std::nullopt;
  // Accumulate the magnitude (up to 2^63 for negative numbers).
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  std::uint64_t mag = 0;
  bool overflow = false;
  std::size_t ndigits = 0;
  while (i < n) {
    if (s[i] == '_') {
      if (i + 1 >= n || !is_digit(s[i + 1])) return std::nullopt;
      ++i;
    }
    if (!is_digit(s[i])) break;
    auto digit = static_cast<std::uint64_t>(s[i] - '0');
    if (mag > (limit - digit) / 10) overflow = true;
    else mag = mag * 10 + digit;
    ++ndigits;
    ++i;
  }
  while (i < n && is_ascii_space(s[i])) ++i;
  if (i != n || ndigits > kMaxIntDigits || overflow) return std::nullopt;
  if (negative) return mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

std::optional<double> parse_py_float(std::string_view text) {
  auto ascii = to_ascii_number_text(text);
  if (!ascii) return std::nullopt;
  // Underscores are allowed only between two digits; they are then dropped.
  std::string s;
  s.reserve(ascii->size());
  char prev = '\0';
  for (char c : *ascii) {
    if (c == '_') {
      if (!is_digit(prev)) return std::nullopt;
    } else {
      if (prev == '_' && !is_digit(c)) return std::nullopt;
      s += c;
    }
    prev = c;
  }
  if (prev == '_') return std::nullopt;

  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  std::string_view t(s.data() + b, e - b);
  if (t.empty()) return std::nullopt;

  bool negative = false;
  std::string_view body = t;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");

  // digits [. digits] | . digits, then an optional exponent.
  std::size_t k = 0, m = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (k < m && is_digit(body[k])) ++k, ++int_digits;
  if (k < m && body[k] == '.') {
    ++k;
    while (k < m && is_digit(body[k])) ++k, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::size_t mantissa_end = k;
  if (k < m && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < m && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < m && is_digit(body[k])) ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != m) return std::nullopt;

  double value = 0.0;
  auto r = std::from_chars(body.data(), body.data() + m, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity, underflow zero, as Python's float() does.
    // Which one: the position of the first significant digit plus the exponent.
    long long pos = 0;  // decimal exponent of the leading significant digit, +1
    bool seen = false;
    long long int_part = static_cast<long long>(int_digits);
    for (std::size_t q = 0; q < mantissa_end; ++q) {
      char c = body[q];
      if (c == '.') continue;
      if (c != '0') {
        pos = q < int_digits ? int_part - static_cast<long long>(q)
                             : -static_cast<long long>(q - int_digits - 1);
        seen = true;
        break;
      }
    }
    long long exp = 0;
    if (mantissa_end < m) {
      std::size_t q = mantissa_end + 1;
      bool eneg = false;
      if (body[q] == '+' || body[q] == '-') eneg = body[q++] == '-';
      for (; q < m; ++q) {
        exp = exp * 10 + (body[q] - '0');
        if (exp > 1000000000LL) break;  // far outside the double range either way
      }
      if (eneg) exp = -exp;
    }
    value = (seen && pos + exp > 0) ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + m) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    CodePoint d = decode_utf8(s, i);
    out += static_cast<char32_t>(d.cp);
    i += d.len;
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) ++i;
    else i += decode_utf8(s, i).len;
  }
  return n;
}

void json_str_into(std::string& out, std::string_view utf8) { json_string_into(out, utf8); }
void json_number_into(std::string& out, double d) { json_float_into(out, d); }

}  // namespace zarvo
