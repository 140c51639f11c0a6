/*
 * Scales video frames on a graph node. Each ImageFrame or YUVImage on the main input is checked,
 * converted where asked (YCbCr420P to SRGB, or SRGB to SRGBA), cropped to an aspect-ratio window,
 * resized and row-aligned, then sent at the input's timestamp. GetContract fixes the stream types
 * from the node's options. Open then either derives the crop and output sizes from a VideoHeader
 * on the main input, or leaves them to the first frame and to every later change of frame size or
 * format. An OVERRIDE_OPTIONS packet at PreStream is merged into the options before frames are
 * scaled, and a VIDEO_HEADER output receives one header describing the output.
 */
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/image/scale_image_calculator.pb.h"
#include "calculators/image/scale_image_utils.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/video_stream_header.h"
#include "framework/formats/yuv_image.h"
#include "framework/tool/status_util.h"
#include "framework/type_map.h"
#include "image/processing/affine_gamma_resizer_flt.h"
#include "libyuv/scale.h"
#include "opencv2/imgproc.hpp"
#include "util/image_frame_util.h"
#include "util/task/status_macros.h"

// OVERRIDE_OPTIONS packets carry the options message itself.
KAVEMI_REGISTER_TYPE(::kavemi::ScaleImageCalculatorOptions,
                     "::kavemi::ScaleImageCalculatorOptions", nullptr, nullptr);

namespace orvanta {

// The shrinking resizer of image scaling.
using ImageResizer = image_processing::AffineGammaResizerFltImpl<false>;

namespace {

using kavemi::ImageFormat;
using kavemi::ScaleImageCalculatorOptions;

constexpr char kFramesTag[] = "FRAMES";
constexpr char kVideoHeaderTag[] = "VIDEO_HEADER";
constexpr char kOverrideOptionsTag[] = "OVERRIDE_OPTIONS";

// Rows are never aligned beyond a page: a larger boundary only multiplies
// the memory of every frame.
constexpr int kMaxAlignmentBoundary = 4096;

// Picks the main stream: index 0 of FRAMES if that tag exists, else the first untagged stream.
// GetContract refuses a node for which this id is not valid.
template <class Set>
CollectionItemId MainId(const Set& set) {
  return set.HasTag(kFramesTag) ? set.GetId(kFramesTag, 0) : set.GetId("", 0);
}

// Names a format in error messages by its enum descriptor's debug text, or by the bare number for
// a value the enum does not define.
std::string FormatText(ImageFormat::Format format) {
  const auto* value =
      ImageFormat::Format_descriptor()->FindValueByNumber(format);
  return value == nullptr ? absl::StrCat(format) : value->DebugString();
}

}  // namespace

// Crops each frame to an aspect-ratio window, scales it to the size its
// options derive (shrinking by area averaging in gamma-linear light,
// enlarging in linear light), converts YCbCr420P to SRGB or SRGB to SRGBA
// where asked, and aligns the rows. Publishes a VideoHeader of its output.
class ScaleImageCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;

 private:
  absl::Status InitializeFromOptions();
  // Refuses formats that the stream types fixed by the contract cannot
  // carry: YCbCr420P only on YUVImage streams, the others only on
  // ImageFrame streams.
  absl::Status CheckStreamTypes() const;
  absl::Status InitializeFrameInfo(CalculatorContext* cc);
  absl::Status ValidateImageFormats() const;
  absl::Status ValidateImageFrame(CalculatorContext* cc,
                                  const ImageFrame& image_frame);
  absl::Status ValidateYUVImage(CalculatorContext* cc,
                                const YUVImage& yuv_image);
  absl::Status ScaleYuv(CalculatorContext* cc, const YUVImage* yuv_image);
  // Hands the frame's ownership to a packet on the main output at the current input timestamp.
  void Send(CalculatorContext* cc, std::unique_ptr<ImageFrame> frame) {
    cc->Outputs().Get(output_data_id_).Add(frame.release(),
                                           cc->InputTimestamp());
  }

