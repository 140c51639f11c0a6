/*
 * Smooths segmentation masks over time: each output pixel moves from the current mask toward the
 * previously smoothed mask, weighted by how close the current value is to 0.5. Process forwards
 * the current packet as it is when no previous mask is present. Otherwise it picks the CPU or GPU
 * road by where the current mask is stored. The GPU helper is opened and the shader program
 * compiled lazily on the first GPU frame inside the GL context, and the program is deleted in
 * Close. The ratio read in Open feeds both roads, and a builder function adds and wires the node
 * by the same tags.
 */
#include "calculators/image/segmentation_smoothing_calculator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/image/gl_quad.h"
#include "calculators/image/segmentation_smoothing_calculator.pb.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "util/task/status_macros.h"

namespace kavemi {
// The name the failure texts of this calculator give the format type.
using GpuBufferFormat = ::orvanta::GpuBufferFormat;
}  // namespace kavemi

namespace orvanta {
namespace {

// Input and output tags; SmoothSegmentationMask at the end wires the node with these same
// constants.
constexpr char kCurrentMaskTag[] = "MASK";
constexpr char kPreviousMaskTag[] = "MASK_PREVIOUS";
constexpr char kOutputMaskTag[] = "MASK_SMOOTHED";

// 1 - a approximates the squared binary entropy of the mask value.
constexpr float kC1 = 5.68842f;
constexpr float kC2 = -0.748699f;
constexpr float kC3 = -57.8051f;
constexpr float kC4 = 291.309f;
constexpr float kC5 = -624.717f;

}  // namespace

// x = (current - 0.5)^2 is 0 at current 0.5 and 0.25 at 0 or 1. The bracket is a polynomial in x
// evaluated innermost first, and a = x * bracket is clamped at 1, so uncertainty never goes below
// 0. Worked value: current 0.5, previous 0.9, ratio 0.8 gives uncertainty 1 and 0.5 + 0.4 * 0.8 =
// 0.82. The shader in GlSetup evaluates the same polynomial.
float SmoothMaskValue(float current, float previous, float ratio) {
  const float t = current - 0.5f;
  const float x = t * t;
  const float bracket = std::fma(
      x, std::fma(x, std::fma(x, std::fma(x, kC5, kC4), kC3), kC2), kC1);
  const float a = x * bracket;
  const float uncertainty = 1.0f - std::min(1.0f, a);
  return std::fma(previous - current, uncertainty * ratio, current);
}

// Blends each segmentation mask with the previous smoothed one, more where
// the current mask is uncertain. CPU road for float frames, GPU road for
// masks on the GPU; chosen per frame by where the current mask is.
class SegmentationSmoothingCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  absl::Status RenderCpu(CalculatorContext* cc);
  absl::Status GlSetup();
  absl::Status RenderGpu(CalculatorContext* cc);

  // Read once in Open; the CPU road passes it per pixel, while the GPU road copies it into a
  // uniform during GlSetup.
  float combine_with_previous_ratio_ = 0.0f;
  GlCalculatorHelper gpu_helper_;
  // Set only after GlSetup succeeds inside the GL context; it gates helper opening, program setup
  // and the cleanup in Close.
  bool gpu_initialized_ = false;
  // 0 means no program has been created, or it has been deleted.
  GLuint program_ = 0;
};
// Registered under the class name, which the builder function passes to AddNode.
REGISTER_CALCULATOR(SegmentationSmoothingCalculator);

absl::Status SegmentationSmoothingCalculator::GetContract(
    CalculatorContract* cc) {
  // Both masks and the output are declared as Image whatever their storage, so one contract serves
  // both roads.
  RET_CHECK(cc->Inputs().NumEntries() >= 1);
  cc->Inputs().Get(kCurrentMaskTag, 0).Set<Image>();
  cc->Inputs().Get(kPreviousMaskTag, 0).Set<Image>();
  cc->Outputs().Get(kOutputMaskTag, 0).Set<Image>();
  // Optional: graphs without GPU resources take the CPU road.
  return GlCalculatorHelper::UpdateContract(cc,
                                            /*request_gpu_as_optional=*/true);
}

