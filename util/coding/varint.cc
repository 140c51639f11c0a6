#include "util/coding/varint.h"

char* Varint::Encode32(char* dst, std::uint32_t v) {
  while (v >= 0x80) {
    *dst++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *dst++ = static_cast<char>(v);
  return dst;
}

namespace rennow {
namespace varint_internal {

const char* ReadVarint32Slow(const char* p, const char* limit,
                             std::uint32_t value, std::uint32_t* output) {
  // Adding (b - 1) << shift adds the byte's seven value bits and cancels the
  // continuation bit of the byte before it, all modulo 2^32.
  for (int shift = 21; shift <= 28; shift += 7) {
    if (p >= limit) return nullptr;
    const std::uint32_t b = static_cast<unsigned char>(*p++);
    if (shift == 28 && b > 0x0f) return nullptr;
    value += (b - 1) << shift;
    if (b < 0x80) {
      *output = value;
      return p;
    }
  }
  return nullptr;
}

}  // namespace varint_internal
}  // namespace rennow
