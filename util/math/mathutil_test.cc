/*
 * Checks AlmostEquals and WithinFractionOrMargin for float at their boundaries, including
 * infinities and NaN.
 */
#include "util/math/mathutil.h"

#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(MathUtilTest, AlmostEqualsFloat) {
  struct Case {
    float x;
    float y;
    bool expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Worked cases: 2.5e-6 is under kStdError, which is about 3.8e-6. 1000 × 3.8e-6 ≈ 0.0038 covers
  // 0.003. 1e-5 exceeds both margins. inf equals itself only through the x == y test.
  for (const Case& c : std::vector<Case>{
           {1.0f, 1.0000025f, true},       // difference below kStdError
           {0.000001f, -0.000003f, true},  // both magnitudes below it
           {1000.0f, 1000.003f, true},     // below kStdError x 1000
           {1.0f, 1.00001f, false},
           {0.0f, 0.00001f, false},
           {inf, inf, true},  // equal
           {inf, 1e38f, false},
           {nan, nan, false},
           {-2.0f, 2.0f, false},
       }) {
    EXPECT_EQ(MathUtil::AlmostEquals<float>(c.x, c.y), c.expected)
        << c.x << " vs " << c.y;
    // Both argument orders are tested because the relative margin uses the larger magnitude.
    EXPECT_EQ(MathUtil::AlmostEquals<float>(c.y, c.x), c.expected)
        << c.y << " vs " << c.x;
  }
}

TEST(MathUtilTest, WithinFractionOrMargin) {
  EXPECT_TRUE(MathUtil::WithinFractionOrMargin<float>(10.0f, 10.5f, 0.1f, 0));
  // The relative margin is 0.1 × 12 = 1.2, short of the gap of 2.
  EXPECT_FALSE(MathUtil::WithinFractionOrMargin<float>(10.0f, 12.0f, 0.1f, 0));
  EXPECT_TRUE(MathUtil::WithinFractionOrMargin<float>(0.0f, 0.5f, 0, 0.5f));
  EXPECT_FALSE(MathUtil::WithinFractionOrMargin<float>(
      std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::infinity(), 1, 1));
}

}  // namespace
