/*
 * Reports the spatial size of tensor vectors: for each packet it reads the first tensor's shape
 * and sends (width, height). GetTensorSize adds that node to a graph, feeds it the given tensor
 * stream and returns its size stream.
 */
#include "segmentation/tensor_size_calculator.h"

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "framework/calculator_context.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace tensor_size_calculator_internal {

class TensorSizeCalcualtorImpl
    : public orvanta::api2::NodeImpl<TensorSizeCalculator> {
 public:
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    // A missing packet yields no size at that timestamp.
    if (kTensors(cc).IsEmpty()) return absl::OkStatus();
    const std::vector<orvanta::Tensor>& tensors = *kTensors(cc);
    RET_CHECK(!tensors.empty());
    const std::vector<int>& dims = tensors[0].shape().dims;
    // Rank 4 is read as [batch, height, width, channels], so [1, 256, 144, 3] sends (144, 256).
    // Rank 3 drops the batch, and any other rank fails.
    if (dims.size() == 4) {
      kSize(cc).Send({dims[2], dims[1]});
    } else if (dims.size() == 3) {
      kSize(cc).Send({dims[1], dims[0]});
    } else {
      return absl::UnimplementedError(
          absl::StrFormat("Tensor with dims size = %d is not supported.",
                          static_cast<int>(dims.size())));
    }
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(TensorSizeCalcualtorImpl);

}  // namespace tensor_size_calculator_internal

orvanta::api2::builder::Source<std::pair<int, int>> GetTensorSize(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::Graph& graph) {
  orvanta::api2::builder::NodeBase& node =
      graph.AddNode<TensorSizeCalculator>();
  tensors.ConnectTo(node.In(TensorSizeCalculator::kTensors.Tag()));
  return node.Out(TensorSizeCalculator::kSize.Tag())
      .Cast<std::pair<int, int>>();
}

}  // namespace kavemi::nubrix
