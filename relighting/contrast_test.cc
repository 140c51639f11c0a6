#include "relighting/contrast.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"

namespace kavemi::contrast {
namespace {

TEST(ContrastTest, ExposureMultiplier) {
  struct Case {
    float add, low, high, weight;
    float expected;
  };
  for (const Case& c : std::vector<Case>{
           // upper target 0.95 / high, never below 1, at most 2.
           {0, 0, 0.5f, 0, 1.9f},
           {0, 0, 0.4f, 0, 2.0f},
           {0, 0, 1.0f, 0, 1.0f},
           // The offset counts towards the high end.
           {0.05f, 0, 0.45f, 0, 1.9f},
           // A dark scene's boost (about 1.27 here) loses to the gain ...
           {0, 0, 0.5f, 0.27f, 1.9f},
           // ... and wins where the gain would be 1: 1 + 0.27 / (1 + e^0.99).
           {0, 0, 1.0f, 0.27f, 1.0f + 0.27f / (1.0f + std::exp(0.99f))},
           // A bright low end takes the boost away: 1 - 1·(3 - 2) = 0.
           {0, 1.0f, 1.0f, 0.27f, 1.0f},
           // The boost is capped by the largest gain too.
           {0, 0, 0.1f, 5.0f, 2.0f},
           // Not a positive weight: no boost.
           {0, 0, 1.0f, -1.0f, 1.0f},
           {0, 0, 1.0f, NAN, 1.0f},
       }) {
    SCOPED_TRACE(testing::Message()
                 << c.add << " " << c.low << " " << c.high << " " << c.weight);
    EXPECT_NEAR(ComputeExposureMultiplier(c.add, c.low, c.high,
                                          /*lower_target=*/0.05f,
                                          /*upper_target=*/0.95f,
                                          /*max_gain=*/2.0f, c.weight),
                c.expected, 1e-5f);
  }
  // The boost's logistic factor is about 1.27 with w 0.27 and high 0.5.
  EXPECT_NEAR(ComputeExposureMultiplier(0, 0, 0.5f, 0, 0.95f, 1.0f, 0.27f),
              1.0f, 1e-6f);
  EXPECT_NEAR(ComputeExposureMultiplier(0, 0, 0.5f, 0, 0.95f, 5.0f, 0.27f),
              1.9f, 1e-6f);
  EXPECT_NEAR(ComputeExposureMultiplier(0, 0, 0.5f, 0, 0.5f, 5.0f, 0.27f),
              1.27f, 1e-4f);
}

TEST(ContrastTest, AdjustBlendStrength) {
  struct Case {
    float blend, gain, expected;
  };
  for (const Case& c : std::vector<Case>{
           {0.5f, 0.5f, 1.0f},  // 1.5² · 0.5 = 1.125, clamped
           {0.5f, 1.0f, 0.5f},
           {0.4f, 0.0f, 1.0f},
           {0.2f, 1.5f, 0.45f},
           {0.1f, 0.8f, 0.144f},  // (2 - 0.8)² · 0.1
           {-0.5f, 1.0f, 0.0f},
       }) {
    SCOPED_TRACE(testing::Message() << c.blend << " " << c.gain);
    EXPECT_NEAR(AdjustBlendStrength(c.blend, c.gain), c.expected, 1e-6f);
  }
}

TEST(ContrastTest, DePunchInvertsPunch) {
  for (float y : {0.0f, 0.3f, 0.77f, 1.0f}) {
    EXPECT_EQ(DePunch(y, 0), y);
    EXPECT_EQ(DePunch(y, 5e-8f), y);
  }
  for (float strength : {0.4f, 1.0f, -0.5f}) {
    for (int i = 0; i <= 64; ++i) {
      const float x = i / 64.0f;
      SCOPED_TRACE(testing::Message() << strength << " " << x);
      EXPECT_NEAR(DePunch(Punch(x, strength), strength), x, 0x1p-20f);
    }
  }
  // Punch itself: an S around the identity that keeps 0, 1/2 and 1.
  EXPECT_EQ(Punch(0, 0.4f), 0);
  EXPECT_FLOAT_EQ(Punch(0.5f, 0.4f), 0.5f);
  EXPECT_FLOAT_EQ(Punch(1, 0.4f), 1);
  EXPECT_LT(Punch(0.25f, 0.4f), 0.25f);
  EXPECT_GT(Punch(0.75f, 0.4f), 0.75f);
}

}  // namespace
}  // namespace kavemi::contrast
