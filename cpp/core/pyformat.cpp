// Placeholder renderings; replaced by the full Python-compatible versions.
#include "core/pyformat.hpp"

#include <cstdio>

#include "core/errors.hpp"

namespace zarvo {

void float_repr_into(std::string& out, double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  out += buf;
}
std::string float_repr(double d) {
  std::string s;
  float_repr_into(s, d);
  return s;
}
void str_repr_into(std::string& out, std::string_view s) {
  out += '\'';
  out += s;
  out += '\'';
}
std::string str_repr(std::string_view s) {
  std::string o;
  str_repr_into(o, s);
  return o;
}
bool is_printable_codepoint(std::uint32_t cp) { return cp >= 0x20 && cp != 0x7f; }

void py_repr_into(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: out += "None"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: float_repr_into(out, v.as_float()); return;
    case Value::Kind::Str: str_repr_into(out, v.as_str()); return;
    default: throw NotImplementedError("repr of containers");
  }
}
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
std::string json_dumps(const Value&, JsonStyle) { throw NotImplementedError("json_dumps"); }
std::optional<std::int64_t> parse_py_int(std::string_view) { return std::nullopt; }
std::optional<double> parse_py_float(std::string_view) { return std::nullopt; }
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace zarvo
