/*
 * Parses and checks the Landmarks To Transform Matrix custom operation in two versions and adds it
 * to the graph as one node with a 1x1x4x4 output. Version-specific parsers fill an attribute
 * record from the option map, and CheckV1 and CheckV2 bound its values and its landmark indices
 * against the values in one batch element of the input. IsSupported and Parse share
 * ReadLandmarksToTransformMatrixAttributes, which returns the record in a std::any. Parse checks
 * the indices again against what the kernel reads, which can be an earlier tensor once
 * LandmarksToTransformMatrixV2ToV2WithMul folds a reshape and a scalar mul into the node's
 * multiplier.
 */
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"

#include <any>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tavoro/flex_options.h"
#include "sorvane/common/tavoro/parser_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status ParseLandmarksToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV1Attributes* attr, BHWC* output_shape) {
  ASSIGN_OR_RETURN(const flexbuffers::Map m, CustomOptionsMap(data, data_size));
  // Missing keys read as zeros, so a bare record gives dimensions 0 and an empty subset, both of
  // which CheckV1 refuses.
  attr->input_hw = ReadHW(m["input_hw"]);
  attr->output_hw = ReadHW(m["output_hw"]);
  attr->dimensions = ReadInt32(m, "dimensions");
  attr->landmarks_range = ReadInt32(m, "landmarks_range");
  attr->bbox_size_multiplier = ReadFloat(m, "bbox_size_multiplier");
  attr->left_rotation_idx = ReadInt32(m, "left_rotation_idx");
  attr->right_rotation_idx = ReadInt32(m, "right_rotation_idx");
  // An odd-length list such as [4, 7, 9] gives the pairs (4, 7) and (9, 9).
  attr->subset = ReadIndexPairs(m["subset"]);
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

absl::Status ParseLandmarksToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV2Attributes* attr, BHWC* output_shape) {
  ASSIGN_OR_RETURN(const flexbuffers::Map m, CustomOptionsMap(data, data_size));
  // Version 2 reads no dimensions key; CheckV2 checks its landmarks with a stride of 3.
  attr->subset_idxs = ReadIndexPairs(m["subset_idxs"]);
  attr->left_rotation_idx = ReadInt32(m, "left_rotation_idx");
  attr->right_rotation_idx = ReadInt32(m, "right_rotation_idx");
  attr->target_rotation_radians = ReadFloat(m, "target_rotation_radians");
  attr->output_height = ReadInt32(m, "output_height");
  attr->output_width = ReadInt32(m, "output_width");
  attr->scale_x = ReadFloat(m, "scale_x");
  attr->scale_y = ReadFloat(m, "scale_y");
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

namespace {

absl::Status CheckV1(const LandmarksToTransformMatrixV1Attributes& attr,
                     int64_t per_batch) {
  if (attr.dimensions != 2 && attr.dimensions != 3) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Landmarks To Transform Matrix takes landmarks of 2 or 3 values, not ",
        attr.dimensions, "."));
  }
  if (attr.landmarks_range <= 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "landmarks_range must be positive, not ", attr.landmarks_range, "."));
  }
  RETURN_IF_ERROR(
      tavoro::CheckSize("input_hw", attr.input_hw.h, attr.input_hw.w));
  // output_hw needs at least 2 on each side, while input_hw uses CheckSize's minimum for an
  // omitted argument.
  RETURN_IF_ERROR(tavoro::CheckSize("output_hw", attr.output_hw.h,
                                    attr.output_hw.w, /*minimum=*/2));
  // As the CPU kernel: the box would have no size, or no points.
  if (attr.bbox_size_multiplier == 0) {
    return absl::InvalidArgumentError("bbox_size_multiplier must not be 0.");
  }
  if (attr.subset.empty()) {
    return absl::InvalidArgumentError("Subset parameter is empty");
  }
  // AllIndices gathers the subset pairs and both rotation indices into one list, checked with
  // attr.dimensions as the stride.
  return tavoro::CheckLandmarkIndices(
      tavoro::AllIndices(attr.subset,
                         {attr.left_rotation_idx, attr.right_rotation_idx}),
      attr.dimensions, per_batch);
}