  // Whether the contract typed the main input and output as YUVImage, from
  // the node's options; headers and overrides must keep to it.
  bool input_is_yuv_ = false;
  bool output_is_yuv_ = false;
  ScaleImageCalculatorOptions options_;
  CollectionItemId input_data_id_;
  CollectionItemId output_data_id_;
  // Set only when Open found a complete VideoHeader on the main input; frames must then match its
  // size and format instead of redefining them.
  bool has_header_ = false;
  // Keeps the VIDEO_HEADER output to one packet, even though InitializeFrameInfo runs again on
  // each size change.
  bool header_sent_ = false;
  // Zero until a header or a frame sets them, so the first frame always differs and triggers
  // InitializeFrameInfo.
  int input_width_ = 0;
  int input_height_ = 0;
  ImageFormat::Format input_format_ = ImageFormat::UNKNOWN;
  // Crop window from scale_image::FindCropDimensions; col_start_ and row_start_ are its top-left
  // corner within the input, in pixels.
  int crop_width_ = 0;
  int crop_height_ = 0;
  int col_start_ = 0;
  int row_start_ = 0;
  int output_width_ = 0;
  int output_height_ = 0;
  ImageFormat::Format output_format_ = ImageFormat::UNKNOWN;
  // OpenCV interpolation flag used for enlarging, or -1 for DEFAULT_WITHOUT_UPSCALE, which also
  // keeps scaling out of the Upscales counter.
  int interpolation_algorithm_ = 0;
  // Row alignment for every frame this node allocates: 16 unless a positive alignment_boundary
  // option replaces it.
  int alignment_boundary_ = 16;
  // Taken from the main input's header in Open or from the VIDEO_HEADER input at PreStream; it is
  // the template for output headers.
  VideoHeader input_video_header_;
  // Built by InitializeFromOptions with the post-sharpening coefficient. Used when neither output
  // side exceeds the frame's.
  std::unique_ptr<ImageResizer> downscaler_;
};
REGISTER_CALCULATOR(ScaleImageCalculator);

// Types the main input and output as YUVImage only when the matching format option is YCBCR420P. A
// YCBCR420P output is refused unless the input is YCBCR420P too. The optional VIDEO_HEADER streams
// and the OVERRIDE_OPTIONS input are typed only when present.
absl::Status ScaleImageCalculator::GetContract(CalculatorContract* cc) {
  const auto& options = cc->Options<ScaleImageCalculatorOptions>();
  const CollectionItemId input_id = MainId(cc->Inputs());
  RET_CHECK(input_id.IsValid()) << "ScaleImageCalculator needs a FRAMES or "
                                   "an untagged input stream.";
  if (options.has_input_format() &&
      options.input_format() == ImageFormat::YCBCR420P) {
    cc->Inputs().Get(input_id).Set<YUVImage>();
  } else {
    cc->Inputs().Get(input_id).Set<ImageFrame>();
  }
  if (cc->Inputs().HasTag(kVideoHeaderTag)) {
    cc->Inputs().Get(kVideoHeaderTag, 0).Set<VideoHeader>();
  }
  if (cc->Inputs().HasTag(kOverrideOptionsTag)) {
    cc->Inputs().Get(kOverrideOptionsTag, 0).Set<ScaleImageCalculatorOptions>();
  }
  const CollectionItemId output_id = MainId(cc->Outputs());
  RET_CHECK(output_id.IsValid()) << "ScaleImageCalculator needs a FRAMES or "
                                    "an untagged output stream.";
  if (options.has_output_format() &&
      options.output_format() == ImageFormat::YCBCR420P) {
    RET_CHECK(ImageFormat::YCBCR420P == options.input_format());
    cc->Outputs().Get(output_id).Set<YUVImage>();
  } else {
    cc->Outputs().Get(output_id).Set<ImageFrame>();
  }
  if (cc->Outputs().HasTag(kVideoHeaderTag)) {
    cc->Outputs().Get(kVideoHeaderTag, 0).Set<VideoHeader>();
  }
  return absl::OkStatus();
}

