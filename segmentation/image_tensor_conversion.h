#ifndef SEGMENTATION_IMAGE_TENSOR_CONVERSION_H_
#define SEGMENTATION_IMAGE_TENSOR_CONVERSION_H_

// Builder functions that turn an image stream into model input tensors.

#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/tensor_converter_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/tensor.h"

namespace orvanta {
class GpuBuffer;
class Image;
class ImageFrame;
}  // namespace orvanta

namespace kavemi::nubrix {

struct TensorsAndMatrix {
  orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors;
  // Projects tensor coordinates back onto the image.
  orvanta::api2::builder::Source<std::array<float, 16>> matrix;
};

enum class Border { kReplicate = 0, kZero = 1 };

// Adds an "ImageToTensorCalculator": the region `roi` of `image` (the whole
// image without one) resized to `output_size` (width, height), values mapped
// to `range` (min, max). The GPU origin is left to the graph builder.
template <typename T>
TensorsAndMatrix ConvertImageToTensor(
    orvanta::api2::builder::Source<T> image,
    std::optional<orvanta::api2::builder::Source<orvanta::NormalizedRect>> roi,
    std::pair<int, int> output_size, std::pair<float, float> range,
    Border border, bool keep_aspect_ratio,
    orvanta::api2::builder::Graph& graph) {
  static_assert(std::is_same_v<T, orvanta::GpuBuffer> ||
                std::is_same_v<T, orvanta::ImageFrame> ||
                std::is_same_v<T, orvanta::Image>);
  orvanta::api2::builder::NodeBase& node =
      graph.AddNode("ImageToTensorCalculator");
  auto& options = node.GetOptions<kavemi::ImageToTensorCalculatorOptions>();
  options.set_output_tensor_width(output_size.first);
  options.set_output_tensor_height(output_size.second);
  options.set_keep_aspect_ratio(keep_aspect_ratio);
  options.mutable_output_tensor_float_range()->set_min(range.first);
  options.mutable_output_tensor_float_range()->set_max(range.second);
  switch (border) {
    case Border::kReplicate:
      options.set_border_mode(
          kavemi::ImageToTensorCalculatorOptions::BORDER_REPLICATE);
      break;
    case Border::kZero:
      options.set_border_mode(
          kavemi::ImageToTensorCalculatorOptions::BORDER_ZERO);
      break;
  }
  image.ConnectTo(
      node.In(std::is_same_v<T, orvanta::GpuBuffer> ? "IMAGE_GPU" : "IMAGE"));
  if (roi.has_value()) roi->ConnectTo(node.In("NORM_RECT"));
  return {node.Out("TENSORS").template Cast<std::vector<orvanta::Tensor>>(),
          node.Out("MATRIX").template Cast<std::array<float, 16>>()};
}

// Adds a "TensorConverterCalculator": `image` at its own size with
// `num_channels` channels, values mapped to `range` (min, max).
template <typename T>
orvanta::api2::builder::Source<std::vector<orvanta::Tensor>>
ConvertImageToTensor(orvanta::api2::builder::Source<T> image, int num_channels,
                     std::pair<float, float> range,
                     orvanta::api2::builder::Graph& graph) {
  static_assert(std::is_same_v<T, orvanta::GpuBuffer> ||
                std::is_same_v<T, orvanta::ImageFrame>);
  orvanta::api2::builder::NodeBase& node =
      graph.AddNode("TensorConverterCalculator");
  auto& options = node.GetOptions<kavemi::TensorConverterCalculatorOptions>();
  options.set_max_num_channels(num_channels);
  options.mutable_output_tensor_float_range()->set_min(range.first);
  options.mutable_output_tensor_float_range()->set_max(range.second);
  image.ConnectTo(
      node.In(std::is_same_v<T, orvanta::GpuBuffer> ? "IMAGE_GPU" : "IMAGE"));
  return node.Out("TENSORS").template Cast<std::vector<orvanta::Tensor>>();
}

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_IMAGE_TENSOR_CONVERSION_H_
