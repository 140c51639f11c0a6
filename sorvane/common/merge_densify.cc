/*
 * Rewrites a convolution or depthwise convolution whose second input comes from a DENSIFY node,
 * directly or through one QUANTIZE_AND_DEQUANTIZE node, so that the dense tensor in
 * DensifyAttributes becomes the operation's own weights. Every match and attribute check runs
 * before the graph is touched, so a skip or a missing-attribute result leaves the graph unchanged.
 * Only then are the intermediate nodes removed and the weights stored.
 */
#include "sorvane/common/merge_densify.h"

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace {

class MergeDensify : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    const bool conv =
        node->operation.type == ToString(OperationType::CONVOLUTION_2D);
    const bool depthwise =
        node->operation.type == ToString(OperationType::DEPTHWISE_CONVOLUTION);
    if (!conv && !depthwise) return Skipped();
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    if (inputs.size() != 2) return Skipped();
    const Node* producer = graph->FindProducer(inputs[1]->id);
    if (producer == nullptr) return Skipped();
    const Node* densify = nullptr;
    const Node* dequantize = nullptr;
    if (producer->operation.type == ToString(OperationType::DENSIFY)) {
      densify = producer;
    } else if (producer->operation.type ==
               ToString(OperationType::QUANTIZE_AND_DEQUANTIZE)) {
      const std::vector<Value*> q_inputs = graph->FindInputs(producer->id);
      const Node* before =
          q_inputs.empty() ? nullptr : graph->FindProducer(q_inputs[0]->id);
      if (before == nullptr ||
          before->operation.type != ToString(OperationType::DENSIFY)) {
        return Skipped();
      }
      densify = before;
      dequantize = producer;
    } else {
      return Skipped();
    }
    const auto* dense =
        densify->operation.TryGetAttributes<DensifyAttributes>();
    if (dense == nullptr)
      return MissingAttributes(*densify, "DensifyAttributes");
    Tensor<OHWI, DataType::FLOAT32> weights;
    weights.id = dense->tensor.id;
    // The BHWC shape maps b to O and c to I: 16x3x3x8 becomes O=16, H=3, W=3, I=8.
    const BHWC& s = dense->tensor.shape;
    weights.shape = OHWI(s.b, s.h, s.w, s.c);
    weights.data = dense->tensor.data;
    Convolution2DAttributes* attr =
        conv ? node->operation.TryGetAttributes<Convolution2DAttributes>()
             : node->operation
                   .TryGetAttributes<DepthwiseConvolution2DAttributes>();
    if (attr == nullptr) {
      return MissingAttributes(*node, conv
                                          ? "Convolution2DAttributes"
                                          : "DepthwiseConvolution2DAttributes");
    }
    // The dequantize node goes first; once it is gone, densify's output feeds the convolution
    // directly, which the second RemovePrecedingNode requires.
    if (dequantize != nullptr) {
      absl::Status status = RemovePrecedingNode(graph, dequantize, node);
      if (!status.ok()) return Invalid(status.ToString());
    }
    absl::Status status = RemovePrecedingNode(graph, densify, node);
    if (!status.ok()) return Invalid(status.ToString());
    // weights was filled before the removals because DeleteNode frees the densify node and the
    // attributes dense points into.
    attr->weights = std::move(weights);
    return Applied();
  }
};

}  // namespace

std::unique_ptr<NodeTransformation> NewMergeDensify() {
  return std::make_unique<MergeDensify>();
}

}  // namespace sorvane
