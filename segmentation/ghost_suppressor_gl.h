#ifndef SEGMENTATION_GHOST_SUPPRESSOR_GL_H_
#define SEGMENTATION_GHOST_SUPPRESSOR_GL_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "framework/calculator_context.h"
#include "gpu/gpu_buffer.h"

namespace orvanta {

// Fades out mask regions that are weak or small: where less than a
// fraction of a square window around a pixel is confidently person.
class GhostSuppressor {
 public:
  virtual ~GhostSuppressor() = default;
  // The suppressed mask, of the mask's size and format, alpha 1.
  virtual absl::StatusOr<GpuBuffer> Suppress(const GpuBuffer& mask) = 0;
};

// The shaders' constants: radius, min_confidence, min_coverage and
// row_total, each with six decimals.
std::string GhostSuppressorShaderHeader(float space_radius,
                                        float min_confidence,
                                        float min_coverage);

// Made and used on the calculator thread; the GL work runs in the node's GL
// context.
absl::StatusOr<std::unique_ptr<GhostSuppressor>> CreateGhostSuppressorGl(
    CalculatorContext* cc, int width, int height, float space_radius,
    float min_confidence, float min_coverage);

}  // namespace orvanta

#endif  // SEGMENTATION_GHOST_SUPPRESSOR_GL_H_
