#ifndef FRAMEWORK_API2_IMAGE_SIZE_H_
#define FRAMEWORK_API2_IMAGE_SIZE_H_

#include <type_traits>
#include <utility>

#include "framework/api2/builder.h"

namespace orvanta {

class GpuBuffer;

namespace api2 {
namespace builder {

// Adds an "ImagePropertiesCalculator" on `image` (at "IMAGE_GPU" for GPU
// buffers, else "IMAGE") and returns its (width, height) output "SIZE".
template <typename T>
Source<std::pair<int, int>> GetImageSize(Source<T> image, Graph& graph) {
  NodeBase& node = graph.AddNode("ImagePropertiesCalculator");
  image.ConnectTo(
      node.In(std::is_same_v<T, GpuBuffer> ? "IMAGE_GPU" : "IMAGE"));
  return node.Out("SIZE").template Cast<std::pair<int, int>>();
}

}  // namespace builder
}  // namespace api2
}  // namespace orvanta

#endif  // FRAMEWORK_API2_IMAGE_SIZE_H_