absl::Status CheckV2(const LandmarksToTransformMatrixV2Attributes& attr,
                     int64_t per_batch) {
  RETURN_IF_ERROR(
      tavoro::CheckSize("Output size", attr.output_height, attr.output_width));
  if (attr.subset_idxs.empty()) {
    return absl::InvalidArgumentError("Subset parameter is empty");
  }
  return tavoro::CheckLandmarkIndices(
      tavoro::AllIndices(attr.subset_idxs,
                         {attr.left_rotation_idx, attr.right_rotation_idx}),
      /*stride=*/3, per_batch);
}

// The record of the registration's version, checked against the input.
absl::StatusOr<std::any> ReadLandmarksToTransformMatrixAttributes(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  // Only versions 1 and 2 have a record; any other version is reported as unimplemented rather
  // than invalid.
  const int version = registration->version;
  if (version != 1 && version != 2) {
    return absl::UnimplementedError(
        "Landmarks To Transform Matrix operation can be of version 1 or 2 "
        "only.");
  }
  RETURN_IF_ERROR(tavoro::CheckNodeOptions(tflite_node));
  // The kernels read one batch element's values as a flat landmark list.
  ASSIGN_OR_RETURN(const BHWC input,
                   tavoro::NodeTensorShape(context, tflite_node->inputs,
                                           /*position=*/0));
  // The product is taken in int64, so large shapes cannot overflow int: for example, 1x468x1x3
  // gives 1404 values per batch element.
  const int64_t per_batch = static_cast<int64_t>(input.h) * input.w * input.c;
  const void* data = tflite_node->custom_initial_data;
  const int size = tflite_node->custom_initial_data_size;
  BHWC shape;
  if (version == 1) {
    LandmarksToTransformMatrixV1Attributes attr;
    RETURN_IF_ERROR(
        ParseLandmarksToTransformMatrixV1Attributes(data, size, &attr, &shape));
    RETURN_IF_ERROR(CheckV1(attr, per_batch));
    // The record is moved into a std::any; Parse tells the two versions apart with any_cast.
    return std::any(std::move(attr));
  }
  LandmarksToTransformMatrixV2Attributes attr;
  RETURN_IF_ERROR(
      ParseLandmarksToTransformMatrixV2Attributes(data, size, &attr, &shape));
  RETURN_IF_ERROR(CheckV2(attr, per_batch));
  return std::any(std::move(attr));
}

}  // namespace

absl::Status LandmarksToTransformMatrixOperationParser::IsSupported(
    const TfLiteContext* context, const TfLiteNode* tflite_node,
    const TfLiteRegistration* registration) {
  RETURN_IF_ERROR(tavoro::CheckVersionInputsOutputs(
      context, tflite_node, registration, /*max_version=*/2,
      /*runtime_inputs=*/1, /*outputs=*/1));
  // Parses and checks the record but discards it; only the status is returned.
  return ReadLandmarksToTransformMatrixAttributes(context, tflite_node,
                                                  registration)
      .status();
}

namespace {

// The values the GPU kernel reads its landmarks from: one batch element of
// its input (height, width and channels, by flat index), which for a
// version 2 node behind reshape -> mul by a float scalar is, once
// LandmarksToTransformMatrixV2ToV2WithMul has folded them in, the
// reshape's input.
absl::StatusOr<int64_t> ValuesRead(const GraphFloat32& graph,
                                     ObjectReader* reader, bool version2) {
  Value* input = nullptr;
  RETURN_IF_ERROR(reader->ReadValue(0, &input));
  const Value* read = input;
  const Node* mul = graph.FindProducer(input->id);
  // The fold is looked for only in version 2, and only when the producer is a mul by a float
  // scalar with one graph input; in every other case the node's own input is counted.
  if (version2 && mul != nullptr && mul->operation.type == "mul") {
    const auto* mul_attr =
        mul->operation.TryGetAttributes<ElementwiseAttributes>();
    const std::vector<Value*> mul_inputs = graph.FindInputs(mul->id);
    if (mul_attr != nullptr && HoldsFloatScalar(mul_attr->param) &&
        mul_inputs.size() == 1) {
      const Node* reshape = graph.FindProducer(mul_inputs[0]->id);
      if (reshape != nullptr && reshape->operation.type == "reshape") {
        const std::vector<Value*> reshape_inputs =
            graph.FindInputs(reshape->id);
        // When the chain matches, the reshape's single input is what the kernel reads after the
        // fold; any mismatch keeps the direct input.
        if (reshape_inputs.size() == 1) read = reshape_inputs[0];
      }
    }
  }
  const BHWC& shape = read->tensor.shape;
  // For example, a reshape input of shape 1x1x1x1404 gives 1404.
  return static_cast<int64_t>(shape.h) * shape.w * shape.c;
}

}  // namespace