absl::Status SegmentationSmoothingCalculator::Open(CalculatorContext* cc) {
  // Outputs share the input timestamp, so skipped frames still let downstream timestamps advance.
  cc->SetOffset(TimestampDiff(0));
  combine_with_previous_ratio_ =
      cc->Options<kavemi::SegmentationSmoothingCalculatorOptions>()
          .combine_with_previous_ratio();
  return absl::OkStatus();
}

absl::Status SegmentationSmoothingCalculator::Process(CalculatorContext* cc) {
  // No current mask means no output for this timestamp.
  if (cc->Inputs().Get(kCurrentMaskTag, 0).IsEmpty()) return absl::OkStatus();
  // The packet itself is forwarded, so the output shares the current mask's Image object and
  // timestamp.
  if (cc->Inputs().Get(kPreviousMaskTag, 0).IsEmpty()) {
    // First frame, or a gap in the loop: nothing to blend with.
    cc->Outputs()
        .Get(kOutputMaskTag, 0)
        .AddPacket(cc->Inputs().Get(kCurrentMaskTag, 0).Value());
    return absl::OkStatus();
  }
  const Image& current = cc->Inputs().Get(kCurrentMaskTag, 0).Get<Image>();
  // The road depends on the current mask alone; the previous mask is read through whichever view
  // the chosen road needs.
  if (current.UsesGpu()) {
    if (!gpu_initialized_) {
      // Opened outside the GL context, and tried again on each GPU frame until setup has
      // succeeded.
      RETURN_IF_ERROR(gpu_helper_.Open(cc));
    }
    // Program setup and drawing need the helper's GL context to be current, so both run inside it.
    return gpu_helper_.RunInGlContext([this, cc]() -> absl::Status {
      if (!gpu_initialized_) {
        RETURN_IF_ERROR(GlSetup());
        gpu_initialized_ = true;
      }
      return RenderGpu(cc);
    });
  }
  return RenderCpu(cc);
}

// Reads both masks through CPU float views, checks type and size, and writes SmoothMaskValue for
// every pixel into a new frame emitted at the input timestamp.
absl::Status SegmentationSmoothingCalculator::RenderCpu(
    CalculatorContext* cc) {
  const Image& current_image =
      cc->Inputs().Get(kCurrentMaskTag, 0).Get<Image>();
  const Image& previous_image =
      cc->Inputs().Get(kPreviousMaskTag, 0).Get<Image>();
  std::shared_ptr<cv::Mat> current_mat = formats::MatView(&current_image);
  RET_CHECK(current_mat != nullptr) << "The current mask has no CPU pixels.";
  std::shared_ptr<cv::Mat> previous_mat = formats::MatView(&previous_image);
  RET_CHECK(previous_mat != nullptr) << "The previous mask has no CPU pixels.";
  // CV_32FC1 spelled out, as the failure text shows it.
  RET_CHECK(current_mat->type() == (((5) & ((1 << 3) - 1)) + (((1)-1) << 3)))
      << "Only 1-channel float input image is supported.";
  // Type codes are printed as numbers, so a GRAY8 previous against a float current reads "0 != 5".
  RET_CHECK(previous_mat->type() == current_mat->type())
      << "Warning: mixing input format types: " << previous_mat->type()
      << " != " << current_mat->type();
  // Sizes must match exactly; nothing is resampled.
  RET_CHECK(current_mat->rows == previous_mat->rows);
  RET_CHECK(current_mat->cols == previous_mat->cols);

  // The output format follows the current mask's format and its size follows the view's cols and
  // rows.
  auto output = std::make_shared<ImageFrame>();
  RETURN_IF_ERROR(output->Reset(
      ImageFormatForGpuBufferFormat(current_image.format()), current_mat->cols,
      current_mat->rows, ImageFrame::kDefaultAlignmentBoundary));
  // Rows can be padded up to the alignment boundary; zeroing first leaves those padding bytes
  // defined, since the loop writes only cols floats per row.
  std::memset(output->MutablePixelData(), 0, output->PixelDataSize());
  for (int y = 0; y < current_mat->rows; ++y) {
    const float* current_row = current_mat->ptr<float>(y);
    const float* previous_row = previous_mat->ptr<float>(y);
    // Each buffer is stepped by its own stride: inputs through Mat::ptr, the output through
    // WidthStep.
    float* out_row = reinterpret_cast<float*>(output->MutablePixelData() +
                                              y * output->WidthStep());
    for (int x = 0; x < current_mat->cols; ++x) {
      out_row[x] = SmoothMaskValue(current_row[x], previous_row[x],
                                   combine_with_previous_ratio_);
    }
  }
  // Release the views before the output goes on.
  current_mat.reset();
  previous_mat.reset();
  // The new Image takes shared ownership of the frame and carries the input timestamp, in line
  // with the zero offset set in Open.
  cc->Outputs()
      .Get(kOutputMaskTag, 0)
      .Add(new Image(std::move(output)), cc->InputTimestamp());
  return absl::OkStatus();
}

