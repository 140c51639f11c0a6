/*
 * Adds a segmentation node by its registered name and sets its activation option from the caller's
 * ActivationFn. It connects the tensor and output-size streams to the node and returns the node's
 * mask stream.
 */
#include "segmentation/tensors_to_segmentation.h"

#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"

namespace kavemi::nubrix {

orvanta::api2::builder::Source<orvanta::Image> ConvertTensorsToSegmentation(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::Source<std::pair<int, int>> output_size,
    research::nubrix::api::ActivationFn activation,
    orvanta::api2::builder::Graph& graph) {
  // The two enumerations are numbered alike.
  static_assert(static_cast<int>(research::nubrix::api::kActivationSoftmax) ==
                kavemi::TensorsToSegmentationCalculatorOptions::SOFTMAX);
  static_assert(static_cast<int>(research::nubrix::api::kActivationSigmoid) ==
                kavemi::TensorsToSegmentationCalculatorOptions::SIGMOID);
  orvanta::api2::builder::NodeBase& node =
      graph.AddNode("TensorsToSegmentationCalculator");
  // A plain cast carries the value across; the static_asserts above check only that softmax and
  // sigmoid have the same numbers in both enumerations.
  node.GetOptions<kavemi::TensorsToSegmentationCalculatorOptions>()
      .set_activation(
          static_cast<
              kavemi::TensorsToSegmentationCalculatorOptions::Activation>(
              activation));
  // These tags must match the port names of the node added by name above.
  tensors.ConnectTo(node.In("TENSORS"));
  output_size.ConnectTo(node.In("OUTPUT_SIZE"));
  return node.Out("MASK").Cast<orvanta::Image>();
}

}  // namespace kavemi::nubrix
