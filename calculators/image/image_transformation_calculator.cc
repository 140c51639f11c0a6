/*
 * Transforms each frame by a quarter-turn rotation, a resize to optional output dimensions under
 * one of three scale modes, and flips. It works on ImageFrame input with OpenCV or on GpuBuffer
 * input with a quad renderer. Settings come from the options, are overridden by side packets in
 * Open, and are then overridden by per-frame input streams in Process. Each stream value is kept
 * in members for the frames that follow. Process also rewrites an optional VIDEO_PRESTREAM header
 * to the output size and can emit FIT's letterbox fractions per frame. Close tears the renderer
 * down inside the GL context.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/image/image_transformation_calculator.pb.h"
#include "calculators/image/rotation_mode.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/video_stream_header.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_quad_renderer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using kavemi::ImageTransformationCalculatorOptions;
using kavemi::RotationMode;
using kavemi::ScaleMode;

constexpr char kImageFrameTag[] = "IMAGE";
constexpr char kGpuBufferTag[] = "IMAGE_GPU";
constexpr char kVideoPrestreamTag[] = "VIDEO_PRESTREAM";
constexpr char kLetterboxPaddingTag[] = "LETTERBOX_PADDING";
constexpr char kOutputDimensionsTag[] = "OUTPUT_DIMENSIONS";
constexpr char kRotationTag[] = "ROTATION_DEGREES";
constexpr char kFlipHorizontallyTag[] = "FLIP_HORIZONTALLY";
constexpr char kFlipVerticallyTag[] = "FLIP_VERTICALLY";

// Any angle other than these four becomes UNKNOWN, which both render paths treat as no turn.
RotationMode::Mode DegreesToRotationMode(int degrees) {
  switch (degrees) {
    case 0:
      return RotationMode::ROTATION_0;
    case 90:
      return RotationMode::ROTATION_90;
    case 180:
      return RotationMode::ROTATION_180;
    case 270:
      return RotationMode::ROTATION_270;
    default:
      return RotationMode::UNKNOWN;
  }
}

// UNKNOWN and ROTATION_0 both give 0, which the GPU renderer receives as no rotation.
int RotationModeToDegrees(RotationMode::Mode mode) {
  switch (mode) {
    case RotationMode::ROTATION_90:
      return 90;
    case RotationMode::ROTATION_180:
      return 180;
    case RotationMode::ROTATION_270:
      return 270;
    default:
      return 0;
  }
}

// Only these two modes swap width and height, which decides the output size when no scaling is
// set.
bool IsQuarterTurn(RotationMode::Mode mode) {
  return mode == RotationMode::ROTATION_90 || mode == RotationMode::ROTATION_270;
}

// Halves away from zero, in single precision as the sizes are computed.
int RoundToInt(float v) { return static_cast<int>(std::round(v)); }

}  // namespace

// Turns by quarter turns, flips and scales frames on the CPU (OpenCV) or the
// GPU (a textured quad). Both roads turn first, then scale the turned frame
// into the output size, then flip, so they agree on every setting.
class ImageTransformationCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  absl::Status RenderCpu(CalculatorContext* cc);
  absl::Status RenderGpu(CalculatorContext* cc);
  // Fractions (left, top, right, bottom) of the output that FIT leaves as
  // bars, for an input of `width` x `height`.
  std::array<float, 4> LetterboxPadding(int width, int height, int out_width,
                                        int out_height) const;
  void SendLetterboxPadding(CalculatorContext* cc, int width, int height,
                            int out_width, int out_height) const;
  // A zero or negative value in either dimension means the turned frame keeps its own size.
  bool Scales() const { return output_width_ > 0 && output_height_ > 0; }

  ImageTransformationCalculatorOptions options_;
  bool use_gpu_ = false;
  // Set from the side packet or the options in Open, then replaced by each OUTPUT_DIMENSIONS
  // stream packet.
  int output_width_ = 0;
  int output_height_ = 0;
  // Starts from a side packet or the options, and each ROTATION_DEGREES packet then replaces it
  // for later frames.
  RotationMode::Mode rotation_ = RotationMode::UNKNOWN;
  bool flip_horizontally_ = false;
  bool flip_vertically_ = false;
  ScaleMode::Mode scale_mode_ = ScaleMode::STRETCH;
  // Holds red, green and blue on a 0 to 255 scale with a zero fourth channel. The CPU's constant
  // border and the GPU's FIT clear both use it.
  cv::Scalar padding_color_;
  ImageTransformationCalculatorOptions::InterpolationMode interpolation_ =
      ImageTransformationCalculatorOptions::LINEAR;
  GlCalculatorHelper gpu_helper_;
  // Created on the first GPU frame inside the GL context and destroyed in Close.
  std::unique_ptr<kavemi::QuadRenderer> renderer_;
};
REGISTER_CALCULATOR(ImageTransformationCalculator);

absl::Status ImageTransformationCalculator::GetContract(
    CalculatorContract* cc) {
  // The exclusive-or requires exactly one of IMAGE and IMAGE_GPU as input, and the output must use
  // the same tag.
  RET_CHECK(cc->Inputs().HasTag(kImageFrameTag) ^
            cc->Inputs().HasTag(kGpuBufferTag));
  const bool use_gpu = cc->Inputs().HasTag(kGpuBufferTag);
  if (!use_gpu) {
    RET_CHECK(cc->Outputs().HasTag(kImageFrameTag));
    cc->Inputs().Get(kImageFrameTag, 0).Set<ImageFrame>();
    cc->Outputs().Get(kImageFrameTag, 0).Set<ImageFrame>();
  } else {
    RET_CHECK(cc->Outputs().HasTag(kGpuBufferTag));
    cc->Inputs().Get(kGpuBufferTag, 0).Set<GpuBuffer>();
    cc->Outputs().Get(kGpuBufferTag, 0).Set<GpuBuffer>();
  }

  RET_CHECK(cc->Inputs().HasTag(kVideoPrestreamTag) ==
            cc->Outputs().HasTag(kVideoPrestreamTag))
      << "If VIDEO_PRESTREAM is provided, it must be provided both as an "
         "inputs and output stream.";
  if (cc->Inputs().HasTag(kVideoPrestreamTag)) {
    // The header is rewritten from sizes fixed at Open, so streams that could change the size per
    // frame are refused here.
    RET_CHECK(!(cc->Inputs().HasTag(kOutputDimensionsTag) ||
                cc->Inputs().HasTag(kRotationTag)))
        << "If specifying VIDEO_PRESTREAM, the transformations that affect "
           "the dimensions of the frames (OUTPUT_DIMENSIONS and "
           "ROTATION_DEGREES) need to be constant for every frame, meaning "
           "they can only be provided in the calculator options or side "
           "packets.";
    cc->Inputs().Get(kVideoPrestreamTag, 0).Set<VideoHeader>();
    cc->Outputs().Get(kVideoPrestreamTag, 0).Set<VideoHeader>();
  }

  if (cc->Inputs().HasTag(kOutputDimensionsTag)) {
    // The stream carries a pair, while the side packet of the same tag carries a vector of two
    // ints.
    cc->Inputs().Get(kOutputDimensionsTag, 0).Set<std::pair<int, int>>();
  }
  if (cc->Inputs().HasTag(kRotationTag)) {
    cc->Inputs().Get(kRotationTag, 0).Set<int>();
  }
  if (cc->Inputs().HasTag(kFlipHorizontallyTag)) {
    cc->Inputs().Get(kFlipHorizontallyTag, 0).Set<bool>();
  }
  if (cc->Inputs().HasTag(kFlipVerticallyTag)) {
    cc->Inputs().Get(kFlipVerticallyTag, 0).Set<bool>();
  }
  if (cc->InputSidePackets().HasTag(kOutputDimensionsTag)) {
    cc->InputSidePackets().Get(kOutputDimensionsTag, 0).Set<std::vector<int>>();
  }
  if (cc->InputSidePackets().HasTag(kRotationTag)) {
    cc->InputSidePackets().Get(kRotationTag, 0).Set<int>();
  }
  if (cc->InputSidePackets().HasTag(kFlipHorizontallyTag)) {
    cc->InputSidePackets().Get(kFlipHorizontallyTag, 0).Set<bool>();
  }
  if (cc->InputSidePackets().HasTag(kFlipVerticallyTag)) {
    cc->InputSidePackets().Get(kFlipVerticallyTag, 0).Set<bool>();
  }
  if (cc->Outputs().HasTag(kLetterboxPaddingTag)) {
    cc->Outputs().Get(kLetterboxPaddingTag, 0).Set<std::array<float, 4>>();
  }
  if (use_gpu) {
    RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
  }
  return absl::OkStatus();
}

absl::Status ImageTransformationCalculator::Open(CalculatorContext* cc) {
  // An offset of 0 lets downstream nodes advance as soon as this timestamp is processed.
  cc->SetOffset(TimestampDiff(0));
  options_ = cc->Options<ImageTransformationCalculatorOptions>();
  use_gpu_ = cc->Inputs().HasTag(kGpuBufferTag);

  if (cc->InputSidePackets().HasTag(kOutputDimensionsTag)) {
    const auto& dims =
        cc->InputSidePackets().Get(kOutputDimensionsTag, 0).Get<std::vector<int>>();
    // For example, {320, 240} gives a 320x240 output; any other count of values fails Open.
    RET_CHECK(dims.size() == 2)
        << "OUTPUT_DIMENSIONS side packet must hold width and height, got "
        << dims.size() << " values";
    output_width_ = dims[0];
    output_height_ = dims[1];
  } else {
    output_width_ = options_.output_width();
    output_height_ = options_.output_height();
  }
  if (cc->InputSidePackets().HasTag(kRotationTag)) {
    rotation_ = DegreesToRotationMode(
        cc->InputSidePackets().Get(kRotationTag, 0).Get<int>());
  } else {
    rotation_ = options_.rotation_mode();
  }
  flip_horizontally_ =
      cc->InputSidePackets().HasTag(kFlipHorizontallyTag)
          ? cc->InputSidePackets().Get(kFlipHorizontallyTag, 0).Get<bool>()
          : options_.flip_horizontally();
  flip_vertically_ =
      cc->InputSidePackets().HasTag(kFlipVerticallyTag)
          ? cc->InputSidePackets().Get(kFlipVerticallyTag, 0).Get<bool>()
          : options_.flip_vertically();

  scale_mode_ = options_.scale_mode();
  // Any other scale mode, including an unset one, behaves as STRETCH.
  if (scale_mode_ != ScaleMode::FIT && scale_mode_ != ScaleMode::FILL_AND_CROP) {
    scale_mode_ = ScaleMode::STRETCH;
  }
  const auto& color = options_.padding_color();
  padding_color_ = cv::Scalar(color.red(), color.green(), color.blue(), 0);
  interpolation_ = options_.interpolation_mode();
  // DEFAULT interpolation is treated as LINEAR on both paths.
  if (interpolation_ == ImageTransformationCalculatorOptions::DEFAULT) {
    interpolation_ = ImageTransformationCalculatorOptions::LINEAR;
  }

  if (use_gpu_) {
    // The GL helper is opened only on the GPU path; the CPU path never touches GL.
    RETURN_IF_ERROR(gpu_helper_.Open(cc));
  }
  return absl::OkStatus();
}

absl::Status ImageTransformationCalculator::Process(CalculatorContext* cc) {
  if (cc->Inputs().HasTag(kVideoPrestreamTag) &&
      !cc->Inputs().Get(kVideoPrestreamTag, 0).IsEmpty()) {
    VideoHeader header =
        cc->Inputs().Get(kVideoPrestreamTag, 0).Get<VideoHeader>();
    // Scaling sets the header to the output size; otherwise a quarter turn swaps it, so a 640x480
    // header with ROTATION_90 becomes 480x640.
    if (Scales()) {
      header.width = output_width_;
      header.height = output_height_;
    } else if (IsQuarterTurn(rotation_)) {
      std::swap(header.width, header.height);
    }
    cc->Outputs()
        .Get(kVideoPrestreamTag, 0)
        .AddPacket(MakePacket<VideoHeader>(header).At(Timestamp::PreStream()));
  }

  // Rotation and flip packets update the members, so a value persists until the next packet
  // replaces it.
  if (cc->Inputs().HasTag(kRotationTag) &&
      !cc->Inputs().Get(kRotationTag, 0).IsEmpty()) {
    rotation_ = DegreesToRotationMode(cc->Inputs().Get(kRotationTag, 0).Get<int>());
  }
  if (cc->Inputs().HasTag(kFlipHorizontallyTag) &&
      !cc->Inputs().Get(kFlipHorizontallyTag, 0).IsEmpty()) {
    flip_horizontally_ = cc->Inputs().Get(kFlipHorizontallyTag, 0).Get<bool>();
  }
  if (cc->Inputs().HasTag(kFlipVerticallyTag) &&
      !cc->Inputs().Get(kFlipVerticallyTag, 0).IsEmpty()) {
    flip_vertically_ = cc->Inputs().Get(kFlipVerticallyTag, 0).Get<bool>();
  }
  if (cc->Inputs().HasTag(kOutputDimensionsTag)) {
    // When this stream is connected, a timestamp without a dimensions packet gives no frame and no
    // padding, even if an image is present.
    if (cc->Inputs().Get(kOutputDimensionsTag, 0).IsEmpty()) {
      return absl::OkStatus();
    }
    const auto& dims =
        cc->Inputs().Get(kOutputDimensionsTag, 0).Get<std::pair<int, int>>();
    output_width_ = dims.first;
    output_height_ = dims.second;
  }

  if (use_gpu_) {
    // Rendering runs inside the GL context, where the helper's texture and framebuffer calls are
    // made.
    if (cc->Inputs().Get(kGpuBufferTag, 0).IsEmpty()) return absl::OkStatus();
    return gpu_helper_.RunInGlContext(
        [this, cc]() -> absl::Status { return RenderGpu(cc); });
  }
  if (cc->Inputs().Get(kImageFrameTag, 0).IsEmpty()) return absl::OkStatus();
  return RenderCpu(cc);
}

std::array<float, 4> ImageTransformationCalculator::LetterboxPadding(
    int width, int height, int out_width, int out_height) const {
  std::array<float, 4> padding = {0, 0, 0, 0};
  if (scale_mode_ != ScaleMode::FIT || out_width <= 0 || out_height <= 0) {
    return padding;
  }
  if (IsQuarterTurn(rotation_)) std::swap(width, height);
  const float input_aspect = static_cast<float>(width) / height;
  const float output_aspect = static_cast<float>(out_width) / out_height;
  if (output_aspect > input_aspect) {
    padding[0] = padding[2] = (1.0f - input_aspect / output_aspect) * 0.5f;
  } else if (input_aspect > output_aspect) {
    padding[1] = padding[3] = (1.0f - output_aspect / input_aspect) * 0.5f;
  }
  return padding;
}

void ImageTransformationCalculator::SendLetterboxPadding(
    CalculatorContext* cc, int width, int height, int out_width,
    int out_height) const {
  // Without a LETTERBOX_PADDING output nothing is computed or sent.
  if (!cc->Outputs().HasTag(kLetterboxPaddingTag)) return;
  cc->Outputs()
      .Get(kLetterboxPaddingTag, 0)
      .AddPacket(MakePacket<std::array<float, 4>>(
                     LetterboxPadding(width, height, out_width, out_height))
                     .At(cc->InputTimestamp()));
}

absl::Status ImageTransformationCalculator::RenderCpu(CalculatorContext* cc) {
  const ImageFrame& input = cc->Inputs().Get(kImageFrameTag, 0).Get<ImageFrame>();
  const cv::Mat input_mat = formats::MatView(&input);
  cv::Mat result;
  try {
    // Exact quarter turns, counter-clockwise on screen.
    switch (rotation_) {
      // ROTATION_90 turns counter-clockwise and ROTATION_270 clockwise; UNKNOWN and ROTATION_0
      // pass the frame through unturned.
      case RotationMode::ROTATION_90:
        cv::rotate(input_mat, result, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
      case RotationMode::ROTATION_180:
        cv::rotate(input_mat, result, cv::ROTATE_180);
        break;
      case RotationMode::ROTATION_270:
        cv::rotate(input_mat, result, cv::ROTATE_90_CLOCKWISE);
        break;
      default:
        result = input_mat;
        break;
    }

    if (Scales()) {
      const int ow = output_width_;
      const int oh = output_height_;
      const int rw = result.cols;
      const int rh = result.rows;
      const bool nearest =
          interpolation_ == ImageTransformationCalculatorOptions::NEAREST;
      cv::Mat scaled;
      if (scale_mode_ == ScaleMode::STRETCH) {
        // INTER_AREA is used only when both sides shrink; any growth uses linear filtering, unless
        // NEAREST was asked for.
        const int filter = nearest                   ? cv::INTER_NEAREST
                           : (rw > ow && rh > oh)    ? cv::INTER_AREA
                                                     : cv::INTER_LINEAR;
        cv::resize(result, scaled, cv::Size(ow, oh), 0, 0, filter);
      } else {
        // FIT takes the smaller ratio so the frame fits inside, and FILL_AND_CROP takes the larger
        // so it covers. For example, 640x480 into 200x200 gives 0.3125 for FIT (200x150) and about
        // 0.4167 for FILL_AND_CROP (267x200).
        const float sx = static_cast<float>(ow) / rw;
        const float sy = static_cast<float>(oh) / rh;
        const float s = scale_mode_ == ScaleMode::FIT ? std::min(sx, sy)
                                                      : std::max(sx, sy);
        const int filter = nearest    ? cv::INTER_NEAREST
                           : s < 1.0f ? cv::INTER_AREA
                                      : cv::INTER_LINEAR;
        int tw = std::max(1, RoundToInt(s * rw));
        int th = std::max(1, RoundToInt(s * rh));
        if (scale_mode_ == ScaleMode::FIT) {
          // Clamping keeps a rounded-up size from exceeding the output, which would make the
          // border amounts negative.
          tw = std::min(tw, ow);
          th = std::min(th, oh);
          cv::Mat resized;
          cv::resize(result, resized, cv::Size(tw, th), 0, 0, filter);
          // Integer halving puts any odd leftover row or column at the bottom or right. For
          // example, 200x150 in 200x200 gets bars of 25 above and 25 below.
          const int top = (oh - th) / 2;
          const int left = (ow - tw) / 2;
          cv::copyMakeBorder(resized, scaled, top, oh - th - top, left,
                             ow - tw - left,
                             options_.constant_padding() ? cv::BORDER_CONSTANT
                                                         : cv::BORDER_REPLICATE,
                             padding_color_);
        } else {
          // The larger ratio covers the output; the centre is kept.
          tw = std::max(tw, ow);
          // For example, the 267x200 FILL_AND_CROP result is cut at x offset (267 - 200) / 2 = 33
          // to give 200x200.
          th = std::max(th, oh);
          cv::Mat resized;
          cv::resize(result, resized, cv::Size(tw, th), 0, 0, filter);
          scaled = resized(cv::Rect((tw - ow) / 2, (th - oh) / 2, ow, oh));
        }
      }
      result = scaled;
    }

    // Flip code -1 flips both axes, 1 mirrors left-right, and 0 mirrors top-bottom.
    if (flip_horizontally_ && flip_vertically_) {
      cv::flip(result, result, -1);
    } else if (flip_horizontally_) {
      cv::flip(result, result, 1);
    } else if (flip_vertically_) {
      cv::flip(result, result, 0);
    }
  } catch (const cv::Exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("ImageTransformationCalculator: ", e.what()));
  }

  // The padding is computed from the untransformed input size and the final output size.
  SendLetterboxPadding(cc, input.Width(), input.Height(), result.cols,
                       result.rows);
  auto output = std::make_unique<ImageFrame>();
  // The output keeps the input's pixel format, and copyTo moves the result into the frame's
  // aligned rows.
  RETURN_IF_ERROR(output->Reset(input.Format(), result.cols, result.rows,
                                ImageFrame::kDefaultAlignmentBoundary));
  cv::Mat output_mat = formats::MatView(output.get());
  result.copyTo(output_mat);
  cc->Outputs().Get(kImageFrameTag, 0).Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status ImageTransformationCalculator::RenderGpu(CalculatorContext* cc) {
  const GpuBuffer& input = cc->Inputs().Get(kGpuBufferTag, 0).Get<GpuBuffer>();
  const int width = input.width();
  const int height = input.height();
  // The GPU sizes mirror the CPU rules: scaling uses the requested size and mode, and otherwise a
  // quarter turn swaps the input size with a plain stretch.
  int out_width = width;
  int out_height = height;
  kavemi::FrameScaleMode scale_mode = kavemi::FrameScaleMode::kStretch;
  if (Scales()) {
    out_width = output_width_;
    out_height = output_height_;
    scale_mode = kavemi::FrameScaleModeFromProto(
        scale_mode_, kavemi::FrameScaleMode::kStretch);
  } else if (IsQuarterTurn(rotation_)) {
    std::swap(out_width, out_height);
  }
  SendLetterboxPadding(cc, width, height, out_width, out_height);

  GlTexture src = gpu_helper_.CreateSourceTexture(input);
  // A texture name of 0 means the input could not be made a texture, so nothing is drawn or sent.
  if (src.name() == 0) {
    return absl::InternalError(
        "ImageTransformationCalculator: cannot read the input buffer");
  }
  // The renderer is built once, on the first frame that reaches this point.
  if (!renderer_) {
    auto renderer = std::make_unique<kavemi::QuadRenderer>();
    // A failed setup is dropped so that the next frame tries again.
    RETURN_IF_ERROR(renderer->GlSetup());
    renderer_ = std::move(renderer);
  }
  GlTexture dst =
      gpu_helper_.CreateDestinationTexture(out_width, out_height, input.format());
  if (dst.name() == 0) {
    return absl::InternalError(
        "ImageTransformationCalculator: cannot make the output buffer");
  }
  gpu_helper_.BindFramebuffer(dst);
  // Only FIT clears the target, to the opaque padding colour, whatever constant_padding says.
  if (scale_mode == kavemi::FrameScaleMode::kFit) {
    glClearColor(padding_color_[0] / 255.0, padding_color_[1] / 255.0,
                 padding_color_[2] / 255.0, 1.0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // The source is unbound before the render status is checked, so a failed draw leaves texture
  // unit 1 clean as well.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), src.name());
  // NEAREST replaces the texture's filters for this draw; other modes keep the filtering the
  // texture already has.
  if (interpolation_ == ImageTransformationCalculatorOptions::NEAREST) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  const absl::Status rendered = renderer_->GlRender(
      width, height, out_width, out_height, scale_mode,
      kavemi::FrameRotationFromDegrees(RotationModeToDegrees(rotation_)),
      flip_horizontally_, flip_vertically_, /*flip_texture=*/false);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(src.target(), 0);
  RETURN_IF_ERROR(rendered);
  // Flushing submits the draw before the buffer is handed downstream.
  glFlush();

  std::unique_ptr<GpuBuffer> output = dst.GetFrame<GpuBuffer>();
  cc->Outputs().Get(kGpuBufferTag, 0).Add(output.release(), cc->InputTimestamp());
  // Both textures are released only after the output buffer has been taken from the destination.
  src.Release();
  dst.Release();
  return absl::OkStatus();
}

absl::Status ImageTransformationCalculator::Close(CalculatorContext* /*cc*/) {
  // The teardown must run in the GL context that created the renderer; its status is ignored, so
  // Close always succeeds.
  if (use_gpu_ && renderer_) {
    gpu_helper_
        .RunInGlContext([this]() -> absl::Status {
          renderer_->GlTeardown();
          renderer_.reset();
          return absl::OkStatus();
        })
        .IgnoreError();
  }
  return absl::OkStatus();
}

}  // namespace orvanta