// Compiles the blend shader, binds the two samplers to texture units 1 and 2 and sets the ratio
// uniform once, so the program keeps the value read in Open.
absl::Status SegmentationSmoothingCalculator::GlSetup() {
  static constexpr char kFragmentBody[] = R"(
DEFAULT_PRECISION(mediump, float)
in vec2 sample_coordinate;
uniform sampler2D current_mask;
uniform sampler2D previous_mask;
uniform float combine_with_previous_ratio;
void main() {
  float current_value = texture2D(current_mask, sample_coordinate).r;
  float previous_value = texture2D(previous_mask, sample_coordinate).r;
  float t = current_value - 0.5;
  float x = t * t;
  const float c1 = 5.68842;
  const float c2 = -0.748699;
  const float c3 = -57.8051;
  const float c4 = 291.309;
  const float c5 = -624.717;
  float a = x * (c1 + x * (c2 + x * (c3 + x * (c4 + x * c5))));
  float uncertainty = 1.0 - min(1.0, a);
  float v = current_value + (previous_value - current_value) *
                                (uncertainty * combine_with_previous_ratio);
  gl_FragColor = vec4(v, 0.0, 0.0, v);
}
)";
  // The shared preamble supplies DEFAULT_PRECISION and the other definitions the body relies on;
  // the body writes the result to red and alpha, with green and blue at 0.
  const std::string fragment =
      absl::StrCat(kavemi::kKavemiFragmentShaderPreamble, kFragmentBody);
  const GLint attr_location[] = {0, 1};
  const GLchar* attr_name[] = {"position", "texture_coordinate"};
  kavemi::GlhCreateProgram(kavemi::kBasicVertexShader, fragment.c_str(), 2,
                           attr_name, attr_location, &program_);
  // A program_ still at 0 after creation is taken as failure, and gpu_initialized_ then stays
  // false.
  RET_CHECK(program_) << "Problem initializing the program.";
  glUseProgram(program_);
  // Units 1 and 2 here must match the glActiveTexture calls in RenderGpu.
  glUniform1i(glGetUniformLocation(program_, "current_mask"), 1);
  glUniform1i(glGetUniformLocation(program_, "previous_mask"), 2);
  glUniform1f(glGetUniformLocation(program_, "combine_with_previous_ratio"),
              combine_with_previous_ratio_);
  return absl::OkStatus();
}

