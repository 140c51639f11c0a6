/*
 * Rewrites a POOLING_2D node in place into a MEAN over height and width. This happens only when
 * the node is an average whose single window covers the whole input, with no padding, no output
 * indices and a 1x1 output. Any other node, and any pooling that fails a check, is reported as
 * skipped. A pooling node without Pooling2DAttributes is reported through MissingAttributes.
 */
#include "sorvane/common/global_pooling_to_reduce_op.h"

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace {

class GlobalPoolingToReduceOp : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    if (node->operation.type != ToString(OperationType::POOLING_2D)) {
      return Skipped();
    }
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    const std::vector<Value*> outputs = graph->FindOutputs(node->id);
    if (inputs.empty() || outputs.empty()) return Skipped();
    const auto* attr = node->operation.TryGetAttributes<Pooling2DAttributes>();
    if (attr == nullptr) return MissingAttributes(*node, "Pooling2DAttributes");
    const BHWC& src = inputs[0]->tensor.shape;
    const BHWC& dst = outputs[0]->tensor.shape;
    // Strides do not matter when one window covers the input.
    if (attr->type != PoolingType::AVERAGE || attr->output_indices ||
        dst.w != 1 || dst.h != 1 || attr->kernel.w != src.w ||
        attr->kernel.h != src.h || attr->padding.prepended != HW(0, 0) ||
        attr->padding.appended != HW(0, 0)) {
      return Skipped();
    }
    // Example: a 1x7x7x64 input with a 7x7 kernel, zero padding and a 1x1 output is rewritten,
    // while a 3x3 kernel on the same input is skipped.
    MeanAttributes mean;
    mean.dims = {Axis::HEIGHT, Axis::WIDTH};
    node->operation.attributes = mean;
    node->operation.type = ToString(OperationType::MEAN);
    return Applied("Replaced global average pooling with mean.");
  }
};

}  // namespace

std::unique_ptr<NodeTransformation> NewGlobalPoolingToReduceOp() {
  return std::make_unique<GlobalPoolingToReduceOp>();
}

}  // namespace sorvane
