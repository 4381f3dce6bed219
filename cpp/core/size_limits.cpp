/*
 * Works out how many members a range has, how many bytes a list takes and how much memory the
 * process may use, and words the errors for what is too large. Counts and products that leave 64
 * bits are held at UINT64_MAX instead of wrapping, and count_text words that value apart.
 * check_column_count takes a size through bytes_beyond_memory to usable_memory and throws, while
 * LoopSizeError words and carries a size given to it. Memory of 0 stands for unknown, and an
 * unknown figure refuses nothing.
 */
#include "core/size_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <utility>

namespace zarvo {

std::uint64_t range_count(std::int64_t start, std::int64_t end) {
  if (end < start) return 0;
  // The difference of two int64 values always fits in uint64.
  const std::uint64_t span = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  // Adding one to a span of UINT64_MAX would wrap to 0, so it stays as it is. For -1..1 the
  // unsigned difference wraps to 2, which gives 3 members.
  return span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
}

__int128 range_length(std::int64_t start, std::int64_t end) {
  return static_cast<__int128>(end) - static_cast<__int128>(start) + 1;
}

std::string length_text(__int128 n) {
  const bool negative = n < 0;
  // The cast comes before the minus, so that the lowest __int128, which has no positive
  // counterpart, negates without overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
  std::string digits;
  // Digits come out lowest first and go in front, 42 as "2" and then "42"; the test at the end
  // lets 0 still write one digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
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

std::string gib_text(std::uint64_t bytes) {
  // UINT64_MAX bytes give "17179869184.0 GiB", 17 characters, so the text is never cut.
  char out[32];
  std::snprintf(out, sizeof out, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
  return out;
}

void check_column_count(const std::string& name, std::uint64_t count, std::uint64_t before, const Value& lineno,
                        std::uint64_t bytes_each) {
  // A count over the limit is judged alone: with before added, a count held at UINT64_MAX would
  // wrap to a small total and pass.
  const std::uint64_t total = count > kMaxModelCount ? count : count + before;
  std::string message = "Decision variable '" + name + "' asks for " + count_text(count) + " columns";
  if (total <= kMaxModelCount) {
    const std::uint64_t bytes = bytes_each == 0 ? 0 : bytes_beyond_memory(count, bytes_each);
    if (bytes == 0) return;
    throw SemanticError(message + ", which need at least " + gib_text(bytes) + ", more than the " +
                            gib_text(usable_memory()) + " of memory that this process can use.",
                        lineno);
  }
  // Earlier columns are named only where they tip the total: 2000000000 after 200000000 gives
  // 2200000000.
  if (count <= kMaxModelCount) message += ", " + count_text(total) + " with the columns declared before it";
  message += ", more than the " + std::to_string(kMaxModelCount) + " that the solvers can number.";
  throw SemanticError(message, lineno);
}

namespace {

// The kernel's estimate of the memory that new work can take without
// swapping (MemAvailable), in bytes; 0 where it is not known.
std::uint64_t available_memory() {
  std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (meminfo == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  // kib stays 0 when no line matches, and usable_memory then turns to the physical memory.
  while (std::fgets(line, sizeof line, meminfo) != nullptr)
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  std::fclose(meminfo);
  return saturating_product(kib, 1024);
}

}  // namespace

std::uint64_t usable_memory() {
  // Three quarters of what is available: the figures per column and row are
  // lower bounds, and the machine's other work needs room as well.
  std::uint64_t usable = available_memory() / 4 * 3;
  if (usable == 0) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf answers -1 for a figure it cannot give, so both are tested before the casts to
    // unsigned.
    if (pages > 0 && page_size > 0)
      usable = saturating_product(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    // A usable of 0 means unknown, not least, so the limit then stands on its own.
    if (usable == 0 || cap < usable) usable = cap;
  }
  return usable;
}

std::uint64_t bytes_beyond_memory(std::uint64_t count, std::uint64_t bytes_each) {
  const std::uint64_t bytes = saturating_product(count, bytes_each);
  // A small list fits wherever this runs: the system is not asked for it
  // (small ranges are made once per loop round).
  if (bytes < (std::uint64_t{64} << 20)) return 0;
  const std::uint64_t usable = usable_memory();
  return usable != 0 && bytes > usable ? bytes : 0;
}

std::string loop_size_message(const std::string& subject, const std::string& members, std::uint64_t bytes,
                              const char* needs) {
  if (bytes != 0)
    return subject + " has " + members + " members, " + needs + " " + gib_text(bytes) + ", more than the " +
           gib_text(usable_memory()) + " of memory that this process can use.";
  return subject + " has " + members + " members, more than the " + std::to_string(kMaxModelCount) +
         " that a loop can have.";
}

LoopSizeError::LoopSizeError(const std::string& subject, std::uint64_t members, Value lineno, bool of_range,
                             std::uint64_t bytes, const char* needs)
    : SemanticError(loop_size_message(subject, count_text(members), bytes, needs), std::move(lineno)),
      subject_(subject),
      members_(members),
      of_range_(of_range),
      bytes_(bytes) {}

}  // namespace zarvo
