/*
 * Builds graph passes that drop operations which leave their data unchanged. RemoveOperation pairs
 * a node with the node before it and asks a predicate about the second one. The three sequence
 * factories differ only in that predicate, and a predicate error becomes an INVALID result
 * carrying the attribute message. The reshape and strided-slice passes inspect one node at a time
 * and splice it out with a keep-input or keep-output removal, skipping certain nodes that touch a
 * graph input or output.
 */
#include "sorvane/common/remove_noop.h"

#include <utility>
#include <variant>

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {

// The sequence holds two nodes, so front is the producer and back is the candidate; only the back
// node is judged.
TransformResult RemoveOperation::ApplyToNodesSequence(
    const std::vector<Node*>& sequence, GraphFloat32* graph) {
  Node* first = sequence.front();
  Node* second = sequence.back();
  absl::StatusOr<bool> remove = predicate_(graph, second);
  // A predicate error, such as missing attributes, stops the pass as INVALID rather than skipping
  // the node.
  if (!remove.ok()) return Invalid(std::string(remove.status().message()));
  if (!*remove) return Skipped();
  // The second node is removed in favour of the first, and any failure is reported with its status
  // message.
  absl::Status status = RemoveFollowingNode(graph, second, first);
  if (!status.ok()) {
    return Invalid(absl::StrCat("Unable to remove a node: ", status.message()));
  }
  return Applied();
}

namespace {

// Wraps the message of a MissingAttributes result in an InvalidArgumentError, so predicates, which
// return a status, report the same text that the node passes return.
absl::Status MissingAttributesStatus(const Node& node, const char* structure) {
  return absl::InvalidArgumentError(MissingAttributes(node, structure).message);
}

}  // namespace

std::unique_ptr<SequenceTransformation> NewRemoveDegenerateUpsampling() {
  return std::make_unique<RemoveOperation>(
      [](GraphFloat32* graph, Node* node) -> absl::StatusOr<bool> {
        // Operation types are stored as names, so the enum is compared through ToString.
        if (node->operation.type != ToString(OperationType::RESIZE)) {
          return false;
        }
        const std::vector<Value*> inputs = graph->FindInputs(node->id);
        const std::vector<Value*> outputs = graph->FindOutputs(node->id);
        // Only a resize with exactly one input and one output of equal shape counts as a no-op.
        // For example, 1x32x32x8 to 1x32x32x8 is removed, while 1x32x32x8 to 1x64x64x8 is kept.
        return inputs.size() == 1 && outputs.size() == 1 &&
               inputs[0]->tensor.shape == outputs[0]->tensor.shape;
      });
}

std::unique_ptr<SequenceTransformation> NewRemoveSingleInputAdd() {
  return std::make_unique<RemoveOperation>(
      [](GraphFloat32*, Node* node) -> absl::StatusOr<bool> {
        if (node->operation.type != ToString(OperationType::ADD)) return false;
        const auto* attr =
            node->operation.TryGetAttributes<ElementwiseAttributes>();
        if (attr == nullptr) {
          return MissingAttributesStatus(*node, "ElementwiseAttributes");
        }
        // An empty param means no constant or scalar second operand, so an add holding a tensor or
        // scalar is kept. The predicate does not count the node's inputs.
        return std::holds_alternative<std::monostate>(attr->param);
      });
}

std::unique_ptr<SequenceTransformation> NewRemoveSingleInputConcat() {
  return std::make_unique<RemoveOperation>(
      [](GraphFloat32*, Node* node) -> absl::StatusOr<bool> {
        // Every concat node is accepted; neither attributes nor input count are read here.
        return node->operation.type == ToString(OperationType::CONCAT);
      });
}

namespace {

// Splices out a reshape whose target shape equals its first input's shape.
class RemoveIdentityReshape : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    if (node->operation.type != ToString(OperationType::RESHAPE)) {
      return Skipped();
    }
    const auto* attr = node->operation.TryGetAttributes<ReshapeAttributes>();
    if (attr == nullptr) return MissingAttributes(*node, "ReshapeAttributes");
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    const std::vector<Value*> outputs = graph->FindOutputs(node->id);
    // Skips nodes with no input or output, and compares only the first input against the requested
    // shape.
    if (inputs.empty() || outputs.empty() ||
        inputs[0]->tensor.shape != attr->new_shape) {
      return Skipped();
    }
    // Unlike the slice pass, there is no keep-output path here, so a reshape that produces a graph
    // output stays.
    if (graph->IsGraphOutput(outputs[0]->id)) {
      return Skipped(
          "Can not apply transformation when node output is graph output");
    }
    absl::Status status = RemoveSimpleNodeKeepInput(graph, node);
    if (!status.ok()) {
      return Invalid(
          absl::StrCat("Unable to remove a node: ", status.message()));
    }
    return Applied("Removed reshape with input_shape == output_shape.");
  }
};

// Splices out a slice that copies its whole input: same input and output shape, zero starts, unit
// strides and ends equal to the output shape.
class RemoveIdentityStridedSlice : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    if (node->operation.type != ToString(OperationType::SLICE)) {
      return Skipped();
    }
    const auto* attr = node->operation.TryGetAttributes<SliceAttributes>();
    if (attr == nullptr) return MissingAttributes(*node, "SliceAttributes");
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    const std::vector<Value*> outputs = graph->FindOutputs(node->id);
    if (inputs.empty() || outputs.empty()) return Skipped();
    const Value* input = inputs[0];
    const Value* output = outputs[0];
    if (input->tensor.shape != output->tensor.shape ||
        attr->starts != BHWC(0, 0, 0, 0) || attr->strides != BHWC(1, 1, 1, 1) ||
        attr->ends != output->tensor.shape) {
      return Skipped();
    }
    const bool graph_input = graph->IsGraphInput(input->id);
    const bool graph_output = graph->IsGraphOutput(output->id);
    absl::Status status;
    // When the node sits between a graph input and a graph output, neither removal is used.
    if (graph_input && graph_output) {
      return Skipped(
          "Can not apply transformation when node input is graph input and "
          "node output is graph output");
    }
    if (graph_output) {
      // The keep-output removal is used only when this slice is the sole consumer of its input.
      if (graph->FindConsumers(input->id).size() != 1) {
        return Skipped(
            "Can not apply transformation when node output is graph output "
            "and input consumed by other nodes.");
      }
      status = RemoveSimpleNodeKeepOutput(graph, node);
    } else {
      // Every other case uses the keep-input removal, including a node whose input alone is a
      // graph input.
      status = RemoveSimpleNodeKeepInput(graph, node);
    }
    if (!status.ok()) {
      return Invalid(
          absl::StrCat("Unable to remove a node: ", status.message()));
    }
    return Applied("Removed identity strided slice.");
  }
};

}  // namespace

std::unique_ptr<NodeTransformation> NewRemoveIdentityReshape() {
  return std::make_unique<RemoveIdentityReshape>();
}

std::unique_ptr<NodeTransformation> NewRemoveIdentityStridedSlice() {
  return std::make_unique<RemoveIdentityStridedSlice>();
}

}  // namespace sorvane
