/*
 * Draws RenderData from the untagged inputs and then the VECTOR inputs onto a target image, and
 * emits it at the input timestamp. On the CPU path the target is a copy of the frame (GRAY8 is
 * widened to SRGB) or a blank canvas of configured size. On the GPU path the target is a
 * three-channel canvas at gpu_scale_factor of the frame size, pre-filled with kTransparent. After
 * drawing, that canvas is uploaded to a texture and blended in a shader that keeps the frame's
 * pixel wherever the canvas still holds the reserved grey. GetContract and Open validate the
 * configuration. Process picks a path per packet; a UIMAGE input follows Image::UsesGpu. The GL
 * program is built lazily on the first GPU frame, the canvas texture is remade when the rounded
 * frame size changes, and Close frees both.
 */
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/image/gl_quad.h"
#include "calculators/util/annotation_overlay_calculator.pb.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/video_stream_header.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_pixel_transfer.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/shader_util.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"
#include "util/annotation_renderer.h"
#include "util/render_data.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using kavemi::AnnotationOverlayCalculatorOptions;
using kavemi::ImageFormat;
using kavemi::RenderData;

// Untagged inputs carry single RenderData and VECTOR inputs carry vectors of them. The image tags
// name frame inputs and outputs of three types.
constexpr char kVectorTag[] = "VECTOR";
constexpr char kImageFrameTag[] = "IMAGE";
constexpr char kGpuBufferTag[] = "IMAGE_GPU";
constexpr char kImageTag[] = "UIMAGE";

// Canvas bytes of this value let the frame through on the GPU road.
constexpr uint8_t kTransparent = 2;

// The largest side of a canvas without an image input: an 8K frame fits.
constexpr int kMaxCanvasSide = 8192;

// Rounds a non-negative value up to a multiple of 4, for example 1918 to 1920 and 5 to 8. It is
// used for both frame and canvas sides.
int RoundUp4(int v) { return (v + 3) / 4 * 4; }

// The target matrix for a CPU frame and its output format.
absl::Status TargetFromFrame(const cv::Mat& pixels, ImageFormat::Format format,
                             cv::Mat* target, ImageFormat::Format* target_format) {
  // Drawing always goes to a copy so the input packet is never changed. SRGBA keeps its four
  // channels, GRAY8 becomes three-channel SRGB, and any other format is rejected.
  switch (format) {
    case ImageFormat::SRGB:
    case ImageFormat::SRGBA:
      pixels.copyTo(*target);
      *target_format = format;
      return absl::OkStatus();
    case ImageFormat::GRAY8:
      cv::cvtColor(pixels, *target, cv::COLOR_GRAY2RGB);
      *target_format = ImageFormat::SRGB;
      return absl::OkStatus();
    default:
      return absl::UnknownError("Unexpected image frame format.");
  }
}

}  // namespace

// Draws render data over frames (a CPU copy, or on the GPU a canvas blended
// over the texture) or onto a blank canvas when there is no frame input.
class AnnotationOverlayCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  absl::Status MakeCpuTarget(CalculatorContext* cc, cv::Mat* target,
                             ImageFormat::Format* format);
  absl::Status EmitCpu(CalculatorContext* cc, const cv::Mat& target,
                       ImageFormat::Format format);
  absl::Status GlSetup();
  // (Re)makes the canvas texture for a frame of that size.
  absl::Status SizeCanvas(int frame_width, int frame_height);
  absl::Status RenderGpu(CalculatorContext* cc, const cv::Mat& canvas);

  AnnotationOverlayCalculatorOptions options_;
  std::unique_ptr<AnnotationRenderer> renderer_;
  bool image_available_ = false;
  bool use_gpu_ = false;
  bool gpu_initialized_ = false;
  GlCalculatorHelper gpu_helper_;
  // GL names are 0 until created; Close and SizeCanvas use 0 to mean "none".
  GLuint program_ = 0;
  GLuint overlay_texture_ = 0;
  // The last frame size the canvas was made for, after rounding to multiples of 4.
  int frame_width_ = 0;
  int frame_height_ = 0;
  // The canvas size is the scaled frame size, also kept as multiples of 4 and at least 4.
  int canvas_width_ = 0;
  int canvas_height_ = 0;
};
REGISTER_CALCULATOR(AnnotationOverlayCalculator);

