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
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"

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
};

class SideRanges {
 public:
  explicit SideRanges(GurobiCodeGenerator& g) : g_(g) {}

  // The range of an expression node; `its` holds the loop variables bound
  // at that point (their values are not known here).
  SideRange range_of(const Value& node, const Value& its);
  // left - right.
  SideRange difference(const Value& left, const Value& right, const Value& its);

  // The values of the loop variables of a forall while its body is written.
  class LoopScope {
   public:
    LoopScope(SideRanges& r, const Value& iterators, const Value& its);
    ~LoopScope() { r_.loops_.resize(size_); }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

   private:
    SideRanges& r_;
    std::size_t size_;
  };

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
  std::optional<double> members(const Value& iterators, const Value& its);
  // The range of the values an iterator takes.
  SideRange iterator_values(const Value& entry, const Value& its);

  GurobiCodeGenerator& g_;
  bool built_ = false;
  std::unordered_map<std::string, ArrayInfo> arrays_;
  std::vector<std::pair<std::string, SideRange>> loops_;  // innermost last
  int depth_ = 0;
};

}  // namespace zarvo::gurobi
