#ifndef SEGMENTATION_JOINT_BILATERAL_FILTER_GL_H_
#define SEGMENTATION_JOINT_BILATERAL_FILTER_GL_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator_context.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/gl_utils.h"
#include "segmentation/joint_bilateral_filter_calculator.pb.h"

namespace orvanta {

// What the options make of the filter: Gaussian weights of the spatial
// distance (not normalised; sigma is half the radius) at `offsets` in output
// texels, and the exponent factor of the squared colour distance.
struct JointBilateralKernel {
  float color_coeff = 0;
  std::vector<float> space_kernel;
  std::vector<float> offsets;
  float output_scale = -1;  // -1: not set
  int resolution = -1;      // -1: not set
};

absl::StatusOr<JointBilateralKernel> MakeJointBilateralKernel(
    const kavemi::JointBilateralFilterCalculatorOptions& options);

// The filter's fragment shader after the preamble, for `range` taps per axis.
std::string JointBilateralFragmentShader(int range, float color_coeff);

// Filters the RGB of a mask with weights from the colour distances in a
// guide frame, so that mask edges follow the frame's edges. Output alpha is
// 1. Made and used on the calculator thread; the GL work runs in the node's
// GL context.
class JointBilateralFilterGl {
 public:
  static absl::StatusOr<std::unique_ptr<JointBilateralFilterGl>> Create(
      CalculatorContext* cc, float color_coeff, std::vector<float> space_kernel,
      std::vector<float> offsets, float output_scale, int resolution);

  virtual ~JointBilateralFilterGl();

  // The filtered `image`, at the guide's size through the resolution or
  // scale rule. Fails on an empty buffer or an output beyond the maximum
  // texture size.
  virtual absl::StatusOr<GpuBuffer> Apply(const GpuBuffer& image,
                                          const GpuBuffer& guide);

 private:
  JointBilateralFilterGl(float color_coeff, std::vector<float> space_kernel,
                         std::vector<float> offsets, float output_scale,
                         int resolution);
  absl::Status Initialize(CalculatorContext* cc);
  absl::Status InitializeGl();

  const float color_coeff_;
  const std::vector<float> space_kernel_;
  const std::vector<float> offsets_;
  const float output_scale_;
  const int resolution_;
  GlCalculatorHelper helper_;
  bool helper_open_ = false;
  GLuint program_ = 0;
  GLint texel_size_location_ = -1;
  GLint max_texture_size_ = 0;
  std::unique_ptr<kavemi::nubrix::GlRenderer> renderer_;
  // The size `texel_size` was last set for.
  int texel_width_ = -1;
  int texel_height_ = -1;
};

}  // namespace orvanta

#endif  // SEGMENTATION_JOINT_BILATERAL_FILTER_GL_H_
