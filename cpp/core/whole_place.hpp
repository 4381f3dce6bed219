// The place of a whole-number index among consecutive whole numbers, for
// reading arrays by position.
#pragma once

#include <cstdint>

namespace zarvo {

// The place (at - start) of `at` among the `size` whole numbers from `start`,
// or -1 when it lies outside them. The distance is taken without overflow,
// for any index a model can write (9223372036854775807 over a range from
// -3).
inline std::int64_t whole_place(std::int64_t start, std::uint64_t size, std::int64_t at) {
  if (at < start) return -1;
  const std::uint64_t d = static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(start);
  return d < size ? static_cast<std::int64_t>(d) : -1;
}

}  // namespace zarvo