absl::Status AnnotationOverlayCalculator::GetContract(CalculatorContract* cc) {
  RET_CHECK(cc->Inputs().NumEntries() >= 1);
  // The HasTag results add up as integers: there may be at most one frame input, and there must be
  // exactly one image output. An output of a different type than the input fails on the checks
  // below.
  RET_CHECK(cc->Inputs().HasTag(kImageFrameTag) +
                cc->Inputs().HasTag(kGpuBufferTag) +
                cc->Inputs().HasTag(kImageTag) <=
            1);
  RET_CHECK(cc->Outputs().HasTag(kImageFrameTag) +
                cc->Outputs().HasTag(kGpuBufferTag) +
                cc->Outputs().HasTag(kImageTag) ==
            1);
  bool use_gpu = false;
  if (cc->Inputs().HasTag(kGpuBufferTag)) {
    cc->Inputs().Get(kGpuBufferTag, 0).Set<GpuBuffer>();
    RET_CHECK(cc->Outputs().HasTag(kGpuBufferTag));
    use_gpu = true;
  } else if (cc->Outputs().HasTag(kGpuBufferTag)) {
    // Without a frame there is nothing to draw a GPU target from.
    RET_CHECK_FAIL() << "An IMAGE_GPU output needs an IMAGE_GPU input.";
  }
  if (cc->Inputs().HasTag(kImageFrameTag)) {
    cc->Inputs().Get(kImageFrameTag, 0).Set<ImageFrame>();
    RET_CHECK(cc->Outputs().HasTag(kImageFrameTag));
  }
  // UIMAGE asks for the GL contract even though a CPU-backed Image later takes the CPU path,
  // because the path is chosen per packet.
  if (cc->Inputs().HasTag(kImageTag)) {
    cc->Inputs().Get(kImageTag, 0).Set<Image>();
    RET_CHECK(cc->Outputs().HasTag(kImageTag));
    use_gpu = true;
  }
  for (CollectionItemId id = cc->Inputs().BeginId("");
       id < cc->Inputs().EndId(""); ++id) {
    cc->Inputs().Get(id).Set<RenderData>();
  }
  for (CollectionItemId id = cc->Inputs().BeginId(kVectorTag);
       id < cc->Inputs().EndId(kVectorTag); ++id) {
    cc->Inputs().Get(id).Set<std::vector<RenderData>>();
  }
  if (cc->Outputs().HasTag(kImageFrameTag)) {
    cc->Outputs().Get(kImageFrameTag, 0).Set<ImageFrame>();
  }
  if (cc->Outputs().HasTag(kGpuBufferTag)) {
    cc->Outputs().Get(kGpuBufferTag, 0).Set<GpuBuffer>();
  }
  if (cc->Outputs().HasTag(kImageTag)) {
    cc->Outputs().Get(kImageTag, 0).Set<Image>();
  }
  if (use_gpu) {
    RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
  }
  return absl::OkStatus();
}