// Checks and applies the options that do not depend on frame size. Open calls it when there is no
// OVERRIDE_OPTIONS stream; otherwise Process calls it at PreStream after merging the override, so
// the merged options are the ones checked.
absl::Status ScaleImageCalculator::InitializeFromOptions() {
  // A ratio that cannot be read is refused now rather than at a frame.
  RETURN_IF_ERROR(scale_image::ValidateRatio(options_.min_aspect_ratio()));
  RETURN_IF_ERROR(scale_image::ValidateRatio(options_.max_aspect_ratio()));
  const int alignment = options_.alignment_boundary();
  // alignment & (alignment - 1) clears the lowest set bit, so it is zero only for powers of two.
  // 64 passes; 48 is refused because 48 & 47 = 32; 8192 is refused for exceeding the limit. Zero
  // and negative values skip the check and fall back to 16.
  if (alignment > 0 && ((alignment & (alignment - 1)) != 0 ||
                        alignment > kMaxAlignmentBoundary)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ScaleImageCalculator: alignment_boundary ", alignment,
        " is not a power of two up to ", kMaxAlignmentBoundary));
  }
  // Set for CheckStreamTypes. A header or the frames may later replace it with their own format.
  input_format_ = options_.has_input_format() ? options_.input_format()
                                              : ImageFormat::UNKNOWN;
  alignment_boundary_ = alignment > 0 ? alignment : 16;
  if (options_.has_output_format()) output_format_ = options_.output_format();
  RETURN_IF_ERROR(CheckStreamTypes());
  // Rebuilt on each call, so an override's post_sharpening_coefficient takes effect.
  downscaler_ = std::make_unique<ImageResizer>();
  downscaler_->Init(options_.post_sharpening_coefficient());
  return absl::OkStatus();
}

absl::Status ScaleImageCalculator::CheckStreamTypes() const {
  auto refuse = [](const char* side, ImageFormat::Format format, bool yuv) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ScaleImageCalculator: ", side, " format ",
        ImageFormat::Format_Name(format), " does not fit the ", side,
        " stream, which carries ", yuv ? "YUVImage" : "ImageFrame",
        " as the node's ", side, "_format option says"));
  };
  // A YUVImage input is read as YCbCr420P whatever the format says.
  if (input_is_yuv_ ? input_format_ != ImageFormat::YCBCR420P
                    : input_format_ == ImageFormat::YCBCR420P) {
    return refuse("input", input_format_, input_is_yuv_);
  }
  // An unset output format is taken from the input later, so it is not checked here.
  if (output_format_ != ImageFormat::UNKNOWN &&
      (output_format_ == ImageFormat::YCBCR420P) != output_is_yuv_) {
    return refuse("output", output_format_, output_is_yuv_);
  }
  return absl::OkStatus();
}

// Sets the stream-type flags from the node's own options, which an override cannot change, and
// resets the size state. It then handles an optional VideoHeader on the main input. A complete
// header fixes input size and format for the whole run and yields an output header; an incomplete
// one is dropped and sizes are deduced per frame.
absl::Status ScaleImageCalculator::Open(CalculatorContext* cc) {
  options_ = cc->Options<ScaleImageCalculatorOptions>();
  input_is_yuv_ = options_.has_input_format() &&
                  options_.input_format() == ImageFormat::YCBCR420P;
  output_is_yuv_ = options_.has_output_format() &&
                   options_.output_format() == ImageFormat::YCBCR420P;
  RETURN_IF_ERROR(scale_image::ValidateRatio(options_.min_aspect_ratio()));
  RETURN_IF_ERROR(scale_image::ValidateRatio(options_.max_aspect_ratio()));
  input_data_id_ = MainId(cc->Inputs());
  output_data_id_ = MainId(cc->Outputs());
  // Declares that each output packet has its input's timestamp, which lets the framework advance
  // the output's timestamp bound as inputs are processed.
  cc->Outputs().Get(output_data_id_).SetOffset(TimestampDiff(0));
  has_header_ = false;
  input_width_ = input_height_ = 0;
  crop_width_ = crop_height_ = 0;
  output_width_ = output_height_ = 0;
  const bool has_override = cc->Inputs().HasTag(kOverrideOptionsTag);
  if (!has_override) {
    RETURN_IF_ERROR(InitializeFromOptions());
  }

  const Packet& header = cc->Inputs().Get(input_data_id_).Header();
  if (header.IsEmpty()) return absl::OkStatus();
  // A header fixes the sizes here in Open, before a PreStream override could change the options
  // they are derived from.
  if (has_override) {
    return absl::InvalidArgumentError(
        "OVERRIDE_OPTIONS stream can't be used when the main input stream "
        "has a header.");
  }
  RETURN_IF_ERROR(header.ValidateAsType<VideoHeader>());
  input_video_header_ = header.Get<VideoHeader>();
  input_format_ = input_video_header_.format;
  if (options_.has_input_format()) {
    RET_CHECK(input_format_ == options_.input_format())
        << "The input header format does not match the input_format option.";
  }
  input_width_ = input_video_header_.width;
  input_height_ = input_video_header_.height;
  output_format_ = options_.has_output_format() ? options_.output_format()
                                                : input_format_;
  // YCbCr420P output accepts only positive even multiples, such as 2 or 4 but not 1 or 3. With
  // preserve_aspect_ratio, any other output format accepts exactly 2.
  if (output_format_ == ImageFormat::YCBCR420P) {
    const bool is_positive_and_even = options_.scale_to_multiple_of() >= 1 &&
                                      options_.scale_to_multiple_of() % 2 == 0;
    RET_CHECK(is_positive_and_even)
        << "ScaleImageCalculator always outputs width and height that are "
           "divisible by 2 when output format is YCbCr420P. To scale to "
           "width and height of odd numbers, the output format must be SRGB.";
  } else if (options_.preserve_aspect_ratio()) {
    RET_CHECK(options_.scale_to_multiple_of() == 2)
        << "ScaleImageCalculator always outputs width and height that are "
           "divisible by 2 when preserving aspect ratio. If you'd like to "
           "set scale_to_multiple_of to something other than 2, please set "
           "preserve_aspect_ratio to false.";
  }
  // A header missing a size or a format leaves has_header_ false, so the frame checks derive
  // everything from the first frame. An input_format option is kept because it still binds the
  // frames.
  if (output_format_ == ImageFormat::UNKNOWN || input_width_ < 1 ||
      input_height_ < 1 || input_format_ == ImageFormat::UNKNOWN) {
    LOG(WARNING) << "Stream had a VideoHeader which didn't have sufficient "
                    "information.  Dropping VideoHeader and trying to deduce "
                    "needed information.";
    input_width_ = input_height_ = 0;
    if (!options_.has_input_format()) input_format_ = ImageFormat::UNKNOWN;
    output_format_ = ImageFormat::UNKNOWN;
    return absl::OkStatus();
  }
  RETURN_IF_ERROR(CheckStreamTypes());
  RETURN_IF_ERROR(ValidateImageFormats());
  RETURN_IF_ERROR(InitializeFrameInfo(cc));
  // The output header is the input's with only format and size replaced, so its other fields pass
  // through.
  VideoHeader output_header = input_video_header_;
  output_header.format = output_format_;
  output_header.width = output_width_;
  output_header.height = output_height_;
  cc->Outputs()
      .Get(output_data_id_)
      .SetHeader(Adopt(new VideoHeader(output_header)));
  has_header_ = true;
  return absl::OkStatus();
}

