// C++ counterparts of the Python exception types that callers of the back
// ends observe. The binding layer maps each one to its Python type.
#pragma once

#include <stdexcept>
#include <string>

#include "core/value.hpp"

namespace zarvo {

// Base of the Python-like errors; what() is the Python error text.
struct PyLikeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ValueError : PyLikeError {
  using PyLikeError::PyLikeError;
};
struct TypeError : PyLikeError {
  using PyLikeError::PyLikeError;
};
// KeyError carries the missing key; its text is the key's printed form.
struct KeyError : PyLikeError {
  explicit KeyError(Value k);
  Value key;
};
struct IndexError : PyLikeError {
  using PyLikeError::PyLikeError;
};
struct NotImplementedError : PyLikeError {
  using PyLikeError::PyLikeError;
};
struct ZeroDivisionError : PyLikeError {
  using PyLikeError::PyLikeError;
};
struct AttributeError : PyLikeError {
  using PyLikeError::PyLikeError;
};
struct OverflowError : PyLikeError {
  using PyLikeError::PyLikeError;
};
// A deep expression that would exhaust the native stack.
struct RecursionError : PyLikeError {
  using PyLikeError::PyLikeError;
};

// The one error type for problems in a model or its data. `message` holds the
// message with its repair hint; `lineno` the source line as given (None when
// unknown). what() is the full text with the "Semantic Error" prefix.
class SemanticError : public std::exception {
 public:
  explicit SemanticError(const std::string& message, Value lineno = Value());
  const std::string& message() const { return message_; }
  const Value& lineno() const { return lineno_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  Value lineno_;
  std::string text_;
};

// Appends the first matching repair hint to a message (or returns it as is).
std::string with_repair_hint(const std::string& message);

}  // namespace zarvo
