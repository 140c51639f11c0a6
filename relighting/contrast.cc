/*
 * Implements the contrast S-curve, its numeric inverse by bisection, the exposure multiplier with
 * an optional boost for dark scenes, and the background blend strength.
 */
#include "relighting/contrast.h"

#include <algorithm>
#include <cmath>

namespace kavemi::contrast {

float Punch(float x, float strength) {
  // Strength 1 gives smoothstep and 0 gives the identity; for x 0.25 and strength 0.4: 0.4·0.15625
  // + 0.6·0.25 = 0.2125.
  return strength * x * x * (3 - 2 * x) + (1 - strength) * x;
}

float DePunch(float y, float strength) {
  if (std::fabs(strength) <= 1.0e-7f) return y;
  float lo = 0;
  float hi = 1;
  // Each step halves the bracket [lo, hi], so after 20 steps it is 2^-20 wide; a y above Punch(1)
  // drives the result towards 1, and one below Punch(0) towards 0.
  for (int step = 0; step < 20; ++step) {
    const float mid = (lo + hi) * 0.5f;
    if (Punch(mid, strength) > y) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return (lo + hi) * 0.5f;
}

float ComputeExposureMultiplier(float add, float low, float high,
                                float /*lower_target*/, float upper_target,
                                float max_gain, float lower_percentile_weight) {
  // With high 0.5 and upper_target 0.95 the gain is 1.9; with high 0.4 it is 2.375, which max_gain
  // 2 caps.
  const float gain = upper_target / (add + high);
  const float multiplier = gain < 1.0f ? 1.0f : std::min(max_gain, gain);
  // The negated test also sends a NaN weight down the no-boost path.
  if (!(lower_percentile_weight > 0)) return multiplier;
  // The logistic factor is near 1 while the high percentile stays below
  // about 0.95, so only scenes without highlights get the full boost.
  const float boost = 1 + lower_percentile_weight *
                              (1 - low * low * (3 - 2 * low)) /
                              (1 + std::exp(99 * (high - 0.99f)));
  return std::min(max_gain, std::max(boost, multiplier));
}

float AdjustBlendStrength(float blend, float gain) {
  // Gains below 1 are mirrored about 1, so 0.8 counts as 1.2: 1.2²·0.1 = 0.144.
  const float g = gain < 1 ? 2 - gain : gain;
  return std::clamp(g * g * blend, 0.0f, 1.0f);
}

}  // namespace kavemi::contrast
