/*
 * Produces masks on the GPU with GL. Init opens the GL helper, then builds two programs in its
 * context. The first is a compute program whose activation, channel count, selected layer and row
 * flip are fixed by preprocessor defines taken from the options. The second is a plain
 * textured-quad program. Each Convert then sizes an RGBA8 mask texture to the tensor, runs the
 * compute shader from the tensor's GL buffer into that texture, and draws the texture as a quad
 * into a destination texture of the output size, which is returned as an Image. Every GL call runs
 * in the helper's context, and the destructor deletes the programs and texture there.
 */
#include "calculators/tensor/tensors_to_segmentation_converter_gl_buffer.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/tensor/image_to_tensor_converter_gl_utils.h"
#include "calculators/tensor/tensors_to_segmentation_utils.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gl_texture.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using Options = ::kavemi::TensorsToSegmentationCalculatorOptions;
using tensors_to_segmentation_utils::GetHwcFromDims;
using tensors_to_segmentation_utils::GlRender;
using tensors_to_segmentation_utils::NumGroups;

// The same value sets the shader's local size and the group count in Convert. For example, a width
// of 250 needs 32 groups, and invocations past the edge return early.
constexpr int kWorkgroupSize = 8;

// Init prepends the version, the local size, the output image, the out_size uniform and the
// defines. Elements are read in row-major HWC order at gid.y * width + gid.x, as vec2 pairs when
// the input has two channels. Softmax subtracts the larger score before exponentiating.
// FLIP_Y_COORD writes row y to height - 1 - y.
constexpr char kShaderBody[] = R"(
#ifdef TWO_CHANNEL_INPUT
layout(std430, binding = 2) readonly buffer B0 {
  vec2 elements[];
} input_data;
#else
layout(std430, binding = 2) readonly buffer B0 {
  float elements[];
} input_data;
#endif

void main() {
  int out_width = out_size.x;
  int out_height = out_size.y;

  ivec2 gid = ivec2(gl_GlobalInvocationID.xy);
  if (gid.x >= out_width || gid.y >= out_height) { return; }
  int linear_index = gid.y * out_width + gid.x;

#ifdef TWO_CHANNEL_INPUT
  vec2 input_value = input_data.elements[linear_index];
#else
  vec2 input_value = vec2(input_data.elements[linear_index], 0.0);
#endif

#ifdef FN_SOFTMAX
  float shift = max(input_value.x, input_value.y);
  float softmax_denom = exp(input_value.r - shift) + exp(input_value.g - shift);
  float new_mask_value =
      exp(input_value[OUTPUT_LAYER_INDEX] - shift) / softmax_denom;
#endif
#ifdef FN_SIGMOID
  float new_mask_value = 1.0 / (exp(-input_value.r) + 1.0);
#endif
#ifdef FN_NONE
  float new_mask_value = input_value.r;
#endif

#ifdef FLIP_Y_COORD
  int y_coord = out_height - gid.y - 1;
#else
  int y_coord = gid.y;
#endif
  ivec2 output_coordinate = ivec2(gid.x, y_coord);
  vec4 out_value = vec4(new_mask_value, 0.0, 0.0, new_mask_value);
  imageStore(output_texture, output_coordinate, out_value);
}
)";

// Returns exactly one FN_ define. NONE, and any value not handled by the switch, gets FN_NONE.
const char *ActivationDefine(Options::Activation activation) {
  switch (activation) {
    case Options::SIGMOID:
      return "\n#define FN_SIGMOID";
    case Options::SOFTMAX:
      return "\n#define FN_SOFTMAX";
    case Options::NONE:
      break;
  }
  return "\n#define FN_NONE";
}

class GlBufferConverter : public TensorsToSegmentationConverter {
 public:
  // Cleanup runs only after the helper has opened. Each GL name is deleted only if it is nonzero,
  // because a failed Init may have left some of them unset.
  ~GlBufferConverter() override {
    if (initialized_) {
      gl_helper_.RunInGlContext([this] {
        if (upsample_program_ != 0) glDeleteProgram(upsample_program_);
        if (mask_program_ != 0) glDeleteProgram(mask_program_);
        if (mask_texture_ != 0) glDeleteTextures(1, &mask_texture_);
      });
    }
  }

