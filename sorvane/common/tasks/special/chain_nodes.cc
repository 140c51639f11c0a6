/*
 * Small graph-walking steps shared by the chain-shaped matchers. Each check returns OkStatus or a
 * NotFound carrying its own message, so a matcher can chain the checks with RETURN_IF_ERROR and
 * stop at the first mismatch. GetNextSingleNode builds on FirstOutput and CheckIfValidNodeOfType
 * to move one node down a chain.
 */
#include "sorvane/common/tasks/special/chain_nodes.h"

#include <vector>

#include "util/task/status_macros.h"

namespace sorvane {

absl::Status CheckIfValidNodeOfType(const Node* node, OperationType type) {
  if (node == nullptr) return absl::NotFoundError("Invalid node.");
  if (OperationTypeFromString(node->operation.type) != type) {
    return absl::NotFoundError("Type mismatch.");
  }
  return absl::OkStatus();
}

absl::Status GetNextSingleNode(const GraphFloat32& graph, const Node& node,
                               OperationType type, Node** next) {
  const Value* output = FirstOutput(graph, node);
  if (output == nullptr) return absl::NotFoundError("Not a single consumer.");
  // Only the consumers of the first output are counted, so a node with further outputs can still
  // pass.
  const std::vector<Node*> consumers = graph.FindConsumers(output->id);
  if (consumers.size() != 1) {
    return absl::NotFoundError("Not a single consumer.");
  }
  // The type check also covers the null case, although a vector of consumers is not expected to
  // hold null.
  RETURN_IF_ERROR(CheckIfValidNodeOfType(consumers[0], type));
  *next = consumers[0];
  return absl::OkStatus();
}

absl::Status GetElementwiseScalarValue(const Node& node, float* result) {
  const auto* attr = node.operation.TryGetAttributes<ElementwiseAttributes>();
  const float* value =
      attr == nullptr ? nullptr : GetIfFloatScalar(&attr->param);
  if (value == nullptr) {
    return absl::NotFoundError("Not a scalar value inside attributes.");
  }
  *result = *value;
  return absl::OkStatus();
}

Value* FirstInput(const GraphFloat32& graph, const Node& node) {
  const std::vector<Value*> inputs = graph.FindInputs(node.id);
  return inputs.empty() ? nullptr : inputs[0];
}

Value* FirstOutput(const GraphFloat32& graph, const Node& node) {
  const std::vector<Value*> outputs = graph.FindOutputs(node.id);
  return outputs.empty() ? nullptr : outputs[0];
}

bool ReadsInOrder(const GraphFloat32& graph, const Node& node,
                  const Value* first, const Value* second) {
  const std::vector<Value*> inputs = graph.FindInputs(node.id);
  // The null checks come before the ids are read, and the size test comes before the indexing.
  // Null values, or a node with fewer inputs, therefore give false instead of a bad read, and a
  // third input gives false too.
  return inputs.size() == 2 && first != nullptr && second != nullptr &&
         inputs[0]->id == first->id && inputs[1]->id == second->id;
}

}  // namespace sorvane
