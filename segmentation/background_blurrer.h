#ifndef SEGMENTATION_BACKGROUND_BLURRER_H_
#define SEGMENTATION_BACKGROUND_BLURRER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "framework/calculator_context.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/background_blur_calculator.pb.h"

namespace kavemi::nubrix {

// Scales below or at it are not used.
inline constexpr float kMinScale = 0.05f;
// Bounds of a radius that arrives per frame.
inline constexpr int kMinBlurRadius = 2;
inline constexpr int kMaxBlurRadius = 10;
// Most taps on each side that the options may ask for: the shader holds
// them unrolled, as the joint bilateral filter's 64.
inline constexpr int kMaxBlurSamples = 64;

// Blurs what lies behind the person: a mask-aware separable Gaussian at a
// reduced size, blended over the full-size frame.
class BackgroundBlurrer {
 public:
  virtual ~BackgroundBlurrer() = default;
  // A `resolution` replaces the blur resolution for this and later frames;
  // a `radius` (kMinBlurRadius..kMaxBlurRadius) the blur radius.
  virtual absl::StatusOr<orvanta::GpuBuffer> Blur(
      const orvanta::GpuBuffer& image, const orvanta::GpuBuffer& mask,
      std::optional<int> resolution, std::optional<int> radius) = 0;
};

// Normalised Gaussian weights k0..kN (sigma N / 2 taps) of radius N >= 1:
// k0 + 2 (k1 + ... + kN) = 1.
std::vector<float> BlurWeights(int radius);

// The blur pass and blend shader bodies (after the fragment preamble).
std::string BlurFragmentShader(const std::vector<float>& weights);
std::string BlendFragmentShader(
    float k0, BackgroundBlurCalculatorOptions::DebugMode debug_mode);

// Made and used on the calculator thread; the GL work runs in the node's GL
// context.
absl::StatusOr<std::unique_ptr<BackgroundBlurrer>> CreateBackgroundBlurrerGl(
    orvanta::CalculatorContext* cc, int radius, std::optional<float> blur_scale,
    std::optional<int> blur_resolution,
    BackgroundBlurCalculatorOptions::DebugMode debug_mode);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_BACKGROUND_BLURRER_H_
