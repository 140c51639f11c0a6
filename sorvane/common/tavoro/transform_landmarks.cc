/*
 * Reads the TransformLandmarks custom operation. Version 1 takes its landmark width and
 * translation scale from the node's options. Version 2 takes the width from the output tensor's
 * channel extent and a scale of 1. The read refuses widths other than 2 or 3 and feeds both
 * IsSupported and Parse. Parse builds a node of two inputs whose output copies the first input's
 * shape. The version 2 to 1 rewrite removes the reshape in front of one input and the one after
 * the output, and makes all its checks before it removes anything.
 */
#include "sorvane/common/tavoro/transform_landmarks.h"

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/tavoro/flex_options.h"
#include "sorvane/common/tavoro/parser_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status ParseTransformLandmarksV1Attributes(
    const void* data, uint32_t data_size, TransformLandmarksAttributes* attr,
    BHWC*) {
  attr->version = 1;
  ASSIGN_OR_RETURN(const flexbuffers::Map map,
                   CustomOptionsMap(data, data_size));
  // Keys other than these two are ignored. Absent keys leave the record's defaults of 3 and 1.0.
  return ForEachOption(
      map, [&](const std::string& key, const flexbuffers::Reference& value) {
        if (key == "dimensions") {
          // The 64-bit value is narrowed to int32; the 2-or-3 check in the reader then applies to
          // the result.
          attr->dimensions = static_cast<int32_t>(value.AsInt64());
        } else if (key == "scale") {
          attr->scale = static_cast<float>(value.AsDouble());
        }
        return absl::OkStatus();
      });
}

absl::Status ParseTransformLandmarksV2Attributes(
    const void*, uint32_t, TransformLandmarksAttributes* attr,
    BHWC* output_shape) {
  // The data arguments are ignored. output_shape must already hold the output's shape, because its
  // channel extent becomes `dimensions`.
  attr->version = 2;
  attr->dimensions = output_shape->c;
  attr->scale = 1.0f;
  return absl::OkStatus();
}

namespace {

absl::StatusOr<TransformLandmarksAttributes> ReadTransformLandmarksAttributes(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  TransformLandmarksAttributes attr;
  switch (registration->version) {
    case 1: {
      // Only version 1 has options to check; the shape its parser writes is not used.
      RETURN_IF_ERROR(tavoro::CheckNodeOptions(tflite_node));
      BHWC unused;
      RETURN_IF_ERROR(ParseTransformLandmarksV1Attributes(
          tflite_node->custom_initial_data,
          tflite_node->custom_initial_data_size, &attr, &unused));
      break;
    }
    case 2: {
      // The output's channel extent as the model gives it.
      ASSIGN_OR_RETURN(BHWC output,
                       tavoro::NodeTensorShape(context, tflite_node->outputs,
                                               /*position=*/0));
      // An output channel extent of 2 gives dimensions 2; any other extent is judged by the check
      // below.
      RETURN_IF_ERROR(
          ParseTransformLandmarksV2Attributes(nullptr, 0, &attr, &output));
      break;
    }
    default:
      return absl::UnimplementedError(
          "Transform Landmarks operation can be of version 1 or 2 only.");
  }
  // Covers both versions: a version 1 node with "dimensions" 4 is refused here, and so is a
  // version 2 output with 4 channels.
  if (attr.dimensions != 2 && attr.dimensions != 3) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Transform Landmarks takes landmarks of 2 or 3 values, not ",
        attr.dimensions, "."));
  }
  return attr;
}

TransformResult Skipped(const char* message) {
  return {TransformStatus::SKIPPED, message};
}

}  // namespace

absl::Status TransformLandmarksOperationParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  // Two run-time inputs and one output are required.
  RETURN_IF_ERROR(tavoro::CheckVersionInputsOutputs(
      context, tflite_node, registration, /*max_version=*/2,
      /*runtime_inputs=*/2, /*outputs=*/1));
  return ReadTransformLandmarksAttributes(context, tflite_node, registration)
      .status();
}