absl::Status AnnotationOverlayCalculator::Open(CalculatorContext* cc) {
  // Outputs carry the input timestamp, so a zero offset lets downstream nodes advance without
  // waiting.
  cc->SetOffset(TimestampDiff(0));
  options_ = cc->Options<AnnotationOverlayCalculatorOptions>();
  use_gpu_ = cc->Inputs().HasTag(kGpuBufferTag) || cc->Inputs().HasTag(kImageTag);
  image_available_ = use_gpu_ || cc->Inputs().HasTag(kImageFrameTag);
  // Without a frame input the canvas size must be set, with each side in [1, 8192]; for example,
  // 100000 is rejected here.
  if (!image_available_) {
    RET_CHECK(options_.has_canvas_width_px());
    RET_CHECK(options_.has_canvas_height_px());
    const int width = options_.canvas_width_px();
    const int height = options_.canvas_height_px();
    if (width < 1 || height < 1 || width > kMaxCanvasSide ||
        height > kMaxCanvasSide) {
      return absl::InvalidArgumentError(absl::StrCat(
          "AnnotationOverlayCalculator: canvas of ", width, "x", height,
          " pixels; each side must be in [1, ", kMaxCanvasSide, "]"));
    }
  }
  if (use_gpu_) {
    const float factor = options_.gpu_scale_factor();
    // Written as a negation so that NaN, which fails every comparison, is also rejected.
    if (!(factor > 0.0f && factor <= 1.0f)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "AnnotationOverlayCalculator: gpu_scale_factor must be in (0, 1], "
          "got ",
          factor));
    }
  }
  renderer_ = std::make_unique<AnnotationRenderer>();
  renderer_->SetFlipTextVertically(options_.flip_text_vertically());
  // The scale factor is only given to the renderer on the GPU path, so CPU-only graphs draw at the
  // renderer's own default.
  if (use_gpu_) renderer_->SetScaleFactor(options_.gpu_scale_factor());
  if (renderer_->scale_factor() < 1.0f && cc->Inputs().HasTag(kImageTag)) {
    LOG(WARNING) << "Annotation scale factor only supports GPU backed Image.";
  }
  // The tag priority here matches Process. The frame input's video header, if any, is copied to
  // the output of the same tag.
  if (image_available_) {
    const char* tag = cc->Inputs().HasTag(kImageTag)       ? kImageTag
                      : cc->Inputs().HasTag(kGpuBufferTag) ? kGpuBufferTag
                                                           : kImageFrameTag;
    const Packet& header = cc->Inputs().Get(tag, 0).Header();
    if (!header.IsEmpty()) {
      cc->Outputs().Get(tag, 0).SetHeader(
          MakePacket<VideoHeader>(header.Get<VideoHeader>()));
    }
  }
  if (use_gpu_) {
    RETURN_IF_ERROR(gpu_helper_.Open(cc));
  }
  return absl::OkStatus();
}

absl::Status AnnotationOverlayCalculator::Process(CalculatorContext* cc) {
  const char* image_tag = cc->Inputs().HasTag(kImageTag)       ? kImageTag
                          : cc->Inputs().HasTag(kGpuBufferTag) ? kGpuBufferTag
                          : cc->Inputs().HasTag(kImageFrameTag)
                              ? kImageFrameTag
                              : nullptr;
  // A timestamp with render data but no frame produces no output. In canvas mode image_tag is
  // null, and every timestamp is drawn.
  if (image_tag != nullptr && cc->Inputs().Get(image_tag, 0).IsEmpty()) {
    return absl::OkStatus();
  }
  // Overrides the Open-time choice for each packet, so a CPU-backed Image takes the CPU path.
  if (cc->Inputs().HasTag(kImageTag)) {
    use_gpu_ = cc->Inputs().Get(kImageTag, 0).Get<Image>().UsesGpu();
  }

  cv::Mat target;
  ImageFormat::Format target_format = ImageFormat::SRGB;
  if (use_gpu_) {
    const GpuBuffer& buffer =
        cc->Inputs().HasTag(kImageTag)
            ? cc->Inputs().Get(kImageTag, 0).Get<Image>().GetGpuBuffer()
            : cc->Inputs().Get(kGpuBufferTag, 0).Get<GpuBuffer>();
    const ImageFormat::Format format =
        ImageFormatForGpuBufferFormat(buffer.format());
    // Only 8-bit RGB or RGBA GPU frames are accepted; the check runs before any GL work.
    RET_CHECK(format == ImageFormat::SRGB || format == ImageFormat::SRGBA)
        << "Unsupported GPU input format: " << format;
    // The program is built once on the first GPU frame. SizeCanvas runs every frame but only
    // remakes the texture when the rounded size changes.
    RETURN_IF_ERROR(gpu_helper_.RunInGlContext([&]() -> absl::Status {
      if (!gpu_initialized_) {
        RETURN_IF_ERROR(GlSetup());
        gpu_initialized_ = true;
      }
      return SizeCanvas(buffer.width(), buffer.height());
    }));
    // For a 1918x1080 frame at factor 0.5, the frame rounds to 1920x1080 and the canvas is
    // 960x540. Every pixel starts at kTransparent, so anything not drawn over lets the frame show
    // through.
    target = cv::Mat(canvas_height_, canvas_width_, CV_8UC3,
                     cv::Scalar::all(kTransparent));
  } else {
    RETURN_IF_ERROR(MakeCpuTarget(cc, &target, &target_format));
  }

  // The renderer draws straight into `target`, which lives until this method returns, after the
  // emit below.
  renderer_->AdoptImage(&target);
  // Untagged inputs are drawn first in id order, then the VECTOR inputs, so later items cover
  // earlier ones where they overlap. Empty inputs are skipped.
  for (CollectionItemId id = cc->Inputs().BeginId("");
       id < cc->Inputs().EndId(""); ++id) {
    if (cc->Inputs().Get(id).IsEmpty()) continue;
    renderer_->RenderDataOnImage(cc->Inputs().Get(id).Get<RenderData>());
  }
  for (CollectionItemId id = cc->Inputs().BeginId(kVectorTag);
       id < cc->Inputs().EndId(kVectorTag); ++id) {
    if (cc->Inputs().Get(id).IsEmpty()) continue;
    for (const RenderData& data :
         cc->Inputs().Get(id).Get<std::vector<RenderData>>()) {
      renderer_->RenderDataOnImage(data);
    }
  }

  if (use_gpu_) {
    return gpu_helper_.RunInGlContext(
        [&]() -> absl::Status { return RenderGpu(cc, target); });
  }
  return EmitCpu(cc, target, target_format);
}