// The allowed pairs are SRGB or SRGBA unchanged, YCbCr420P unchanged, YCbCr420P to SRGB, and SRGB
// to SRGBA. Any other output format fails the first check even when it equals the input.
absl::Status ScaleImageCalculator::ValidateImageFormats() const {
  RET_CHECK(input_format_ != ImageFormat::UNKNOWN)
      << "The input image format was UNKNOWN.";
  RET_CHECK(output_format_ != ImageFormat::UNKNOWN)
      << "The output image format was set to UNKNOWN.";
  RET_CHECK(output_format_ == ImageFormat::SRGB ||
            output_format_ == ImageFormat::SRGBA ||
            (input_format_ == output_format_ &&
             output_format_ == ImageFormat::YCBCR420P))
      << "Outputting YCbCr420P images from SRGB input is not yet supported";
  RET_CHECK(input_format_ == output_format_ ||
            (input_format_ == ImageFormat::YCBCR420P &&
             output_format_ == ImageFormat::SRGB) ||
            (input_format_ == ImageFormat::SRGB &&
             output_format_ == ImageFormat::SRGBA))
      << "Conversion of the color space (except from "
         "YCbCr420P to SRGB or SRGB to SRBGA) is not yet supported.";
  return absl::OkStatus();
}

// Derives the crop window and output size from the current input size and the options, maps the
// algorithm option to an OpenCV flag, and sends the VIDEO_HEADER output the first time. Runs from
// Open when there is a header, and from the frame checks whenever the input size or format
// changes.
absl::Status ScaleImageCalculator::InitializeFrameInfo(CalculatorContext* cc) {
  RETURN_IF_ERROR(scale_image::FindCropDimensions(
      input_width_, input_height_, options_.min_aspect_ratio(),
      options_.max_aspect_ratio(), &crop_width_, &crop_height_, &col_start_,
      &row_start_));
  RETURN_IF_ERROR(scale_image::FindOutputDimensions(
      crop_width_, crop_height_, options_.target_width(),
      options_.target_height(), options_.target_max_area(),
      options_.preserve_aspect_ratio(), options_.scale_to_multiple_of(),
      &output_width_, &output_height_));
  switch (options_.algorithm()) {
    case ScaleImageCalculatorOptions::DEFAULT:
    case ScaleImageCalculatorOptions::CUBIC:
      interpolation_algorithm_ = cv::INTER_CUBIC;
      break;
    case ScaleImageCalculatorOptions::LINEAR:
      interpolation_algorithm_ = cv::INTER_LINEAR;
      break;
    case ScaleImageCalculatorOptions::AREA:
      interpolation_algorithm_ = cv::INTER_AREA;
      break;
    case ScaleImageCalculatorOptions::LANCZOS:
      interpolation_algorithm_ = cv::INTER_LANCZOS4;
      break;
    case ScaleImageCalculatorOptions::DEFAULT_WITHOUT_UPSCALE:
      interpolation_algorithm_ = -1;
      break;
    default:
      RET_CHECK_FAIL() << absl::Substitute("Unknown upscaling algorithm: $0",
                                           options_.algorithm());
  }
  // Both sides fall back to the crop size when either would grow. For example, an output of
  // 800x300 from a 640x480 crop becomes 640x480, which also gives up the height reduction.
  if (options_.algorithm() ==
          ScaleImageCalculatorOptions::DEFAULT_WITHOUT_UPSCALE &&
      (output_width_ > crop_width_ || output_height_ > crop_height_)) {
    output_width_ = crop_width_;
    output_height_ = crop_height_;
  }
  VLOG(1) << "Image scaling parameters:"
          << "\ninput_width_ " << input_width_ << "\ninput_height_ "
          << input_height_ << "\ninput_format_ " << input_format_
          << "\ncrop_width_ " << crop_width_ << "\ncrop_height_ "
          << crop_height_ << "\ncol_start_ " << col_start_ << "\nrow_start_ "
          << row_start_ << "\noutput_width_ " << output_width_
          << "\noutput_height_ " << output_height_ << "\noutput_format_ "
          << output_format_ << "\ninterpolation_algorithm_ "
          << interpolation_algorithm_;
  // Sent at PreStream and the stream closed at once, so the header describes the first derived
  // size; later size changes never update it.
  if (!header_sent_ && cc->Outputs().HasTag(kVideoHeaderTag)) {
    header_sent_ = true;
    auto header = std::make_unique<VideoHeader>(input_video_header_);
    header->format = output_format_;
    header->width = output_width_;
    header->height = output_height_;
    LOG(INFO) << "OUTPUTTING HEADER on stream";
    cc->Outputs()
        .Get(kVideoHeaderTag, 0)
        .Add(header.release(), Timestamp::PreStream());
    cc->Outputs().Get(kVideoHeaderTag, 0).Close();
  }
  return absl::OkStatus();
}

