#ifndef GPU_GL_ANTIALIASING_DOWNSAMPLE_CALCULATOR_H_
#define GPU_GL_ANTIALIASING_DOWNSAMPLE_CALCULATOR_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator.pb.h"
#include "framework/legacy_calculator.h"
#include "framework/packet_type.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_texture.h"

namespace kavemi {

// Shrinks a GPU frame ("VIDEO" in and out, same timestamp) on the node's GL
// context: a separable Lanczos filter in two passes (vertical, then
// horizontal) with programs generated for the exact kernel, or, with kernel
// type NONE, two bilinear passes through an image of twice the output size.
// The output size is given in pixels or follows from a uniform factor; it,
// the kernels and the programs are fixed at the first frame. The optional
// side packet "OPTIONS_PROTO_STRING" holds serialized options merged over the
// node's. Registered as "GlAntialiasingDownsampleCalculator".
class GlAntialiasingDownsampleCalculator : public Calculator {
 public:
  // The greatest number of weights of a half kernel.
  static constexpr unsigned kMaxKernelSize = 61;

  // The GL program of one filter and its uniform locations (-1 = none).
  struct FilterProgramVars {
    GLuint program = 0;
    GLint video_frame = -1;
    GLint kernel = -1;
    GLint delta = -1;
  };

  GlAntialiasingDownsampleCalculator() = default;
  ~GlAntialiasingDownsampleCalculator() override;

  static absl::Status FillExpectations(
      const CalculatorOptions& options, orvanta::PacketTypeSet* inputs,
      orvanta::PacketTypeSet* outputs,
      orvanta::PacketTypeSet* input_side_packets);

  absl::Status Open() override;
  absl::Status Process() override;

  // The half kernel of a Lanczos window (a = 3) stretched by `scale`: the
  // centre weight at index 0, the weight of the two taps at distance i at
  // index i, normalised so that w[0] + 2 * (w[1] + ... ) = 1. `*size` gets
  // the number of weights. A scale that is not positive, or that needs more
  // than kMaxKernelSize weights, is refused.
  static absl::StatusOr<std::unique_ptr<float[]>> CreateLanczosKernel(
      float scale, unsigned* size);

 private:
  // Fixes the output size, the kernels of the output-size case and the
  // programs from the first frame's size. Nothing is kept on failure.
  absl::Status InitializeForFirstFrame(int src_width, int src_height);
  absl::Status GlSimpleSetup();
  // `kernel` holds n + 1 weights.
  absl::Status GlKernelSetup(unsigned n, FilterProgramVars* vars,
                             const float* kernel);
  void GlBindAttributes();
  void GlBindSimple(const FilterProgramVars& vars);
  absl::Status GlBindKernel(const orvanta::GlTexture& texture, bool horizontal);

  orvanta::GlCalculatorHelper helper_;
  bool initialized_ = false;
  float horizontal_factor_ = 0;
  float vertical_factor_ = 0;
  // Both 0 until the first frame when the size follows from the factor.
  int dst_width_ = 0;
  int dst_height_ = 0;
  std::unique_ptr<float[]> kernel_x_;
  unsigned kernel_x_size_ = 0;
  std::unique_ptr<float[]> kernel_y_;
  unsigned kernel_y_size_ = 0;
  FilterProgramVars simple_vars_;
  FilterProgramVars horizontal_vars_;
  FilterProgramVars vertical_vars_;
  bool vertex_texcoord_interpolation_ = true;
  bool unroll_loops_ = true;
  int kernel_type_ = 0;
};

}  // namespace kavemi

#endif  // GPU_GL_ANTIALIASING_DOWNSAMPLE_CALCULATOR_H_
