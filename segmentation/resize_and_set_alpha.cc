/*
 * Adds a resize-and-set-alpha node to a builder graph and wires it. Both public overloads forward
 * to one template and differ only in the registered calculator name, chosen by whether the streams
 * carry ImageFrame (CPU) or GpuBuffer (GL). The template writes the output size into the node's
 * ResizeAndSetAlphaCalculatorOptions, connects IMAGE and, only when an alpha source is given,
 * IMAGE_ALPHA. It then returns TRANSFORMED_IMAGE cast back to the input's type.
 */
#include "segmentation/resize_and_set_alpha_calculator.h"
#include "segmentation/resize_and_set_alpha_calculator.pb.h"

namespace kavemi::nubrix {
namespace {

template <typename T>
orvanta::api2::builder::Source<T> AddResizeAndSetAlpha(
    const char* type, orvanta::api2::builder::Source<T> image,
    std::optional<orvanta::api2::builder::Source<T>> alpha, int output_width,
    int output_height, orvanta::api2::builder::Graph& graph) {
  orvanta::api2::builder::NodeBase& node = graph.AddNode(type);
  auto& options = node.GetOptions<ResizeAndSetAlphaCalculatorOptions>();
  options.set_output_width(output_width);
  options.set_output_height(output_height);
  image.ConnectTo(node.In("IMAGE"));
  if (alpha.has_value()) alpha->ConnectTo(node.In("IMAGE_ALPHA"));
  // The template keyword is needed because Cast is a member template called on a type that depends
  // on T.
  return node.Out("TRANSFORMED_IMAGE").template Cast<T>();
}

}  // namespace

orvanta::api2::builder::Source<orvanta::ImageFrame> ResizeAndSetAlpha(
    orvanta::api2::builder::Source<orvanta::ImageFrame> image,
    std::optional<orvanta::api2::builder::Source<orvanta::ImageFrame>> alpha,
    int output_width, int output_height, orvanta::api2::builder::Graph& graph) {
  return AddResizeAndSetAlpha("kavemi.nubrix.ResizeAndSetAlphaCalculatorCpu",
                              image, alpha, output_width, output_height, graph);
}

orvanta::api2::builder::Source<orvanta::GpuBuffer> ResizeAndSetAlpha(
    orvanta::api2::builder::Source<orvanta::GpuBuffer> image,
    std::optional<orvanta::api2::builder::Source<orvanta::GpuBuffer>> alpha,
    int output_width, int output_height, orvanta::api2::builder::Graph& graph) {
  return AddResizeAndSetAlpha("kavemi.nubrix.ResizeAndSetAlphaCalculatorGl",
                              image, alpha, output_width, output_height, graph);
}

}  // namespace kavemi::nubrix
