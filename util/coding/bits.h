#ifndef UTIL_CODING_BITS_H_
#define UTIL_CODING_BITS_H_

#include <cstdint>

class Bits {
 public:
  // Smallest k with 2^k >= n; -1 for n == 0.
  static int Log2Ceiling64(std::uint64_t n);
};

#endif  // UTIL_CODING_BITS_H_
