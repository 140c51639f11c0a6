#ifndef SEGMENTATION_VULKAN_BACKGROUND_BLUR_VULKAN_KERNEL_H_
#define SEGMENTATION_VULKAN_BACKGROUND_BLUR_VULKAN_KERNEL_H_

#include <vector>

namespace hobrim_vandrix {

// Inclusive bounds of the Vulkan blur's radius (num_samples).
inline constexpr int kMinBackgroundBlurRadius = 1;
inline constexpr int kMaxBackgroundBlurRadius = 20;

struct BackgroundBlurKernel {
  // k0..kn, k0 + 2 (k1 + ... + kn) = 1.
  std::vector<float> weights;
  // k0 * k0, after normalization.
  float centre_weight_squared = 0.0f;
};

// The Gaussian of standard deviation radius / 2 taps over the 2 radius + 1
// symmetric taps, normalized, in single precision.
BackgroundBlurKernel MakeBackgroundBlurKernel(int radius);

}  // namespace hobrim_vandrix

#endif  // SEGMENTATION_VULKAN_BACKGROUND_BLUR_VULKAN_KERNEL_H_
