/*
 * Turns a two-input CONCAT in which one side comes from an all-zero CONST node into a zero PAD of
 * the other input. A zero constant in front becomes prepended padding and one behind becomes
 * appended padding, sized to the constant's extent along the concat axis. The constant node is
 * removed first, then the concat node is retyped in place and keeps its output.
 */
#include "sorvane/common/make_padding.h"

#include <algorithm>

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace {

// The producer of `value` when it is a constant of zeros only (a NaN is not
// zero).
const Node* ZeroConstProducer(const GraphFloat32& graph, const Value& value) {
  const Node* producer = graph.FindProducer(value.id);
  if (producer == nullptr ||
      producer->operation.type != ToString(OperationType::CONST)) {
    return nullptr;
  }
  const auto* attr =
      producer->operation.TryGetAttributes<ConstTensorAttributes>();
  if (attr == nullptr) return nullptr;
  const std::vector<float>& data = attr->tensor.data;
  // all_of is true on empty data, so a constant with no elements counts as zeros.
  return std::all_of(data.begin(), data.end(), [](float v) { return v == 0; })
             ? producer
             : nullptr;
}

class MakePaddingFromZerosConcat : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    if (node->operation.type != ToString(OperationType::CONCAT)) {
      return Skipped();
    }
    const std::vector<Value*> inputs = graph->FindInputs(node->id);
    if (inputs.size() != 2) return Skipped();
    const auto* concat = node->operation.TryGetAttributes<ConcatAttributes>();
    if (concat == nullptr) return MissingAttributes(*node, "ConcatAttributes");
    // Input 0 is checked first and the loop returns on the first zero constant found, so when both
    // inputs are zero constants only the first becomes padding.
    for (int i = 0; i < 2; ++i) {
      const Node* zeros = ZeroConstProducer(*graph, *inputs[i]);
      if (zeros == nullptr) continue;
      PadAttributes pad;
      pad.type = PaddingContentType::ZEROS;
      // Both sides start at zero and only the constant's side grows, and only along the concat
      // axis. For example, a zero [1, 4, 4, 2] constant concatenated before x on channels gives
      // prepended.c = 2.
      pad.prepended = pad.appended = BHWC(0, 0, 0, 0);
      BHWC& side = i == 0 ? pad.prepended : pad.appended;
      const BHWC& shape = inputs[i]->tensor.shape;
      switch (concat->axis) {
        case Axis::HEIGHT:
          side.h = shape.h;
          break;
        case Axis::WIDTH:
          side.w = shape.w;
          break;
        case Axis::CHANNELS:
          side.c = shape.c;
          break;
        default:
          // Any other axis, such as batch, declines the whole node without looking at the other
          // input.
          return Declined(
              absl::StrCat("Padding for concat axis is unsupported: ",
                           ToString(concat->axis)));
      }
      // If the constant cannot be removed, the node is left as an unchanged concat.
      absl::Status status = RemovePrecedingNode(graph, zeros, node);
      if (!status.ok()) {
        return Invalid(
            absl::StrCat("Unable to remove const node: ", status.message()));
      }
      node->operation.attributes = pad;
      node->operation.type = ToString(OperationType::PAD);
      return Applied("Replaced concat with padding");
    }
    return Skipped();
  }
};

}  // namespace

std::unique_ptr<NodeTransformation> NewMakePaddingFromConcat() {
  return std::make_unique<MakePaddingFromZerosConcat>();
}

}  // namespace sorvane
