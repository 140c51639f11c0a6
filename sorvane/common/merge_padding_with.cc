/*
 * Folds zero padding into the operation that follows it. MergePaddingWith2DOperation matches a PAD
 * followed by a convolution, depthwise convolution or pooling. It accepts only zero padding on
 * height and width, removes the pad node and adds its amounts to the operation's padding; the
 * pooling instantiation declines every match. MergePaddingWithAddOperation starts at a PAD that
 * appends zero channels and whose single consumer is an ADD with no constant operand, and removes
 * the pad so the ADD reads the unpadded input.
 */
#include "sorvane/common/merge_padding_with.h"

#include <string>
#include <variant>

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace {

template <typename Attributes>
class MergePaddingWith2DOperation : public SequenceTransformation {
 public:
  // types_ lists PAD first, then the operation, in the order the sequence must match; structure_
  // names the attribute struct in missing-attribute messages.
  MergePaddingWith2DOperation(OperationType type, const char* structure)
      : types_{ToString(OperationType::PAD), ToString(type)},
        structure_(structure) {}

  int ExpectedSequenceLength() const final { return 2; }

  TransformResult ApplyToNodesSequence(const std::vector<Node*>& sequence,
                                       GraphFloat32* graph) final {
    if (!MatchesByOperationType(sequence, types_)) return Skipped();
    Node* pad_node = sequence.front();
    Node* op_node = sequence.back();
    const auto* pad = pad_node->operation.TryGetAttributes<PadAttributes>();
    if (pad == nullptr) return MissingAttributes(*pad_node, "PadAttributes");
    if (pad->type != PaddingContentType::ZEROS) {
      return Declined("Only Zero padding is supported.");
    }
    // Batch or channel padding has no counterpart in the operation's height and width padding, so
    // it is declined.
    if (pad->appended.c != 0 || pad->prepended.c != 0 || pad->appended.b != 0 ||
        pad->prepended.b != 0) {
      return Declined("Pad has non-zero padding on non HW axis.");
    }
    // Decided at compile time: the pooling instantiation returns here on every pair that passed
    // the checks above, before pooling attributes are read.
    if constexpr (std::is_same_v<Attributes, Pooling2DAttributes>) {
      return Declined(
          "Zero padding is not merged into pooling: it would change the "
          "results at the borders.");
    }
    auto* attr = op_node->operation.TryGetAttributes<Attributes>();
    if (attr == nullptr) return MissingAttributes(*op_node, structure_);
    // Copied because RemovePrecedingNode deletes the pad node, and with it the attributes pad
    // points to.
    const PadAttributes pad_copy = *pad;
    absl::Status status = RemovePrecedingNode(graph, pad_node, op_node);
    if (!status.ok()) {
      return Invalid(absl::StrCat(
          "Unable to remove Pad node with Operation node: ", status.message()));
    }
    // Amounts add to the padding the operation already has: a prepended h of 1 on top of an
    // existing 2 gives 3.
    attr->padding.appended.h += pad_copy.appended.h;
    attr->padding.appended.w += pad_copy.appended.w;
    attr->padding.prepended.h += pad_copy.prepended.h;
    attr->padding.prepended.w += pad_copy.prepended.w;
    return Applied(
        absl::StrCat("Added padding: prepended = {h = ", pad_copy.prepended.h,
                     ", w = ", pad_copy.prepended.w, "}, appended = { h = ",
                     pad_copy.appended.h, ", w = ", pad_copy.appended.w, "}"));
  }

 private:
  std::vector<std::string> types_;
  const char* structure_;
};

// monostate means the ADD has no constant operand; any other alternative holds one.
bool HoldsConstant(const TensorOrScalar& param) {
  return !std::holds_alternative<std::monostate>(param);
}

class MergePaddingWithAddOperation : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    if (node->operation.type != ToString(OperationType::PAD)) return Skipped();
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    if (inputs.size() != 1) return Skipped();
    // Only inputs whose channel count is a multiple of 4 qualify: 8 passes, 6 is declined.
    if (inputs[0]->tensor.shape.c % 4 != 0) {
      return Declined("Pad with input where src_channels % 4 != 0");
    }
    const auto* pad = node->operation.TryGetAttributes<PadAttributes>();
    if (pad == nullptr) return MissingAttributes(*node, "PadAttributes");
    if (pad->type != PaddingContentType::ZEROS) {
      return Declined("Only Zero padding is supported.");
    }
    // Only appended channels may be padded; any prepended amount, or appended batch, height or
    // width, is declined.
    if (pad->prepended != BHWC(0, 0, 0, 0) || pad->appended.b != 0 ||
        pad->appended.h != 0 || pad->appended.w != 0) {
      return Declined("Pad has padding not only in appended channels axis.");
    }
    const std::vector<Value*> outputs = graph->FindOutputs(node->id);
    if (outputs.empty()) return Skipped();
    const std::vector<Node*> consumers = graph->FindConsumers(outputs[0]->id);
    // The pad output must feed exactly one node, and that node must be an ADD.
    if (consumers.size() != 1 ||
        OperationTypeFromString(consumers[0]->operation.type) !=
            OperationType::ADD) {
      return Skipped();
    }
    Node* add = consumers[0];
    const auto* add_attr =
        add->operation.TryGetAttributes<ElementwiseAttributes>();
    if (add_attr == nullptr) {
      return MissingAttributes(*add, "ElementwiseAttributes");
    }
    // With a constant operand the pad stays and the result is Skipped, not Declined.
    if (HoldsConstant(add_attr->param)) {
      return Skipped("Cannot remove padding when ADD has constant argument.");
    }
    // The ADD takes the pad's input in place of the pad output, which is deleted along with the
    // pad node.
    absl::Status status = RemovePrecedingNode(graph, node, add);
    if (!status.ok()) {
      return Invalid(
          absl::StrCat("Unable to remove Pad node ", status.message()));
    }
    return Applied(
        "Removed padding with zeroes in appended channels dimension");
  }
};

}  // namespace

std::unique_ptr<SequenceTransformation> NewMergePaddingWithConvolution2D() {
  return std::make_unique<MergePaddingWith2DOperation<Convolution2DAttributes>>(
      OperationType::CONVOLUTION_2D, "Convolution2DAttributes");
}

std::unique_ptr<SequenceTransformation> NewMergePaddingWithPooling() {
  return std::make_unique<MergePaddingWith2DOperation<Pooling2DAttributes>>(
      OperationType::POOLING_2D, "Pooling2DAttributes");
}

std::unique_ptr<SequenceTransformation>
NewMergePaddingWithDepthwiseConvolution() {
  return std::make_unique<
      MergePaddingWith2DOperation<DepthwiseConvolution2DAttributes>>(
      OperationType::DEPTHWISE_CONVOLUTION, "DepthwiseConvolution2DAttributes");
}

std::unique_ptr<NodeTransformation> NewMergePaddingWithAdd() {
  return std::make_unique<MergePaddingWithAddOperation>();
}

}  // namespace sorvane
