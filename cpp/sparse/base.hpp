// The state that every sparse generator shares, and the one operation each
// must provide: generate_code(), the whole solver script as one text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "sparse/position_index.hpp"

namespace zarvo::sparse {

// Column name -> column index: insertion-ordered like the mapping that
// callers see, with hashed lookup by name (no allocation per lookup).
class NameIndex {
 public:
  using Item = std::pair<std::string, std::int64_t>;

  const std::int64_t* find(std::string_view name) const {
    std::size_t k = pos_.find(name, key_at());
    return k == PositionIndex::npos ? nullptr : &items_[k].second;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // A known name keeps its place and gets the new index.
  void set(std::string_view name, std::int64_t index) {
    std::size_t k = pos_.find(name, key_at());
    if (k != PositionIndex::npos) {
      items_[k].second = index;
      return;
    }
    items_.emplace_back(std::string(name), index);
    pos_.insert(name, items_.size() - 1, key_at());
  }
  // Adds a name that is not present yet; false (nothing changed) when it is.
  bool add_new(std::string_view name, std::int64_t index) {
    const std::uint64_t h = PositionIndex::hash(name);
    if (pos_.find_hashed(name, h, key_at()) != PositionIndex::npos) return false;
    items_.emplace_back(std::string(name), index);
    pos_.insert_hashed(h, items_.size() - 1, key_at());
    return true;
  }
  // Asks for the index slots of `name` to be fetched into the cache ahead of
  // a lookup or an insertion.
  void prefetch(std::string_view name) const { pos_.prefetch(name); }
  // Room for `n` names in all.
  void reserve(std::size_t n) {
    items_.reserve(n);
    pos_.reserve(n, key_at());
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }

 private:
  struct KeyAt {
    const std::vector<Item>* items;
    const std::string& operator()(std::size_t k) const { return (*items)[k].first; }
  };
  KeyAt key_at() const { return KeyAt{&items_}; }
  std::vector<Item> items_;
  PositionIndex pos_;
};

// [lower, upper] of one column; None stands for unbounded. Kept as values so
// that 0 and 0.0 print as the model wrote them.
struct ColumnBounds {
  Value lower;
  Value upper;
};

// Abstract by convention: constructing it succeeds, generate_code() fails.
// The state is plain public data that the build phases of a derived generator
// fill and the script writer reads.
class SciPyCodeGeneratorBase {
 public:
  // `ast` is kept as given. `data_dict` is kept as given when it is true as a
  // value (a non-empty mapping), else replaced by a new empty mapping.
  explicit SciPyCodeGeneratorBase(Value ast, Value data_dict = Value());
  virtual ~SciPyCodeGeneratorBase() = default;

  // The whole solver script. The base has none: throws NotImplementedError.
  virtual std::string generate_code();

  Value ast;
  Value data_dict;
  std::vector<std::string> scipy_code_lines;  // the code-line buffer
  int indent_level = 0;
  std::vector<std::string> var_names;  // column names in column order
  NameIndex var_indices;
  std::vector<ColumnBounds> bounds;
  std::vector<double> c;                 // objective coefficient per column
  std::vector<std::vector<double>> A_eq;  // dense equality rows
  std::vector<double> b_eq;
  std::vector<std::vector<double>> A_ub;  // dense less-or-equal rows
  std::vector<double> b_ub;
  std::string results_varname = "results";
  // Absent (nullopt) until created: the base constructor creates both; a
  // derived generator leaves them to its build phases.
  std::optional<std::vector<int>> integrality;  // 1 integer, 0 continuous
  std::optional<Value> tuple_types;              // tuple type name -> fields

 protected:
  // For generators that set up the state themselves: everything empty,
  // data_dict None, integrality and tuple_types absent.
  SciPyCodeGeneratorBase() = default;
};

}  // namespace zarvo::sparse
