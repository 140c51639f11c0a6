/*
 * Reads the TransformTensorBilinear custom operation into one record for both versions. Version 1
 * takes an "output_size" list and accepts only bilinear mode; version 2 takes a separate height
 * and width. Version 1 records align_corners as false and version 2 as true. Parse builds a node
 * of two inputs whose output has the recorded height and width and the first input's channel
 * count. The version 2 to 1 rewrite only relabels the version and keeps align_corners true.
 */
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/tavoro/flex_options.h"
#include "sorvane/common/tavoro/parser_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status ParseTransformTensorBilinearV1Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape) {
  attr->version = 1;
  ASSIGN_OR_RETURN(const flexbuffers::Map map,
                   CustomOptionsMap(data, data_size));
  RETURN_IF_ERROR(ForEachOption(
      map, [&](const std::string& key, const flexbuffers::Reference& value) {
        // Only a "mode" other than "bilinear" refuses the read; a missing mode is accepted.
        if (key == "mode" && value.ToString() != "bilinear") {
          return absl::UnimplementedError(
              "TransformTensor operation supports only bilinear "
              "interpolation.");
        }
        if (key == "output_size") {
          const flexbuffers::TypedVector size = value.AsTypedVector();
          // Each side is set only if the list reaches it: [64] sets h to 64 and leaves w as the
          // record held it.
          if (size.size() > 0) {
            attr->output_size.h = static_cast<int32_t>(size[0].AsInt64());
          }
          if (size.size() > 1) {
            attr->output_size.w = static_cast<int32_t>(size[1].AsInt64());
          }
        }
        return absl::OkStatus();
      }));
  // align_corners is fixed by the version, not read from the options.
  attr->align_corners = false;
  *output_shape = BHWC(1, attr->output_size.h, attr->output_size.w, 1);
  return absl::OkStatus();
}

absl::Status ParseTransformTensorBilinearV2Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape) {
  attr->version = 2;
  ASSIGN_OR_RETURN(const flexbuffers::Map map,
                   CustomOptionsMap(data, data_size));
  RETURN_IF_ERROR(ForEachOption(
      map, [&](const std::string& key, const flexbuffers::Reference& value) {
        if (key == "output_height") {
          // Both sides are narrowed from 64 bits to int32; other keys are ignored.
          attr->output_size.h = static_cast<int32_t>(value.AsInt64());
        } else if (key == "output_width") {
          attr->output_size.w = static_cast<int32_t>(value.AsInt64());
        }
        return absl::OkStatus();
      }));
  attr->align_corners = true;
  *output_shape = BHWC(1, attr->output_size.h, attr->output_size.w, 1);
  return absl::OkStatus();
}

namespace {

absl::StatusOr<TransformTensorBilinearAttributes>
ReadTransformTensorBilinearAttributes(const TfLiteNode* tflite_node,
                                      const TfLiteRegistration* registration) {
  ASSIGN_OR_RETURN(
      const TransformTensorBilinearAttributes attr,
      tavoro::ReadVersionedOptions<TransformTensorBilinearAttributes>(
          tflite_node, registration->version,
          ParseTransformTensorBilinearV1Attributes,
          ParseTransformTensorBilinearV2Attributes,
          "Transform Tensor Bilinear operation can be of version 1 or 2 "
          "only."));
  // Sides below 1 are refused for both versions, and so in IsSupported and Parse alike.
  RETURN_IF_ERROR(tavoro::CheckSize("TransformTensorBilinear output size",
                                    attr.output_size.h, attr.output_size.w));
  return attr;
}

}  // namespace

absl::Status TransformTensorBilinearOperationParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  // Two run-time inputs and one output are required.
  RETURN_IF_ERROR(tavoro::CheckVersionInputsOutputs(
      context, tflite_node, registration, /*max_version=*/2,
      /*runtime_inputs=*/2, /*outputs=*/1));
  // The full read runs here too, so a node whose options or size would fail Parse is refused at
  // this point.
  return ReadTransformTensorBilinearAttributes(tflite_node, registration)
      .status();
}

absl::Status TransformTensorBilinearOperationParser::Parse(
    const TfLiteNode* tflite_node, const TfLiteRegistration* registration,
    GraphFloat32* graph, ObjectReader* reader) {
  ASSIGN_OR_RETURN(
      TransformTensorBilinearAttributes attr,
      ReadTransformTensorBilinearAttributes(tflite_node, registration));
  Node* node = graph->NewNode();
  RETURN_IF_ERROR(reader->AddInput(node, 0));
  RETURN_IF_ERROR(reader->AddInput(node, 1));
  RETURN_IF_ERROR(reader->AddOutputs(node));
  node->operation.type = kTransformTensorBilinearType;
  node->operation.attributes = attr;
  // Channels come from the first input: an input with c 3 and an output size of 256x256 gives (1,
  // 256, 256, 3).
  const int channels = graph->FindInputs(node->id)[0]->tensor.shape.c;
  return tavoro::SetFirstOutputShape(
      graph, node, BHWC(1, attr.output_size.h, attr.output_size.w, channels));
}

TransformResult TransformTensorBilinearV2ToV1::ApplyToNode(
    Node* node, GraphFloat32* /*graph*/) {
  // Nodes of other types return a default result, untouched.
  if (node->operation.type != kTransformTensorBilinearType) return {};
  auto* attr =
      node->operation.TryGetAttributes<TransformTensorBilinearAttributes>();
  if (attr == nullptr || attr->version != 2) {
    return {TransformStatus::SKIPPED,
            "Transform Tensor Bilinear operation should be of version 2."};
  }
  // Version 2 parsing already set align_corners to true. Setting it here keeps that value on the
  // relabelled node, where a version 1 parse would have set false.
  attr->align_corners = true;
  attr->version = 1;
  return {TransformStatus::APPLIED, ""};
}

}  // namespace sorvane