  absl::Status Init(CalculatorContext *cc, const Options &options) {
    RETURN_IF_ERROR(gl_helper_.Open(cc));
    // From here on the destructor releases whatever was made.
    initialized_ = true;
    return gl_helper_.RunInGlContext([&]() -> absl::Status {
      // FLIP_Y_COORD is added for every gpu_origin except TOP_LEFT, such as DEFAULT.
      // TWO_CHANNEL_INPUT is added only for SOFTMAX, matching the channel check in the calculator.
      const std::string source = absl::StrCat(
          "#version 310 es\nlayout(local_size_x = ", kWorkgroupSize,
          ", local_size_y = ", kWorkgroupSize, ", local_size_z = 1) in;\n",
          "\nprecision highp float;\n\nlayout(rgba8, binding = 0) writeonly "
          "uniform highp image2D output_texture;\n\nuniform ivec2 "
          "out_size;\n",
          "\n#define OUTPUT_LAYER_INDEX int(", options.output_layer_index(),
          ")",
          options.gpu_origin() != kavemi::GpuOrigin::TOP_LEFT
              ? "\n#define FLIP_Y_COORD"
              : "",
          ActivationDefine(options.activation()),
          options.activation() == Options::SOFTMAX
              ? "\n#define TWO_CHANNEL_INPUT"
              : "",
          kShaderBody);
      ASSIGN_OR_RETURN(mask_program_, CreateComputeProgram(source));
      out_size_ = glGetUniformLocation(mask_program_, "out_size");

      // Attribute slots 0 and 1 match the quad that GlRender draws.
      const GLint attr_location[] = {0, 1};
      const GLchar *attr_name[] = {"position", "texture_coordinate"};
      kavemi::GlhCreateProgram(kavemi::kBasicVertexShader,
                               kavemi::kBasicTexturedFragmentShader, 2,
                               attr_name, attr_location, &upsample_program_);
      RET_CHECK(upsample_program_) << "Problem initializing the program.";
      glUseProgram(upsample_program_);
      // The fragment shader's video_frame sampler reads texture unit 1, which is where Convert
      // binds the mask texture.
      glUniform1i(glGetUniformLocation(upsample_program_, "video_frame"), 1);
      return kavemi::GlhErrorStatus("building the mask programs");
    });
  }

  absl::StatusOr<std::unique_ptr<Image>> Convert(
      const std::vector<Tensor> &input_tensors, int output_width,
      int output_height) override {
    if (input_tensors.empty()) {
      return absl::InvalidArgumentError("input_tensors vector is empty.");
    }
    std::unique_ptr<Image> output;
    RETURN_IF_ERROR(gl_helper_.RunInGlContext([&]() -> absl::Status {
      ASSIGN_OR_RETURN((auto [height, width, channels]),
                       GetHwcFromDims(input_tensors[0].shape().dims));
      (void)channels;
      // glTexStorage2D gives immutable storage, so a change in tensor size needs a new texture
      // rather than a resize. While the size stays the same, the texture is reused.
      if (width != mask_width_ || height != mask_height_) {
        if (mask_texture_ != 0) glDeleteTextures(1, &mask_texture_);
        glGenTextures(1, &mask_texture_);
        glBindTexture(GL_TEXTURE_2D, mask_texture_);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
        glBindTexture(GL_TEXTURE_2D, 0);
        RETURN_IF_ERROR(kavemi::GlhErrorStatus("making the mask texture"));
        mask_width_ = width;
        mask_height_ = height;
      }
      {
        // The read view is held only for the dispatch inside this block.
        ASSIGN_OR_RETURN(
            Tensor::OpenGlBufferView read_view,
            input_tensors[0].GetOpenGlBufferReadView({"Input tensor", 0}));
        // Image unit 0 and storage-buffer binding 2 match binding = 0 and binding = 2 in the
        // shader.
        glBindImageTexture(0, mask_texture_, 0, GL_FALSE, 0, GL_WRITE_ONLY,
                           GL_RGBA8);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, read_view.name());
        glUseProgram(mask_program_);
        // out_size is the tensor's size here, not the output size. The compute pass runs at tensor
        // resolution, and only the quad scales the result.
        glUniform2i(out_size_, width, height);
        glDispatchCompute(NumGroups(width, kWorkgroupSize),
                          NumGroups(height, kWorkgroupSize), 1);
        // Both bindings are undone so that later GL work in the context does not see this tensor's
        // buffer or the mask image.
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, 0);
        glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
      }
      RETURN_IF_ERROR(kavemi::GlhErrorStatus("computing the mask"));
      // The quad below samples what the shader stored.
      glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);

      GlTexture output_texture = gl_helper_.CreateDestinationTexture(
          output_width, output_height, GpuBufferFormat::kBGRA32);
      // A zero texture name ends the lambda with OK but no output. The null check after the GL
      // block turns that into an error.
      if (output_texture.name() == 0) return absl::OkStatus();
      gl_helper_.BindFramebuffer(output_texture);
      // The mask is bound on unit 1 to match the sampler set in Init.
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, mask_texture_);
      glUseProgram(upsample_program_);
      GlRender();
      glBindTexture(GL_TEXTURE_2D, 0);
      glFlush();
      RETURN_IF_ERROR(kavemi::GlhErrorStatus("upsampling the mask"));
      output = output_texture.GetFrame<Image>();
      output_texture.Release();
      return absl::OkStatus();
    }));
    RET_CHECK(output != nullptr);
    return output;
  }

 private:
  GlCalculatorHelper gl_helper_;
  bool initialized_ = false;
  GLuint upsample_program_ = 0;
  GLuint mask_program_ = 0;
  // This is the out_size uniform location, looked up once in Init.
  GLint out_size_ = -1;
  GLuint mask_texture_ = 0;
  // The size of the current mask texture. It starts at 0, so the first tensor with a nonzero size
  // allocates the texture.
  int mask_width_ = 0;
  int mask_height_ = 0;
};

}  // namespace

absl::StatusOr<std::unique_ptr<TensorsToSegmentationConverter>>
CreateGlBufferConverter(CalculatorContext *cc, const Options &options) {
  // If Init fails, the converter is destroyed here, and its destructor releases whatever GL
  // objects were already made.
  auto converter = std::make_unique<GlBufferConverter>();
  RETURN_IF_ERROR(converter->Init(cc, options));
  return converter;
}

}  // namespace orvanta
