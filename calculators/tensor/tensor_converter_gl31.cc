/*
 * Builds and runs an OpenGL ES 3.1 compute shader that copies a texture into a float32 tensor's GL
 * storage buffer. TensorConverterGl31Source fills a template with the frame size, an optional
 * scaling line, the row order and which channels to write. CreateTensorConverterGl31 compiles that
 * source and hands the program to TensorConverterGlImpl, which owns it. Each Convert binds the
 * input texture to unit 0 and the tensor's buffer to binding 1, dispatches one invocation per
 * pixel, then unbinds both.
 */
#include "calculators/tensor/tensor_converter_gl31.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_converter_gl_utils.h"
#include "gpu/gl_texture.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Substituted into the shader as $7 and also used to round up the dispatch, so the local size and
// the group count always agree.
constexpr int kWorkgroupSize = 8;

// $0 width, $1 height, $2 range line, $3 row, $4 channels, $5 green and blue,
// $6 alpha, $7 work-group size.
constexpr char kShaderTemplate[] = R"(#version 310 es
layout(local_size_x = $7, local_size_y = $7) in;
layout(binding = 0) uniform highp sampler2D input_texture;
layout(std430, binding = 1) buffer Output {float elements[];} output_data;
ivec2 width_height = ivec2($0, $1);
void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy);
  if (gid.x >= width_height.x || gid.y >= width_height.y) return;
  vec4 pixel = texelFetch(input_texture, gid, 0);
  $2
  int linear_index = $4 * ($3 * width_height.x + gid.x);
  output_data.elements[linear_index + 0] = pixel.x;
  $5
  $6
}
)";

class TensorConverterGlImpl : public TensorConverterGpu {
 public:
  TensorConverterGlImpl(GlCalculatorHelper& gl_helper, GLuint program,
                        int width, int height, int num_output_channels)
      : gl_helper_(gl_helper),
        program_(program),
        width_(width),
        height_(height),
        num_output_channels_(num_output_channels) {}
  // The converter owns the program, so destruction must happen with the GL context current.
  ~TensorConverterGlImpl() override { glDeleteProgram(program_); }

  Tensor Convert(const GpuBuffer& input) override {
    GlTexture input_texture = gl_helper_.CreateSourceTexture(input);
    Tensor output(Tensor::ElementType::kFloat32,
                  {1, height_, width_, num_output_channels_});
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, input_texture.name());
    {
      auto buffer = output.GetOpenGlBufferWriteView();
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffer.name());
      glUseProgram(program_);
      // Rounds up so every pixel gets an invocation: a 1280-wide texture needs 160 groups and a
      // 257-wide one needs (257 + 7) / 8 = 33. The shader's bounds check stops the surplus
      // invocations.
      glDispatchCompute(
          (input_texture.width() + kWorkgroupSize - 1) / kWorkgroupSize,
          (input_texture.height() + kWorkgroupSize - 1) / kWorkgroupSize, 1);
      // Readers of the buffer (a read-back, another shader) see the writes.
      glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT |
                      GL_BUFFER_UPDATE_BARRIER_BIT);
      // Leaves no storage buffer or texture bound for whatever GL work follows on this context.
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
      glBindTexture(GL_TEXTURE_2D, 0);
      glFlush();
    }
    // The buffer's write view has already ended with the block above, before the texture is
    // released.
    input_texture.Release();
    return output;
  }

 private:
  GlCalculatorHelper& gl_helper_;  // borrowed
  const GLuint program_;
  const int width_;
  const int height_;
  const int num_output_channels_;
};

}  // namespace

std::string TensorConverterGl31Source(
    int width, int height, std::optional<std::pair<float, float>> output_range,
    bool include_alpha, bool single_channel, bool flip_vertically,
    int num_output_channels) {
  // For range (-1, 1), this emits "pixel = pixel * float(2) + float(-1);", mapping 0 to -1 and 1
  // to 1. With no range, sampled values pass through unchanged.
  const std::string range_line =
      output_range ? absl::StrFormat("pixel = pixel * float(%g) + float(%g);",
                                     output_range->second - output_range->first,
                                     output_range->first)
                   : "";
  // For width 4, three channels and no flip, gid (1, 2) writes starting at 3 * (2 * 4 + 1) = 27.
  // With flip and height 5, gid.y 0 becomes row 4. The stride $4 is used as given, so it has to
  // match the writes chosen by single_channel and include_alpha.
  return absl::Substitute(
      kShaderTemplate, width, height, range_line,
      flip_vertically ? "(width_height.y - 1 - gid.y)" : "gid.y",
      num_output_channels,
      single_channel ? ""
                     : "output_data.elements[linear_index + 1] = pixel.y;\n"
                       "  output_data.elements[linear_index + 2] = pixel.z;",
      include_alpha ? "output_data.elements[linear_index + 3] = pixel.w;" : "",
      kWorkgroupSize);
}

absl::StatusOr<std::unique_ptr<TensorConverterGpu>> CreateTensorConverterGl31(
    GlCalculatorHelper& gl_helper, int width, int height,
    std::optional<std::pair<float, float>> output_range, bool include_alpha,
    bool single_channel, bool flip_vertically, int num_output_channels) {
  const std::string source = TensorConverterGl31Source(
      width, height, output_range, include_alpha, single_channel,
      flip_vertically, num_output_channels);
  // A compile failure comes back as the error, and no converter is made.
  ASSIGN_OR_RETURN(GLuint program, CreateComputeProgram(source));
  return std::make_unique<TensorConverterGlImpl>(gl_helper, program, width,
                                                 height, num_output_channels);
}

}  // namespace orvanta