absl::Status AnnotationOverlayCalculator::MakeCpuTarget(
    CalculatorContext* cc, cv::Mat* target, ImageFormat::Format* format) {
  // The canvas size was range-checked in Open; the colour fills the whole canvas.
  if (!image_available_) {
    const auto& color = options_.canvas_color();
    *target = cv::Mat(options_.canvas_height_px(), options_.canvas_width_px(),
                      CV_8UC3, cv::Scalar(color.r(), color.g(), color.b()));
    *format = ImageFormat::SRGB;
    return absl::OkStatus();
  }
  // OpenCV reports failures by throwing cv::Exception; these become InvalidArgument statuses
  // instead of escaping the calculator.
  try {
    if (cc->Inputs().HasTag(kImageTag)) {
      const Image& image = cc->Inputs().Get(kImageTag, 0).Get<Image>();
      // A null view means the Image has no CPU pixels to copy from.
      std::shared_ptr<cv::Mat> pixels = formats::MatView(&image);
      RET_CHECK(pixels != nullptr) << "The image has no CPU pixels.";
      // An Image reports a GpuBufferFormat, which is mapped to an ImageFormat before choosing the
      // copy.
      return TargetFromFrame(*pixels,
                             ImageFormatForGpuBufferFormat(image.format()),
                             target, format);
    }
    const ImageFrame& frame =
        cc->Inputs().Get(kImageFrameTag, 0).Get<ImageFrame>();
    return TargetFromFrame(formats::MatView(&frame), frame.Format(), target,
                           format);
  } catch (const cv::Exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("AnnotationOverlayCalculator: ", e.what()));
  }
}

