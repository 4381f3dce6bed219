// A filter that compares an expression of a loop's iterator with a number
// (`i * i <= 100`, `2 * i - n > 9`), read as the members it keeps without
// testing them one by one.
//
// The expression is built of + - * of the iterator and whole numbers of the
// data, worked out exactly in 128-bit integers as the script's Python ints
// do. The range of the iterator is cut into pieces on which the expression
// is monotone (told by the signs and directions of its parts over the piece,
// halving a piece where they do not tell it), and on each piece the kept
// members are found by a binary search. Where the pieces grow too many, or a
// value leaves the exact integers, nothing is read and the caller walks the
// members.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace zarvo::gurobi {

class MonotoneFilter {
 public:
  // The whole value of an expression of data (no iterator unbound); nullopt
  // where it has none.
  using DataValue = std::function<std::optional<double>(const Value&)>;

  // `side op number`, where `side` reads the iterator `name` and `number`
  // does not; nullopt where `side` is not + - * of the iterator and whole
  // numbers.
  static std::optional<MonotoneFilter> compile(const Value& side, const Value& name, const DataValue& data);

  // The members lo..hi (each pair a span, in order) for which `side op c`
  // holds (op one of < <= > >= == !=); nullopt where it cannot be told here.
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> kept(const std::string& op, double c,
                                                                         std::int64_t lo, std::int64_t hi) const;

  struct Node {
    enum Kind { Num, Var, Add, Sub, Mul, Neg } kind = Num;
    __int128 num = 0;
    std::vector<Node> kids;
  };

 private:
  explicit MonotoneFilter(Node root) : root_(std::move(root)) {}
  Node root_;
};

}  // namespace zarvo::gurobi
