// Value <-> Python conversion. All conversion between the two worlds happens
// here. Containers are memoised by identity in both directions so that a
// sub-object shared by two parents stays shared after conversion.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/value.hpp"

namespace zarvo::bind {

namespace py = pybind11;

class ToValue {
 public:
  Value operator()(py::handle obj);

 private:
  // A flat chain a + b - c ... (a left-deep tree of "+"/"-" binops),
  // converted link by link with a loop.
  Value chain(PyObject* top);
  // A dict (memoised when `shared`), its "left" taken as `*left` when that
  // is given (a chain's link over the link below it, already converted).
  Value dict(PyObject* p, bool shared, const Value* left);

  std::unordered_map<const void*, Value> memo_;
  int depth_ = 0;
};

class ToPython {
 public:
  py::object operator()(const Value& v);

 private:
  // As ToValue::chain, the other way.
  py::object chain(const Value& top);

  std::unordered_map<const void*, py::object> memo_;
  int depth_ = 0;
};

// UTF-8 text of a Python str; lone surrogates are kept in their three-byte
// form ("surrogatepass").
std::string utf8_of(py::handle str);
// A Python str from UTF-8 text (lone surrogates decoded, invalid bytes read
// as U+FFFD); pybind11's own std::string conversion rejects both.
py::object str_to_python(const std::string& utf8);

// The text without a leading UTF-8 byte-order mark: editors on some systems
// write one at the start of a file, and it is no part of the model or data.
inline std::string_view without_byte_order_mark(std::string_view utf8) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (utf8.substr(0, kMark.size()) == kMark) utf8.remove_prefix(kMark.size());
  return utf8;
}

inline Value to_value(py::handle obj) { return ToValue{}(obj); }
py::object to_python(const Value& v);

}  // namespace zarvo::bind
