/*
 * Turns the single float tensor of an image-to-image model into an RGBA half-float GPU image. A
 * first GL pass copies the tensor's first three values into RGB with alpha 1, flipping vertically
 * when the options ask. A second pass copies the result to the requested size only when that size
 * differs. The programs and the renderer are created in the GL context on the first packet and
 * released in Close. RunNormalsPostprocessing adds the node to a builder graph and wires the
 * tensors and the size stream to it.
 */
#include "relighting/normals_postprocessing_calculator.h"

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_texture.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "segmentation/gl_utils.h"
#include "segmentation/normals_postprocessing_calculator.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace normals_postprocessing_internal {
namespace {

using ::orvanta::GlTexture;
using ::orvanta::GpuBuffer;
using ::orvanta::Tensor;

// Four half-float channels, 64 bits per texel, for both the first-pass texture and the resized
// one.
constexpr orvanta::GpuBufferFormat kOutputFormat =
    orvanta::GpuBufferFormat::kRGBAHalf64;
// Both programs sample through this texture unit. CreateProgram points the sampler uniform at it
// and BindTexture binds to it, so the two must agree.
constexpr int kTensorUnit = 1;

constexpr char kPostProcessingBody[] = R"(
DEFAULT_PRECISION(mediump, float)
in vec2 sample_coordinate;
uniform sampler2D tensor;

void main() {
#ifdef FLIP_CHANNELS_VERTICALLY
  vec2 coordinate = vec2(sample_coordinate.x, 1.0 - sample_coordinate.y);
#else
  vec2 coordinate = sample_coordinate;
#endif  // FLIP_CHANNELS_VERTICALLY
  vec4 pred = texture(tensor, coordinate);
  fragColor = vec4(pred.x, pred.y, pred.z, 1.0);
}
)";

// Only the shape the shader samples correctly: the tensor's texture holds
// one tensor row per texel row only for a batch of one with at most four
// channels, and GL texture views exist only for float32 tensors.
absl::Status CheckTensor(const Tensor& tensor) {
  // Rank is checked first, so dims[0] to dims[3] can be indexed safely in the later checks.
  const std::vector<int>& dims = tensor.shape().dims;
  if (dims.size() != 4) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Normals need a tensor of rank 4 [batch, height, width, channels], "
        "got rank ",
        dims.size()));
  }
  if (tensor.element_type() != Tensor::ElementType::kFloat32) {
    return absl::InvalidArgumentError("Normals need a float32 tensor");
  }
  if (dims[3] != 1 && dims[3] != 3) {
    return absl::InvalidArgumentError(
        "Normals only support tensors with 1 or 3 channels");
  }
  // For example, a shape of [2, 256, 256, 3] is rejected for its batch, and [1, 0, 256, 3] for its
  // empty height.
  if (dims[0] != 1 || dims[1] <= 0 || dims[2] <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Normals need one non-empty image, got a tensor of "
                     "batch ",
                     dims[0], ", height ", dims[1], " and width ", dims[2]));
  }
  return absl::OkStatus();
}

// Returns 0 when the program cannot be built, and callers check for it. The sampler uniform is set
// once here and stays with the program.
GLuint CreateProgram(const std::string& body, const char* sampler) {
  const GLuint program = CreateBasicFragmentProgram(body);
  if (program == 0) return 0;
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, sampler), kTensorUnit);
  glUseProgram(0);
  return program;
}

