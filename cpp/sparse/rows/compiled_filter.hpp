// Compiled loop filters. A filter that the narrowing of whole-number ranges
// cannot decide (a[i] > 0, i * i <= 100, i % 7 == 0, i < j) is read once
// into a small tree over the loop frame's slots, and each combination is
// tested on that tree instead of through the general evaluator.
//
// The tree decides a combination only where the general evaluator would
// give the same truth without an error: comparisons of numbers held exactly
// (whole numbers below 2^53, doubles), joined by &&, || and !. Anything else
// (a value that is no number, a whole number that may have lost digits, a
// NaN, an array read outside its range, a mod by zero) leaves the
// combination undecided, and the caller asks the general evaluator, which
// gives its truth or raises its error as before.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "sparse/rows/compiled_loops.hpp"

namespace zarvo::sparse {

class CompiledFilter {
 public:
  // nullptr for a filter with a part the tree does not know.
  static std::unique_ptr<CompiledFilter> compile(SciPyCSCCodeGenerator& gen, const Value& filter,
                                                 const std::vector<Value>& slot_names);
  // 1: the combination in `f` is kept; 0: dropped; -1: undecided.
  int test(LoopFrame& f) const;

 private:
  struct Node {
    enum Kind { And, Or, Not, Compare, Expr, Mod } kind = Expr;
    std::string op;                          // Compare: <, <=, >, >=, ==, !=
    std::vector<int> kids;                   // And, Or, Not, Compare, Mod
    std::unique_ptr<CompiledExpr> expr;      // Expr
  };
  // A number: its value and whether it is a whole number (exact in the double).
  struct Number {
    double value = 0.0;
    bool whole = false;
  };

  int build_truth(SciPyCSCCodeGenerator& gen, const Value& e, const std::vector<Value>& names, int depth);
  int build_number(SciPyCSCCodeGenerator& gen, const Value& e, const std::vector<Value>& names, int depth);
  int add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
  }
  int truth_at(int k, LoopFrame& f) const;
  bool number_at(int k, LoopFrame& f, Number& out) const;

  std::vector<Node> nodes_;
  int root_ = -1;
  mutable ColumnForm scratch_;
};

// How a sum's filter is read over the slots `names` (the enclosing
// environment's names, then the sum's iterators): whether it may narrow the
// iterators' domains (see filter_may_narrow), and its compiled test, if any.
// Both depend on the filter's tree and the names only, so a plan is made
// once per filter node and names.
struct FilterPlan {
  Value filter;  // pinned, so that its node's identity stays unique
  std::vector<Value> names;
  bool may_narrow = false;
  std::unique_ptr<CompiledFilter> test;
};

}  // namespace zarvo::sparse
