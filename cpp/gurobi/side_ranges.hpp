// Ranges of the two sides of a comparison, worked out while the Gurobi
// script is written, for the big-M numbers its logical rows carry.
//
// The bounds of each decision variable are the sparse back end's: its
// variable phase (declared bounds, narrowed by the single-variable
// constraints) and the bounds it derives from the model's linear rows
// (rules/bound_propagation). An element of an array stands for every
// element the script may reach, so it gets the hull of the whole array's
// bounds, and data read by a loop index the hull of all its values: one
// number then covers every pass of the loops around a row. Where a side has
// no finite bound (or the range cannot be told here) the range is left open
// and the caller writes an indicator constraint, which needs no big-M.
// Where one pass's own range matters (the gap of a comparison whose side
// lies next to its constant at that pass), each_pass walks the loops with
// the sparse back end's evaluator.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace zarvo::sparse {
class SciPyCSCCodeGenerator;
}

namespace zarvo::gurobi {

class GurobiCodeGenerator;

struct SideRange {
  std::optional<double> low, high;
  // A term on a continuous variable: the side takes values arbitrarily close
  // to any constant it is compared with.
  bool continuous = false;
  // A power of ten that makes every coefficient and constant of the side
  // whole (1 for whole numbers); none when it is not known.
  std::optional<double> scale = 1.0;
  bool bounded() const { return low && high; }
  // Each finite end moved out by `by`.
  void widen(double by) {
    if (low) *low -= by;
    if (high) *high += by;
  }
};

class SideRanges {
 public:
  explicit SideRanges(GurobiCodeGenerator& g);
  ~SideRanges();

  // The range of an expression node; `its` holds the loop variables bound
  // at that point (their values are not known here).
  SideRange range_of(const Value& node, const Value& its);
  // left - right.
  SideRange difference(const Value& left, const Value& right, const Value& its);
  // range_of, reading arrays written in the model as well as the data's.
  SideRange value_range(const Value& node, const Value& its);

  // The number of member combinations of a sum's iterators (filters not
  // counted); none when it cannot be told here.
  std::optional<double> members(const Value& iterators, const Value& its);

  // The values of the loop variables of a forall or a sum (with its filter)
  // while its body is written.
  class LoopScope {
   public:
    LoopScope(SideRanges& r, const Value& iterators, const Value& its, const Value& filter = Value());
    ~LoopScope() {
      r_.loops_.resize(size_);
      r_.groups_.resize(groups_);
    }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

   private:
    SideRanges& r_;
    std::size_t size_, groups_;
  };

  // Walks every pass of the loops open around a comparison (the foralls and
  // sums whose bodies are being written, their filters kept) and calls
  // `visit` with the values of their variables, outermost first, and the
  // range of left - right at that pass over the columns' own bounds (a pass
  // whose sides cannot be worked out here is left out). Returns the loop
  // variables' names in that order, or nothing where the loops cannot be
  // walked here or `its` holds a variable they do not bind.
  using PassVisit =
      std::function<void(const std::vector<Value>& values, std::optional<double> low, std::optional<double> high)>;
  std::optional<std::vector<Value>> each_pass(const Value& left, const Value& right, const Value& its,
                                              const PassVisit& visit);

 private:
  struct ArrayInfo {
    std::optional<double> low, high;
    bool integral = true;
  };
  void build();
  SideRange variable(const std::string& base);
  SideRange data_values(const Value& values);
  // Where an iterator's values come from: the ends of its range folded to
  // numbers, or the members its set has in the data; neither when unknown.
  struct Domain {
    std::optional<double> start, end;
    const Value* data = nullptr;
  };
  Domain domain(const Value& entry, const Value& its);
  // The range of the values an iterator takes.
  SideRange iterator_values(const Value& entry, const Value& its);

  GurobiCodeGenerator& g_;
  bool built_ = false;
  std::unordered_map<std::string, ArrayInfo> arrays_;
  std::vector<std::pair<std::string, SideRange>> loops_;  // innermost last
  // The open loops as the sparse evaluator walks them: a node with the
  // iterators and the filter of each forall or sum, innermost last.
  std::vector<Value> groups_;
  // The sparse back end's columns and bounds for the model (null when it
  // cannot read the model).
  std::unique_ptr<sparse::SciPyCSCCodeGenerator> columns_;
  int depth_ = 0;
  bool read_inline_ = false;  // value_range at work
};

}  // namespace zarvo::gurobi
