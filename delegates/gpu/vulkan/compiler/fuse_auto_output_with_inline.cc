/*
 * Fuses a consumer into its producer when the consumer has AUTO input and output, one input and
 * one output, and keeps its input's shape. The consumer's code is renamed into the producer's
 * through MergeCode and appended as its own block after the producer's. RemoveFusedConsumer then
 * drops the consumer from the graph.
 */
#include "delegates/gpu/vulkan/compiler/fuse_auto_output_with_inline.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/compiler/compiled_node.h"

namespace tflite {
namespace gpu {
namespace vulkan {

TransformResult FuseAutoOutputWithInline::ApplyToNodesSequence(
    const std::vector<Node*>& sequence, GraphFloat32* graph) {
  Node* node1 = sequence.front();
  Node* node2 = sequence.back();
  CompiledNodeAttributes* attr1 = GetCompiledAttributes(node1);
  CompiledNodeAttributes* attr2 = GetCompiledAttributes(node2);
  if (attr1 == nullptr || attr2 == nullptr) {
    return {TransformStatus::INVALID, "Node without compiled code"};
  }
  const std::vector<Value*> inputs2 = graph->FindInputs(node2->id);
  const std::vector<Value*> outputs2 = graph->FindOutputs(node2->id);
  // The producer must have exactly one output. The consumer's workload must match the producer's
  // or be zero, and the value between them must not be one the caller keeps.
  if (attr1->code.output != IoMode::AUTO || inputs2.size() != 1 ||
      outputs2.size() != 1 || attr2->code.output != IoMode::AUTO ||
      attr2->code.input != IoMode::AUTO ||
      !(attr1->code.workload == attr2->code.workload ||
        IsZero(attr2->code.workload)) ||
      graph->FindOutputs(node1->id).size() != inputs2.size() ||
      AnyKept(kept_, inputs2)) {
    return {TransformStatus::SKIPPED, ""};
  }
  // A zero workload is derived from the fused node's output, which is the
  // consumer's: only a consumer that keeps its input's shape runs right at
  // the producer's positions.
  if (!(inputs2[0]->tensor.shape == outputs2[0]->tensor.shape)) {
    return {TransformStatus::SKIPPED, ""};
  }

  // A type without '+' has not been fused here before, so its code is wrapped in a block once;
  // later consumers only append blocks.
  if (!absl::StrContains(node1->operation.type, '+')) {
    attr1->code.source_code =
        absl::StrCat("\n{\n", attr1->code.source_code, "\n}\n");
  }
  if (!MergeCode(attr2, attr1).ok()) {
    return {TransformStatus::INVALID, "Unable to merge two nodes"};
  }
  if (round_to_half_) {
    // Rounds the producer's result as storing it would, before the consumer reads value_0.
    attr1->code.source_code.append("\n  value_0 = RoundToHalf(value_0);\n");
  }
  absl::StrAppend(&attr1->code.source_code, "{\n", attr2->code.source_code,
                  "\n}");
  return RemoveFusedConsumer(node1, node2, graph);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