// With a header, frames must match it exactly. Without one, a change of size or format re-derives
// the input and output state and the crop and output sizes, so the resolution may change between
// frames. Every frame then rechecks the format pair.
absl::Status ScaleImageCalculator::ValidateImageFrame(
    CalculatorContext* cc, const ImageFrame& image_frame) {
  if (has_header_) {
    if (image_frame.Width() != input_width_ ||
        image_frame.Height() != input_height_) {
      return tool::StatusFail(absl::StrCat(
          "If a header specifies a width and a height, then image frames on "
          "the stream must have that size.  Received frame of size ",
          image_frame.Width(), "x", image_frame.Height(), " but expected ",
          input_width_, "x", input_height_));
    }
    if (image_frame.Format() != input_format_) {
      return tool::StatusFail(absl::StrCat(
          "If a header specifies a format, then image frames on the stream "
          "must have that format.  Actual format ",
          FormatText(image_frame.Format()), " but expected ",
          FormatText(input_format_)));
    }
    return absl::OkStatus();
  }
  if (image_frame.Width() != input_width_ ||
      image_frame.Height() != input_height_ ||
      image_frame.Format() != input_format_) {
    input_width_ = image_frame.Width();
    input_height_ = image_frame.Height();
    RET_CHECK(input_width_ > 0 && input_height_ > 0)
        << "The input image did not have positive dimensions. dimensions: "
        << input_width_ << "x" << input_height_;
    input_format_ = image_frame.Format();
    if (options_.has_input_format()) {
      RET_CHECK(input_format_ == options_.input_format())
          << "The input image format does not match the input_format option.";
    }
    // With no output_format option, the output keeps the input's format, taken again on each
    // change.
    output_format_ = options_.has_output_format() ? options_.output_format()
                                                  : input_format_;
    RETURN_IF_ERROR(InitializeFrameInfo(cc));
  }
  return ValidateImageFormats();
}

