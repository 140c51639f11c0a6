/*
 * Builds normalized one-sided Gaussian weights exp(-2 i² / radius²) for i = 0..radius, counting
 * each side tap twice in the sum.
 */
#include "segmentation/vulkan/background_blur_vulkan_kernel.h"

#include <cmath>

namespace hobrim_vandrix {

BackgroundBlurKernel MakeBackgroundBlurKernel(int radius) {
  BackgroundBlurKernel kernel;
  kernel.weights.push_back(1.0f);
  const float c = -2.0f / static_cast<float>(radius * radius);
  float sum = 1.0f;
  for (int i = 1; i <= radius; ++i) {
    const float weight =
        std::exp(static_cast<float>(i) * c * static_cast<float>(i));
    kernel.weights.push_back(weight);
    // With radius 1, sum = 1 + 2 · 0.1353 ≈ 1.271, so k0 ≈ 0.787 and k1 ≈ 0.106.
    sum = std::fma(2.0f, weight, sum);
  }
  for (float& weight : kernel.weights) weight /= sum;
  kernel.centre_weight_squared = kernel.weights[0] * kernel.weights[0];
  return kernel;
}

}  // namespace hobrim_vandrix
