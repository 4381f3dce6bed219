// Where a forall's body reads an array outside its declared range, found
// from the ranges alone, before any row is built.
//
// `forall(i in 1..n) x[i+1] >= 1` over `x[1..n]` fails at its last member,
// after n - 1 rows are built (seconds at a million members). The reads of
// the body whose indices are whole numbers or a loop variable plus or minus
// a whole number each leave their range in at most two runs of values of
// that variable, at its ends, so the first member in the loop's order at
// which any read leaves its range is known at once: the member whose
// earlier variables sit at their first values and whose variable of that
// read sits at its first value outside. The back ends raise the error that
// reading there gives, as the loop would have raised it at that member.
//
// Only reads that every member evaluates are taken: those of a plain
// constraint's two sides through sums, differences, products, quotients,
// negations and brackets (not through a sum, a condition or an implication,
// which may skip them), in a forall without a filter whose domains are
// ranges of consecutive whole numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace zarvo::rules {

// A range of whole numbers lo..hi (empty when hi < lo).
struct WholeRange {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
};

// The first read outside its range: the member (one value per iterator, in
// the header's order), the index of the body's constraint, the read (an
// "indexed_name" node of that constraint), its index values and the read
// array's declared ranges.
struct ReadOutside {
  std::vector<std::int64_t> member;
  std::size_t child = 0;
  const Value* read = nullptr;
  std::vector<std::int64_t> index;
  std::vector<WholeRange> ranges;
};

// The declared ranges of the array named `name`, one per dimension, or
// nullopt when they are not all ranges of whole numbers known now.
using DeclaredRanges = std::function<std::optional<std::vector<WholeRange>>(const Value& name)>;

// `iterators`: the forall's iterator names with their ranges, in the
// header's order; `children`: its body's constraints in order. Nullopt when
// no member reads outside (or none can be told from the ranges).
std::optional<ReadOutside> first_read_outside(const std::vector<std::pair<Value, WholeRange>>& iterators,
                                              const std::vector<Value>& children, const DeclaredRanges& declared);

}  // namespace zarvo::rules
