// LinearForm: what every sparse expression evaluation returns, the pair of a
// coefficient map (column name -> float, in insertion order) and a constant
// part. Sums are built by moving the left operand's map and adding the right
// one into it, so a chain of n additions touches each coefficient once
// instead of copying growing maps n times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "sparse/position_index.hpp"

namespace zarvo::sparse {

// Insertion-ordered map from column name to coefficient. Small maps are
// searched linearly; a hash index is built once a map grows past a few
// entries and kept up to date from then on.
class Coeffs {
 public:
  using Item = std::pair<std::string, double>;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::vector<Item>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  const double* find(std::string_view name) const {
    std::size_t k = position(name);
    return k == npos ? nullptr : &items_[k].second;
  }
  // Adds `v` to the entry of `name` (a new entry starts at 0.0, at the end).
  void add(std::string_view name, double v) {
    std::size_t k = position(name);
    if (k != npos) {
      items_[k].second += v;
      return;
    }
    push(name, 0.0 + v);
  }
  // Sets the entry of `name` (a new entry goes to the end).
  void set(std::string_view name, double v) {
    std::size_t k = position(name);
    if (k != npos) items_[k].second = v;
    else push(name, v);
  }
  // Every coefficient multiplied by `f`, order kept.
  void scale(double f) {
    for (Item& it : items_) it.second *= f;
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kIndexFrom = 8;

  std::size_t position(std::string_view name) const {
    if (items_.size() < kIndexFrom) {
      for (std::size_t k = 0; k < items_.size(); ++k)
        if (items_[k].first == name) return k;
      return npos;
    }
    std::size_t k = index_.find(name, key_at());
    return k == PositionIndex::npos ? npos : k;
  }
  void push(std::string_view name, double v) {
    items_.emplace_back(std::string(name), v);
    if (items_.size() == kIndexFrom) {
      for (std::size_t k = 0; k < items_.size(); ++k) index_.insert(items_[k].first, k, key_at());
    } else if (items_.size() > kIndexFrom) {
      index_.insert(items_.back().first, items_.size() - 1, key_at());
    }
  }

  struct KeyAt {
    const std::vector<Item>* items;
    const std::string& operator()(std::size_t k) const { return (*items)[k].first; }
  };
  KeyAt key_at() const { return KeyAt{&items_}; }

  std::vector<Item> items_;
  PositionIndex index_;
};

// The constant part of a side, added up term by term as the model's
// arithmetic adds it: whole numbers exactly while every term is whole, as a
// float from the first float term on. A double holds every whole number only
// up to 2^53, so a row gets the double of the exact result, made once, where
// the number enters the row. The whole sum is kept in 128 bits, so that a
// partial sum past 64 bits whose result fits (max + 1 - max) stays exact;
// only a result outside 64 bits is an error in words, when it is read.
class ExactSum {
 public:
  // Adds `v` (a number; a bool counts 0 or 1) when `subtract` is false,
  // else subtracts it.
  void add(const Value& v, bool subtract) {
    if (!real_ && (v.is_int() || v.is_bool())) {
      add_whole(v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int(), subtract);
      return;
    }
    add_real(subtract ? -v.to_double() : v.to_double());
  }
  void add_real(double v) {
    // A float zero (the constant part of a column term) leaves a whole sum
    // whole: the value is the same, and the sum stays exact.
    if (!real_ && v == 0.0) return;
    if (!real_) {
      real_ = true;
      real_value_ = static_cast<double>(checked_whole());
    }
    real_value_ += v;
  }
  void add(const ExactSum& other, bool subtract) {
    if (!other.real_) add_whole(other.whole_, subtract);
    else add_real(subtract ? -other.real_value_ : other.real_value_);
  }
  bool whole() const { return !real_; }
  // The whole sum; an error in words when it is outside 64 bits.
  std::int64_t whole_value() const { return checked_whole(); }
  double value() const { return real_ ? real_value_ : static_cast<double>(checked_whole()); }
  // a - b, exact before its one rounding when both are whole.
  static double gap(const ExactSum& a, const ExactSum& b) {
    if (a.whole() && b.whole())
      return static_cast<double>(static_cast<__int128>(a.checked_whole()) - static_cast<__int128>(b.checked_whole()));
    return a.value() - b.value();
  }

 private:
  void add_whole(__int128 x, bool subtract) {
    if (subtract ? __builtin_sub_overflow(whole_, x, &whole_) : __builtin_add_overflow(whole_, x, &whole_))
      overflow();
  }
  std::int64_t checked_whole() const {
    if (whole_ > std::numeric_limits<std::int64_t>::max() || whole_ < std::numeric_limits<std::int64_t>::min())
      overflow();
    return static_cast<std::int64_t>(whole_);
  }
  [[noreturn]] static void overflow();
  __int128 whole_ = 0;
  double real_value_ = 0.0;
  bool real_ = false;
};

// (coefficients, value). The value is a float or a whole number (kept
// exact) for ground numeric parts, a text for a symbolic part, a tuple, or,
// below a field access only, a mapping.
struct LinearForm {
  Coeffs coeffs;
  Value value = Value::real(0.0);

  LinearForm() = default;
  explicit LinearForm(Value v) : value(std::move(v)) {}
  LinearForm(Coeffs c, Value v) : coeffs(std::move(c)), value(std::move(v)) {}
  bool ground() const { return coeffs.empty(); }
};

}  // namespace zarvo::sparse