// Passing 0 unbinds the unit.
void BindTexture(GLuint texture) {
  glActiveTexture(GL_TEXTURE0 + kTensorUnit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

class NormalsPostProcessingImpl
    : public orvanta::api2::NodeImpl<NormalsPostProcessing> {
 public:
  // TENSORS is required; the output size stream is optional.
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc) {
    RET_CHECK(kInputTensors(cc).IsConnected()) << "Input TENSORS is required";
    return orvanta::GlCalculatorHelper::UpdateContract(cc);
  }

  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // An offset of 0 means each output carries its input's timestamp.
    cc->SetOffset(orvanta::TimestampDiff(0));
    options_ = cc->Options<NormalsPostProcessingCalculatorOptions>();
    RETURN_IF_ERROR(helper_.Open(cc));
    // Lets Close skip GL work when Open failed before the helper was ready.
    helper_opened_ = true;
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // No tensors, or a connected but empty size stream, means nothing is sent for this timestamp.
    if (kInputTensors(cc).IsEmpty()) return absl::OkStatus();
    if (kInputOutputSize(cc).IsConnected() && kInputOutputSize(cc).IsEmpty()) {
      return absl::OkStatus();
    }
    return helper_.RunInGlContext([&]() -> absl::Status {
      // Set-up runs inside the GL context. On failure the error is returned and initialized_ stays
      // false.
      if (!initialized_) {
        RETURN_IF_ERROR(SetUpGl());
        initialized_ = true;
      }
      const std::vector<Tensor>& input_tensors = *kInputTensors(cc);
      RET_CHECK(input_tensors.size() == 1);
      const Tensor& tensor = input_tensors[0];
      RETURN_IF_ERROR(CheckTensor(tensor));
      // A bit mask of the views that currently hold the tensor's data.
      const int valid = tensor.valid();
      if ((valid & Tensor::kGlBufferValid) &&
          !(valid & Tensor::kGlTextureValid)) {
        // The texture view is filled from the CPU copy only.
        RETURN_IF_ERROR(tensor.GetCpuReadView({"Input tensor", 0}).status());
      }
      // Height and width come from the [batch, height, width, channels] layout that CheckTensor
      // enforced.
      const int height = tensor.shape().dims[1];
      const int width = tensor.shape().dims[2];
      ASSIGN_OR_RETURN(auto view,
                       tensor.GetOpenGlTexture2dReadView({"Input tensor", 0}));
      ASSIGN_OR_RETURN(std::unique_ptr<GpuBuffer> output,
                       Render(cc, view.name(), width, height));
      kOutput(cc).Send(std::move(output));
      return absl::OkStatus();
    });
  }

  absl::Status Close(orvanta::CalculatorContext* /*cc*/) override {
    if (!helper_opened_) return absl::OkStatus();
    return helper_.RunInGlContext([this]() -> absl::Status {
      ReleaseGl();
      // Reports any GL error raised while deleting the programs.
      return kavemi::GlhErrorStatus("releasing the normals programs");
    });
  }

 private:
  // Call in the GL context.
  void ReleaseGl() {
    // Zeroing each handle makes a second release, for example from SetUpGl and then Close, delete
    // nothing twice.
    for (GLuint* program : {&post_processing_program_, &resize_program_}) {
      if (*program != 0) glDeleteProgram(*program);
      *program = 0;
    }
    renderer_.reset();
  }

  absl::Status SetUpGl() {
    // What a failed earlier attempt left.
    ReleaseGl();
    // Makes the shader read the tensor bottom-up.
    const std::string define = options_.flip_tensors_vertically()
                                   ? "#define FLIP_CHANNELS_VERTICALLY;\n"
                                   : "";
    post_processing_program_ =
        CreateProgram(absl::StrCat(define, kPostProcessingBody), "tensor");
    RET_CHECK(post_processing_program_ != 0)
        << "Problem initializing post processing program.";
    resize_program_ = CreateProgram(kCopyTextureFragmentBody, "src_texture");
    RET_CHECK(resize_program_ != 0) << "Problem initializing resize program.";
    ASSIGN_OR_RETURN(renderer_, CreateBasicGlRenderer(0, 1));
    return absl::OkStatus();
  }

  // The size stream wins when connected. Otherwise each option overrides its own dimension, and
  // the tensor size fills the rest; for example, a 256 × 256 tensor with only output_width 512
  // gives 512 × 256.
  absl::StatusOr<std::pair<int, int>> OutputSize(orvanta::CalculatorContext* cc,
                                                 int width, int height) const {
    std::pair<int, int> size = {width, height};
    if (kInputOutputSize(cc).IsConnected()) {
      size = *kInputOutputSize(cc);
    } else {
      if (options_.has_output_width()) size.first = options_.output_width();
      if (options_.has_output_height()) size.second = options_.output_height();
    }
    // Rejects zero or negative sizes from either the stream or the options.
    if (size.first <= 0 || size.second <= 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("The normals output size must be positive, got ",
                       size.first, "x", size.second));
    }
    return size;
  }

  // Draws `program` sampling `source` into `destination`.
  absl::Status Draw(GLuint program, GLuint source,
                    const GlTexture& destination) {
    helper_.BindFramebuffer(destination);
    BindTexture(source);
    // The texture is unbound even when rendering fails, and the result is returned only
    // afterwards.
    const absl::Status rendered = renderer_->Render(program);
    BindTexture(0);
    return rendered;
  }

  absl::StatusOr<std::unique_ptr<GpuBuffer>> Render(
      orvanta::CalculatorContext* cc, GLuint tensor_texture, int width,
      int height) {
    // The first pass always renders at the tensor's own size.
    GlTexture destination =
        helper_.CreateDestinationTexture(width, height, kOutputFormat);
    RETURN_IF_ERROR(Draw(post_processing_program_, tensor_texture, destination))
        << "while post-processing the normals";
    // The output size is resolved after the first pass; an invalid size returns an error and drops
    // that texture.
    ASSIGN_OR_RETURN(const auto size, OutputSize(cc, width, height));
    if (size.first == width && size.second == height) {
      return destination.GetFrame<GpuBuffer>();
    }
    GlTexture resized = helper_.CreateDestinationTexture(
        size.first, size.second, kOutputFormat);
    RETURN_IF_ERROR(Draw(resize_program_, destination.name(), resized))
        << "while resizing the normals";
    return resized.GetFrame<GpuBuffer>();
  }

  // Copied in Open; SetUpGl and OutputSize read it.
  NormalsPostProcessingCalculatorOptions options_;
  orvanta::GlCalculatorHelper helper_;
  bool helper_opened_ = false;
  // Set once the programs and the renderer exist; a failed set-up is tried
  // again on the next packet.
  bool initialized_ = false;
  // Both handles are 0 while no program exists, which is what ReleaseGl checks.
  GLuint post_processing_program_ = 0;
  GLuint resize_program_ = 0;
  std::unique_ptr<GlRenderer> renderer_;
};
ORV_REGISTER_NODE(NormalsPostProcessingImpl);

}  // namespace normals_postprocessing_internal

// Connects both TENSORS and the size, so a node built here always takes its output size from the
// size stream.
orvanta::api2::builder::Source<orvanta::GpuBuffer> RunNormalsPostprocessing(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::Source<std::pair<int, int>> size,
    orvanta::api2::builder::Graph& graph) {
  orvanta::api2::builder::NodeBase& node =
      graph.AddNode<NormalsPostProcessing>();
  tensors.ConnectTo(node.In(NormalsPostProcessing::kInputTensors.Tag()));
  size.ConnectTo(node.In(NormalsPostProcessing::kInputOutputSize.Tag()));
  return node.Out(NormalsPostProcessing::kOutput.Tag())
      .Cast<orvanta::GpuBuffer>();
}

}  // namespace kavemi::nubrix