absl::Status AnnotationOverlayCalculator::EmitCpu(CalculatorContext* cc,
                                                  const cv::Mat& target,
                                                  ImageFormat::Format format) {
  auto frame = std::make_unique<ImageFrame>();
  // The output frame takes the renderer's image size and a 4-byte row alignment. copyTo into the
  // view respects that row stride.
  RETURN_IF_ERROR(frame->Reset(format, renderer_->GetImageWidth(),
                               renderer_->GetImageHeight(), 4));
  cv::Mat view = formats::MatView(frame.get());
  target.copyTo(view);
  // A UIMAGE output wraps the frame in an Image; an IMAGE output hands the frame itself to the
  // framework.
  if (cc->Outputs().HasTag(kImageTag)) {
    cc->Outputs()
        .Get(kImageTag, 0)
        .AddPacket(MakePacket<Image>(Image(std::shared_ptr<ImageFrame>(
                                         std::move(frame))))
                       .At(cc->InputTimestamp()));
  } else {
    cc->Outputs()
        .Get(kImageFrameTag, 0)
        .Add(frame.release(), cc->InputTimestamp());
  }
  return absl::OkStatus();
}

absl::Status AnnotationOverlayCalculator::GlSetup() {
  // The shader reads the frame from unit 1 and the canvas from unit 2. Canvas pixels within 0.001
  // of the reserved grey keep the frame colour. One byte step is about 0.0039, so only an exact
  // match counts as transparent.
  static constexpr char kBlendShader[] = R"(
#ifdef GL_ES
precision highp float;
#endif
in highp vec2 sample_coordinate;
uniform sampler2D input_frame;
uniform sampler2D overlay;
uniform vec3 transparent_color;
void main() {
  vec3 image_pix = texture2D(input_frame, sample_coordinate).rgb;
#ifdef INPUT_FRAME_HAS_TOP_LEFT_ORIGIN
  vec3 overlay_pix = texture2D(overlay, sample_coordinate).rgb;
#else
  // The canvas is uploaded top row first.
  vec3 overlay_pix = texture2D(
      overlay, vec2(sample_coordinate.x, 1.0 - sample_coordinate.y)).rgb;
#endif
  vec3 out_pix = image_pix;
  if (distance(overlay_pix, transparent_color) > 0.001) out_pix = overlay_pix;
  gl_FragColor = vec4(out_pix, 1.0);
}
)";
  // The define goes before the shader body. Without it the canvas is sampled with y flipped,
  // because the canvas is uploaded top row first.
  const std::string fragment = absl::StrCat(
      kavemi::kKavemiFragmentShaderPreamble,
      options_.gpu_uses_top_left_origin()
          ? "\n#define INPUT_FRAME_HAS_TOP_LEFT_ORIGIN\n"
          : "",
      kBlendShader);
  const GLint attr_location[] = {0, 1};
  const GLchar* attr_name[] = {"position", "texture_coordinate"};
  kavemi::GlhCreateProgram(kavemi::kBasicVertexShader, fragment.c_str(), 2,
                           attr_name, attr_location, &program_);
  RET_CHECK(program_) << "Problem initializing the program.";
  glUseProgram(program_);
  // Units 1 and 2 here must match the glActiveTexture calls in RenderGpu.
  glUniform1i(glGetUniformLocation(program_, "input_frame"), 1);
  glUniform1i(glGetUniformLocation(program_, "overlay"), 2);
  // For example, 2 / 255 is about 0.00784 per channel, which is what a canvas byte of 2 reads as
  // in the shader.
  const float transparent = kTransparent / 255.0f;
  glUniform3f(glGetUniformLocation(program_, "transparent_color"), transparent,
              transparent, transparent);
  return absl::OkStatus();
}

absl::Status AnnotationOverlayCalculator::SizeCanvas(int frame_width,
                                                     int frame_height) {
  // Comparing sizes after rounding lets frames that round to the same size, such as 1917 and 1918
  // wide, reuse the texture.
  frame_width = RoundUp4(frame_width);
  frame_height = RoundUp4(frame_height);
  if (overlay_texture_ != 0 && frame_width == frame_width_ &&
      frame_height == frame_height_) {
    return absl::OkStatus();
  }
  frame_width_ = frame_width;
  frame_height_ = frame_height;
  const float factor = options_.gpu_scale_factor();
  canvas_width_ = std::max(
      4, RoundUp4(static_cast<int>(static_cast<float>(frame_width_) * factor)));
  canvas_height_ = std::max(
      4, RoundUp4(static_cast<int>(static_cast<float>(frame_height_) * factor)));
  // Any old texture is deleted before a new one is made, so a size change does not leak the
  // previous canvas.
  if (overlay_texture_ != 0) glDeleteTextures(1, &overlay_texture_);
  glGenTextures(1, &overlay_texture_);
  glBindTexture(GL_TEXTURE_2D, overlay_texture_);
  // This only allocates storage; RenderGpu fills it each frame with glTexSubImage2D at this same
  // size.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, canvas_width_, canvas_height_, 0,
               GL_RGB, GL_UNSIGNED_BYTE, nullptr);
  // Nearest filtering makes each sample exactly one canvas pixel. Mixed edge values would match
  // neither the reserved grey nor the drawn colour.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Reports any GL error raised by the steps above.
  return kavemi::GlhErrorStatus("making the annotation canvas texture");
}