absl::Status LandmarksToTransformMatrixOperationParser::Parse(
    const TfLiteNode* tflite_node, const TfLiteRegistration* registration,
    GraphFloat32* graph, ObjectReader* reader) {
  ASSIGN_OR_RETURN(std::any attr,
                   ReadLandmarksToTransformMatrixAttributes(
                       reader->context(), tflite_node, registration));
  // Every landmark the kernel is told to read must lie in one batch
  // element of its input.
  const auto* v1 = std::any_cast<LandmarksToTransformMatrixV1Attributes>(&attr);
  // Exactly one of v1 and v2 is non-null, because the reader only returns these two record types.
  const auto* v2 = std::any_cast<LandmarksToTransformMatrixV2Attributes>(&attr);
  ASSIGN_OR_RETURN(const int64_t values,
                   ValuesRead(*graph, reader, v2 != nullptr));
  // IsSupported checked against the node's own input; this check uses the count ValuesRead found,
  // with a stride of 3 for version 2 as in CheckV2.
  RETURN_IF_ERROR(tavoro::CheckLandmarkIndices(
      v1 != nullptr
          ? tavoro::AllIndices(v1->subset,
                               {v1->left_rotation_idx, v1->right_rotation_idx})
          : tavoro::AllIndices(v2->subset_idxs, {v2->left_rotation_idx,
                                                 v2->right_rotation_idx}),
      v1 != nullptr ? v1->dimensions : 3, values,
      "values of one batch element the kernel reads"));
  Node* node = graph->NewNode();
  RETURN_IF_ERROR(reader->AddInput(node, 0));
  RETURN_IF_ERROR(reader->AddOutputs(node));
  node->operation.type = kLandmarksToTransformMatrixType;
  // attr is moved last, because v1 and v2 point into it and are not used after this.
  node->operation.attributes = std::move(attr);
  // The 4x4 matrix shape goes on the output the reader attached just above.
  return tavoro::SetFirstOutputShape(graph, node, BHWC(1, 1, 4, 4));
}

TransformResult LandmarksToTransformMatrixV2ToV2WithMul::ApplyToNode(
    Node* node, GraphFloat32* graph) {
  // Matches node <- mul by scalar <- reshape; any step that does not match returns an empty result
  // and leaves the graph unchanged.
  if (node->operation.type != kLandmarksToTransformMatrixType) return {};
  auto* attr = node->operation
                   .TryGetAttributes<LandmarksToTransformMatrixV2Attributes>();
  if (attr == nullptr) return {};
  const std::vector<Value*> inputs = graph->FindInputs(node->id);
  if (inputs.size() != 1) return {};
  const Node* mul = graph->FindProducer(inputs[0]->id);
  if (mul == nullptr || mul->operation.type != "mul") return {};
  const auto* mul_attr =
      mul->operation.TryGetAttributes<ElementwiseAttributes>();
  if (mul_attr == nullptr || !HoldsFloatScalar(mul_attr->param)) return {};
  const std::vector<Value*> mul_inputs = graph->FindInputs(mul->id);
  if (mul_inputs.size() != 1) return {};
  const Node* reshape = graph->FindProducer(mul_inputs[0]->id);
  if (reshape == nullptr || reshape->operation.type != "reshape") return {};
  // Removing a node whose output others read would hand them the unscaled
  // or unreshaped tensor.
  if (graph->FindConsumers(inputs[0]->id).size() != 1 ||
      graph->FindConsumers(mul_inputs[0]->id).size() != 1) {
    return {};
  }
  // Read before the removals, because mul_attr points into the mul node.
  const float scalar = *GetIfFloatScalar(&mul_attr->param);
  // The mul is removed last, and its scalar was already copied, so nothing reads mul_attr after
  // its node is gone.
  for (const Node* removed_node : {reshape, mul}) {
    const absl::Status removed = RemoveSimpleNodeKeepInput(graph, removed_node);
    if (!removed.ok()) {
      return {TransformStatus::INVALID,
              absl::StrCat("Unable to remove a node: ", removed.message())};
    }
  }
  // The scalar the mul applied becomes the node's multiplier; a mul by 0.5 gives a multiplier of
  // 0.5.
  attr->multiplier = scalar;
  return {TransformStatus::APPLIED, ""};
}

}  // namespace sorvane
