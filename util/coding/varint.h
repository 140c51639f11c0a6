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

namespace rennow {
namespace varint_internal {

// Finishes reading a 32-bit varint whose first three bytes the caller has
// consumed: `p` points at the fourth byte, `limit` past the input, and
// `value` holds what the first three gave, still with the continuation bit
// of the third. Stores the value and returns the position past the varint,
// or returns null (storing nothing) when the input ends inside it or its
// fifth byte does not fit 32 bits.
const char* ReadVarint32Slow(const char* p, const char* limit,
                             std::uint32_t value, std::uint32_t* output);

}  // namespace varint_internal
}  // namespace rennow

#endif  // UTIL_CODING_VARINT_H_