// Follows ValidateImageFrame for YUVImage input, whose format is fixed to YCbCr420P, so only size
// is compared. Without an output_format option the output stays YCbCr420P and goes through
// ScaleYuv.
absl::Status ScaleImageCalculator::ValidateYUVImage(CalculatorContext* cc,
                                                    const YUVImage& yuv_image) {
  RET_CHECK_EQ(input_format_, ImageFormat::YCBCR420P);
  if (has_header_) {
    if (yuv_image.width() != input_width_ ||
        yuv_image.height() != input_height_) {
      return tool::StatusFail(absl::StrCat(
          "If a header specifies a width and a height, then YUV images on "
          "the stream must have that size.  Additionally, all YUV images in "
          "a stream must have the same size.  Received frame of size ",
          yuv_image.width(), "x", yuv_image.height(), " but expected ",
          input_width_, "x", input_height_));
    }
    return absl::OkStatus();
  }
  if (yuv_image.width() != input_width_ ||
      yuv_image.height() != input_height_) {
    input_width_ = yuv_image.width();
    input_height_ = yuv_image.height();
    RET_CHECK(input_width_ > 0 && input_height_ > 0)
        << "The input image did not have positive dimensions. dimensions: "
        << input_width_ << "x" << input_height_;
    output_format_ = options_.has_output_format() ? options_.output_format()
                                                  : ImageFormat::YCBCR420P;
    RETURN_IF_ERROR(InitializeFrameInfo(cc));
  }
  return ValidateImageFormats();
}

