#include "sorvane/common/types.h"

#include <cstring>

namespace sorvane {
namespace {

// Shifts `mantissa` right by `shift` bits, rounding to nearest, ties to even.
uint32_t ShiftRoundEven(uint32_t mantissa, int shift) {
  const uint32_t kept = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1);
  const uint32_t halfway = 1u << (shift - 1);
  return rest > halfway || (rest == halfway && (kept & 1)) ? kept + 1 : kept;
}

}  // namespace

uint16_t half::FloatToBits(float value) {
  uint32_t x;
  std::memcpy(&x, &value, sizeof(x));
  const uint32_t sign = (x >> 16) & 0x8000;
  const uint32_t magnitude = x & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return sign | 0x7E00;  // NaN
  // 65520 lies halfway between 65504, the largest half, and 65536, which
  // would be the next; the tie goes to the even one, i.e. infinity.
  if (magnitude >= 0x477FF000) return sign | 0x7C00;
  const int exponent = static_cast<int>(magnitude >> 23);
  if (exponent >= 113) {  // 2^-14 and up: a normal half
    // The rounding carry may ripple into the exponent, which is exactly the
    // next binade.
    const uint32_t rebased = magnitude - ((127u - 15u) << 23);
    return sign | ShiftRoundEven(rebased, 13);
  }
  // Subnormal: counts of 2^-24. 2^-25 and below round to zero.
  if (magnitude <= 0x33000000) return sign;
  const uint32_t mantissa = (magnitude & 0x7FFFFF) | 0x800000;
  return sign | ShiftRoundEven(mantissa, 126 - exponent);
}

float half::BitsToFloat(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1F;
  uint32_t mantissa = bits & 0x3FF;
  uint32_t x;
  if (exponent == 0x1F) {
    x = sign | 0x7F800000 | (mantissa << 13);
  } else if (exponent != 0) {
    x = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    x = sign;
  } else {
    // Normalise the subnormal: shift until the implicit bit appears.
    int e = 127 - 15 + 1;
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      --e;
    }
    x = sign | (static_cast<uint32_t>(e) << 23) | ((mantissa & 0x3FF) << 13);
  }
  float value;
  std::memcpy(&value, &x, sizeof(value));
  return value;
}

}  // namespace sorvane
