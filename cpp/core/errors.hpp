// C++ counterparts of the Python exception types that callers of the back
// ends observe. The binding layer maps each one to its Python type.
#pragma once

#include <stdexcept>
#include <string>

#include "core/value.hpp"

namespace zarvo {

// Base of the Python-like errors; what() is the Python error text. `lineno`
// is the model line of the declaration, objective or constraint in which the
// error arose, when one is known (see rethrow_at_line); the type and text stay
// those of the Python error, and the solve road turns it into a user error
// that names the line.
struct PyLikeError : std::runtime_error {
  using std::runtime_error::runtime_error;
  Value lineno;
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
  // The name of the data entry at fault when the error is a problem of the
  // data (a value that does not fit its declaration); empty otherwise.
  const std::string& data_entry() const { return data_entry_; }
  SemanticError& for_data_entry(std::string name) {
    data_entry_ = std::move(name);
    return *this;
  }

 private:
  std::string message_;
  Value lineno_;
  std::string text_;
  std::string data_entry_;
};

// A whole-number result outside the 64-bit ints (the evaluator's checked
// + - *): its own kind, so that a reader of range ends can tell it from an
// expression it does not take.
struct WholeNumberOverflow : SemanticError {
  using SemanticError::SemanticError;
};

// Inside a catch block: rethrows the error being handled with `line` attached
// when it carries no line yet (a SemanticError is rebuilt with the line, a
// Python-like error gets its `lineno` set); any other error, or a `line` that
// is not true as a value, is rethrown unchanged. An error deep inside a
// declaration, the objective or a constraint so names that construct's line.
// Memory that runs out (std::bad_alloc, std::length_error) becomes the
// SemanticError kOutOfMemory at the line.
[[noreturn]] void rethrow_at_line(const Value& line);

// Inside a catch block: data that does not fit its declaration is reported
// without a line; any other error is rethrown unchanged.
[[noreturn]] inline void rethrow_data_error_without_line(const SemanticError& e) {
  if (e.data_entry().empty() || !e.lineno().truthy()) throw;
  throw SemanticError(e.message()).for_data_entry(e.data_entry());
}

inline constexpr const char* kOutOfMemory =
    "Not enough memory to build this construct: the ranges or sets it spans are too large.";

// Appends the first matching repair hint to a message (or returns it as is).
std::string with_repair_hint(const std::string& message);

}  // namespace zarvo
