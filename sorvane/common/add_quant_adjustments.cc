/*
 * For each output value of a node that has quantization parameters and at least one consumer,
 * inserts a QUANTIZE_AND_DEQUANTIZE node that reads the value. It moves every consumer onto a new
 * value that node produces, then clears the original's parameters.
 */
#include "sorvane/common/add_quant_adjustments.h"

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace {

class AddQuantAdjustments : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    if (node->operation.type ==
        ToString(OperationType::QUANTIZE_AND_DEQUANTIZE)) {
      // Skipping these keeps the pass from wrapping its own inserted nodes again.
      return Skipped();
    }
    bool applied = false;
    for (Value* value : graph->FindOutputs(node->id)) {
      if (!value->quant_params) continue;
      const std::vector<Node*> consumers = graph->FindConsumers(value->id);
      // A value nobody reads needs no adjustment and keeps its parameters.
      if (consumers.empty()) continue;
      Node* adjust;
      if (!graph->InsertNodeAfter(node->id, &adjust).ok()) {
        return Invalid("Could not insert new node.");
      }
      adjust->operation.type = ToString(OperationType::QUANTIZE_AND_DEQUANTIZE);
      QuantizeAndDequantizeAttributes attr;
      attr.min = value->quant_params->min;
      attr.max = value->quant_params->max;
      attr.scale = value->quant_params->scale;
      adjust->operation.attributes = attr;
      Value* adjusted = graph->NewValue();
      // The new value copies the original tensor description, so consumers see the same shape and
      // type.
      adjusted->tensor = value->tensor;
      if (!graph->SetProducer(adjust->id, adjusted->id).ok()) {
        return Invalid("Could not create QuantizeAndDequantize node.");
      }
      for (const Node* consumer : consumers) {
        absl::Status status =
            graph->ReplaceInput(consumer->id, value->id, adjusted->id);
        if (!status.ok()) {
          return Invalid(absl::StrCat(
              "Failed to associate quant-adjusted value for consumer: ",
              status.message()));
        }
      }
      absl::Status status = graph->AddConsumer(adjust->id, value->id);
      if (!status.ok()) {
        return Invalid(absl::StrCat(
            "Could not associate output to QuantizeAndDequantize: ",
            status.message()));
      }
      // Clearing the parameters makes a later visit of this node pass over the value at the first
      // check.
      value->quant_params.reset();
      applied = true;
    }
    return applied ? Applied() : Skipped();
  }
};

}  // namespace

std::unique_ptr<NodeTransformation> NewAddQuantAdjustments() {
  return std::make_unique<AddQuantAdjustments>();
}

}  // namespace sorvane
