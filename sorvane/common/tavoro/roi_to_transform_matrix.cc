/*
 * Reads the RoIToTransformMatrix custom operation of either version into one shared record and
 * checks its output size. It then turns the operation into a graph node with one input and a 4x4
 * matrix output. Both parsers tag the record with its version. The rewrite at the end uses that
 * tag to find version 2 nodes and relabel them as version 1, first dropping an identity reshape
 * that feeds only them. IsSupported and Parse go through the same read, so a node accepted by one
 * is accepted by the other.
 */
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/tavoro/flex_options.h"
#include "sorvane/common/tavoro/parser_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status ParseRoiToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape) {
  ASSIGN_OR_RETURN(const flexbuffers::Map map,
                   CustomOptionsMap(data, data_size));
  attr->output_size = ReadHW(map["output_size"]);
  // The version is kept in the record because both versions share one attribute type, and the
  // version 2 to 1 rewrite keys on this field.
  attr->version = 1;
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

absl::Status ParseRoiToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape) {
  ASSIGN_OR_RETURN(const flexbuffers::Map map,
                   CustomOptionsMap(data, data_size));
  attr->output_size =
      HW(ReadInt32(map, "output_height"), ReadInt32(map, "output_width"));
  attr->version = 2;
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

namespace {

absl::StatusOr<RoIToTransformMatrixAttributes>
ReadRoIToTransformMatrixAttributes(const TfLiteNode* tflite_node,
                                   const TfLiteRegistration* registration) {
  // Versions other than 1 or 2 are refused with this message before the options are touched.
  // Otherwise the matching parser fills the record, and the shape it writes is dropped.
  ASSIGN_OR_RETURN(const RoIToTransformMatrixAttributes attr,
                   tavoro::ReadVersionedOptions<RoIToTransformMatrixAttributes>(
                       tflite_node, registration->version,
                       ParseRoiToTransformMatrixV1Attributes,
                       ParseRoiToTransformMatrixV2Attributes,
                       "ROI operation can be of version 1 or 2 only."));
  // Runs for both versions, with a minimum of 1: an output_height of 0 is refused here, and so in
  // IsSupported and Parse alike.
  RETURN_IF_ERROR(tavoro::CheckSize("RoIToTransformMatrix output size",
                                    attr.output_size.h, attr.output_size.w));
  return attr;
}

}  // namespace

absl::Status RoIToTransformMatrixOperationParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  RETURN_IF_ERROR(tavoro::CheckVersionInputsOutputs(
      context, tflite_node, registration, /*max_version=*/2,
      /*runtime_inputs=*/1, /*outputs=*/1));
  // The full read runs here too, so a bad node is refused at this point instead of failing later
  // in Parse.
  return ReadRoIToTransformMatrixAttributes(tflite_node, registration).status();
}

absl::Status RoIToTransformMatrixOperationParser::Parse(
    const TfLiteNode* tflite_node, const TfLiteRegistration* registration,
    GraphFloat32* graph, ObjectReader* reader) {
  // The options are read first, so a refused node adds nothing.
  ASSIGN_OR_RETURN(
      RoIToTransformMatrixAttributes attr,
      ReadRoIToTransformMatrixAttributes(tflite_node, registration));
  Node* node = graph->NewNode();
  RETURN_IF_ERROR(reader->AddInput(node, 0));
  RETURN_IF_ERROR(reader->AddOutputs(node));
  node->operation.type = kRoIToTransformMatrixType;
  node->operation.attributes = attr;
  // The output is set to 1x1x4x4 whatever shape the model gave it.
  return tavoro::SetFirstOutputShape(graph, node, BHWC(1, 1, 4, 4));
}

TransformResult RoIToTransformMatrixV2ToV1::ApplyToNode(Node* node,
                                                        GraphFloat32* graph) {
  if (node->operation.type != kRoIToTransformMatrixType) return {};
  auto* attr =
      node->operation.TryGetAttributes<RoIToTransformMatrixAttributes>();
  // A null record means the node's attributes hold some other type.
  if (attr == nullptr || attr->version != 2) {
    return {TransformStatus::SKIPPED, "RoI op should be of version 2."};
  }
  const std::vector<Value*> inputs = graph->FindInputs(node->id);
  if (inputs.size() != 1) {
    return {TransformStatus::SKIPPED,
            "RoI operation should have only one input."};
  }
  // A null producer, as for a graph input, leaves only the version change below.
  const Node* producer = graph->FindProducer(inputs[0]->id);
  if (producer != nullptr && producer->operation.type == "reshape") {
    const std::vector<Value*> in = graph->FindInputs(producer->id);
    const std::vector<Value*> out = graph->FindOutputs(producer->id);
    // An identity reshape whose output only this node reads; one that other
    // nodes read too stays for them.
    if (!in.empty() && !out.empty() &&
        in[0]->tensor.shape == out[0]->tensor.shape &&
        graph->FindConsumers(inputs[0]->id).size() == 1) {
      // The reshape is removed keeping its input, so this node then reads the reshape's source
      // directly. On failure the version stays 2.
      const absl::Status removed = RemoveSimpleNodeKeepInput(graph, producer);
      if (!removed.ok()) {
        return {TransformStatus::INVALID,
                absl::StrCat("Unable to remove a node: ", removed.message())};
      }
    }
  }
  // The version changes whether or not a reshape was removed.
  attr->version = 1;
  return {TransformStatus::APPLIED, ""};
}

}  // namespace sorvane