absl::Status TransformLandmarksOperationParser::Parse(
    const TfLiteNode* tflite_node, const TfLiteRegistration* registration,
    GraphFloat32* graph, ObjectReader* reader) {
  // reader->context() supplies the tensor table that the version 2 read needs for the output
  // shape.
  ASSIGN_OR_RETURN(TransformLandmarksAttributes attr,
                   ReadTransformLandmarksAttributes(reader->context(),
                                                    tflite_node, registration));
  Node* node = graph->NewNode();
  RETURN_IF_ERROR(reader->AddInput(node, 0));
  RETURN_IF_ERROR(reader->AddInput(node, 1));
  RETURN_IF_ERROR(reader->AddOutputs(node));
  node->operation.type = kTransformLandmarksType;
  node->operation.attributes = attr;
  // The output takes the first input's shape. The index is valid because AddInput for position 0
  // succeeded above.
  return tavoro::SetFirstOutputShape(
      graph, node, graph->FindInputs(node->id)[0]->tensor.shape);
}

TransformResult TransformLandmarksV2ToV1::ApplyToNode(Node* node,
                                                      GraphFloat32* graph) {
  if (node->operation.type != kTransformLandmarksType) return {};
  auto* attr = node->operation.TryGetAttributes<TransformLandmarksAttributes>();
  if (attr == nullptr || attr->version != 2) {
    return Skipped("Transform Landmarks operation should be of version 2.");
  }
  const std::vector<Value*> inputs = graph->FindInputs(node->id);
  if (inputs.size() != 2) {
    return Skipped("Transform Landmarks operation should have two inputs.");
  }
  // If the second input is already 1x1x4x4, the reshape sought is the one in front of the first
  // input; otherwise it is the one in front of the second.
  const Value* reshaped =
      inputs[1]->tensor.shape == BHWC(1, 1, 4, 4) ? inputs[0] : inputs[1];
  const Node* preceding = graph->FindProducer(reshaped->id);
  if (preceding == nullptr || preceding->operation.type != "reshape") {
    return Skipped(
        "Expected Reshape node to be a producer of the transformation matrix "
        "input.");
  }
  // The kernel reads rows 0 and 1 of a 1x1x4x4 matrix: a reshape that
  // makes the matrix stays unless what it reshapes already has that shape.
  if (reshaped == inputs[1]) {
    const std::vector<Value*> source = graph->FindInputs(preceding->id);
    // A reshape with other than one input passes this check.
    if (source.size() == 1 && source[0]->tensor.shape != BHWC(1, 1, 4, 4)) {
      return Skipped(
          "The transformation matrix must stay a 1x1x4x4 tensor.");
    }
  }
  // Removing it would hand its other readers the tensor it reshapes.
  if (graph->FindConsumers(reshaped->id).size() != 1) {
    return Skipped(
        "The preceding Reshape node's output is consumed by other operations "
        "too.");
  }
  // The output must go to exactly one node, and that node must be a reshape.
  const std::vector<Value*> outputs = graph->FindOutputs(node->id);
  if (outputs.size() != 1) {
    return Skipped("Transform Landmarks operation should have one output.");
  }
  const std::vector<Node*> consumers = graph->FindConsumers(outputs[0]->id);
  if (consumers.size() != 1) {
    return Skipped(
        "Transform Landmarks output should be consumed by one operation.");
  }
  const Node* succeeding = consumers[0];
  if (succeeding->operation.type != "reshape") {
    return Skipped(
        "Expected Reshape node to be a consumer of the Transform Landmarks "
        "operation's output value.");
  }
  // Every check runs before this point, so each skip leaves the graph unchanged. The preceding
  // reshape is removed keeping its input.
  absl::Status removed = RemoveSimpleNodeKeepInput(graph, preceding);
  if (!removed.ok()) {
    return {TransformStatus::INVALID,
            absl::StrCat("Unable to remove a preceding Reshape node: ",
                         removed.message())};
  }
  // The succeeding reshape is removed keeping its output, so the node reading that value still
  // finds its input.
  removed = RemoveSimpleNodeKeepOutput(graph, succeeding);
  if (!removed.ok()) {
    return {TransformStatus::INVALID,
            absl::StrCat("Unable to remove a succeeding Reshape node: ",
                         removed.message())};
  }
  // The version changes only after both reshapes are gone.
  attr->version = 1;
  return {TransformStatus::APPLIED, ""};
}

}  // namespace sorvane
