#ifndef SEGMENTATION_TENSOR_SIZE_CALCULATOR_H_
#define SEGMENTATION_TENSOR_SIZE_CALCULATOR_H_

#include <utility>
#include <vector>

#include "framework/api2/builder.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/formats/tensor.h"

namespace kavemi::nubrix {

// The (width, height) of the first tensor of each vector: shape
// [batch, height, width, channels] or [height, width, channels].
class TensorSizeCalculator : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<orvanta::Tensor>> kTensors{
      "TENSORS"};
  static constexpr orvanta::api2::Output<std::pair<int, int>> kSize{
      "OUTPUT_SIZE"};
  ORV_NODE_INTERFACE(::kavemi::nubrix::TensorSizeCalculator, kTensors, kSize);
};

// Adds a TensorSizeCalculator on `tensors`; returns its size output.
orvanta::api2::builder::Source<std::pair<int, int>> GetTensorSize(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_TENSOR_SIZE_CALCULATOR_H_