// Resizes the three I420 planes with libyuv's box filter into one new buffer, which the output
// YUVImage takes over. Cropping is refused on this path.
absl::Status ScaleImageCalculator::ScaleYuv(CalculatorContext* cc,
                                            const YUVImage* yuv_image) {
  RET_CHECK(row_start_ == 0 && col_start_ == 0 &&
            crop_width_ == input_width_ && crop_height_ == input_height_)
      << "ScaleImageCalculator only supports scaling on YUVImages. To crop "
         "images, the output format must be SRGB.";
  // Chroma planes of ceil(w / 2) x ceil(h / 2), so odd sizes fit too.
  const int chroma_width = (output_width_ + 1) / 2;
  const int chroma_height = (output_height_ + 1) / 2;
  const size_t luma_size = static_cast<size_t>(output_width_) * output_height_;
  const size_t chroma_size =
      static_cast<size_t>(chroma_width) * chroma_height;
  // The planes are packed Y, U, V, each with a stride equal to its width. For example, a 33x21
  // output has a 693-byte luma plane and two 17x11 = 187-byte chroma planes, 1067 bytes in all.
  auto buffer = std::make_unique<uint8_t[]>(luma_size + 2 * chroma_size);
  uint8_t* y = buffer.get();
  uint8_t* u = y + luma_size;
  uint8_t* v = u + chroma_size;
  // I420Scale returns 0 on success; any other value fails the packet.
  RET_CHECK(0 == libyuv::I420Scale(yuv_image->data(0), yuv_image->stride(0),
                                   yuv_image->data(1), yuv_image->stride(1),
                                   yuv_image->data(2), yuv_image->stride(2),
                                   yuv_image->width(), yuv_image->height(), y,
                                   output_width_, u, chroma_width, v,
                                   chroma_width, output_width_, output_height_,
                                   libyuv::kFilterBox));
  auto output = std::make_unique<YUVImage>(
      libyuv::FOURCC_I420, std::move(buffer), y, output_width_, u,
      chroma_width, v, chroma_width, output_width_, output_height_, 8);
  cc->GetCounter("Outputs Scaled")->Increment();
  // An output larger on either side counts as an upscale unless the algorithm is
  // DEFAULT_WITHOUT_UPSCALE. Equal or smaller sizes count as a downscale.
  if (yuv_image->width() < output_width_ ||
      yuv_image->height() < output_height_) {
    if (interpolation_algorithm_ != -1) {
      cc->GetCounter("Upscales")->Increment();
    }
  } else {
    cc->GetCounter("Downscales")->Increment();
  }
  cc->Outputs().Get(output_data_id_).Add(output.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

// At PreStream, first merges any OVERRIDE_OPTIONS packet and stores any VIDEO_HEADER input. Then
// turns the main packet into an ImageFrame, crops it, and forwards, re-aligns or rescales it. The
// frame checks must run before cropping because they set the crop window and output size used
// below.
absl::Status ScaleImageCalculator::Process(CalculatorContext* cc) {
  if (cc->InputTimestamp() == Timestamp::PreStream()) {
    if (cc->Inputs().HasTag(kOverrideOptionsTag)) {
      if (cc->Inputs().Get(kOverrideOptionsTag, 0).IsEmpty()) {
        return absl::InvalidArgumentError(
            "The OVERRIDE_OPTIONS input stream must be non-empty at PreStream "
            "time if used.");
      }
      // MergeFrom overwrites the fields the override sets and keeps the node's values for the
      // rest. The stream types stay as GetContract fixed them, so CheckStreamTypes refuses an
      // override that changes the YCbCr420P choice.
      options_.MergeFrom(cc->Inputs()
                             .Get(kOverrideOptionsTag, 0)
                             .Get<ScaleImageCalculatorOptions>());
      RETURN_IF_ERROR(InitializeFromOptions());
    }
    if (cc->Inputs().HasTag(kVideoHeaderTag) &&
        !cc->Inputs().Get(kVideoHeaderTag, 0).IsEmpty()) {
      input_video_header_ =
          cc->Inputs().Get(kVideoHeaderTag, 0).Get<VideoHeader>();
    }
  }
  // Packets on the optional inputs alone produce nothing.
  if (cc->Inputs().Get(input_data_id_).IsEmpty()) return absl::OkStatus();

  const ImageFrame* image_frame = nullptr;
  std::unique_ptr<ImageFrame> converted;
  if (input_is_yuv_) {
    const YUVImage& yuv_image =
        cc->Inputs().Get(input_data_id_).Get<YUVImage>();
    RETURN_IF_ERROR(ValidateYUVImage(cc, yuv_image));
    if (output_format_ == ImageFormat::YCBCR420P) {
      return ScaleYuv(cc, &yuv_image);
    }
    converted = std::make_unique<ImageFrame>();
    // The BT.709 path is taken when asked or when the FOURCC is FOURCC_ANY; otherwise the
    // conversion follows the image's own FOURCC.
    if (options_.use_bt709() || yuv_image.fourcc() == libyuv::FOURCC_ANY) {
      RETURN_IF_ERROR(image_frame_util::YUVImageToImageFrame(
          yuv_image, converted.get(), options_.use_bt709()));
    } else {
      RETURN_IF_ERROR(image_frame_util::YUVImageToImageFrameFromFormat(
          yuv_image, converted.get()));
    }
    image_frame = converted.get();
  } else {
    image_frame = &cc->Inputs().Get(input_data_id_).Get<ImageFrame>();
    RETURN_IF_ERROR(ValidateImageFrame(cc, *image_frame));
    // Only SRGB to SRGBA is converted here. The 4-channel frame gets the node's row alignment and
    // is filled by OpenCV, whose exceptions become InvalidArgument errors.
    if (input_format_ == ImageFormat::SRGB &&
        output_format_ == ImageFormat::SRGBA) {
      converted = std::make_unique<ImageFrame>();
      RETURN_IF_ERROR(converted->Reset(ImageFormat::SRGBA,
                                       image_frame->Width(),
                                       image_frame->Height(),
                                       alignment_boundary_));
      cv::Mat output_mat = formats::MatView(converted.get());
      try {
        cv::cvtColor(formats::MatView(image_frame), output_mat,
                     cv::COLOR_RGB2RGBA, 4);
      } catch (const cv::Exception& e) {
        return absl::InvalidArgumentError(
            absl::StrCat("ScaleImageCalculator: ", e.what()));
      }
      image_frame = converted.get();
    }
  }

  std::unique_ptr<ImageFrame> cropped;
  // Rows are copied one by one because the source and the cropped frame have different row
  // strides. For SRGB with col_start_ 80, each copy starts 80 * 3 = 240 bytes into source row
  // row_start_ + row and takes crop_width_ * 3 bytes.
  if (crop_width_ < input_width_ || crop_height_ < input_height_) {
    cc->GetCounter("Crops")->Increment();
    cropped = std::make_unique<ImageFrame>();
    RETURN_IF_ERROR(cropped->Reset(image_frame->Format(), crop_width_,
                                   crop_height_, alignment_boundary_));
    const int byte_depth = image_frame->ByteDepth();
    if (byte_depth != 1 && byte_depth != 2) {
      return absl::InvalidArgumentError(
          "Input format does not have ByteDepth of 1 or 2.");
    }
    const int pixel_bytes = image_frame->NumberOfChannels() * byte_depth;
    for (int row = 0; row < crop_height_; ++row) {
      std::memcpy(cropped->MutablePixelData() + row * cropped->WidthStep(),
                  image_frame->PixelData() +
                      (row_start_ + row) * image_frame->WidthStep() +
                      col_start_ * pixel_bytes,
                  static_cast<size_t>(crop_width_) * pixel_bytes);
    }
    image_frame = cropped.get();
  }

  // No resize is needed. Sends the cropped frame; or an aligned copy when an alignment_boundary
  // option is set, or when padding must be written into a non-contiguous frame; or else the
  // converted frame or the input packet itself.
  if (crop_width_ == output_width_ && crop_height_ == output_height_) {
    if (cropped != nullptr) {
      if (options_.set_alignment_padding()) cropped->SetAlignmentPaddingAreas();
      cc->GetCounter("Outputs Cropped")->Increment();
      Send(cc, std::move(cropped));
    } else if (options_.alignment_boundary() > 0 ||
               (options_.set_alignment_padding() &&
                !image_frame->IsContiguous())) {
      auto aligned = std::make_unique<ImageFrame>();
      RETURN_IF_ERROR(aligned->CopyFrom(*image_frame, alignment_boundary_));
      if (options_.set_alignment_padding()) aligned->SetAlignmentPaddingAreas();
      cc->GetCounter("Outputs Aligned")->Increment();
      Send(cc, std::move(aligned));
    } else {
      cc->GetCounter("Outputs Inputs")->Increment();
      if (converted == nullptr) {
        // Forwarding the input packet avoids copying its pixels.
        cc->Outputs().Get(output_data_id_).AddPacket(
            cc->Inputs().Get(input_data_id_).Value());
      } else {
        Send(cc, std::move(converted));
      }
    }
    return absl::OkStatus();
  }

  // Checks the row size in bytes, not just the width, so a frame with zero channels or zero depth
  // is refused too.
  if (image_frame->Height() == 0 ||
      image_frame->Width() * image_frame->NumberOfChannels() *
              image_frame->ByteDepth() ==
          0) {
    return absl::InvalidArgumentError("Image frame is empty before rescaling.");
  }
  auto output = std::make_unique<ImageFrame>();
  // The resizer is used only when neither side grows. A mixed case such as 640x480 to 320x960 goes
  // through RescaleImageFrame with the OpenCV flag.
  if (image_frame->Width() >= output_width_ &&
      image_frame->Height() >= output_height_) {
    cc->GetCounter("Downscales")->Increment();
    RETURN_IF_ERROR(output->Reset(image_frame->Format(), output_width_,
                                  output_height_, alignment_boundary_));
    // Four bytes per pixel for SRGBA: alpha is averaged like the colours.
    const bool has_alpha = image_frame->Format() == ImageFormat::SRGBA;
    if (!downscaler_->Resize(image_frame->PixelData(), image_frame->Width(),
                             image_frame->Height(), image_frame->WidthStep(),
                             output->MutablePixelData(), output_width_,
                             output_height_, output->WidthStep(),
                             has_alpha)) {
      return absl::InternalError(absl::StrCat(
          "ScaleImageCalculator: shrinking a ", image_frame->Width(), "x",
          image_frame->Height(), " frame to ", output_width_, "x",
          output_height_, " failed"));
    }
  } else {
    // A -1 flag from DEFAULT_WITHOUT_UPSCALE is passed on unchanged, and this rescale is then not
    // counted as an upscale.
    RETURN_IF_ERROR(image_frame_util::RescaleImageFrame(
        *image_frame, output_width_, output_height_, alignment_boundary_,
        interpolation_algorithm_, output.get()));
    if (interpolation_algorithm_ != -1) {
      cc->GetCounter("Upscales")->Increment();
    }
  }
  // Writes the alignment padding bytes after scaling and counts the frame under Pads.
  if (options_.set_alignment_padding()) {
    cc->GetCounter("Pads")->Increment();
    output->SetAlignmentPaddingAreas();
  }
  cc->GetCounter("Outputs Scaled")->Increment();
  Send(cc, std::move(output));
  return absl::OkStatus();
}

}  // namespace orvanta