absl::Status AnnotationOverlayCalculator::RenderGpu(CalculatorContext* cc,
                                                    const cv::Mat& canvas) {
  const bool uimage = cc->Inputs().HasTag(kImageTag);
  GlTexture src =
      uimage ? gpu_helper_.CreateSourceTexture(
                   cc->Inputs().Get(kImageTag, 0).Get<Image>())
             : gpu_helper_.CreateSourceTexture(
                   cc->Inputs().Get(kGpuBufferTag, 0).Get<GpuBuffer>());
  RET_CHECK(src.name() != 0) << "Cannot read the input frame.";
  // The output is always a BGRA32 texture the size of the input frame, whatever the canvas scale.
  GlTexture dst = gpu_helper_.CreateDestinationTexture(
      src.width(), src.height(), GpuBufferFormat::kBGRA32);
  RET_CHECK(dst.name() != 0) << "Cannot make the output frame.";

  glBindTexture(GL_TEXTURE_2D, overlay_texture_);
  // Canvas rows are tightly packed 3-byte pixels, so unpacking uses alignment 1; the alignment is
  // set back to 4 afterwards.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  DeclareGlUpload(canvas.data, canvas_width_, canvas_height_, GL_RGB,
                  GL_UNSIGNED_BYTE, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, canvas_width_, canvas_height_,
                  GL_RGB, GL_UNSIGNED_BYTE, canvas.data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);

  // The quad covers the whole output, and the texture coordinates map the full canvas onto it,
  // which stretches a scaled canvas to the frame size.
  gpu_helper_.BindFramebuffer(dst);
  glUseProgram(program_);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), src.name());
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, overlay_texture_);
  static const GLfloat kTextureVertices[] = {0, 0, 1, 0, 0, 1, 1, 1};
  DrawQuad(kTextureVertices);
  // Units are unbound in reverse order so later GL users start from a clean state.
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), 0);
  glFlush();
  RETURN_IF_ERROR(kavemi::GlhErrorStatus("blending the annotations"));

  // The output type follows the input tag: UIMAGE gives an Image, IMAGE_GPU gives a GpuBuffer.
  if (uimage) {
    std::unique_ptr<Image> output = dst.GetFrame<Image>();
    cc->Outputs().Get(kImageTag, 0).Add(output.release(), cc->InputTimestamp());
  } else {
    std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
    cc->Outputs()
        .Get(kGpuBufferTag, 0)
        .Add(output.release(), cc->InputTimestamp());
  }
  // The textures are released only after the output frame has been taken from dst.
  src.Release();
  dst.Release();
  return absl::OkStatus();
}

absl::Status AnnotationOverlayCalculator::Close(CalculatorContext* /*cc*/) {
  // Errors from the GL context are ignored and Close always succeeds. Zeroing the names lets a
  // later call skip deletion.
  gpu_helper_
      .RunInGlContext([this]() -> absl::Status {
        if (program_ != 0) glDeleteProgram(program_);
        program_ = 0;
        if (overlay_texture_ != 0) glDeleteTextures(1, &overlay_texture_);
        overlay_texture_ = 0;
        return absl::OkStatus();
      })
      .IgnoreError();
  return absl::OkStatus();
}

}  // namespace orvanta
