/*
 * Converts a region of a GPU image into a float32 tensor held in a GL buffer, using one compute
 * shader. The factory builds a GlProcessor and calls Init, which opens the GL helper and requires
 * OpenGL ES 3.1. Init also chooses the zero-border strategy, compiles the shader with matching
 * #defines and caches the uniform locations. Convert checks format, element type, shape and offset
 * on the CPU. Inside the GL context it binds the input texture and this image's byte range of the
 * tensor buffer, sets the uniforms and dispatches one invocation per output pixel. Init must
 * succeed before Convert, and every call reuses the program and locations Init stored.
 */
#include "calculators/tensor/image_to_tensor_converter_gl_buffer.h"

#include <array>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "calculators/tensor/image_to_tensor_converter_gl_utils.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_texture.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Each workgroup covers an 8x8 tile of output pixels; the shader's bounds check drops invocations
// past the tensor's width or height.
constexpr int kWorkgroupSize = 8;

// Samples the image through `transform_matrix` at each tensor pixel centre
// and writes RGB floats; a float array rather than vec3 so that std430
// leaves no gaps.
constexpr char kShaderBody[] = R"(
  layout(std430) buffer;
  precision highp float;

  layout(std430, binding = 0) writeonly buffer B0 {
    float elements[];
  } output_data;

  uniform ivec2 out_size;
  uniform float alpha;
  uniform float beta;
  uniform mat4 transform_matrix;
  uniform mediump sampler2D input_data;

  void main() {
    int out_width = out_size.x;
    int out_height = out_size.y;

    ivec2 gid = ivec2(gl_GlobalInvocationID.xy);
    if (gid.x >= out_width || gid.y >= out_height) {
      return;
    }

    vec4 tc = transform_matrix * vec4(
        (float(gid.x) + 0.5) / float(out_width),
        (float(gid.y) + 0.5) / float(out_height), 0.0, 1.0);
#ifdef INPUT_STARTS_AT_BOTTOM
    tc.y = 1.0 - tc.y;
#endif
    vec4 src_value = alpha * texture(input_data, tc.xy) + beta;
#ifdef CUSTOM_ZERO_BORDER_MODE
    if (tc.x < 0.0 || tc.x > 1.0 || tc.y < 0.0 || tc.y > 1.0) {
      src_value = vec4(0.0, 0.0, 0.0, 0.0);
    }
#endif
    int linear_index = gid.y * out_width + gid.x;
    output_data.elements[linear_index * 3] = src_value.r;
    output_data.elements[linear_index * 3 + 1] = src_value.g;
    output_data.elements[linear_index * 3 + 2] = src_value.b;
  }
)";

// border_mode_ and use_custom_zero_border_ are fixed in Init and decide two things: the shader's
// border #define and which wrap parameters Convert sets on the input texture.
class GlProcessor : public ImageToTensorConverter {
 public:
  // GL calls need a current context, so the program is deleted inside it. program_ stays 0 when
  // Init failed before or during compilation, so nothing is deleted then.
  ~GlProcessor() override {
    if (program_ != 0) {
      gl_helper_.RunInGlContext([this] { glDeleteProgram(program_); });
    }
  }

