#ifndef UTIL_CODING_VARINT_H_
#define UTIL_CODING_VARINT_H_

#include <cstdint>

class Varint {
 public:
  // Longest encoding of a 32-bit value.
  static constexpr int kMax32 = 5;

  // Writes `v` base-128, least significant group first, with the high bit set
  // on every byte but the last (1 to 5 bytes). Returns the position after the
  // last byte written.
  static char* Encode32(char* dst, std::uint32_t v);
};

#endif  // UTIL_CODING_VARINT_H_
