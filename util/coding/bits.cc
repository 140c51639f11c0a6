/*
 * Finds the top set bit; a power of two returns its position, anything else one more.
 */
#include "util/coding/bits.h"

int Bits::Log2Ceiling64(std::uint64_t n) {
  if (n == 0) return -1;
  const int floor = 63 - __builtin_clzll(n);
  return (n & (n - 1)) == 0 ? floor : floor + 1;
}