  // Called once before any Convert. input_starts_at_bottom adds a #define that flips the sampled y
  // coordinate. Only kZero can add the border define; kReplicate never does.
  absl::Status Init(CalculatorContext *cc, bool input_starts_at_bottom,
                    BorderMode border_mode, bool force_custom_zero_border) {
    RETURN_IF_ERROR(gl_helper_.Open(cc));
    border_mode_ = border_mode;
    return gl_helper_.RunInGlContext([&]() -> absl::Status {
      const std::shared_ptr<GlContext> context = GlContext::GetCurrent();
      RET_CHECK(context != nullptr);
      // Compute shaders and storage buffers need ES 3.1: a 3.0 context fails here, while 3.1 and
      // 3.2 pass.
      if (context->gl_major_version() < 3 ||
          (context->gl_major_version() == 3 &&
           context->gl_minor_version() < 1)) {
        return absl::InternalError("OpenGL ES 3.1 is required.");
      }
      // Example: kZero on a 3.1 context gives true because clamp-to-border is missing; on 3.2 it
      // gives false unless forced; kReplicate always gives false.
      use_custom_zero_border_ =
          border_mode == BorderMode::kZero &&
          (force_custom_zero_border || !IsGlClampToBorderSupported(*context));
      // The #version line must come first, then the workgroup layout; the defines come before
      // kShaderBody so its #ifdef blocks see them.
      const std::string source = absl::StrCat(
          "#version 310 es\nlayout(local_size_x = ", kWorkgroupSize,
          ", local_size_y = ", kWorkgroupSize, ", local_size_z = 1) in;\n",
          input_starts_at_bottom
              ? "\n      #define INPUT_STARTS_AT_BOTTOM;\n    "
              : "",
          use_custom_zero_border_
              ? "\n      #define CUSTOM_ZERO_BORDER_MODE\n    "
              : "",
          kShaderBody);
      ASSIGN_OR_RETURN(program_, CreateComputeProgram(source));
      // Locations are looked up once here; a uniform the compiler dropped gives -1, and glUniform
      // calls with -1 are ignored.
      out_size_ = glGetUniformLocation(program_, "out_size");
      alpha_ = glGetUniformLocation(program_, "alpha");
      beta_ = glGetUniformLocation(program_, "beta");
      transform_matrix_ = glGetUniformLocation(program_, "transform_matrix");
      input_data_ = glGetUniformLocation(program_, "input_data");
      return absl::OkStatus();
    });
  }

