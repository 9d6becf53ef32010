// Byte counts that stop at the largest value instead of wrapping around.
#pragma once

#include <cstdint>
#include <limits>

namespace kest {

constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

constexpr std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (a == 0 || b == 0) return 0;
  return a > max / b ? max : a * b;
}

}  // namespace kest
