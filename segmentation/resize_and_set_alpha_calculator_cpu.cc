/*
 * Resizes an 8-bit image on the CPU into a preallocated 4-channel output and fills the fourth
 * channel from a mask or with zeros, and wraps this in a graph node. The node reads the output
 * size from its options and builds an SRGBA frame of that size. It views the input, the optional
 * mask and the output frame as cv::Mat and lets internal_resize_and_set_alpha::ResizeAndSetAlpha
 * fill the output before sending it. The helper checks the types first and turns OpenCV exceptions
 * into internal errors.
 */
#include <memory>

#include "framework/calculator_context.h"
#include "framework/formats/image_opencv.h"
#include "opencv2/imgproc.hpp"
#include "segmentation/resize_and_set_alpha_calculator.h"
#include "segmentation/resize_and_set_alpha_calculator.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

namespace internal_resize_and_set_alpha {

absl::Status ResizeAndSetAlpha(const cv::Mat& image, const cv::Mat* alpha,
                               cv::Mat& output) {
  RET_CHECK(image.type() == CV_8UC3 || image.type() == CV_8UC4);
  if (alpha != nullptr) {
    RET_CHECK(alpha->type() == CV_8UC1 || alpha->type() == CV_32FC1);
  }
  // The output is not reallocated, so its existing size and CV_8UC4 type decide the result;
  // resizing targets output.size() and mixChannels writes into it as is.
  RET_CHECK_EQ(output.type(), CV_8UC4);
  // Frame data reaches OpenCV here: its exceptions become statuses.
  try {
    cv::Mat scaled_image = image;
    // An image already at the output size is used as is, without resampling.
    if (image.size() != output.size()) {
      cv::resize(image, scaled_image, output.size(), 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat scaled_alpha;
    if (alpha != nullptr) {
      scaled_alpha = *alpha;
      if (alpha->size() != output.size()) {
        cv::resize(*alpha, scaled_alpha, output.size(), 0, 0, cv::INTER_LINEAR);
      }
      // A float mask is resized as float, then scaled by 255 and saturated: 1.0 gives 255, 2.5
      // gives 255 and -1.0 gives 0.
      if (scaled_alpha.type() == CV_32FC1) {
        scaled_alpha.convertTo(scaled_alpha, CV_8UC1, 255.0);
      }
    } else {
      // Without a mask the fourth channel is 0, as in the GL shader's branch without SET_ALPHA.
      scaled_alpha = cv::Mat::zeros(output.size(), CV_8UC1);
    }
    const cv::Mat sources[] = {scaled_image, scaled_alpha};
    // mixChannels numbers the channels of all sources in sequence: a 3-channel image takes 0 to 2
    // and the mask 3, a 4-channel image takes 0 to 3 and the mask 4, so the image's own fourth
    // channel is skipped.
    const int alpha_channel = scaled_image.channels() == 4 ? 4 : 3;
    // Four (from, to) pairs: image channels 0 to 2 copy across and the mask goes to output channel
    // 3.
    const int from_to[] = {0, 0, 1, 1, 2, 2, alpha_channel, 3};
    cv::mixChannels(sources, 2, &output, 1, from_to, 4);
  } catch (const cv::Exception& e) {
    return absl::InternalError(
        absl::StrCat("Resizing and setting alpha failed: ", e.what()));
  }
  return absl::OkStatus();
}

}  // namespace internal_resize_and_set_alpha

class ResizeAndSetAlphaCalculatorCpuImpl
    : public orvanta::api2::NodeImpl<ResizeAndSetAlphaCalculatorCpu> {
 public:
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // A timestamp with only a mask produces no output.
    if (kImage(cc).IsEmpty()) return absl::OkStatus();
    const auto& options = cc->Options<ResizeAndSetAlphaCalculatorOptions>();
    // The builder always sets both; a configuration may not.
    RET_CHECK(options.output_width() > 0 && options.output_height() > 0)
        << "output_width and output_height must be positive, got "
        << options.output_width() << "x" << options.output_height();
    const cv::Mat image = orvanta::formats::MatView(&*kImage(cc));
    cv::Mat alpha;
    // The mask is used only when IMAGE_ALPHA is wired and has a packet at this timestamp;
    // otherwise the alpha is zeroed.
    const bool has_alpha =
        kImageAlpha(cc).IsConnected() && !kImageAlpha(cc).IsEmpty();
    if (has_alpha) alpha = orvanta::formats::MatView(&*kImageAlpha(cc));
    auto output = std::make_unique<orvanta::ImageFrame>(
        kavemi::ImageFormat::SRGBA, options.output_width(),
        options.output_height());
    // The helper writes through output_mat, and this is how the pixels reach the frame that is
    // sent.
    cv::Mat output_mat = orvanta::formats::MatView(output.get());
    RETURN_IF_ERROR(internal_resize_and_set_alpha::ResizeAndSetAlpha(
        image, has_alpha ? &alpha : nullptr, output_mat));
    kTransformedImage(cc).Send(std::move(output));
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(ResizeAndSetAlphaCalculatorCpuImpl);

}  // namespace kavemi::nubrix