  // Writes one image of the batch: shape.dims[1] rows by dims[2] columns of 3 floats, starting
  // tensor_buffer_offset bytes into the buffer, with sampled values in [0, 1] mapped into
  // [range_min, range_max].
  absl::Status Convert(const Image &input, const RotatedRect &roi,
                       float range_min, float range_max,
                       int tensor_buffer_offset,
                       Tensor &output_tensor) override {
    const GpuBufferFormat format = input.format();
    if (format != GpuBufferFormat::kRGB24 &&
        format != GpuBufferFormat::kBGRA32 &&
        format != GpuBufferFormat::kRGBAHalf64 &&
        format != GpuBufferFormat::kRGBAFloat128) {
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported format: ", static_cast<uint32_t>(format)));
    }
    // The shader writes floats.
    if (output_tensor.element_type() != Tensor::ElementType::kFloat32) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The output tensor's element type ",
          static_cast<int>(output_tensor.element_type()),
          " is not the converter's ",
          static_cast<int>(Tensor::ElementType::kFloat32), "."));
    }
    const Tensor::Shape &shape = output_tensor.shape();
    RET_CHECK_EQ(shape.dims.size(), 4u)
        << "Wrong output dims size: " << shape.dims.size();
    RET_CHECK_GE(shape.dims[0], 1)
        << "The batch dimension needs to be greater or equal to 1.";
    RET_CHECK_EQ(shape.dims[3], 3) << "Wrong output channel: " << shape.dims[3];
    RET_CHECK_GE(tensor_buffer_offset, 0)
        << "The input tensor_buffer_offset needs to be non-negative.";
    // Bytes of one batch slot. Example: a {2, 4, 4, 3} float tensor has 384 bytes, so image_bytes
    // is 192 and offsets from 0 to 192 pass the next check.
    const size_t image_bytes = output_tensor.bytes() / shape.dims[0];
    RET_CHECK_LE(tensor_buffer_offset + image_bytes, output_tensor.bytes())
        << "The buffer offset + the input image size is larger than the "
           "allocated tensor buffer.";

    return gl_helper_.RunInGlContext([&]() -> absl::Status {
      // A texture name of 0 means the image could not be made into a sampleable texture.
      GlTexture input_texture = gl_helper_.CreateSourceTexture(input);
      if (input_texture.name() == 0) {
        return absl::InternalError("No texture for the input image.");
      }
      // The shader computes alpha * v + beta with scale as alpha and offset as beta. For a range
      // of -1 to 1, v = 1 gives 1 and v = 0 gives -1.
      ASSIGN_OR_RETURN(
          ValueTransformation transform,
          GetValueRangeTransformation(0.0f, 1.0f, range_min, range_max));
      // Maps the shader's tensor coordinates in [0, 1] to input texture coordinates inside the
      // rotated region; it is uploaded with transpose GL_TRUE, so the array is read row by row.
      std::array<float, 16> matrix;
      GetRotatedSubRectToRectTransformMatrix(
          roi, input_texture.width(), input_texture.height(),
          /*flip_horizontally=*/false, &matrix);
      {
        // The braces end the write view after the dispatch, barrier and unbinding, and before the
        // GL error check.
        Tensor::OpenGlBufferView buffer =
            output_tensor.GetOpenGlBufferWriteView();
        glActiveTexture(GL_TEXTURE0);
        // Unit 0 matches the value 0 given to the sampler uniform below.
        glBindTexture(GL_TEXTURE_2D, input_texture.name());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // Replicate clamps to edge. Built-in zero uses a transparent black border colour: outside
        // samples read 0 before alpha and beta, so they come out as range_min. With the custom
        // border the wrap mode is left as it was, and the shader writes 0 after the mapping.
        if (border_mode_ == BorderMode::kReplicate) {
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        } else if (!use_custom_zero_border_) {
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
          const float border_color[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR,
                           border_color);
        }
        // Binds only this image's byte range to binding 0, so the shader's element 0 lies at
        // tensor_buffer_offset; GL requires the offset to be a multiple of the storage-buffer
        // offset alignment.
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, buffer.name(),
                          tensor_buffer_offset, image_bytes);
        glUseProgram(program_);
        glUniform1i(input_data_, 0);
        // This call sets the matrix on program_ directly; the other uniforms go to the program
        // made current by glUseProgram.
        glProgramUniformMatrix4fv(program_, transform_matrix_, 1, GL_TRUE,
                                  matrix.data());
        // out_size is (width, height): dims[2] is the width and dims[1] the height.
        glUniform2i(out_size_, shape.dims[2], shape.dims[1]);
        glUniform1f(alpha_, transform.scale);
        glUniform1f(beta_, transform.offset);
        // Rounds up. Example: a width of 20 gives (20 + 7) / 8 = 3 groups, and 10 rows give 2.
        glDispatchCompute((shape.dims[2] + kWorkgroupSize - 1) / kWorkgroupSize,
                          (shape.dims[1] + kWorkgroupSize - 1) / kWorkgroupSize,
                          1);
        // Readers of the buffer (a read-back, another shader) see the writes.
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT |
                        GL_BUFFER_UPDATE_BARRIER_BIT);
        // The texture is shared: leave it as other users expect it.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Leaves neither the tensor's buffer nor the input texture bound after the call.
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
      }
      // Any GL error raised while converting becomes the returned status.
      return kavemi::GlhErrorStatus("converting an image to a tensor");
    });
  }

 private:
  GlCalculatorHelper gl_helper_;
  BorderMode border_mode_ = BorderMode::kReplicate;
  bool use_custom_zero_border_ = false;
  // 0 until Init links the program.
  GLuint program_ = 0;
  // Uniform locations, -1 until Init looks them up.
  GLint out_size_ = -1;
  GLint alpha_ = -1;
  GLint beta_ = -1;
  GLint transform_matrix_ = -1;
  GLint input_data_ = -1;
};

}  // namespace

namespace image_to_tensor_internal {

// Lets tests force the shader's zero border. If Init fails, its error is returned and the
// unique_ptr destroys the half-built converter.
absl::StatusOr<std::unique_ptr<ImageToTensorConverter>>
CreateImageToGlBufferTensorConverter(CalculatorContext *cc,
                                     bool input_starts_at_bottom,
                                     BorderMode border_mode,
                                     bool force_custom_zero_border) {
  auto converter = std::make_unique<GlProcessor>();
  // On failure the half-built converter releases its GL objects.
  RETURN_IF_ERROR(converter->Init(cc, input_starts_at_bottom, border_mode,
                                  force_custom_zero_border));
  return converter;
}

}  // namespace image_to_tensor_internal

// Always lets Init choose the border handling from the context version.
absl::StatusOr<std::unique_ptr<ImageToTensorConverter>>
CreateImageToGlBufferTensorConverter(CalculatorContext *cc,
                                     bool input_starts_at_bottom,
                                     BorderMode border_mode) {
  return image_to_tensor_internal::CreateImageToGlBufferTensorConverter(
      cc, input_starts_at_bottom, border_mode,
      /*force_custom_zero_border=*/false);
}

}  // namespace orvanta