// Draws the blend of the current and previous textures into a destination texture of the current
// mask's size and format, then emits that texture as an Image at the input timestamp.
absl::Status SegmentationSmoothingCalculator::RenderGpu(
    CalculatorContext* cc) {
  const Image& current_image =
      cc->Inputs().Get(kCurrentMaskTag, 0).Get<Image>();
  const Image& previous_image =
      cc->Inputs().Get(kPreviousMaskTag, 0).Get<Image>();
  const GpuBuffer& current_frame = current_image.GetGpuBuffer();
  // Only the current buffer's format is checked; a different previous format is merely logged
  // below, whereas the CPU road fails on a mismatch.
  RET_CHECK(current_frame.format() == kavemi::GpuBufferFormat::kBGRA32 ||
            current_frame.format() == kavemi::GpuBufferFormat::kGrayHalf16 ||
            current_frame.format() == kavemi::GpuBufferFormat::kGrayFloat32 ||
            current_frame.format() == kavemi::GpuBufferFormat::kRGB24)
      << "Only RGBA, RGB, or 1-channel Float input image supported.";

  GlTexture current_texture = gpu_helper_.CreateSourceTexture(current_image);
  if (previous_image.format() != current_image.format()) {
    LOG(ERROR) << "Warning: mixing input format types. ";
  }
  GlTexture previous_texture = gpu_helper_.CreateSourceTexture(previous_image);
  // The destination takes the current mask's width, height and format.
  GlTexture output_texture = gpu_helper_.CreateDestinationTexture(
      current_image.width(), current_image.height(), current_image.format());
  // Returning OK here emits no packet for this timestamp.
  if (current_texture.name() == 0 || previous_texture.name() == 0 ||
      output_texture.name() == 0) {
    return absl::OkStatus();  // the helper reports why
  }
  gpu_helper_.BindFramebuffer(output_texture);

  // The program is bound again on each frame because the shared context may have been used for
  // other programs in between.
  glUseProgram(program_);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, current_texture.name());
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, previous_texture.name());
  DrawQuad(kavemi::kBasicTextureVertices);
  // Units 2 and 1 are unbound in reverse order, leaving no mask texture attached to them after the
  // draw.
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  // The draw is flushed, then any pending GL error becomes a failed status naming this step.
  glFlush();
  RETURN_IF_ERROR(kavemi::GlhErrorStatus("smoothing a mask"));

  // The destination texture is wrapped as an Image, and release hands its ownership to the output
  // packet.
  std::unique_ptr<Image> output = output_texture.GetFrame<Image>();
  cc->Outputs().Get(kOutputMaskTag, 0).Add(output.release(),
                                           cc->InputTimestamp());
  return absl::OkStatus();
}

// The program exists only if setup ran, and it must be deleted with the GL context current.
absl::Status SegmentationSmoothingCalculator::Close(
    CalculatorContext* /*cc*/) {
  if (gpu_initialized_) {
    gpu_helper_.RunInGlContext([this] {
      if (program_ != 0) glDeleteProgram(program_);
      program_ = 0;
    });
  }
  return absl::OkStatus();
}

namespace api2 {
namespace builder {

// Adds the smoothing node by its registered name, stores the ratio in its options and connects
// both masks by tag; the smoothed stream it returns is typed as Image.
Source<Image> SmoothSegmentationMask(Source<Image> mask,
                                     Source<Image> previous_mask,
                                     float combine_with_previous_ratio,
                                     Graph& graph) {
  NodeBase& node = graph.AddNode("SegmentationSmoothingCalculator");
  node.GetOptions<kavemi::SegmentationSmoothingCalculatorOptions>()
      .set_combine_with_previous_ratio(combine_with_previous_ratio);
  mask.ConnectTo(node.In(kCurrentMaskTag));
  previous_mask.ConnectTo(node.In(kPreviousMaskTag));
  return node.Out(kOutputMaskTag).Cast<Image>();
}

}  // namespace builder
}  // namespace api2
}  // namespace orvanta
