// A SymbolHost over plain records, for the tests of symbol resolution and
// the evaluator: columns are registered directly, models and data are
// written as Python literals. Also the readings of results these tests share.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pyformat.hpp"
#include "core/value.hpp"
#include "sparse/eval/evaluator.hpp"
#include "sparse/eval/index_text.hpp"
#include "sparse/eval/linear_form.hpp"
#include "sparse/eval/symbols.hpp"

namespace zarvo::sparse::testing {

// A Python literal as a Value; the test fails loudly on a typo.
inline Value lit(const char* text) {
  std::optional<Value> v = literal_eval_text(text);
  if (!v) throw std::runtime_error(std::string("not a literal: ") + text);
  return *v;
}

// The printed pair of a linear form: ({'x': 1.0}, 2.0).
inline std::string form(const LinearForm& f) {
  Value coeffs = Value::dict();
  for (const auto& [k, v] : f.coeffs) coeffs.as_dict().set(k, Value::real(v));
  return py_repr(Value::tuple_of({coeffs, f.value}));
}

// The message of the SemanticError that `f` raises, "<no error>" when none.
inline std::string semantic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const SemanticError& e) {
    return e.message();
  }
  return "<no error>";
}

struct RecordingLog : LogSink {
  std::vector<std::pair<int, std::string>> lines;
  bool enabled(int) const override { return true; }
  void log(int level, const std::string& message) override { lines.emplace_back(level, message); }
  bool has(int level, const std::string& text) const {
    for (const auto& [l, m] : lines)
      if (l == level && m == text) return true;
    return false;
  }
  int count(int level) const {
    int n = 0;
    for (const auto& line : lines) n += line.first == level;
    return n;
  }
};

struct TestHost : SymbolHost {
  Value ast = lit("{'declarations': []}");
  Value data = Value::dict();
  std::vector<std::string> names;
  std::unordered_map<std::string, std::int64_t> index;
  std::optional<Value> tuple_types;
  RecordingLog log;
  bool data_functions = false;

  void add_column(const std::string& name) {
    index.emplace(name, static_cast<std::int64_t>(names.size()));
    names.push_back(name);
  }

  const Value& model_ast() const override { return ast; }
  Value& model_data() override { return data; }
  const std::int64_t* column_index(std::string_view name) const override {
    auto it = index.find(std::string(name));
    return it == index.end() ? nullptr : &it->second;
  }
  std::size_t column_count() const override { return names.size(); }
  const std::string& column_name(std::size_t k) const override { return names[k]; }
  const std::optional<Value>& tuple_type_registry() const override { return tuple_types; }
  LogSink& sparse_log() override { return log; }
  bool evaluates_data_functions() const override { return data_functions; }
};

}  // namespace zarvo::sparse::testing
