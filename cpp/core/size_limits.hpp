// How large a model may be, checked before anything of that size is built.
//
// HiGHS numbers its columns, rows and matrix entries with 32-bit ints, and so
// does Gurobi: a model with more columns, or a loop with more members, than a
// 32-bit int counts can never be solved. Such a model is refused with one
// error that names the declaration and its size, at once, instead of building
// lists until the kernel ends the process for want of memory.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace zarvo {

// The most columns a model, or members a loop, may have.
inline constexpr std::uint64_t kMaxModelCount = 2147483647;

// The least memory a column or a row takes on its way through a build and a
// solve, below what bench/memory_guards.md measures: a model whose columns or
// rows need more than the usable memory is refused before it is built, where
// the kernel would otherwise end the process (or another one) for want of it.
// The sparse road keeps about 180 bytes a column (bounds, type, cost, name and
// HiGHS's copy) and 850 a row of two entries; gurobipy about 540 a column and
// 360 a row. Rows are counted only for a forall without a filter whose body
// holds a plain constraint: each member makes a row.
inline constexpr std::uint64_t kSparseColumnBytes = 176;
inline constexpr std::uint64_t kSparseRowBytes = 320;
inline constexpr std::uint64_t kGurobiColumnBytes = 512;
inline constexpr std::uint64_t kGurobiRowBytes = 320;
// gurobipy keeps each term of a sum over decision variables: about 27 bytes
// a term in an objective and 110 in a row (the comparison copies the sum),
// measured over sums of 10 and 20 million terms. A sum is counted with its
// filter and the sums nested in it. A built row keeps an entry for each
// column it holds (terms of one column are added together), about 25 bytes;
// the entries of every row stay until the solve.
inline constexpr std::uint64_t kGurobiObjectiveTermBytes = 24;
inline constexpr std::uint64_t kGurobiRowTermBytes = 96;
inline constexpr std::uint64_t kGurobiRowEntryBytes = 16;

// The number of members of start..end (0 when end < start), exact for all
// 64-bit bounds but INT64_MIN..INT64_MAX, whose 2**64 members are held at
// UINT64_MAX (count_text words it). Every length of a range is taken here:
// end - start + 1 overflows at the 64-bit limits.
std::uint64_t range_count(std::int64_t start, std::int64_t end);

// end - start + 1, the length that the data of start..end must have: exact for
// all 64-bit ends, where the 64-bit difference overflows. It is below zero for a
// range that ends below start - 1 (5..3 expects -1), which no data has, and above
// INT64_MAX for 0..INT64_MAX.
__int128 range_length(std::int64_t start, std::int64_t end);

// A range_length as it stands in a message: its digits, with a leading minus
// sign when negative.
std::string length_text(__int128 n);

// Whether a sequence of `size` items has the length `length`.
inline bool has_length(std::size_t size, __int128 length) { return static_cast<__int128>(size) == length; }

// Calls visit(v) for each member v of start..end in order; a range that ends
// at INT64_MAX stops there instead of stepping past it.
template <typename Visit>
void for_each_range_member(std::int64_t start, std::int64_t end, Visit&& visit) {
  if (end < start) return;
  for (std::int64_t v = start;; ++v) {
    visit(v);
    if (v == end) return;
  }
}

// a * b, held at UINT64_MAX when the product does not fit.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);

// A size in bytes as it stands in a message: "32.0 GiB".
std::string gib_text(std::uint64_t bytes);

// A count as it stands in a message: its digits, or "more than
// 18446744073709551614" for a product held at UINT64_MAX.
std::string count_text(std::uint64_t n);

// A decision variable's `count` columns must fit, with the `before` columns
// declared before it, in what the solvers can number, and (where the caller
// keeps `bytes_each` bytes per column in one list) in memory: SemanticError
// naming the variable and the count otherwise.
void check_column_count(const std::string& name, std::uint64_t count, std::uint64_t before, const Value& lineno,
                        std::uint64_t bytes_each = 0);

// A loop (a forall, a sum, a range walked as a domain) with more members than
// kMaxModelCount. `subject` is how the message names the loop ("The forall
// 'c1'", "A sum over (i in R)"); a caller that knows the construct better
// throws it again under its own subject and line.
// `of_range` marks the error of one range too long to walk, as against a
// product of domains; `bytes` (not 0) the error of a range whose list of
// members would not fit in memory although a loop may have that many.
class LoopSizeError : public SemanticError {
 public:
  LoopSizeError(const std::string& subject, std::uint64_t members, Value lineno = Value(), bool of_range = false,
                std::uint64_t bytes = 0, const char* needs = "whose list needs");
  const std::string& subject() const { return subject_; }
  std::uint64_t members() const { return members_; }
  bool of_range() const { return of_range_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::string subject_;
  std::uint64_t members_;
  bool of_range_;
  std::uint64_t bytes_;
};

// The memory this process may use: three quarters of the memory the machine
// has available now (all its physical memory where that is not known), or the process's
// address-space limit where that is lower; 0 when neither is known.
std::uint64_t usable_memory();

// A list of `count` items of `bytes_each` bytes that cannot fit in the
// usable memory: its size in bytes, else 0. Only lists that the build makes
// in one piece are measured, so the measure is what they take, not a guess.
std::uint64_t bytes_beyond_memory(std::uint64_t count, std::uint64_t bytes_each);

// The text of LoopSizeError: "<subject> has <n> members, more than the
// 2147483647 that a loop can have." or, with `bytes`, "<subject> has <n>
// members, whose list needs 32.0 GiB, more than the 23.5 GiB of memory that
// this process can use."
// `needs` words what takes the bytes ("whose rows need at least"); `members`
// is the count's text (count_text, or "more than N" for a count that stopped
// once past what fits).
std::string loop_size_message(const std::string& subject, const std::string& members, std::uint64_t bytes = 0,
                              const char* needs = "whose list needs");

}  // namespace zarvo
