/*
 * Converts each ImageFrame on the single input stream into the layout named by the single output
 * tag. Process picks the first kConversions row whose input and output tags the node has. Convert
 * allocates the output frame, runs cv::cvtColor into it, fills alpha for RGB to RGBA and sends it
 * at the input timestamp. A tag pair with no row, such as GRAY_IN to RGBA_OUT, passes GetContract
 * and fails on the first Process call.
 */
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "opencv2/imgproc.hpp"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

constexpr char kRgbaInTag[] = "RGBA_IN";
constexpr char kGrayInTag[] = "GRAY_IN";
constexpr char kRgbInTag[] = "RGB_IN";
constexpr char kBgraInTag[] = "BGRA_IN";
constexpr char kBgrInTag[] = "BGR_IN";
constexpr char kRgbOutTag[] = "RGB_OUT";
constexpr char kGrayOutTag[] = "GRAY_OUT";
constexpr char kRgbaOutTag[] = "RGBA_OUT";
constexpr char kBgraOutTag[] = "BGRA_OUT";

// The conversions, tried in order: the first whose two tags the node has.
struct Conversion {
  const char* in_tag;
  const char* out_tag;
  // Format of the allocated output frame; its channel count must be what code writes.
  kavemi::ImageFormat::Format out_format;
  int code;
};
// Every in/out pair appears once, and GetContract allows one input and one output, so at most one
// row can match.
constexpr Conversion kConversions[] = {
    {kRgbaInTag, kRgbOutTag, kavemi::ImageFormat::SRGB, cv::COLOR_RGBA2RGB},
    {kGrayInTag, kRgbOutTag, kavemi::ImageFormat::SRGB, cv::COLOR_GRAY2RGB},
    {kRgbInTag, kGrayOutTag, kavemi::ImageFormat::GRAY8, cv::COLOR_RGB2GRAY},
    {kRgbInTag, kRgbaOutTag, kavemi::ImageFormat::SRGBA, cv::COLOR_RGB2RGBA},
    {kBgraInTag, kRgbaOutTag, kavemi::ImageFormat::SRGBA, cv::COLOR_BGRA2RGBA},
    {kRgbaInTag, kBgraOutTag, kavemi::ImageFormat::SBGRA, cv::COLOR_RGBA2BGRA},
    {kBgrInTag, kRgbOutTag, kavemi::ImageFormat::SRGB, cv::COLOR_BGR2RGB},
};

}  // namespace

// Converts each frame between RGB, RGBA, BGR, BGRA and grey layouts, as its
// input and output tags say.
class ColorConvertCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK(cc->Inputs().NumEntries() == 1)
        << "Only one input stream is allowed.";
    RET_CHECK(cc->Outputs().NumEntries() == 1)
        << "Only one output stream is allowed.";
    for (const char* tag :
         {kRgbaInTag, kGrayInTag, kRgbInTag, kBgraInTag, kBgrInTag}) {
      if (cc->Inputs().HasTag(tag)) cc->Inputs().Get(tag, 0).Set<ImageFrame>();
    }
    for (const char* tag : {kRgbOutTag, kGrayOutTag, kRgbaOutTag, kBgraOutTag}) {
      if (cc->Outputs().HasTag(tag)) {
        cc->Outputs().Get(tag, 0).Set<ImageFrame>();
      }
    }
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    // Each frame is sent at its own input timestamp, so the zero offset holds.
    cc->SetOffset(TimestampDiff(0));
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    for (const Conversion& conversion : kConversions) {
      if (cc->Inputs().HasTag(conversion.in_tag) &&
          cc->Outputs().HasTag(conversion.out_tag)) {
        return Convert(cc, conversion);
      }
    }
    return absl::InvalidArgumentError("Unsupported image format conversion.");
  }

 private:
  static absl::Status Convert(CalculatorContext* cc,
                              const Conversion& conversion) {
    const auto& input = cc->Inputs().Get(conversion.in_tag, 0);
    // No frame at this timestamp yields no output, not an error.
    if (input.IsEmpty()) return absl::OkStatus();
    const ImageFrame& frame = input.Get<ImageFrame>();
    auto output = std::make_unique<ImageFrame>();
    RETURN_IF_ERROR(output->Reset(conversion.out_format, frame.Width(),
                                  frame.Height(),
                                  ImageFrame::kDefaultAlignmentBoundary));
    // cvtColor writes through this view into the frame's own buffer, as long as size and type
    // already match.
    cv::Mat output_mat = formats::MatView(output.get());
    try {
      // A frame whose channels do not fit its tag is refused by OpenCV.
      cv::cvtColor(formats::MatView(&frame), output_mat, conversion.code);
    } catch (const cv::Exception& e) {
      return absl::InvalidArgumentError(absl::StrCat(
          "ColorConvertCalculator: cannot convert a frame of format ",
          frame.Format(), " on ", conversion.in_tag, ": ", e.what()));
    }
    // cvtColor must have written into our frame, not reallocated.
    RET_CHECK(output_mat.data == output->MutablePixelData());
    // The alpha of each pixel is set to 255 row by row. ptr(y) follows the padded row stride, so
    // padding bytes are untouched. Pixel (1, 2, 3) becomes (1, 2, 3, 255).
    if (conversion.code == cv::COLOR_RGB2RGBA) {
      // Guards the 4 * x + 3 index: each pixel must be four 8-bit channels.
      RET_CHECK(output_mat.depth() == CV_8U && output_mat.channels() >= 4);
      for (int y = 0; y < output_mat.rows; ++y) {
        uint8_t* row = output_mat.ptr<uint8_t>(y);
        for (int x = 0; x < output_mat.cols; ++x) row[4 * x + 3] = 255;
      }
    }
    // The packet takes ownership of the frame.
    cc->Outputs()
        .Get(conversion.out_tag, 0)
        .Add(output.release(), cc->InputTimestamp());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(ColorConvertCalculator);

}  // namespace orvanta
