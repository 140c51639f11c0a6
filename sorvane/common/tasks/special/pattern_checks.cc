/*
 * Holds the closure check every fused pattern must pass and the one place a match is written out.
 * CommitPattern calls CheckPatternIsClosed and, only when it passes, builds the one-operation
 * subgraph and adds the pattern's nodes to the consumed set.
 */
#include "sorvane/common/tasks/special/pattern_checks.h"

#include <algorithm>
#include <utility>

namespace sorvane {

absl::Status CheckPatternIsClosed(const GraphFloat32& graph,
                                  const FusedPattern& pattern) {
  // Linear search over the pattern's nodes, run once for each consumer checked below.
  const auto covered = [&](NodeId id) {
    return std::find(pattern.nodes.begin(), pattern.nodes.end(), id) !=
           pattern.nodes.end();
  };
  for (NodeId id : pattern.nodes) {
    // A node id the graph does not know fails the match instead of being skipped.
    if (graph.GetNode(id) == nullptr) {
      return absl::NotFoundError(pattern.not_suitable);
    }
    for (const Value* value : graph.FindOutputs(id)) {
      const bool handed_on =
          std::find(pattern.outputs.begin(), pattern.outputs.end(), value) !=
          pattern.outputs.end();
      // Values the kernel writes may be read by anyone, so only the other values are checked.
      if (handed_on) continue;
      if (graph.IsGraphOutput(value->id)) {
        return absl::NotFoundError(pattern.not_suitable);
      }
      // E.g. chain n0 -> v1 -> n1 with only n0 covered and v1 not handed on: n1 reads v1, so the
      // check fails.
      for (const Node* consumer : graph.FindConsumers(value->id)) {
        if (!covered(consumer->id)) {
          return absl::NotFoundError(pattern.not_suitable);
        }
      }
    }
  }
  return absl::OkStatus();
}

absl::Status CommitPattern(const GraphFloat32& graph,
                           const FusedPattern& pattern,
                           std::unique_ptr<GPUOperation> operation,
                           std::set<NodeId>* consumed_nodes,
                           GPUOperationsSubgraph* gpu_subgraph) {
  // Rechecked here so a caller that skips its own check still cannot commit an open pattern.
  if (absl::Status closed = CheckPatternIsClosed(graph, pattern);
      !closed.ok()) {
    return closed;
  }
  *InitSingleOpSubgraph(pattern.inputs, pattern.outputs, gpu_subgraph) =
      std::move(operation);
  gpu_subgraph->operations[0].name = pattern.name;
  consumed_nodes->insert(pattern.nodes.begin(), pattern.nodes.end());
  return absl::OkStatus();
}

bool IsConv1x1(const Convolution2DAttributes& attr) {
  return attr.weights.shape.h == 1 && attr.weights.shape.w == 1 &&
         attr.strides == HW(1, 1) && attr.dilations == HW(1, 1) &&
         attr.padding.prepended == HW(0, 0) &&
         attr.padding.appended == HW(0, 0);
}

}  // namespace sorvane
