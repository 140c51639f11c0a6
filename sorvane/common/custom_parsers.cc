/*
 * Maps a custom TFLite operation name to its parser. Any other name gets an
 * UnimplementedOperationParser, whose IsSupported and Parse both fail with Unimplemented carrying
 * the name. The AlignmentPointsToTransformMatrix parser validates the node in both IsSupported and
 * Parse through ReadAlignmentPoints, so Parse does not depend on IsSupported having run.
 */
#include "sorvane/common/custom_parsers.h"

#include "absl/status/statusor.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"
#include "sorvane/common/tavoro/parser_util.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"
#include "sorvane/common/tavoro/transform_landmarks.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"
#include "util/task/status_macros.h"

namespace sorvane {

std::unique_ptr<TFLiteOperationParser> NewCustomOperationParser(
    absl::string_view op_name) {
  if (op_name == "KeepIfMax2D") {
    return std::make_unique<KeepIfMax2dPt2OperationParser>();
  }
  // Both names are handled by one parser.
  if (op_name == "TransformTensor" || op_name == "TransformTensorBilinear") {
    return std::make_unique<TransformTensorBilinearOperationParser>();
  }
  if (op_name == "TransformLandmarks") {
    return std::make_unique<TransformLandmarksOperationParser>();
  }
  if (op_name == "RoIToTransformMatrix") {
    return std::make_unique<RoIToTransformMatrixOperationParser>();
  }
  if (op_name == "Landmarks2TransformMatrix" ||
      op_name == "Landmarks2TransformMatrixV2") {
    return std::make_unique<LandmarksToTransformMatrixOperationParser>();
  }
  if (op_name == "AlignmentPointsToTransformMatrix") {
    return std::make_unique<AlignmentPointsToTransformMatrixOperationParser>();
  }
  // An unknown name still gets a parser rather than null, so every call returns an object whose
  // IsSupported reports that name.
  return std::make_unique<UnimplementedOperationParser>(op_name);
}

absl::Status UnimplementedOperationParser::IsSupported(
    const TfLiteContext*, const TfLiteNode*, const TfLiteRegistration*) {
  return absl::UnimplementedError(op_name_);
}

absl::Status UnimplementedOperationParser::Parse(const TfLiteNode*,
                                                 const TfLiteRegistration*,
                                                 GraphFloat32*, ObjectReader*) {
  return absl::UnimplementedError(op_name_);
}

namespace {

absl::StatusOr<AlignmentPointsToTransformMatrixAttributes> ReadAlignmentPoints(
    const TfLiteNode* tflite_node) {
  // Node options are checked before the custom data is parsed.
  RETURN_IF_ERROR(tavoro::CheckNodeOptions(tflite_node));
  AlignmentPointsToTransformMatrixAttributes attr;
  BHWC shape;
  RETURN_IF_ERROR(ParseAlignmentPointsToTransformMatrixAttributes(
      tflite_node->custom_initial_data, tflite_node->custom_initial_data_size,
      &attr, &shape));
  // An output size that CheckSize rejects fails here, before any node is added to the graph.
  RETURN_IF_ERROR(tavoro::CheckSize("AlignmentPointsToTransformMatrix output",
                                    attr.output_size.h, attr.output_size.w));
  return attr;
}

}  // namespace

absl::Status AlignmentPointsToTransformMatrixOperationParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  // Requires version 0 at most, one runtime input and one output.
  RETURN_IF_ERROR(tavoro::CheckVersionInputsOutputs(
      context, tflite_node, registration, /*max_version=*/0,
      /*runtime_inputs=*/1, /*outputs=*/1));
  // The node is supported when the attributes read back; the attributes themselves are dropped
  // here.
  return ReadAlignmentPoints(tflite_node).status();
}

absl::Status AlignmentPointsToTransformMatrixOperationParser::Parse(
    const TfLiteNode* tflite_node, const TfLiteRegistration* /*registration*/,
    GraphFloat32* graph, ObjectReader* reader) {
  ASSIGN_OR_RETURN(AlignmentPointsToTransformMatrixAttributes attr,
                   ReadAlignmentPoints(tflite_node));
  // The node is created only after the attributes have read successfully, so malformed custom data
  // leaves the graph unchanged.
  Node* node = graph->NewNode();
  RETURN_IF_ERROR(reader->AddInput(node, 0));
  RETURN_IF_ERROR(reader->AddOutputs(node));
  node->operation.type = kAlignmentPointsToTransformMatrixType;
  node->operation.attributes = attr;
  // The output shape is fixed at 1x1x4x4, whatever the attributes' output size.
  return tavoro::SetFirstOutputShape(graph, node, BHWC(1, 1, 4, 4));
}

}  // namespace sorvane
