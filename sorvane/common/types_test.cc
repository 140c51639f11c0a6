/*
 * Checks the half type against an independent reference: every one of the 65536 bit patterns
 * widens exactly and narrows back to itself, chosen floats round to nearest with ties to even,
 * NaNs keep only their sign, and the Vec types index and compare their components in order.
 */
#include "sorvane/common/types.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace sorvane {
namespace {

// The value of half bits computed independently of the class.
double ReferenceValue(uint16_t bits) {
  const int sign = bits & 0x8000 ? -1 : 1;
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  // Subnormals are counts of 2^-24. Normals are (1024 + mantissa) * 2^(exponent - 25); for example
  // 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1. Exponent 31 is not handled, so
  // callers skip it first.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

TEST(HalfTest, EveryValueWidensExactlyAndNarrowsBack) {
  // The counter is 32 bits wide; a uint16_t counter would wrap after 0xFFFF and the loop would
  // never end.
  for (uint32_t b = 0; b <= 0xFFFF; ++b) {
    const uint16_t bits = static_cast<uint16_t>(b);
    const float value = half::FromBits(bits);
    const int exponent = (bits >> 10) & 0x1F;
    // Exponent 31 holds infinities and NaNs, which the reference cannot value. Infinities must
    // round-trip exactly, while any NaN payload narrows to 0x7E00 with only its sign kept.
    if (exponent == 0x1F) {
      if ((bits & 0x3FF) == 0) {
        ASSERT_TRUE(std::isinf(value)) << b;
        ASSERT_EQ(std::signbit(value), (bits & 0x8000) != 0) << b;
        ASSERT_EQ(half(value).bits, bits) << b;
      } else {
        ASSERT_TRUE(std::isnan(value)) << b;
        ASSERT_EQ(half(value).bits, (bits & 0x8000) | 0x7E00) << b;
      }
      continue;
    }
    // Comparing in double shows that the widening is exact, and the signbit check covers -0. A
    // plain equality would miss this, because -0 == 0.
    ASSERT_EQ(static_cast<double>(value), ReferenceValue(bits)) << b;
    ASSERT_EQ(std::signbit(value), (bits & 0x8000) != 0) << b;
    ASSERT_EQ(half(value).bits, bits) << b;
  }
}

TEST(HalfTest, RoundsToNearestTiesToEven) {
  struct Case {
    float value;
    uint16_t bits;
  };
  // Half has 10 mantissa bits, so the step just above 1 is 2^-10. Just above 2048 the step is 2,
  // which makes 2049 a tie between 2048 and 2050.
  const float ulp_at_1 = std::ldexp(1.0f, -10);
  const float min_subnormal = std::ldexp(1.0f, -24);
  const std::vector<Case> cases = {
      {1.0f, 0x3C00},
      {1.0f + ulp_at_1 / 2, 0x3C00},        // tie, even stays
      {1.0f + ulp_at_1 * 1.5f, 0x3C02},     // tie, odd rounds up
      {1.0f + ulp_at_1 * 0.5001f, 0x3C01},  // above the tie
      {2048.0f + 1.0f, 0x6800},             // tie between 2048 and 2050
      {2048.0f + 3.0f, 0x6802},             // tie between 2050 and 2052
      {-1.0f - ulp_at_1 * 1.5f, 0xBC02},
      {65504.0f, 0x7BFF},  // largest half
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},  // tie goes to infinity
      {-65520.0f, 0xFC00},
      {1e10f, 0x7C00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {std::ldexp(1.0f, -14), 0x0400},     // smallest normal
      {std::ldexp(1023.0f, -24), 0x03FF},  // largest subnormal
      {std::ldexp(1023.5f, -24), 0x0400},  // rounds up into normals
      {min_subnormal, 0x0001},
      {min_subnormal / 2, 0x0000},  // tie, even is zero
      {min_subnormal * 0.51f, 0x0001},
      {min_subnormal * 1.5f, 0x0002},  // tie, odd rounds up
      {min_subnormal * 2.5f, 0x0002},  // tie, even stays
      {-min_subnormal / 4, 0x8000},    // signed zero
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(half(c.value).bits, c.bits);
  }
}

TEST(HalfTest, NaNKeepsItsSign) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(half(nan).bits, 0x7E00);
  EXPECT_EQ(half(-nan).bits, 0xFE00);
  float signalling;
  const uint32_t payload = 0xFF800001;  // negative, signalling, low payload
  std::memcpy(&signalling, &payload, sizeof(signalling));
  // The pattern must survive the copy into a float unchanged, so the narrowing below sees the
  // signalling NaN itself.
  EXPECT_EQ(FloatBits(signalling), payload);
  EXPECT_EQ(half(signalling).bits, 0xFE00);
}

TEST(VecTest, ComponentsInOrder) {
  Vec4<int> v(1, 2, 3, 4);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[3], 4);
  v[2] = 7;
  EXPECT_EQ(v.z, 7);
  EXPECT_EQ(Vec3<int>(1, 2, 3), Vec3<int>(1, 2, 3));
  EXPECT_NE(Vec2<int>(1, 2), Vec2<int>(2, 1));
  // Vec4 initialises each component from 0, which goes through half(float); FloatToBits(0) returns
  // bits 0.
  EXPECT_EQ(Vec4<half>().x.bits, 0);
}

}  // namespace
}  // namespace sorvane
