#ifndef SEGMENTATION_RESIZE_AND_SET_ALPHA_CALCULATOR_H_
#define SEGMENTATION_RESIZE_AND_SET_ALPHA_CALCULATOR_H_

// Scale an image to a fixed size and write a single-channel mask into its
// alpha channel, or clear the alpha channel when no mask is given: the
// segmentation model's input with the previous mask fed back.

#include <optional>

#include "absl/status/status.h"
#include "framework/api2/builder.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/formats/image_frame.h"
#include "gpu/gpu_buffer.h"
#include "opencv2/core.hpp"

namespace kavemi::nubrix {

class ResizeAndSetAlphaCalculatorCpu : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<orvanta::ImageFrame> kImage{"IMAGE"};
  static constexpr orvanta::api2::Input<orvanta::ImageFrame>::Optional
      kImageAlpha{"IMAGE_ALPHA"};
  static constexpr orvanta::api2::Output<orvanta::ImageFrame> kTransformedImage{
      "TRANSFORMED_IMAGE"};
  ORV_NODE_INTERFACE(::kavemi::nubrix::ResizeAndSetAlphaCalculatorCpu, kImage,
                     kImageAlpha, kTransformedImage);
};

namespace internal_resize_and_set_alpha {

// Writes `image` (8-bit, 3 or 4 channels) scaled bilinearly to the size of
// `output` (8-bit, 4 channels) into its first three channels, and `alpha`
// (8-bit or float in [0, 1], one channel), scaled the same way, into its
// fourth; 0 there without an alpha. A fourth image channel is dropped.
absl::Status ResizeAndSetAlpha(const cv::Mat& image, const cv::Mat* alpha,
                               cv::Mat& output);

}  // namespace internal_resize_and_set_alpha

// Add a ResizeAndSetAlpha node on the CPU or in GL, fed with `image` and,
// when given, `alpha`; the node's output at `output_width` x
// `output_height`.
orvanta::api2::builder::Source<orvanta::ImageFrame> ResizeAndSetAlpha(
    orvanta::api2::builder::Source<orvanta::ImageFrame> image,
    std::optional<orvanta::api2::builder::Source<orvanta::ImageFrame>> alpha,
    int output_width, int output_height, orvanta::api2::builder::Graph& graph);
orvanta::api2::builder::Source<orvanta::GpuBuffer> ResizeAndSetAlpha(
    orvanta::api2::builder::Source<orvanta::GpuBuffer> image,
    std::optional<orvanta::api2::builder::Source<orvanta::GpuBuffer>> alpha,
    int output_width, int output_height, orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_RESIZE_AND_SET_ALPHA_CALCULATOR_H_
