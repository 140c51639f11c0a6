/*
 * Rewrites a CONVOLUTION_2D node as FULLY_CONNECTED when its only input has height and width 1 and
 * the kernel is 1x1, ungrouped, with unit strides and dilations and no padding, because under
 * those conditions the convolution is a single matrix product. The node keeps its id and edges;
 * only its type and attributes change, and the weights and bias carry over unchanged.
 */
#include "sorvane/common/make_fully_connected.h"

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace {

class MakeFullyConnectedFromConvolution : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    if (node->operation.type != ToString(OperationType::CONVOLUTION_2D)) {
      return Skipped();
    }
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    // A second input, or any spatial extent above 1, leaves the node as a convolution.
    if (inputs.size() != 1 || inputs[0]->tensor.shape.h != 1 ||
        inputs[0]->tensor.shape.w != 1) {
      return Skipped();
    }
    const auto* conv =
        node->operation.TryGetAttributes<Convolution2DAttributes>();
    if (conv == nullptr) {
      return MissingAttributes(*node, "Convolution2DAttributes");
    }
    // A grouped convolution's weights hold one group's input channels: as
    // a fully connected layer it would read the wrong inputs.
    if (conv->weights.shape.w != 1 || conv->weights.shape.h != 1 ||
        conv->strides != HW(1, 1) || conv->dilations != HW(1, 1) ||
        conv->padding.prepended != HW(0, 0) ||
        conv->padding.appended != HW(0, 0) || conv->groups != 1) {
      return Skipped();
    }
    FullyConnectedAttributes fc;
    fc.weights = conv->weights;
    fc.bias = conv->bias;
    node->operation.attributes = std::move(fc);
    node->operation.type = ToString(OperationType::FULLY_CONNECTED);
    return Applied("Replaced convolution with fully connected.");
  }
};

}  // namespace

std::unique_ptr<NodeTransformation> NewMakeFullyConnectedFromConvolution() {
  return std::make_unique<MakeFullyConnectedFromConvolution>();
}

}  // namespace sorvane
