#include "core/size_limits.hpp"

#include <limits>
#include <utility>

namespace zarvo {

std::uint64_t range_count(std::int64_t start, std::int64_t end) {
  if (end < start) return 0;
  // The difference of two int64 values always fits in uint64.
  const std::uint64_t span = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::string count_text(std::uint64_t n) {
  constexpr std::uint64_t kHeld = std::numeric_limits<std::uint64_t>::max();
  if (n == kHeld) return "more than " + std::to_string(kHeld - 1);
  return std::to_string(n);
}

void check_column_count(const std::string& name, std::uint64_t count, std::uint64_t before, const Value& lineno) {
  const std::uint64_t total = count > kMaxModelCount ? count : count + before;
  if (total <= kMaxModelCount) return;
  std::string message = "Decision variable '" + name + "' asks for " + count_text(count) + " columns";
  if (count <= kMaxModelCount) message += ", " + count_text(total) + " with the columns declared before it";
  message += ", more than the " + std::to_string(kMaxModelCount) + " that the solvers can number.";
  throw SemanticError(message, lineno);
}

std::string loop_size_message(const std::string& subject, std::uint64_t members) {
  return subject + " has " + count_text(members) + " members, more than the " + std::to_string(kMaxModelCount) +
         " that a loop can have.";
}

LoopSizeError::LoopSizeError(const std::string& subject, std::uint64_t members, Value lineno, bool of_range)
    : SemanticError(loop_size_message(subject, members), std::move(lineno)),
      subject_(subject),
      members_(members),
      of_range_(of_range) {}

}  // namespace zarvo
